// Seeding data that is already on disk: the worker finds a torrent's files, checks every piece
// and adds the seed served from those files, all with real files in a temporary root.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "DownloadTestSupport.h"
#include "app/SettingsStore.h"
#include "downloads/HashPool.h"
#include "downloads/SeedingWorker.h"
#include "meta/HashText.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"

using namespace dltest;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

constexpr int kWaitPolls = 600;  // 60 s at most for a worker

// Shared steps for the worker tests: place a torrent's content where the worker will look, run the
// worker to its end, then check the list. Content can go beside the .torrent file or into the
// download folder, and the tests choose between them to steer the search.
class Seeding : public DownloadTest {
 protected:
  // The folder the .torrent files are written to (T).
  std::string TorrentFolder() const { return m_root.File("mine"); }

  // Writes each file of a torrent under `folder` at its entry path ("name/sub/file").
  void PlaceFiles(TestTorrent& torrent, const std::string& folder) {
    for (size_t i = 0; i < torrent.Meta().m_files.size(); ++i)
      WriteBytes(platform::JoinInside(folder, torrent.Meta().m_files[i].m_path), torrent.FileContent(i));
  }
  // The path where PlaceFiles put the entry with this index, for tests that change or delete it
  // afterwards.
  std::string EntryFile(TestTorrent& torrent, const std::string& folder, size_t index) {
    return platform::JoinInside(folder, torrent.Meta().m_files[index].m_path);
  }
  // The path comes from the info hash alone. The file is not expected to exist, yet a multi-file
  // seed still carries this path as its data path.
  std::string ShareFile(TestTorrent& torrent) { return CSeedingWorker::ShareFilePath(torrent.Meta().m_infoHash); }

  // Runs a worker to its end; false when it could not start or did not end in time.
  bool RunToEnd(CSeedingWorker& worker) { return worker.Start() && worker.Wait(kWaitPolls) && worker.IsFinished(); }

  // The seed in the list: one completed, seeding download served from dataPath with every piece verified.
  void ExpectSeed(TestTorrent& torrent, const std::string& dataPath) {
    // The lock is held to the end because the download pointer belongs to the list. A failed
    // ASSERT leaves this helper but not the calling test.
    Locked hold;
    ASSERT_EQ(DownloadList.Count(), 1u);
    CDownload* d = DownloadList.FindByInfoHash(torrent.Meta().m_infoHash);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->m_seeding);
    EXPECT_TRUE(d->IsCompleted());
    EXPECT_TRUE(d->IsFinished());
    EXPECT_EQ(d->m_dataPath, dataPath);
    EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(torrent.Meta().m_pieceCount));
    EXPECT_EQ(d->PieceStates(), std::vector<uint8_t>(torrent.Meta().m_pieceCount, kPieceVerified));
  }
};

// The check of a multi-file torrent reads its files front to back on the worker's thread, or on the
// hash pool's workers when the pool runs: the same seed, the same messages, the same cancel.
class SeedingEitherWay : public Seeding, public testing::WithParamInterface<bool> {
 protected:
  // The parameter chooses whether the hash pool has workers. With false the pool is never started,
  // and the check stays on the worker's own thread.
  void SetUp() override {
    Seeding::SetUp();
    if (GetParam()) ASSERT_TRUE(HashPool().Start(3));
  }
  // The pool threads stop before the base fixture is torn down. Stop is also called when the pool
  // was never started.
  void TearDown() override {
    HashPool().Stop();
    Seeding::TearDown();
  }
};

} // namespace

// The second argument names the variants in the test output, so a failure shows which way of
// checking broke.
INSTANTIATE_TEST_SUITE_P(Check, SeedingEitherWay, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "OnThePool" : "InOrder"; });

