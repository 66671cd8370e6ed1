// Files of a multi-file download written out while it still runs: as soon as every piece a file
// touches is verified it is copied to the download folder, serves from there, and its range of
// the data file is released; completion extracts only what is left.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "DownloadTestSupport.h"
#include "app/SettingsStore.h"
#include "downloads/DownloadTask.h"
#include "downloads/FilePublisher.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"

using namespace dltest;
using testing_support::ReadBytes;

namespace {

// Each test builds a torrent of known content, feeds chosen pieces by hand and pumps the download
// until a condition holds, then compares the download folder, the data file and the log with what
// those pieces allow. Piece numbers are chosen against the file boundaries, so changing a size or
// the piece length changes what every feed means. State of the download is mostly read under a
// Locked scope, which is closed before the test pumps again. Stamps of a file taken early and late
// show whether it was rewritten in between.
constexpr uint32_t kPiece = 16384;

// Pieces of 16384: a.bin is pieces 0-2 and ends inside piece 2, which b.bin shares; b.bin runs
// to inside piece 6, which c.bin shares; c.bin ends inside piece 7.
const std::vector<FileSpec> kFiles = {{"a.bin", 40000}, {"sub/b.bin", 70001}, {"c.bin", 20000}};

class WriteOut : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    Settings.Debug = true;  // "Extracting ..." is a debug message; the capture puts it back
  }
  // Feeds whole pieces by number. The last one is cut to what is left of the content: with the
  // 130001 bytes of kFiles, piece 7 starts at 114688 and has only 15313 bytes.
  void FeedPieces(CDownload* d, const std::string& content, std::initializer_list<uint32_t> pieces) {
    for (uint32_t piece : pieces) {
      const uint64_t at = uint64_t{piece} * kPiece;
      Feed(d, at, std::string_view(content).substr(at, std::min<uint64_t>(kPiece, content.size() - at)));
    }
  }
  // An entry gets a non-empty path once its file has been taken over from the data file. The
  // bounds check lets this be polled before the entries exist.
  static bool Written(CDownload* d, size_t index) {
    return index < d->m_content.Entries().size() && !d->m_content.Entries()[index].path.empty();
  }
  // The data file's bytes in the range read as zeros: they were released.
  static bool Released(const std::string& dataPath, uint64_t offset, uint64_t length) {
    const std::string bytes = ReadBytes(dataPath);
    // The size check comes first, so a data file that was cut short or deleted does not count as
    // released: the range must still be there and read as zeros.
    return bytes.size() >= offset + length && bytes.substr(offset, length) == std::string(length, '\0');
  }
  std::string Target(const std::string& name, const std::string& path) const {
    return DownloadPath() + "/" + name + "/" + path;
  }
};

// Tells whether a file was written again: a copy renamed into place changes the inode, a rewrite
// in place changes the modification time. Where stat fails both stay zero, so a stamp says
// something only about a file that exists.
struct Stamp {
  ino_t inode = 0;
  timespec time{};
  explicit Stamp(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) inode = st.st_ino, time = st.st_mtim;
  }
  bool operator==(const Stamp& o) const {
    return inode == o.inode && time.tv_sec == o.time.tv_sec && time.tv_nsec == o.time.tv_nsec;
  }
};

} // namespace

