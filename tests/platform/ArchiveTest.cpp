/*
 * Checks the bytes that ArchiveWriter produces and how ArchiveReader takes them back. The first
 * tests write values, compare Data() with the expected uppercase hex, then give the same bytes to
 * a reader and expect the values again. The last two give a reader hand-made bytes and expect a
 * refusal that lasts: once a read or a CountFits check fails, Ok() is false.
 */
#include "platform/Archive.h"

#include <gtest/gtest.h>

#include <string>

using platform::ArchiveReader;
using platform::ArchiveWriter;

namespace {

// The loop takes each byte as unsigned char so that the shift gives an index from 0 to 15: 0xE9
// becomes 14 and 9, "E9".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

} // namespace

// Two bytes hold a count up to 0xFFFE. 0xFFFF is the escape, so that value itself already needs
// the long form with four more bytes, low byte first.
TEST(Archive, CountFormsAroundTheEscape) {
  struct Case { uint32_t n; const char* hex; } cases[] = {
      {0, "0000"}, {0xFFFE, "FEFF"}, {0xFFFF, "FFFFFFFF0000"}, {0x12345678, "FFFF78563412"}, {0xFFFFFFFF, "FFFFFFFFFFFF"}};
  for (const auto& c : cases) {
    ArchiveWriter w;
    w.Count(c.n);
    EXPECT_EQ(Hex(w.Data()), c.hex) << c.n;
    ArchiveReader r(w.Data());
    // Starts at 1, so that the case of 0 passes only if Count stores its result.
    uint32_t back = 1;
    EXPECT_TRUE(r.Count(back));
    EXPECT_EQ(back, c.n);
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(Archive, StringFormsByLength) {
  // Marker 0xFF 0xFFFE, then the length in UTF-16 units: a byte below 0xFF, else 0xFF and a u16
  // below 0xFFFE, else 0xFF 0xFFFF and a u32.
  struct Case { size_t units; const char* prefixHex; } cases[] = {
      {0, "FFFEFF00"}, {3, "FFFEFF03"}, {0xFE, "FFFEFFFE"}, {0xFF, "FFFEFFFFFF00"},
      {0xFFFD, "FFFEFFFFFDFF"}, {0xFFFE, "FFFEFFFFFFFFFEFF0000"}, {0x10000, "FFFEFFFFFFFF00000100"}};
  for (const auto& c : cases) {
    // An 'a' is one UTF-8 byte and one UTF-16 unit, so units serves as both lengths; 3 units give
    // 4 + 2 * 3 = 10 bytes.
    std::string text(c.units, 'a');
    ArchiveWriter w;
    w.String(text);
    std::string prefix = c.prefixHex;
    EXPECT_EQ(Hex(w.Data().substr(0, prefix.size() / 2)), prefix) << c.units;
    EXPECT_EQ(w.Data().size(), prefix.size() / 2 + 2 * c.units);
    ArchiveReader r(w.Data());
    std::string back;
    EXPECT_TRUE(r.String(back));
    EXPECT_EQ(back, text);
  }
}

TEST(Archive, StringsAreUtf16LittleEndian) {
  ArchiveWriter w;
  w.String("\xC3\xA9\xF0\x9F\x98\x80");  // é and an emoji (a surrogate pair)
  // The length byte counts 3 units, not the 6 UTF-8 bytes: 00E9, then the pair D83D DE00, each low
  // byte first.
  EXPECT_EQ(Hex(w.Data()), "FFFEFF03E9003DD800DE");
  ArchiveReader r(w.Data());
  std::string back;
  ASSERT_TRUE(r.String(back));
  EXPECT_EQ(back, "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Archive, IntegersAndDoublesAreLittleEndian) {
  ArchiveWriter w;
  w.U16(0x1234);
  w.U32(0x89ABCDEF);
  w.F64(4294967295.0);
  EXPECT_EQ(Hex(w.Data()), "3412EFCDAB890000E0FFFFFFEF41");
  ArchiveReader r(w.Data());
  uint16_t a;
  uint32_t b;
  double d;
  EXPECT_TRUE(r.U16(a) && r.U32(b) && r.F64(d));
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(b, 0x89ABCDEFu);
  EXPECT_EQ(d, 4294967295.0);
}

TEST(Archive, ReaderFailsOnShortOrMalformedInput) {
  // The explicit lengths keep the zero bytes, at which a plain literal would end.
  struct Case { const char* name; std::string bytes; } cases[] = {
      {"count cut after escape", std::string("\xFF\xFF\x01", 3)},
      {"string without marker", std::string("\x03" "abc", 4)},
      {"string with wrong marker", std::string("\xFF\xFD\xFF\x01\x61\x00", 6)},
      {"string longer than the input", std::string("\xFF\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x61\x00", 11)},
      {"string cut in a code unit", std::string("\xFF\xFE\xFF\x02\x61\x00\x62", 7)},
  };
  for (const auto& c : cases) {
    ArchiveReader r(c.bytes);
    uint32_t n;
    std::string s;
    // The first letter of the name picks the read, so the name of a string case must not begin
    // with 'c'.
    bool ok = c.name[0] == 'c' ? r.Count(n) : r.String(s);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_FALSE(r.Ok()) << c.name;
    uint8_t more;
    EXPECT_FALSE(r.U8(more)) << c.name << ": a failed reader stays failed";
  }
}

TEST(Archive, CountFitsRefusesCountsTheInputCannotHold) {
  std::string bytes(64, '\0');
  ArchiveReader r(bytes);
  // 4 * 16 is exactly the 64 bytes there are: the limit itself still fits.
  EXPECT_TRUE(r.CountFits(4, 16));
  EXPECT_TRUE(r.CountFits(0, 16));
  EXPECT_FALSE(r.CountFits(0xFFFFFFFFull, 16));
  EXPECT_FALSE(r.Ok());
}
