/*
 * Records the files and folders a download created and later deletes those that are still the same
 * objects on disk. The Add methods take an identity from lstat or from the caller and store one
 * entry per path through Replace. IsSame, Holds and SameFolder compare such a record with what is
 * at the path now, each with its own strictness. DeleteAll relies on these checks and empties the
 * record, and the two Serialize methods carry it through the state file. Device and inode both 0
 * mean that only size and time are known.
 */
#include "downloads/WrittenFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "platform/Archive.h"
#include "platform/FileUtil.h"

namespace {

// Smallest size of an entry in the archive, 36 bytes here and 20 for a folder. The reading
// Serialize passes it to CountFits before it sizes a list by a count it has just read.
constexpr uint64_t kMinFileBytes = 4 + 8 * 4;    // an empty string and four 64-bit values
constexpr uint64_t kMinFolderBytes = 4 + 4 * 4;  // an empty string, device and inode

// Low half first: 0x100000002 is stored as 2, then 1. Get64 has to read in the same order.
void Put64(platform::ArchiveWriter& ar, uint64_t v) {
  ar.U32(static_cast<uint32_t>(v));
  ar.U32(static_cast<uint32_t>(v >> 32));
}

// The reading Serialize ignores this result and asks ar.Ok() once per entry instead.
bool Get64(platform::ArchiveReader& ar, uint64_t& v) {
  uint32_t low = 0, high = 0;
  const bool ok = ar.U32(low) && ar.U32(high);
  v = uint64_t{high} << 32 | low;
  return ok;
}

// Only a path as the program creates them: absolute (an older state file may name anything).
bool Absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Not a link: a link put in place of our file or folder names something else.
bool Look(const std::string& path, struct stat& st) { return !path.empty() && ::lstat(path.c_str(), &st) == 0; }

// Size and time are left out, because a folder's own change as files come and go inside it.
bool SameFolder(const std::string& path, const CWrittenFiles::Identity& identity) {
  struct stat st;
  return Look(path, st) && S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_dev) == identity.device &&
         static_cast<uint64_t>(st.st_ino) == identity.inode;
}

// Keeps one entry per path, so recording a path again updates its identity instead of leaving a
// stale one beside it.
void Replace(std::vector<CWrittenFiles::Entry>& entries, CWrittenFiles::Entry entry) {
  auto same = std::find_if(entries.begin(), entries.end(), [&](const CWrittenFiles::Entry& e) { return e.path == entry.path; });
  if (same != entries.end())
    *same = std::move(entry);
  else
    entries.push_back(std::move(entry));
}

} // namespace

bool CWrittenFiles::Identify(const std::string& path, Identity& identity) {
  struct stat st;
  // lstat doesn't follow links, so a link fails the regular-file test even when it points to one.
  // The caller's identity is left untouched on failure.
  if (!Look(path, st) || !S_ISREG(st.st_mode)) return false;
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  identity.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds in one number: 5 s and 7 ns give 5000000007.
  identity.time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// Strict: with a known device and inode the size and time must match as well, so a file written to
// since it was recorded no longer counts as the same.
bool CWrittenFiles::IsSame(const std::string& path, const Identity& identity) {
  Identity now;
  if (!Identify(path, now)) return false;
  if (identity.device == 0 && identity.inode == 0) return now.size == identity.size && now.time == identity.time;
  return now == identity;
}

bool CWrittenFiles::Holds(const std::string& path) const {
  Identity now;
  if (!Identify(path, now)) return false;
  for (const Entry& entry : m_files) {
    if (entry.path != path) continue;
    if (entry.identity.device == 0 && entry.identity.inode == 0) return IsSame(path, entry.identity);
    // Looser than IsSame, since the download's own writing changes size and time but not device
    // and inode.
    return entry.identity.device == now.device && entry.identity.inode == now.inode;
  }
  return false;
}

bool CWrittenFiles::AddFile(const std::string& path) {
  Entry entry{path, {}};
  // On failure an earlier record of the path stays as it was.
  if (!Absolute(path) || !Identify(path, entry.identity)) return false;
  Replace(m_files, std::move(entry));
  return true;
}

// Doesn't look at the disk, because the file may not be at path yet; a rename within a file system
// keeps device, inode and modification time.
void CWrittenFiles::AddFile(const std::string& path, const Identity& identity) {
  if (Absolute(path)) Replace(m_files, Entry{path, identity});
}

void CWrittenFiles::AddKnownFile(const std::string& path, uint64_t size, int64_t time) {
  if (!Absolute(path)) return;
  // Device and inode stay 0, which sends later comparisons to size and time alone.
  Entry entry{path, {}};
  entry.identity.size = size;
  entry.identity.time = time;
  Replace(m_files, std::move(entry));
}

void CWrittenFiles::AddFolders(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    struct stat st;
    // Anything that isn't a real folder now is skipped without an error, links included.
    if (!Absolute(folder) || !Look(folder, st) || !S_ISDIR(st.st_mode)) continue;
    Entry entry{folder, {}};
    entry.identity.device = static_cast<uint64_t>(st.st_dev);
    entry.identity.inode = static_cast<uint64_t>(st.st_ino);
    Replace(m_folders, std::move(entry));
  }
}