// The table fixes the search order: the full entry path in D, then in T, then the bare file name
// in D, then in T. Each of the first four cases takes away the previous winner, so the next
// candidate must be found.
TEST(SeedingLocate, CandidatesInOrderAndNeverOutsideTheirFolders) {
  testing_support::TestRoot root;
  const std::string d = root.File("D"), t = root.File("T");
  // This file lies where a followed parent step from D or T would lead, so an escape would show up
  // as a found path instead of an empty one.
  WriteBytes(root.File("secret"), "outside both folders");
  struct Case {
    const char* entry;
    std::vector<std::string> files;  // created under the root
    std::string expected;            // relative to the root, "" = not found
  } cases[] = {
      {"tor\\a.bin", {"D/tor/a.bin", "T/tor/a.bin", "D/a.bin", "T/a.bin"}, "D/tor/a.bin"},
      {"tor\\a.bin", {"T/tor/a.bin", "D/a.bin", "T/a.bin"}, "T/tor/a.bin"},
      {"tor\\a.bin", {"D/a.bin", "T/a.bin"}, "D/a.bin"},
      {"tor\\a.bin", {"T/a.bin"}, "T/a.bin"},
      {"tor\\a.bin", {}, ""},
      {"single.iso", {"T/single.iso"}, "T/single.iso"},
      {"tor\\a.bin", {"D/tor/a.bin/inner"}, ""},  // a folder is not the file
      {"..\\secret", {}, ""},
      {"..\\..\\secret", {}, ""},
      {"tor\\..\\..\\secret", {}, ""},
      {"..", {}, ""},
      {"..\\secret", {"T/secret"}, "T/secret"},  // the parent step is dropped, not followed
  };
  for (const Case& c : cases) {
    // Both folders are emptied for every case, or a file from an earlier case could win the
    // search.
    std::filesystem::remove_all(d);
    std::filesystem::remove_all(t);
    platform::CreateFolders(d);
    platform::CreateFolders(t);
    for (const std::string& f : c.files) WriteBytes(root.File(f), "x");
    // The torrent's folder is passed before the download folder, although the download folder is
    // searched first.
    std::string found = CSeedingWorker::LocateEntry(c.entry, t, d);
    EXPECT_EQ(found, c.expected.empty() ? "" : root.File(c.expected)) << c.entry;
  }
}

// The piece length 49152 does not divide 1048576: 21 pieces end at 1032192, and the next one
// crosses that mark. The file makes 107 pieces, the last one 32891 bytes long, so a short final
// piece is checked too.
TEST_F(Seeding, SingleFileBesideTheTorrentIsCheckedAcrossChunksAndSeededFromItself) {
  // Over two chunks, with pieces that straddle the chunk boundaries.
  TestTorrent torrent(TorrentFolder(), "big.bin", {{"big.bin", 5 * 1048576 + 123}}, 49152, false);
  PlaceFiles(torrent, TorrentFolder());
  // The observer can run on the worker's thread while the test thread reads the vectors later, so
  // both sides take this lock. The vectors are declared before the worker and therefore outlive
  // it.
  std::mutex lock;
  std::vector<uint32_t> progress;
  std::vector<CSeedingWorker::Notice> notices;
  CSeedingWorker worker(torrent.TorrentPath());
  // Set before Start, so that the first notice cannot be missed.
  worker.SetObserver([&](CSeedingWorker::Notice n) {
    std::lock_guard<std::mutex> hold(lock);
    notices.push_back(n);
    if (n == CSeedingWorker::Notice::Progress) progress.push_back(worker.GetProgress());
  });
  ASSERT_TRUE(RunToEnd(worker)) << worker.GetMessage();
  EXPECT_EQ(worker.GetStatus(), CSeedingWorker::Status::Succeeded) << worker.GetMessage();
  EXPECT_EQ(worker.GetName(), "big.bin");
  EXPECT_EQ(worker.GetProgress(), CSeedingWorker::kProgressScale);
  EXPECT_EQ(worker.GetDataPath(), TorrentFolder() + "/big.bin");
  ExpectSeed(torrent, TorrentFolder() + "/big.bin");
  EXPECT_EQ(ReadBytes(TorrentFolder() + "/big.bin"), torrent.Content()) << "the user's file is left as it was";
  EXPECT_FALSE(platform::FileExists(ShareFile(torrent))) << "no share file for a single file";

  // The worker has ended, but the vectors are still read under the same lock that the observer
  // uses.
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_GE(progress.size(), 3u) << "one notice per chunk that moves the per-mille value";
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Sorted and without equal neighbours means that the values rise strictly.
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end()) << "only changes are reported";
  EXPECT_EQ(progress.back(), CSeedingWorker::kProgressScale);
  EXPECT_EQ(notices.back(), CSeedingWorker::Notice::Succeeded);
}