TEST_F(WriteOut, AFileIsWrittenOutOnceEveryPieceItTouchesIsVerified) {
  TestTorrent torrent(m_root.File("src"), "Early", kFiles, kPiece, true);
  const std::string& content = torrent.Content();
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  std::string dataPath;
  {
    Locked hold;
    dataPath = d->m_dataPath;
  }
  const std::string a = Target("Early", "a.bin");

  // a.bin's own pieces, not the one it shares with b.bin: not yet.
  FeedPieces(d, content, {0, 1});
  ASSERT_TRUE(RunUntil([&] { return d->GetPieceState(1) == kPieceVerified; }));
  // A write-out that came too early would need some cycles to show up, so the absence is checked
  // only after giving it that chance.
  RunCycles(20);
  EXPECT_FALSE(platform::FileExists(a)) << "piece 2, shared with b.bin, is not verified yet";
  FeedPieces(d, content, {2});
  // The recorded path alone is not enough: the task must be gone too, so that the checks below do
  // not run beside it.
  ASSERT_TRUE(RunUntil([&] { return Written(d, 0) && d->m_task == nullptr; }));
  EXPECT_EQ(ReadBytes(a), torrent.FileContent(0));
  EXPECT_TRUE(Released(dataPath, 0, 40000)) << "a.bin's range of the data file is released";
  // Piece 2 ends at 49152, so 9152 bytes of b.bin lie behind a.bin's end. Releasing by whole
  // pieces instead of by the file's range would wipe them.
  EXPECT_FALSE(Released(dataPath, 40000, 3 * kPiece - 40000)) << "b.bin's share of piece 2 stays";
  const Stamp aWritten(a);
  {
    Locked hold;
    EXPECT_FALSE(d->IsCompleted());
    // Files without a path of their own are still read from the data file, so it has to stay the
    // fallback until completion.
    EXPECT_EQ(d->m_content.Fallback(), dataPath);
    // Served from a.bin and the data file alike: piece 2 spans both.
    std::string piece(3 * kPiece, '\0');
    ASSERT_TRUE(d->ReadContent(0, piece.data(), 3 * kPiece));
    EXPECT_EQ(piece, content.substr(0, 3 * kPiece));
    EXPECT_FALSE(d->IsRangeMissing(0, 40000)) << "its bytes are never fetched again";
  }
  EXPECT_EQ(m_log.Count("Download moved from"), 0u);

  // The download folder changes: the other files still go beside a.bin.
  const std::string before = DownloadPath();
  Settings.General.DownloadPath = m_root.File("Elsewhere");
  // c.bin covers bytes 110001 to 130000, which is pieces 6 and 7. Piece 6 also holds the end of
  // b.bin, but b.bin still lacks 3, 4 and 5 and so stays in the data file.
  FeedPieces(d, content, {7, 6});
  ASSERT_TRUE(RunUntil([&] { return Written(d, 2) && d->m_task == nullptr; }));
  EXPECT_EQ(ReadBytes(before + "/Early/c.bin"), torrent.FileContent(2));
  EXPECT_FALSE(platform::FileExists(m_root.File("Elsewhere") + "/Early/c.bin"));

  // The rest completes it: only b.bin is left to extract, the data file goes.
  FeedPieces(d, content, {3, 4, 5});
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  EXPECT_EQ(ReadBytes(before + "/Early/sub/b.bin"), torrent.FileContent(1));
  // The stamp and the single log line check the same rule from two sides: completion must pass
  // over a file that already has its path.
  EXPECT_TRUE(Stamp(a) == aWritten) << "a.bin was not written again";
  EXPECT_EQ(m_log.Count("Extracting " + a + "..."), 1u);
  EXPECT_EQ(m_log.Count("Download completed for Early."), 1u);
  EXPECT_EQ(m_log.Count("Download moved from Early to " + dataPath + "."), 1u);
  EXPECT_FALSE(platform::FileExists(dataPath)) << "every file serves from the download folder";
  Locked hold;
  // Reads all 130001 bytes across the three files after the data file is gone, so an entry still
  // pointing at the fallback would fail here.
  std::string all(content.size(), '\0');
  ASSERT_TRUE(d->ReadContent(0, all.data(), static_cast<uint32_t>(all.size())));
  EXPECT_EQ(all, content);
  EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
}

