// Piece checks on the hash pool's worker threads: the pool's own answers, and downloads whose
// pieces are checked there while the caller (the pump) goes on without waiting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "DownloadTestSupport.h"
#include "downloads/ContentPieceSource.h"
#include "downloads/HashPool.h"
#include "downloads/PieceCheck.h"
#include "downloads/SeedingWorker.h"
#include "meta/SHA1.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"

using namespace dltest;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

// Uses the engine's own SHA-1 directly on bytes in memory, so an expected hash never depends on
// the pool or on what a file holds.
SHA1Hash HashOf(std::string_view bytes) {
  CSHA1 sha;
  sha.Add(bytes.data(), bytes.size());
  return sha.GetHash();
}

// Flips one bit of the byte at offset in a file.
void Flip(const std::string& path, size_t offset) {
  // The whole file is read and written back with the same size, so only its bytes and its times
  // change. An offset past the end throws from at() instead of growing the file.
  std::string bytes = ReadBytes(path);
  bytes.at(offset) ^= 1;
  WriteBytes(path, bytes);
}

// The descriptor is wrapped in a shared object because several jobs may read through the same one,
// each at its own offset.
std::shared_ptr<CHashPool::File> OpenForReading(const std::string& path) {
  return std::make_shared<CHashPool::File>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Each test begins with a stopped pool and starts it with the number of workers it needs. The pool
// is reached through one global accessor, so whatever a test leaves held or queued would otherwise
// carry over to the next.
class HashPoolTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // A pool that is already running refuses Start, which would fail the first assertion of the
    // tests.
    HashPool().Stop();
  }
  void TearDown() override {
    // The workers end first, while the fixture's folders and downloads are still there.
    HashPool().Stop();
    DownloadTest::TearDown();
  }
};

} // namespace

