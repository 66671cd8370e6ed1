#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/Text.h"
#include "platform/Tick.h"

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

std::vector<std::string> SplitArgs(const std::string& message) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\0', start);
    if (end == std::string::npos) end = message.size();
    args.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

} // namespace

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::geteuid();
}

SingleInstance::SingleInstance(const std::string& deviceRoot) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(deviceRoot, ec);
  std::string root = ec ? deviceRoot : canonical.string();
  m_name = Format("brindle-%u-%016llx", static_cast<unsigned>(::geteuid()), static_cast<unsigned long long>(HashText(root)));
}

SingleInstance::~SingleInstance() {
  while (!m_pending.empty()) Drop(m_pending.size() - 1);
  if (m_poll >= 0) ::close(m_poll);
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
  int poll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (poll < 0 || ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) != 0) {
    if (poll >= 0) ::close(poll);
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_poll = poll;
  return true;
}

bool SingleInstance::SendToFirst(const std::vector<std::string>& args) const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = MakeAddress(m_name, addr);
  // Whoever listens under our name must be us: another user could have taken it first.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || !PeerIsSameUser(fd)) {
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

void SingleInstance::Drop(size_t index) {
  ::epoll_ctl(m_poll, EPOLL_CTL_DEL, m_pending[index].fd, nullptr);
  ::close(m_pending[index].fd);
  m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<std::vector<std::string>> SingleInstance::Receive() {
  std::vector<std::vector<std::string>> out;
  if (m_fd < 0) return out;
  const uint32_t now = TickCount();
  for (;;) {
    int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR) continue;
      break;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = c;
    if (!PeerIsSameUser(c) || ::epoll_ctl(m_poll, EPOLL_CTL_ADD, c, &event) != 0) {
      ::close(c);  // another user's process has nothing to tell us
      continue;
    }
    if (m_pending.size() >= kMaxPending) Drop(0);
    m_pending.push_back(Pending{c, now, {}});
  }
  for (size_t i = 0; i < m_pending.size();) {
    Pending& p = m_pending[i];
    bool done = false, failed = false;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) done = true;  // the sender wrote everything and closed
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
      if (n <= 0) break;
      p.message.append(buf, static_cast<size_t>(n));
      if (p.message.size() > kMaxMessage) {
        failed = true;
        break;
      }
    }
    if (done && !failed) out.push_back(SplitArgs(p.message));
    if (done || failed || TickElapsed(now, p.started) >= kSendTimeMs) {
      Drop(i);
      continue;
    }
    ++i;
  }
  return out;
}

} // namespace platform
