// Whole downloads without a network: blocks are fed from the torrent's own content, in random
// order, until the download verifies, completes and moves or extracts its data.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "DownloadTestSupport.h"
#include "app/SettingsStore.h"
#include "downloads/HashPool.h"
#include "downloads/NetworkSeam.h"
#include "downloads/StorageManager.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"

using namespace dltest;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

// Returns the numbers 0 to n-1 in an order fixed by the seed, so a failing run can be repeated
// with the same block order. An n of 0 gives an empty order.
std::vector<size_t> Shuffled(size_t n, uint32_t seed) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  return order;
}

// Counts blocks piece by piece, because each piece is cut into blocks on its own and its last
// block may be short. 100000 bytes in pieces of 16384 with blocks of 4096 give six full pieces of
// 4 blocks and a last piece of 1696 bytes in 1 block: 25. Empty content gives 0.
size_t BlockCount(const std::string& content, uint32_t pieceLength, uint32_t block) {
  size_t n = 0;
  for (uint64_t at = 0; at < content.size(); at += pieceLength) {
    uint64_t len = std::min<uint64_t>(pieceLength, content.size() - at);
    n += (len + block - 1) / block;
  }
  return n;
}

// Collects the tracker events of the whole program, whichever download raised them. The mutex
// guards the list because the hook and the test's own queries may run on different threads.
struct TrackerLog {
  std::mutex lock;
  std::vector<TrackerEvent> events;
  void Install() {
    // The hook drops the download it is called with, so events of several downloads cannot be told
    // apart; tests with several rounds call Clear between them instead.
    SetTrackerEventHook([this](CDownload&, TrackerEvent e) {
      std::lock_guard<std::mutex> hold(lock);
      events.push_back(e);
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock);
    events.clear();
  }
  // Tells only that an event came at least once since the last Clear, not how often or in what
  // order.
  bool Has(TrackerEvent e) {
    std::lock_guard<std::mutex> hold(lock);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
};

// Adds nothing to DownloadTest; it exists to give these tests a suite name of their own.
class DownloadFlow : public DownloadTest {};

} // namespace

// All cases share one fixture, so finished downloads of earlier cases stay in the list and the log
// while later ones run. The names must therefore differ from case to case.
TEST_F(DownloadFlow, SingleFileTorrentsDownloadVerifyAndMove) {
  // The sizes cover the borders of the piece arithmetic: 100000 bytes end in a short seventh piece
  // of 1696 bytes, 65536 are exactly four pieces of 16384, and one byte is a single piece far
  // shorter than the piece length.
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t pieceLength;
    uint32_t block;
    bool clash;          // a file of that name is already in the download folder
    const char* folder;  // "downloads" or "torrents"
    // The name expected after the move. On a clash the number goes before the extension, so
    // clash.txt becomes "clash (1).txt" and the file already there keeps its name.
    const char* finalName;
  } cases[] = {
      {"movie.bin", 100000, 16384, 4096, false, "downloads", "movie.bin"},
      {"aligned.dat", 65536, 16384, 16384, false, "downloads", "aligned.dat"},
      {"one byte", 1, 16384, 16384, false, "downloads", "one byte"},
      {"clash.txt", 5000, 1024, 512, true, "downloads", "clash (1).txt"},
      {"again.torrent", 3000, 1024, 1024, false, "torrents", "again.torrent"},
  };
  // Raised before each use, so the cases run with seeds 2 to 6, and each case uses the same seed
  // for its torrent and for its block order.
  uint32_t seed = 1;
  TrackerLog tracker;
  tracker.Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the Started and Completed events of an earlier case would satisfy the checks
    // of the next one.
    tracker.Clear();
    netseam::SetNetworkRunning(true);
    TestTorrent torrent(m_root.File("src"), c.name, {{c.name, c.size}}, c.pieceLength, false, ++seed);
    // Has to be there before the data is moved, since the move is what must find the name taken.
    // Its text differs from the torrent's content, so a mix-up of the two files would show.
    if (c.clash) WriteBytes(DownloadPath() + "/" + c.name, "somebody else's file");

    CDownload* d = Add(torrent);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->IsActive());
    // ".torrent" is appended even to a name that already ends in it. That keeps the copy apart
    // from the finished file in the again.torrent case, which lands in this same folder under its
    // plain name.
    EXPECT_EQ(ReadBytes(TorrentsPath() + "/" + MakeSafeFileName(c.name) + ".torrent"),
              ReadBytes(torrent.TorrentPath()))
        << "a copy of the .torrent is kept";

    ASSERT_TRUE(WaitReady(d));
    std::string dataPath;
    {
      Locked hold;
      // Copied now because m_dataPath changes to the final place when the move is done; the checks
      // at the end need the old path too.
      dataPath = d->m_dataPath;
      EXPECT_EQ(platform::FolderOf(dataPath), TempPath());
      // A file that cannot be measured reads as 0 here, a size no case has, so it fails the
      // comparison.
      EXPECT_EQ(platform::FileSize(dataPath).value_or(0), c.size) << "allocated to its full length";
    }

    // The order must hold one entry for each block of the content, so BlockCount gets the same
    // piece length and block size that the feeding uses.
    FeedAll(d, torrent.Content(), c.block, Shuffled(BlockCount(torrent.Content(), c.pieceLength, c.block), seed));
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));

    std::string target = (std::string(c.folder) == "downloads" ? DownloadPath() : TorrentsPath()) + "/" + c.finalName;
    Locked hold;
    EXPECT_EQ(d->m_dataPath, target);
    EXPECT_EQ(ReadBytes(target), torrent.Content());
    // The verified count is signed and the piece count unsigned, hence the cast.
    EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
    EXPECT_EQ(d->m_verdict, CDownload::kVerdictVerified);
    EXPECT_TRUE(d->IsFinished());
    EXPECT_FALSE(platform::FileExists(dataPath)) << "moved, not copied";
    // The state file does not follow the data: it stays in the temporary folder under the name the
    // data file had while it was downloading.
    EXPECT_TRUE(platform::FileExists(dataPath + ".wd")) << "the completed download's state, for the next run";
    EXPECT_FALSE(platform::FileExists(dataPath + ".wd.sav"));
    EXPECT_TRUE(tracker.Has(TrackerEvent::Started));
    EXPECT_TRUE(tracker.Has(TrackerEvent::Completed));
    // Exactly one, although the log is not cleared between cases: the name in the message belongs
    // to this case alone.
    EXPECT_EQ(m_log.Count("Download completed for " + std::string(c.name)), 1u);
    EXPECT_EQ(m_log.Count("Download moved from " + std::string(c.name) + " to " + target), 1u);
  }
}

