/*
 * Checks the conversions between a 20-byte SHA-1 hash and its Base32, hexadecimal and URN text.
 * Fixed tables pin down exact spellings, accepted variants and refusals, and a loop over random
 * hashes confirms that Base32 text leads back to the same bytes. One hash of counting bytes serves
 * as the expected value in several tables.
 */
#include "meta/HashText.h"

#include <gtest/gtest.h>

#include <random>

#include "meta/SHA1.h"

namespace {

SHA1Hash Counting() {  // 01 02 ... 14
  SHA1Hash h;
  for (int i = 0; i < 20; ++i) h[i] = static_cast<uint8_t>(i + 1);
  return h;
}

// Base32 takes five bits per character, so 160 bits give 32 characters. The bytes 01 02 start with
// the bits 00000 00100 00001, which are A, E and B.
TEST(HashTextTest, HashToBase32AndHex) {
  struct Case {
    SHA1Hash hash;
    const char* base32;
    const char* hex;
  } cases[] = {
      {SHA1Hash{}, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "0000000000000000000000000000000000000000"},
      {Counting(), "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU", "0102030405060708090A0B0C0D0E0F1011121314"},
      {[] { SHA1Hash h; h.fill(0xFF); return h; }(), "77777777777777777777777777777777",
       "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashToBase32(c.hash.data()), c.base32);
    // With true as second argument the same text comes back behind the "urn:sha1:" prefix.
    EXPECT_EQ(HashToBase32(c.hash.data(), true), std::string("urn:sha1:") + c.base32);
    EXPECT_EQ(HashToHex(c.hash.data()), c.hex);
  }
}

TEST(HashTextTest, Base32ToHashAcceptsAndRefuses) {
  const SHA1Hash counting = Counting();
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU", true},
      {"aebagbafaydqqcikbmga2dqpcaireeyu", true},             // lower case
      {"AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU1", true},            // a 33rd character is ignored
      {"AEBAGBAFAYDQQCIKBMGA2DQPCAIREEY", false},             // 31 characters
      {"", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},            // the zero hash
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"1EBAGBAFAYDQQCIKBMGA2DQPCAIREEYU", false},
      {"AEBAGBAFAYDQQCIKBMGA2DQPCAIREEY8", false},
      {"AEBAGBAFAYDQQCIK0MGA2DQPCAIREEYU", false},
      {"AEBAGBAFAYDQQCIKBMGA2DQPCAIREEY=", false},
  };
  for (const Case& c : cases) {
    SHA1Hash out;
    // The filler shows whether a refused text has written to the output: after a failure all 20
    // bytes must still be 0xEE.
    out.fill(0xEE);
    EXPECT_EQ(Base32ToHash(c.text, out.data()), c.ok) << c.text;
    SHA1Hash untouched;
    untouched.fill(0xEE);
    EXPECT_EQ(out, c.ok ? counting : untouched) << c.text;
  }
}

// The total length decides along with the prefix: "urn:sha1:" and 32 characters make 41, and
// "urn:bitprint:" with 32, a dot and 39 makes 85. One character less is refused.
TEST(HashTextTest, ParseHashUrnForms) {
  const std::string b32 = "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";
  const std::string tiger(39, 'B');  // the bitprint's second half, not used
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"urn:sha1:" + b32, true},
      {"URN:SHA1:" + b32, true},
      {"sha1:" + b32, true},
      {"urn:bitprint:" + b32 + "." + tiger, true},
      {"bitprint:" + b32 + "." + tiger, true},
      {"urn:sha1:" + b32.substr(0, 31), false},           // 40 characters
      {"sha1:" + b32.substr(0, 31), false},
      {"urn:bitprint:" + b32 + "." + tiger.substr(1), false},  // 84 characters
      {"urn:md5:" + b32, false},
      {b32, false},                                         // no prefix
      {"urn:sha1:" + std::string(32, 'A'), false},
  };
  for (const Case& c : cases) {
    SHA1Hash out{};
    EXPECT_EQ(ParseHashUrn(c.text, out.data()), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, Counting()) << c.text;
    }
  }
}

TEST(HashTextTest, Base32RoundTripsEveryNonZeroHash) {
  std::mt19937 random(99);
  for (int round = 0; round < 500; ++round) {
    SHA1Hash hash;
    for (uint8_t& b : hash) b = static_cast<uint8_t>(random());
    // Base32ToHash refuses the zero hash, so such a draw could not make the round trip.
    if (IsZeroHash(hash.data())) continue;
    SHA1Hash back{};
    ASSERT_TRUE(Base32ToHash(HashToBase32(hash.data()), back.data()));
    ASSERT_EQ(back, hash);
  }
  SHA1Hash lowBit{};
  // A bit in the last byte alone shows that the zero test reads to the end of the hash.
  lowBit[19] = 1;
  EXPECT_FALSE(IsZeroHash(lowBit.data()));
  EXPECT_TRUE(IsZeroHash(SHA1Hash{}.data()));
}

} // namespace
