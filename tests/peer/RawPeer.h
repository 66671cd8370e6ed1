#pragma once
// A hand-driven peer for the tests: a blocking socket from a chosen loopback address, with bounded
// reads, so a test can send any bytes and see what comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "peer/PeerMessage.h"
#include "platform/ByteOrder.h"

namespace peertest {

class RawPeer {
 public:
  // Connects from `from` (port chosen by the system) to address:port.
  RawPeer(const char* from, const char* address, uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ::inet_addr(from);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = ::inet_addr(address);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  // Takes over a socket that a test listener accepted.
  explicit RawPeer(int fd) : m_fd(fd) {}
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
      ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return sent == bytes.size();
  }
  // Up to count bytes, waiting at most ms milliseconds in all.
  std::string Receive(size_t count, int ms = 5000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (m_fd >= 0 && got.size() < count) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, left) != 1) break;
      char block[65536];
      ssize_t n = ::recv(m_fd, block, std::min(sizeof block, count - got.size()), 0);
      if (n <= 0) {
        m_ended = true;
        break;
      }
      got.append(block, static_cast<size_t>(n));
    }
    return got;
  }
  // True when the other end closed within ms milliseconds (whatever it sent before is dropped).
  bool WaitForClose(int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_ended && std::chrono::steady_clock::now() < deadline) Receive(1 << 20, 50);
    return m_ended;
  }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
  bool m_ended = false;
};

// The 68 bytes of a handshake.
inline std::string Handshake(const uint8_t infoHash[20], const uint8_t peerId[20]) {
  std::string h;
  h += static_cast<char>(19);
  h += "BitTorrent protocol";
  h.append(8, '\0');
  h.append(reinterpret_cast<const char*>(infoHash), 20);
  h.append(reinterpret_cast<const char*>(peerId), 20);
  return h;
}

// A frame: the length, the type, the payload.
inline std::string Frame(uint8_t type, const std::string& payload) {
  uint32_t length = static_cast<uint32_t>(payload.size() + 1);
  std::string f;
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((length >> shift) & 0xFF);
  f += static_cast<char>(type);
  return f + payload;
}

// A frame read back from the program: its type (BT_KEEPALIVE for the empty frame) and payload.
struct Message {
  uint8_t type;
  std::string payload;
};

// The next frame from the peer, keep-alives included, within ms milliseconds.
inline std::optional<Message> ReadFrame(RawPeer& peer, int ms = 3000) {
  std::string length = peer.Receive(4, ms);
  if (length.size() < 4) return std::nullopt;
  const uint32_t n = platform::GetLong(reinterpret_cast<const uint8_t*>(length.data()));
  if (n == 0) return Message{BT_KEEPALIVE, ""};
  std::string body = peer.Receive(n, ms);
  if (body.size() < n) return std::nullopt;
  return Message{static_cast<uint8_t>(body[0]), body.substr(1)};
}

} // namespace peertest
