#include "downloads/DiskWriter.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "downloads/StorageManager.h"
#include "platform/FileIO.h"
#include "platform/Locks.h"

CDiskWriter& DiskWriter() {
  // Never destroyed: data files that outlive the program's shutdown still close their sinks. The
  // engine stops (drains and joins) the workers at shutdown.
  static CDiskWriter* writer = new CDiskWriter;
  return *writer;
}

namespace {

uint64_t StrideFor(uint64_t pieceLength) {
  if (pieceLength == 0) return CDiskWriter::kRouteBytes;
  if (pieceLength >= CDiskWriter::kRouteBytes) return pieceLength;
  return pieceLength * ((CDiskWriter::kRouteBytes + pieceLength - 1) / pieceLength);
}

} // namespace

CDiskWriter::Sink::Sink(int fd, uint64_t size, uint64_t pieceLength, size_t first, size_t workers,
                        std::atomic<uint64_t>* heldTotal)
    : m_fd(fd),
      m_size(size),
      m_pieceLength(pieceLength),
      m_stride(StrideFor(pieceLength)),
      m_first(first),
      m_heldTotal(heldTotal),
      m_lanes(std::max<size_t>(workers, 1)) {}

CDiskWriter::Sink::~Sink() {
  if (m_fd >= 0) ::close(m_fd);
  for (const Lane& lane : m_lanes)
    for (const auto& run : lane.runs) *m_heldTotal -= run.second.heldBytes;
}

void CDiskWriter::Sink::SawSize(uint64_t size) {
  uint64_t seen = m_sizeSeen.load();
  while (seen < size && !m_sizeSeen.compare_exchange_weak(seen, size)) {
  }
}

unsigned CDiskWriter::DefaultThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kDefaultThreads);
}

bool CDiskWriter::Start(unsigned threads, uint64_t budget, std::function<void()> notify) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_running || !m_workers.empty()) return false;
  m_running = true;
  m_stopping = false;
  m_budget = std::max<uint64_t>(budget, 1);
  m_notify = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
  for (unsigned i = 0; i < std::clamp(threads, 1u, kMaxThreads); ++i) {
    m_workers.push_back(std::make_unique<Worker>());
    m_workers.back()->index = i;
  }
  for (auto& worker : m_workers) {
    Worker* w = worker.get();
    w->thread = std::thread([this, w] { Work(*w); });
  }
  return true;
}

void CDiskWriter::Stop() {
  BRINDLE_CHECK_MAY_WAIT();
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running) return;
    m_stopping = true;  // nothing more is queued; what is queued is written
    for (auto& w : m_workers) w->ready.notify_all();
  }
  for (auto& w : m_workers) w->thread.join();
  std::lock_guard<std::mutex> hold(m_lock);
  m_running = false;
  m_stopping = false;
  m_workers.swap(workers);
}

bool CDiskWriter::IsRunning() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_running && !m_stopping;
}

std::shared_ptr<CDiskWriter::Sink> CDiskWriter::Open(int fd, const std::string& path, uint64_t size,
                                                     uint64_t pieceLength) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_running || m_stopping || fd < 0) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  // One stretch of a file, one worker: its writes land in the order they were queued, also across
  // a close and a reopen of the same path.
  const size_t first = std::hash<std::string>()(path) % m_workers.size();
  return std::make_shared<Sink>(fd, size, pieceLength, first, m_workers.size(), &m_held);
}

