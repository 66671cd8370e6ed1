/*
 * Checks a bencode codec by decoding strings into trees, reading values and keys back and
 * comparing what the trees write out. Small helpers turn a string into an owned tree and a tree
 * into a string, and tables of cases run through both. Global allocation operators replaced here
 * add up the bytes requested, so that one test can measure what a decode asks for. The last test
 * feeds in truncated, altered and random input.
 */
#include "meta/Bencode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "meta/HashText.h"
#include "meta/SHA1.h"
#include "net/ByteBuffer.h"

// Every byte this test program asks for, to see what a decode costs.
namespace {
// This total grows and is not lowered by a free, so a reading makes sense only as a difference
// between two moments. It is atomic because operator new may be called from any thread, and its
// constant initialisation comes before static constructors that may already allocate.
std::atomic<size_t> g_allocated{0};
}  // namespace

// Out of line, so that the compiler never pairs the malloc and free across them.
__attribute__((noinline)) void* operator new(size_t size) {
  // The request is counted before malloc runs, so a failed request is in the total too. The
  // default array form of new forwards here and is counted with the rest.
  g_allocated += size;
  // malloc may return null for zero bytes, which would look like a failure, while operator new
  // must return a real pointer even then; so zero becomes one.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call the sized form instead of the plain one. Both must release with free,
// because the memory came from malloc.
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace std::string_literals;

// The bytes allocated while f runs (an upper bound of what it held at once).
template <class F>
size_t AllocatedBy(F&& f) {
  // Memory that f has already released still counts: a buffer that grows through 8, 16 and 32
  // bytes adds 56. Allocations made by other threads in the meantime are counted as well.
  const size_t before = g_allocated.load();
  f();
  return g_allocated.load() - before;
}

// The result is null when the input is refused. The view carries its own length, so input with
// zero bytes arrives whole.
std::unique_ptr<CBencNode> Decode(std::string_view bytes) { return CBencNode::Decode(bytes.data(), bytes.size()); }

std::string Encode(const CBencNode& node) {
  CByteBuffer out;
  node.Encode(out);
  // The text is copied into a string because the buffer is local and ends with this function.
  return std::string(out.View());
}

// Nested(3) gives "llleee", three lists inside one another with the innermost empty. Tests use it
// exactly at the depth limit, which is accepted, and one deeper, which is refused.
std::string Nested(int depth) { return std::string(depth, 'l') + std::string(depth, 'e'); }

// Several rows sit right at a limit whose other side is in the malformed table: 39 characters of
// an integer pass and 40 do not, a length prefix of 31 characters passes and one of 32 does not.
// The deepest nested list has the value 1 because its root holds a single child.
TEST(BencodeTest, DecodesValuesAndWritesTheirPlainForm) {
  struct Case {
    std::string input;
    CBencNode::Type type;
    int64_t value;        // integer value, string length or child count
    std::string encoded;  // what Encode writes back
  } cases[] = {
      {"i42e", CBencNode::beInteger, 42, "i42e"},
      {"i-7e", CBencNode::beInteger, -7, "i-7e"},
      {"i0e", CBencNode::beInteger, 0, "i0e"},
      {"i-0e", CBencNode::beInteger, 0, "i0e"},
      {"i007e", CBencNode::beInteger, 7, "i7e"},       // leading zeros are read, then dropped
      {"i+5e", CBencNode::beInteger, 5, "i5e"},
      {"i \t12e", CBencNode::beInteger, 12, "i12e"},   // leading blanks
      {"i12xyze", CBencNode::beInteger, 12, "i12e"},   // characters after the digits are ignored
      {"i" + std::string(37, '0') + "42e", CBencNode::beInteger, 42, "i42e"},  // 39 characters
      {"i9223372036854775807e", CBencNode::beInteger, INT64_MAX, "i9223372036854775807e"},
      {"i-9223372036854775808e", CBencNode::beInteger, INT64_MIN, "i-9223372036854775808e"},
      {"i1ejunk", CBencNode::beInteger, 1, "i1e"},      // bytes after the value are ignored
      {"4:spam", CBencNode::beString, 4, "4:spam"},
      {"0:", CBencNode::beString, 0, "0:"},
      {"03:abc", CBencNode::beString, 3, "3:abc"},
      {std::string(30, '0') + "3:abc", CBencNode::beString, 3, "3:abc"},  // 31-character prefix
      {"3:a\0c"s, CBencNode::beString, 3, "3:a\0c"s},
      {"le", CBencNode::beList, 0, "le"},
      {"de", CBencNode::beDict, 0, "de"},
      {"li1e4:spamlee", CBencNode::beList, 3, "li1e4:spamlee"},
      {"d1:bi1e1:ai2ee", CBencNode::beDict, 2, "d1:bi1e1:ai2ee"},  // order kept, not sorted
      {"d0:i1ee", CBencNode::beDict, 1, "d0:i1ee"},                 // an empty key
      {"d 1:ai1ee", CBencNode::beDict, 1, "d1:ai1ee"},              // blanks before a key length
      {Nested(CBencNode::kMaxDepth), CBencNode::beList, 1, Nested(CBencNode::kMaxDepth)},
  };
  for (const Case& c : cases) {
    auto node = Decode(c.input);
    // A null node must end the test here, since the checks below dereference it.
    ASSERT_NE(node, nullptr) << c.input;
    EXPECT_EQ(node->GetType(), c.type) << c.input;
    EXPECT_EQ(node->GetValue(), c.value) << c.input;
    EXPECT_EQ(Encode(*node), c.encoded) << c.input;
  }
}

// The huge length prefixes catch silent wrapping. 4294967296 is 2^32 and would become 0 in 32
// bits, and 18446744073709551617 is 2^64 + 1 and would become 1 in 64 bits; either would then fit
// the single byte that follows and be accepted.
TEST(BencodeTest, RefusesMalformedInput) {
  const std::string cases[] = {
      "",
      "ie",
      "iee",
      "i12345",                             // no "e"
      "i-e",
      "i+e",
      "i--1e",
      "i e",
      "i" + std::string(38, '0') + "42e",   // 40 characters before the "e"
      "i9223372036854775808e",              // beyond 64 bits
      "i-9223372036854775809e",
      "5:abc",                              // longer than the input
      "1:",
      "-1:a",
      "+",
      std::string(31, '0') + "3:abc",       // 32-character length prefix
      "4294967296:x",
      "99999999999999999999999999999:x",
      "18446744073709551617:x",
      "3abc",
      ":",
      "e",
      "x",
      "l",
      "li1e",
      "lz",
      "d",
      "d1:a",
      "d1:ai1e",
      "di1ei2ee",                           // a key must be a string
      "dle",
      "d3:abce",                            // a key without a value
      "d-1:ae",
      Nested(CBencNode::kMaxDepth + 1),
      std::string(100000, 'l'),
      std::string(100000, 'd'),
  };
  for (const std::string& input : cases) {
    // The offset starts at the largest value, so the check against the input's size fails if the
    // decoder refuses without setting it.
    CBencNode::DecodeError error{SIZE_MAX, false};
    // Just the first 60 characters go into a message, because some inputs are 100,000 bytes long.
    EXPECT_EQ(CBencNode::Decode(input.data(), input.size(), &error), nullptr) << input.substr(0, 60);
    EXPECT_LE(error.offset, input.size()) << input.substr(0, 60);
  }
}

TEST(BencodeTest, BoundsTheNumberOfValuesInATree) {
  // "l" + n times "le" + "e": a list holding n empty lists, n + 1 values in all.
  auto listOf = [](size_t n) {
    std::string s = "l";
    // The size is known: two bytes for each inner list plus the outer "l" and "e". With n = 2 that
    // is "llelee", 6 bytes.
    s.reserve(2 * n + 2);
    for (size_t i = 0; i < n; ++i) s += "le";
    return s + "e";
  };
  // The root counts as a value too, so kMaxNodes - 1 children make a tree of exactly kMaxNodes
  // values.
  const std::string largest = listOf(CBencNode::kMaxNodes - 1);
  std::unique_ptr<CBencNode> fits;
  // The input was built beforehand, so its own bytes stay out of the measurement.
  const size_t treeBytes = AllocatedBy([&] { fits = Decode(largest); });
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(fits->GetCount(), CBencNode::kMaxNodes - 1);
  // The largest tree the bound lets through is a few tens of megabytes, not hundreds.
  EXPECT_LT(treeBytes, size_t{48} << 20);
  // The big tree is released before the larger inputs below are built.
  fits.reset();

  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"one value too many", listOf(CBencNode::kMaxNodes)},
      {"ten million values in 20 MB", listOf(10000000)},
      {"nested too deep", Nested(CBencNode::kMaxDepth + 1)},
  };
  for (const Case& c : cases) {
    CBencNode::DecodeError error;
    std::unique_ptr<CBencNode> refused;
    // Refused before a tree is built: the input's size does not turn into memory.
    const size_t bytes = AllocatedBy([&] { refused = CBencNode::Decode(c.input.data(), c.input.size(), &error); });
    EXPECT_EQ(refused, nullptr) << c.what;
    // This flag tells a tree that exceeds a limit from text that is not valid bencode.
    EXPECT_TRUE(error.overBounds) << c.what;
    // The limit is 65,536 bytes, while the ten million lists take 20,000,002 bytes of input. A
    // decoder that built nodes until it reached the bound would go far past it.
    EXPECT_LT(bytes, size_t{64} << 10) << c.what;
  }
  CBencNode::DecodeError malformed;
  EXPECT_EQ(CBencNode::Decode("l1:ax", 5, &malformed), nullptr);
  EXPECT_FALSE(malformed.overBounds);
  // In "l1:ax" the list opens at 0 and the string "a" fills 1 to 3, so the "x" at 4 is the first
  // byte that cannot start a value.
  EXPECT_EQ(malformed.offset, 4u);
}

