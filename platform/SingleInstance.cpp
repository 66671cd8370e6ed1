#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Text.h"

namespace platform {

namespace {

// FNV-1a is enough to turn a path into a short, stable name.
uint64_t HashText(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

socklen_t MakeAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, then the name.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

const size_t kMaxMessage = 64 * 1024;

} // namespace

SingleInstance::SingleInstance(const std::string& deviceRoot) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(deviceRoot, ec);
  std::string root = ec ? deviceRoot : canonical.string();
  m_name = Format("brindle-%016llx", static_cast<unsigned long long>(HashText(root)));
}

SingleInstance::~SingleInstance() {
  if (m_fd >= 0) ::close(m_fd);
}

bool SingleInstance::BecomeFirst() {
  if (m_fd >= 0) return true;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = MakeAddress(m_name, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

bool SingleInstance::SendToFirst(const std::vector<std::string>& args) const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = MakeAddress(m_name, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return false;
  }
  // Arguments separated by NUL bytes.
  std::string message;
  for (const std::string& a : args) {
    message += a;
    message += '\0';
  }
  bool ok = message.size() <= kMaxMessage;
  size_t sent = 0;
  while (ok && sent < message.size()) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else sent += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

std::vector<std::vector<std::string>> SingleInstance::Receive() {
  std::vector<std::vector<std::string>> out;
  if (m_fd < 0) return out;
  for (;;) {
    int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    std::string message;
    char buf[4096];
    // The sender writes everything and closes at once; wait at most one second for it.
    for (int rounds = 0; rounds < 100 && message.size() <= kMaxMessage;) {
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 10);
      if (r == 0) { ++rounds; continue; }
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      message.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    if (message.size() > kMaxMessage) continue;
    std::vector<std::string> args;
    size_t start = 0;
    while (start < message.size()) {
      size_t end = message.find('\0', start);
      if (end == std::string::npos) end = message.size();
      args.push_back(message.substr(start, end - start));
      start = end + 1;
    }
    out.push_back(std::move(args));
  }
  return out;
}

} // namespace platform