TEST_F(WriteOut, ARestartKeepsTheFilesWrittenOutAndNeverCopiesThemTwice) {
  TestTorrent torrent(m_root.File("src"), "Again", kFiles, kPiece, true);
  const std::string& content = torrent.Content();
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  // Pieces 0 to 2 finish a.bin; piece 4 lies in b.bin alone, so the restart also meets a file that
  // is only partly there.
  FeedPieces(d, content, {0, 1, 2, 4});
  ASSERT_TRUE(RunUntil([&] { return Written(d, 0) && d->m_task == nullptr && d->GetPieceState(4) == kPieceVerified; }));
  const std::string a = Target("Again", "a.bin");
  const Stamp aWritten(a);
  // No save at exit: the state file saved when a.bin was taken over must know it by itself.
  DownloadList.CloseAll();
  DownloadList.LoadAll();
  {
    Locked hold;
    ASSERT_EQ(DownloadList.Count(), 1u);
    // Closing the list ends the old download object, so the pointer has to be taken again from the
    // loaded list before anything uses it.
    d = DownloadList.Snapshot()[0];
    EXPECT_FALSE(d->IsCompleted());
    EXPECT_TRUE(Written(d, 0));
    EXPECT_EQ(d->GetPieceState(2), kPieceVerified);
  }
  ASSERT_TRUE(WaitReady(d));
  {
    Locked hold;
    EXPECT_FALSE(d->IsRangeMissing(0, 40000)) << "a.bin is not fetched again";
    std::string piece(kPiece, '\0');
    ASSERT_TRUE(d->ReadContent(0, piece.data(), kPiece));
    EXPECT_EQ(piece, content.substr(0, kPiece));
  }
  FeedPieces(d, content, {3, 4, 5, 6, 7});  // piece 4 may not have been saved
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  EXPECT_TRUE(Stamp(a) == aWritten) << "a.bin was neither copied again nor touched";
  EXPECT_EQ(m_log.Count("Extracting " + a + "..."), 1u);
  for (size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ(ReadBytes(Target("Again", kFiles[i].path)), torrent.FileContent(i)) << i;
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(DownloadPath() + "/Again"),
                          std::filesystem::recursive_directory_iterator()),
            4)
      << "three files and sub/, no second copy";
}

