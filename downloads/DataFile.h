#pragma once
// A download's single data file: the torrent's content as one byte stream, with the list of byte
// ranges still missing. Writes keep only the bytes that were missing; reads refuse ranges that
// are not all present.
#include <cstdint>
#include <string>

#include "downloads/ByteRangeList.h"

namespace platform {
class ArchiveReader;
class ArchiveWriter;
}
class CStorageFile;

class CDataFile {
 public:
  CDataFile() = default;
  ~CDataFile() { Close(); }
  CDataFile(const CDataFile&) = delete;
  CDataFile& operator=(const CDataFile&) = delete;

  // Creates (or truncates) the file with everything missing. Fails for size 0, when a size is
  // already set or a file is open.
  bool Create(const std::string& path, uint64_t size);
  // Opens the existing file of a data file whose size is known (after a restart).
  bool Open(const std::string& path);
  // Opens an existing file of the given size with these ranges missing (a finished download that
  // fetches more). Fails when a size is already set or a file is open.
  bool Reopen(const std::string& path, uint64_t size, CByteRangeList&& missing);
  bool Write(uint64_t offset, const void* bytes, uint32_t length);
  bool Read(uint64_t offset, void* buffer, uint32_t length);
  // A descriptor of its own for reading the file from another thread, with every deferred write
  // committed; -1 when the file is not open. The caller closes it.
  int DuplicateForReading();
  // Why the last failed read or write failed (the system's text); empty when none failed.
  std::string LastCause() const;
  bool IsMissing(uint64_t offset) const;
  bool OverlapsMissing(uint64_t offset, uint64_t length) const;
  // Makes a range missing again; returns how many present bytes it covered.
  uint64_t Invalidate(uint64_t offset, uint64_t length);
  // Counts a range as present without writing it (bytes known to be zeros in a file whose holes
  // read as zeros); returns how many missing bytes it covered.
  uint64_t MarkPresent(uint64_t offset, uint64_t length);
  // Flushes to the medium when anything was written since the last flush.
  bool Flush();
  void Close();

  bool IsOpen() const { return m_file != nullptr; }
  uint64_t GetSize() const { return m_size; }
  uint64_t GetRemaining() const { return m_remaining; }
  uint64_t GetUnflushed() const { return m_unflushed; }
  const CByteRangeList& Missing() const { return m_missing; }
  CByteRangeList CopyMissing() const { return m_missing.Copy(); }
  CByteRangeList GetPresent() const { return m_missing.Complement(m_size); }
  void SetMissing(CByteRangeList&& ranges);

  void Serialize(platform::ArchiveWriter& ar) const;
  // Refuses sizes that are no number of bytes and ranges that are not sorted, disjoint and
  // inside the file.
  bool Serialize(platform::ArchiveReader& ar);

 private:
  CStorageFile* m_file = nullptr;
  uint64_t m_size = 0;
  uint64_t m_remaining = 0;
  uint64_t m_unflushed = 0;
  CByteRangeList m_missing;
};

// A stored 64-bit size or offset is an IEEE double; false for values that are no byte count.
bool DoubleToSize(double value, uint64_t& out);
