// One data file written by several disk-writer workers: every block lands and is answered once,
// every piece gets its running digest however its blocks and the pieces interleave, and a close, a
// stop and the deferral of writes far beyond the file's end hold on every worker at once.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "DownloadTestSupport.h"
#include "TestRoot.h"
#include "downloads/DiskWriter.h"
#include "downloads/StorageManager.h"
#include "meta/SHA1.h"
#include "platform/Tick.h"

using testing_support::ReadBytes;

namespace {

// Handed in with every block and expected back unchanged in every digest.
constexpr uint64_t kEpoch = 7;

// Hashes the bytes in one go, as an independent result to hold the writer's running digests
// against.
SHA1Hash HashOf(std::string_view bytes) {
  CSHA1 sha;
  sha.Add(bytes.data(), bytes.size());
  return sha.GetHash();
}

// The same seed gives the same bytes on every run. Random bytes make a block at a wrong offset, or
// a hole of zeros, differ from what is expected.
std::string Content(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Polls for about five seconds (1000 times 5 ms) and asks once more at the end, so a condition met
// during the last sleep still counts.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    platform::SleepMs(5);
  }
  return done();
}

struct Block {
  uint64_t offset;
  uint32_t length;
};

// The hook set by RecordWrites runs on the workers and uses the gates, the lock and the sets.
// These are declared after m_writer and so destroyed before it, which is why the writer has to be
// stopped in TearDown.
class DiskWriterWorkers : public ::testing::Test {
 protected:
  void TearDown() override {
    // The gates open first: a stop waits for the writes under way, so a worker still parked after
    // a failed assertion would block it forever.
    m_gateA.Open();
    m_gateB.Open();
    m_writer.Stop();
  }
  std::shared_ptr<CDiskWriter::Sink> OpenSink(const std::string& name, uint64_t size, uint64_t pieceLength) {
    m_path = m_root.File(name);
    // There is no O_TRUNC, so a file that exists would keep its old bytes; each case therefore
    // passes a name of its own. m_path follows the latest sink, and FileBytes reads that file.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    return m_writer.Open(fd, m_path, size, pieceLength);
  }
  // Records the offset and thread of every write (gated ones once they pass).
  void RecordWrites(std::set<uint64_t> gatedA = {}, std::set<uint64_t> gatedB = {}) {
    // The sets are captured by copy because the hook runs on the workers, possibly after the
    // caller's sets are gone.
    m_writer.SetBeforeWrite([this, gatedA, gatedB](uint64_t offset, uint32_t) {
      if (gatedA.count(offset)) m_gateA.Pass();
      if (gatedB.count(offset)) m_gateB.Pass();
      // Locked only after the gates: a worker waiting at a gate with the lock held would stall the
      // other workers and Written().
      std::lock_guard<std::mutex> hold(m_lock);
      m_written.insert(offset);
      m_threads.insert(std::this_thread::get_id());
    });
  }
  std::set<uint64_t> Written() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_written;
  }
  size_t Threads() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_threads.size();
  }
  // The file's bytes, zeros past its end up to size.
  std::string FileBytes(size_t size) {
    std::string bytes = ReadBytes(m_path);
    // Comparing at an offset past the end of a string throws, so a file that ended early is padded
    // with the zeros a hole would read as.
    bytes.resize(std::max(bytes.size(), size), '\0');
    return bytes;
  }

  testing_support::TestRoot m_root;
  CDiskWriter m_writer;
  std::string m_path;
  dltest::Gate m_gateA, m_gateB;
  // Guards m_written and m_threads, which the workers fill while the test reads them.
  std::mutex m_lock;
  std::set<uint64_t> m_written;
  std::set<std::thread::id> m_threads;
};

} // namespace

