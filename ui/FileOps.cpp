/*
 * Reads folders and creates, renames, copies, moves and deletes files through Linux system calls.
 * The listing functions share ForEachEntry and treat a folder that cannot be opened as empty. The
 * changing functions return false with the system's reason in error, while the rename helpers
 * beneath them return 0 or an errno value so that callers can tell the cases apart. Replacing a
 * target happens only when the caller asks for it.
 */
#include "ui/FileOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/TextFormat.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

namespace fileops {

namespace {

const std::string kNewFolder = "New Folder";

// The false result lets callers report and return in one expression, as in "call == 0 ||
// Fail(error, errno)".
bool Fail(std::string& error, int err) {
  error = std::strerror(err);
  return false;
}

bool IsHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Calls visit(name, stat) for every entry but "." and "..", following links for the stat.
template <typename Visit>
void ForEachEntry(const std::string& folder, Visit visit) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::stat(Join(folder, name).c_str(), &st) != 0) continue;  // a dangling link
    visit(std::string(name), st);
  }
  ::closedir(dir);
}

// rename(2) that fails with EEXIST instead of replacing, also where the file system lacks
// RENAME_NOREPLACE (then the check and the rename are two steps).
int RenameNoReplace(const std::string& from, const std::string& to) {
  // Here the kernel checks and renames in one step, so no other program can create the target in
  // between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes lead to the two-step way; others, such as EEXIST or EXDEV, are real answers
  // for the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (Exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RenameInto(const std::string& from, const std::string& to, bool replace) {
  if (!replace) return RenameNoReplace(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool MatchesFilter(std::string_view name, std::string_view filter) {
  // "*.*" means everything here, including names without a dot such as "README", which fnmatch
  // would reject.
  if (filter.empty() || filter == "*.*" || filter == "*") return true;
  return ::fnmatch(std::string(filter).c_str(), std::string(name).c_str(), FNM_CASEFOLD) == 0;
}

std::vector<FileEntry> ListFiles(const std::string& folder, std::string_view filter) {
  std::vector<FileEntry> files;
  ForEachEntry(folder, [&](std::string name, const struct stat& st) {
    // The stat follows links, so a link to a regular file is listed with the size and time of its
    // target.
    if (!S_ISREG(st.st_mode) || IsHidden(name) || !MatchesFilter(name, filter)) return;
    // Whole milliseconds: 5 s and 250000000 ns give 5250.
    int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    files.push_back({std::move(name), static_cast<uint64_t>(st.st_size), ms});
  });
  return files;
}

std::vector<std::string> ListSubfolders(const std::string& folder) {
  std::vector<std::string> names;
  ForEachEntry(folder, [&](std::string name, const struct stat& st) {
    if (S_ISDIR(st.st_mode) && !IsHidden(name)) names.push_back(std::move(name));
  });
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string la = platform::ToLowerAscii(a), lb = platform::ToLowerAscii(b);
    // The exact spelling decides between names equal but for case, so the order does not depend on
    // how the folder is read.
    return la != lb ? la < lb : a < b;
  });
  return names;
}

// Stops at the first visible subfolder found, which spares reading the rest of a large folder.
bool HasSubfolders(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || IsHidden(name)) continue;
    // Skips plain files without a stat. Links and entries of unknown type may still turn out to be
    // folders, so the stat below decides.
    if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    struct stat st;
    found = ::stat(Join(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  ::closedir(dir);
  return found;
}

std::string Join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  // Adds a separator only where one is lacking: "/data" and "/data/" both give "/data/a". An empty
  // folder gives "/a".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Accepts a single path component. A "/" would lead to another folder, and a zero byte would cut
// the path short in the system calls.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool Exists(const std::string& path) {
  struct stat st;
  // Looks at the entry itself without following it, so a dangling link counts as an occupied name.
  return ::lstat(path.c_str(), &st) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  // Device and inode together identify a file, so hard links and links to the same target count as
  // one.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// 1536 gives "1.5KB"; from 100 KB on the fraction is cut off, so 300000 gives "292KB"; 1572864
// gives "1.5MB".
std::string SizeText(uint64_t size) {
  if (size < 1024) return std::to_string(size) + "B";
  if (size < 102400) return FormatText("%.1fKB", static_cast<double>(size) / 1024);
  if (size < 1048576) return std::to_string(size / 1024) + "KB";
  return FormatText("%.1fMB", static_cast<double>(size) / 1048576);
}

std::string NewFolderName(const std::string& parent) {
  int count = 0;
  for (const std::string& name : ListSubfolders(parent))
    if (name.compare(0, kNewFolder.size(), kNewFolder) == 0) ++count;
  // A file or a hidden folder may hold a name too: count on until one is free.
  for (int n = count; n < count + 10000; ++n) {
    std::string name = n == 0 ? kNewFolder : kNewFolder + std::to_string(n);
    if (!Exists(Join(parent, name))) return name;
  }
  return kNewFolder;  // creating it will fail with a clear reason
}

bool CreateFolder(const std::string& parent, std::string_view name, std::string& error) {
  if (!IsPlainName(name)) return Fail(error, EINVAL);
  if (::mkdir(Join(parent, name).c_str(), 0777) != 0) return Fail(error, errno);
  return true;
}

bool RenameEntry(const std::string& folder, std::string_view oldName, std::string_view newName,
                 std::string& error) {
  if (!IsPlainName(oldName) || !IsPlainName(newName)) return Fail(error, EINVAL);
  int err = RenameNoReplace(Join(folder, oldName), Join(folder, newName));
  return err == 0 || Fail(error, err);
}

bool RemoveFolder(const std::string& path, std::string& error) {
  return ::rmdir(path.c_str()) == 0 || Fail(error, errno);
}

bool RemoveFile(const std::string& path, std::string& error) {
  return ::unlink(path.c_str()) == 0 || Fail(error, errno);
}

bool CopyFile(const std::string& from, const std::string& to, bool replace, std::string& error) {
  namespace fs = std::filesystem;
  // A file cannot replace itself, not even under another path or through a link.
  if (SameFile(from, to)) return Fail(error, EEXIST);
  // The copy is made in the target's own folder, so the final rename stays on one file system and
  // the target name never shows a half-written file. The leading dot keeps it out of ListFiles.
  std::string temp = Join(platform::FolderOf(to), ".brindle-copy.XXXXXX");
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(error, errno);
  ::close(fd);
  std::error_code ec;
  // mkstemp has already created the file, so the copy must be allowed to overwrite it.
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  // The copy keeps the date of its source.
  if (!ec) fs::last_write_time(temp, fs::last_write_time(from, ec), ec);
  int err = ec ? ec.value() : RenameInto(temp, to, replace);
  if (err == 0) return true;
  ::unlink(temp.c_str());
  return Fail(error, err);
}

bool MoveFile(const std::string& from, const std::string& to, bool replace, std::string& error) {
  int err = RenameInto(from, to, replace);
  if (err == 0) return true;
  // A rename cannot cross file systems and reports EXDEV; the file is then copied and the source
  // deleted. If that deletion fails the result is false and both files exist.
  if (err != EXDEV) return Fail(error, err);
  if (!CopyFile(from, to, replace, error)) return false;
  return RemoveFile(from, error);
}

}  // namespace fileops