TEST_F(WriteOut, AWriteOutStoppedHalfWayLeavesNothingBehindAndLosesNothing) {
  // b.bin is big enough for several chunks of the copy; the copy is held after its first one.
  const std::vector<FileSpec> files = {{"a.bin", 40000}, {"b.bin", 3 * CDownloadTask::kCopyChunk}, {"c.bin", 20000}};
  enum How { kRemove, kPause, kExit };
  struct Case {
    const char* what;
    How how;
  } cases[] = {
      {"removed: the half copy goes with the download", kRemove},
      {"paused: the copy goes on and the file serves", kPause},
      {"program exit: the half copy goes, the next run writes the file out", kExit},
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the same names, and b.bin is expected to be absent at first, so the files of
    // the case before must go.
    std::filesystem::remove_all(DownloadPath());
    TestTorrent torrent(m_root.File("src"), "Held", files, kPiece, true, ++seed);
    const std::string& content = torrent.Content();
    const std::string b = Target("Held", "b.bin");
    CDownload* d = Add(torrent);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(WaitReady(d));
    std::string dataPath;
    {
      Locked hold;
      dataPath = d->m_dataPath;
    }
    std::atomic<bool> held{false}, release{false};
    // Runs on the copy's side after each chunk, hence the atomics. It waits until release is set
    // or the copy is cancelled, and at most 5000 sleeps of a millisecond, so a failed test cannot
    // hang. Once release is true later chunks pass straight through.
    CDownloadTask::SetAfterChunk([&](const std::atomic<bool>* cancel) {
      held = true;
      for (int i = 0; i < 5000 && !release && !(cancel && cancel->load()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The hook refers to held and release on this stack frame. Being declared after them, this is
    // destroyed first, and it also clears the hook when an ASSERT leaves the test early.
    struct Unhook {
      ~Unhook() { CDownloadTask::SetAfterChunk(nullptr); }
    } unhook;
    // Dividing the offset of the last byte, not of the one after it, gives the last piece touched.
    // With the sizes of kFiles it would be 110000 / 16384 = 6. Pieces 0 and 1 are left out, so
    // a.bin cannot be written out here.
    const uint64_t bFirst = 40000 / kPiece, bLast = (40000 + files[1].size - 1) / kPiece;
    for (uint64_t piece = bFirst; piece <= bLast; ++piece) {
      const uint64_t at = piece * kPiece;
      // No clipping is needed: c.bin's 20000 bytes follow b.bin, so even its last piece is a full
      // 16384 bytes.
      Feed(d, at, std::string_view(content).substr(at, kPiece));
    }
    ASSERT_TRUE(RunUntil([&] { return held.load(); }));
    const std::string part = CFilePublisher::TemporaryOf(b);
    EXPECT_TRUE(platform::FileExists(part)) << "half copied, under its temporary name";
    EXPECT_FALSE(platform::FileExists(b)) << "nothing at the final name before the copy is whole";
    switch (c.how) {
      case kRemove: {
        Locked hold;
        // release is still false, so the held copy has to end by its cancel flag or the hook's
        // limit. The files are checked right after the call, under the same lock: Remove must have
        // finished with the copy when it returns.
        d->Remove(false);
        EXPECT_EQ(DownloadList.Count(), 0u);
        EXPECT_FALSE(platform::FileExists(b));
        EXPECT_FALSE(platform::FileExists(part));
        EXPECT_FALSE(platform::FileExists(dataPath));
        EXPECT_FALSE(platform::FileExists(dataPath + ".wd"));
        // Goes on to the next case, since d must not be used after Remove; the other two cases
        // break and run on to completion.
        continue;
      }
      case kPause: {
        {
          Locked hold;
          d->Pause();
        }
        // Set only after the pause, so the remaining chunks are copied while the download is
        // paused.
        release = true;
        ASSERT_TRUE(RunUntil([&] { return Written(d, 1) && d->m_task == nullptr; }));
        EXPECT_EQ(ReadBytes(b), torrent.FileContent(1));
        EXPECT_TRUE(Released(dataPath, 40000, files[1].size));
        Locked hold;
        d->Resume();
        break;
      }
      case kExit: {
        // Closed while the copy is still held, so the exit meets a half-written temporary file and
        // has to clean it up.
        DownloadList.CloseAll();
        EXPECT_FALSE(platform::FileExists(b));
        EXPECT_FALSE(platform::FileExists(part)) << "the half copy is gone";
        // The hook is still installed, so without this the write-out of the next run would be held
        // as well.
        release = true;
        DownloadList.LoadAll();
        Locked hold;
        ASSERT_EQ(DownloadList.Count(), 1u);
        d = DownloadList.Snapshot()[0];
        EXPECT_FALSE(Written(d, 1));
        break;
      }
    }
    ASSERT_TRUE(WaitReady(d));
    // Everything (bytes already there are not stored again; after an exit, what the last save
    // did not record is fetched again).
    for (uint64_t piece = 0; piece * kPiece < content.size(); ++piece) {
      const uint64_t at = piece * kPiece;
      Feed(d, at, std::string_view(content).substr(at, std::min<uint64_t>(kPiece, content.size() - at)));
    }
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ReadBytes(Target("Held", files[i].path)), torrent.FileContent(i)) << i;
    EXPECT_FALSE(platform::FileExists(dataPath));
    Locked hold;
    // Empties the list for the next case, which counts the downloads in it.
    d->Remove(false);
  }
}

TEST_F(WriteOut, ANeighbourPieceFailingOrAFullCheckLeavesAWrittenFileServing) {
  struct Case {
    const char* what;
    bool recheck;  // every piece checked again instead
  } cases[] = {
      {"a piece of b.bin fails its check", false},
      {"every piece is checked again, a.bin's from a.bin", true},
  };
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(DownloadPath());
    TestTorrent torrent(m_root.File("src"), "Neighbour", kFiles, kPiece, true, ++seed);
    const std::string& content = torrent.Content();
    CDownload* d = Add(torrent);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(WaitReady(d));
    // A second source that delivers only the bad piece, so the blame for it can fall on one peer.
    CPeerSource* liar = AddSource(d, 1);
    FeedPieces(d, content, {0, 1, 2});
    ASSERT_TRUE(RunUntil([&] { return Written(d, 0) && d->m_task == nullptr; }));
    const std::string a = Target("Neighbour", "a.bin");
    const Stamp aWritten(a);
    if (c.recheck) {
      // Piece 3 lies wholly in the data file, so the full check has one piece from there, pieces 0
      // and 1 from a.bin, and piece 2 from both.
      FeedPieces(d, content, {3});
      ASSERT_TRUE(RunUntil([&] { return d->GetPieceState(3) == kPieceVerified; }));
      {
        Locked hold;
        d->RestartVerification();
      }
      // Piece 2 reads a.bin's part from a.bin (its range of the data file is zeros now).
      ASSERT_TRUE(RunUntil([&] {
        return d->GetPieceState(0) == kPieceVerified && d->GetPieceState(2) == kPieceVerified &&
               d->GetPieceState(3) == kPieceVerified;
      }));
    } else {
      std::string bad = content;
      // Flipping one bit always changes the byte, here at offset 49157, so the piece cannot match
      // its hash.
      bad[3 * kPiece + 5] ^= 0x40;  // piece 3: b.bin alone
      FeedFrom(d, liar, bad, 3 * kPiece, kPiece);
      ASSERT_TRUE(RunUntil([&] { return d->GetPieceState(3) == kPieceFailed; }));
      Locked hold;
      EXPECT_EQ(m_log.Count("Dropping peer 10.0.0.1"), 1u);
      EXPECT_TRUE(d->IsRangeMissing(3 * kPiece, kPiece));
      EXPECT_FALSE(d->IsRangeMissing(0, 3 * kPiece)) << "a.bin and piece 2 stay";
      EXPECT_EQ(d->GetPieceState(2), kPieceVerified);
    }
    {
      Locked hold;
      EXPECT_TRUE(Written(d, 0));
      std::string piece(kPiece, '\0');
      // Piece 2 takes its first 7232 bytes from a.bin and the other 9152 from the data file, so
      // this one read needs both to be intact.
      ASSERT_TRUE(d->ReadContent(2 * kPiece, piece.data(), kPiece));
      EXPECT_EQ(piece, content.substr(2 * kPiece, kPiece));
    }
    FeedPieces(d, content, {3, 4, 5, 6, 7});
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    EXPECT_TRUE(Stamp(a) == aWritten);
    for (size_t i = 0; i < kFiles.size(); ++i)
      EXPECT_EQ(ReadBytes(Target("Neighbour", kFiles[i].path)), torrent.FileContent(i)) << i;
    Locked hold;
    EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
    d->Remove(false);
  }
}

TEST_F(WriteOut, ASkippedFileIsLeftAloneAndWrittenOutOnceWanted) {
  TestTorrent torrent(m_root.File("src"), "Choice", kFiles, kPiece, true);
  const std::string& content = torrent.Content();
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  {
    Locked hold;
    // Chosen before any piece is fed, so a.bin is never wanted while its pieces come in.
    ASSERT_TRUE(d->SetFileWanted(0, false));
  }
  ASSERT_TRUE(WaitReady(d));
  FeedPieces(d, content, {0, 1, 2, 3, 4, 5});
  // Waits only for pieces that b.bin needs. Pieces 0 and 1 belong to the skipped file alone; they
  // are not relied on and are fed again once it is wanted.
  ASSERT_TRUE(RunUntil([&] { return d->GetPieceState(2) == kPieceVerified && d->GetPieceState(5) == kPieceVerified; }));
  RunCycles(20);
  const std::string a = Target("Choice", "a.bin");
  EXPECT_FALSE(platform::FileExists(a)) << "a skipped file is not written out";
  {
    Locked hold;
    ASSERT_TRUE(d->SetFileWanted(0, true));
  }
  FeedPieces(d, content, {0, 1});
  ASSERT_TRUE(RunUntil([&] { return Written(d, 0) && d->m_task == nullptr; }));
  EXPECT_EQ(ReadBytes(a), torrent.FileContent(0));
  FeedPieces(d, content, {3, 4, 5, 6, 7});
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  for (size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ(ReadBytes(Target("Choice", kFiles[i].path)), torrent.FileContent(i)) << i;
}

TEST_F(WriteOut, AFileNotInPlaceAtStartUpIsFetchedAgainInsteadOfSeeding) {
  struct Case {
    const char* what;
    bool completed;  // the run before ended complete; else while b.bin was just written out
    // Runs between closing and loading the list, so the change happens while no download is open,
    // as it would between two runs of the program.
    std::function<void(const std::string& b)> spoil;
    bool cutShort;   // b.bin is no longer the file written: never written over, the download stops
  } cases[] = {
      {"a completed download's file cut short", true,
       [](const std::string& b) { ASSERT_EQ(::truncate(b.c_str(), 32768), 0); }, true},
      {"a completed download's file gone", true, [](const std::string& b) { platform::DeleteFile(b); }, false},
      // The state names b.bin, but the kill came before its rename.
      {"a file written out but killed before its rename", false,
       [](const std::string& b) { ASSERT_TRUE(platform::RenameReplace(b, CFilePublisher::TemporaryOf(b))); }, false},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(DownloadPath());
    TestTorrent torrent(m_root.File("src"), "Back", kFiles, kPiece, true, ++seed);
    const std::string& content = torrent.Content();
    const std::string b = Target("Back", "sub/b.bin");
    CDownload* d = Add(torrent);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(WaitReady(d));
    if (c.completed) {
      FeedAll(d, content, kPiece);
      ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    } else {
      // Exactly the pieces b.bin touches: a.bin lacks 0 and 1 and c.bin lacks 7, so b.bin is the
      // only file written out.
      FeedPieces(d, content, {2, 3, 4, 5, 6});
      ASSERT_TRUE(RunUntil([&] { return Written(d, 1) && d->m_task == nullptr; }));
    }
    DownloadList.CloseAll();
    c.spoil(b);
    // The first run logs too; the counts below must cover only what happens from the load on.
    m_log.Clear();
    DownloadList.LoadAll();
    {
      Locked hold;
      ASSERT_EQ(DownloadList.Count(), 1u);
      d = DownloadList.Snapshot()[0];
      EXPECT_FALSE(d->IsCompleted()) << "not complete while b.bin is not in place";
      EXPECT_FALSE(d->m_seeding);
      EXPECT_EQ(m_log.Count("no check needed"), 0u);
      EXPECT_FALSE(Written(d, 1));
      EXPECT_LT(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
      // The whole range from 40000 to 110000 is missing, even in the case where the first 32768
      // bytes are still on disk: a file that does not match is given up as a whole.
      EXPECT_TRUE(d->IsRangeMissing(40000, kFiles[1].size)) << "b.bin's bytes are fetched again";
    }
    ASSERT_TRUE(WaitReady(d));
    FeedAll(d, content, kPiece);
    if (c.cutShort) {
      // All pieces are fed, yet the download pauses instead of completing, because b.bin's name is
      // taken by a file it no longer recognises as its own.
      ASSERT_TRUE(RunUntil([&] { return d->IsPaused() && !d->IsTaskRunning(); }));
      EXPECT_EQ(ReadBytes(b), torrent.FileContent(1).substr(0, 32768)) << "not written over";
      EXPECT_EQ(m_log.Count("Not writing \"" + b + "\""), 1u);
      Locked hold;
      EXPECT_FALSE(d->IsCompleted());
      d->Remove(false);
      continue;
    }
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    for (size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ(ReadBytes(Target("Back", kFiles[i].path)), torrent.FileContent(i)) << i;
    // Matters for the killed case, where the spoiling step left b.bin under its temporary name;
    // the new write-out must not leave that behind.
    EXPECT_FALSE(platform::FileExists(CFilePublisher::TemporaryOf(b))) << "the leftover is gone";
    Locked hold;
    EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
    d->Remove(false);
  }
}
