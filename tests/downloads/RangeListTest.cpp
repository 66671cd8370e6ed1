/*
 * Checks a list of byte ranges against results written as plain offset and length pairs. A test
 * builds a list from such pairs, runs an operation on it and turns the result back into pairs, and
 * that last step also checks the links between nodes and the stored count. Hand-written tables
 * cover the edges where ranges touch, split or vanish. Two tests go further: one compares node
 * addresses to see that freed memory is used again, the other compares the list with a bit per
 * byte through a long run of random edits.
 */
#include "downloads/ByteRangeList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Fills the list with Append, so the starting state does not depend on Merge. The tables give
// their ranges in ascending order with gaps between them.
CByteRangeList Make(const Ranges& ranges) {
  CByteRangeList list;
  for (auto [o, l] : ranges) list.Append(o, l);
  return list;
}

Ranges Dump(const CByteRangeList& list) {
  Ranges out;
  uint32_t n = 0;
  for (CByteRange* r = list.Head(); r; r = r->next, ++n) {
    out.emplace_back(r->offset, r->length);
    // A node's successor must point back to it; the last node has no successor, so there the
    // list's tail must be the node itself.
    EXPECT_EQ(r->next ? r->next->prev : list.Tail(), r) << "links broken";
  }
  // Comparing the walk with the stored count catches an edit that unlinks or adds a node without
  // adjusting the count.
  EXPECT_EQ(n, list.Count());
  return out;
}

} // namespace

TEST(ByteRangeList, MergeJoinsOverlappingAndTouchingRanges) {
  // Ranges are half open: 0+5 ends at 5, so a range starting at 5 touches it and the two become
  // one. In "bridges two" the new 5..10 closes the gap between 0..5 and 10..15, leaving one range
  // of 15.
  struct Case { const char* name; Ranges start; uint64_t o, l; Ranges want; } cases[] = {
      {"into empty", {}, 10, 5, {{10, 5}}},
      {"before all", {{20, 5}}, 0, 5, {{0, 5}, {20, 5}}},
      {"after all", {{0, 5}}, 20, 5, {{0, 5}, {20, 5}}},
      {"touching end", {{0, 5}}, 5, 5, {{0, 10}}},
      {"touching start", {{10, 5}}, 5, 5, {{5, 10}}},
      {"bridges two", {{0, 5}, {10, 5}}, 5, 5, {{0, 15}}},
      {"swallows several", {{2, 1}, {5, 1}, {8, 1}, {20, 1}}, 0, 10, {{0, 10}, {20, 1}}},
      {"inside existing", {{0, 100}}, 10, 5, {{0, 100}}},
      {"empty range ignored", {{0, 5}}, 7, 0, {{0, 5}}},
  };
  for (const auto& c : cases) {
    CByteRangeList list = Make(c.start);
    list.Merge(c.o, c.l);
    EXPECT_EQ(Dump(list), c.want) << c.name;
  }
}

TEST(ByteRangeList, SubtractRemovesShortensOrSplits) {
  // The removed count covers bytes that were present, not the length asked for. "End of range"
  // asks for 10 bytes from 6 but the range stops at 10, so 4; "across two and a gap" takes 5 from
  // each range, and the gap adds nothing.
  struct Case { const char* name; Ranges start; uint64_t o, l; Ranges want; uint64_t removed; } cases[] = {
      {"whole range", {{0, 10}, {20, 10}}, 0, 10, {{20, 10}}, 10},
      {"start of range", {{0, 10}}, 0, 4, {{4, 6}}, 4},
      {"end of range", {{0, 10}}, 6, 10, {{0, 6}}, 4},
      {"strictly inside splits", {{0, 10}}, 3, 4, {{0, 3}, {7, 3}}, 4},
      {"across two and a gap", {{0, 10}, {20, 10}}, 5, 20, {{0, 5}, {25, 5}}, 10},
      {"in a gap", {{0, 10}, {20, 10}}, 12, 5, {{0, 10}, {20, 10}}, 0},
      {"everything", {{0, 10}, {20, 10}}, 0, 100, {}, 20},
  };
  for (const auto& c : cases) {
    CByteRangeList list = Make(c.start);
    EXPECT_EQ(list.Subtract(c.o, c.l), c.removed) << c.name;
    EXPECT_EQ(Dump(list), c.want) << c.name;
  }
}