// A download's task ending (the allocation of its data file, its move when complete) wakes a thread
// waiting for it: the headless program waits so for its downloads to complete.
TEST_F(DownloadFlow, ATaskEndingWakesTheThreadWaitingForIt) {
  netseam::SetNetworkRunning(true);
  // Takes any wake left over from earlier tasks. With a timeout of 0 the call returns at once, and
  // false means none is pending, so the waits below can only see the ends of this download's
  // tasks.
  while (DownloadList.WaitForTaskEnd(0)) {
  }
  TestTorrent torrent(m_root.File("src"), "woken.bin", {{"woken.bin", 40000}}, 16384, false, 11);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  // The task may have ended before this call; an end nobody was waiting for is kept until someone
  // asks.
  EXPECT_TRUE(DownloadList.WaitForTaskEnd(10000)) << "the allocation's end";
  EXPECT_FALSE(DownloadList.WaitForTaskEnd(0)) << "one end, one wake";

  std::atomic<bool> woken{false};
  // Started before the blocks are fed, so it can already be waiting when the move ends. Since an
  // end is also kept for a late caller, the test does not depend on which of the two comes first.
  std::thread waiter([&] { woken = DownloadList.WaitForTaskEnd(20000); });
  FeedAll(d, torrent.Content(), 16384, Shuffled(BlockCount(torrent.Content(), 16384, 16384), 3));
  // Completion alone is not enough: the wake belongs to the end of the task, so the test waits
  // until no task is running.
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  waiter.join();
  EXPECT_TRUE(woken) << "the move's end";
}

// The uploads reading a data file hear that it moves with the transfer lock held, also when a busy
// pump thread holds the lock longer than the move would like to wait.
TEST_F(DownloadFlow, AMoveTellsTheUploadsUnderTheLockEvenWhenTheLockIsBusy) {
  // One call of the file event hook: what was told, and whether the calling thread held the
  // transfer lock at that moment.
  struct Heard {
    netseam::FileEvent event;
    bool locked;
  };
  // A lock of its own for the list, because the test must not rely on the transfer lock being
  // held: that is what it is finding out.
  std::mutex heardLock;
  std::vector<Heard> heard;
  netseam::PeerHooks hooks;
  hooks.fileEvent = [&](const std::string&, netseam::FileEvent event, const std::string&) {
    std::lock_guard<std::mutex> hold(heardLock);
    // HeldByMe answers for the thread that asks, so the question has to be put inside the hook and
    // its answer stored.
    heard.push_back({event, TransferLock().HeldByMe()});
  };
  netseam::InstallPeerHooks(std::move(hooks));

  netseam::SetNetworkRunning(true);
  TestTorrent torrent(m_root.File("src"), "busy.bin", {{"busy.bin", 40000}}, 16384, false);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  FeedAll(d, torrent.Content(), 16384);
  // The list's turn that completes the download starts the move; this thread keeps the lock a
  // while longer, as a pump thread in the middle of a long turn would.
  bool started = false;
  // The lock is taken anew in each round and released at its end, so other threads get their turn
  // between rounds. The number of rounds bounds the wait if the move never starts.
  for (int i = 0; i < 3000 && !started; ++i) {
    Locked hold;
    DownloadList.RunAll();
    CStorageManager::Instance().CommitAll();
    // Both parts are needed: a running task alone could be another one, and a closed data file
    // alone does not show that the move has begun.
    started = !d->m_dataFile && d->IsTaskRunning();  // the data file closes as the move starts
    // Sleeps while hold is still in scope. Once the move has started this keeps the lock for 600
    // ms, so the move's first attempts to get it meet a busy lock; before that, 1 ms only paces
    // the loop.
    platform::SleepMs(started ? 600 : 1);
  }
  ASSERT_TRUE(started);
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  // The hook refers to local variables of this test, so it is taken out before they go and before
  // the list is read.
  netseam::InstallPeerHooks({});

  std::lock_guard<std::mutex> hold(heardLock);
  // One move tells exactly two things, in this order: before the file is touched and after it has
  // its new path. A repeated or lost call would change the count.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].event, netseam::FileEvent::kAboutToMove);
  EXPECT_EQ(heard[1].event, netseam::FileEvent::kMoved);
  for (const Heard& h : heard) EXPECT_TRUE(h.locked);
  Locked locked;
  EXPECT_EQ(ReadBytes(DownloadPath() + "/busy.bin"), torrent.Content());
}

