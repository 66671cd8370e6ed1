#include "downloads/ContentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "meta/TorrentMeta.h"
#include "platform/Archive.h"
#include "platform/FileUtil.h"

bool CContentFiles::Stamp(const std::string& path, uint64_t& size, int64_t& time) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

void CContentFiles::Reset(const CTorrentMeta& torrent) {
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
  if (!Stamp(path, size, time) || size != entry.size || (expectedTime && time != *expectedTime)) return false;
  entry.path = path;
  entry.time = time;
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
  if (entry.padding || entry.size == 0) return true;
  uint64_t size = 0;
  int64_t time = 0;
  return !entry.path.empty() && Stamp(entry.path, size, time) && size == entry.size && time == entry.time;
}

void CContentFiles::Restamp(size_t index) {
  if (index >= m_entries.size() || m_entries[index].path.empty()) return;
  uint64_t size = 0;
  int64_t time = 0;
  if (Stamp(m_entries[index].path, size, time) && size == m_entries[index].size) m_entries[index].time = time;
}

bool CContentFiles::Read(uint64_t offset, void* buffer, uint32_t length, size_t& failedIndex) const {
  return ReadEntries(offset, buffer, length, failedIndex, false);
}

bool CContentFiles::ReadOwn(uint64_t offset, void* buffer, uint32_t length, size_t& failedIndex) const {
  return ReadEntries(offset, buffer, length, failedIndex, true);
}

bool CContentFiles::ReadEntries(uint64_t offset, void* buffer, uint32_t length, size_t& failedIndex,
                                bool ownOnly) const {
  char* out = static_cast<char*>(buffer);
  const uint64_t end = offset + length;
  // The first entry that ends after offset.
  auto it = std::upper_bound(m_entries.begin(), m_entries.end(), offset,
                             [](uint64_t value, const Entry& e) { return value < e.offset + e.size; });
  for (; it != m_entries.end() && it->offset < end; ++it) {
    const Entry& entry = *it;
    if (entry.size == 0) continue;
    const uint64_t from = std::max(offset, entry.offset);
    const uint64_t to = std::min(end, entry.offset + entry.size);
    char* target = out + (from - offset);
    if (entry.padding) {
      std::memset(target, 0, to - from);
      continue;
    }
    failedIndex = static_cast<size_t>(it - m_entries.begin());
    const bool own = !entry.path.empty();
    if (!own && ownOnly) continue;
    if (own && !IsIntact(failedIndex)) return false;
    if (!own && m_fallback.empty()) return false;
    int fd = ::open(own ? entry.path.c_str() : m_fallback.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const uint64_t base = own ? from - entry.offset : from;
    uint64_t done = 0;
    while (done < to - from) {
      ssize_t n = ::pread(fd, target + done, to - from - done, static_cast<off_t>(base + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (done != to - from) return false;
  }
  return true;
}

bool CContentFiles::Spans(uint64_t offset, uint64_t length, const std::shared_ptr<CHashPool::File>& rest, size_t maxFiles,
                          std::vector<CHashPool::Span>& spans, size_t& failedIndex) const {
  const uint64_t end = offset + length;
  std::shared_ptr<CHashPool::File> fallback = rest;
  size_t files = 0;
  auto it = std::upper_bound(m_entries.begin(), m_entries.end(), offset,
                             [](uint64_t value, const Entry& e) { return value < e.offset + e.size; });
  for (; it != m_entries.end() && it->offset < end; ++it) {
    const Entry& entry = *it;
    if (entry.size == 0) continue;
    const uint64_t from = std::max(offset, entry.offset);
    const uint64_t to = std::min(end, entry.offset + entry.size);
    if (entry.padding) {
      spans.push_back({nullptr, 0, to - from});
      continue;
    }
    failedIndex = static_cast<size_t>(it - m_entries.begin());
    if (entry.path.empty()) {
      if (!fallback && !m_fallback.empty()) {
        const int fd = ::open(m_fallback.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) fallback = std::make_shared<CHashPool::File>(fd);
      }
      if (!fallback) return false;
      spans.push_back({fallback, from, to - from});
      continue;
    }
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
  auto it = std::upper_bound(m_entries.begin(), m_entries.end(), offset,
                             [](uint64_t value, const Entry& e) { return value < e.offset + e.size; });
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
    ar.U32(static_cast<uint32_t>(static_cast<uint64_t>(entry.time)));
    ar.U32(static_cast<uint32_t>(static_cast<uint64_t>(entry.time) >> 32));
  }
}

bool CContentFiles::Serialize(platform::ArchiveReader& ar, const CTorrentMeta& torrent) {
  uint32_t count = 0;
  ar.String(m_fallback);
  if (!ar.Count(count)) return false;
  if (count == 0) {
    m_entries.clear();
    return ar.Ok();
  }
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
    entry.time = static_cast<int64_t>(uint64_t{high} << 32 | low);
  }
  return ar.Ok();
}
