// Received blocks written by the disk writer's threads: bytes count as present only once they are
// on disk, pieces whose blocks came in order are checked from the hash taken while they were
// written, the queue stays within its budget, and a failed write pauses the download.
#include <thread>

#include "DownloadTestSupport.h"
#include "downloads/DiskWriter.h"
#include "downloads/HashPool.h"
#include "platform/Tick.h"

using namespace dltest;

namespace {

class DiskWriterTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    ASSERT_TRUE(HashPool().Start(2));
  }
  void TearDown() override {
    m_gate.Open();
    DiskWriter().Stop();
    DiskWriter().SetBeforeWrite(nullptr);
    HashPool().Stop();
    DownloadTest::TearDown();
  }
  void StartWriter(uint64_t budget = CDiskWriter::kDefaultBudget) {
    ASSERT_TRUE(DiskWriter().Start(1, budget));
    DiskWriter().SetBeforeWrite([this](uint64_t, uint32_t) { m_gate.Pass(); });
  }
  // The missing bytes of the state file the download saves now, as a restart reads them.
  uint64_t SavedMissing(CDownload* d) {
    EXPECT_TRUE(d->SaveState(true));
    std::unique_ptr<CDownload> back = CDownload::LoadState(d->m_dataPath + ".wd");
    EXPECT_TRUE(back && back->m_dataFile);
    return back && back->m_dataFile ? back->m_dataFile->GetRemaining() : 0;
  }

  Gate m_gate;
};

} // namespace

TEST_F(DiskWriterTest, PiecesAreCheckedFromTheBlocksAsTheyWereWrittenWithoutReadingThemBack) {
  constexpr uint32_t kPiece = 32768, kBlock = 4096, kPieces = 6;
  struct Case {
    const char* name;
    bool reversed;    // every block in reverse order: each is held until those before it came
    uint64_t budget;  // half of it may be held
    uint32_t fromMemory;
  };
  const Case cases[] = {{"in order", false, CDiskWriter::kDefaultBudget, kPieces},
                        {"reversed", true, CDiskWriter::kDefaultBudget, kPieces},
                        {"in order, nothing held", false, 2 * kBlock, kPieces},
                        {"reversed, no room to hold them", true, 2 * kBlock, 0}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWriter(c.budget);
    TestTorrent torrent(m_root.File("src"), "t" + std::to_string(seed), {{"t" + std::to_string(seed), kPieces * kPiece}},
                        kPiece, false, seed);
    ++seed;
    CDownload* d = Add(torrent);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(WaitReady(d));
    std::vector<size_t> order;
    for (size_t i = 0; i < kPieces * kPiece / kBlock; ++i) order.push_back(i);
    if (c.reversed) std::reverse(order.begin(), order.end());
    // Blocks a full queue refused come again, as peers would send them.
    for (int round = 0; round < 50; ++round) {
      FeedAll(d, torrent.Content(), kBlock, order);
      if (RunUntil([&] { return !d->m_dataFile || d->m_dataFile->GetRemaining() == 0; }, 100)) break;
    }
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
    {
      Locked hold;
      EXPECT_EQ(d->m_piecesFromMemory, c.fromMemory);
      EXPECT_EQ(d->m_verdict, CDownload::kVerdictVerified);
      EXPECT_EQ(testing_support::ReadBytes(d->m_dataPath), torrent.Content());
    }
    DiskWriter().Stop();
    EXPECT_EQ(DiskWriter().HeldBytes(), 0u);
  }
}