TEST_F(DownloadFlow, MultiFileTorrentIsExtractedFileByFile) {
  // 142774 bytes in all: four full pieces of 32768 and a last one of 11702. The 5 bytes of "three"
  // start at 110001, inside piece 3, which also holds the end of two.bin and the start of
  // last.dat. The empty file has no bytes in any piece, yet it must be created.
  const std::vector<FileSpec> files = {
      {"a/one.bin", 40000}, {"empty.txt", 0}, {"a/b/two.bin", 70001}, {"three", 5}, {"last.dat", 32768}};
  TestTorrent torrent(m_root.File("src"), "Album", files, 32768, true);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  std::string dataPath;
  {
    Locked hold;
    dataPath = d->m_dataPath;
  }
  FeedAll(d, torrent.Content(), 16384, Shuffled(BlockCount(torrent.Content(), 32768, 16384), 7));
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));

  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = DownloadPath() + "/Album/" + files[i].path;
    ASSERT_TRUE(platform::FileExists(path)) << path;
    EXPECT_EQ(ReadBytes(path), torrent.FileContent(i)) << path;
  }
  uint64_t total = 0;
  {
    Locked hold;
    // Unlike a single file's move, extraction leaves m_dataPath at the temporary path. The state
    // file's name is still built from it, even though no data file remains there.
    EXPECT_EQ(d->m_dataPath, dataPath);
    EXPECT_TRUE(platform::FileExists(dataPath + ".wd"));
    ASSERT_TRUE(d->ServesFromContent()) << "the extracted files serve the pieces";
    // Every piece reads back from the files as the torrent has it.
    for (uint32_t piece = 0; piece < d->m_pieceCount; ++piece) {
      const uint64_t offset = uint64_t{piece} * 32768;
      // Only the last piece is cut short: 142774 - 4 * 32768 = 11702 bytes. Asking for a full
      // piece there would run past the end of the content.
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(32768, torrent.Content().size() - offset));
      std::string block(length, '\0');
      ASSERT_TRUE(d->ReadContent(offset, block.data(), length)) << piece;
      EXPECT_EQ(block, torrent.Content().substr(offset, length)) << piece;
    }
    total = torrent.Content().size();
  }
  EXPECT_FALSE(platform::FileExists(dataPath)) << "one copy on disk: the data file went once the files were written";
  uint64_t used = 0;
  // Adds up the space of everything under the test's root except the folder the torrent was made
  // from, so a second copy of the content left in any folder would break the limit below.
  for (auto& entry : std::filesystem::recursive_directory_iterator(m_root.Path()))
    if (entry.is_regular_file() && entry.path().string().rfind(m_root.File("src"), 0) != 0) {
      // st_blocks counts units of 512 bytes whatever the file system's block size, so this is the
      // space really taken; st_size would also count holes.
      struct stat st;
      if (::stat(entry.path().c_str(), &st) == 0) used += static_cast<uint64_t>(st.st_blocks) * 512;
    }
  // Besides the content: the state file, the torrent copy, the registry and file system blocks.
  EXPECT_LE(used, total + 64 * 1024) << "content " << total;
  // Closes the list without removing the download, so its state file stays for LoadAll to find.
  DownloadList.CloseAll();

  // The next run: back in the list, completed, every piece still verified without a check.
  DownloadList.LoadAll();
  {
    Locked hold;
    ASSERT_EQ(DownloadList.Count(), 1u);
    CDownload* back = DownloadList.Snapshot()[0];
    EXPECT_TRUE(back->IsCompleted());
    EXPECT_EQ(back->m_dataPath, dataPath);
    EXPECT_EQ(back->m_verifiedPieces, static_cast<int32_t>(back->m_pieceCount));
    EXPECT_TRUE(back->IsActive());
    // The log still holds the first run's lines, so the count also shows that the message did not
    // come before the restart.
    EXPECT_EQ(m_log.Count("no check needed"), 1u);
    EXPECT_TRUE(back->ServesFromContent());
    // A file the user changes is no longer served, and never served wrong.
    WriteBytes(DownloadPath() + "/Album/three", "THREE");
    std::string block(32768, '\0');
    // File 3 is "three", whose replacement has the same 5 bytes of length, so its size alone does
    // not give the change away. Piece 3 is read whole and must fail although two.bin and last.dat,
    // which share it, are untouched.
    const uint32_t threePiece = back->m_torrent.m_files[3].m_firstPiece;
    EXPECT_FALSE(back->ReadContent(uint64_t{threePiece} * 32768, block.data(), 32768));
    EXPECT_EQ(back->GetPieceState(threePiece), kPieceNone) << "its pieces are no longer offered";
    EXPECT_EQ(m_log.Count("No longer serving \"" + DownloadPath() + "/Album/three\" of Album"), 1u);
    EXPECT_TRUE(back->ReadContent(0, block.data(), 32768)) << "the other files still serve";
    // Removed by the user: the data file and the state go, and the next run does not bring it back.
    back->Remove(false);
  }
  // Loading starts from the state files, so with this one gone the next LoadAll has nothing to
  // bring back.
  EXPECT_FALSE(platform::FileExists(dataPath + ".wd"));
  DownloadList.LoadAll();
  EXPECT_EQ(DownloadList.Count(), 0u);
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(platform::FileExists(DownloadPath() + "/Album/" + files[i].path)) << "the user's files stay";
}

