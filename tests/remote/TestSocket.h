#pragma once
// A raw HTTP client for the server tests: connects from a chosen loopback address, sends bytes as
// they are given and reads answers with a bound on every wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/Tick.h"

namespace testing_support {

class TestSocket {
 public:
  // Connects from `from` (a loopback address) to 127.0.0.1:port.
  TestSocket(const char* from, uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
  }
  ~TestSocket() { Close(); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool Connected() const { return m_connected; }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // Sends all of text within ms, reading what arrives meanwhile (so a server that answers early
  // is never blocked by us); false when the connection failed or the time ran out.
  bool Send(const std::string& text, uint32_t ms = 5000) {
    size_t sent = 0;
    uint32_t start = platform::TickCount();
    while (sent < text.size()) {
      if (platform::TickElapsed(platform::TickCount(), start) >= ms) return false;
      pollfd p{m_fd, POLLIN | POLLOUT, 0};
      ::poll(&p, 1, 50);
      if (p.revents & POLLIN) Drain();
      if (m_closed) return false;
      if (!(p.revents & POLLOUT)) continue;
      ssize_t n = ::send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits up to ms for a whole answer (head and Content-Length body) and takes it out of what
  // was received; empty when none came.
  std::string Response(uint32_t ms = 5000) {
    uint32_t start = platform::TickCount();
    for (;;) {
      size_t end = m_in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        size_t at = m_in.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::strtoul(m_in.c_str() + at + 16, nullptr, 10);
        if (m_in.rfind("HTTP/1.1 100 ", 0) == 0) length = 0;
        if (m_in.size() >= end + 4 + length) {
          std::string answer = m_in.substr(0, end + 4 + length);
          m_in.erase(0, answer.size());
          return answer;
        }
      }
      if (m_closed || platform::TickElapsed(platform::TickCount(), start) >= ms) return std::string();
      Wait(50);
    }
  }

  // Waits up to ms for the server to end the connection; true when it did.
  bool WaitClosed(uint32_t ms = 5000) {
    uint32_t start = platform::TickCount();
    while (!m_closed && platform::TickElapsed(platform::TickCount(), start) < ms) Wait(50);
    return m_closed;
  }
  bool Closed() {
    Wait(0);
    return m_closed;
  }

 private:
  void Wait(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) Drain();
  }
  void Drain() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        m_in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) m_closed = true;
      return;
    }
  }

  int m_fd = -1;
  bool m_connected = false;
  bool m_closed = false;
  std::string m_in;
};

} // namespace testing_support
