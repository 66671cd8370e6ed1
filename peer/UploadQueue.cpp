/*
 * Saves and loads an upload queue's settings as a plain sequence of values without names or tags.
 * Both Serialize methods must therefore handle the same fields in the same order.
 */
#include "peer/UploadQueue.h"

#include <cmath>

#include "platform/Archive.h"

namespace {

// Sizes are stored as doubles; "no maximum" is stored as 2^64 and comes back as all ones.
void WriteSize(platform::ArchiveWriter& ar, uint64_t size) { ar.F64(static_cast<double>(size)); }

bool ReadSize(platform::ArchiveReader& ar, uint64_t& size) {
  double value;
  if (!ar.F64(value)) return false;
  // Converting NaN or a negative double to an unsigned integer is undefined, so such values fail
  // the archive instead.
  if (std::isnan(value) || value < 0) {
    ar.Fail();
    return false;
  }
  // UINT64_MAX rounds up to 2^64 as a double, which no longer fits the integer and must be caught
  // before the cast.
  size = value >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(value);
  return true;
}

bool ReadFlag(platform::ArchiveReader& ar, bool& flag) {
  uint32_t value;
  if (!ar.U32(value)) return false;
  flag = value != 0;
  return true;
}

} // namespace

void CUploadQueue::Serialize(platform::ArchiveWriter& ar) const {
  ar.String(m_name);
  ar.U32(m_enabled);
  ar.U32(m_protocols);
  WriteSize(ar, m_minSize);
  WriteSize(ar, m_maxSize);
  ar.U32(m_partialOnly);
  ar.String(m_nameCriteria);
  ar.String(m_typeCriteria);
  ar.U32(m_capacity);
  ar.U32(m_minTransfers);
  ar.U32(m_maxTransfers);
  ar.U32(m_bandwidthPoints);
  ar.U32(m_rotate);
  ar.U32(m_rotateTime);
  ar.U32(m_reserved);
  ar.U32(m_reward);
}

// The && chain reads left to right and stops at the first failure, leaving earlier fields already
// overwritten. Before version 4 there is no m_reward to read, and it keeps its current value.
bool CUploadQueue::Serialize(platform::ArchiveReader& ar, uint32_t version) {
  bool read = ar.String(m_name) && ReadFlag(ar, m_enabled) && ar.U32(m_protocols) && ReadSize(ar, m_minSize) &&
      ReadSize(ar, m_maxSize) && ReadFlag(ar, m_partialOnly) && ar.String(m_nameCriteria) &&
      ar.String(m_typeCriteria) && ar.U32(m_capacity) && ar.U32(m_minTransfers) && ar.U32(m_maxTransfers) &&
      ar.U32(m_bandwidthPoints) && ReadFlag(ar, m_rotate) && ar.U32(m_rotateTime) && ar.U32(m_reserved) &&
      (version < 4 || ar.U32(m_reward));
  return read && ar.Ok();
}