// With pieces of 32768 bytes, a.bin ends at 100000 inside piece 3, which also holds the single
// byte of sub/b.bin and the start of c.bin. That one piece has to be put together from three
// files.
TEST_P(SeedingEitherWay, MultiFileIsSeededFromItsFilesWithoutACopy) {
  // Files that start and end inside pieces, an empty one, and one found only by its name.
  TestTorrent torrent(TorrentFolder(), "multi",
                      {{"a.bin", 100000}, {"empty.txt", 0}, {"sub/b.bin", 1}, {"sub/deeper/c.bin", 2300000}}, 32768,
                      true, 7);
  PlaceFiles(torrent, DownloadPath());
  // Takes sub/b.bin out of the download folder and puts it directly beside the torrent, so that
  // neither folder holds it under its full entry path.
  platform::DeleteFile(EntryFile(torrent, DownloadPath(), 2));
  WriteBytes(TorrentFolder() + "/b.bin", torrent.FileContent(2));
  CSeedingWorker worker(torrent.TorrentPath());
  ASSERT_TRUE(RunToEnd(worker)) << worker.GetMessage();
  ASSERT_EQ(worker.GetStatus(), CSeedingWorker::Status::Succeeded) << worker.GetMessage();
  EXPECT_EQ(ShareFile(torrent), TempPath() + "/" + HashToHex(torrent.Meta().m_infoHash.data()));
  // One file lies beside the torrent and the others in the download folder, so the nearest folder
  // above all of them is the root.
  EXPECT_EQ(worker.GetDataPath(), m_root.Path()) << "the folder holding every file it found";
  ExpectSeed(torrent, ShareFile(torrent));
  EXPECT_FALSE(platform::FileExists(ShareFile(torrent))) << "no share file";
  // No copy anywhere: the temporary folder holds the seed's state and nothing of the content.
  uint64_t temp = 0;
  for (auto& entry : std::filesystem::recursive_directory_iterator(TempPath())) {
    struct stat st;
    // Counts allocated blocks of 512 bytes, not file lengths, so a sparse file weighs only what it
    // really occupies.
    if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) temp += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  // The content is about 2.4 million bytes, so a copy would go far past this limit while the
  // seed's state fits below it.
  EXPECT_LT(temp, 64u * 1024) << "the temporary folder takes no room for the content";

  const std::string& content = torrent.Content();
  // Held to the end of the test, because the download pointer and the reads through it below
  // depend on the list staying as it is.
  Locked hold;
  CDownload* d = DownloadList.FindByInfoHash(torrent.Meta().m_infoHash);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->ServesFromContent());
  std::string all(content.size(), '\0');
  ASSERT_TRUE(d->ReadContent(0, all.data(), static_cast<uint32_t>(all.size())));
  EXPECT_EQ(all, content) << "every piece reads from the user's files";
  // A file changed under the seed is no longer served, and never served wrong; the rest still is.
  std::string changed = torrent.FileContent(0);
  // Flipping one bit keeps the length at 100000, so the size alone cannot reveal the change.
  changed[10] ^= 1;
  WriteBytes(EntryFile(torrent, DownloadPath(), 0), changed);
  std::string block(32768, '\0');
  // The read that meets the changed file has to fail, and that also takes piece 0 back from
  // verified to none.
  EXPECT_FALSE(d->ReadContent(0, block.data(), 32768));
  EXPECT_EQ(d->GetPieceState(0), kPieceNone) << "its pieces are no longer offered";
  EXPECT_EQ(m_log.Count("No longer serving \"" + EntryFile(torrent, DownloadPath(), 0) + "\" of multi"), 1u);
  // The last piece starts at 73 * 32768 = 2392064 and is 7937 bytes long. It lies wholly in c.bin,
  // which was not touched, so it must still be served.
  const uint64_t last = uint64_t{torrent.Meta().m_pieceCount - 1} * 32768;
  ASSERT_TRUE(d->ReadContent(last, block.data(), static_cast<uint32_t>(content.size() - last)));
  EXPECT_EQ(block.substr(0, content.size() - last), content.substr(last));
  EXPECT_EQ(ReadBytes(EntryFile(torrent, DownloadPath(), 0)), changed) << "the user's file is left as it is";
}

