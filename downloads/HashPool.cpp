/*
 * Worker threads take jobs from one shared queue, read and hash the bytes, and put each answer
 * with the owner that queued the job. The queue, the owners and the running and held flags are
 * guarded by m_lock, which a worker releases while it reads and hashes. An owner calls Register
 * while the pool runs, then Submit, then Take or WaitResults, and Unregister at the end. Stop
 * forgets the owners, so after a new Start each must register again.
 */
#include "downloads/HashPool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

CHashPool& HashPool() {
  // Never destroyed: downloads that outlive the program's shutdown still unregister from it. The
  // engine stops (joins) the workers at shutdown.
  static CHashPool* pool = new CHashPool;
  return *pool;
}

CHashPool::File::~File() {
  if (fd >= 0) ::close(fd);
}

unsigned CHashPool::DefaultThreads() {
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1 here; 16 cores
  // give 4.
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

bool CHashPool::Start(unsigned threads) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_running || !m_threads.empty()) return false;
  m_running = true;
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) m_threads.emplace_back([this] { Work(); });
  return true;
}

void CHashPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_running = false;
    m_held = false;
    m_jobs.clear();
    m_owners.clear();
    // The threads are moved out and joined after the lock is released: a worker needs the lock to
    // finish, so joining under it would deadlock.
    threads.swap(m_threads);
  }
  m_jobReady.notify_all();
  m_resultReady.notify_all();
  // A worker finishes the piece it holds (a bounded read and hash) and sees that it should end.
  for (std::thread& t : threads) t.join();
}

bool CHashPool::IsRunning() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_running;
}

unsigned CHashPool::Threads() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return static_cast<unsigned>(m_threads.size());
}

uint64_t CHashPool::Register(Notify notify) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_running) return 0;
  // Numbers start at 1, which leaves 0 free to mean "not registered".
  const uint64_t owner = m_nextOwner++;
  m_owners[owner].notify = std::move(notify);
  return owner;
}

void CHashPool::Unregister(uint64_t owner) {
  if (owner == 0) return;
  std::lock_guard<std::mutex> hold(m_lock);
  m_owners.erase(owner);
  // This reaches queued jobs only; one being hashed has left the queue, and its worker finds the
  // owner gone afterwards.
  m_jobs.erase(std::remove_if(m_jobs.begin(), m_jobs.end(), [owner](const Queued& q) { return q.owner == owner; }),
               m_jobs.end());
}

bool CHashPool::Submit(uint64_t owner, Job job) {
  // A job with neither file nor spans would otherwise be hashed as a run of zeros.
  if (!job.file && job.spans.empty()) return false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_owners.find(owner);
    if (!m_running || it == m_owners.end()) return false;
    // Counted under the same lock as the push, so no worker can finish the job and count it down
    // first.
    ++it->second.outstanding;
    m_jobs.push_back({owner, std::move(job)});
  }
  m_jobReady.notify_one();
  return true;
}

std::vector<CHashPool::Result> CHashPool::Take(uint64_t owner) {
  std::vector<Result> results;
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_owners.find(owner);
  if (it != m_owners.end()) results.swap(it->second.results);
  return results;
}

std::vector<CHashPool::Result> CHashPool::WaitResults(uint64_t owner, uint32_t timeoutMs, size_t atLeast) {
  std::vector<Result> results;
  std::unique_lock<std::mutex> hold(m_lock);
  if (auto it = m_owners.find(owner); it != m_owners.end()) it->second.wakeAt = std::max<size_t>(atLeast, 1);
  m_resultReady.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    // Looked up on each wake-up, since the owner may be erased while the wait has the lock
    // released. Waiting for 3 results with 2 jobs outstanding ends with those 2, once outstanding
    // reaches 0.
    auto it = m_owners.find(owner);
    return it == m_owners.end() || it->second.results.size() >= it->second.wakeAt || it->second.outstanding == 0;
  });
  auto it = m_owners.find(owner);
  if (it != m_owners.end()) {
    results.swap(it->second.results);
    it->second.wakeAt = 1;
  }
  return results;
}

size_t CHashPool::Outstanding(uint64_t owner) const {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_owners.find(owner);
  return it == m_owners.end() ? 0 : it->second.outstanding;
}

void CHashPool::SetHeld(bool held) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_held = held;
  }
  m_jobReady.notify_all();
}

bool CHashPool::HashSpan(CSHA1& sha, const Span& span, uint8_t* buffer) {
  uint64_t offset = span.offset;
  for (uint64_t left = span.length; left > 0;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, kChunkBytes));
    ssize_t n = static_cast<ssize_t>(chunk);
    // For zeros n keeps its preset value and passes the checks below. pread leaves the
    // descriptor's position alone, so workers can share one file.
    if (!span.file) std::memset(buffer, 0, chunk);
    else n = ::pread(span.file->fd, buffer, chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a short file or a read error: the bytes are not what they should be
    sha.Add(buffer, static_cast<size_t>(n));
    // Advances by what was read, so a short read just continues: 600000 bytes take at least three
    // rounds, 262144, 262144 and 75712.
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

bool CHashPool::Hash(const Job& job, uint8_t* buffer) {
  // One running hash covers the spans in order, so a piece spread over files yields a single
  // digest.
  CSHA1 sha;
  if (job.spans.empty()) {
    if (!HashSpan(sha, {job.file, job.offset, job.length}, buffer)) return false;
  } else {
    for (const Span& span : job.spans)
      if (!HashSpan(sha, span, buffer)) return false;
  }
  const SHA1Hash digest = sha.GetHash();
  return std::memcmp(digest.data(), job.expected.data(), digest.size()) == 0;
}

void CHashPool::Work() {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunkBytes]);
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_jobReady.wait(hold, [this] { return !m_running || (!m_jobs.empty() && !m_held); });
    if (!m_running) return;
    Queued queued = std::move(m_jobs.front());
    m_jobs.pop_front();
    hold.unlock();
    const bool match = Hash(queued.job, buffer.get());
    const uint64_t ticket = queued.job.ticket;
    queued.job.file.reset();  // closes the descriptors outside the lock when it was the last job
    queued.job.spans.clear();
    hold.lock();
    auto it = m_owners.find(queued.owner);
    if (it == m_owners.end()) continue;  // unregistered meanwhile
    --it->second.outstanding;
    it->second.results.push_back({ticket, match});
    // Runs under m_lock, which is not recursive: a callback that called back into the pool would
    // deadlock.
    if (it->second.notify) it->second.notify();
    if (it->second.results.size() >= it->second.wakeAt || it->second.outstanding == 0) m_resultReady.notify_all();
  }
}