// Each case finishes the download, closes the list, changes the file as a user might between two
// runs, and loads the list again. The download always returns as completed; what differs is
// whether its pieces count as verified.
TEST_F(DownloadFlow, ACompletedDownloadComesBackCheckedOrStopped) {
  TestTorrent torrent(m_root.File("src"), "back.bin", {{"back.bin", 70000}}, 16384, false);
  struct Case {
    const char* what;
    // What happens to the finished file while the list is closed. It gets the file's full path.
    std::function<void(const std::string&)> change;
    // Whether all pieces end up verified again after the restart.
    bool completeAfter;
    // A part of the one log line that the restart must write for this case.
    const char* log;
  } cases[] = {
      {"touched", [](const std::string& p) { ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }, true, "Checking back.bin"},
      {"rewritten with other bytes",
       [&](const std::string& p) {
         std::string bytes = torrent.Content();
         // Flips one bit in piece 1 (bytes 16384 to 32767) and keeps the length, so only hashing
         // the content can reveal it.
         bytes[20000] ^= 1;
         WriteBytes(p, bytes);
       },
       false, "Checking back.bin"},
      {"shorter", [&](const std::string& p) { WriteBytes(p, torrent.Content().substr(1)); }, false,
       "no longer the size it had"},
      {"deleted", [](const std::string& p) { platform::DeleteFile(p); }, false, "is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDownload* d = Add(torrent);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(WaitReady(d));
    FeedAll(d, torrent.Content(), 16384);
    // Waits for the move's task as well, so that the path read next is the final one and no task
    // is still at work on the file when the list closes.
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    std::string target;
    {
      Locked hold;
      target = d->m_dataPath;
    }
    DownloadList.CloseAll();
    platform::SleepMs(20);  // a later modification time on every file system
    c.change(target);
    // Cleared after the first run, so the count below covers the restart alone.
    m_log.Clear();
    DownloadList.LoadAll();
    CDownload* back = nullptr;
    {
      Locked hold;
      ASSERT_EQ(DownloadList.Count(), 1u);
      back = DownloadList.Snapshot()[0];
      // Holds in every case, even with the file deleted: a completed download does not turn into a
      // running one because its file has gone wrong.
      EXPECT_TRUE(back->IsCompleted());
    }
    EXPECT_EQ(m_log.Count(c.log), 1u);
    if (c.completeAfter) {
      EXPECT_TRUE(RunUntil([&] { return back->m_verifiedPieces == static_cast<int32_t>(back->m_pieceCount); }));
    } else {
      // The result is left unused because a timeout is the expected outcome. The wait gives a
      // check time to run, so that pieces wrongly taken as verified would be seen below.
      RunUntil([&] { return back->m_verifiedPieces == static_cast<int32_t>(back->m_pieceCount); }, 500);
      Locked hold;
      EXPECT_LT(back->m_verifiedPieces, static_cast<int32_t>(back->m_pieceCount)) << "never offered wrong";
    }
    {
      Locked hold;
      back->Remove(true);
    }
    // Frees the name back.bin for the next case, which would otherwise be moved to a numbered
    // name. In the "deleted" case there is nothing left to delete.
    platform::DeleteFile(target);
  }
}

TEST_F(DownloadFlow, ExtractionNeverLeavesTheDownloadFolder) {
  // A metainfo whose paths climb out (the parser refuses these; a damaged copy must not matter).
  TestTorrent base(m_root.File("src"), "evil", {{"x", 300}, {"y", 200}, {"z", 100}}, 256, true);
  // Changed in place before the download is added, so these paths reach the download without going
  // through the parser.
  CTorrentMeta& meta = base.Meta();
  meta.m_files[0].m_path = "evil\\..\\..\\..\\outside.txt";
  meta.m_files[1].m_path = "\\absolute.txt";
  meta.m_files[2].m_path = "..\\..";
  CDownload* d = Add(base);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  FeedAll(d, base.Content(), 256);
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));

  // The climbing parts are dropped and the rest is kept: "evil\..\..\..\outside.txt" ends up as
  // evil/outside.txt below the download folder. The leading separator of the second path goes the
  // same way.
  EXPECT_EQ(ReadBytes(DownloadPath() + "/evil/outside.txt"), base.FileContent(0));
  EXPECT_EQ(ReadBytes(DownloadPath() + "/absolute.txt"), base.FileContent(1));
  EXPECT_FALSE(platform::FileExists(m_root.File("outside.txt")));
  EXPECT_FALSE(platform::FileExists(m_root.Path() + "/../outside.txt"));
  EXPECT_FALSE(platform::FileExists("/absolute.txt"));
  // Catches files in places the checks above do not name. The third path consists of climbing
  // parts only, so no particular file is expected from it, just that nothing lands outside the
  // known folders.
  size_t outside = 0;
  for (auto& entry : std::filesystem::recursive_directory_iterator(m_root.Path()))
    if (entry.is_regular_file() && entry.path().string().rfind(DownloadPath(), 0) != 0 &&
        entry.path().string().rfind(TempPath(), 0) != 0 && entry.path().string().rfind(m_root.File("src"), 0) != 0 &&
        entry.path().string().rfind(TorrentsPath(), 0) != 0 && entry.path().filename() != "Registry.reg")
      ++outside;
  EXPECT_EQ(outside, 0u);
}

TEST_F(DownloadFlow, MovedNamesStayInsideTheFolderAndFitTheFileSystem) {
  std::string longName;
  // With ".mkv" this makes 604 bytes. The limit on a file name counts bytes, not characters, so
  // 300 characters are far beyond it.
  for (int i = 0; i < 300; ++i) longName += "\xC3\xA9";  // 300 two-byte characters
  longName += ".mkv";
  // clash creates no file here. The long name comes twice, and the second download meets the file
  // that the first one left in the folder, so the last case has to stay last.
  struct Case { std::string display; bool clash; } cases[] = {
      {"..", false}, {".", false}, {"../../escape.bin", false}, {"/etc/passwd", false}, {longName, false}, {longName, true}};
  uint32_t seed = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.substr(0, 20));
    ++seed;
    TestTorrent torrent(m_root.File("src"), "t" + std::to_string(seed), {{"payload", 700}}, 256, false, seed);
    CDownloadRequest request = CDownloadRequest::FromTorrent(torrent.Meta());
    // The torrent keeps its harmless name; only the name the user sees, from which the file name
    // is made, carries the climbing or overlong text.
    request.displayName = c.display;
    CDownload* d = DownloadList.AddDownload(request);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(WaitReady(d));
    {
      Locked hold;
      // 13 is the length of both suffixes: 5 for ".x127" and 8 for ".aborted". The name must leave
      // that much free below the 255 byte limit.
      EXPECT_LE(platform::FileNameOf(d->m_dataPath).size() + 13, 255u) << "room for \".x127\" and \".aborted\"";
    }
    FeedAll(d, torrent.Content(), 256);
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
    Locked hold;
    EXPECT_EQ(platform::FolderOf(d->m_dataPath), DownloadPath());
    EXPECT_LE(platform::FileNameOf(d->m_dataPath).size(), 255u);
    EXPECT_EQ(ReadBytes(d->m_dataPath), torrent.Content());
    if (c.clash) {
      // The number must survive the shortening. If the name were cut after the number was added,
      // the two long names would be the same again.
      EXPECT_NE(platform::FileNameOf(d->m_dataPath).find(" (1)"), std::string::npos);
    }
  }
}

