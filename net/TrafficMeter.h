#pragma once
// Traffic in one direction of a link: the running total, the last time bytes moved, and a history
// of 100 ms slots from which the average rate over the last six seconds is measured.
#include <cstdint>

class CTrafficMeter {
 public:
  static constexpr uint32_t kSlots = 64;
  static constexpr uint32_t kSlotMs = 100;
  static constexpr uint32_t kWindowMs = 6000;

  // Counts bytes that moved at tick now: into the current slot while it is younger than 100 ms,
  // otherwise into the next slot, which starts at now.
  void Feed(uint32_t bytes, uint32_t now);
  // Sets rate to the bytes per second averaged over the slots of the last six seconds.
  void Measure(uint32_t now);
  // Bytes per second over the slots of the last windowMs (at most the six seconds kept); unlike
  // rate, it follows a link that just sped up.
  uint32_t RecentRate(uint32_t now, uint32_t windowMs) const;
  void Clear() { *this = CTrafficMeter(); }

  uint64_t total = 0;         // bytes since the link started (64 bits: long seeds pass 4 GiB)
  uint32_t lastActivity = 0;  // tick of the last bytes moved, the connect or the take-over
  uint32_t rate = 0;          // bytes per second, set by Measure

 private:
  uint32_t m_slotBytes[kSlots] = {};
  uint32_t m_slotTime[kSlots] = {};
  uint32_t m_slotIndex = 0;
  uint32_t m_slotStart = 0;
};