void CDiskWriter::Close(const std::shared_ptr<Sink>& sink) {
  if (!sink) return;
  std::lock_guard<std::mutex> hold(m_lock);
  sink->m_closed = true;
  sink->m_done.clear();
  sink->m_digests.clear();
  uint64_t dropped = 0;
  for (Lane& lane : sink->m_lanes) {
    for (const Job& job : lane.deferred) dropped += job.length;
    lane.deferred.clear();
  }
  if (sink->m_lanes.size() == m_workers.size()) {
    for (auto& worker : m_workers) {
      std::deque<Job>& jobs = worker->jobs;
      for (auto it = jobs.begin(); it != jobs.end();) {
        if (it->sink == sink) {
          dropped += it->length;
          it = jobs.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  m_queued -= dropped;
}

CDiskWriter::Queued CDiskWriter::Submit(const std::shared_ptr<Sink>& sink, uint64_t offset, const void* bytes,
                                        uint32_t length, uint64_t ticket, uint64_t epoch,
                                        std::unique_ptr<uint8_t[]>* owned) {
  if (!sink) return Queued::kStopped;
  const uint64_t queued = m_queued.fetch_add(length) + length;
  if (queued > m_budget.load(std::memory_order_relaxed)) {
    m_queued -= length;
    return Queued::kFull;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_running || m_stopping || sink->m_closed || sink->m_lanes.size() != m_workers.size()) {
    m_queued -= length;
    return Queued::kStopped;
  }
  if (queued > m_peak) m_peak = queued;
  if (queued > m_budget.load(std::memory_order_relaxed) / 2) m_crowded = true;
  Job job{sink, offset, length, nullptr, ticket, epoch, sink->WorkerOf(offset)};
  if (owned && *owned) {
    job.bytes = std::move(*owned);  // received straight into the buffer: no copy
  } else {
    if (length <= kBufferBytes && !m_spares.empty()) {
      job.bytes = std::move(m_spares.back());
      m_spares.pop_back();
    } else {
      job.bytes.reset(new uint8_t[std::max(length, kBufferBytes)]);
    }
    std::memcpy(job.bytes.get(), bytes, length);
  }
  Worker& worker = *m_workers[job.worker];
  worker.jobs.push_back(std::move(job));
  // The first block wakes an idle worker, which then waits a little for a batch to gather.
  if (worker.jobs.size() == 1 || worker.jobs.size() >= kBatchJobs) worker.ready.notify_one();
  return Queued::kQueued;
}

std::unique_ptr<uint8_t[]> CDiskWriter::NewBuffer(uint32_t length) {
  if (length <= kBufferBytes) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_spares.empty()) {
      std::unique_ptr<uint8_t[]> bytes = std::move(m_spares.back());
      m_spares.pop_back();
      return bytes;
    }
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[std::max(length, kBufferBytes)]);
}

void CDiskWriter::GiveBack(std::unique_ptr<uint8_t[]> bytes, uint32_t length) {
  if (!bytes || length > kBufferBytes) return;
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_spares.size() < kSpareBuffers) m_spares.push_back(std::move(bytes));
}

void CDiskWriter::Kick() {
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto& worker : m_workers)
    if (!worker->jobs.empty() && !worker->kicked) {
      worker->kicked = true;
      worker->ready.notify_one();
    }
}

void CDiskWriter::Recycle(Job& job) {
  if (job.bytes && job.length <= kBufferBytes && m_spares.size() < kSpareBuffers) m_spares.push_back(std::move(job.bytes));
  job.bytes.reset();
}

void CDiskWriter::Take(Sink& sink, std::vector<Done>& done, std::vector<Digest>& digests) {
  std::lock_guard<std::mutex> hold(m_lock);
  done.swap(sink.m_done);
  digests.swap(sink.m_digests);
  sink.m_done.clear();
  sink.m_digests.clear();
}

uint64_t CDiskWriter::TakePeak() {
  std::lock_guard<std::mutex> hold(m_lock);
  const uint64_t peak = m_peak;
  m_peak = m_queued.load();
  return peak;
}

void CDiskWriter::SetBeforeWrite(std::function<void(uint64_t, uint32_t)> hook) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_beforeWrite = hook ? std::make_shared<const std::function<void(uint64_t, uint32_t)>>(std::move(hook)) : nullptr;
}

