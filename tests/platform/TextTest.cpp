/*
 * Checks text conversion between UTF-8, UTF-16 and Windows-1252 bytes, cutting by characters or
 * bytes, and joining a relative path under a folder. Expected values are spelled as hex bytes
 * where the encoding is the point. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/FileUtil.h"
#include "platform/Text.h"

using namespace platform;

TEST(Text, Utf16RoundTripIncludingSurrogatePairs) {
  const std::string samples[] = {"", "plain", "Grüße", "日本語", "emoji \xF0\x9F\x98\x80 end"};
  for (const std::string& s : samples) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s) << s;
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);
  // An unpaired surrogate becomes U+FFFD instead of invalid UTF-8.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, SystemBytesAreUtf8OrWindows1252) {
  struct Case { std::string in, out; } cases[] = {
      {"abc", "abc"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},             // valid UTF-8 passes
      {"caf\xE9", "caf\xC3\xA9"},                 // Latin-1 e-acute
      {"\x80", "\xE2\x82\xAC"},                   // euro sign
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},           // overlong encoding is not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // encoded surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(SystemBytesToUtf8(c.in), c.out);
}

TEST(Text, CutsNeverSplitACharacter) {
  EXPECT_EQ(CharCount("a\xC3\xA9z"), 3u);
  EXPECT_EQ(CutChars("a\xC3\xA9z", 2), "a\xC3\xA9");
  EXPECT_EQ(CutChars("abc", 10), "abc");
  // The two-byte character fills bytes 1 and 2, so a limit of 2 would split it and it is dropped
  // whole; a limit of 3 keeps it.
  EXPECT_EQ(CutBytes("a\xC3\xA9z", 2), "a");
  EXPECT_EQ(CutBytes("a\xC3\xA9z", 3), "a\xC3\xA9");
  EXPECT_EQ(Format("%s=%d", "x", 5), "x=5");
  EXPECT_EQ(Trim("  a b \r\n"), "a b");
  EXPECT_TRUE(EqualsNoCase("GProfile", "gprofile"));
  EXPECT_FALSE(EqualsNoCase("gProfile", "gProfil"));
}

TEST(FileUtil, JoinInsideNeverLeavesTheFolder) {
  // A ".." is dropped, not resolved: "a/../../b" keeps its "a" and gives "/d/a/b".
  struct Case { const char* rel; const char* out; } cases[] = {
      {"a\\b.txt", "/d/a/b.txt"},
      {"..\\..\\etc\\passwd", "/d/etc/passwd"},
      {"\\abs\\x", "/d/abs/x"},
      {"a/../../b", "/d/a/b"},
      {".\\.\\c", "/d/c"},
      {"", "/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinInside("/d/", c.rel), c.out) << c.rel;
  std::string longName(300, 'x');
  // The third argument caps the name, here 300 characters down to 240.
  EXPECT_EQ(FileNameOf(JoinInside("/d", longName, 240)).size(), 240u);
}