// Each case cuts the file into blocks, submits them in its order, stops the writer so that nothing
// is pending, and then checks answers, digests and the file itself.
TEST_F(DiskWriterWorkers, EveryBlockLandsOnceAndEveryPieceGetsItsDigestWhateverTheOrder) {
  enum Order { kInOrder, kReversed, kPiecesInterleaved, kShuffled };
  struct Case {
    const char* name;
    unsigned threads;
    uint64_t pieceLength;  // 0: nothing hashed
    uint32_t block;
    Order order;
    uint32_t digests;  // pieces whose digest comes back
  };
  constexpr uint64_t kSize = 8 * 1024 * 1024 + 5000;  // the last piece is short
  // The digest counts are the piece counts, rounded up: 8393608 bytes make 128 pieces of 65536 and
  // one of 5000, or 27 pieces of 300000 and one of 293608.
  const Case cases[] = {
      {"one worker, in order", 1, 65536, 16384, kInOrder, 129},
      {"four workers, small pieces in stretches, in order", 4, 65536, 16384, kInOrder, 129},
      {"four workers, 1 MiB pieces, every block reversed", 4, 1048576, 16384, kReversed, 9},
      {"three workers, pieces interleaved block by block", 3, 65536, 16384, kPiecesInterleaved, 129},
      {"two workers, uneven pieces and blocks, in order", 2, 300000, 7000, kInOrder, 28},
      {"four workers, nothing hashed, shuffled", 4, 0, 16384, kShuffled, 0},
  };
  const std::string content = Content(kSize, 3);
  uint32_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    {
      // Counted per case: offsets and thread IDs from an earlier case would otherwise hide a
      // worker that wrote nothing.
      std::lock_guard<std::mutex> hold(m_lock);
      m_written.clear();
      m_threads.clear();
    }
    ASSERT_TRUE(m_writer.Start(c.threads, 64u << 20));  // the whole file fits in the queue
    RecordWrites();
    std::shared_ptr<CDiskWriter::Sink> sink = OpenSink("f" + std::to_string(seed), kSize, c.pieceLength);
    ASSERT_NE(sink, nullptr);
    // Blocks never cross a piece's end, as a peer's blocks do not.
    const uint64_t unit = c.pieceLength ? c.pieceLength : kSize;
    std::vector<std::vector<Block>> pieces;
    for (uint64_t start = 0; start < kSize; start += unit) {
      pieces.emplace_back();
      const uint64_t end = std::min(start + unit, kSize);
      // The last block of a piece is cut at the piece's end: 300000 bytes in blocks of 7000 give
      // 42 whole blocks and one of 6000.
      for (uint64_t at = start; at < end; at += c.block)
        pieces.back().push_back(Block{at, static_cast<uint32_t>(std::min<uint64_t>(c.block, end - at))});
    }
    std::vector<Block> order;
    if (c.order == kPiecesInterleaved) {
      // Round i takes block i of every piece that has one. With four blocks to a piece, round 4
      // finds none and ends the loop; the size in the condition is only an upper limit.
      for (size_t i = 0; order.size() < kSize / c.block + pieces.size(); ++i) {
        bool any = false;
        for (const auto& piece : pieces)
          if (i < piece.size()) {
            order.push_back(piece[i]);
            any = true;
          }
        if (!any) break;
      }
    } else {
      for (const auto& piece : pieces) order.insert(order.end(), piece.begin(), piece.end());
      if (c.order == kReversed) std::reverse(order.begin(), order.end());
      if (c.order == kShuffled) std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    }
    std::map<uint64_t, Block> tickets;
    for (const Block& b : order) {
      const uint64_t ticket = tickets.size() + 1;
      ASSERT_EQ(m_writer.Submit(sink, b.offset, content.data() + b.offset, b.length, ticket, kEpoch),
                CDiskWriter::Queued::kQueued);
      tickets.emplace(ticket, b);
      // Kicking along the way lets workers write while blocks are still arriving. Blocks after the
      // last kick are left to the stop.
      if (tickets.size() % 64 == 0) m_writer.Kick();
    }
    m_writer.Stop();  // writes everything queued on every worker

    std::vector<CDiskWriter::Done> done;
    std::vector<CDiskWriter::Digest> digests;
    m_writer.Take(*sink, done, digests);
    std::set<uint64_t> answered;
    for (const auto& d : done) {
      EXPECT_TRUE(d.ok) << d.cause;
      // The insert fails for a ticket seen before; together with the size check below, each ticket
      // is answered exactly once.
      EXPECT_TRUE(answered.insert(d.ticket).second) << "ticket " << d.ticket << " answered twice";
    }
    EXPECT_EQ(answered.size(), tickets.size());
    EXPECT_EQ(digests.size(), c.digests);
    std::set<uint32_t> digested;
    for (const auto& d : digests) {
      EXPECT_EQ(d.epoch, kEpoch);
      const uint64_t start = d.piece * c.pieceLength;
      ASSERT_LT(start, kSize);
      // The last piece is hashed over what is left of the file: piece 128 of 65536 bytes starts at
      // 8388608 and has 5000 bytes.
      EXPECT_EQ(d.hash, HashOf(std::string_view(content).substr(start, std::min(c.pieceLength, kSize - start))))
          << "piece " << d.piece;
      EXPECT_TRUE(digested.insert(d.piece).second);
    }
    // Compared as a bool so that a failure does not print both eight-megabyte strings.
    EXPECT_TRUE(ReadBytes(m_path) == content) << "the file holds other bytes";
    EXPECT_EQ(Threads(), c.threads) << "every worker wrote a part of the one file";
    EXPECT_EQ(m_writer.QueuedBytes(), 0u);
    sink.reset();
    EXPECT_EQ(m_writer.HeldBytes(), 0u);
  }
}

