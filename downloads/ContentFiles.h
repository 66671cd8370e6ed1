#pragma once
// Where a finished download's bytes are read from once its data file is gone: the files in the
// download folder, one per torrent file, each with the size and modification time it had when
// it was written. A read first checks that the file is still that file; padding reads as zeros.
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "downloads/HashPool.h"

namespace platform {
class ArchiveReader;
class ArchiveWriter;
}
class CTorrentMeta;

class CContentFiles {
 public:
  struct Entry {
    std::string path;   // empty: the bytes are not on disk (skipped, or not written out)
    uint64_t offset = 0;
    uint64_t size = 0;
    int64_t time = 0;   // modification time, ns since the epoch
    bool padding = false;
  };

  // One entry per torrent file, with no path yet.
  void Reset(const CTorrentMeta& torrent);
  // Records the file now at path as entry index (its size and time as they are now). With
  // expectedTime, only when the file still has that modification time (it was read as it is).
  bool SetPath(size_t index, const std::string& path, const int64_t* expectedTime = nullptr);
  // Records path as entry index with the given size and time, without looking at the file (one
  // about to be there). False when the size is not the entry's.
  bool Record(size_t index, const std::string& path, uint64_t size, int64_t time);
  // The entry is no longer read from its file: its bytes are looked for in the fallback.
  void ForgetPath(size_t index);
  // Copies length bytes at the torrent offset into buffer. False when any byte is not on disk or
  // its file was changed or removed since it was recorded; failedIndex names that entry.
  bool Read(uint64_t offset, void* buffer, uint32_t length, size_t& failedIndex) const;
  // The files a series of reads opened: a caller that makes several reads at once passes one of
  // these to each, so that each file is checked and opened only once; they close with it.
  class OpenFiles {
   public:
    OpenFiles() = default;
    ~OpenFiles();
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

   private:
    friend class CContentFiles;
    std::vector<std::pair<size_t, int>> m_files;  // entry index (SIZE_MAX: the fallback), descriptor
  };

  // Like Read, with the bytes from offset on going into the parts one after another: each file
  // is checked, opened and read once for all the parts that lie in it (once for all the reads
  // that pass the same files).
  bool ReadV(uint64_t offset, const iovec* parts, size_t count, size_t& failedIndex, OpenFiles* files = nullptr) const;
  // Like Read, but only the bytes of entries with a file of their own are written into buffer;
  // the rest of it, padding too, is left as it was (the caller read it from the data file).
  bool ReadOwn(uint64_t offset, void* buffer, uint32_t length, size_t& failedIndex) const;
  // Where a hash pool job reads length bytes at the torrent offset, in order: entries with a file
  // of their own from that file (checked as Read does, opened now), the rest from `rest` at their
  // torrent offsets (the data file, padding too; without it, the fallback, opened now, and
  // padding as zeros).
  // False when a byte cannot be had; failedIndex names that entry. At most maxFiles files of
  // their own; false with failedIndex past the last entry when the range spans more.
  bool Spans(uint64_t offset, uint64_t length, const std::shared_ptr<CHashPool::File>& rest, size_t maxFiles,
             std::vector<CHashPool::Span>& spans, size_t& failedIndex) const;
  // Whether any byte of the range belongs to an entry with a file of its own.
  bool HasOwnFileIn(uint64_t offset, uint64_t length) const;
  // The entry's file is where it was, with the size and time it had.
  bool IsIntact(size_t index) const;
  // Takes the file's present time as its recorded one (after a full check proved its bytes).
  void Restamp(size_t index);

  // Bytes of entries without a path of their own are read from this file, at their torrent
  // offsets (the data file, while it still holds them).
  void SetFallback(const std::string& path) { m_fallback = path; }
  const std::string& Fallback() const { return m_fallback; }
  // Every entry that holds bytes has a file of its own.
  bool IsComplete() const;

  bool IsEmpty() const { return m_entries.empty(); }
  // The deepest folder that holds every entry's file (where the content is, for the user).
  std::string Folder() const;
  const std::vector<Entry>& Entries() const { return m_entries; }

  void Serialize(platform::ArchiveWriter& ar) const;
  bool Serialize(platform::ArchiveReader& ar, const CTorrentMeta& torrent);

  // Size and modification time of a regular file.
  static bool Stamp(const std::string& path, uint64_t& size, int64_t& time);

 private:
  // The first entry that ends after the torrent offset.
  std::vector<Entry>::const_iterator FirstEndingAfter(uint64_t offset) const;
  bool ReadEntries(uint64_t offset, const iovec* parts, size_t count, size_t& failedIndex, bool ownOnly,
                   OpenFiles* files) const;

  std::vector<Entry> m_entries;
  std::string m_fallback;
};