// Submits jobs whose answers are known beforehand, then checks what happens to jobs whose owner
// leaves and to jobs still queued when the pool stops.
TEST_F(HashPoolTest, AnswersEachJobWithWhetherItsBytesHaveTheirHash) {
  std::string content(3 * 300000 + 7, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  const std::string path = m_root.File("content.bin");
  WriteBytes(path, content);
  ASSERT_TRUE(HashPool().Start(3));
  EXPECT_FALSE(HashPool().Start(2)) << "already running";
  const uint64_t owner = HashPool().Register();
  ASSERT_NE(owner, 0u);

  // Ranges longer than one read chunk, a short last one, a wrong hash and a range past the end.
  struct Case {
    // The first three ranges cover the 900007 bytes exactly. The fourth repeats the second with a
    // spoiled hash, and the last asks for bytes up to 1000000, which is 99993 past the end.
    uint64_t offset, length;
    bool corrupt;
    bool match;
  } cases[] = {{0, 300000, false, true},      {300000, 300000, false, true}, {600000, 300007, false, true},
               {300000, 300000, true, false}, {600000, 400000, false, false}};
  auto file = OpenForReading(path);
  for (size_t i = 0; i < std::size(cases); ++i) {
    CHashPool::Job job;
    job.file = file;
    job.offset = cases[i].offset;
    job.length = cases[i].length;
    // substr stops at the end of the content, so the job past the end carries the hash of the
    // 300007 bytes that do exist. It must still fail, because the file cannot give the 400000
    // bytes asked for.
    job.expected = HashOf(std::string_view(content).substr(cases[i].offset, cases[i].length));
    if (cases[i].corrupt) job.expected[0] ^= 1;
    // Three workers may finish in any order, so the ticket is what leads from an answer back to
    // its case: ticket 103 is cases[3].
    job.ticket = 100 + i;
    ASSERT_TRUE(HashPool().Submit(owner, std::move(job)));
  }
  file.reset();  // the jobs keep the descriptor open
  std::vector<CHashPool::Result> results;
  // Answers may come in several batches. The number of waits is bounded, so a lost answer fails
  // the count below instead of hanging the test.
  for (int i = 0; i < 100 && results.size() < std::size(cases); ++i)
    for (const CHashPool::Result& r : HashPool().WaitResults(owner, 100)) results.push_back(r);
  ASSERT_EQ(results.size(), std::size(cases));
  EXPECT_EQ(HashPool().Outstanding(owner), 0u);
  for (const CHashPool::Result& r : results) {
    SCOPED_TRACE(r.ticket);
    // Both bounds are asserted before the ticket is used as an index, so a wrong ticket ends the
    // test rather than reading outside the array.
    ASSERT_GE(r.ticket, 100u);
    ASSERT_LT(r.ticket, 100 + std::size(cases));
    EXPECT_EQ(r.match, cases[r.ticket - 100].match);
  }

  // A forgotten owner gets nothing, and nothing is taken for it any more.
  HashPool().SetHeld(true);
  // No expected hash is set, since no answer to this job is ever looked at. It is passed by copy
  // below because it is submitted again later.
  CHashPool::Job job;
  job.file = OpenForReading(path);
  job.length = 10;
  ASSERT_TRUE(HashPool().Submit(owner, job));
  HashPool().Unregister(owner);
  HashPool().SetHeld(false);
  EXPECT_FALSE(HashPool().Submit(owner, job));
  EXPECT_TRUE(HashPool().Take(owner).empty());

  // Stopping with queued jobs ends the workers; a stopped pool takes nothing.
  const uint64_t other = HashPool().Register();
  // Holding the workers keeps the 50 jobs from being worked off, so Stop has to end the threads
  // with a full queue.
  HashPool().SetHeld(true);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(HashPool().Submit(other, job));
  HashPool().Stop();
  EXPECT_FALSE(HashPool().IsRunning());
  // 0 is the answer for no owner, which is why the first registration was checked against it.
  EXPECT_EQ(HashPool().Register(), 0u);
  EXPECT_FALSE(HashPool().Submit(other, job));
}

// Runs whole downloads through the pool, first with the workers held to see the waiting state,
// then released to see them complete.
TEST_F(HashPoolTest, DownloadsCompleteWithEveryPieceCheckedByThePool) {
  ASSERT_TRUE(HashPool().Start(3));
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t pieceLength;
    // The first case has 196 pieces of two blocks, the last piece only 320 bytes (200000 - 195 *
    // 1024). The second has 4 pieces, the last of 5 bytes.
    uint32_t block;
  } cases[] = {{"many pieces.bin", 200000, 1024, 512}, {"short last.bin", 3 * 16384 + 5, 16384, 4096}};
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTorrent torrent(m_root.File("src"), c.name, {{c.name, c.size}}, c.pieceLength, false, ++seed);
    CDownload* d = Add(torrent);
    ASSERT_TRUE(WaitReady(d));
    // While the workers are held, every finished piece waits for them, at most a bounded number
    // at a time, and none is taken as verified.
    HashPool().SetHeld(true);
    // The whole content is fed while no answer can come, so pieces pile up to the limit and the
    // rest have to wait their turn.
    FeedAll(d, torrent.Content(), c.block);
    RunCycles(5);
    {
      Locked hold;
      // The smaller of the two numbers is expected, so the check holds both for a torrent with
      // more pieces than the limit and for one with fewer.
      EXPECT_EQ(d->HashingCount(), std::min<size_t>(CDownloadVerifier::kMaxHashing, d->m_pieceCount));
      EXPECT_EQ(d->m_verifiedPieces, 0);
      EXPECT_FALSE(d->IsCompleted());
    }
    HashPool().SetHeld(false);
    // Pieces beyond the limit can go to the pool only as earlier answers are taken, so completing
    // also shows that the waiting ones are picked up.
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
    Locked hold;
    EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
    EXPECT_EQ(d->HashingCount(), 0u);
    EXPECT_EQ(ReadBytes(DownloadPath() + "/" + c.name), torrent.Content());
  }
}