// Each worker is held at a write near the start of the file while a block far beyond the file's
// end waits in its lane of the file (deferred): one more write each, gated, keeps the batch open.
TEST_F(DiskWriterWorkers, DeferredWritesOnEveryWorkerLandAtTheBatchEndAndAtAStopAndACloseDropsThem) {
  constexpr unsigned kThreads = 4;
  constexpr uint64_t kPiece = 256 * 1024, kSize = 32 * 1024 * 1024;
  constexpr uint32_t kBlock = 16384;
  // The worker arithmetic below holds only if a piece is exactly one routing stretch, and the far
  // blocks must lie beyond the defer distance even after the near ones have extended the file.
  static_assert(kPiece == CDiskWriter::kRouteBytes && 100 * kPiece > CStorageFile::kDeferDistance + 4 * kPiece);
  enum Then { kOpen, kStop, kClose };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {{"written at the batch's end", kOpen},
                        {"written by the stop", kStop},
                        {"dropped by a close", kClose}};
  const std::string content = Content(kSize, 5);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_written.clear();
      m_threads.clear();
    }
    // The previous case left both gates open; they must be closed before the workers get anything
    // to write.
    m_gateA.Close();
    m_gateB.Close();
    ASSERT_TRUE(m_writer.Start(kThreads));
    // Stretch k goes to worker (first + k) % 4: stretches 0-3 and 100-103 pair up on each worker.
    std::set<uint64_t> plugs, seconds, far;
    // For k = 1 the plug is at 262144, the second block at 294912 and the far one at 26476544. As
    // 100 is a multiple of 4, stretch 101 falls to the same worker as stretch 1.
    for (uint64_t k = 0; k < kThreads; ++k) {
      plugs.insert(k * kPiece);
      seconds.insert(k * kPiece + 2 * kBlock);  // not continuing the plug: a batch of its own
      far.insert((100 + k) * kPiece);
    }
    // Far blocks pass no gate, so one is recorded as soon as a worker starts to write it.
    RecordWrites(plugs, seconds);
    std::shared_ptr<CDiskWriter::Sink> sink = OpenSink("deferred" + std::to_string(n++), kSize, kPiece);
    ASSERT_NE(sink, nullptr);
    uint64_t ticket = 0;
    // A failed ASSERT leaves only this lambda, not the test. The ticket counter is shared by
    // reference and ends at 12, three blocks for each worker.
    auto submit = [&](uint64_t offset) {
      ASSERT_EQ(m_writer.Submit(sink, offset, content.data() + offset, kBlock, ++ticket, kEpoch),
                CDiskWriter::Queued::kQueued);
    };
    for (uint64_t at : plugs) submit(at);
    m_writer.Kick();
    ASSERT_TRUE(WaitFor([&] { return m_gateA.Waiting() == static_cast<int>(kThreads); })) << "a worker idles";
    // The far block is queued ahead of the second one. A worker that then waits at gate B has
    // already passed over its far block, which is what the check after the wait relies on.
    for (uint64_t k = 0; k < kThreads; ++k) {
      submit((100 + k) * kPiece);
      submit(k * kPiece + 2 * kBlock);
    }
    m_gateA.Open();
    ASSERT_TRUE(WaitFor([&] { return m_gateB.Waiting() == static_cast<int>(kThreads); })) << "a worker idles";
    for (uint64_t at : far) EXPECT_EQ(Written().count(at), 0u) << at << " was not deferred";

    std::thread stopper;
    if (c.then == kStop) {
      // The stop blocks while workers wait at gate B, so it needs its own thread; this one has to
      // open the gate.
      stopper = std::thread([this] { m_writer.Stop(); });
      platform::SleepMs(20);  // the stop waits for the writes under way
    }
    // Closed while the far blocks are still deferred and the second writes are held, so the drop
    // happens before the batch can end.
    if (c.then == kClose) m_writer.Close(sink);
    m_gateB.Open();
    if (stopper.joinable()) stopper.join();
    // Ends the writes in the other two cases before the file is read; after the stop case it is a
    // repeated call.
    m_writer.Stop();

    const std::set<uint64_t> written = Written();
    std::vector<CDiskWriter::Done> done;
    std::vector<CDiskWriter::Digest> digests;
    m_writer.Take(*sink, done, digests);
    const std::string file = FileBytes(kSize);
    for (uint64_t at : plugs) EXPECT_EQ(file.compare(at, kBlock, content, at, kBlock), 0);
    for (uint64_t at : seconds) EXPECT_EQ(file.compare(at, kBlock, content, at, kBlock), 0) << "a write under way finishes";
    if (c.then == kClose) {
      for (uint64_t at : far) EXPECT_EQ(written.count(at), 0u) << at << " written after the close";
      // Writing any far block would have stretched the file past 25 MiB; the near ones end at
      // 835584.
      EXPECT_LT(ReadBytes(m_path).size(), 100 * kPiece);
      EXPECT_TRUE(done.empty());
    } else {
      for (uint64_t at : far) EXPECT_EQ(file.compare(at, kBlock, content, at, kBlock), 0) << at;
      EXPECT_EQ(done.size(), ticket);
      for (const auto& d : done) EXPECT_TRUE(d.ok) << d.cause;
    }
    EXPECT_EQ(Threads(), kThreads);
    EXPECT_EQ(m_writer.QueuedBytes(), 0u);
  }
}

