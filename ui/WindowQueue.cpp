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
  // By name: Qt builds the call itself, so nothing of ours crosses with it.
  if (wake) QMetaObject::invokeMethod(this, "Drain", Qt::QueuedConnection);
}

void CWindowQueue::Drain() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    work.swap(m_work);
    m_wakePending = false;
  }
  for (std::function<void()>& w : work) w();
}