// Four pieces of 1024 bytes. A sends both blocks of piece 1, B those of pieces 0, 2 and 3, and C
// sends nothing but has a transfer open inside piece 1. The failed check must cost A and C their
// place and leave B alone.
TEST_F(DownloadFlow, CorruptPieceIsFetchedAgainAndItsSendersAreDropped) {
  TestTorrent torrent(m_root.File("src"), "data.bin", {{"data.bin", 4096}}, 1024, false);
  CDownload* d = Add(torrent);
  ASSERT_TRUE(WaitReady(d));

  // Sources: A sent part of piece 1, B sent piece 0 only, C is downloading inside piece 1 now.
  struct Busy : CDownloadTransfer {
    // Points to a variable of the test, because the transfer itself may be gone by the time the
    // test looks.
    bool* closed;
    explicit Busy(bool* flag) : closed(flag) {}
    bool Initiate() override { return true; }
    uint32_t GetMeasuredSpeed() const override { return 0; }
    // Claims bytes 1536 to 2047 by the usual overlap test. For piece 1 (1024, 1024) it gives true:
    // 1024 < 2048 and 2048 > 1536. For piece 0 the end, 1024, is not past 1536, and piece 2 starts
    // at 2048, so both give false.
    bool IsDownloadingRange(uint64_t offset, uint64_t length) const override { return offset < 2048 && offset + length > 1536; }
    void Close(int reason) override {
      *closed = true;
      CDownloadTransfer::Close(reason);
    }
  };
  bool busyClosed = false;
  netseam::SetTransferFactory([&](CDownload&, CPeerSource&) { return new Busy(&busyClosed); });
  CPeerSource* a = AddSource(d, 1);
  CPeerSource* b = AddSource(d, 2);
  CPeerSource* c = AddSource(d, 3);
  {
    Locked hold;
    // C must have its transfer before the corrupt piece is checked, since being busy in that range
    // is the only reason to drop it.
    ASSERT_NE(d->CreateTransfer(c), nullptr);
  }
  std::string bad = torrent.Content();
  bad[1500] ^= 0x55;  // inside piece 1
  // at / 1024 is the piece number, so the blocks at 1024 and 1536 come from A and the other six
  // from B.
  for (uint64_t at = 0; at < 4096; at += 512) FeedFrom(d, at / 1024 == 1 ? a : b, bad, at, 512);
  ASSERT_TRUE(RunUntil([&] { return d->GetPieceState(1) == kPieceFailed; }));
  {
    Locked hold;
    // The sources a and c no longer exist from here on, so their pointers must not be used again;
    // the checks go by address instead.
    EXPECT_EQ(d->GetSourceCount(), 1u);
    EXPECT_EQ(d->GetFirstSource(), b);
    EXPECT_TRUE(d->IsFailedURL("btc://10.0.0.1:6881//X/"));
    EXPECT_TRUE(d->IsFailedURL("btc://10.0.0.3:6881//X/"));
    EXPECT_FALSE(d->IsFailedURL("btc://10.0.0.2:6881//X/"));
    EXPECT_TRUE(busyClosed);
    // The first and the last byte of piece 1 are both missing again, while the ranges on either
    // side are still held. Together with the 1024 bytes remaining this shows that exactly one
    // piece was given back.
    EXPECT_TRUE(d->IsRangeMissing(1024, 1));
    EXPECT_TRUE(d->IsRangeMissing(2047, 1));
    EXPECT_FALSE(d->IsRangeMissing(0, 1024));
    EXPECT_FALSE(d->IsRangeMissing(2048, 2048));
    EXPECT_EQ(d->m_dataFile->GetRemaining(), 1024u);
  }
  EXPECT_EQ(m_log.Count("Dropping peer 10.0.0.1 (BitTorrent) for sending corrupted parts of \"data.bin\" (1024-2047)."), 1u);
  EXPECT_EQ(m_log.Count("Dropping peer 10.0.0.3 (BitTorrent)"), 1u);
  EXPECT_EQ(m_log.Count("Dropping peer 10.0.0.2"), 0u);

  // Piece 1 arrives again, intact: it is checked again and the download completes.
  Feed(d, 1024, std::string_view(torrent.Content()).substr(1024, 1024));
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
  EXPECT_EQ(ReadBytes(DownloadPath() + "/data.bin"), torrent.Content());
}

// If the bad half of piece 3 were kept, the good source's block at 3584 would make that piece
// whole. It would then fail its check and the blame would fall on the good source, which had sent
// only correct bytes.
TEST_F(DownloadFlow, ADroppedSendersBlocksOfUnfinishedPiecesDoNotGetTheNextSenderDropped) {
  TestTorrent torrent(m_root.File("src"), "data.bin", {{"data.bin", 4096}}, 1024, false);
  CDownload* d = Add(torrent);
  ASSERT_TRUE(WaitReady(d));
  CPeerSource* bad = AddSource(d, 1);
  CPeerSource* good = AddSource(d, 2);
  std::string inverted = torrent.Content();
  // Every byte differs from the true one, so whatever part the bad source sends is wrong.
  for (char& c : inverted) c = static_cast<char>(~c);
  // Picks the content by the sender: inverted bytes for bad, the true ones for good.
  auto send = [&](CPeerSource* from, uint64_t at, uint64_t length) {
    FeedFrom(d, from, from == bad ? inverted : torrent.Content(), at, length);
  };
  // The bad source sends half of piece 3, then all of piece 1, which fails its check.
  send(bad, 3072, 512);
  send(bad, 1024, 1024);
  ASSERT_TRUE(RunUntil([&] { return d->GetPieceState(1) == kPieceFailed; }));
  {
    Locked hold;
    EXPECT_EQ(d->GetSourceCount(), 1u);
    EXPECT_EQ(d->GetFirstSource(), good);
    EXPECT_TRUE(d->IsRangeMissing(3072, 512)) << "the dropped source's half of piece 3 is fetched again";
  }
  // The good source sends everything: piece 3 is whole only with its own bytes.
  send(good, 3584, 512);
  send(good, 0, 1024);
  send(good, 2048, 1024);
  // The failed piece 1 comes before the missing half of piece 3, so piece 3 stays unfinished until
  // the last call.
  send(good, 1024, 1024);
  send(good, 3072, 512);
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
  EXPECT_EQ(m_log.Count("Dropping peer 10.0.0.2"), 0u);
  EXPECT_EQ(m_log.Count("Dropping peer 10.0.0.1 (BitTorrent)"), 1u);
  EXPECT_EQ(ReadBytes(DownloadPath() + "/data.bin"), torrent.Content());
}