// Each case places good files, spoils them in one way and compares the exact message. The
// multi-file content runs a.bin 0..69999, sub/b.bin 70000..109999, c.bin 110000..110008, in pieces
// of 16384.
TEST_P(SeedingEitherWay, BadDataFailsWithItsMessageAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    bool multi;
    // Changes the placed files; returns the message expected.
    std::function<std::string(TestTorrent&)> spoil;
  } cases[] = {
      {"a multi-file entry of the wrong size", true,
       [this](TestTorrent& t) {
         WriteBytes(EntryFile(t, DownloadPath(), 1), t.FileContent(1) + "!");
         // One byte apart rounds alike: the byte counts tell them apart.
         return std::string("This torrent includes the file \"spoilt/sub/b.bin\" which should be 40000 bytes, but your "
                            "version of the file is 40001 bytes.");
       }},
      {"a multi-file entry of half its size", true,
       [this](TestTorrent& t) {
         // These two sizes differ once rounded, so the message uses the formatted volumes instead
         // of plain byte counts.
         WriteBytes(EntryFile(t, DownloadPath(), 1), t.FileContent(1).substr(0, 20000));
         return "This torrent includes the file \"spoilt/sub/b.bin\" which should be " + Settings.FormatVolume(40000) +
                ", but your version of the file is " + Settings.FormatVolume(20000) + ".";
       }},
      {"a multi-file entry that is missing", true,
       [this](TestTorrent& t) {
         platform::DeleteFile(EntryFile(t, DownloadPath(), 2));
         return std::string("This torrent includes the file \"spoilt/c.bin\", but can not be found.");
       }},
      {"a multi-file entry with one wrong byte", true,
       [this](TestTorrent& t) {
         // The middle of sub/b.bin is content byte 90000, in piece 5 (81920 to 98303). That piece
         // lies wholly inside the file, so there is no doubt which file to name.
         std::string bytes = t.FileContent(1);
         bytes[bytes.size() / 2] ^= 0x20;
         WriteBytes(EntryFile(t, DownloadPath(), 1), bytes);
         return std::string("An error was detected in the file \"spoilt/sub/b.bin\".");
       }},
      {"a wrong byte in a piece that ends in the next file", true,
       [this](TestTorrent& t) {
         // The damage is in a.bin, but the message names sub/b.bin: a piece that spans files is
         // blamed on the file in which it ends.
         std::string bytes = t.FileContent(0);
         bytes[69000] ^= 1;  // piece 4 runs from 65536 into sub/b.bin
         WriteBytes(EntryFile(t, DownloadPath(), 0), bytes);
         return std::string("An error was detected in the file \"spoilt/sub/b.bin\".");
       }},
      {"a wrong byte in the first file and the last one missing: the first failure counts", true,
       [this](TestTorrent& t) {
         // Byte 100 is in piece 0, wholly inside a.bin. Its error has to win over the missing
         // c.bin, which comes later in file order, also when the pool checks pieces out of order.
         std::string bytes = t.FileContent(0);
         bytes[100] ^= 1;
         WriteBytes(EntryFile(t, DownloadPath(), 0), bytes);
         platform::DeleteFile(EntryFile(t, DownloadPath(), 2));
         return std::string("An error was detected in the file \"spoilt/a.bin\".");
       }},
      {"a wrong byte in the last file and the second of the wrong size", true,
       [this](TestTorrent& t) {
         // The wrong size of sub/b.bin comes first in file order, so it is reported although the
         // content of c.bin is damaged as well.
         std::string bytes = t.FileContent(2);
         bytes[0] ^= 1;
         WriteBytes(EntryFile(t, DownloadPath(), 2), bytes);
         WriteBytes(EntryFile(t, DownloadPath(), 1), t.FileContent(1) + "!");
         return std::string("This torrent includes the file \"spoilt/sub/b.bin\" which should be 40000 bytes, but your "
                            "version of the file is 40001 bytes.");
       }},
      {"a single file one byte longer", false,
       [this](TestTorrent& t) {
         // A single file with a wrong length gets the general error with its full path on disk,
         // not the message with two sizes that a multi-file entry gets.
         WriteBytes(EntryFile(t, DownloadPath(), 0), t.Content() + "x");
         return "An error was detected in the file \"" + EntryFile(t, DownloadPath(), 0) + "\".";
       }},
      {"a single file one byte shorter", false,
       [this](TestTorrent& t) {
         // Cutting off the first byte shortens the file and also shifts all the content after it.
         WriteBytes(EntryFile(t, DownloadPath(), 0), t.Content().substr(1));
         return "An error was detected in the file \"" + EntryFile(t, DownloadPath(), 0) + "\".";
       }},
      {"a single file whose last byte is wrong", false,
       [this](TestTorrent& t) {
         // The size 70001 is four full pieces and 4465 bytes more, so this byte is seen only if
         // the short last piece is checked to its end.
         std::string bytes = t.Content();
         bytes.back() ^= 1;
         WriteBytes(EntryFile(t, DownloadPath(), 0), bytes);
         return "An error was detected in the file \"" + EntryFile(t, DownloadPath(), 0) + "\".";
       }},
      {"a single file that is missing", false,
       [this](TestTorrent& t) {
         // No path was found that could be named, so the message falls back to the entry name from
         // the torrent.
         platform::DeleteFile(EntryFile(t, DownloadPath(), 0));
         return std::string("This torrent includes the file \"spoilt\", but can not be found.");
       }},
  };
  // A new seed for each case gives different content, and so a different info hash and share path.
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FileSpec> files = c.multi ? std::vector<FileSpec>{{"a.bin", 70000}, {"sub/b.bin", 40000}, {"c.bin", 9}}
                                          : std::vector<FileSpec>{{"spoilt", 70001}};
    // The cases reuse the same file names, so files from the previous case would otherwise still
    // be found here.
    std::filesystem::remove_all(DownloadPath());
    TestTorrent torrent(TorrentFolder(), "spoilt", files, 16384, c.multi, ++seed);
    PlaceFiles(torrent, DownloadPath());
    // Must run after PlaceFiles, because it changes the placed files, and before the worker
    // starts.
    const std::string expected = c.spoil(torrent);
    // Noted before the run, so that the check afterwards compares with the earlier state instead
    // of assuming that no such file was there.
    const bool shareExisted = platform::FileExists(ShareFile(torrent));
    CSeedingWorker worker(torrent.TorrentPath());
    ASSERT_TRUE(RunToEnd(worker));
    EXPECT_EQ(worker.GetStatus(), CSeedingWorker::Status::Failed);
    EXPECT_EQ(worker.GetMessage(), expected);
    EXPECT_EQ(DownloadList.Count(), 0u) << "nothing was added";
    EXPECT_EQ(platform::FileExists(ShareFile(torrent)), shareExisted) << "only a share file of ours is deleted";
    platform::DeleteFile(ShareFile(torrent));
  }
}

