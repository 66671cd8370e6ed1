#pragma once
// The engine fixture the download, peer and tracker tests share: a fresh device root with default
// settings, every message captured, networking as the test decides it (the stand-in of
// NetworkStandIn.h, not running) and the tracker hub asking the download list, as the program
// wires it. Afterwards the test's watches and factories are dropped before the downloads go, the
// download list is emptied, no announce outlives the test and the real network is back.
// Also: holding the transfer lock for a scope, and moving the clock forward.
#include <gtest/gtest.h>

#include <cstdint>

#include "LogCapture.h"
#include "NetworkStandIn.h"
#include "TestRoot.h"

namespace testing_support {

// Holds the transfer lock for a scope, as every caller of a download does.
struct Locked {
  Locked();
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Moves platform::TickCount() forward, under the transfer lock so that no pump pass sees half a
// step: a test that waits for a timer shifts the clock past it and runs a pass, instead of
// sleeping.
void ShiftClock(uint64_t ms);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TestRoot m_root;
  LogCapture m_log{false};  // debug messages as the settings say (off by default)
};

} // namespace testing_support