// Covers an answer that arrives too late: a piece hashed correctly, but its bytes were discarded
// in the meantime because their source was caught sending corrupt data.
TEST_F(HashPoolTest, APieceMadeMissingWhileItIsHashedIsNotTakenAsVerified) {
  ASSERT_TRUE(HashPool().Start(1));  // one worker: answers come in the order of the pieces
  TestTorrent torrent(m_root.File("src"), "data.bin", {{"data.bin", 4096}}, 1024, false);
  CDownload* d = Add(torrent);
  ASSERT_TRUE(WaitReady(d));
  CPeerSource* bad = AddSource(d, 1);
  CPeerSource* good = AddSource(d, 2);
  std::string corrupt = torrent.Content();
  // The piece begins at 1024, so this is its byte 476. XOR with a nonzero value is certain to
  // change the byte.
  corrupt[1500] ^= 0x55;  // inside piece 1
  auto send = [&](CPeerSource* from, const std::string& content, uint64_t at, uint64_t length) {
    FeedFrom(d, from, content, at, length);
  };
  // The bad source sends a corrupt piece 1 and an intact piece 2; both go to the pool together.
  HashPool().SetHeld(true);
  // The data goes in through FeedFrom, so that it is counted as this source's and a failed piece
  // can be traced to it.
  send(bad, corrupt, 1024, 1024);
  send(bad, torrent.Content(), 2048, 1024);
  RunCycles(3);
  {
    Locked hold;
    // Both pieces must be in the pool before the workers go on; if piece 2 were submitted after
    // the failure, the late answer would never occur.
    ASSERT_EQ(d->HashingCount(), 2u);
  }
  HashPool().SetHeld(false);
  // Piece 1 fails and takes the source's piece 2 with it: its answer, good as it is, is for
  // bytes that were thrown away.
  ASSERT_TRUE(RunUntil([&] { return d->GetPieceState(1) == kPieceFailed && d->HashingCount() == 0; }));
  // A few more turns give a wrongly accepted answer for piece 2 the chance to show in the states
  // checked next.
  RunCycles(5);
  {
    Locked hold;
    EXPECT_EQ(d->GetPieceState(2), kPieceNone);
    EXPECT_TRUE(d->IsRangeMissing(1024, 2048));
    EXPECT_EQ(d->m_verifiedPieces, 0);
    // Only the good source is left. The download owns its sources, so the pointer to the dropped
    // one is not used from here on.
    EXPECT_EQ(d->GetSourceCount(), 1u);
  }
  // The range in the message is inclusive and names piece 1 alone: 1024 to 1024 + 1024 - 1. Piece
  // 2 was discarded but is not reported as corrupt.
  EXPECT_EQ(m_log.Count("Dropping peer 10.0.0.1 (BitTorrent) for sending corrupted parts of \"data.bin\" (1024-2047)."), 1u);

  // All four pieces are sent: 0 and 3 for the first time, 1 and 2 as replacements for what was
  // thrown away.
  for (uint64_t at : {0, 1024, 2048, 3072}) send(good, torrent.Content(), at, 1024);
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
  // The good source filled a piece that had failed before, and must not be blamed for that
  // failure.
  EXPECT_EQ(m_log.Count("Dropping peer 10.0.0.2"), 0u);
  EXPECT_EQ(ReadBytes(DownloadPath() + "/data.bin"), torrent.Content());
}

// Stopping the pool loses the answers the download is waiting for. It has to notice this and check
// those pieces itself, or they would stay in hashing for good.
TEST_F(HashPoolTest, ChecksLeftInThePoolWhenItStopsAreRunAgainWithoutIt) {
  ASSERT_TRUE(HashPool().Start(2));
  TestTorrent torrent(m_root.File("src"), "data.bin", {{"data.bin", 8192}}, 1024, false, 5);
  CDownload* d = Add(torrent);
  ASSERT_TRUE(WaitReady(d));
  HashPool().SetHeld(true);
  FeedAll(d, torrent.Content(), 1024);
  RunCycles(2);
  {
    Locked hold;
    // Without this the pool could be stopped while empty, and the test would pass without reaching
    // its case.
    ASSERT_GT(d->HashingCount(), 0u);
  }
  HashPool().Stop();  // the held jobs are dropped
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
  Locked hold;
  // 8192 bytes in pieces of 1024 make 8, each verified after the pool was gone.
  EXPECT_EQ(d->m_verifiedPieces, 8);
  EXPECT_EQ(ReadBytes(DownloadPath() + "/data.bin"), torrent.Content());
}

