/*
 * Maps torrent offsets to the files that hold those bytes and reads across file borders. Reset
 * builds the entries, SetPath or Record gives them paths, and the read calls then start at
 * FirstEndingAfter and walk the entries a range crosses. An entry's own file is addressed from its
 * own start, the fallback by torrent offset. IsIntact compares size and time before an own file is
 * opened. Serialize stores paths and times but no offsets or sizes, so loading needs the matching
 * torrent.
 */
#include "downloads/ContentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "meta/TorrentMeta.h"
#include "platform/Archive.h"
#include "platform/FileIO.h"
#include "platform/FileUtil.h"

bool CContentFiles::Stamp(const std::string& path, uint64_t& size, int64_t& time) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

void CContentFiles::Reset(const CTorrentMeta& torrent) {
  // m_fallback is kept, which lets the loading Serialize read it before it calls Reset.
  m_entries.clear();
  for (const CTorrentFile& file : torrent.m_files) {
    Entry entry;
    entry.offset = file.m_offset;
    entry.size = file.m_size;
    entry.padding = file.IsPadding();
    m_entries.push_back(std::move(entry));
  }
}

bool CContentFiles::SetPath(size_t index, const std::string& path, const int64_t* expectedTime) {
  if (index >= m_entries.size()) return false;
  Entry& entry = m_entries[index];
  uint64_t size = 0;
  int64_t time = 0;
  // Nothing is changed on failure, so an earlier path stays recorded.
  if (!Stamp(path, size, time) || size != entry.size || (expectedTime && time != *expectedTime)) return false;
  entry.path = path;
  entry.time = time;
  return true;
}

bool CContentFiles::Record(size_t index, const std::string& path, uint64_t size, int64_t time) {
  if (index >= m_entries.size() || size != m_entries[index].size) return false;
  m_entries[index].path = path;
  m_entries[index].time = time;
  return true;
}

void CContentFiles::ForgetPath(size_t index) {
  if (index >= m_entries.size()) return;
  m_entries[index].path.clear();
  m_entries[index].time = 0;
}

bool CContentFiles::IsIntact(size_t index) const {
  if (index >= m_entries.size()) return false;
  const Entry& entry = m_entries[index];
  // Padding can be filled with zeros and an empty entry has no bytes, so neither needs a file.
  if (entry.padding || entry.size == 0) return true;
  uint64_t size = 0;
  int64_t time = 0;
  return !entry.path.empty() && Stamp(entry.path, size, time) && size == entry.size && time == entry.time;
}

void CContentFiles::Restamp(size_t index) {
  if (index >= m_entries.size() || m_entries[index].path.empty()) return;
  uint64_t size = 0;
  int64_t time = 0;
  // With another size the old time stays, and IsIntact goes on failing.
  if (Stamp(m_entries[index].path, size, time) && size == m_entries[index].size) m_entries[index].time = time;
}

bool CContentFiles::Read(uint64_t offset, void* buffer, uint32_t length, size_t& failedIndex) const {
  const iovec part{buffer, length};
  return ReadEntries(offset, &part, 1, failedIndex, false, nullptr);
}

CContentFiles::OpenFiles::~OpenFiles() {
  for (const auto& file : m_files) ::close(file.second);
}

bool CContentFiles::ReadV(uint64_t offset, const iovec* parts, size_t count, size_t& failedIndex,
                          OpenFiles* files) const {
  return ReadEntries(offset, parts, count, failedIndex, false, files);
}

bool CContentFiles::ReadOwn(uint64_t offset, void* buffer, uint32_t length, size_t& failedIndex) const {
  const iovec part{buffer, length};
  return ReadEntries(offset, &part, 1, failedIndex, true, nullptr);
}

namespace {

// The pieces of the parts that hold bytes skip to skip + length of what the parts hold in turn.
void SliceParts(const iovec* parts, size_t count, uint64_t skip, uint64_t length, std::vector<iovec>& out) {
  out.clear();
  // For parts of 10 and 20 bytes, skip 4 and length 12 give 6 bytes from position 4 of the first
  // and 6 from the start of the second.
  for (size_t i = 0; i < count && length > 0; ++i) {
    const uint64_t size = parts[i].iov_len;
    if (skip >= size) {
      skip -= size;
      continue;
    }
    const uint64_t take = std::min(size - skip, length);
    out.push_back({static_cast<char*>(parts[i].iov_base) + skip, static_cast<size_t>(take)});
    length -= take;
    skip = 0;
  }
}

} // namespace

std::vector<CContentFiles::Entry>::const_iterator CContentFiles::FirstEndingAfter(uint64_t offset) const {
  // A binary search, so the entries must lie in rising offset order. An empty entry exactly at
  // offset is passed over, as it ends there.
  return std::upper_bound(m_entries.begin(), m_entries.end(), offset,
                          [](uint64_t value, const Entry& e) { return value < e.offset + e.size; });
}

