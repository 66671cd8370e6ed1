#pragma once
// Helpers for link tests on 127.0.0.1: a listening socket, a raw peer end, a link that records
// what happens to it, and a bounded wait that looks at links under the transfer lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "net/TransferLink.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"
#include "platform/Tick.h"

namespace loopback {

inline in_addr Address(const char* dotted) {
  in_addr a;
  a.s_addr = inet_addr(dotted);
  return a;
}

// Polls the condition under the transfer lock every 5 ms, for at most ms milliseconds.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = 5000) {
  for (int waited = 0;; waited += 5) {
    {
      platform::TimedHold hold(TransferLock());
      if (condition()) return true;
    }
    if (waited >= ms) return false;
    platform::SleepMs(5);
  }
}

class Listener {
 public:
  explicit Listener(int backlog = 16, const char* address = "127.0.0.1") {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = Address(address);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (backlog >= 0) ::listen(m_fd, backlog);
    socklen_t length = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
    m_port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(m_fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return m_port; }
  // A connection accepted within ms milliseconds, or -1.
  int Accept(int ms = 5000, sockaddr_in* from = nullptr) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    sockaddr_in a{};
    socklen_t length = sizeof a;
    int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&a), &length, SOCK_CLOEXEC);
    if (from) *from = a;
    return fd;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// A blocking client socket connected to 127.0.0.1:port, or -1.
inline int ConnectRaw(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = Address("127.0.0.1");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until count bytes arrived or ms milliseconds passed.
inline std::string ReceiveRaw(int fd, size_t count, int ms = 5000) {
  std::string got;
  uint32_t start = platform::TickCount();
  char block[65536];
  while (got.size() < count && platform::TickCount() - start < static_cast<uint32_t>(ms)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n <= 0) break;
    got.append(block, static_cast<size_t>(n));
  }
  return got;
}

inline std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// A transfer link that records its events. Touch it only under the transfer lock.
class CProbeLink : public CTransferLink {
 public:
  std::vector<std::string> events;  // "connected", "dropped", "dropped:error", "timed out"
  std::string received;             // what was taken from the input
  size_t receivedAtDrop = 0;
  int runs = 0;
  bool consume = true;              // take the input on every read
  uint32_t connectTimeoutMs = 0;    // close when not connected after this long (0: never)
  std::function<bool(CProbeLink&)> onRun;  // false: the link ended (it may be gone)

  // The pump may be servicing the link from its thread until the lock is ours.
  ~CProbeLink() override {
    platform::TimedHold hold(TransferLock());
    onRun = nullptr;
    Close();
  }

  void Send(const std::string& bytes) {
    m_output->Add(bytes);
    OnWrite();
  }
  bool Has(const std::string& event) const {
    for (const std::string& e : events)
      if (e == event) return true;
    return false;
  }

 protected:
  bool OnConnected() override {
    events.push_back("connected");
    return true;
  }
  bool OnRead() override {
    if (!CTransferLink::OnRead()) return false;
    if (consume && m_input->Length()) {
      received.append(m_input->View());
      m_input->Clear();
    }
    return true;
  }
  void OnDropped(bool error) override {
    events.push_back(error ? "dropped:error" : "dropped");
    receivedAtDrop = received.size();
    Close();
  }
  bool OnRun() override {
    ++runs;
    if (connectTimeoutMs && !m_connected &&
        platform::TickElapsed(platform::TickCount(), m_connectTime) > connectTimeoutMs) {
      events.push_back("timed out");
      Close();
      return false;
    }
    if (onRun && !onRun(*this)) return false;
    return true;
  }
};

} // namespace loopback