TEST_F(DiskWriterTest, ACorruptBlockFailsItsPieceCheckedFromMemoryAndTheGoodOneIsTakenAfter) {
  StartWriter();
  constexpr uint32_t kPiece = 16384;
  TestTorrent torrent(m_root.File("src"), "bad.bin", {{"bad.bin", 4 * kPiece}}, kPiece, false, 9);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  std::string bad = torrent.Content();
  bad[kPiece + 100] ^= 0x55;  // piece 1
  FeedAll(d, bad, 4096);
  ASSERT_TRUE(RunUntil([&] { return d->m_verifiedPieces == 3 && d->IsRangeMissing(kPiece, kPiece); }));
  {
    Locked hold;
    EXPECT_EQ(d->m_piecesFromMemory, 4u) << "the failed piece was judged from memory too";
    EXPECT_FALSE(d->IsRangeMissing(0, kPiece));
  }
  Feed(d, kPiece, std::string_view(torrent.Content()).substr(kPiece, kPiece));
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
  Locked hold;
  EXPECT_EQ(testing_support::ReadBytes(d->m_dataPath), torrent.Content());
}

TEST_F(DiskWriterTest, QueuedBytesAreNotPresentUntilWrittenAndTheQueueStaysWithinItsBudget) {
  constexpr uint64_t kBudget = 64 * 1024;
  StartWriter(kBudget);
  constexpr uint32_t kPiece = 32768, kBlock = 16384;
  TestTorrent torrent(m_root.File("src"), "held.bin", {{"held.bin", 8 * kPiece}}, kPiece, false, 4);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  const uint64_t size = torrent.Content().size();

  m_gate.Close();
  std::vector<bool> stored;
  for (uint64_t at = 0; at < size; at += kBlock)
    stored.push_back(Feed(d, at, std::string_view(torrent.Content()).substr(at, kBlock)));
  // The first block went to the stalled write; the queue holds what fits in the budget.
  ASSERT_TRUE(RunUntil([&] { return m_gate.Waiting() == 1; }));
  RunCycles(5);
  {
    Locked hold;
    EXPECT_LE(DiskWriter().QueuedBytes(), kBudget);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), true), static_cast<long>(kBudget / kBlock));
    EXPECT_TRUE(d->m_dataFile->QueueWasFull());
    EXPECT_EQ(d->m_dataFile->GetRemaining(), size) << "nothing counts as present before it is written";
    EXPECT_EQ(SavedMissing(d), size) << "nor in the state file";
    EXPECT_EQ(d->m_verifiedPieces, 0);
    // Queued bytes are not asked for again; refused ones are.
    EXPECT_EQ(d->CopyWantedMissing().Total(), size - kBudget);
  }
  m_gate.Open();
  ASSERT_TRUE(RunUntil([&] { return d->m_dataFile->GetRemaining() == size - kBudget; }));
  {
    Locked hold;
    EXPECT_EQ(SavedMissing(d), size - kBudget);
  }
  // The refused blocks again, as peers would send them, a budget's worth at a time.
  for (int round = 0; round < 20; ++round) {
    FeedAll(d, torrent.Content(), kBlock);
    if (RunUntil([&] { return !d->m_dataFile || d->m_dataFile->GetRemaining() == 0; }, 200)) break;
  }
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
  Locked hold;
  EXPECT_EQ(testing_support::ReadBytes(d->m_dataPath), torrent.Content());
  EXPECT_EQ(DiskWriter().QueuedBytes(), 0u);
}

TEST_F(DiskWriterTest, AStopWritesEverythingQueuedFirst) {
  StartWriter();
  constexpr uint32_t kPiece = 32768;
  TestTorrent torrent(m_root.File("src"), "stop.bin", {{"stop.bin", 4 * kPiece}}, kPiece, false, 6);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  m_gate.Close();
  FeedAll(d, torrent.Content(), 8192);
  ASSERT_TRUE(RunUntil([&] { return m_gate.Waiting() == 1; }));
  std::thread opener([&] {
    platform::SleepMs(100);
    m_gate.Open();
  });
  DiskWriter().Stop();  // as the program does before it saves the state files
  opener.join();
  Locked hold;
  EXPECT_EQ(SavedMissing(d), 0u) << "every queued block is on disk and counted";
  EXPECT_EQ(testing_support::ReadBytes(d->m_dataPath), torrent.Content());
}