TEST(ByteRangeList, ComplementWithinSize) {
  struct Case { Ranges start; uint64_t size; Ranges want; } cases[] = {
      {{}, 100, {{0, 100}}},
      {{{0, 100}}, 100, {}},
      {{{10, 10}, {50, 10}}, 100, {{0, 10}, {20, 30}, {60, 40}}},
      {{{0, 10}, {90, 10}}, 100, {{10, 80}}},
      {{}, 0, {}},
  };
  for (const auto& c : cases) {
    CByteRangeList list = Make(c.start);
    EXPECT_EQ(Dump(list.Complement(c.size)), c.want);
    // This holds because the starting ranges lie within the size and never touch; bytes past the
    // size would be lost, and touching ranges would come back joined.
    EXPECT_EQ(Dump(list.Complement(c.size).Complement(c.size)), c.start) << "complement twice gives the list back";
  }
}

TEST(ByteRangeList, QueriesAtRangeEdges) {
  CByteRangeList list = Make({{10, 10}, {30, 10}});
  // The ranges cover 10..19 and 30..39. So 20+10 fills the gap exactly and overlaps nothing, while
  // 25+6 reaches byte 30 and does.
  struct Case { uint64_t o, l; bool contains, overlaps; } cases[] = {
      {9, 1, false, false}, {10, 1, true, true}, {19, 1, true, true}, {20, 10, false, false},
      {25, 6, false, true}, {0, 100, false, true}, {39, 5, true, true}, {40, 1, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(list.Contains(c.o), c.contains) << c.o;
    EXPECT_EQ(list.Overlaps(c.o, c.l), c.overlaps) << c.o << "+" << c.l;
  }
  // An empty range overlaps nothing, even when its offset lies inside a range.
  EXPECT_FALSE(list.Overlaps(10, 0));
  EXPECT_EQ(list.Total(), 20u);
}

TEST(ByteRangeList, PoolReusesFreedNodes) {
  // Grow past one pool block, free everything, and grow again: the second round must come
  // entirely from the free list (same node addresses).
  std::vector<CByteRange*> first;
  {
    CByteRangeList list;
    // Offsets two apart with length 1 leave a free byte between neighbours, so the ranges cannot
    // join and each keeps its own node.
    for (uint64_t i = 0; i < CRangePool::kBlockNodes + 10; ++i) list.Append(i * 2, 1);
    for (CByteRange* r = list.Head(); r; r = r->next) first.push_back(r);
  }
  CByteRangeList again;
  for (uint64_t i = 0; i < first.size(); ++i) again.Append(i * 2, 1);
  std::vector<CByteRange*> second;
  for (CByteRange* r = again.Head(); r; r = r->next) second.push_back(r);
  // The free list may hand nodes out in another order, so the addresses are compared as sets. The
  // old pointers are compared but not followed, as their list is gone.
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(first, second);
}

TEST(ByteRangeList, AgreesWithAByteMapUnderRandomEdits) {
  // Lookups start from wherever the previous one ended; any order of edits and queries must give
  // what a plain map of bytes gives.
  constexpr uint64_t kSize = 1000;
  // A fixed seed repeats the same edits on every run, so a reported step number can be reached
  // again.
  std::mt19937 random(7);
  std::vector<bool> present(kSize, false);
  CByteRangeList list;
  // Builds the ranges from the map in two passes: first each run's start with length 0, then each
  // length grown to the run's end. The runs are as long as possible, so the list must join
  // touching ranges to match.
  auto expected = [&] {
    Ranges out;
    for (uint64_t i = 0; i < kSize; ++i)
      if (present[i] && (i == 0 || !present[i - 1])) out.emplace_back(i, 0);
    for (auto& [o, l] : out)
      while (o + l < kSize && present[o + l]) ++l;
    return out;
  };
  for (int step = 0; step < 5000; ++step) {
    uint64_t o = random() % kSize, l = random() % 40;
    bool add = random() % 2 == 0;
    uint64_t before = 0;
    // Counted before the edit, since this is what Subtract has to return. The length can be 0, and
    // the range can pass the end, as with 990+39.
    for (uint64_t i = o; i < std::min(o + l, kSize); ++i) before += present[i];
    if (add) {
      // Merge gets a clipped length because the map has no place for bytes past the end; Subtract
      // can take the full length, as nothing is ever present there.
      list.Merge(o, std::min(l, kSize - o));
      for (uint64_t i = o; i < std::min(o + l, kSize); ++i) present[i] = true;
    } else {
      ASSERT_EQ(list.Subtract(o, l), before);
      for (uint64_t i = o; i < std::min(o + l, kSize); ++i) present[i] = false;
    }
    ASSERT_EQ(Dump(list), expected()) << "step " << step;
    uint64_t q = random() % kSize, ql = 1 + random() % 30;
    bool any = false;
    for (uint64_t i = q; i < std::min(q + ql, kSize); ++i) any = any || present[i];
    ASSERT_EQ(list.Contains(q), static_cast<bool>(present[q]));
    ASSERT_EQ(list.Overlaps(q, ql), any);
  }
}
