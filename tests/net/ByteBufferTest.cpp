/*
 * Exercises a growable byte buffer that takes bytes at its tail, gives them up at its head, and
 * hands them out as lines, text or inflated zlib data. Content and capacity are checked side by
 * side, because the rules for growing and shrinking are as much under test as the bytes. The
 * table-driven tests build a fresh buffer for each row, so no capacity or leftover content reaches
 * the next row. Two small helpers copy the content out for comparison and produce zlib input, so
 * the inflating tests need no stored samples.
 */
#include "net/ByteBuffer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Content(const CByteBuffer& b) { return std::string(b.View()); }

void Fill(CByteBuffer& b, size_t count, char c = 'x') {
  std::string bytes(count, c);
  b.Add(bytes);
}

// compressBound gives the worst-case size for the output. compress then replaces size with the
// length it really wrote, and the string is cut to that; without the cut, zero bytes would follow
// the stream.
std::string Deflate(const std::string& plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                     plain.size()),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(ByteBufferTest, GrowsInSteps) {
  struct Case {
    // Each entry is one Fill call, and the capacity is the total rounded up to whole 1024-byte
    // steps: 1 + 1024 = 1025 needs 2048, while 500 + 500 + 24 = 1024 still fits one step. Adding
    // zero bytes allocates nothing.
    std::vector<size_t> adds;
    uint32_t capacity;
  } cases[] = {
      {{}, 0},          {{0}, 0},          {{1}, 1024},       {{1, 1024}, 2048},
      {{1024}, 1024},   {{1025}, 2048},    {{3000}, 3072},    {{500, 500, 24}, 1024},
      {{500, 500, 25}, 2048},
  };
  for (const Case& c : cases) {
    CByteBuffer b;
    size_t total = 0;
    for (size_t n : c.adds) {
      Fill(b, n);
      total += n;
    }
    EXPECT_EQ(b.Capacity(), c.capacity) << "after " << c.adds.size() << " adds";
    EXPECT_EQ(b.Length(), total);
  }
}

TEST(ByteBufferTest, ShrinksOnlyAtTheNextAddAfterDraining) {
  struct Case {
    // These are whole multiples of 1024, so filling to exactly this length gives exactly this
    // capacity. 525312 is 513 KiB, the first step above the 512 KiB threshold.
    uint32_t grownTo;     // capacity reached
    uint32_t keep;        // bytes left after draining
    uint32_t capacityAfterAdd;
  } cases[] = {
      {1048576, 100, 262144},      // drained below 256 KiB: back to exactly 256 KiB
      {1048576, 262142, 262144},   // 262142 + 1 byte added is still below 256 KiB
      {1048576, 262143, 1048576},  // needs exactly 256 KiB: keeps the block
      {524288, 100, 524288},       // 512 KiB is not above the threshold
      {525312, 100, 262144},
  };
  for (const Case& c : cases) {
    CByteBuffer b;
    // The part to drain and the part to keep use different letters, so the content check at the
    // end would notice if a shrink carried over the wrong bytes.
    Fill(b, c.grownTo - c.keep, 'd');
    std::string kept(c.keep, 'k');
    b.Add(kept);
    ASSERT_EQ(b.Capacity(), c.grownTo);
    b.Remove(c.grownTo - c.keep);
    EXPECT_EQ(b.Capacity(), c.grownTo) << "Remove never shrinks";
    // The single byte triggers the decision: with 262142 kept the new length is 262143, below
    // 262144, so the block shrinks; with 262143 kept it is 262144 and the block stays.
    b.Add("!", 1);
    EXPECT_EQ(b.Capacity(), c.capacityAfterAdd) << "grown to " << c.grownTo << ", kept " << c.keep;
    EXPECT_TRUE(Content(b) == kept + "!") << "content kept";
  }
}

TEST(ByteBufferTest, RemoveConsumesFromTheHeadOrNothing) {
  struct Case {
    // A count above the length is refused, not cut down: Remove(8) on seven bytes leaves all
    // seven. kAll is treated the same way here, although AddBuffer takes it to mean the whole
    // source.
    uint32_t count;
    const char* left;
  } cases[] = {{0, "abcdefg"}, {8, "abcdefg"}, {3, "defg"}, {7, ""}, {CByteBuffer::kAll, "abcdefg"}};
  for (const Case& c : cases) {
    CByteBuffer b;
    b.AddText("abcdefg");
    uint32_t capacity = b.Capacity();
    b.Remove(c.count);
    EXPECT_EQ(Content(b), c.left) << "Remove(" << c.count << ")";
    EXPECT_EQ(b.Capacity(), capacity);
  }
}

