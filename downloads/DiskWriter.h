#pragma once
// Worker threads that write received blocks to the data files, so the transfer pump never waits
// on the disk. The pump hands a block over with a copy of its bytes; a worker writes it through a
// descriptor of the data file's own and leaves the answer, which the data file takes on the pump's
// thread (under the transfer lock) before it counts the bytes as present. The queue is bounded in
// bytes over every data file: when it is full a block is refused (it stays missing and is asked
// for again), and past half of it the download side asks its peers for less.
//
// Blocks that arrive in order are hashed as they are written, a running SHA-1 per piece, so a
// piece whose blocks all came in order is checked without being read back.
//
// One download keeps every worker busy: a data file is cut into stretches of whole pieces (at
// least kRouteBytes), and each stretch always goes to the same worker, the next stretch to the
// next worker. So a piece's blocks are written and hashed by one worker in the order they were
// queued (its running SHA-1 stays valid, and a block queued again after its bytes were forgotten
// lands after the old one), while different pieces of one file are written side by side, at
// distinct offsets (a block that crosses a stretch's end, which blocks within one piece never do,
// goes with its first byte). What a worker keeps of a data file (running hashes, deferred writes)
// is in that worker's lane of the file's sink, and only that worker touches it.
//
// The workers take no lock but the writer's own and a data file's write turn (never the transfer
// lock, never the storage manager's).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meta/SHA1.h"
#include "platform/FileIO.h"

class CDiskWriter {
 public:
  struct Done {
    uint64_t ticket;
    bool ok;
    std::string cause;  // why the write failed, in the system's words; empty when ok
  };
  // A piece whose blocks were all written in order by jobs of one epoch, and its SHA-1.
  struct Digest {
    uint32_t piece;
    uint64_t epoch;
    SHA1Hash hash;
  };
  class Sink;

  static constexpr uint64_t kDefaultBudget = 16u << 20;
  static constexpr unsigned kMaxThreads = 4;
  // Workers the program starts at most. A third and fourth worker made a download no faster
  // and cost it a third more CPU: the writes into one file take turns, and waiting for the turn
  // is what the extra workers mostly do.
  static constexpr unsigned kDefaultThreads = 2;
  // A data file's bytes go to the workers in stretches of whole pieces, at least this long (so
  // that runs of neighbouring blocks stay long with small pieces).
  static constexpr uint64_t kRouteBytes = 256 * 1024;
  // Running hashes one worker keeps at most for one data file (each is a piece being received in
  // order).
  static constexpr size_t kMaxRuns = 64;
  // A worker woken by a first block waits until this many are queued, for a kick (the end of each
  // pump cycle) or kBatchWaitMs: blocks are written in batches, not one wake-up each.
  static constexpr size_t kBatchJobs = 16;
  static constexpr int kBatchWaitMs = 5;
  // Queued blocks that continue each other in one file are written with one call, up to this
  // many: the page cache takes one large write for much less than the same bytes block by block.
  static constexpr size_t kRunJobs = 16;
  // Block buffers up to this size are reused; at most kSpareBuffers are kept.
  static constexpr uint32_t kBufferBytes = 16384;
  static constexpr size_t kSpareBuffers = 256;

  // The number of workers the program starts: the cores, at most kDefaultThreads.
  static unsigned DefaultThreads();

  CDiskWriter() = default;
  ~CDiskWriter() { Stop(); }
  CDiskWriter(const CDiskWriter&) = delete;
  CDiskWriter& operator=(const CDiskWriter&) = delete;

  // Starts the workers (at least one) with a queue of at most budget bytes; false when they
  // already run. notify is called by a worker, with no lock held, when answers are ready and its
  // queue ran dry (at most every 10 ms); it must be quick (the program wakes the pump).
  bool Start(unsigned threads, uint64_t budget = kDefaultBudget, std::function<void()> notify = {});
  // Writes everything queued on every worker (deferred writes too), then ends and joins them. Answers
  // stay with their data files. Never called with the transfer lock held.
  void Stop();
  bool IsRunning() const;

