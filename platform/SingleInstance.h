#pragma once
// One running copy per device root. The first copy listens on a Unix-domain socket in the
// abstract namespace, named from a hash of the canonical device root (so nothing stale is left
// after a crash); a second copy sends its command line there and exits.
#include <string>
#include <vector>

namespace platform {

class SingleInstance {
 public:
  explicit SingleInstance(const std::string& deviceRoot);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process is the first copy for the root (it now listens).
  bool BecomeFirst();
  // Hands a command line to the first copy; false when none answers.
  bool SendToFirst(const std::vector<std::string>& args) const;
  // The listening descriptor, for polling; -1 when not the first copy.
  int Fd() const { return m_fd; }
  // Command lines that later copies have sent since the last call; never blocks.
  std::vector<std::vector<std::string>> Receive();

  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  int m_fd = -1;
};

} // namespace platform
