#include "platform/Locks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
// No-wait locks the calling thread holds (each counted once, whatever its depth).
thread_local int t_noWaitHeld = 0;
} // namespace

void LockRuleBroken(const char* rule, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: lock rule broken: %s\n", file, line, rule);
  std::abort();
}

bool HoldsNoWaitLock() { return t_noWaitHeld > 0; }

void RecursiveTimedLock::lock() {
  std::unique_lock<std::mutex> guard(m_mutex);
  auto me = std::this_thread::get_id();
  if (m_depth > 0 && m_owner == me) {
    ++m_depth;
    return;
  }
  m_free.wait(guard, [this] { return m_depth == 0; });
  m_owner = me;
  m_depth = 1;
  if (m_noWait) ++t_noWaitHeld;
}

bool RecursiveTimedLock::try_lock_for_ms(uint32_t ms) {
  std::unique_lock<std::mutex> guard(m_mutex);
  auto me = std::this_thread::get_id();
  if (m_depth > 0 && m_owner == me) {
    ++m_depth;
    return true;
  }
  if (!m_free.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_depth == 0; })) return false;
  m_owner = me;
  m_depth = 1;
  if (m_noWait) ++t_noWaitHeld;
  return true;
}

void RecursiveTimedLock::unlock() {
  std::unique_lock<std::mutex> guard(m_mutex);
  if (m_depth == 0 || m_owner != std::this_thread::get_id()) return;  // not ours: ignore
  if (--m_depth == 0) {
    m_owner = std::thread::id();
    if (m_noWait) --t_noWaitHeld;
    // Signalled while the mutex is held: the last touch of the lock by this thread then comes
    // before whatever the next holder does, destroying the lock included.
    m_free.notify_one();
  }
}

int RecursiveTimedLock::Depth() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return (m_depth > 0 && m_owner == std::this_thread::get_id()) ? m_depth : 0;
}

void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_set = true;
  }
  m_cv.notify_one();
}

bool AutoResetEvent::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> guard(m_mutex);
  if (!m_cv.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_set; })) return false;
  m_set = false;
  return true;
}

} // namespace platform
