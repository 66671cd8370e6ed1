/*
 * Keeps the missing ranges of one data file in step with what is written to it, directly or
 * through the disk writer. Write cuts a block down to the bytes neither present nor queued; Queue
 * records each accepted range under a ticket, and TakeWrites later turns the answers into present
 * bytes. Invalidate and SetMissing drop tickets first, so a late answer cannot bring back bytes
 * they made missing. m_remaining must equal the total of m_missing after each change. Nothing here
 * takes a lock of its own, so calls on one object must not overlap.
 */
#include "downloads/DataFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>

#include "downloads/StorageManager.h"
#include "platform/Archive.h"

bool DoubleToSize(double value, uint64_t& out) {
  // The upper bound is 2^64: converting a double that large to uint64_t is undefined. A fraction
  // is cut off, so 1.9 gives 1.
  if (!(value >= 0.0) || !(value < 18446744073709551616.0)) return false;  // also NaN
  out = static_cast<uint64_t>(value);
  return true;
}

bool CDataFile::Create(const std::string& path, uint64_t size) {
  // Close keeps m_size, so a file that was created and closed comes back through Open, not through
  // here.
  if (m_file || m_size != 0 || size == 0) return false;
  m_file = CStorageManager::Instance().OpenShared(path, true, true);
  if (!m_file) return false;
  m_size = m_remaining = size;
  m_missing.Clear();
  m_missing.Append(0, size);
  return true;
}

bool CDataFile::Open(const std::string& path) {
  if (m_file || m_size == 0) return false;
  m_file = CStorageManager::Instance().OpenShared(path, true, false);
  return m_file != nullptr;
}

bool CDataFile::Reopen(const std::string& path, uint64_t size, CByteRangeList&& missing) {
  if (m_file || m_size != 0 || size == 0) return false;
  m_file = CStorageManager::Instance().OpenShared(path, true, false);
  if (!m_file) return false;
  m_size = size;
  SetMissing(std::move(missing));
  return true;
}

std::string CDataFile::LastCause() const { return m_file ? m_file->LastCause() : std::string(); }

bool CDataFile::Write(uint64_t offset, const void* bytes, uint32_t length) {
  m_queueFull = false;
  m_writeFailed = false;
  if (!m_file || m_missing.IsEmpty()) return false;
  if (length == 0) return true;
  if (offset > UINT64_MAX - length) return false;
  if (!m_sink && DiskWriter().IsRunning()) {
    // The writer gets a descriptor of its own, which its sink closes. The piece length is fixed in
    // the sink here, so a later SetPieceLength does not reach a sink already open.
    const int fd = m_file->GetHandle(true);
    if (fd >= 0) m_sink = DiskWriter().Open(::fcntl(fd, F_DUPFD_CLOEXEC, 0), m_file->Path(), m_size, m_pieceLength);
  }
  const uint64_t end = offset + length;
  const char* source = static_cast<const char*>(bytes);
  if (m_sink) {
    // The missing bytes of the range that are not queued already.
    m_gaps.clear();
    // With 0..100 missing and 20..40 pending, a write of 10..60 leaves the gaps 10..20 and 40..60.
    // They are gathered before any is queued, because Queue changes m_pending, which this loop
    // walks.
    for (CByteRange* r = m_missing.FirstEndingAfter(offset); r && r->offset < end; r = r->next) {
      uint64_t from = std::max(r->offset, offset);
      const uint64_t to = std::min(r->End(), end);
      for (CByteRange* p = m_pending.FirstEndingAfter(from); from < to; p = p->next) {
        const uint64_t gapEnd = p ? std::min(p->offset, to) : to;
        if (gapEnd > from) m_gaps.push_back(Range{from, gapEnd - from});
        if (!p) break;
        from = std::max(from, p->End());
      }
    }
    bool queued = false;
    for (const Range& gap : m_gaps) {
      if (Queue(gap.offset, source + (gap.offset - offset), static_cast<uint32_t>(gap.length))) {
        queued = true;
      } else if (m_queueFull) {
        // Gaps accepted before the queue filled stay queued, so the result can be true while
        // QueueWasFull is true as well; CopyMissing still lists the rest.
        return queued;
      } else {
        // The writer stopped (the program is closing): what it had is written, the rest is
        // written here.
        std::string cause;
        TakeWrites(cause);
        uint64_t written = 0;
        return (WriteNow(offset, bytes, length, written) && written > 0) || queued;
      }
    }
    return queued;
  }
  uint64_t written = 0;
  return WriteNow(offset, bytes, length, written) && written > 0;
}