TEST(ByteBufferTest, ReadLineCutsAtLineFeedAndCarriageReturn) {
  struct Case {
    // The row with a zero byte passes explicit lengths, 5 and 3, since a string built from the
    // bare literal would end at the zero. A carriage return ends the returned line, but
    // consumption runs through the line feed, so "a\rb\n" yields "a" and drops the b.
    std::string input;
    bool peek;
    bool found;
    std::string line;
    std::string left;
  } cases[] = {
      {"", false, false, "", ""},
      {"abc", false, false, "", "abc"},
      {"ab\r\ncd\n", false, true, "ab", "cd\n"},
      {"ab\r\ncd\n", true, true, "ab", "ab\r\ncd\n"},
      {"a\rb\n", false, true, "a", ""},
      {"\n", false, true, "", ""},
      {"\r\nrest", false, true, "", "rest"},
      {std::string("a\0b\nz", 5), false, true, std::string("a\0b", 3), "z"},
  };
  for (const Case& c : cases) {
    CByteBuffer b;
    b.Add(c.input);
    // The old text must vanish even when no line is found, so a caller cannot mistake a previous
    // line for a new one.
    std::string line = "stale";
    EXPECT_EQ(b.ReadLine(line, c.peek), c.found) << c.input;
    EXPECT_EQ(line, c.line) << c.input;
    EXPECT_EQ(Content(b), c.left) << c.input;
  }
}

