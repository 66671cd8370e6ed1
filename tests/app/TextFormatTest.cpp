// Formatting numbered texts with typed arguments, and the texts themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>

#include "app/StringTable.h"
#include "app/TextFormat.h"

// Formats printf-style specs through FormatText and texts picked by number through
// FormatStringRes, and compares the results with fixed strings. The first two tests build every
// result while their case table is initialised and only then compare. A third measures
// floating-point output against snprintf instead of literals. The last one looks texts up by
// number and fills them in with the same kinds of argument.
TEST(TextFormat, PrintfConversions) {
  const int64_t big = 5000000000LL;
  const struct {
    std::string got;
    const char* expected;
  } cases[] = {
      {FormatText("Timed out connecting to %s.", "10.0.0.1"), "Timed out connecting to 10.0.0.1."},
      {FormatText("%s port %i", std::string("1.2.3.4"), 6881), "1.2.3.4 port 6881"},
      {FormatText("range %I64i-%I64i", big, big + 16383), "range 5000000000-5000016383"},
      {FormatText("%lli %llu %u", int64_t{-1}, uint64_t{18446744073709551615ULL}, 7u), "-1 18446744073709551615 7"},
      {FormatText("%.2f%%", 12.346), "12.35%"},
      {FormatText("%.2i:%.2i:%.2i", 1, 2, 3), "01:02:03"},
      {FormatText("[%5s|%-5s|%.3s]", "ab", "ab", "abcdef"), "[   ab|ab   |abc]"},
      {FormatText("%x %X %o", 255, 255, 8), "ff FF 10"},
      {FormatText("%c", 'A'), "A"},
      {FormatText("%.0f", 2.5), "2"},
      {FormatText("%s", "Zo\xC3\xAB"), "Zo\xC3\xAB"},
      {FormatText("%.2s", "\xC3\xAB\xC3\xAB\xC3\xAB"), "\xC3\xAB\xC3\xAB"},  // precision counts characters
      {FormatText("no conversions"), "no conversions"},
      {FormatText("100%% done"), "100% done"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Each argument is rendered by its own type when it doesn't suit the conversion, so "many"
// survives a %i and 2.9 is cut to 2. A conversion with no argument left, or one that isn't
// supported, is copied as written, and spare arguments are dropped.
TEST(TextFormat, MismatchedArgumentsStaySafe) {
  const struct {
    std::string got;
    const char* expected;
  } cases[] = {
      {FormatText("%i peers", "many"), "many peers"},           // a text for a number
      {FormatText("host %s", 42), "host 42"},                   // a number for a text
      {FormatText("%i and %s", 1), "1 and %s"},                 // too few arguments
      {FormatText("%s", "a", "b"), "a"},                        // too many
      {FormatText("%n %p %*d", 1, 2, 3), "%n %p %*d"},          // not for us
      {FormatText("%99999999d", 5), "%99999999d"},              // absurd width
      {FormatText("trailing %", 5), "trailing %"},
      {FormatText("%.1f", 3), "3.0"},                           // a whole number for a real
      {FormatText("%i", 2.9), "2"},                             // and the other way round
      {FormatText("%s", static_cast<const char*>(nullptr)), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(TextFormat, RealsAsTheCLibraryWritesThem) {
  // The formatter writes floating numbers itself (so no locale can change the point); it must
  // agree with printf in the C locale.
  const char* specs[] = {"%f", "%.2f", "%.0f", "%8.3f", "%-8.1f|", "%08.2f", "%+.1f", "% .1f", "%e",
                         "%.3E", "%g", "%.3g", "%G", "%10.4g", "%F", "%.10f"};
  // Negative zero must keep its sign. 0.005 and 99.995 have no exact binary form, so their
  // rounding hangs on the value really stored, while 2.5 is an exact tie.
  const double values[] = {0.0, -0.0, 1.5, -1.5, 0.005, 2.5, 1234567.891, 1e-7, 1e300, -3.14159,
                           0.1 + 0.2, 99.995, HUGE_VAL, -HUGE_VAL};
  for (const char* spec : specs) {
    for (double v : values) {
      // The longest result is -HUGE_VAL's rival, 1e300 under %.10f: 301 digits, the point and 10
      // decimals make 312 characters, so 512 is enough.
      char expected[512];
      // snprintf follows the process locale, so the expected texts hold only while nothing in the
      // test process has switched it from "C".
      std::snprintf(expected, sizeof expected, spec, v);
      EXPECT_EQ(FormatText(spec, v), expected) << spec << " of " << v;
    }
  }
}

TEST(StringTable, NumberedTexts) {
  EXPECT_EQ(LoadStringRes(65122), "Timed out connecting to %s.");
  EXPECT_EQ(LoadStringRes(65027), "UnKnown");
  EXPECT_EQ(LoadStringRes(65075), "Status : ");
  // A number without a text to show gives an empty string, not an error.
  EXPECT_EQ(LoadStringRes(1), "");
  EXPECT_EQ(LoadStringRes(65003), "");
  EXPECT_EQ(FormatStringRes(65145, int64_t{0}, int64_t{32767}, "Some Torrent", "10.0.0.2"),
            "Requesting download (0-32767) of \"Some Torrent\" from 10.0.0.2.");
  // The 75.0 is passed in ready-made; nothing here derives it from 3 of 4.
  EXPECT_EQ(FormatStringRes(65113, "1.46 MB", 3, 4, 75.0), "1.46 MB 3 of 4 Block (75.00%)");
  EXPECT_EQ(FormatStringRes(65177, "0.0.0.0", 6881),
            "Can't bind to 0.0.0.0 port 6881 for incoming connections.  Incoming connections will not be supported.");
}
