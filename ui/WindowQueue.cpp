#include "ui/WindowQueue.h"

#include <QMetaObject>

CWindowQueue::CWindowQueue(QObject* owner) : QObject(owner) {}

void CWindowQueue::Post(std::function<void()> work) {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_work.push_back(std::move(work));
    wake = !m_wakePending;
    m_wakePending = true;
  }
  if (wake) Wake();
}

void CWindowQueue::Wake() {
  // By name: Qt builds the call itself, so nothing of ours crosses with it.
  QMetaObject::invokeMethod(this, "Drain", Qt::QueuedConnection);
}

void CWindowQueue::Drain() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_wakePending = false;  // this is the wake-up
  }
  for (;;) {
    std::function<void()> work;
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_work.empty()) return;
      work = std::move(m_work.front());
      m_work.pop_front();
      // Work that opens a modal loop must not hold up the rest: a wake-up stays queued for it,
      // and the rest is delivered in order from inside that loop.
      if (!m_work.empty() && !m_wakePending) wake = m_wakePending = true;
    }
    if (wake) Wake();
    work();
  }
}