bool CDiskWriter::ShouldDefer(Sink& sink, uint64_t offset) {
  // As the storage manager does for the pump's own writes: a block far beyond the file's end is
  // kept back a little, so that one early block does not make the file system fill a huge gap.
  constexpr uint64_t distance = CStorageFile::kDeferDistance;
  if (offset <= distance) return false;
  if (sink.m_sizeKnown && offset - distance <= sink.m_sizeSeen) return false;
  struct stat st;
  if (::fstat(sink.m_fd, &st) != 0) return false;
  sink.SawSize(static_cast<uint64_t>(st.st_size));
  sink.m_sizeKnown = true;
  return offset - distance > sink.m_sizeSeen;
}

void CDiskWriter::Work(Worker& worker) {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    worker.ready.wait(hold, [&] { return !worker.jobs.empty() || m_stopping; });
    if (worker.jobs.empty()) {  // stopping, and everything queued is written
      CommitDeferred(worker, hold);
      return;
    }
    // A few blocks wait for more, or for the pump's kick at the end of its cycle.
    if (!m_stopping && !worker.kicked && worker.jobs.size() < kBatchJobs)
      worker.ready.wait_for(hold, std::chrono::milliseconds(kBatchWaitMs),
                            [&] { return worker.kicked || m_stopping || worker.jobs.size() >= kBatchJobs; });
    worker.kicked = false;
    // The batch is what is queued now; blocks queued meanwhile gather for the next one (unless
    // they continue a block being written), so that neighbours are written together.
    for (size_t batch = worker.jobs.size(); batch > 0 && !worker.jobs.empty(); --batch) {
      Job job = std::move(worker.jobs.front());
      worker.jobs.pop_front();
      std::shared_ptr<Sink> sink = job.sink;
      hold.unlock();
      const bool defer = ShouldDefer(*sink, job.offset);
      hold.lock();
      if (defer && !sink->m_closed) {
        std::vector<Job>& deferred = sink->m_lanes[worker.index].deferred;
        deferred.push_back(std::move(job));
        if (std::find(worker.deferring.begin(), worker.deferring.end(), sink) == worker.deferring.end())
          worker.deferring.push_back(sink);
        if (deferred.size() > CStorageFile::kMaxDeferred) CommitSink(sink, worker.index, hold);
      } else if (defer) {
        m_queued -= job.length;
        Recycle(job);
      } else {
        // The queued blocks that continue this one go with it (they lie within the file once it
        // is written, so none of them is deferred).
        std::vector<Job>& run = worker.run;
        run.clear();
        uint64_t end = job.offset + job.length;
        run.push_back(std::move(job));
        while (run.size() < kRunJobs && !worker.jobs.empty() && worker.jobs.front().sink == sink &&
               worker.jobs.front().offset == end) {
          end += worker.jobs.front().length;
          run.push_back(std::move(worker.jobs.front()));
          worker.jobs.pop_front();
          if (batch > 1) --batch;
        }
        Hook hook = m_beforeWrite;
        hold.unlock();
        if (hook)
          for (const Job& j : run) (*hook)(j.offset, j.length);
        WriteRun(run, worker.answers);
        hold.lock();
        Deliver(*sink, worker.answers);
        for (Job& j : run) Recycle(j);
        run.clear();
        NotifyUncrowded(hold);
      }
    }
    // The end of a batch, as the end of a pump cycle was: deferred writes are committed.
    CommitDeferred(worker, hold);
    // The pump takes the answers on its next turn; it is woken when the queue runs dry, so that
    // the last blocks of a download are counted without waiting for traffic.
    std::shared_ptr<const std::function<void()>> notify;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (m_notify && now - m_lastNotify >= 10) {
      m_lastNotify = now;
      notify = m_notify;
    }
    if (notify) {
      hold.unlock();
      (*notify)();
      hold.lock();
    }
  }
}