// Sorting keys or changing how a number is written would alter the bytes, and with them a hash
// taken over the re-encoding.
TEST(BencodeTest, CanonicalInputReEncodesByteForByte) {
  const std::string inputs[] = {
      "d8:announce30:http://127.0.0.1:6969/announce4:infod6:lengthi1000e4:name4:demo12:piece lengthi256eee",
      "d1:zi1e1:ai2e1:mli3ei4eee",  // unsorted keys stay unsorted
      "l" + std::string("d4:pathl1:a1:bee") + "de" + "le" + "0:" + "i-1e" + "e",
  };
  for (const std::string& input : inputs) {
    auto node = Decode(input);
    ASSERT_NE(node, nullptr) << input;
    EXPECT_EQ(Encode(*node), input);
  }
}

TEST(BencodeTest, DuplicateKeysAreKeptAndFindReturnsTheFirst) {
  auto node = Decode("d1:ai1e1:bi2e1:ai3ee");
  ASSERT_NE(node, nullptr);
  // The count covers entries, not distinct keys: a, b and a again make 3.
  EXPECT_EQ(node->GetCount(), 3u);
  ASSERT_NE(node->Find("a"), nullptr);
  EXPECT_EQ(node->Find("a")->GetValue(), 1);
  EXPECT_EQ(node->Find("b")->GetValue(), 2);
  EXPECT_EQ(node->Find("c"), nullptr);
  EXPECT_EQ(node->Find(""), nullptr);
  EXPECT_EQ(Encode(*node), "d1:ai1e1:bi2e1:ai3ee");
}

