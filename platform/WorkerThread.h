#pragma once
// A worker thread that can be waited for with the program's rule: wait for its end up to N times
// 100 ms, and join it the moment it ends. A thread still running after that cannot be killed
// safely on Linux; it is abandoned (detached) and the caller logs its warning. Workers make
// every blocking call cancellable, so an abandoned thread ends on its own soon after.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class WorkerThread {
 public:
  WorkerThread() = default;
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts fn on a new thread; false when one is still running.
  bool Start(std::function<void()> fn);
  bool IsRunning() const;
  bool IsCurrent() const;  // called from the worker itself
  // Waits up to `polls` × 100 ms for the thread to end, returning as soon as it does. True when
  // the thread ended (and was joined); false when it was abandoned. Then the caller logs
  // "WARNING: Terminating %s thread." and sleeps 100 ms.
  bool WaitOrAbandon(int polls);

 private:
  // Shared with the thread, which sets done as its last step (an abandoned one outlives us).
  struct End {
    std::mutex lock;
    std::condition_variable ended;
    std::atomic<bool> done{false};
  };

  std::thread m_thread;
  std::shared_ptr<End> m_end;
};

} // namespace platform