void CDiskWriter::NotifyUncrowded(std::unique_lock<std::mutex>& hold) {
  // Download sides hold their requests back while the queue is crowded, and no traffic comes to
  // wake the pump meanwhile: it is woken as soon as the crowd has gone, however recent the last
  // wake-up.
  if (!m_crowded.load(std::memory_order_relaxed) || IsCrowded()) return;
  m_crowded = false;
  std::shared_ptr<const std::function<void()>> notify = m_notify;
  if (!notify) return;
  hold.unlock();
  (*notify)();
  hold.lock();
}

void CDiskWriter::CommitSink(const std::shared_ptr<Sink>& sink, size_t lane, std::unique_lock<std::mutex>& hold) {
  std::vector<Job> jobs;
  jobs.swap(sink->m_lanes[lane].deferred);
  if (jobs.empty()) return;
  Hook hook = m_beforeWrite;
  hold.unlock();
  Answers answers;
  for (Job& job : jobs) {
    if (hook) (*hook)(job.offset, job.length);
    const platform::IoResult result = WriteOne(*job.sink, job);
    Finish(job, result.ok, result.ok ? std::string() : result.Cause(), answers);
  }
  hold.lock();
  Deliver(*sink, answers);
  for (Job& job : jobs) Recycle(job);
}

void CDiskWriter::CommitDeferred(Worker& worker, std::unique_lock<std::mutex>& hold) {
  while (!worker.deferring.empty()) {
    std::shared_ptr<Sink> sink = std::move(worker.deferring.back());
    worker.deferring.pop_back();
    CommitSink(sink, worker.index, hold);
  }
}

platform::IoResult CDiskWriter::WriteOne(Sink& sink, const Job& job) {
  std::lock_guard<std::mutex> turn(sink.m_writing);
  return platform::WriteAllAt(sink.m_fd, job.bytes.get(), job.length, job.offset);
}

void CDiskWriter::WriteRun(std::vector<Job>& run, Answers& answers) {
  if (run.empty()) return;
  Sink& sink = *run.front().sink;
  if (run.size() > 1) {
    iovec vectors[kRunJobs];
    size_t total = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      vectors[i] = iovec{run[i].bytes.get(), run[i].length};
      total += run[i].length;
    }
    ssize_t n;
    {
      std::lock_guard<std::mutex> turn(sink.m_writing);
      do {
        n = ::pwritev(sink.m_fd, vectors, static_cast<int>(run.size()), static_cast<off_t>(run.front().offset));
      } while (n < 0 && errno == EINTR);
    }
    if (n >= 0 && static_cast<size_t>(n) == total) {
      for (Job& job : run) Finish(job, true, std::string(), answers);
      return;
    }
    // Short or failed: block by block, so each answer says what became of its own bytes.
  }
  for (Job& job : run) {
    const platform::IoResult result = WriteOne(sink, job);
    Finish(job, result.ok, result.ok ? std::string() : result.Cause(), answers);
  }
}

