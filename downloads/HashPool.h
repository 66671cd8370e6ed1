#pragma once
// Worker threads that check pieces away from the transfer pump. A job names an open file, a byte
// range and the SHA-1 the range must have (or, for a piece that spans several files, a list of such
// ranges hashed in order); a worker reads the bytes in chunks, hashes them and
// leaves the answer for the job's owner, who collects it on its own thread (the pump under the
// transfer lock, or the seeding worker). The workers take no lock but the pool's own, so the pump
// never waits for a hash and a hash never waits for the transfer lock.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "meta/SHA1.h"

class CHashPool {
 public:
  // An open descriptor shared by the jobs that read it; closed with the last of them.
  struct File {
    explicit File(int descriptor) : fd(descriptor) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const int fd;
  };
  // length bytes of file at offset; without a file, length zeros (padding that is not on disk).
  struct Span {
    std::shared_ptr<File> file;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  struct Job {
    std::shared_ptr<File> file;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<Span> spans;  // when not empty, the bytes to hash in place of file/offset/length
    SHA1Hash expected{};
    uint64_t ticket = 0;  // the owner's name for the job, handed back in its result
  };
  struct Result {
    uint64_t ticket;
    bool match;  // false also when the range could not be read whole
  };
  // Called by a worker, with the pool's lock held, when a result for the owner is ready. It must
  // be quick and take no other lock.
  using Notify = std::function<void()>;

  static constexpr uint32_t kChunkBytes = 262144;
  static constexpr unsigned kMaxThreads = 4;

  CHashPool() = default;
  ~CHashPool() { Stop(); }
  CHashPool(const CHashPool&) = delete;
  CHashPool& operator=(const CHashPool&) = delete;

  // Starts the workers (at least one); false when they already run.
  bool Start(unsigned threads);
  // Ends and joins the workers; queued jobs are dropped, and owners get no more results.
  void Stop();
  bool IsRunning() const;
  unsigned Threads() const;
  // The number of workers Start is given by the program: the cores, at most kMaxThreads.
  static unsigned DefaultThreads();

  // A new owner of jobs; its results wait until Take. 0 when the pool does not run.
  uint64_t Register(Notify notify = {});
  // Forgets the owner: its queued jobs are dropped, results of jobs under way are discarded.
  void Unregister(uint64_t owner);
  // Queues a job; false when the pool does not run or the owner is unknown.
  bool Submit(uint64_t owner, Job job);
  // The owner's results so far, in the order they finished.
  std::vector<Result> Take(uint64_t owner);
  // Like Take, but waits up to timeoutMs for at least `atLeast` results (or for the owner's last
  // job) while jobs of the owner are queued or under way (for owners on a thread of their own).
  // Workers wake the waiter only then, not for every result.
  std::vector<Result> WaitResults(uint64_t owner, uint32_t timeoutMs, size_t atLeast = 1);
  // Jobs of the owner queued or under way.
  size_t Outstanding(uint64_t owner) const;
  // While held, workers take no new job (tests use it to see jobs in flight).
  void SetHeld(bool held);

 private:
  struct Owner {
    Notify notify;
    std::vector<Result> results;
    size_t outstanding = 0;
    size_t wakeAt = 1;  // results that wake a waiting WaitResults
  };
  struct Queued {
    uint64_t owner;
    Job job;
  };

  void Work();
  static bool Hash(const Job& job, uint8_t* buffer);
  static bool HashSpan(CSHA1& sha, const Span& span, uint8_t* buffer);

  mutable std::mutex m_lock;
  std::condition_variable m_jobReady;
  std::condition_variable m_resultReady;
  std::deque<Queued> m_jobs;
  std::map<uint64_t, Owner> m_owners;
  std::vector<std::thread> m_threads;
  bool m_running = false;
  bool m_held = false;
  uint64_t m_nextOwner = 1;
};

// The program's pool; the engine starts it at start-up and stops it at shutdown.
CHashPool& HashPool();
