/*
 * Checks the two rates CTrafficMeter derives from bytes fed with a millisecond tick. Feed collects
 * bursts into time slots; Measure then stores the six-second average in rate, while RecentRate
 * returns the rate over a window given by the caller. The ticks are passed in as plain numbers, so
 * no test waits or depends on a clock.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/TrafficMeter.h"

namespace {

struct Burst {
  uint32_t bytes;
  uint32_t tick;
};

std::vector<Burst> Every(uint32_t count, uint32_t bytes, uint32_t start, uint32_t stepMs) {
  std::vector<Burst> bursts;
  for (uint32_t i = 0; i < count; ++i) bursts.push_back({bytes, start + i * stepMs});
  return bursts;
}

struct MeterCase {
  const char* name;
  std::vector<Burst> bursts;
  uint32_t measureAt;
  uint32_t expectedRate;  // the bytes of the last six seconds * 1000 / 6000
};

} // namespace

TEST(TrafficMeter, MeasuresTheLastSixSeconds) {
  // In the row of 64 bursts the last tick is 26300, so the window reaches back to 20300 and drops
  // the first three: 61 * 60 = 3660 bytes, and 3660 * 1000 / 6000 = 610. In the wrap row the older
  // burst is 0x1400 = 5120 ms old, which holds only if ages are unsigned 32-bit differences.
  const MeterCase cases[] = {
      {"nothing moved", {}, 10000, 0},
      {"six thousand bytes in one slot", {{6000, 10000}}, 10500, 1000},
      {"exactly six seconds old still counts", {{6000, 10000}}, 16000, 1000},
      {"older than six seconds is gone", {{6000, 10000}}, 16001, 0},
      {"six seconds of silence measure zero", {{60000, 10000}, {60000, 10100}}, 16101, 0},
      {"only the recent slots count", {{6000, 1000}, {600, 9000}}, 9500, 100},
      // 100 bursts 50 ms apart fill 50 slots, which the 64-slot history holds. Had every burst
      // opened a slot of its own, the oldest 36 would have been overwritten.
      {"bursts 50 ms apart share a slot", Every(100, 60, 20000, 50), 20000 + 99 * 50, 1000},
      {"bursts 100 ms apart each take a slot", Every(64, 60, 20000, 100), 20000 + 63 * 100, 610},
      {"the window survives the tick wrap", {{3000, 0xFFFFF000u}, {3000, 0x00000200u}}, 0x00000400u, 1000},
  };
  for (const MeterCase& c : cases) {
    SCOPED_TRACE(c.name);
    CTrafficMeter meter;
    for (const Burst& b : c.bursts) meter.Feed(b.bytes, b.tick);
    meter.Measure(c.measureAt);
    EXPECT_EQ(meter.rate, c.expectedRate);
  }
}

TEST(TrafficMeter, RecentRateFollowsOnlyTheLastWindow) {
  struct RecentCase {
    const char* name;
    std::vector<Burst> bursts;
    uint32_t at;
    uint32_t windowMs;
    uint32_t expected;
  };
  // The window's edge differs from Measure's: a slot exactly windowMs old is left out here,
  // whereas one exactly six seconds old still counts there. The result is scaled to a second, so
  // 600 bytes in 500 ms give 1200. A zero window must yield 0 rather than divide by it.
  const RecentCase cases[] = {
      {"nothing moved", {}, 10000, 1000, 0},
      {"two slots inside one second", {{5000, 10000}, {5000, 10900}}, 10950, 1000, 10000},
      {"a slot exactly a window old is out", {{5000, 10000}, {5000, 10900}}, 11000, 1000, 5000},
      {"a burst long ago does not count", {{6000, 1000}, {600, 9000}}, 9500, 1000, 600},
      {"a shorter window gives a higher rate", {{600, 9000}}, 9100, 500, 1200},
      {"the window survives the tick wrap", {{3000, 0xFFFFFF00u}, {3000, 0x00000100u}}, 0x00000200u, 1000, 6000},
      {"no window, no rate", {{600, 9000}}, 9100, 0, 0},
  };
  for (const RecentCase& c : cases) {
    SCOPED_TRACE(c.name);
    CTrafficMeter meter;
    for (const Burst& b : c.bursts) meter.Feed(b.bytes, b.tick);
    EXPECT_EQ(meter.RecentRate(c.at, c.windowMs), c.expected);
  }
}
