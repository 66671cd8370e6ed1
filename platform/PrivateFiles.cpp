#include "platform/PrivateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/FileUtil.h"

namespace platform {

namespace {

constexpr mode_t kOthersBits = 077;

// Takes the group and other bits off the entry `name` of the folder dirfd, never through a
// symbolic link: the entry is pinned with O_PATH first, so what is checked is what is changed.
bool TightenAt(int dirfd, const char* name, bool folderAllowed) {
  const int fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = false;
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (folderAllowed && S_ISDIR(st.st_mode)))) {
    if ((st.st_mode & kOthersBits) == 0) {
      ok = true;
    } else if (st.st_uid == ::geteuid()) {
      // fchmod does not take an O_PATH descriptor; its /proc name does, without following links.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      ok = ::chmod(self.c_str(), st.st_mode & 07700) == 0;
    }
  }
  ::close(fd);
  return ok;
}

} // namespace

int OpenPrivateFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return fd;
  struct stat st, link;
  // Only a file that was there before can be too open; a link to it is left as the user made it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & kOthersBits) != 0 && st.st_uid == ::geteuid() &&
      ::lstat(path.c_str(), &link) == 0 && link.st_dev == st.st_dev && link.st_ino == st.st_ino)
    ::fchmod(fd, st.st_mode & 07700);
  return fd;
}

bool CreatePrivateFolders(const std::string& path) {
  if (path.empty()) return false;
  // Every missing folder from the top down, so parents made here are private too.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), kPrivateFolderMode);
  ::mkdir(path.c_str(), kPrivateFolderMode);
  return FolderExists(path);
}

bool TightenToPrivate(const std::string& path) { return TightenAt(AT_FDCWD, path.c_str(), true); }

namespace {

void Tighten(const std::string& folder, const std::function<bool(std::string_view name)>& wanted, bool folderToo) {
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return;  // missing, or a link: not ours to change
  if (folderToo) TightenAt(dirfd, ".", true);
  DIR* dir = ::fdopendir(::dup(dirfd));
  while (dir) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (wanted && !wanted(name))) continue;
    TightenAt(dirfd, entry->d_name, false);  // regular files only: a subfolder may be someone's content
  }
  if (dir) ::closedir(dir);
  ::close(dirfd);
}

} // namespace

void TightenFilesToPrivate(const std::string& folder, const std::function<bool(std::string_view name)>& wanted) {
  Tighten(folder, wanted, false);
}

void TightenFolderToPrivate(const std::string& folder, const std::function<bool(std::string_view name)>& wanted) {
  Tighten(folder, wanted, true);
}

} // namespace platform