bool CContentFiles::ReadEntries(uint64_t offset, const iovec* parts, size_t count, size_t& failedIndex,
                                bool ownOnly, OpenFiles* files) const {
  uint64_t length = 0;
  for (size_t i = 0; i < count; ++i) length += parts[i].iov_len;
  const uint64_t end = offset + length;
  std::vector<iovec> slice;
  auto it = FirstEndingAfter(offset);
  for (; it != m_entries.end() && it->offset < end; ++it) {
    const Entry& entry = *it;
    if (entry.size == 0) continue;
    // For an entry of 50 bytes at 100 and a read of 60 at 120, from is 120 and to is 150: the
    // first 30 bytes of the parts come from position 20 of its file.
    const uint64_t from = std::max(offset, entry.offset);
    const uint64_t to = std::min(end, entry.offset + entry.size);
    SliceParts(parts, count, from - offset, to - from, slice);
    if (entry.padding) {
      // With the data file read first, its padding stays: fetched from peers when not zeros.
      if (!ownOnly)
        for (const iovec& piece : slice) std::memset(piece.iov_base, 0, piece.iov_len);
      continue;
    }
    // Set before the checks so that a false return names the entry; after true it says nothing.
    failedIndex = static_cast<size_t>(it - m_entries.begin());
    const bool own = !entry.path.empty();
    if (!own && ownOnly) continue;
    // A file that the same series of reads opened was checked then.
    const size_t key = own ? failedIndex : SIZE_MAX;
    int fd = -1;
    if (files)
      for (const auto& file : files->m_files)
        if (file.first == key) fd = file.second;
    const bool keep = files != nullptr;
    if (fd < 0) {
      if (own && !IsIntact(failedIndex)) return false;
      if (!own && m_fallback.empty()) return false;
      fd = ::open(own ? entry.path.c_str() : m_fallback.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      // From here the descriptor belongs to files, which closes it; without files it is closed
      // right after the read.
      if (keep) files->m_files.emplace_back(key, fd);
    }
    const uint64_t base = own ? from - entry.offset : from;
    const bool read = platform::ReadAllAtV(fd, slice.data(), slice.size(), base).ok;
    if (!keep) ::close(fd);
    if (!read) return false;
  }
  return true;
}

bool CContentFiles::Spans(uint64_t offset, uint64_t length, const std::shared_ptr<CHashPool::File>& rest, size_t maxFiles,
                          std::vector<CHashPool::Span>& spans, size_t& failedIndex) const {
  // Spans are appended as they are found, so after a false return the vector may already hold
  // some.
  const uint64_t end = offset + length;
  std::shared_ptr<CHashPool::File> fallback = rest;
  size_t files = 0;
  auto it = FirstEndingAfter(offset);
  for (; it != m_entries.end() && it->offset < end; ++it) {
    const Entry& entry = *it;
    if (entry.size == 0) continue;
    const uint64_t from = std::max(offset, entry.offset);
    const uint64_t to = std::min(end, entry.offset + entry.size);
    if (entry.padding && !rest) {
      spans.push_back({nullptr, 0, to - from});
      continue;
    }
    failedIndex = static_cast<size_t>(it - m_entries.begin());
    if (entry.path.empty()) {
      // Opened on first need, then shared by the later spans of this call that have no path.
      if (!fallback && !m_fallback.empty()) {
        const int fd = ::open(m_fallback.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) fallback = std::make_shared<CHashPool::File>(fd);
      }
      if (!fallback) return false;
      spans.push_back({fallback, from, to - from});
      continue;
    }
    // Only own files count, not the fallback. An index of size() tells the caller that the limit
    // was hit rather than an entry failing.
    if (++files > maxFiles) {
      failedIndex = m_entries.size();
      return false;
    }
    if (!IsIntact(failedIndex)) return false;
    const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    spans.push_back({std::make_shared<CHashPool::File>(fd), from - entry.offset, to - from});
  }
  return true;
}

bool CContentFiles::HasOwnFileIn(uint64_t offset, uint64_t length) const {
  auto it = FirstEndingAfter(offset);
  // Only the recorded path is looked at, not the disk.
  for (; it != m_entries.end() && it->offset < offset + length; ++it)
    if (it->size > 0 && !it->path.empty()) return true;
  return false;
}

std::string CContentFiles::Folder() const {
  std::string folder;
  bool first = true;
  for (const Entry& entry : m_entries) {
    if (entry.path.empty()) continue;
    if (first) folder = platform::FolderOf(entry.path);
    first = false;
    // The '/' test stops a mere name prefix from passing: /d/a begins /d/ab/y but is not its
    // folder, so the result climbs to /d. The size test ends the climb at the root.
    while (folder.size() > 1 && !(entry.path.starts_with(folder) && entry.path.size() > folder.size() && entry.path[folder.size()] == '/'))
      folder = platform::FolderOf(folder);
  }
  return folder;
}

bool CContentFiles::IsComplete() const {
  return std::all_of(m_entries.begin(), m_entries.end(),
                     [](const Entry& e) { return e.padding || e.size == 0 || !e.path.empty(); });
}

void CContentFiles::Serialize(platform::ArchiveWriter& ar) const {
  ar.String(m_fallback);
  ar.Count(static_cast<uint32_t>(m_entries.size()));
  for (const Entry& entry : m_entries) {
    ar.String(entry.path);
    // The time goes out in two halves, low first: 0x123456789 is written as 0x23456789, then 1.
    ar.U32(static_cast<uint32_t>(static_cast<uint64_t>(entry.time)));
    ar.U32(static_cast<uint32_t>(static_cast<uint64_t>(entry.time) >> 32));
  }
}

bool CContentFiles::Serialize(platform::ArchiveReader& ar, const CTorrentMeta& torrent) {
  uint32_t count = 0;
  ar.String(m_fallback);
  if (!ar.Count(count)) return false;
  // An empty list fits any torrent, so it is accepted before the counts are compared.
  if (count == 0) {
    m_entries.clear();
    return ar.Ok();
  }
  // Paths are matched to files by position alone, so with another count they could not be
  // assigned.
  if (count != torrent.GetFileCount()) {
    ar.Fail();
    return false;
  }
  Reset(torrent);
  for (Entry& entry : m_entries) {
    uint32_t low = 0, high = 0;
    ar.String(entry.path);
    ar.U32(low);
    ar.U32(high);
    // high is widened first, since shifting a 32-bit value by 32 is undefined.
    entry.time = static_cast<int64_t>(uint64_t{high} << 32 | low);
  }
  return ar.Ok();
}
