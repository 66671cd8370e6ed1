#pragma once
// Hands work from any thread to the thread of a window, in the order it was posted. A queued
// call with a functor would do as much, but its functor is built on the sending thread and run
// on the window thread with only Qt's futex locks in between, which the race checker cannot see;
// here the work passes through our own mutex and Qt carries only an empty wake-up.
#include <deque>
#include <functional>
#include <mutex>

#include <QObject>

class CWindowQueue : public QObject {
  Q_OBJECT
 public:
  // The work runs on `owner`'s thread; what is still queued when the owner goes is dropped.
  explicit CWindowQueue(QObject* owner);

  // Any thread.
  void Post(std::function<void()> work);

 private slots:
  void Drain();

 private:
  void Wake();

  std::mutex m_lock;
  std::deque<std::function<void()>> m_work;
  bool m_wakePending = false;  // a Drain is queued and has not begun
};