TEST_F(DownloadFlow, SkippedFilesAreNeitherFetchedNorStoredNorExtracted) {
  // skip.bin covers bytes 40000 to 139999. With pieces of 16384 it begins inside piece 2 (32768 to
  // 49151) and ends inside piece 8 (131072 to 147455). The 170000 bytes make 11 pieces, the last
  // of 6160.
  const std::vector<FileSpec> files = {{"a.bin", 40000}, {"skip.bin", 100000}, {"c.bin", 30000}};
  TestTorrent torrent(m_root.File("src"), "Choice", files, 16384, true);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  std::string dataPath;
  {
    Locked hold;
    // Files are numbered from 0, so 3 is one past the last of the three and must be refused.
    EXPECT_FALSE(d->SetFileWanted(3, false)) << "no such file";
    ASSERT_TRUE(d->SetFileWanted(1, false));
    EXPECT_FALSE(d->IsFileWanted(1));
    EXPECT_TRUE(d->IsFileWanted(0));
    // Pieces 3 to 7 hold skip.bin alone; 2 and 8 share bytes with wanted files.
    EXPECT_EQ(d->m_unwanted.Total(), 5u * 16384);
    // 170000 - 81920 = 88080 bytes. This is more than the 70000 of the two wanted files, because
    // the shared pieces count whole.
    EXPECT_EQ(d->GetWantedSize(), 170000u - 5 * 16384);
  }
  ASSERT_TRUE(WaitReady(d));
  {
    Locked hold;
    dataPath = d->m_dataPath;
    EXPECT_EQ(d->GetVolumeRemaining(), 170000u - 5 * 16384) << "the remaining bytes count wanted ones";
    CByteRangeList wanted = d->CopyWantedMissing();
    EXPECT_FALSE(wanted.Overlaps(3 * 16384, 5 * 16384)) << "skipped pieces are never requested";
    // Byte 42768 belongs to skip.bin, yet it is wanted: piece 2 can only be checked against its
    // hash when all of it is there.
    EXPECT_TRUE(wanted.Contains(2 * 16384 + 10000)) << "a shared piece is";
    // The choice is kept in the state file.
    ASSERT_TRUE(d->SaveState(true));
    // Read into a separate object that does not join the list, so the running download is not
    // disturbed.
    std::unique_ptr<CDownload> back = CDownload::LoadState(dataPath + ".wd");
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(back->IsFileWanted(1));
    EXPECT_TRUE(back->IsFileWanted(2));
    EXPECT_EQ(back->m_unwanted.Total(), 5u * 16384);
  }
  // Exactly what a peer would be asked for: the pieces with a wanted byte.
  for (uint32_t piece : {0u, 1u, 2u, 8u, 9u, 10u}) {
    const uint64_t offset = uint64_t{piece} * 16384;
    ASSERT_TRUE(Feed(d, offset, std::string_view(torrent.Content()).substr(offset, 16384)));
  }
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  EXPECT_EQ(ReadBytes(DownloadPath() + "/Choice/a.bin"), torrent.FileContent(0));
  EXPECT_EQ(ReadBytes(DownloadPath() + "/Choice/c.bin"), torrent.FileContent(2));
  EXPECT_FALSE(platform::FileExists(DownloadPath() + "/Choice/skip.bin"));
  struct stat st;
  ASSERT_EQ(::stat(dataPath.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 170000u);
  // The file has its full length of 170000, but the five skipped pieces are holes without blocks.
  // The limit is 88080 bytes plus 8192 for the file system's rounding.
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, 170000u - 5 * 16384 + 8192) << "skipped pieces take no room";
  Locked hold;
  // Completed here means that all wanted pieces are there: 6 of the 11 were fed, so the verified
  // count must stay below the total.
  EXPECT_LT(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
}

TEST_F(DownloadFlow, ASkippedFileWantedAfterCompletionIsFetchedBesideTheWrittenFiles) {
  // Pieces of 16384: a.bin ends inside piece 2 and c.bin starts inside piece 8, the pieces skip.bin
  // shares with them; pieces 3 to 7 hold skip.bin alone.
  const std::vector<FileSpec> files = {{"a.bin", 40000}, {"skip.bin", 100000}, {"c.bin", 30000}};
  struct Case {
    const char* what;
    bool dataFileGone;  // the user deleted the data file kept in the temporary folder
    bool hashPool;
    // 81920 is pieces 3 to 7. Without the data file, skip.bin's parts of the shared pieces are
    // lost too: 9152 bytes in piece 2 and 8928 in piece 8, which brings it to 100000, the whole
    // file.
    uint64_t remaining;  // what the download fetches once the file is wanted again
  } cases[] = {
      {"data file kept: the shared pieces are not fetched again", false, false, 5 * 16384},
      {"data file gone: skip.bin's share of the shared pieces is fetched", true, true, 100000},
  };
  uint32_t seed = 40;
  TrackerLog tracker;
  tracker.Install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tracker.Clear();
    // Both rounds extract into the same folder "Again", so what the first one wrote has to go
    // before the second begins.
    std::filesystem::remove_all(DownloadPath());
    // Stops the pool when the round ends, also when a failed assertion leaves the test early. It
    // runs whether or not this round started the pool.
    struct PoolStop {
      ~PoolStop() { HashPool().Stop(); }
    } poolStop;
    if (c.hashPool) ASSERT_TRUE(HashPool().Start(2));
    TestTorrent torrent(m_root.File("src"), "Again", files, 16384, true, ++seed);
    const std::string& content = torrent.Content();
    CDownload* d = Add(torrent);
    ASSERT_NE(d, nullptr);
    {
      Locked hold;
      ASSERT_TRUE(d->SetFileWanted(1, false));
    }
    ASSERT_TRUE(WaitReady(d));
    for (uint32_t piece : {0u, 1u, 2u, 8u, 9u, 10u}) {
      const uint64_t offset = uint64_t{piece} * 16384;
      ASSERT_TRUE(Feed(d, offset, std::string_view(content).substr(offset, 16384)));
    }
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    EXPECT_FALSE(tracker.Has(TrackerEvent::Completed)) << "not every piece is there";
    const std::string a = DownloadPath() + "/Again/a.bin", b = DownloadPath() + "/Again/skip.bin",
                      cFile = DownloadPath() + "/Again/c.bin";
    ASSERT_FALSE(platform::FileExists(b));
    // Taken before skip.bin is wanted again, to show at the end that a.bin and c.bin were left
    // alone.
    struct stat aBefore, cBefore;
    ASSERT_EQ(::stat(a.c_str(), &aBefore), 0);
    ASSERT_EQ(::stat(cFile.c_str(), &cBefore), 0);
    std::string dataPath;
    {
      Locked hold;
      dataPath = d->m_dataPath;
    }
    if (c.dataFileGone) ASSERT_TRUE(platform::DeleteFile(dataPath));

    {
      Locked hold;
      ASSERT_TRUE(d->SetFileWanted(1, true));
      EXPECT_TRUE(d->IsFileWanted(1));
      EXPECT_FALSE(d->IsCompleted()) << "a download again";
      ASSERT_FALSE(d->IsFinished());
      EXPECT_EQ(d->GetVolumeRemaining(), c.remaining);
      CByteRangeList wanted = d->CopyWantedMissing();
      EXPECT_FALSE(wanted.Overlaps(0, 40000)) << "a.bin is never fetched again";
      EXPECT_FALSE(wanted.Overlaps(140000, 30000)) << "c.bin is never fetched again";
      // Piece 2 needs bytes of both a.bin and skip.bin. The latter exist only in the data file, so
      // the piece stays verified exactly when that file was kept.
      EXPECT_EQ(d->GetPieceState(2) == kPieceVerified, !c.dataFileGone);
      // The files written out go on serving meanwhile.
      std::string block(16384, '\0');
      ASSERT_TRUE(d->ReadContent(0, block.data(), 16384));
      EXPECT_EQ(block, content.substr(0, 16384));
    }
    // Half of it, then a restart: the state file brings back a download that fetches the rest.
    for (uint32_t piece = 2; piece <= 4; ++piece) {
      const uint64_t offset = uint64_t{piece} * 16384;
      Feed(d, offset, std::string_view(content).substr(offset, 16384));
    }
    ASSERT_TRUE(RunUntil([&] { return d->GetPieceState(4) == kPieceVerified && d->GetPieceState(2) == kPieceVerified; }));
    DownloadList.SaveAll(true);  // as the program does when it exits
    DownloadList.CloseAll();
    EXPECT_TRUE(platform::FileExists(a)) << "closing keeps the user's files";
    DownloadList.LoadAll();
    {
      Locked hold;
      ASSERT_EQ(DownloadList.Count(), 1u) << "one download: no completed copy of it comes back";
      d = DownloadList.Snapshot()[0];
      EXPECT_FALSE(d->IsCompleted());
      EXPECT_TRUE(d->IsFileWanted(1));
      // Pieces 5 to 7 are still to come, 49152 bytes. Without the data file, skip.bin's 8928 bytes
      // in piece 8 (131072 to 139999) are missing as well, which makes 58080.
      EXPECT_EQ(d->GetVolumeRemaining(), 3u * 16384 + (c.dataFileGone ? 140000 - 8 * 16384 : 0));
      EXPECT_EQ(d->GetPieceState(3), kPieceVerified);
    }
    ASSERT_TRUE(WaitReady(d));
    for (uint32_t piece = 5; piece <= 8; ++piece) {
      const uint64_t offset = uint64_t{piece} * 16384;
      Feed(d, offset, std::string_view(content).substr(offset, 16384));
    }
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    EXPECT_EQ(ReadBytes(b), torrent.FileContent(1));
    EXPECT_EQ(ReadBytes(a), torrent.FileContent(0));
    EXPECT_EQ(ReadBytes(cFile), torrent.FileContent(2));
    struct stat aAfter, cAfter;
    ASSERT_EQ(::stat(a.c_str(), &aAfter), 0);
    ASSERT_EQ(::stat(cFile.c_str(), &cAfter), 0);
    // The same inode means that a.bin was not replaced by a new file, and the unchanged
    // modification time that it was not written in place either.
    EXPECT_EQ(aAfter.st_ino, aBefore.st_ino);
    EXPECT_EQ(aAfter.st_mtim.tv_sec, aBefore.st_mtim.tv_sec);
    EXPECT_EQ(aAfter.st_mtim.tv_nsec, aBefore.st_mtim.tv_nsec) << "the neighbour files were not written again";
    EXPECT_EQ(cAfter.st_mtim.tv_sec, cBefore.st_mtim.tv_sec);
    EXPECT_EQ(cAfter.st_mtim.tv_nsec, cBefore.st_mtim.tv_nsec);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(DownloadPath() + "/Again"), std::filesystem::directory_iterator()), 3)
        << "no second copy of any file";
    {
      Locked hold;
      EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
      std::string all(content.size(), '\0');
      // One read across all three files, so the joins inside pieces 2 and 8 are covered as well.
      ASSERT_TRUE(d->ReadContent(0, all.data(), static_cast<uint32_t>(all.size())));
      EXPECT_EQ(all, content) << "every piece serves from the three files";
    }
    EXPECT_TRUE(tracker.Has(TrackerEvent::Completed)) << "complete at last";
    {
      Locked hold;
      EXPECT_FALSE(platform::FileExists(d->m_dataPath)) << "one copy on disk: the data file went";
    }
    DownloadList.CloseAll();
    DownloadList.LoadAll();
    {
      Locked hold;
      ASSERT_EQ(DownloadList.Count(), 1u);
      CDownload* back = DownloadList.Snapshot()[0];
      EXPECT_TRUE(back->IsCompleted());
      EXPECT_EQ(back->m_verifiedPieces, static_cast<int32_t>(back->m_pieceCount)) << "back without a check";
      // Empties the list for the next round, which expects to find exactly one download after its
      // own restart.
      back->Remove(false);
    }
  }
}

