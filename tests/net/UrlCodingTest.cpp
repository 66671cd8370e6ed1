#include <gtest/gtest.h>

#include <random>
#include <string>

#include "net/NetLink.h"

namespace {

struct CodingCase {
  std::string text;
  std::string encoded;
};

} // namespace

TEST(UrlEncode, EscapesControlHighAndReservedBytes) {
  const CodingCase cases[] = {
      {"", ""},
      {"plain-text_0.9/*$!'();", "plain-text_0.9/*$!'();"},
      {" ", "%20"},
      {"\x01\x1f", "%01%1F"},
      {"\x7f", "\x7f"},  // only bytes up to 32 and from 128 count as control or high
      {"<>\"#%{}|\\^~[]+?&@=:,", "%3C%3E%22%23%25%7B%7D%7C%5C%5E%7E%5B%5D%2B%3F%26%40%3D%3A%2C"},
      {"caf\xC3\xA9", "caf%C3%A9"},  // UTF-8 bytes, upper-case hex
      {"a b&c=d", "a%20b%26c%3Dd"},
  };
  for (const CodingCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CNetLink::UrlEncode(c.text), c.encoded);
  }
}

TEST(UrlDecode, DecodesEscapesAndStopsAtBadOnes) {
  const CodingCase cases[] = {
      // {decoded, input}
      {"a b c", "a%20b+c"},
      {"AB", "%41%42"},
      {"ab", "ab%00cd"},  // an escaped zero byte ends the text
      {"ab", "ab%2"},     // too short an escape
      {"ab", "ab%"},
      {"ab", "ab%zz12"},  // not hexadecimal
      {"caf\xC3\xA9", "caf%c3%A9"},
      {"caf\xC3\xA9", "caf%E9"},  // bytes that are not UTF-8 are read as Windows-1252
      {"\xE2\x82\xAC", "%80"},    // ... where 0x80 is the euro sign
      {"100%", "100%25"},
  };
  for (const CodingCase& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(CNetLink::UrlDecode(c.encoded), c.text);
  }
}

TEST(UrlDecode, UndoesUrlEncodeForAnyTextWithoutZeroBytes) {
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    size_t length = random() % 40;
    for (size_t i = 0; i < length; ++i) {
      // ASCII and the UTF-8 form of a few non-ASCII characters
      switch (random() % 6) {
        case 0: text += "\xC3\xA9"; break;
        case 1: text += "\xE2\x82\xAC"; break;
        default: text += static_cast<char>(1 + random() % 127); break;
      }
    }
    ASSERT_EQ(CNetLink::UrlDecode(CNetLink::UrlEncode(text)), text) << text;
  }
}