// Walks folder one component at a time from the end of base. With base "/d" and folder "/d/a/b" it
// tries "/d/a", then "/d/a/b". The test for a slash right after base keeps "/data2" from passing
// as part of "/data"; a folder outside base is made too, but made stays empty.
bool CWrittenFiles::MakeFolders(const std::string& base, const std::string& folder, std::vector<std::string>& made) {
  made.clear();
  // Only what lies below base is the download's own; base is the configured folder.
  if (folder.size() <= base.size() || folder.compare(0, base.size(), base) != 0 || folder[base.size()] != '/')
    return platform::CreateFolders(folder);
  if (!platform::CreateFolders(base)) return false;
  size_t at = base.size();
  while (at != std::string::npos) {
    at = folder.find('/', at + 1);
    const std::string step = folder.substr(0, at);
    // A doubled or trailing slash yields a step ending in a slash, which names the folder of the
    // step before and would add nothing.
    if (step.empty() || step.back() == '/') continue;
    // mkdir itself tells whether the folder is new, which leaves no gap between a check and the
    // creation: success means this call made it, EEXIST that it was there already. After another
    // error, made still lists what was created so far.
    if (::mkdir(step.c_str(), 0755) == 0)
      made.push_back(step);
    else if (errno != EEXIST)
      return false;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the result is checked once
  // more.
  return platform::FolderExists(folder);
}

std::vector<CWrittenFiles::Entry> CWrittenFiles::DeleteAll() {
  std::vector<Entry> later;
  for (const Entry& entry : m_files) {
    if (!IsSame(entry.path, entry.identity)) continue;  // gone, or the user's now
    // A file that vanished between the check and the unlink counts as deleted. Other failures go
    // to the caller, who has the only copy of those entries once the record is cleared below.
    if (::unlink(entry.path.c_str()) != 0 && errno != ENOENT) later.push_back(entry);
  }
  // Innermost first: a folder empties as the ones inside it go.
  std::vector<Entry> folders = m_folders;
  // A folder's path is longer than that of any folder around it, so sorting by length puts
  // "/d/a/b" ahead of "/d/a".
  std::sort(folders.begin(), folders.end(), [](const Entry& a, const Entry& b) { return a.path.size() > b.path.size(); });
  for (const Entry& folder : folders)
    if (SameFolder(folder.path, folder.identity)) ::rmdir(folder.path.c_str());  // refused while anything is in it
  m_files.clear();
  m_folders.clear();
  return later;
}

std::string CWrittenFiles::IdentityText(const Identity& identity) {
  // Room for the longest case: three unsigned values of 20 digits, a signed one of 20 characters,
  // three spaces and the final null make 84.
  char text[96];
  std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64, identity.device, identity.inode,
                identity.size, identity.time);
  return text;
}

// %n stores how many characters were read and isn't counted in the result, hence 4. "1 2 3 4x"
// gives four values but consumes 7 of 8 characters and is refused; identity changes only on
// success.
bool CWrittenFiles::ParseIdentityText(const std::string& text, Identity& identity) {
  Identity parsed;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64 "%n", &parsed.device, &parsed.inode,
                  &parsed.size, &parsed.time, &consumed) != 4 ||
      static_cast<size_t>(consumed) != text.size())
    return false;
  identity = parsed;
  return true;
}

// Files come first, then folders, which carry no size or time. The reading overload depends on
// exactly this layout.
void CWrittenFiles::Serialize(platform::ArchiveWriter& ar) const {
  ar.Count(static_cast<uint32_t>(m_files.size()));
  for (const Entry& entry : m_files) {
    ar.String(entry.path);
    Put64(ar, entry.identity.device);
    Put64(ar, entry.identity.inode);
    Put64(ar, entry.identity.size);
    Put64(ar, static_cast<uint64_t>(entry.identity.time));
  }
  ar.Count(static_cast<uint32_t>(m_folders.size()));
  for (const Entry& entry : m_folders) {
    ar.String(entry.path);
    Put64(ar, entry.identity.device);
    Put64(ar, entry.identity.inode);
  }
}

// Replaces the current record. On false the lists may be partly filled, so the caller should not
// go on to use them.
bool CWrittenFiles::Serialize(platform::ArchiveReader& ar) {
  m_files.clear();
  m_folders.clear();
  uint32_t count = 0;
  // Both limits are tested before the resize, so a damaged count can't ask for a huge allocation.
  if (!ar.Count(count) || count > kMaxEntries || !ar.CountFits(count, kMinFileBytes)) return false;
  m_files.resize(count);
  for (Entry& entry : m_files) {
    uint64_t time = 0;
    ar.String(entry.path);
    Get64(ar, entry.identity.device);
    Get64(ar, entry.identity.inode);
    Get64(ar, entry.identity.size);
    Get64(ar, time);
    entry.identity.time = static_cast<int64_t>(time);
    // One check covers the five reads above. A relative path rejects the whole record, as it would
    // depend on the current folder when DeleteAll uses it.
    if (!ar.Ok() || !Absolute(entry.path)) {
      ar.Fail();
      return false;
    }
  }
  if (!ar.Count(count) || count > kMaxEntries || !ar.CountFits(count, kMinFolderBytes)) return false;
  m_folders.resize(count);
  for (Entry& entry : m_folders) {
    ar.String(entry.path);
    Get64(ar, entry.identity.device);
    Get64(ar, entry.identity.inode);
    if (!ar.Ok() || !Absolute(entry.path)) {
      ar.Fail();
      return false;
    }
  }
  return ar.Ok();
}