// Every block is gated, so each worker is caught in its first run when the close comes and all the
// rest is still queued.
TEST_F(DiskWriterWorkers, ACloseDropsWhatEveryWorkerHasQueuedAndTheWritesUnderWayFinish) {
  constexpr unsigned kThreads = 4;
  constexpr uint64_t kPiece = 65536, kSize = 4 * 1024 * 1024;
  constexpr uint32_t kBlock = 16384;
  const std::string content = Content(kSize, 8);
  ASSERT_TRUE(m_writer.Start(kThreads, 64u << 20));
  m_gateA.Close();
  std::set<uint64_t> all;
  for (uint64_t at = 0; at < kSize; at += kBlock) all.insert(at);
  RecordWrites(all);
  std::shared_ptr<CDiskWriter::Sink> sink = OpenSink("closed", kSize, kPiece);
  ASSERT_NE(sink, nullptr);
  uint64_t ticket = 0;
  for (uint64_t at : all)
    ASSERT_EQ(m_writer.Submit(sink, at, content.data() + at, kBlock, ++ticket, kEpoch), CDiskWriter::Queued::kQueued);
  m_writer.Kick();
  ASSERT_TRUE(WaitFor([&] { return m_gateA.Waiting() == static_cast<int>(kThreads); })) << "a worker idles";

  // The close must return without waiting for the held writes, since the gate is opened by this
  // same thread further down.
  m_writer.Close(sink);
  EXPECT_EQ(m_writer.Submit(sink, 0, content.data(), kBlock, ++ticket, kEpoch), CDiskWriter::Queued::kStopped);
  // Only the runs under way (at most kRunJobs blocks each) are still counted as queued.
  EXPECT_LE(m_writer.QueuedBytes(), kThreads * CDiskWriter::kRunJobs * kBlock);
  m_gateA.Open();
  m_writer.Stop();

  const std::set<uint64_t> written = Written();
  // Each worker was seen at the gate, so each finishes at least one block; none may go on beyond
  // the run it had taken.
  EXPECT_GE(written.size(), kThreads);
  EXPECT_LE(written.size(), kThreads * CDiskWriter::kRunJobs);
  const std::string file = FileBytes(kSize);
  // A block with no recorded write must read as zeros, whether it is a hole or lies past the
  // file's end.
  for (uint64_t at : all) {
    if (written.count(at))
      EXPECT_EQ(file.compare(at, kBlock, content, at, kBlock), 0) << at;
    else
      EXPECT_EQ(file.compare(at, kBlock, std::string(kBlock, '\0')), 0) << at << " written after the close";
  }
  std::vector<CDiskWriter::Done> done;
  std::vector<CDiskWriter::Digest> digests;
  // Even the writes that finished give no answer and no digest once the sink is closed.
  m_writer.Take(*sink, done, digests);
  EXPECT_TRUE(done.empty());
  EXPECT_TRUE(digests.empty());
  EXPECT_EQ(m_writer.QueuedBytes(), 0u);
  // The test's reference is dropped first, so that bytes still held for the sink would show up in
  // the count.
  sink.reset();
  EXPECT_EQ(m_writer.HeldBytes(), 0u);
}
