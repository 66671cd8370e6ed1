#pragma once
// One running copy per device root and user. The first copy holds an exclusive lock on a file in
// the device root (flock: the system drops it when the copy ends, however it ends) and listens on
// a Unix-domain socket in a folder of the user's that nobody else may write to; a second copy
// finds the lock taken, sends its command line to the socket and exits.
//
// The socket's folder is, in this order: $XDG_RUNTIME_DIR/brindle when that folder is the
// user's; the device root itself; /tmp/brindle-<uid>. A folder is used only when it is a real
// folder (not a link) of this user's that no other user can write to; a socket path must fit in
// sun_path, so a long root falls through to the short places. Outside the root the socket is
// named by a hash of the canonical root. The first copy removes a socket left by a copy that
// crashed (it holds the lock, so nobody listens there) and skips a place where something else
// stands; a later copy tries the places in the same order.
//
// Both ends also check who is at the other end (SO_PEERCRED): the first copy takes command lines
// only from processes of its own user, and a later copy hands over only to a process of its own
// user. Reading never blocks: a sender that is slow or silent waits in a short, bounded list
// until its message is complete.
#include <sys/types.h>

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
  static constexpr const char* kLockFileName = "Brindle.lock";

  // Where the shared places are: $XDG_RUNTIME_DIR (may be empty) and the folder for
  // "brindle-<uid>" ("/tmp"). Tests pass their own.
  struct Places {
    std::string runtime;
    std::string temp = "/tmp";
  };
  static Places DefaultPlaces();

  explicit SingleInstance(const std::string& deviceRoot);
  SingleInstance(const std::string& deviceRoot, Places places);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process is the first copy for the root: it holds the lock and listens (or,
  // when no place could take the socket, runs alone: Error() says so). False when another copy
  // holds the lock, or when the lock file cannot be made (Error() says why).
  bool BecomeFirst();
  // Hands a command line to the first copy; false when none of ours answers.
  bool SendToFirst(const std::vector<std::string>& args) const;
  // A descriptor that becomes readable when a later copy connects or sends; -1 when not
  // listening.
  int Fd() const { return m_poll; }
  // Command lines that later copies of this user have completed since the last call; never blocks.
  std::vector<std::vector<std::string>> Receive();

  // The socket paths a copy for this root tries, in order.
  std::vector<std::string> SocketPaths() const;
  // The socket this copy listens on; empty when it does not.
  const std::string& SocketPath() const { return m_path; }
  const std::string& Error() const { return m_error; }

 private:
  struct Pending {
    int fd;
    uint32_t started;
    std::string message;
  };
  struct Place {
    std::string folder;
    std::string path;
    bool ownFolder;  // made by us when missing, and closed up to 0700 when it is ours but open
  };
  std::vector<Place> PlacesInOrder() const;
  bool TakeLock();
  bool Listen(const Place& place);
  void Drop(size_t index);

  std::string m_root;  // canonical
  Places m_places;
  std::string m_error;
  std::string m_path;
  ino_t m_socketInode = 0;
  bool m_first = false;
  int m_lock = -1;  // the lock file, flocked while this copy is the first
  int m_fd = -1;    // the listening socket
  int m_poll = -1;  // epoll over the listening socket and the pending connections
  std::vector<Pending> m_pending;
};

// Whether the process at the other end of a connected Unix socket runs as this process's user.
bool PeerIsSameUser(int fd);

} // namespace platform
