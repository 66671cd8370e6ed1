/*
 * Checks CSHA1 against fixed digests and against itself when the same input arrives in different
 * portions. The parameterized suite runs each test on both block functions; the choice is a
 * class-wide switch that SetUp sets and TearDown puts back. The last test goes around the class
 * and feeds both block functions the same state and data, so a difference between them shows
 * without any padding or buffering involved.
 */
#include "meta/SHA1.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "meta/HashText.h"

namespace {

// HashToHex gives upper-case digits, so the expected digests are written in capitals.
std::string Hex(CSHA1& sha) { return HashToHex(sha.GetHash().data()); }

// Hashes the input with a single Add, the reference the split inputs are compared with.
std::string HashOf(std::string_view bytes) {
  CSHA1 sha;
  sha.Add(bytes.data(), bytes.size());
  return Hex(sha);
}

// (i * 7 + 3) mod 256 for i = 0..n-1: bytes that differ from block to block.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 255);
  return s;
}

// Every test runs once on the portable block function and once on the SHA extensions.
class SHA1Test : public ::testing::TestWithParam<bool> {
 protected:
  // GTEST_SKIP returns from SetUp, and the test body then does not run. The closing assertion
  // proves the switch took effect; without it both parameters could exercise the same block
  // function unnoticed.
  void SetUp() override {
    const bool accelerated = GetParam();
    if (accelerated && !sha1_detail::ShaExtensionsAvailable()) GTEST_SKIP() << "no SHA extensions on this CPU";
    CSHA1::ForcePortable(!accelerated);
    ASSERT_EQ(CSHA1::Accelerated(), accelerated);
  }
  // The switch outlives the test object, so it is reset here. TearDown also runs after a skip or a
  // failed SetUp.
  void TearDown() override { CSHA1::ForcePortable(false); }
};

TEST_P(SHA1Test, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "A49B2446A02C645BF419F995B67091253A04A259"},
      // Around the block and padding boundaries: the length no longer fits behind the
      // closing bit at 56, a whole block at 64, and the same one block later.
      {Pattern(55), "DDF57317EF34BFEE3B6DF83D359098930EB278BC"},
      {Pattern(56), "A0D492BB0FC889D0ECA3BC137066AB6F4F74F369"},
      {Pattern(63), "C55856749BEF509BDFE6BFEBFC7BF4E793E82132"},
      {Pattern(64), "BEDE92BE29C3874E1B54DDC77988D606FC857A8E"},
      {Pattern(65), "B05A80522B053D6DC7E0A517D0E70212C7DAD11F"},
      {Pattern(119), "504E27376A6E0F0DBA8295B85CB25DC4DFA17D23"},
      {Pattern(120), "82134B02FB3F702491BE9BED581EEAB59334ACB2"},
      {Pattern(127), "34D5E582029E9B9B85B2FEBE31DA3DB7CDABAAEA"},
      {Pattern(128), "A09133E6730FFE899EFB70204CB5646CD5DC24EE"},
  };
  // A message needs one closing byte and eight length bytes: 55 + 9 fills one block of 64 exactly,
  // while 56 spills into a second. Adding single bytes makes the class gather its blocks from
  // fragments.
  for (const Case& c : cases) {
    EXPECT_EQ(HashOf(c.input), c.digest) << c.input.size() << " bytes, whole";
    CSHA1 bytewise;
    for (char ch : c.input) bytewise.Add(&ch, 1);
    EXPECT_EQ(Hex(bytewise), c.digest) << c.input.size() << " bytes, one at a time";
  }
}

TEST_P(SHA1Test, MillionA) {
  const std::string chunk(1000, 'a');
  CSHA1 sha;
  // 1000 is 15 blocks and 40 bytes, so successive calls start at changing positions within a
  // block.
  for (int i = 0; i < 1000; ++i) sha.Add(chunk.data(), chunk.size());
  EXPECT_EQ(Hex(sha), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

TEST_P(SHA1Test, AnySplitOfTheInputGivesTheSameDigest) {
  const std::string data = Pattern(3000);
  const std::string whole = HashOf(data);
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    CSHA1 sha;
    size_t at = 0;
    while (at < data.size()) {
      // The portion is 0 to 199 bytes, cut to what is left. A zero leaves the position unchanged
      // and the loop simply draws again.
      size_t n = std::min<size_t>(random() % 200, data.size() - at);
      sha.Add(data.data() + at, n);  // includes empty adds
      at += n;
    }
    ASSERT_EQ(Hex(sha), whole) << "round " << round;
  }
}

TEST_P(SHA1Test, ResetStartsAFreshComputation) {
  CSHA1 sha;
  sha.Add("garbage", 7);
  // Taking the digest first means Reset must also clear a computation that was already finished,
  // not just pending input.
  sha.GetHash();
  sha.Reset();
  sha.Add("abc", 3);
  EXPECT_EQ(Hex(sha), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

INSTANTIATE_TEST_SUITE_P(BlockFunctions, SHA1Test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ShaExtensions" : "Portable"; });

TEST(SHA1BlockFunctionsTest, AgreeOnRandomData) {
  // This test has no fixture, so it needs its own check: calling the accelerated function on a CPU
  // without the instructions would crash.
  if (!sha1_detail::ShaExtensionsAvailable()) GTEST_SKIP() << "no SHA extensions on this CPU";
  std::mt19937 random(777);
  for (int round = 0; round < 300; ++round) {
    size_t blocks = 1 + random() % 8;
    std::vector<uint8_t> data(blocks * 64);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    uint32_t a[5], b[5];
    // Both functions start from the same random state instead of the SHA-1 starting values, and
    // one to eight blocks per call also test how the state passes from block to block.
    for (int i = 0; i < 5; ++i) a[i] = b[i] = static_cast<uint32_t>(random());
    sha1_detail::BlocksPortable(a, data.data(), blocks);
    sha1_detail::BlocksShaExtensions(b, data.data(), blocks);
    // Vectors make the assertion compare and print the five words; bare arrays would compare as
    // pointers.
    ASSERT_EQ(std::vector<uint32_t>(a, a + 5), std::vector<uint32_t>(b, b + 5)) << "round " << round;
  }
}

} // namespace