// Seeds a file that is already on disk: the worker checks it against the torrent and adds a
// download only when everything matches.
TEST_F(HashPoolTest, TheSeedingCheckOfASingleFileRunsOnThePool) {
  ASSERT_TRUE(HashPool().Start(3));
  struct Case {
    const char* what;
    // The content has 48 full pieces and a last one of 77 bytes. The middle byte, 1572902, lies in
    // piece 24 and the last byte in piece 48. With one byte added, every piece still matches and
    // only the file's size gives it away.
    std::function<std::string(const std::string&)> spoil;  // the file's bytes from the content
    bool good;
  } cases[] = {
      {"intact", [](const std::string& c) { return c; }, true},
      {"one wrong byte in a middle piece", [](const std::string& c) { std::string b = c; b[b.size() / 2] ^= 4; return b; }, false},
      {"the last byte wrong", [](const std::string& c) { std::string b = c; b.back() ^= 1; return b; }, false},
      {"one byte longer", [](const std::string& c) { return c + "x"; }, false},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The intact case leaves a download in the list; emptying it makes the counts below speak of
    // the current case alone.
    DownloadList.CloseAll();
    const std::string folder = m_root.File("mine" + std::to_string(seed));
    TestTorrent torrent(folder, "big.bin", {{"big.bin", 3 * 1048576 + 77}}, 65536, false, ++seed);
    const std::string path = folder + "/big.bin";
    // Written after the torrent was made, so the hashes describe the unspoiled content.
    WriteBytes(path, c.spoil(torrent.Content()));
    CSeedingWorker worker(torrent.TorrentPath());
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(worker.Wait(600));
    if (c.good) {
      EXPECT_EQ(worker.GetStatus(), CSeedingWorker::Status::Succeeded) << worker.GetMessage();
      EXPECT_EQ(worker.GetProgress(), CSeedingWorker::kProgressScale);
      Locked hold;
      ASSERT_EQ(DownloadList.Count(), 1u);
    } else {
      EXPECT_EQ(worker.GetStatus(), CSeedingWorker::Status::Failed);
      EXPECT_EQ(worker.GetMessage(), "An error was detected in the file \"" + path + "\".");
      Locked hold;
      EXPECT_EQ(DownloadList.Count(), 0u);
    }
  }
}

// Holds the pool to show that the worker depends on its answers. The 500005 bytes make 8 pieces,
// and piece 4 takes in the end of a.bin, all of b.bin and the start of c.bin.
TEST_F(HashPoolTest, TheSeedingCheckOfSeveralFilesWaitsForThePoolNotForItsOwnReads) {
  ASSERT_TRUE(HashPool().Start(2));
  const std::string folder = m_root.File("mine");
  TestTorrent torrent(folder, "several", {{"a.bin", 300000}, {"b.bin", 5}, {"c.bin", 200000}}, 65536, true, 77);
  for (size_t i = 0; i < 3; ++i) WriteBytes(folder + "/several/" + "abc"[i] + std::string(".bin"), torrent.FileContent(i));
  // Held before the worker starts, so that not even the first piece can be answered early.
  HashPool().SetHeld(true);
  CSeedingWorker worker(torrent.TorrentPath());
  ASSERT_TRUE(worker.Start());
  platform::SleepMs(200);  // read front to back, these 500 kB would be checked long before
  EXPECT_EQ(worker.GetProgress(), 0u) << "every piece waits in the pool";
  EXPECT_FALSE(worker.IsFinished());
  HashPool().SetHeld(false);
  ASSERT_TRUE(worker.Wait(600));
  EXPECT_EQ(worker.GetStatus(), CSeedingWorker::Status::Succeeded) << worker.GetMessage();
  EXPECT_EQ(worker.GetProgress(), CSeedingWorker::kProgressScale);
}

