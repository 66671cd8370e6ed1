#include "net/TrafficMeter.h"

void CTrafficMeter::Feed(uint32_t bytes, uint32_t now) {
  if (now - m_slotStart >= kSlotMs) {
    m_slotIndex = (m_slotIndex + 1) % kSlots;
    m_slotTime[m_slotIndex] = now;
    m_slotBytes[m_slotIndex] = bytes;
    m_slotStart = now;
  } else {
    m_slotBytes[m_slotIndex] += bytes;
  }
}

void CTrafficMeter::Measure(uint32_t now) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kSlots; ++i) {
    // By subtraction, so the window survives the wrap of the tick count.
    if (now - m_slotTime[i] <= kWindowMs) sum += m_slotBytes[i];
  }
  rate = static_cast<uint32_t>(sum * 1000 / kWindowMs);
}