TEST_F(DownloadFlow, AWrittenFileTheUserChangedIsFetchedAgainButNeverOverwritten) {
  TestTorrent torrent(m_root.File("src"), "Mine", {{"a.bin", 40000}, {"later.bin", 30000}}, 16384, true);
  const std::string& content = torrent.Content();
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  {
    Locked hold;
    ASSERT_TRUE(d->SetFileWanted(1, false));
  }
  ASSERT_TRUE(WaitReady(d));
  // a.bin ends inside piece 2, so these three pieces hold all of it and also the first 9152 bytes
  // of later.bin.
  for (uint32_t piece : {0u, 1u, 2u}) {
    const uint64_t offset = uint64_t{piece} * 16384;
    ASSERT_TRUE(Feed(d, offset, std::string_view(content).substr(offset, 16384)));
  }
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  const std::string a = DownloadPath() + "/Mine/a.bin";
  std::string changed = torrent.FileContent(0);
  // One flipped bit leaves the length at 40000, so the change cannot be noticed by size.
  changed[5] ^= 1;
  WriteBytes(a, changed);
  {
    Locked hold;
    ASSERT_TRUE(d->SetFileWanted(1, true));
    EXPECT_EQ(m_log.Count("No longer reading \"" + a + "\" of Mine"), 1u);
    // All 70000 bytes, shared piece 2 included: nothing fetched before counts as present once
    // a.bin has changed.
    EXPECT_EQ(d->GetVolumeRemaining(), content.size()) << "a.bin's bytes are fetched again, into the data file";
  }
  FeedAll(d, content, 16384);
  // a.bin cannot be put in place: the download stops with an error rather than saying it is
  // complete while the folder holds another a.bin.
  ASSERT_TRUE(RunUntil([&] { return d->IsPaused() && !d->IsTaskRunning(); }));
  EXPECT_EQ(ReadBytes(a), changed) << "the user's file is never overwritten";
  // One file that cannot be placed does not hold back the others: later.bin is written although
  // the download ends in an error.
  EXPECT_EQ(ReadBytes(DownloadPath() + "/Mine/later.bin"), torrent.FileContent(1));
  EXPECT_EQ(m_log.Count("Not writing \"" + a + "\": a file of that name is already there"), 1u);
  Locked hold;
  EXPECT_FALSE(d->IsCompleted());
  EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount)) << "its data is whole, in the data file";
  std::string all(content.size(), '\0');
  ASSERT_TRUE(d->ReadContent(0, all.data(), static_cast<uint32_t>(all.size())));
  EXPECT_EQ(all, content) << "a.bin's pieces serve from the data file, which stays for them";
}