// Writes the missing parts of the range directly and edits the list after each successful part. A
// failure therefore leaves the earlier parts present and the failed one missing, and written tells
// how much was stored.
bool CDataFile::WriteNow(uint64_t offset, const void* bytes, uint32_t length, uint64_t& written) {
  const uint64_t end = offset + length;
  const char* source = static_cast<const char*>(bytes);
  bool ok = true;
  for (CByteRange* r = m_missing.FirstEndingAfter(offset); r && r->offset < end;) {
    // Taken before the range is edited: the cases below still need the old end.
    const uint64_t rEnd = r->End();
    const uint64_t from = std::max(r->offset, offset);
    const uint64_t to = std::min(rEnd, end);
    if (!m_file->WriteAt(from, source + (from - offset), static_cast<uint32_t>(to - from))) {
      ok = false;
      m_writeFailed = true;
      break;
    }
    written += to - from;
    m_remaining -= to - from;
    // For a missing range 100..200: writing 50..250 removes it, 50..150 leaves 150..200, 150..250
    // leaves 100..150, and 120..150 splits it into 100..120 and 150..200. After a split the write
    // ends inside the old range, so no later one can match.
    if (from == r->offset && to == rEnd) {
      r = m_missing.Remove(r);
    } else if (from == r->offset) {
      r->offset = to;
      r->length = rEnd - to;
      r = r->next;
    } else if (to == rEnd) {
      r->length = from - r->offset;
      r = r->next;
    } else {
      r->length = from - r->offset;
      m_missing.InsertBefore(r->next, to, rEnd - to);
      break;
    }
  }
  m_unflushed += written;
  return ok;
}

bool CDataFile::Queue(uint64_t offset, const void* bytes, uint32_t length) {
  const uint64_t ticket = m_nextTicket++;
  switch (DiskWriter().Submit(m_sink, offset, bytes, length, ticket, EpochOf(offset))) {
    case CDiskWriter::Queued::kQueued:
      m_queued.emplace(ticket, Range{offset, length});
      m_pending.Merge(offset, length);
      m_queuedBytes += length;
      return true;
    case CDiskWriter::Queued::kFull:
      m_queueFull = true;
      return false;
    case CDiskWriter::Queued::kStopped:
      // m_queueFull stays false here, which is how Write tells a stopped writer from a full queue.
      break;
  }
  return false;
}

bool CDataFile::TakeWrites(std::string& cause) {
  if (!m_sink) return false;
  std::vector<CDiskWriter::Done> done;
  std::vector<CDiskWriter::Digest> digests;
  DiskWriter().Take(*m_sink, done, digests);
  bool failed = false;
  // Answers come before digests, because a digest is kept only when its piece has no missing bytes
  // left.
  for (const CDiskWriter::Done& answer : done) {
    auto it = m_queued.find(answer.ticket);
    if (it == m_queued.end()) continue;  // forgotten: its bytes stay missing
    const Range range = it->second;
    m_queued.erase(it);
    // Pending ends for a failed write too; its bytes are still in m_missing, so CopyMissing offers
    // them again.
    m_pending.Subtract(range.offset, range.length);
    m_queuedBytes -= range.length;
    if (answer.ok) {
      // Subtract returns only the bytes that were still missing, so a part that became present in
      // the meantime is not counted twice.
      const uint64_t count = m_missing.Subtract(range.offset, range.length);
      m_remaining -= count;
      m_unflushed += count;
    } else if (!failed) {
      failed = true;
      cause = answer.cause;
    }
  }
  for (const CDiskWriter::Digest& digest : digests) {
    if (m_pieceLength == 0) continue;
    const uint64_t start = static_cast<uint64_t>(digest.piece) * m_pieceLength;
    if (digest.epoch != EpochOf(start)) continue;  // some of its blocks were forgotten since
    if (start >= m_size || m_missing.Overlaps(start, std::min(m_pieceLength, m_size - start))) continue;
    // The map is ordered by piece, so the lowest piece number gives way, not the oldest digest.
    if (m_digests.size() >= kMaxDigests) m_digests.erase(m_digests.begin());
    m_digests[digest.piece] = digest.hash;
  }
  return failed;
}

