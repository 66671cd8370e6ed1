/*
 * Turns epoll's events into the class's own flags. Watch and Rewatch register sockets under the
 * owner's key, Wait reports them by that key, and Wake ends a Wait early by adding to an eventfd
 * in the same set.
 */
#include "platform/SocketPoll.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// The wake eventfd's key; socket keys carry a generation number that is never all ones.
constexpr uint64_t kWakeKey = ~uint64_t(0);

// Hang-ups and errors are not listed because epoll reports them unasked.
uint32_t Mask(bool wantWrite) {
  return EPOLLIN | EPOLLRDHUP | EPOLLET | (wantWrite ? EPOLLOUT : 0u);
}

} // namespace

SocketPoll::SocketPoll() {
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_epoll >= 0 && m_wake >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
  }
}

SocketPoll::~SocketPoll() {
  if (m_wake >= 0) ::close(m_wake);
  if (m_epoll >= 0) ::close(m_epoll);
}

bool SocketPoll::Watch(int fd, uint64_t key, bool wantWrite) {
  if (m_epoll < 0 || fd < 0) return false;
  epoll_event ev{};
  ev.events = Mask(wantWrite);
  ev.data.u64 = key;
  return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The new mask and key replace the old ones. The change also re-arms the edge, so a socket that is
// ready already is reported again.
bool SocketPoll::Rewatch(int fd, uint64_t key, bool wantWrite) {
  if (m_epoll < 0 || fd < 0) return false;
  epoll_event ev{};
  ev.events = Mask(wantWrite);
  ev.data.u64 = key;
  return ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void SocketPoll::Unwatch(int fd) {
  if (m_epoll < 0 || fd < 0) return;
  epoll_event ev{};
  ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev);
}

bool SocketPoll::Wait(uint32_t ms, std::vector<Ready>& ready) {
  if (m_epoll < 0) return false;
  epoll_event events[256];
  // A larger value would turn negative as an int, which epoll_wait takes as waiting for ever.
  int timeout = static_cast<int>(ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms);
  int n = ::epoll_wait(m_epoll, events, 256, timeout);
  if (n < 0) return false;  // EINTR: the owner simply waits again
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeKey) {
      uint64_t count;
      // The first read takes the whole count and resets it; the next one fails because the eventfd
      // is non-blocking, which ends the loop.
      while (::read(m_wake, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
      }
      woken = true;
      continue;
    }
    uint32_t e = events[i].events, out = 0;
    if (e & EPOLLIN) out |= kRead;
    if (e & EPOLLOUT) out |= kWrite;
    // A failed socket gets both kClose and kError; a plain hang-up gets only kClose.
    if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) out |= kClose;
    if (e & EPOLLERR) out |= kError;
    ready.push_back({events[i].data.u64, out});
  }
  return woken;
}

void SocketPoll::Wake() {
  if (m_wake < 0) return;
  uint64_t one = 1;
  ssize_t r = ::write(m_wake, &one, sizeof one);
  (void)r;  // a full counter is still a set event
}

} // namespace platform
