/*
 * Checks how partly downloaded data is stored, first through one data file with its list of
 * missing ranges, then through handles shared per path. The data file tests start from a fully
 * written file whose missing list is then replaced, so bytes that change and bytes that stay can
 * be told apart. After each change they compare the list, the remaining count and often the
 * content on disk. The storage manager tests use the one process-wide instance, so each releases
 * the handles it opened. File sizes read from the disk show there whether a write was carried out
 * or deferred.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TestRoot.h"
#include "downloads/DataFile.h"
#include "downloads/StorageManager.h"
#include "platform/Archive.h"
#include "platform/FileUtil.h"

using testing_support::ReadBytes;
using testing_support::TestRoot;
using testing_support::WriteBytes;

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Keeps the list's own order and does not join neighbours, so comparing two dumps also checks
// sorting and merging.
Ranges Dump(const CByteRangeList& list) {
  Ranges out;
  for (CByteRange* r = list.Head(); r; r = r->next) out.emplace_back(r->offset, r->length);
  return out;
}

// The bytes repeat every 23 positions: with seed 'A' they run from 'A' to 'W' and start again, so
// shifted data does not compare equal.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// A data file of `size` bytes whose missing list starts as `missing`; the present parts hold 'P'.
struct Fixture {
  // Member order matters: path is built from root, and file is destroyed before the folder it lies
  // in.
  TestRoot root;
  std::string path = root.File("data.bin");
  CDataFile file;

  Fixture(uint64_t size, const Ranges& missing) {
    EXPECT_TRUE(file.Create(path, size));
    std::string present(size, 'P');
    // A newly created file is missing everything, so this write stores all of it. It also leaves
    // `size` bytes counted as unflushed.
    file.Write(0, present.data(), static_cast<uint32_t>(size));
    CByteRangeList list;
    for (auto [o, l] : missing) list.Append(o, l);
    // Must follow the write, which would otherwise fill only the listed ranges. Replacing the list
    // leaves the bytes on disk alone, so even missing ranges hold 'P' until something is written
    // there.
    file.SetMissing(std::move(list));
  }
};

} // namespace

TEST(DataFile, WriteStoresOnlyMissingBytes) {
  struct Case {
    const char* name;
    Ranges missing;
    uint64_t offset;
    uint32_t length;
    bool result;
    Ranges after;
    std::string content;  // of the 30-byte file afterwards ('P' present before, digits from the block)
  } cases[] = {
      {"two missing ranges and a present one between", {{2, 4}, {10, 4}}, 0, 16, true, {},
       "PP2345PPPP0123PPPPPPPPPPPPPPPP"},
      {"strictly inside splits the range", {{0, 30}}, 10, 5, true, {{0, 10}, {15, 15}},
       "PPPPPPPPPP01234PPPPPPPPPPPPPPP"},
      {"covering the start shortens it", {{10, 10}}, 5, 10, true, {{15, 5}}, "PPPPPPPPPP56789PPPPPPPPPPPPPPP"},
      {"covering the end shortens it", {{10, 10}}, 15, 10, true, {{10, 5}}, "PPPPPPPPPPPPPPP01234PPPPPPPPPP"},
      {"already present writes nothing", {{20, 5}}, 0, 10, false, {{20, 5}}, std::string(30, 'P')},
  };
  for (const auto& c : cases) {
    Fixture f(30, c.missing);
    std::string block(c.length, '\0');  // byte i of the block is the digit i % 10
    for (uint32_t i = 0; i < c.length; ++i) block[i] = static_cast<char>('0' + i % 10);
    uint64_t before = f.file.GetRemaining();
    // The result tells whether at least one byte was stored. In the first case a block over 0 to
    // 15 meets gaps at 2 to 5 and 10 to 13, so only its digits 2345 and 0123 land.
    EXPECT_EQ(f.file.Write(c.offset, block.data(), c.length), c.result) << c.name;
    EXPECT_EQ(Dump(f.file.Missing()), c.after) << c.name;
    EXPECT_EQ(f.file.GetRemaining(), f.file.Missing().Total()) << c.name;
    // The 30 bytes come from the fixture's own fill; the rest is what this write took off the
    // missing list. The first case stores 8 bytes and gives 38.
    EXPECT_EQ(f.file.GetUnflushed(), 30 + before - f.file.GetRemaining()) << c.name;
    f.file.Close();
    EXPECT_EQ(ReadBytes(f.path), c.content) << c.name;
  }
}

TEST(DataFile, RefusesWhatCannotBeDone) {
  TestRoot root;
  CDataFile file;
  EXPECT_FALSE(file.Create(root.File("zero"), 0)) << "size 0";
  // The refused creation left no size behind, and a file cannot be opened before its size is
  // known.
  EXPECT_FALSE(file.Open(root.File("zero"))) << "no size known";
  char byte = 'x';
  EXPECT_FALSE(file.Write(0, &byte, 1)) << "not open";
  EXPECT_FALSE(file.Read(0, &byte, 1)) << "not open";
  ASSERT_TRUE(file.Create(root.File("a"), 10));
  EXPECT_FALSE(file.Create(root.File("b"), 10)) << "already open";
  // The offset is 2^64 - 2, so adding the length wraps to 0; a bounds check on the plain sum would
  // let it through.
  EXPECT_FALSE(file.Write(UINT64_MAX - 1, &byte, 2)) << "range past 2^64";
  EXPECT_FALSE(file.Write(10, &byte, 1)) << "beyond the end";
  EXPECT_FALSE(file.Read(0, &byte, 1)) << "missing byte";
  // An empty read succeeds even at an offset whose byte is missing.
  EXPECT_TRUE(file.Read(0, &byte, 0)) << "nothing to read";
  EXPECT_FALSE(file.Create(root.File("a"), 10)) << "size already set";
  file.Close();
  // Closing keeps the size, so the object cannot be created anew even under an unused path.
  EXPECT_FALSE(file.Create(root.File("c"), 10)) << "size already set after close";
  EXPECT_FALSE(file.Open(root.File("missing-file"))) << "no such file";
  EXPECT_FALSE(file.Open(root.Path())) << "a folder is no data file";
}

TEST(DataFile, ReadReturnsPresentBytesOnly) {
  Fixture f(30, {{10, 5}});
  char buf[10];
  EXPECT_TRUE(f.file.Read(0, buf, 10));
  EXPECT_EQ(std::string(buf, 10), std::string(10, 'P'));
  // One missing byte refuses the whole read: 5 to 14 runs into the gap at 10. Offset 14 is the
  // last missing byte and 15 the first present one.
  EXPECT_FALSE(f.file.Read(5, buf, 10));
  EXPECT_FALSE(f.file.Read(14, buf, 1));
  EXPECT_TRUE(f.file.Read(15, buf, 10));
}

TEST(DataFile, InvalidateCountsPresentBytesItCovers) {
  // The count covers only bytes that were present before. In the third case 5 to 19 is 15 bytes, 5
  // of them already missing, which gives 10. The fourth closes the gap between two ranges, and all
  // three merge into one.
  struct Case { Ranges missing; uint64_t o, l; uint64_t count; Ranges after; } cases[] = {
      {{}, 10, 5, 5, {{10, 5}}},
      {{{10, 5}}, 10, 5, 0, {{10, 5}}},
      {{{10, 5}}, 5, 15, 10, {{5, 15}}},
      {{{0, 5}, {20, 5}}, 5, 15, 15, {{0, 25}}},
      {{}, 25, 100, 5, {{25, 5}}},  // clipped at the end of the file
      {{}, 40, 5, 0, {}},
  };
  for (const auto& c : cases) {
    Fixture f(30, c.missing);
    EXPECT_EQ(f.file.Invalidate(c.o, c.l), c.count);
    EXPECT_EQ(Dump(f.file.Missing()), c.after);
    EXPECT_EQ(f.file.GetRemaining(), f.file.Missing().Total());
  }
}

TEST(DataFile, MissingQueriesAreFalseWhenNothingIsMissing) {
  Fixture f(30, {{10, 5}});
  EXPECT_TRUE(f.file.IsMissing(10));
  EXPECT_FALSE(f.file.IsMissing(15));
  EXPECT_FALSE(f.file.IsMissing(30));
  EXPECT_TRUE(f.file.OverlapsMissing(0, 11));
  EXPECT_FALSE(f.file.OverlapsMissing(0, 10));
  // 14 + UINT64_MAX wraps to 13, an end before the start, so the length has to be cut to the file
  // first.
  EXPECT_TRUE(f.file.OverlapsMissing(14, UINT64_MAX)) << "length clipped, not wrapped";
  f.file.SetMissing(CByteRangeList());
  EXPECT_FALSE(f.file.IsMissing(10));
  EXPECT_FALSE(f.file.OverlapsMissing(0, 30));
  char byte = 'x';
  EXPECT_FALSE(f.file.Write(0, &byte, 1)) << "complete file takes nothing";
}

TEST(DataFile, FlushOnlyAfterWrites) {
  Fixture f(30, {{0, 30}});
  // Clears what the fixture's fill left unflushed, so the next call has nothing to do.
  f.file.Flush();
  EXPECT_FALSE(f.file.Flush());
  char b[4] = {'a', 'b', 'c', 'd'};
  ASSERT_TRUE(f.file.Write(0, b, 4));
  EXPECT_EQ(f.file.GetUnflushed(), 4u);
  EXPECT_TRUE(f.file.Flush());
  EXPECT_EQ(f.file.GetUnflushed(), 0u);
  EXPECT_FALSE(f.file.Flush());
}

TEST(DataFile, SerializeRoundTripAndRefusals) {
  Fixture f(1000, {{0, 100}, {400, 50}, {999, 1}});
  platform::ArchiveWriter w;
  f.file.Serialize(w);
  {
    platform::ArchiveReader r(w.Data());
    CDataFile back;
    ASSERT_TRUE(back.Serialize(r));
    EXPECT_EQ(back.GetSize(), 1000u);
    EXPECT_EQ(back.GetRemaining(), 151u);
    EXPECT_EQ(Dump(back.Missing()), Dump(f.file.Missing()));
    // Loading consumes exactly what saving wrote, so data stored behind it in an archive would
    // still line up.
    EXPECT_EQ(r.Remaining(), 0u);
  }
  // Writes the archive by hand, with the count passed separately from the ranges so that the two
  // can disagree.
  auto load = [](double size, const std::vector<std::pair<double, double>>& ranges, uint32_t count) {
    platform::ArchiveWriter w;
    w.F64(size);
    w.F64(0);
    w.U32(count);
    for (auto [o, l] : ranges) {
      w.F64(o);
      w.F64(l);
    }
    platform::ArchiveReader r(w.Data());
    CDataFile back;
    return back.Serialize(r);
  };
  // Touching ranges are accepted: the first ends at 10, where the second starts.
  EXPECT_TRUE(load(100, {{0, 10}, {10, 5}}, 2));
  EXPECT_FALSE(load(100, {{0, 10}}, 0xFFFFFFFF)) << "count the file cannot hold";
  EXPECT_FALSE(load(100, {{0, 10}}, 2)) << "cut";
  EXPECT_FALSE(load(-1, {}, 0)) << "negative size";
  EXPECT_FALSE(load(1e300, {}, 0)) << "size beyond 64 bits";
  EXPECT_FALSE(load(100, {{20, 10}, {0, 10}}, 2)) << "unsorted";
  EXPECT_FALSE(load(100, {{0, 10}, {5, 10}}, 2)) << "overlapping";
  EXPECT_FALSE(load(100, {{95, 10}}, 1)) << "past the end";
  EXPECT_FALSE(load(100, {{10, 0}}, 1)) << "empty range";
  // Every ordered comparison with NaN is false, so a check that only looks for values out of range
  // would miss it.
  EXPECT_FALSE(load(100, {{0.0 / 0.0, 10}}, 1)) << "not a number";
}

TEST(StorageManager, SharesOneHandlePerPath) {
  TestRoot root;
  std::string path = root.File("shared.bin");
  WriteBytes(path, "0123456789");
  CStorageManager& m = CStorageManager::Instance();
  CStorageFile* reader = m.OpenShared(path, false, false);
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(reader->IsWritable());
  EXPECT_EQ(reader->GetHandle(true), -1) << "write access refused on a read-only file";
  CStorageFile* writer = m.OpenShared(path, true, false);
  // Both pointers name one object, so a change of access made for one holder shows through the
  // other.
  EXPECT_EQ(writer, reader) << "the writer reopens the same object for writing";
  EXPECT_TRUE(writer->IsWritable());
  EXPECT_EQ(writer->References(), 2u);
  ASSERT_TRUE(writer->WriteAt(0, "AB", 2));
  writer->Release(true);  // the writer leaves: the reader keeps a read-only handle
  ASSERT_EQ(m.Find(path), reader);
  EXPECT_FALSE(reader->IsWritable());
  EXPECT_FALSE(reader->WriteAt(0, "x", 1));
  char buf[4];
  ASSERT_TRUE(reader->ReadAt(0, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "AB23");
  // Only 2 of the 4 bytes from offset 8 exist in the 10-byte file, and a partial read counts as
  // failure.
  EXPECT_FALSE(reader->ReadAt(8, buf, 4)) << "short read";
  reader->Release(false);
  // Looked up by path, since the pointer must not be used after the last release.
  EXPECT_EQ(m.Find(path), nullptr) << "last holder gone: closed";
  EXPECT_EQ(m.OpenShared(root.File("none"), false, false), nullptr);
}

TEST(StorageManager, WritesFarBeyondTheEndAreDeferred) {
  TestRoot root;
  std::string path = root.File("deferred.bin");
  CStorageManager& m = CStorageManager::Instance();
  CStorageFile* file = m.OpenShared(path, true, true);
  ASSERT_NE(file, nullptr);
  const uint64_t mib = 1024 * 1024;
  // Near the start and exactly at the limit: written at once.
  ASSERT_TRUE(file->WriteAt(0, "a", 1));
  // The file is 1 byte long here, so this offset lies exactly 20 MiB past its end, the furthest
  // that is not deferred.
  ASSERT_TRUE(file->WriteAt(20 * mib + 1, "b", 1));
  EXPECT_EQ(file->DeferredCount(), 0u);
  EXPECT_EQ(platform::FileSize(path).value(), 20 * mib + 2);
  // 30 MiB beyond a 20 MiB file: 10 MiB past its end, still written at once.
  ASSERT_TRUE(file->WriteAt(30 * mib, "c", 1));
  EXPECT_EQ(file->DeferredCount(), 0u);
  // 60 MiB: more than 20 MiB beyond the end (30 MiB + 1): deferred, file unchanged.
  std::string block = Pattern(100, 'A');
  ASSERT_TRUE(file->WriteAt(60 * mib, block.data(), 100));
  // A deferred write still reports success; only this count and the unchanged size show that it is
  // waiting.
  EXPECT_EQ(file->DeferredCount(), 1u);
  EXPECT_EQ(platform::FileSize(path).value(), 30 * mib + 1);
  // A read of the file commits first.
  char buf[100];
  ASSERT_TRUE(file->ReadAt(60 * mib, buf, 100));
  EXPECT_EQ(std::string(buf, 100), block);
  EXPECT_EQ(file->DeferredCount(), 0u);
  file->Release(false);
}

TEST(StorageManager, NinthDeferredWriteCommitsTheFirstEight) {
  TestRoot root;
  std::string path = root.File("nine.bin");
  CStorageManager& m = CStorageManager::Instance();
  CStorageFile* file = m.OpenShared(path, true, true);
  ASSERT_NE(file, nullptr);
  const uint64_t base = 100ull * 1024 * 1024;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(file->WriteAt(base + i * 1000, "x", 1));
  EXPECT_EQ(file->DeferredCount(), 8u);
  EXPECT_EQ(platform::FileSize(path).value(), 0u);
  // The ninth write first commits the eight, growing the file to base + 7001 bytes. It still lies
  // almost 200 MiB beyond that end, so it is deferred in its turn.
  ASSERT_TRUE(file->WriteAt(base + 200ull * 1024 * 1024, "y", 1));
  EXPECT_EQ(file->DeferredCount(), 1u);
  EXPECT_EQ(platform::FileSize(path).value(), base + 7 * 1000 + 1);
  // End of the pump cycle: everything reaches the file, in arrival order.
  m.CommitAll();
  EXPECT_EQ(file->DeferredCount(), 0u);
  EXPECT_EQ(platform::FileSize(path).value(), base + 200ull * 1024 * 1024 + 1);
  file->Release(false);
}

TEST(StorageManager, ClosingCommitsDeferredWrites) {
  TestRoot root;
  std::string path = root.File("close.bin");
  CStorageFile* file = CStorageManager::Instance().OpenShared(path, true, true);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->WriteAt(50ull * 1024 * 1024, "z", 1));
  EXPECT_EQ(file->DeferredCount(), 1u);
  file->Release(false);
  EXPECT_EQ(platform::FileSize(path).value(), 50ull * 1024 * 1024 + 1);
}