TEST_F(Seeding, ATorrentAlreadyListedIsRefusedBeforeAnyFileIsRead) {
  TestTorrent torrent(TorrentFolder(), "listed", {{"a.bin", 50000}, {"b.bin", 20000}}, 16384, true);
  // No data anywhere: the refusal must come before the worker looks for it.
  ASSERT_NE(Add(torrent), nullptr);
  CSeedingWorker worker(torrent.TorrentPath());
  // The refusal comes from Start itself, so there is no thread to wait for and the message can be
  // read at once.
  EXPECT_FALSE(worker.Start());
  EXPECT_EQ(worker.GetStatus(), CSeedingWorker::Status::Failed);
  EXPECT_EQ(worker.GetMessage(), "The torrent \"listed\" is already on the download list.");
  EXPECT_FALSE(platform::FileExists(ShareFile(torrent)));
  EXPECT_EQ(DownloadList.Count(), 1u);
  Locked hold;
  // The listed entry must remain the ordinary download it was and not be turned into a seed.
  EXPECT_FALSE(DownloadList.FindByInfoHash(torrent.Meta().m_infoHash)->m_seeding);
}

// Covers the gap between the early check in Start, which passes here, and the moment when the
// finished check wants to add its seed.
TEST_F(Seeding, ATorrentListedWhileCheckingIsRefusedWhenTheSeedWouldBeAdded) {
  TestTorrent torrent(TorrentFolder(), "racing", {{"a.bin", 50000}, {"b.bin", 20000}}, 16384, true);
  PlaceFiles(torrent, DownloadPath());
  CSeedingWorker worker(torrent.TorrentPath());
  {
    Locked hold;  // the worker checks everything, then waits here to add the seed
    ASSERT_TRUE(worker.Start());
    // Full progress means the checking is over and just the adding is left. The loop gives up
    // after 3000 sleeps of 1 ms, so a stuck worker fails the test instead of hanging it.
    for (int i = 0; i < 3000 && worker.GetProgress() < CSeedingWorker::kProgressScale; ++i) platform::SleepMs(1);
    ASSERT_EQ(worker.GetProgress(), CSeedingWorker::kProgressScale);
    // Added while the lock is still held, so the download is listed before the worker can get in.
    // The worker's own wait for the list is limited, so this block must not take long.
    ASSERT_NE(Add(torrent), nullptr);
  }
  // Outside the block on purpose: with the lock still held, the worker could not reach the list to
  // find the duplicate.
  ASSERT_TRUE(worker.Wait(kWaitPolls));
  EXPECT_EQ(worker.GetStatus(), CSeedingWorker::Status::Failed);
  EXPECT_EQ(worker.GetMessage(), "The torrent \"racing\" is already on the download list.");
  EXPECT_FALSE(platform::FileExists(ShareFile(torrent)));
  EXPECT_EQ(DownloadList.Count(), 1u);
}

