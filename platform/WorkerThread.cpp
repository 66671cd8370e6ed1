#include "platform/WorkerThread.h"

#include "platform/Locks.h"
#include "platform/Tick.h"

namespace platform {

WorkerThread::~WorkerThread() {
  if (m_thread.joinable()) {
    if (IsCurrent())
      m_thread.detach();
    else
      m_thread.join();
  }
}

bool WorkerThread::Start(std::function<void()> fn) {
  if (IsRunning()) return false;
  if (m_thread.joinable()) m_thread.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  m_done = done;
  m_thread = std::thread([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  return true;
}

bool WorkerThread::IsRunning() const { return m_thread.joinable() && m_done && !m_done->load(); }

bool WorkerThread::IsCurrent() const { return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id(); }

bool WorkerThread::WaitOrAbandon(int polls) {
  if (!m_thread.joinable()) return true;
  if (IsCurrent()) {  // a worker stopping itself: it ends when it returns
    m_thread.detach();
    return true;
  }
  if (polls > 0) BRINDLE_CHECK_MAY_WAIT();
  for (int i = 0; i < polls; ++i) {
    if (m_done->load()) {
      m_thread.join();
      return true;
    }
    SleepMs(100);
  }
  if (m_done->load()) {
    m_thread.join();
    return true;
  }
  m_thread.detach();
  return false;
}

} // namespace platform