TEST(BencodeTest, KeysWithZeroBytes) {
  // The s suffix keeps the zero byte in the literal; a plain C string would end at "d3:a".
  auto node = Decode("d3:a\0bi1e2:abi2ee"s);
  ASSERT_NE(node, nullptr);
  const std::string full = "a\0b"s;
  ASSERT_NE(node->FindBytes(full.data(), 3), nullptr);
  EXPECT_EQ(node->FindBytes(full.data(), 3)->GetValue(), 1);
  EXPECT_EQ(node->Find("a")->GetValue(), 1) << "Find reads a key as text up to its zero byte";
  EXPECT_EQ(node->Find("ab")->GetValue(), 2);
  EXPECT_EQ(node->FindBytes("ab", 2)->GetValue(), 2);
  EXPECT_EQ(node->FindBytes("abc", 3), nullptr);
  // The three-byte key is therefore not restored by a round trip: "3:a\0b" goes in and "1:a" comes
  // out.
  EXPECT_EQ(Encode(*node), "d1:ai1e2:abi2ee") << "the key is written only up to its zero byte";
}

TEST(BencodeTest, FindBytesNeedsTheWholeCountInTheKey) {
  const std::string key20(20, 'k');
  // The shorter key comes first, so a search that compared just as many bytes as that key has
  // would stop there and give 1 instead of 2.
  auto node = Decode("d19:" + key20.substr(1) + "i1e20:" + key20 + "i2ee");
  ASSERT_NE(node, nullptr);
  ASSERT_NE(node->FindBytes(key20.data(), 20), nullptr);
  EXPECT_EQ(node->FindBytes(key20.data(), 20)->GetValue(), 2) << "the 19-byte key is no match";
  // The 20-byte key begins with the same 19 bytes, but the 19-byte key stands before it and gives
  // 1.
  EXPECT_EQ(node->FindBytes(key20.data(), 19)->GetValue(), 1);
}

