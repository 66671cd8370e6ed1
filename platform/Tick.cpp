/*
 * Derives the tick from the steady clock plus one shift shared by the whole process.
 */
#include "platform/Tick.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {

namespace {
std::atomic<int64_t> g_shift{0};
}

uint32_t TickCount() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // The cast keeps the low 32 bits, so 4294967296 ms reads as 0 again.
  return static_cast<uint32_t>(ms + g_shift.load(std::memory_order_relaxed));
}

void ShiftTickCount(int64_t deltaMs) { g_shift.fetch_add(deltaMs, std::memory_order_relaxed); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace platform
