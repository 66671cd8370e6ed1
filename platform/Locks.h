#pragma once
// Locks and events. Locks are recursive for their owner, as the program's critical sections
// expect; the timed lock can be taken "for at most N ms" and knows how deeply its owner holds it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Lock rules checked at run time in debug and sanitizer builds (BRINDLE_LOCK_CHECKS): a broken rule
// prints where and aborts. Release builds compile the checks away.
#if defined(BRINDLE_LOCK_CHECKS)
#define BRINDLE_LOCK_CHECK(condition, rule) \
  ((condition) ? (void)0 : ::platform::LockRuleBroken(rule, __FILE__, __LINE__))
#else
#define BRINDLE_LOCK_CHECK(condition, rule) ((void)0)
#endif
// A thread about to join another thread or to block on it holds no lock that forbids it.
#define BRINDLE_CHECK_MAY_WAIT() \
  BRINDLE_LOCK_CHECK(!::platform::HoldsNoWaitLock(), "no thread is waited for while the transfer lock is held")

namespace platform {

[[noreturn]] void LockRuleBroken(const char* rule, const char* file, int line);
// Whether the calling thread holds a lock made with the no-wait rule.
bool HoldsNoWaitLock();

class RecursiveTimedLock {
 public:
  RecursiveTimedLock() = default;
  // noWait: the holder must not join or wait for another thread (HoldsNoWaitLock tells).
  explicit RecursiveTimedLock(bool noWait) : m_noWait(noWait) {}

  void lock();
  bool try_lock_for_ms(uint32_t ms);
  bool try_lock() { return try_lock_for_ms(0); }
  void unlock();
  // How many times the calling thread holds the lock (0 when another thread or none holds it).
  int Depth() const;
  bool HeldByMe() const { return Depth() > 0; }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_free;
  std::thread::id m_owner;
  int m_depth = 0;
  const bool m_noWait = false;
};

// A scoped hold that may have failed to take the lock within its limit.
class TimedHold {
 public:
  TimedHold(RecursiveTimedLock& lock, uint32_t ms) : m_lock(lock), m_held(lock.try_lock_for_ms(ms)) {}
  explicit TimedHold(RecursiveTimedLock& lock) : m_lock(lock), m_held(true) { lock.lock(); }
  ~TimedHold() { if (m_held) m_lock.unlock(); }
  TimedHold(const TimedHold&) = delete;
  TimedHold& operator=(const TimedHold&) = delete;
  explicit operator bool() const { return m_held; }
  void Release() { if (m_held) { m_lock.unlock(); m_held = false; } }

 private:
  RecursiveTimedLock& m_lock;
  bool m_held;
};

// An auto-reset event: Set wakes one waiter (or the next one to wait) and resets.
class AutoResetEvent {
 public:
  void Set();
  // True when the event was set within ms milliseconds.
  bool Wait(uint32_t ms);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;
};

} // namespace platform