TEST(BencodeTest, LookupsOnOtherTypesFindNothing) {
  for (const char* input : {"i1e", "3:abc", "li1ee"}) {
    auto node = Decode(input);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Find("a"), nullptr) << input;
    EXPECT_EQ(node->FindBytes("a", 1), nullptr) << input;
  }
  // The decoded node is a temporary that lives to the end of the statement, long enough for the
  // comparison.
  EXPECT_EQ(Decode("i1e")->GetText(), "");
  EXPECT_EQ(Decode("le")->GetText(), "");
}

// The same accented letter arrives in two forms: C3 A9 is valid UTF-8 and stays as it is, while a
// lone E9 is not and is converted, so both give the same text.
TEST(BencodeTest, GetTextReadsTheSystemCodePageUpToAZeroByte) {
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {"5:hello", "hello"},
      {"5:caf\xC3\xA9", "caf\xC3\xA9"},
      {"4:caf\xE9", "caf\xC3\xA9"},  // not UTF-8: Windows-1252
      {"5:ab\0cd"s, "ab"},
  };
  for (const Case& c : cases) {
    auto node = Decode(c.input);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetText(), c.text);
  }
}

TEST(BencodeTest, BuildsTreesWithAddAndSetters) {
  CBencNode root;
  // Add returns the new child, which lets calls chain: "m" is added to the root, becomes a
  // dictionary by receiving "ut_pex", and that grandchild gets the integer. The second argument is
  // the key's length in bytes.
  root.Add("m", 1)->Add("ut_pex", 6)->SetInteger(1);
  root.Add("v", 1)->SetText("Brindle 1.2 \xC3\xA9");
  root.Add("p", 1)->SetInteger(-6881);
  // The length is passed because the value holds zero bytes, at which a C string would stop.
  root.Add("y", 1)->SetBytes("\x7F\0\0\1", 4);
  root.Add("e", 1);  // never filled: written as the key alone
  // Add without a key makes the "l" entry a list and returns its first element, so the integer set
  // next is written inside it as "li1ee".
  CBencNode* list = root.Add("l", 1)->Add();
  list->SetInteger(1);
  // The literal is split after \xA9 and after \1 because the digit that follows would otherwise be
  // read as part of the escape. The s suffix applies to the joined literal and keeps its zero
  // bytes.
  EXPECT_EQ(Encode(root), "d1:md6:ut_pexi1ee1:v14:Brindle 1.2 \xC3\xA9" "1:pi-6881e1:y4:\x7F\0\0\1" "1:e1:lli1eee"s);

  // The first Add settles the type of an empty node: a null key makes a list, a real key a
  // dictionary. Later calls do not change it, so an empty key in a dictionary is still an entry.
  CBencNode typed;
  EXPECT_NE(typed.Add(nullptr, 0), nullptr);
  EXPECT_TRUE(typed.IsList()) << "no key: a list";
  EXPECT_NE(typed.Add("ignored", 7), nullptr);
  EXPECT_EQ(typed.GetKey(1), "") << "a list ignores keys";
  CBencNode dict;
  dict.Add("k", 1);
  dict.Add("", 0);
  EXPECT_TRUE(dict.IsDict());
  EXPECT_EQ(dict.GetKey(1), "");
  CBencNode text;
  text.SetText("x");
  EXPECT_EQ(text.Add("k", 1), nullptr) << "a string has no children";

  root.Clear();
  EXPECT_EQ(root.GetType(), CBencNode::beEmpty);
  EXPECT_EQ(Encode(root), "");
}