  // A data file's place in the writer. fd is a descriptor of its own (the sink closes it, also
  // when null is returned) opened for writing; size is the data file's; pieceLength 0 hashes
  // nothing. Null when the writer does not run.
  std::shared_ptr<Sink> Open(int fd, const std::string& path, uint64_t size, uint64_t pieceLength);
  // The data file closes: its queued and deferred writes are dropped on every worker and its
  // answers forgotten. A write under way (one per worker at most) finishes on the sink's own
  // descriptor.
  void Close(const std::shared_ptr<Sink>& sink);

  enum class Queued { kQueued, kFull, kStopped };
  // Queues a copy of the bytes; its answer will carry the ticket. The epoch is the data file's
  // count of invalidations when it queued the block: a digest is made only of blocks of one epoch.
  // With owned (a buffer from NewBuffer for this length holding the bytes) nothing is copied: a
  // queued block takes the buffer, which is left as it is otherwise.
  Queued Submit(const std::shared_ptr<Sink>& sink, uint64_t offset, const void* bytes, uint32_t length,
                uint64_t ticket, uint64_t epoch, std::unique_ptr<uint8_t[]>* owned = nullptr);
  // A block buffer of at least length bytes (a spare when one fits), for a receiver that fills it
  // and hands it to Submit; and the way back for one that was not handed over.
  std::unique_ptr<uint8_t[]> NewBuffer(uint32_t length);
  void GiveBack(std::unique_ptr<uint8_t[]> bytes, uint32_t length);
  // Wakes the workers for what is queued (the pump calls it at the end of each cycle).
  void Kick();
  // The answers and digests that came back for the sink since the last call.
  void Take(Sink& sink, std::vector<Done>& done, std::vector<Digest>& digests);

  // Bytes of written blocks held for the running hash of their piece (at most half the budget).
  uint64_t HeldBytes() const { return m_held.load(std::memory_order_relaxed); }
  // Bytes queued, deferred or being written.
  uint64_t QueuedBytes() const { return m_queued.load(std::memory_order_relaxed); }
  uint64_t Budget() const { return m_budget.load(std::memory_order_relaxed); }
  // More than half the budget waits: peers are asked for less until it drains.
  bool IsCrowded() const { return QueuedBytes() > Budget() / 2; }
  // The largest QueuedBytes seen since the last call (tests and benchmarks).
  uint64_t TakePeak();

  // Called by a worker before each write, outside every lock (tests stall the disk with it).
  void SetBeforeWrite(std::function<void(uint64_t offset, uint32_t length)> hook);

 private:
  struct Job {
    std::shared_ptr<Sink> sink;
    uint64_t offset;
    uint32_t length;
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t ticket;
    uint64_t epoch;
    size_t worker;  // the worker (and the sink's lane) the block goes to
  };
  struct Held {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length;
  };
  struct Run {
    CSHA1 sha;
    uint64_t next = 0;  // where the hashed bytes end
    uint64_t epoch = 0;
    uint64_t touched = 0;
    std::map<uint64_t, Held> held;  // written blocks beyond next, by offset
    uint64_t heldBytes = 0;
  };
  // What one worker keeps of one data file.
  struct Lane {
    // Guarded by the writer's lock.
    std::vector<Job> deferred;
    // The lane's worker's own.
    std::map<uint32_t, Run> runs;
    uint64_t touches = 0;
  };
  // What a worker's writes leave for the pump, handed over under the lock in one go.
  struct Answers {
    std::vector<Done> done;
    std::vector<Digest> digests;
    std::vector<std::unique_ptr<uint8_t[]>> freed;  // buffers held for running hashes, now free
    uint64_t bytes = 0;                            // bytes no longer queued
  };
  struct Worker {
    size_t index = 0;
    Answers answers;
    std::deque<Job> jobs;
    std::vector<Job> run;  // the jobs being written together
    bool kicked = false;
    std::condition_variable ready;
    std::vector<std::shared_ptr<Sink>> deferring;  // sinks with deferred writes
    std::thread thread;
  };

  using Hook = std::shared_ptr<const std::function<void(uint64_t, uint32_t)>>;