namespace {

// "a" (1000 bytes), 24 bytes of padding, "b" (500 bytes); pieces of 1024. padByte: what the
// torrent's piece table takes the padding to hold.
std::string PaddedTorrent(const std::string& a, const std::string& b, char padByte) {
  // A bencoded string: its length in decimal, a colon and the bytes, so "a" becomes "1:a".
  auto str = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  // The hash as 20 raw bytes, the form in which a torrent's piece table strings its hashes
  // together.
  auto sha = [](const std::string& s) {
    CSHA1 h;
    h.Add(s.data(), s.size());
    SHA1Hash d = h.GetHash();
    return std::string(reinterpret_cast<const char*>(d.data()), 20);
  };
  // 1000 bytes of "a" and 24 of padding fill the first piece of 1024 exactly, so "b" begins at
  // offset 1024 and has the second, short piece to itself.
  const std::string pieces = sha(a + std::string(24, padByte)) + sha(b);
  // The entry with "attr" set to "p" is the padding file. Keys within each dictionary stand in
  // sorted order, as bencoding demands, and the last of the three closing letters ends the file
  // list.
  const std::string files = "l" "d6:lengthi1000e4:pathl" + str("a") + "ee" +
                            "d4:attr1:p6:lengthi24e4:pathl" + str(".pad") + str("24") + "ee" +
                            "d6:lengthi500e4:pathl" + str("b") + "eee";
  return "d4:infod5:files" + files + "4:name" + str("Padded") + "12:piece lengthi1024e6:pieces" + str(pieces) + "ee";
}

} // namespace

TEST_F(DownloadFlow, PaddingIsNeitherFetchedNorWrittenOut) {
  std::string a(1000, '\0'), b(500, '\0');
  // A running pattern rather than one repeated value, so bytes written to the wrong offset or
  // confused with zero padding show up in the comparison.
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7 + 1);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 13 + 5);
  for (char padByte : {'\0', 'x'}) {
    SCOPED_TRACE(padByte == 0 ? "zeros" : "padding that is not zeros");
    CTorrentMeta meta;
    CByteBuffer bytes;
    bytes.Add(PaddedTorrent(a, b, padByte));
    ASSERT_TRUE(meta.LoadBuffer(bytes)) << meta.GetError();
    CDownload* d = DownloadList.AddDownload(CDownloadRequest::FromTorrent(meta));
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(WaitReady(d));
    {
      Locked hold;
      CByteRangeList wanted = d->CopyWantedMissing();
      EXPECT_FALSE(wanted.Overlaps(1000, 24)) << "padding is never asked for";
      // 1000 + 500: the 24 bytes of padding do not count towards what is left to fetch.
      EXPECT_EQ(d->GetVolumeRemaining(), 1500u);
    }
    // What peers are asked for: the files' bytes alone.
    ASSERT_TRUE(Feed(d, 0, a));
    ASSERT_TRUE(Feed(d, 1024, b));
    // With zeros the first piece passes its check at once, though nobody sent the padding. With
    // 'x' the hash does not match until the real padding arrives.
    if (padByte != 0) {
      // The piece fails with zeros; the padding is then asked for like any other bytes.
      ASSERT_TRUE(RunUntil([&] { return m_log.Count("fetching padding from peers") == 1; }));
      {
        Locked hold;
        EXPECT_TRUE(d->CopyWantedMissing().Overlaps(1000, 24));
      }
      // Sends the whole first piece, since its failed check gave up the bytes of "a" along with
      // the assumed zeros.
      ASSERT_TRUE(Feed(d, 0, a + std::string(24, padByte)));
    }
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    EXPECT_EQ(ReadBytes(DownloadPath() + "/Padded/a"), a);
    EXPECT_EQ(ReadBytes(DownloadPath() + "/Padded/b"), b);
    EXPECT_FALSE(platform::FileExists(DownloadPath() + "/Padded/.pad")) << "padding is never written out";
    {
      Locked hold;
      // Both pieces count as verified in either round, the first one with its padding included.
      EXPECT_EQ(d->m_verifiedPieces, 2);
      d->Remove(true);
    }
    // The second round writes the same names, and a file already in place would not be
    // overwritten.
    std::filesystem::remove_all(DownloadPath() + "/Padded");
    // The second round waits for its padding message to be counted exactly once, so it starts with
    // an empty log.
    m_log.Clear();
  }
}