// The hash covers what Encode writes, not the bytes read. A length written as 01000 or +1000
// therefore gives the same hash as 1000.
TEST(BencodeTest, GetSHA1HashesTheReEncoding) {
  struct Case {
    std::string info;
    std::string canonical;
  } cases[] = {
      {"d6:lengthi1000e4:name4:demoe", "d6:lengthi1000e4:name4:demoe"},
      {"d6:lengthi01000e4:name4:demoe", "d6:lengthi1000e4:name4:demoe"},
      {"d6:lengthi+1000e4:name04:demoe", "d6:lengthi1000e4:name4:demoe"},
  };
  for (const Case& c : cases) {
    auto node = Decode(c.info);
    ASSERT_NE(node, nullptr);
    SHA1Hash got{};
    node->GetSHA1(got.data());
    CSHA1 expected;
    expected.Add(c.canonical.data(), c.canonical.size());
    EXPECT_EQ(HashToHex(got.data()), HashToHex(expected.GetHash().data())) << c.info;
  }
}

// Every prefix and many single-byte mutations of a real torrent: the decoder must never crash or
// read out of bounds, and whatever it accepts must survive an encode/decode round unchanged.
TEST(BencodeTest, SurvivesTruncatedAndMutatedInput) {
  // The two files hold 100 + 300 = 400 bytes, which at 256 bytes a piece makes two pieces, hence
  // 40 bytes of hashes.
  const std::string valid =
      "d8:announce30:http://127.0.0.1:6969/announce4:infod5:filesld6:lengthi100e4:pathl1:aeed6:lengthi300e4:pathl"
      "3:sub1:beee4:name4:demo12:piece lengthi256e6:pieces40:" +
      std::string(40, 'h') + "ee";
  // Without this check, a sample that was itself refused would make the prefix loop pass while
  // proving nothing.
  ASSERT_NE(Decode(valid), nullptr);
  // The last byte closes the outer dictionary, so any shorter prefix leaves it open.
  for (size_t n = 0; n < valid.size(); ++n) EXPECT_EQ(Decode(valid.substr(0, n)), nullptr) << "prefix " << n;

  const char replacements[] = {'\0', 'e', 'i', 'l', 'd', ':', '-', '0', '9', 'x', '\xFF'};
  for (size_t at = 0; at < valid.size(); ++at) {
    for (char r : replacements) {
      std::string mutated = valid;
      mutated[at] = r;
      auto node = Decode(mutated);
      if (!node) continue;
      // The second round is compared with the first encoding, not with the mutated input, because
      // accepted input need not be in plain form: "i100e" changed to "i000e" is written back as
      // "i0e".
      std::string once = Encode(*node);
      auto again = Decode(once);
      ASSERT_NE(again, nullptr) << "at " << at;
      EXPECT_EQ(Encode(*again), once) << "at " << at;
    }
  }

  // The fixed seed gives the same inputs in each run, so a failure can be repeated.
  std::mt19937 random(4242);
  for (int round = 0; round < 20000; ++round) {
    std::string noise(random() % 64, '\0');
    // The 17 characters are ones the format uses, plus "x" as a stray, so the noise gets deeper
    // into the decoder than arbitrary bytes would. The modulus must match the length of the
    // literal.
    for (char& ch : noise) ch = "ild:e0123456789-x"[random() % 17];
    Decode(noise);  // must simply return
  }
}

} // namespace