TEST(ByteBufferTest, TextIsReadInTheGivenCodePage) {
  struct Case {
    std::string bytes;
    unsigned codePage;
    std::string text;
  } cases[] = {
      {"caf\xC3\xA9", CP_SYSTEM, "caf\xC3\xA9"},       // valid UTF-8 stays
      {"caf\xE9", CP_SYSTEM, "caf\xC3\xA9"},           // otherwise Windows-1252
      {"\x80 euro", CP_SYSTEM, "\xE2\x82\xAC euro"},
      {"caf\xC3\xA9", CP_UTF8, "caf\xC3\xA9"},
      {"caf\xE9!", CP_UTF8, "caf\xEF\xBF\xBD!"},       // malformed UTF-8 becomes U+FFFD
      {"\xF0\x9F\x98\x80\xC3", CP_UTF8, "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    CByteBuffer b;
    b.Add(c.bytes + "\n");
    // ReadText leaves the bytes in place, so ReadLine can decode the same ones afterwards. The
    // count excludes the added line feed, which is why both calls must give the same text, even
    // for the row ending in a lone 0xC3.
    EXPECT_EQ(b.ReadText(static_cast<uint32_t>(c.bytes.size()), c.codePage), c.text);
    std::string line;
    ASSERT_TRUE(b.ReadLine(line, false, c.codePage));
    EXPECT_EQ(line, c.text);
  }
}

TEST(ByteBufferTest, ReadTextTakesAtMostCountBytesAndLeavesTheBuffer) {
  CByteBuffer b;
  b.AddText("hello");
  EXPECT_EQ(b.ReadText(3), "hel");
  EXPECT_EQ(b.ReadText(100), "hello");
  EXPECT_EQ(b.ReadText(0), "");
  EXPECT_EQ(Content(b), "hello");
}

TEST(ByteBufferTest, AddTextAndAddWideTextAppendWithoutTerminator) {
  CByteBuffer b;
  // A null pointer counts as empty text and leaves the length at 0.
  b.AddText(nullptr);
  b.AddWideText(nullptr);
  EXPECT_EQ(b.Length(), 0u);
  b.AddText("ab");
  b.AddWideText("\xC3\xA9", CP_SYSTEM);
  b.AddWideText("z", CP_UTF8);
  EXPECT_EQ(Content(b), "ab\xC3\xA9z");
}

TEST(ByteBufferTest, AddBufferMovesFromTheSourceHead) {
  struct Case {
    uint32_t count;
    // The return value is the smaller of count and the source length: asking for 100 of 6 bytes
    // moves 6. What arrives in the target is gone from the source.
    uint32_t moved;
    const char* target;
    const char* source;
  } cases[] = {
      {CByteBuffer::kAll, 6, "<<abcdef", ""},
      {100, 6, "<<abcdef", ""},
      {2, 2, "<<ab", "cdef"},
      {0, 0, "<<", "abcdef"},
  };
  for (const Case& c : cases) {
    CByteBuffer target, source;
    target.AddText("<<");
    source.AddText("abcdef");
    EXPECT_EQ(target.AddBuffer(source, c.count), c.moved);
    EXPECT_EQ(Content(target), c.target);
    EXPECT_EQ(Content(source), c.source);
  }
  CByteBuffer self;
  self.AddText("x");
  // Source and target are the same object here, so nothing may be moved, and the content must be
  // neither doubled nor drained.
  EXPECT_EQ(self.AddBuffer(self), 0u);
  EXPECT_EQ(Content(self), "x");
}

TEST(ByteBufferTest, EnsureFreeMakesRoomForWritingBehindTheContent) {
  CByteBuffer b;
  b.AddText("head");
  ASSERT_TRUE(b.EnsureFree(5000));
  EXPECT_EQ(b.Capacity(), 5120u);  // 4 + 5000 rounded up to 1 KiB
  // Bytes written at Tail become content only through Extend, and EnsureFree has to come first to
  // provide the room. Afterwards 5120 - 8 = 5112 bytes are free, so asking for 10 more changes
  // nothing.
  std::memcpy(b.Tail(), "tail", 4);
  b.Extend(4);
  EXPECT_EQ(Content(b), "headtail");
  ASSERT_TRUE(b.EnsureFree(10));
  EXPECT_EQ(b.Capacity(), 5120u) << "enough room already: unchanged";
  b.Extend(100000);  // cannot claim more than the block holds
  EXPECT_EQ(b.Length(), b.Capacity());
}

TEST(ByteBufferTest, RefusesToGrowBeyondFourGibibytes) {
  CByteBuffer b;
  b.AddText("abc");
  char byte = 'z';
  // The size check comes before any copy, so the source is never read past its one byte.
  EXPECT_EQ(b.Add(&byte, 0xFFFFFFFFu), 3u);
  // In 32 bits 3 + 0xFFFFFFFF wraps round to 2, which would seem to fit the 1024 bytes already
  // there. Both calls must refuse instead, and Add reports the unchanged length, 3.
  EXPECT_FALSE(b.EnsureFree(0xFFFFFFFFu));
  EXPECT_EQ(Content(b), "abc");
  EXPECT_EQ(b.Capacity(), 1024u);
}

TEST(ByteBufferTest, UncompressInflatesZlibData) {
  std::string plain;
  // Each row is 19 bytes, so the text is 38000 bytes long and repeats every seven rows, which
  // makes it compress very well.
  for (int i = 0; i < 2000; ++i) plain += "row " + std::to_string(i % 7) + " of the table\n";
  const std::string packed = Deflate(plain);
  ASSERT_LT(packed.size() * 6, plain.size()) << "the case below needs a ratio above 6";

  struct Case {
    const char* what;
    uint32_t outputSize;
    bool ok;
  } cases[] = {
      {"exact output size", static_cast<uint32_t>(plain.size()), true},
      {"larger output size", static_cast<uint32_t>(plain.size() * 2), true},
      {"one byte short", static_cast<uint32_t>(plain.size() - 1), false},
      {"automatic size: six times the input is too small", 0, false},
  };
  for (const Case& c : cases) {
    CByteBuffer b;
    b.Add(packed);
    EXPECT_EQ(b.Uncompress(c.outputSize), c.ok) << c.what;
    // A failed attempt must leave the packed bytes as they were, not a partly inflated result.
    EXPECT_EQ(Content(b), c.ok ? plain : packed) << c.what;
  }

  CByteBuffer small;
  small.Add(Deflate("hello hello"));
  ASSERT_TRUE(small.Uncompress());
  EXPECT_EQ(Content(small), "hello hello");
}

TEST(ByteBufferTest, UncompressKeepsDataThatIsNotAWholeZlibStream) {
  const std::string packed = Deflate(std::string(3000, 'q') + "end");
  const std::string inputs[] = {
      "",
      "this is not zlib data at all",
      packed.substr(0, packed.size() / 2),       // truncated stream
      packed.substr(0, packed.size() - 1),       // checksum cut short
      std::string(packed).replace(10, 1, "\xFF"),  // corrupted
  };
  for (const std::string& input : inputs) {
    CByteBuffer b;
    b.Add(input);
    // The intact stream holds only 3003 bytes, so 100000 is ample room and a failure can only come
    // from the input itself. Even with just the last checksum byte missing, the data must be
    // refused.
    EXPECT_FALSE(b.Uncompress(100000));
    EXPECT_EQ(Content(b), input);
  }
}

} // namespace
