#pragma once
// Waiting on many sockets at once: an epoll set plus an eventfd that stands for the owner's wake
// event. Sockets are watched edge-triggered, so a readiness is reported once when it appears and
// the owner keeps its own record of what is pending. Each socket is named by a 64-bit key that
// the owner chooses (never the descriptor, which the kernel reuses).
#include <cstdint>
#include <vector>

namespace platform {

class SocketPoll {
 public:
  enum : uint32_t {
    kRead = 1,   // bytes (or the end of the stream) can be read
    kWrite = 2,  // room to send; also how a connect that ended is reported
    kClose = 4,  // the peer closed its side, the connection hung up or failed
    kError = 8,  // the socket holds an error (SO_ERROR tells which)
  };
  struct Ready {
    uint64_t key;
    uint32_t events;
  };

  SocketPoll();
  ~SocketPoll();
  SocketPoll(const SocketPoll&) = delete;
  SocketPoll& operator=(const SocketPoll&) = delete;

  bool IsOpen() const { return m_epoll >= 0 && m_wake >= 0; }

  // Reads and close are always watched; write readiness only when asked for.
  bool Watch(int fd, uint64_t key, bool wantWrite);
  bool Rewatch(int fd, uint64_t key, bool wantWrite);
  void Unwatch(int fd);

  // Waits up to ms for socket events or Wake and appends what is ready. The wake event is reset
  // by the wait that sees it. Returns true when the wake event was set.
  bool Wait(uint32_t ms, std::vector<Ready>& ready);
  // Safe from any thread.
  void Wake();

 private:
  int m_epoll = -1;
  int m_wake = -1;
};

} // namespace platform