void CDiskWriter::Finish(Job& job, bool written, const std::string& cause, Answers& answers) {
  Sink& sink = *job.sink;
  Lane& lane = sink.m_lanes[job.worker];
  if (written) sink.SawSize(job.offset + job.length);

  // The running hash of the block's piece. A block that continues it is hashed at once, and so
  // are the blocks held for the places that follow; a block further on is held (its buffer kept)
  // until the gap before it is filled; anything else breaks the run.
  bool digested = false;
  Digest digest{};
  std::vector<std::unique_ptr<uint8_t[]>>& freed = answers.freed;
  if (sink.m_pieceLength != 0) {
    const uint64_t piece = job.offset / sink.m_pieceLength;
    const uint64_t start = piece * sink.m_pieceLength;
    const uint64_t end = std::min(start + sink.m_pieceLength, sink.m_size);
    const bool fits = written && job.offset + job.length <= end;
    auto run = lane.runs.find(static_cast<uint32_t>(piece));
    if (run != lane.runs.end() &&
        (!fits || run->second.epoch != job.epoch || job.offset < run->second.next || run->second.held.count(job.offset))) {
      DropRun(lane, static_cast<uint32_t>(piece), freed);
      run = lane.runs.end();
    }
    uint32_t victim;
    if (fits && run == lane.runs.end()) {
      if (lane.runs.size() >= kMaxRuns && Oldest(lane, -1, victim)) DropRun(lane, victim, freed);
      run = lane.runs.emplace(static_cast<uint32_t>(piece), Run{}).first;
      run->second.next = start;
      run->second.epoch = job.epoch;
    }
    if (fits) {
      Run& r = run->second;
      r.touched = ++lane.touches;
      if (job.offset == r.next) {
        r.sha.Add(job.bytes.get(), job.length);
        r.next += job.length;
        bool broken = false;
        for (auto h = r.held.begin(); h != r.held.end() && h->first <= r.next; h = r.held.erase(h)) {
          if (h->first < r.next) {  // overlaps what is hashed: not one stream of bytes
            broken = true;
            break;
          }
          r.sha.Add(h->second.bytes.get(), h->second.length);
          r.next += h->second.length;
          r.heldBytes -= h->second.length;
          m_held -= h->second.length;
          freed.push_back(std::move(h->second.bytes));
        }
        if (broken) {
          DropRun(lane, static_cast<uint32_t>(piece), freed);
        } else if (r.next == end) {
          digest = Digest{static_cast<uint32_t>(piece), r.epoch, r.sha.GetHash()};
          digested = true;
          DropRun(lane, static_cast<uint32_t>(piece), freed);
        }
      } else {
        // Held within a bound: the oldest runs of this file on this worker give way first, then
        // this one.
        bool room = ReserveHeld(job.length);
        while (!room && Oldest(lane, static_cast<int64_t>(piece), victim)) {
          DropRun(lane, victim, freed);
          room = ReserveHeld(job.length);
        }
        if (!room) {
          DropRun(lane, static_cast<uint32_t>(piece), freed);
        } else {
          r.heldBytes += job.length;
          r.held.emplace(job.offset, Held{std::move(job.bytes), job.length});
        }
      }
    }
  }

  answers.done.push_back(Done{job.ticket, written, cause});
  if (digested) answers.digests.push_back(digest);
  answers.bytes += job.length;
}

void CDiskWriter::Deliver(Sink& sink, Answers& answers) {
  if (!sink.m_closed) {
    sink.m_done.insert(sink.m_done.end(), std::make_move_iterator(answers.done.begin()),
                       std::make_move_iterator(answers.done.end()));
    sink.m_digests.insert(sink.m_digests.end(), answers.digests.begin(), answers.digests.end());
  }
  m_queued -= answers.bytes;
  for (auto& bytes : answers.freed)
    if (m_spares.size() < kSpareBuffers) m_spares.push_back(std::move(bytes));
  answers.done.clear();
  answers.digests.clear();
  answers.freed.clear();
  answers.bytes = 0;
}

bool CDiskWriter::ReserveHeld(uint32_t length) {
  // Several workers hold blocks at once: the room is taken before it is checked.
  if (m_held.fetch_add(length) + length <= Budget() / 2) return true;
  m_held -= length;
  return false;
}

void CDiskWriter::DropRun(Lane& lane, uint32_t piece, std::vector<std::unique_ptr<uint8_t[]>>& freed) {
  auto run = lane.runs.find(piece);
  if (run == lane.runs.end()) return;
  for (auto& held : run->second.held) freed.push_back(std::move(held.second.bytes));
  m_held -= run->second.heldBytes;
  lane.runs.erase(run);
}

bool CDiskWriter::Oldest(const Lane& lane, int64_t except, uint32_t& piece) {
  const Run* oldest = nullptr;
  for (const auto& [key, run] : lane.runs)
    if (static_cast<int64_t>(key) != except && (!oldest || run.touched < oldest->touched)) {
      oldest = &run;
      piece = key;
    }
  return oldest != nullptr;
}