TEST_F(Seeding, ABusyDownloadListFailsTheSeedWithAMessage) {
  TestTorrent torrent(TorrentFolder(), "busy", {{"busy", 30000}}, 16384, false);
  PlaceFiles(torrent, DownloadPath());
  CSeedingWorker worker(torrent.TorrentPath());
  // Two signals between threads: holding tells the worker that the list is taken, release tells
  // the holder to let it go.
  std::atomic<bool> holding{false}, release{false};
  // The worker's first progress notice comes before it adds the seed: it waits there until
  // another thread holds the download list, and that thread keeps it past the worker's limit.
  worker.SetObserver([&](CSeedingWorker::Notice n) {
    // Other notices pass without waiting. The limit of 5000 sleeps keeps the worker from hanging
    // if the holder never gets the lock.
    for (int i = 0; n == CSeedingWorker::Notice::Progress && i < 5000 && !holding.load(); ++i) platform::SleepMs(1);
  });
  ASSERT_TRUE(worker.Start());
  // Begun after Start has returned, because Start looks at the list itself to refuse a torrent
  // that is already on it.
  std::thread holder([&] {
    Locked hold;
    holding.store(true);
    while (!release.load()) platform::SleepMs(10);
  });
  // An EXPECT, not an ASSERT: leaving the test here would skip the release and the join, and
  // destroying a thread that is still joinable ends the whole process.
  EXPECT_TRUE(worker.Wait(kWaitPolls));
  release.store(true);
  holder.join();
  EXPECT_EQ(worker.GetStatus(), CSeedingWorker::Status::Failed);
  EXPECT_EQ(worker.GetMessage(), "An unknown error occurred while trying to seed \"busy\".");
  EXPECT_EQ(DownloadList.Count(), 0u);
}

// Six megabytes in two files leave plenty to check after the first progress notice, so the cancel
// arrives in the middle of the work.
TEST_P(SeedingEitherWay, CancelDuringTheCheckAddsNothing) {
  TestTorrent torrent(TorrentFolder(), "cancelled", {{"a.bin", 3 * 1048576}, {"b.bin", 3 * 1048576}}, 65536, true);
  PlaceFiles(torrent, DownloadPath());
  CSeedingWorker worker(torrent.TorrentPath());
  worker.SetObserver([&](CSeedingWorker::Notice n) {
    // The first chunk of the first file is checked: press Cancel once.
    if (n == CSeedingWorker::Notice::Progress && !worker.CancelRequested()) worker.Cancel();
  });
  // A cancelled worker must still end within the time limit and count as finished.
  ASSERT_TRUE(RunToEnd(worker));
  EXPECT_TRUE(worker.CancelRequested());
  // A cancelled run ends as Failed, just like bad data; CancelRequested is what tells the two
  // apart.
  EXPECT_EQ(worker.GetStatus(), CSeedingWorker::Status::Failed);
  EXPECT_LT(worker.GetProgress(), CSeedingWorker::kProgressScale);
  EXPECT_FALSE(platform::FileExists(ShareFile(torrent)));
  EXPECT_EQ(DownloadList.Count(), 0u);
}

TEST_F(Seeding, ATorrentThatCannotBeLoadedIsRefused) {
  // The text opens a bencoded dictionary and stops after its first key, so the loader runs out of
  // input.
  WriteBytes(TorrentFolder() + "/broken.torrent", "d8:announce");
  CSeedingWorker worker(TorrentFolder() + "/broken.torrent");
  EXPECT_FALSE(worker.Start());
  EXPECT_EQ(worker.GetStatus(), CSeedingWorker::Status::Failed);
  // The comparison is exact, including the space after the final full stop.
  EXPECT_EQ(worker.GetMessage(), "Error loading the torrent file \"" + TorrentFolder() + "/broken.torrent\". ");
  // The failed first attempt uses the worker up, so a retry needs a new one.
  EXPECT_FALSE(worker.Start()) << "a worker runs once";
}
