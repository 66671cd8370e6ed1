#include "downloads/DataFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>

#include "downloads/StorageManager.h"
#include "platform/Archive.h"

bool DoubleToSize(double value, uint64_t& out) {
  if (!(value >= 0.0) || !(value < 18446744073709551616.0)) return false;  // also NaN
  out = static_cast<uint64_t>(value);
  return true;
}

bool CDataFile::Create(const std::string& path, uint64_t size) {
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
  if (!m_file || m_missing.IsEmpty()) return false;
  if (length == 0) return true;
  if (offset > UINT64_MAX - length) return false;
  const uint64_t end = offset + length;
  const char* source = static_cast<const char*>(bytes);
  uint64_t written = 0;
  bool ok = true;
  for (CByteRange* r = m_missing.FirstEndingAfter(offset); r && r->offset < end;) {
    const uint64_t rEnd = r->End();
    const uint64_t from = std::max(r->offset, offset);
    const uint64_t to = std::min(rEnd, end);
    if (!m_file->WriteAt(from, source + (from - offset), static_cast<uint32_t>(to - from))) {
      ok = false;
      break;
    }
    written += to - from;
    m_remaining -= to - from;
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
  return ok && written > 0;
}

bool CDataFile::Read(uint64_t offset, void* buffer, uint32_t length) {
  if (!m_file) return false;
  if (length == 0) return true;
  if (OverlapsMissing(offset, length)) return false;
  return m_file->ReadAt(offset, buffer, length);
}

int CDataFile::DuplicateForReading() {
  if (!m_file) return -1;
  const int fd = m_file->GetHandle(false);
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
  CByteRangeList present = m_missing.Complement(m_size);
  uint64_t count = present.Subtract(offset, length);
  SetMissing(present.Complement(m_size));
  return count;
}

uint64_t CDataFile::MarkPresent(uint64_t offset, uint64_t length) {
  if (offset >= m_size) return 0;
  length = std::min(length, m_size - offset);
  const uint64_t count = m_missing.Subtract(offset, length);
  m_remaining -= count;
  return count;
}

void CDataFile::SetMissing(CByteRangeList&& ranges) {
  m_missing = std::move(ranges);
  m_remaining = m_missing.Total();
}

bool CDataFile::Flush() {
  if (m_unflushed == 0 || !m_file) return false;
  m_file->FlushToMedium();
  m_unflushed = 0;
  return true;
}

void CDataFile::Close() {
  if (m_file) m_file->Release(true);
  m_file = nullptr;
  m_unflushed = 0;
}

void CDataFile::Serialize(platform::ArchiveWriter& ar) const {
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
  if (!ar.Ok() || !DoubleToSize(size, fileSize) || !ar.CountFits(count, 16)) return false;
  CByteRangeList missing;
  uint64_t last = 0;
  for (uint32_t i = 0; i < count; ++i) {
    double o, l;
    ar.F64(o);
    ar.F64(l);
    uint64_t offset, length;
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
