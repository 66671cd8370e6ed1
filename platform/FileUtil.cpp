/*
 * Wraps the system's file calls in helpers that report failure through their result, as false or
 * an empty optional. Replacing a file goes through a temporary neighbour that is written, synced
 * and then renamed over the target, so readers see the old or the new content whole. The remaining
 * helpers query files and folders or take paths apart and build them.
 */
#include "platform/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/FileIO.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"

namespace platform {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The folder's presence decides, not the error code, so a folder that already existed counts as
  // success.
  return FolderExists(path);
}

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameReplace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these errors mean that the flag is unsupported here; others, such as an existing target,
  // are final.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // A hard link also fails when the target exists, which keeps the no-replace rule without the
  // flag. Both names exist until the old one is removed.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool SyncFolder(const std::string& folder) {
  // Syncing the folder itself is what makes a rename or new entry in it durable.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::string> ReadWholeFile(const std::string& path, uint64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  const size_t got = ReadAll(fd, data.data(), data.size()).done;
  ::close(fd);
  // The file may have shrunk since fstat, so the string is cut to the bytes that really came.
  data.resize(got);
  return data;
}

bool WriteFileAtomic(const std::string& path, std::string_view data, FileAccess access) {
  std::string tmp = path + ".tmp";
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = access == FileAccess::Private ? OpenPrivateFile(tmp, flags) : ::open(tmp.c_str(), flags, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data.data(), data.size()).ok;
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Some file systems report a write error only at close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  if (!ok || !RenameReplace(tmp, path)) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool WriteFileAtomicIfChanged(const std::string& path, std::string_view data, FileAccess access) {
  // The new size serves as the limit: a larger file cannot be equal, so it comes back empty and is
  // rewritten without being read.
  const std::optional<std::string> held = ReadWholeFile(path, data.size());
  if (held && *held == data) return true;
  return WriteFileAtomic(path, data, access);
}

std::optional<uint64_t> FreeDiskSpace(const std::string& path) {
  std::string p = path;
  // The path may not have been made yet, so this climbs to the nearest folder that exists: /a/b/c
  // is measured at /a if b is missing.
  while (!p.empty() && !FolderExists(p)) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) { p.assign(1, '.'); break; }
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  struct statvfs vfs;
  if (::statvfs(p.empty() ? "." : p.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser, and is counted in units of f_frsize.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Splits at both kinds of slash and drops empty, "." and ".." parts, so "a/../b\c" under /d gives
// /d/a/b/c: the ".." is skipped, not resolved. If no part remains, the result is the folder.
std::string JoinInside(const std::string& folder, std::string_view relative, size_t maxComponentBytes) {
  std::string out = folder;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") {
      std::string comp = CutBytes(part, maxComponentBytes);
      for (char& c : comp)
        if (c == '\0') c = '_';
      out += '/';
      out += comp;
    }
    start = end + 1;
  }
  return out;
}

std::string FileNameOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FolderOf(std::string_view path) {
  // A slash at position 0 is kept, so "/x" gives "/", while "a/x" gives "a" and a bare name gives
  // an empty string.
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

} // namespace platform
