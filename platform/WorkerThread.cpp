/*
 * Runs one function on a thread and adds a join with a time limit. The thread and its owner share
 * an End: the thread marks it done and signals, and WaitOrAbandon waits for that before it joins
 * or detaches.
 */
#include "platform/WorkerThread.h"

#include <algorithm>
#include <chrono>

#include "platform/Locks.h"

namespace platform {

WorkerThread::~WorkerThread() {
  if (m_thread.joinable()) {
    // A thread cannot join itself.
    if (IsCurrent())
      m_thread.detach();
    else
      m_thread.join();
  }
}

bool WorkerThread::Start(std::function<void()> fn) {
  if (IsRunning()) return false;
  // A finished thread stays joinable, and assigning over a joinable std::thread terminates the
  // program.
  if (m_thread.joinable()) m_thread.join();
  auto end = std::make_shared<End>();
  m_end = end;
  m_thread = std::thread([fn = std::move(fn), end] {
    fn();
    {
      // Setting done under the lock keeps a waiter from testing it and then missing the signal.
      std::lock_guard<std::mutex> hold(end->lock);
      end->done.store(true);
    }
    end->ended.notify_all();
  });
  return true;
}

bool WorkerThread::IsRunning() const { return m_thread.joinable() && m_end && !m_end->done.load(); }

bool WorkerThread::IsCurrent() const { return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id(); }

bool WorkerThread::WaitOrAbandon(int polls) {
  if (!m_thread.joinable()) return true;
  if (IsCurrent()) {  // a worker stopping itself: it ends when it returns
    m_thread.detach();
    return true;
  }
  if (polls > 0) BRINDLE_CHECK_MAY_WAIT();
  bool ended;
  {
    std::unique_lock<std::mutex> hold(m_end->lock);
    ended = m_end->ended.wait_for(hold, std::chrono::milliseconds(100) * std::max(polls, 0),
                                  [this] { return m_end->done.load(); });
  }
  if (ended) {
    m_thread.join();
    return true;
  }
  m_thread.detach();
  return false;
}

} // namespace platform
