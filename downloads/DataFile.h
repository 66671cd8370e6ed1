#pragma once
// A download's single data file: the torrent's content as one byte stream, with the list of byte
// ranges still missing. Writes keep only the bytes that were missing; reads refuse ranges that
// are not all present.
//
// While the disk writer runs, a write is queued there and its bytes count as present only once
// the writer says they are on disk (TakeWrites, on the pump's thread): until then they stay in
// the missing list (so the state file, reads and piece checks never see them) but are not
// asked for again (CopyMissing leaves them out).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "downloads/ByteRangeList.h"
#include "downloads/DiskWriter.h"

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
  // Stores (or queues) the missing bytes of the range; false when none was. A write refused by a
  // full queue or failed on the spot says so in QueueWasFull or WriteFailed until the next write.
  bool Write(uint64_t offset, const void* bytes, uint32_t length);
  bool QueueWasFull() const { return m_queueFull; }
  bool WriteFailed() const { return m_writeFailed; }
  // Blocks are hashed as they are written when they come in order; 0 (the default) hashes none.
  void SetPieceLength(uint64_t pieceLength) { m_pieceLength = pieceLength; }
  // Takes the disk writer's answers: written bytes become present, a failed write leaves its bytes
  // missing and is reported (true, with the system's reason in cause) once.
  bool TakeWrites(std::string& cause);
  // The SHA-1 of a piece made from its blocks as they were written in order, when there is one for
  // its present bytes; taken once.
  bool TakeDigest(uint32_t piece, SHA1Hash& hash);
  // Bytes waiting in the writer's queue.
  uint64_t GetQueued() const { return m_queuedBytes; }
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
  // A descriptor of its own for flushing what was written since the last flush (the caller closes
  // it), -1 when nothing was; MarkFlushed once the flush is in hand.
  int DuplicateUnflushed();
  void MarkFlushed() { m_unflushed = 0; }
  const CByteRangeList& Missing() const { return m_missing; }
  // The bytes still to fetch: missing, and not waiting in the writer's queue.
  CByteRangeList CopyMissing() const;
  CByteRangeList GetPresent() const { return m_missing.Complement(m_size); }
  void SetMissing(CByteRangeList&& ranges);

  void Serialize(platform::ArchiveWriter& ar) const;
  // Refuses sizes that are no number of bytes and ranges that are not sorted, disjoint and
  // inside the file.
  bool Serialize(platform::ArchiveReader& ar);

 private:
  // Queues the range with the writer; false when it could not take it (m_queueFull says why).
  bool Queue(uint64_t offset, const void* bytes, uint32_t length);
  bool WriteNow(uint64_t offset, const void* bytes, uint32_t length, uint64_t& written);
  // Forgets queued writes overlapping the range (they will not count as present) and the
  // digests of its pieces.
  void Forget(uint64_t offset, uint64_t length);
  void ForgetAll();

  CStorageFile* m_file = nullptr;
  std::shared_ptr<CDiskWriter::Sink> m_sink;
  struct Range {
    uint64_t offset;
    uint64_t length;
  };
  std::map<uint64_t, Range> m_queued;  // by ticket
  std::vector<Range> m_gaps;           // reused by Write
  CByteRangeList m_pending;            // the union of m_queued
  uint64_t m_queuedBytes = 0;
  uint64_t m_nextTicket = 1;
  // A piece's epoch: when queued writes of it were last forgotten. A write carries its piece's
  // epoch, and a digest counts only while that epoch is still the piece's, so forgetting one piece
  // leaves the running hashes of the others alone.
  uint64_t EpochOf(uint64_t offset) const;
  static constexpr size_t kMaxForgottenPieces = 4096;
  uint64_t m_forgets = 0;                    // counts the times queued writes were forgotten
  uint64_t m_allForgottenAt = 0;             // the last time every piece was
  std::map<uint32_t, uint64_t> m_forgottenAt;  // pieces forgotten since, and when
  uint64_t m_pieceLength = 0;
  static constexpr size_t kMaxDigests = 1024;
  std::map<uint32_t, SHA1Hash> m_digests;
  bool m_queueFull = false;
  bool m_writeFailed = false;
  uint64_t m_size = 0;
  uint64_t m_remaining = 0;
  uint64_t m_unflushed = 0;
  CByteRangeList m_missing;
};

// A stored 64-bit size or offset is an IEEE double; false for values that are no byte count.
bool DoubleToSize(double value, uint64_t& out);
