// The version texts made from the build's version strings.
#include <gtest/gtest.h>

#include "app/VersionInfo.h"

// Checks how comma-separated version strings become display text. The first comma turns into a
// point and later fields are joined without one, so "2, 10, 3, 45" gives "2.10345"; no comma gives
// nothing.
TEST(VersionInfo, NumberTextFromFileVersion) {
  const struct {
    const char* fileVersion;
    const char* expected;
  } cases[] = {
      {"1, 2, 0, 1", "1.201"},
      {"  1, 2, 0, 1  ", "1.201"},
      {"1,2,0,1", "1.201"},
      {"2, 10, 3, 45", "2.10345"},
      {"1, 0", "1.0"},
      {"1,", "1."},
      {"1 , 2", "1 .2"},  // only the later fields are trimmed
      {"1.2.0.1", ""},
      {"1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionNumberText(c.fileVersion), c.expected) << '"' << c.fileVersion << '"';
}

TEST(VersionInfo, BuildText) {
  EXPECT_EQ(BuildText("1265"), " Build 1265");
  EXPECT_EQ(BuildText(""), "");
}

TEST(VersionInfo, ThisBuildFollowsTheRule) {
  EXPECT_EQ(ProgramVersionText(), VersionNumberText(BRINDLE_FILE_VERSION));
  // The comparison above would also hold if both sides were empty.
  EXPECT_FALSE(ProgramVersionText().empty());
  EXPECT_EQ(ProgramBuildText(), " Build " BRINDLE_SPECIAL_BUILD);
}
