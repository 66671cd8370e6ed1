#pragma once
// Locks and events. Locks are recursive for their owner, as the program's critical sections
// expect; the timed lock can be taken "for at most N ms" and knows how deeply its owner holds it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform {

class RecursiveTimedLock {
 public:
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
