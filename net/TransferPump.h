#pragma once
// The transfer pump: one thread that services every transfer link and gives the download list,
// the upload list and the deferred-write commit their turns. One cycle waits at most 50 ms for
// socket events (or the wake event), services each registered link once (taking and releasing
// the transfer lock per link), then runs the turns. The thread starts when a link registers or
// downloads exist, and ends by itself when neither is left.
//
// The turns come from subsystems that sit above the network core; they register at start-up:
//   TransferPump().SetTurns({.downloadCount = ..., .downloads = ..., ...});
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/NetEventSet.h"

class CTransferLink;

class CTransferPump {
 public:
  struct Turns {
    // How many downloads the list holds; the thread keeps running while there are any.
    // Called with the transfer lock held.
    std::function<size_t()> downloadCount;
    // The download list's turn. Called without the transfer lock: it takes it per download.
    std::function<void()> downloads;
    // The upload list's turn. Called with the transfer lock held.
    std::function<void()> uploads;
    // Commits deferred writes. Called without the transfer lock.
    std::function<void()> commit;
    // Puts the traffic statistics (active transfers and their rates) back to 0 when the thread
    // ends. Called with the transfer lock held.
    std::function<void()> resetStatistics;
  };

  static constexpr uint32_t kWaitMs = 50;
  static constexpr int kStopPolls = 40;  // times 100 ms
  static constexpr uint32_t kScratchSize = 262144;

  CTransferPump();
  ~CTransferPump();
  CTransferPump(const CTransferPump&) = delete;
  CTransferPump& operator=(const CTransferPump&) = delete;

  // Replaces the turns; false while a pump thread exists (set them before anything starts it).
  bool SetTurns(Turns turns);

  // Registers the link's socket for events (once) and starts the thread, or wakes it: a link
  // handed over with bytes already waiting is serviced at once, not a cycle later.
  void Add(CTransferLink* link);
  // Unregisters the link; it is not serviced again.
  void Remove(CTransferLink* link);
  // True when a thread runs. False when there is nothing to do (no link, no download).
  bool Start();
  // Ends the thread: waits up to 4 s for it, joins it as soon as it ends, and abandons it after
  // that. Never call it with the transfer lock held: the thread needs the lock to end its pass.
  void Stop();

  bool IsRunning() const;
  // Registered links; with the transfer lock held.
  size_t LinkCount() const { return m_links.size(); }
  // Asks that the next cycle does not wait for socket events: a turn that stopped with work
  // left (pieces waiting for their check) goes on at once instead of 50 ms later.
  void Hurry() { m_hurry = true; }
  // Hurry from another thread: the cycle waiting for socket events ends at once.
  void Wake() {
    m_hurry = true;
    m_events.Wake();
  }
  // The 256 KiB block piece verification reads into; used on the pump thread only.
  uint8_t* Scratch() { return m_scratch.get(); }

 private:
  struct RunState {
    std::atomic<bool> running{true};
    bool exiting = false;  // past its last step; guarded by m_threadLock
    std::atomic<bool> done{false};
    std::mutex endLock;  // done is set under it, then ended is notified
    std::condition_variable ended;
  };

  void Run(RunState& state);
  void ServiceLinks(RunState& state);
  bool HasWork();  // with the transfer lock held
  void ResetStatistics();

  Turns m_turns;
  std::atomic<bool> m_hurry{false};
  std::unique_ptr<uint8_t[]> m_scratch;

  // Guarded by the transfer lock.
  std::vector<CTransferLink*> m_links;  // registration order
  uint64_t m_removals = 0;              // changes that move links within m_links
  uint32_t m_pass = 0;
  CNetEventSet m_events;

  // The thread. Taken inside the transfer lock, never around it.
  mutable std::mutex m_threadLock;
  std::shared_ptr<RunState> m_run;
  std::thread m_thread;
};

CTransferPump& TransferPump();
