#pragma once
// One running copy per device root and user. The first copy listens on a Unix-domain socket in the
// abstract namespace, named from the user and a hash of the canonical device root (so nothing
// stale is left after a crash); a second copy sends its command line there and exits.
//
// The abstract namespace is open to every local user, so both ends check who is at the other end
// (SO_PEERCRED): the first copy takes command lines only from processes of its own user, and a
// second copy hands over only to a process of its own user. Reading never blocks: a sender that
// is slow or silent waits in a short, bounded list until its message is complete.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class SingleInstance {
 public:
  // Connections still sending their message; the oldest is dropped when more arrive.
  static constexpr size_t kMaxPending = 16;
  // A sender has this long to deliver its whole message.
  static constexpr uint32_t kSendTimeMs = 2000;

  explicit SingleInstance(const std::string& deviceRoot);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process is the first copy for the root (it now listens).
  bool BecomeFirst();
  // Hands a command line to the first copy; false when none answers or it belongs to another user.
  bool SendToFirst(const std::vector<std::string>& args) const;
  // A descriptor that becomes readable when a later copy connects or sends; -1 when not the
  // first copy.
  int Fd() const { return m_poll; }
  // Command lines that later copies of this user have completed since the last call; never blocks.
  std::vector<std::vector<std::string>> Receive();

  const std::string& Name() const { return m_name; }

 private:
  struct Pending {
    int fd;
    uint32_t started;
    std::string message;
  };
  void Drop(size_t index);

  std::string m_name;
  int m_fd = -1;    // the listening socket
  int m_poll = -1;  // epoll over the listening socket and the pending connections
  std::vector<Pending> m_pending;
};

// Whether the process at the other end of a connected Unix socket runs as this process's user.
bool PeerIsSameUser(int fd);

} // namespace platform
