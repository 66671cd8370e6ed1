#pragma once
// A worker thread that can be waited for with the program's rule: poll its exit up to N times,
// 100 ms apart. A thread still running after that cannot be killed safely on Linux; it is
// abandoned (detached) and the caller logs its warning. Workers make every blocking call
// cancellable, so an abandoned thread ends on its own soon after.
#include <atomic>
#include <functional>
#include <memory>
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
  // Polls up to `polls` times, 100 ms apart. True when the thread ended (and was joined); false
  // when it was abandoned. Then the caller logs "WARNING: Terminating %s thread." and sleeps 100 ms.
  bool WaitOrAbandon(int polls);

 private:
  std::thread m_thread;
  std::shared_ptr<std::atomic<bool>> m_done;
};

} // namespace platform
