/*
 * Sums bytes into a ring of time slots and derives rates from the slots still recent enough.
 */
#include "net/TrafficMeter.h"

#include <algorithm>

void CTrafficMeter::Feed(uint32_t bytes, uint32_t now) {
  // Slots open on traffic, not on a clock: after one begun at 1000, bytes at 1099 join it, bytes
  // at 1100 open another.
  if (now - m_slotStart >= kSlotMs) {
    m_slotIndex = (m_slotIndex + 1) % kSlots;
    m_slotTime[m_slotIndex] = now;
    m_slotBytes[m_slotIndex] = bytes;
    m_slotStart = now;
  } else {
    m_slotBytes[m_slotIndex] += bytes;
  }
}

uint32_t CTrafficMeter::RecentRate(uint32_t now, uint32_t windowMs) const {
  if (windowMs == 0) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kSlots; ++i)
    if (now - m_slotTime[i] < windowMs) sum += m_slotBytes[i];
  return static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, sum * 1000 / windowMs));
}

void CTrafficMeter::Measure(uint32_t now) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kSlots; ++i) {
    // By subtraction, so the window survives the wrap of the tick count.
    if (now - m_slotTime[i] <= kWindowMs) sum += m_slotBytes[i];
  }
  // Divides by the full window, so 60000 bytes in a link's first second read as 10000.
  rate = static_cast<uint32_t>(sum * 1000 / kWindowMs);
}