namespace {

// A multi-file torrent built by hand (padding included), its files written under a folder; the
// content is every file's bytes in order, padding as zeros.
struct HandTorrent {
  struct Spec {
    // For padding the name appears only in the metadata, as no file is written for it.
    std::string name;
    uint64_t size;
    bool padding = false;
  };
  HandTorrent(const std::string& folder, const std::vector<Spec>& specs, uint32_t pieceLength) {
    // The fixed seed gives the same bytes for the same specs, so every case of a test starts from
    // equal files.
    std::mt19937 random(11);
    for (const Spec& spec : specs) {
      CTorrentFile file;
      file.m_path = "hand\\" + spec.name;
      file.m_size = spec.size;
      // The offset is the length of what came before, so an empty file shares its offset with the
      // entry after it.
      file.m_offset = content.size();
      if (spec.padding) file.m_attributes = CTorrentFile::kAttrPadding;
      std::string bytes(spec.size, '\0');
      if (!spec.padding) {
        for (char& c : bytes) c = static_cast<char>(random());
        paths.push_back(folder + "/" + spec.name);
        WriteBytes(paths.back(), bytes);
      } else {
        // An empty path keeps this list in step with m_files, so that one index serves both.
        paths.emplace_back();
      }
      content += bytes;
      meta.m_files.push_back(file);
    }
    meta.m_valid = true;
    meta.m_totalSize = content.size();
    meta.m_pieceLength = pieceLength;
    // Rounded up, so a short last piece counts: 105545 bytes in pieces of 16384 give 7, the last
    // of 7241 bytes.
    meta.m_pieceCount = static_cast<uint32_t>((content.size() + pieceLength - 1) / pieceLength);
    for (uint32_t p = 0; p < meta.m_pieceCount; ++p) {
      // The hash covers the content with padding as zeros. substr shortens the last piece, and
      // size_t keeps the product from being computed in 32 bits.
      const SHA1Hash h = HashOf(std::string_view(content).substr(size_t{p} * pieceLength, pieceLength));
      meta.m_pieceHashes.insert(meta.m_pieceHashes.end(), h.begin(), h.end());
    }
  }
  CTorrentMeta meta;
  std::string content;
  std::vector<std::string> paths;  // per entry; empty for padding
};

// Linux lists a process's open descriptors in this folder. The one used for the listing is counted
// too, but equally in each call, so differences between two counts are right.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

} // namespace