bool CDataFile::TakeDigest(uint32_t piece, SHA1Hash& hash) {
  auto it = m_digests.find(piece);
  if (it == m_digests.end()) return false;
  hash = it->second;
  m_digests.erase(it);
  return true;
}

uint64_t CDataFile::EpochOf(uint64_t offset) const {
  if (m_pieceLength == 0 || m_forgottenAt.empty()) return m_allForgottenAt;
  auto it = m_forgottenAt.find(static_cast<uint32_t>(offset / m_pieceLength));
  // The later of the two marks wins: with every piece forgotten at 3 and this one at 5, its epoch
  // is 5 while unnamed pieces stay at 3.
  return it == m_forgottenAt.end() ? m_allForgottenAt : std::max(m_allForgottenAt, it->second);
}

void CDataFile::Forget(uint64_t offset, uint64_t length) {
  ++m_forgets;
  const uint64_t end = offset + length;
  if (m_pieceLength == 0) {
    m_allForgottenAt = m_forgets;
  } else if (length > 0) {
    const uint64_t first = offset / m_pieceLength, last = (end - 1) / m_pieceLength;
    // With 4000 pieces named, a range from piece 0 to 96 reaches the bound of 4096. Raising the
    // common epoch costs the other pieces only the digests still on their way; their queued writes
    // keep counting.
    if (last - first >= kMaxForgottenPieces || m_forgottenAt.size() + (last - first) >= kMaxForgottenPieces) {
      m_forgottenAt.clear();  // too many to name: every piece counts as forgotten now
      m_allForgottenAt = m_forgets;
    } else {
      for (uint64_t piece = first; piece <= last; ++piece) m_forgottenAt[static_cast<uint32_t>(piece)] = m_forgets;
    }
  }
  if (m_pending.Overlaps(offset, length)) {
    for (auto it = m_queued.begin(); it != m_queued.end();) {
      const Range& r = it->second;
      // A write that overlaps even partly is forgotten whole: forgetting 150..160 drops a queued
      // 100..200, and all its missing bytes are to be fetched again.
      if (r.offset < end && offset < r.offset + r.length) {
        m_pending.Subtract(r.offset, r.length);
        m_queuedBytes -= r.length;
        it = m_queued.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (m_pieceLength == 0 || m_digests.empty() || length == 0) return;
  // Both end pieces are included: with 100-byte pieces, offset 150 and length 100 erase the
  // digests of pieces 1 and 2.
  m_digests.erase(m_digests.lower_bound(static_cast<uint32_t>(offset / m_pieceLength)),
                  m_digests.upper_bound(static_cast<uint32_t>((end - 1) / m_pieceLength)));
}

// m_nextTicket is not reset, so a late answer from a sink that stays open cannot match a newer
// write.
void CDataFile::ForgetAll() {
  m_allForgottenAt = ++m_forgets;
  m_forgottenAt.clear();
  m_queued.clear();
  m_pending.Clear();
  m_queuedBytes = 0;
  m_digests.clear();
}

CByteRangeList CDataFile::CopyMissing() const {
  CByteRangeList missing = m_missing.Copy();
  for (CByteRange* p = m_pending.Head(); p; p = p->next) missing.Subtract(p->offset, p->length);
  return missing;
}

bool CDataFile::Read(uint64_t offset, void* buffer, uint32_t length) {
  if (!m_file) return false;
  if (length == 0) return true;
  // One missing byte refuses the whole read, and queued bytes still count as missing.
  if (OverlapsMissing(offset, length)) return false;
  return m_file->ReadAt(offset, buffer, length);
}

int CDataFile::DuplicateForReading() {
  if (!m_file) return -1;
  const int fd = m_file->GetHandle(false);
  // The copy stays valid after Close, but shares its file position with the original, so readers
  // should use positioned reads.
  return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool CDataFile::IsMissing(uint64_t offset) const {
  if (m_missing.IsEmpty() || m_remaining == 0 || offset >= m_size) return false;
  return m_missing.Contains(offset);
}

bool CDataFile::OverlapsMissing(uint64_t offset, uint64_t length) const {
  if (m_missing.IsEmpty() || m_remaining == 0) return false;
  if (offset > UINT64_MAX - length) length = UINT64_MAX - offset;
  return m_missing.Overlaps(offset, length);
}

uint64_t CDataFile::Invalidate(uint64_t offset, uint64_t length) {
  if (offset >= m_size) return 0;
  length = std::min(length, m_size - offset);
  // Queued blocks of the range would make it present again: they are forgotten with it.
  Forget(offset, length);
  // With size 100 and 50..100 missing, invalidating 40..60 cuts present 0..50 to 0..40; the
  // missing range becomes 40..100 and 10 is returned.
  CByteRangeList present = m_missing.Complement(m_size);
  uint64_t count = present.Subtract(offset, length);
  m_missing = present.Complement(m_size);
  m_remaining = m_missing.Total();
  return count;
}

uint64_t CDataFile::MarkPresent(uint64_t offset, uint64_t length) {
  if (offset >= m_size) return 0;
  length = std::min(length, m_size - offset);
  const uint64_t count = m_missing.Subtract(offset, length);
  // m_unflushed is left alone, since nothing was written.
  m_remaining -= count;
  return count;
}

void CDataFile::SetMissing(CByteRangeList&& ranges) {
  ForgetAll();
  m_missing = std::move(ranges);
  m_remaining = m_missing.Total();
}

bool CDataFile::Flush() {
  // Queued bytes enter m_unflushed only through TakeWrites, so they call for a later flush.
  if (m_unflushed == 0 || !m_file) return false;
  m_file->FlushToMedium();
  m_unflushed = 0;
  return true;
}

int CDataFile::DuplicateUnflushed() {
  if (m_unflushed == 0 || !m_file) return -1;
  const int fd = m_file->GetHandle(false);
  return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void CDataFile::Close() {
  // Drops queued blocks and answers not yet taken. Call TakeWrites first, or bytes already on disk
  // stay listed as missing.
  if (m_sink) DiskWriter().Close(m_sink);
  m_sink.reset();
  ForgetAll();
  if (m_file) m_file->Release(true);
  m_file = nullptr;
  m_unflushed = 0;
}

void CDataFile::Serialize(platform::ArchiveWriter& ar) const {
  // A double holds whole numbers exactly up to 2^53; larger sizes may be rounded.
  ar.F64(static_cast<double>(m_size));
  ar.F64(static_cast<double>(m_remaining));
  ar.U32(m_missing.Count());
  for (CByteRange* r = m_missing.Head(); r; r = r->next) {
    ar.F64(static_cast<double>(r->offset));
    ar.F64(static_cast<double>(r->length));
  }
}

bool CDataFile::Serialize(platform::ArchiveReader& ar) {
  double size, remaining;
  uint32_t count = 0;
  ar.F64(size);
  ar.F64(remaining);
  ar.U32(count);
  uint64_t fileSize;
  // Each range takes 16 bytes, two doubles, so an impossible count is refused before the loop.
  if (!ar.Ok() || !DoubleToSize(size, fileSize) || !ar.CountFits(count, 16)) return false;
  CByteRangeList missing;
  uint64_t last = 0;
  for (uint32_t i = 0; i < count; ++i) {
    double o, l;
    ar.F64(o);
    ar.F64(l);
    uint64_t offset, length;
    // An offset equal to the previous end is accepted. Checking offset first keeps fileSize -
    // offset from wrapping. The ranges go into a local list, so a refusal leaves the object
    // unchanged.
    if (!ar.Ok() || !DoubleToSize(o, offset) || !DoubleToSize(l, length) || length == 0 || offset < last ||
        offset > fileSize || length > fileSize - offset)
      return false;
    missing.Append(offset, length);
    last = offset + length;
  }
  m_size = fileSize;
  // The stored remaining count is redundant; the ranges are what the file holds.
  SetMissing(std::move(missing));
  return true;
}
