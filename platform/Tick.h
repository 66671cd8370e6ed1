#pragma once
// Millisecond ticks: 32 bits of a monotonic clock that wrap after 49.7 days. Ticks are compared
// only by subtraction, so nothing misfires at the wrap.
#include <cstdint>

namespace platform {

uint32_t TickCount();

// Tests move the clock: every later TickCount() is shifted by this many milliseconds in total.
void ShiftTickCount(int64_t deltaMs);

// True once the tick `when` has been reached by `now`.
inline bool TickReached(uint32_t now, uint32_t when) {
  return static_cast<int32_t>(now - when) >= 0;
}

// Milliseconds from `since` to `now`.
inline uint32_t TickElapsed(uint32_t now, uint32_t since) { return now - since; }

void SleepMs(uint32_t ms);

} // namespace platform