// Checks pieces that cross file borders, with files spoiled or removed, and expects the lowest
// piece in trouble to decide the result whatever order the three workers finish in.
TEST_F(HashPoolTest, PiecesOfSeveralFilesAreReadFromEachFileAndTheFirstFailureIsTheOneReported) {
  ASSERT_TRUE(HashPool().Start(3));
  // Pieces of 16384: 3 spans a.bin and the padding, 4 starts at the empty file and b.bin, 6 holds
  // b.bin's end and all of c.bin.
  const std::vector<HandTorrent::Spec> specs = {
      {"a.bin", 50000}, {"pad", 15536, true}, {"empty.txt", 0}, {"b.bin", 40000}, {"c.bin", 9}};
  struct Case {
    const char* what;
    std::function<void(HandTorrent&)> spoil;
    PieceCheckOutcome outcome;
    // The piece follows from the byte's place in the whole torrent. b.bin starts at 65536, so its
    // byte 20000 is 85536, in piece 5, and its byte 39000 is in piece 6. A missing file stops the
    // check at the first piece that needs it; the empty file counts as needed by piece 4.
    uint32_t at;          // firstBad or stoppedAt
    size_t failedEntry;   // Stopped: the entry that could not be opened
    uint32_t alsoBad = UINT32_MAX;  // a later bad piece, which may or may not have been under way
  } cases[] = {
      {"intact", [](HandTorrent&) {}, PieceCheckOutcome::Match, 0, 0},
      {"a wrong byte in the second file", [](HandTorrent& t) { Flip(t.paths[3], 20000); }, PieceCheckOutcome::Mismatch,
       (65536 + 20000) / 16384, 0},
      {"a wrong byte in a piece spanning a file and padding", [](HandTorrent& t) { Flip(t.paths[0], 49999); },
       PieceCheckOutcome::Mismatch, 3, 0},
      {"two wrong bytes: the lower piece", [](HandTorrent& t) { Flip(t.paths[3], 39000); Flip(t.paths[0], 20000); },
       PieceCheckOutcome::Mismatch, 1, 0, 6},
      {"the last file missing", [](HandTorrent& t) { platform::DeleteFile(t.paths[4]); }, PieceCheckOutcome::Stopped, 6, 4},
      {"the empty file missing", [](HandTorrent& t) { platform::DeleteFile(t.paths[2]); }, PieceCheckOutcome::Stopped, 4, 2},
      {"a wrong byte before a missing file", [](HandTorrent& t) { Flip(t.paths[0], 100); platform::DeleteFile(t.paths[4]); },
       PieceCheckOutcome::Mismatch, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases change and delete files, so each works in a folder of its own.
    const std::string folder = m_root.File("hand" + std::to_string(++n));
    HandTorrent t(folder, specs, 16384);
    ASSERT_EQ(t.meta.m_pieceCount, 7u);
    // The piece hashes were taken in the constructor, so from here on the files differ from what
    // the metadata promises.
    c.spoil(t);
    std::vector<size_t> opened;
    CContentPieceSource source(t.meta, [&](size_t index) {
      // Noted before the open, so a file that fails to open is in the list too.
      opened.push_back(index);
      return ::open(t.paths[index].c_str(), O_RDONLY | O_CLOEXEC);
    });
    std::map<uint32_t, bool> answers;
    // The check asks the source for a job for each piece in turn and reports each answer to the
    // second callback, where emplace shows up a piece answered twice.
    const PieceCheckResult result = CheckPiecesInPool(
        t.meta, [&](uint32_t piece, size_t outstanding, CHashPool::Job& job) { return source.Supply(piece, outstanding, job); },
        [&](uint32_t piece, bool match) { EXPECT_TRUE(answers.emplace(piece, match).second) << "piece " << piece; }, nullptr);
    ASSERT_EQ(result.outcome, c.outcome);
    EXPECT_TRUE(std::is_sorted(opened.begin(), opened.end())) << "files are opened in the torrent's order";
    EXPECT_EQ(std::count(opened.begin(), opened.end(), 1), 0) << "padding is never opened";
    // Every piece before the one reported was checked and matched; no good piece failed.
    const uint32_t checkedUpTo = c.outcome == PieceCheckOutcome::Match ? t.meta.m_pieceCount : c.at;
    // Lower pieces must all have been answered even when a later one failed first; otherwise the
    // piece reported might not be the lowest.
    for (uint32_t p = 0; p < checkedUpTo; ++p) EXPECT_TRUE(answers.count(p) && answers[p]) << "piece " << p;
    for (const auto& [piece, match] : answers)
      if (!match) EXPECT_TRUE(piece == c.at || piece == c.alsoBad) << "piece " << piece;
    if (c.outcome == PieceCheckOutcome::Mismatch) {
      EXPECT_EQ(result.firstBad, c.at);
      EXPECT_FALSE(answers.at(c.at));
    }
    if (c.outcome == PieceCheckOutcome::Stopped) {
      EXPECT_EQ(result.stoppedAt, c.at);
      EXPECT_EQ(source.FailedEntry(), c.failedEntry);
      // Pieces count from 0, so stopping at 6 leaves exactly the six answers for pieces 0 to 5.
      EXPECT_EQ(answers.size(), c.at) << "nothing from the refused piece on";
    }
    if (c.outcome == PieceCheckOutcome::Match) {
      // The pieces have already opened all four real files by now, so this must succeed without
      // opening one a second time.
      EXPECT_TRUE(source.OpenRest());
      EXPECT_EQ(opened, (std::vector<size_t>{0, 2, 3, 4}));
    }
  }
}

// Checks the limits on open files: how many descriptors a check over 600 small files uses, and
// which torrents are refused because a piece spans too many files.
TEST_F(HashPoolTest, ManySmallFilesKeepFewDescriptorsOpenAndPiecesOverTooManyFilesAreNotPooled) {
  ASSERT_TRUE(HashPool().Start(3));
  std::vector<HandTorrent::Spec> specs;
  for (int i = 0; i < 600; ++i) specs.push_back({"f" + std::to_string(i), 700 + static_cast<uint64_t>(i % 5)});
  HandTorrent t(m_root.File("small"), specs, 16384);  // about 23 files a piece
  ASSERT_TRUE(CContentPieceSource::Fits(t.meta));
  // Counted before the check starts, so that descriptors the test process already had are not held
  // against the source.
  const size_t before = OpenDescriptors();
  size_t most = 0;
  CContentPieceSource source(t.meta, [&](size_t index) {
    // Measured at each open, where the number can grow, and before the new descriptor is added.
    most = std::max(most, OpenDescriptors());
    return ::open(t.paths[index].c_str(), O_RDONLY | O_CLOEXEC);
  });
  const PieceCheckResult result = CheckPiecesInPool(
      t.meta, [&](uint32_t piece, size_t outstanding, CHashPool::Job& job) { return source.Supply(piece, outstanding, job); },
      nullptr, nullptr);
  EXPECT_EQ(result.outcome, PieceCheckOutcome::Match);
  // The files kept open may be exceeded by at most the files of one piece.
  EXPECT_LE(most, before + CContentPieceSource::kMaxOpenFiles + CContentPieceSource::kMaxFilesPerPiece);

  // All 40 entries share one name and overwrite the same file, which does no harm, as Fits is
  // given only the metadata. At 400 bytes each they total 16000, less than one piece.
  HandTorrent tiny(m_root.File("tiny"), std::vector<HandTorrent::Spec>(40, {"x", 400}), 16384);
  EXPECT_FALSE(CContentPieceSource::Fits(tiny.meta)) << "40 files in one piece";
  // The padding fills up the first piece (16000 + 384 = 16384), so b starts exactly at the second.
  HandTorrent padded(m_root.File("padded"), {{"a", 16000}, {"p", 384, true}, {"b", 16384}}, 16384);
  EXPECT_TRUE(CContentPieceSource::Fits(padded.meta));
}

// Completes a download, closes it, touches its files and loads it again, as after a restart. The
// changed times must lead to a full check on the pool, and only real damage may cost pieces.
TEST_F(HashPoolTest, AFinishedDownloadsChangedFilesAreCheckedAgainOnThePool) {
  ASSERT_TRUE(HashPool().Start(2));
  // Pieces of 16384: piece 2 spans a.bin and b.bin, piece 4 b.bin and c.bin.
  const std::vector<FileSpec> files = {{"a.bin", 40000}, {"b.bin", 30000}, {"c.bin", 9000}};
  struct Case {
    const char* what;
    int64_t flipAt;  // a byte of b.bin changed in place (same size), or -1
    uint32_t badPiece;
  } cases[] = {
      {"touched, bytes as they were", -1, 0},
      {"a byte changed in the middle file", 20000, (40000 + 20000) / 16384},
  };
  uint32_t seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left its files under the same names here.
    std::filesystem::remove_all(DownloadPath());
    TestTorrent torrent(m_root.File("src"), "Back", files, 16384, true, ++seed);
    CDownload* d = Add(torrent);
    ASSERT_TRUE(WaitReady(d));
    FeedAll(d, torrent.Content(), 16384);
    // Closing waits for the files to be in place and in use, not just for the last piece, so that
    // the loaded download finds finished files.
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning() && d->ServesFromContent(); }));
    DownloadList.CloseAll();
    platform::SleepMs(20);  // a later modification time on every file system
    const std::string b = DownloadPath() + "/Back/b.bin";
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
      ASSERT_EQ(::utimensat(AT_FDCWD, (DownloadPath() + "/Back/" + name).c_str(), nullptr, 0), 0);
    if (c.flipAt >= 0) Flip(b, static_cast<size_t>(c.flipAt));
    m_log.Clear();
    // Held before loading, so that the pieces of the new check can be counted in the pool before
    // any is answered.
    HashPool().SetHeld(true);
    DownloadList.LoadAll();
    CDownload* back = nullptr;
    {
      Locked hold;
      ASSERT_EQ(DownloadList.Count(), 1u);
      // Closing ended the earlier object, so the download is taken afresh from the list and d is
      // not used again.
      back = DownloadList.Snapshot()[0];
    }
    EXPECT_EQ(m_log.Count("Checking Back: its files were changed since they were written."), 1u);
    RunCycles(3);
    {
      Locked hold;
      EXPECT_EQ(back->HashingCount(), 5u) << "every piece in the pool";
      EXPECT_FALSE(back->IsVerifying()) << "none hashed on the pump";
    }
    HashPool().SetHeld(false);
    ASSERT_TRUE(RunUntil([&] { return !back->IsFullCheckRunning(); }));
    // A bad piece makes its file damaged: the download fetches the pieces that file touches again.
    std::vector<uint8_t> expected(5, kPieceVerified);
    // b.bin covers bytes 40000 to 69999, so it touches pieces 2, 3 and 4. The flipped byte is
    // 60000, in piece 3; 2 and 4 are lost with it, though their own bytes are good.
    if (c.flipAt >= 0) expected[2] = expected[c.badPiece] = expected[4] = kPieceNone;
    Locked hold;
    EXPECT_EQ(back->PieceStates(), expected);
    EXPECT_EQ(back->IsCompleted(), c.flipAt < 0);
    std::string block(9000, '\0');
    // c.bin starts at 40000 + 30000 = 70000 and is 9000 long. Its bytes stay readable even when
    // piece 4, which it shares with b.bin, is to be fetched again.
    EXPECT_EQ(back->ReadContent(70000, block.data(), 9000), true) << "c.bin is served";
    // A download left behind would be loaded along with the next case's, and the count of one
    // would fail.
    back->Remove(true);
  }
}
