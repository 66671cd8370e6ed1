// The headless progress report's texts: rates come in bytes per second and show as such.
#include <gtest/gtest.h>

#include "app/SettingsStore.h"
#include "shell/ProgressLine.h"

namespace {

class ProgressLineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Settings.General.RIB = true;
    Settings.General.RatesUnit = 0u;
  }
};

} // namespace

TEST_F(ProgressLineTest, RatesShowTheBytesPerSecondTheyWereGiven) {
  const struct {
    double bytesPerSecond;
    bool bytes;     // General.RIB
    uint32_t unit;  // General.RatesUnit
    const char* expected;
  } cases[] = {
      {131072, true, 0, "128 KB/s"},     // 128 KiB/s, not an eighth of it
      {131072, false, 0, "1.00 Mb/s"},   // the same in bits
      {1000, true, 0, "1000 B/s"},
      {1000, false, 1, "8000 b/s"},
      {2621440, true, 3, "2.50 MB/s"},
      {0, true, 0, "0 B/s"},
      {-5, true, 0, "0 B/s"},            // a counter that went back never shows as a huge rate
  };
  for (const auto& c : cases) {
    Settings.General.RIB = c.bytes;
    Settings.General.RatesUnit = c.unit;
    EXPECT_EQ(ProgressRateText(c.bytesPerSecond), c.expected) << c.bytesPerSecond << " B/s, unit " << c.unit;
  }
}

TEST_F(ProgressLineTest, TheLineOfADownload) {
  EXPECT_EQ(ProgressLineText("sample", 42.25, 131072, 2048, 3, " seeding"),
            "[progress] sample: 42.2% down 128 KB/s up 2 KB/s peers 3 seeding\n");
  EXPECT_EQ(ProgressLineText("a %s name", 100, 0, 0, 0, ""), "[progress] a %s name: 100.0% down 0 B/s up 0 B/s peers 0\n");
}