  void Work(Worker& worker);
  // Whether a block lies so far beyond the file's end that it is kept back; any worker's.
  static bool ShouldDefer(Sink& sink, uint64_t offset);
  // Writes the jobs (blocks of one file, each continuing the one before) with one call, then
  // hashes each and adds its answer to answers; called without the lock.
  void WriteRun(std::vector<Job>& run, Answers& answers);
  // Writes one job in the file's turn (see Sink::m_writing); called without the lock.
  static platform::IoResult WriteOne(Sink& sink, const Job& job);
  // Hashes a written job and adds its answer to answers; called without the lock.
  void Finish(Job& job, bool written, const std::string& cause, Answers& answers);
  // Leaves the answers with the sink (dropped when it closed meanwhile); with the lock held.
  void Deliver(Sink& sink, Answers& answers);
  // Write the deferred jobs of a sink's lane, or of every sink of the worker, in the order they
  // came; called by the lane's worker with the lock held, which they let go while writing.
  void CommitSink(const std::shared_ptr<Sink>& sink, size_t lane, std::unique_lock<std::mutex>& hold);
  void CommitDeferred(Worker& worker, std::unique_lock<std::mutex>& hold);
  // Running hashes of a lane: forgetting one (its held buffers go to freed), and the one least
  // recently added to (other than except).
  void DropRun(Lane& lane, uint32_t piece, std::vector<std::unique_ptr<uint8_t[]>>& freed);
  static bool Oldest(const Lane& lane, int64_t except, uint32_t& piece);
  // Reserves room for a held block within half the budget; false when there is none.
  bool ReserveHeld(uint32_t length);

  // Wakes the pump once the queue is no longer crowded; with the lock held, which it lets go.
  void NotifyUncrowded(std::unique_lock<std::mutex>& hold);
  // Returns a job's buffer to the spares; with the lock held.
  void Recycle(Job& job);

  mutable std::mutex m_lock;
  std::vector<std::unique_ptr<uint8_t[]>> m_spares;
  std::vector<std::unique_ptr<Worker>> m_workers;
  bool m_running = false;
  bool m_stopping = false;
  std::atomic<uint64_t> m_queued{0};
  std::atomic<uint64_t> m_peak{0};
  std::atomic<uint64_t> m_held{0};
  std::atomic<uint64_t> m_budget{kDefaultBudget};
  Hook m_beforeWrite;
  std::shared_ptr<const std::function<void()>> m_notify;
  std::atomic<int64_t> m_lastNotify{0};  // steady-clock milliseconds
  std::atomic<bool> m_crowded{false};    // the queue was crowded since the last notify
};

class CDiskWriter::Sink {
 public:
  Sink(int fd, uint64_t size, uint64_t pieceLength, size_t first, size_t workers, std::atomic<uint64_t>* heldTotal);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

 private:
  friend class CDiskWriter;
  // The worker the block at offset goes to.
  size_t WorkerOf(uint64_t offset) const { return (m_first + offset / m_stride) % m_lanes.size(); }
  // Where the file is known to end at least (any worker's writes move it on).
  void SawSize(uint64_t size);

  const int m_fd;
  const uint64_t m_size;
  const uint64_t m_pieceLength;
  const uint64_t m_stride;  // bytes that go to one worker: whole pieces, at least kRouteBytes
  const size_t m_first;     // the worker of the file's first stretch
  std::atomic<uint64_t>* const m_heldTotal;
  // Guarded by the writer's lock.
  bool m_closed = false;
  std::vector<Done> m_done;
  std::vector<Digest> m_digests;
  // Taken around each write into the file. Writes into one file's page cache queue on the file's
  // lock in the kernel, where waiting threads spin: the workers take turns here, sleeping, and
  // hash outside their turn. A leaf lock: nothing else is taken while it is held.
  std::mutex m_writing;
  // One per worker, never resized: a lane's parts are as its comments say.
  std::vector<Lane> m_lanes;
  std::atomic<uint64_t> m_sizeSeen{0};
  std::atomic<bool> m_sizeKnown{false};
};

// The program's writer; the engine starts it at start-up and stops it at shutdown, before the
// downloads save their state.
CDiskWriter& DiskWriter();
