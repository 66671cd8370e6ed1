/*
 * Decides which process is the first copy for a device root and carries the command lines of later
 * copies to it. BecomeFirst takes the file lock and then listens at the first usable entry of
 * PlacesInOrder; SendToFirst walks the same list from the other side, so both must start from the
 * same canonical root. A message has no length field: the sender closing its end is what completes
 * it. Receive collects those messages and has nothing to give until BecomeFirst has found a place
 * to listen.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/PrivateFiles.h"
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

// The cleared buffer and the cap of one byte less than its size keep the path NUL-terminated. The
// returned length counts the header, the path and that NUL, so it is right only for a path that
// passed FitsAddress.
socklen_t MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Strictly less, to leave room for the NUL: with Linux's 108-byte sun_path the longest path is 107
// bytes.
bool FitsAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

// Whether folder is a real folder (not a link) of this user's that no other user can write to,
// so nobody else can put a socket of theirs in our place or take ours away. With own, a missing
// folder is made private and one of ours that is open is closed up.
bool SafeFolder(const std::string& folder, bool own) {
  // The result is ignored because the folder usually exists already; the checks below judge
  // whatever stands there.
  if (own) ::mkdir(folder.c_str(), kPrivateFolderMode);
  // The checks and the mode change go through this descriptor, so they concern one and the same
  // folder even if the name is moved meanwhile.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // An own folder may have no group or other bits at all, so 0755 is closed up. Any other folder
  // is left as it is and fails only on foreign write bits: 0755 passes, 0775 does not.
  if (ok && own && (st.st_mode & 077) != 0) ok = ::fchmod(fd, kPrivateFolderMode) == 0;
  else if (ok) ok = (st.st_mode & 022) == 0;
  ::close(fd);
  return ok;
}

// Both ends apply this limit, and it includes the NUL after each argument.
const size_t kMaxMessage = 64 * 1024;

// Empty arguments survive: "a", NUL, NUL, "b", NUL gives "a", "" and "b". The last NUL adds no
// extra argument, and a tail without one is still kept.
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
  // The kernel supplies these credentials, so the peer cannot state a user of its own choosing.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::geteuid();
}

SingleInstance::Places SingleInstance::DefaultPlaces() {
  Places places;
  // An unset variable leaves runtime empty, and PlacesInOrder then skips that place.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) places.runtime = runtime;
  return places;
}

SingleInstance::SingleInstance(const std::string& deviceRoot) : SingleInstance(deviceRoot, DefaultPlaces()) {}

SingleInstance::SingleInstance(const std::string& deviceRoot, Places places) : m_places(std::move(places)) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(deviceRoot, ec);
  // Different spellings of one root must give one text, because the socket name is a hash of it.
  // That is also why trailing slashes go: "/data/" and "/data" would hash differently. A root of
  // "/" stays.
  m_root = ec ? deviceRoot : canonical.string();
  while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
}

SingleInstance::~SingleInstance() {
  while (!m_pending.empty()) Drop(m_pending.size() - 1);
  if (m_poll >= 0) ::close(m_poll);
  if (m_fd >= 0) {
    // Removed before the lock goes, so it is never a later first copy's socket.
    struct stat st;
    // The inode shows that the path still names the socket Listen bound, not one put there since.
    if (::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == m_socketInode)
      ::unlink(m_path.c_str());
    ::close(m_fd);
  }
  // The lock file itself stays on disk for the next copy to lock.
  if (m_lock >= 0) ::close(m_lock);
}

std::vector<SingleInstance::Place> SingleInstance::PlacesInOrder() const {
  const std::string name = Format("%016llx.sock", static_cast<unsigned long long>(HashText(m_root)));
  std::vector<Place> places;
  const std::string& runtime = m_places.runtime;
  // The runtime folder is checked here without being changed, since only its subfolder is ours to
  // create. A relative path is ignored.
  if (!runtime.empty() && runtime.front() == '/' && SafeFolder(runtime, false))
    places.push_back({runtime + "/brindle", runtime + "/brindle/" + name, true});
  places.push_back({m_root, m_root + "/Brindle.sock", false});
  const std::string temp = m_places.temp + Format("/brindle-%u", static_cast<unsigned>(::geteuid()));
  places.push_back({temp, temp + "/" + name, true});
  // Filtering here means MakeAddress never gets a path it would have to cut short.
  std::erase_if(places, [](const Place& p) { return !FitsAddress(p.path); });
  return places;
}

std::vector<std::string> SingleInstance::SocketPaths() const {
  std::vector<std::string> paths;
  for (const Place& p : PlacesInOrder()) paths.push_back(p.path);
  return paths;
}

// On failure an empty m_error means that another copy holds the lock; any other cause leaves a
// text.
bool SingleInstance::TakeLock() {
  const std::string path = m_root + "/" + kLockFileName;
  // The second pass happens only after a file that was not ours has been unlinked, so that a fresh
  // one can be created.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = OpenPrivateFile(path, O_RDWR | O_CREAT | O_NOFOLLOW);
    if (fd < 0) {
      m_error = Format("cannot open %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      // Not ours: whoever holds a lock on it must not decide whether we run.
      ::close(fd);
      if (attempt == 0 && ::unlink(path.c_str()) == 0) continue;
      m_error = Format("%s is not a file of this user's", path.c_str());
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      m_error = error == EWOULDBLOCK ? std::string() : Format("cannot lock %s: %s", path.c_str(), std::strerror(error));
      return false;
    }
    m_lock = fd;
    return true;
  }
  return false;
}

// The members are set only at the very end, so a place that fails leaves the object unchanged and
// BecomeFirst can try the next one.
bool SingleInstance::Listen(const Place& place) {
  if (!SafeFolder(place.folder, place.ownFolder)) return false;
  struct stat st;
  if (::lstat(place.path.c_str(), &st) == 0) {
    // We hold the lock, so a socket here is one that a crashed copy left; anything else is not ours
    // to remove, and the next place is tried.
    if (!S_ISSOCK(st.st_mode) || ::unlink(place.path.c_str()) != 0) return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = MakeAddress(place.path, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::lstat(place.path.c_str(), &st) != 0) {
    ::close(fd);
    return false;
  }
  // This set is what Fd hands out, so the owner watches one descriptor for new connections and
  // incoming bytes alike.
  int poll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (poll < 0 || ::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) != 0) {
    if (poll >= 0) ::close(poll);
    ::unlink(place.path.c_str());
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_poll = poll;
  m_path = place.path;
  m_socketInode = st.st_ino;
  return true;
}

bool SingleInstance::BecomeFirst() {
  // Taking the lock again would open the file a second time, and flock would then conflict with
  // our own first lock.
  if (m_first) return true;
  if (!TakeLock()) return false;
  m_first = true;
  for (const Place& place : PlacesInOrder())
    if (Listen(place)) {
      m_error.clear();
      return true;
    }
  // Still the only copy for the root (the lock says so); later copies just cannot reach it.
  m_error = "no place for the hand-over socket";
  return true;
}

bool SingleInstance::SendToFirst(const std::vector<std::string>& args) const {
  // Arguments separated by NUL bytes.
  std::string message;
  // "a" and "bc" become five bytes. An empty list sends no bytes at all and arrives as an empty
  // command line.
  for (const std::string& a : args) {
    message += a;
    message += '\0';
  }
  if (message.size() > kMaxMessage) return false;
  for (const Place& place : PlacesInOrder()) {
    // A sender never creates a folder or changes its mode; it only refuses an unsuitable one.
    if (!SafeFolder(place.folder, false)) continue;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr;
    socklen_t len = MakeAddress(place.path, addr);
    // Whoever listens there must be us.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || !PeerIsSameUser(fd)) {
      ::close(fd);
      continue;
    }
    // Once the right peer has answered, its result is final: a failed send does not move on to the
    // next place.
    bool ok = true;
    size_t sent = 0;
    while (ok && sent < message.size()) {
      // Without MSG_NOSIGNAL, a first copy that closes early would end this process with SIGPIPE
      // instead of an error.
      ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else sent += static_cast<size_t>(n);
    }
    ::close(fd);
    return ok;
  }
  return false;
}

// Later entries move down by one, so a loop over the list must look at the same index again
// afterwards.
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
    // New connections are appended, so index 0 is the oldest.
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
      // With nothing more to read for now, neither flag is set and the connection stays in the
      // list for the next call.
      if (n <= 0) break;
      p.message.append(buf, static_cast<size_t>(n));
      if (p.message.size() > kMaxMessage) {
        failed = true;
        break;
      }
    }
    // This comes before the time check, so a message that is complete is delivered even when it
    // was late. An unfinished one that started at tick 5000 is dropped by the first call at 7000
    // or after.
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
