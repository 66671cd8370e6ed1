// The download side of a peer link in one engine, against hand-driven seeds on loopback: interest
// from bitfields and haves of any shape, the request pipeline and block sizes, block selection,
// received blocks (however the stream is cut), choke and unchoke, messages a seed should not
// send, the end game, and the per-transfer download limit.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "EngineSupport.h"
#include "PeerEngineTest.h"
#include "RawPeer.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "app/UserProfile.h"
#include "downloads/DiskWriter.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTestSupport.h"
#include "downloads/HashPool.h"
#include "meta/HashText.h"
#include "net/TransferLock.h"
#include "peer/DownloadTransferBT.h"
#include "peer/PeerMessage.h"
#include "peer/PeerSession.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

using peertest::Frame;
using peertest::Message;
using peertest::RawPeer;
using peertest::ReadFrame;

namespace {

using Locked = dltest::Locked;

constexpr uint32_t kPieceLength = 32768;
constexpr uint64_t kSize = 200000;  // 7 pieces, the last one of 3392 bytes
constexpr uint32_t kPieces = 7;

using peertest::WaitUntil;

std::string Long(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
uint32_t GetLong(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint8_t(s[at + 3]);
}

// The next frame of one of the types, skipping others; none within ms.
std::optional<Message> ReadFrameOf(RawPeer& peer, std::set<uint8_t> types, int ms = 3000) {
  for (int i = 0; i < 100; ++i) {
    std::optional<Message> m = ReadFrame(peer, ms);
    if (!m || types.count(m->type)) return m;
  }
  return std::nullopt;
}

struct Block {
  uint32_t index, begin, length;
  uint64_t Offset() const { return uint64_t(index) * kPieceLength + begin; }
  bool operator<(const Block& o) const { return Offset() < o.Offset(); }
  bool operator==(const Block& o) const { return index == o.index && begin == o.begin && length == o.length; }
};
Block ReadBlock(const Message& m) { return {GetLong(m.payload, 0), GetLong(m.payload, 4), GetLong(m.payload, 8)}; }

std::array<uint8_t, 20> PlainId(uint8_t seed) {
  std::array<uint8_t, 20> id{};
  for (int i = 0; i < 20; ++i) id[i] = static_cast<uint8_t>('a' + (seed + i) % 26);
  return id;
}

std::string AllPieces() { return std::string("\xFF\xFE", 2); }  // 7 pieces: the first 7 bits

class DownloadSide : public peertest::PeerEngineTest {
 protected:
  void SetUp() override {
    PeerEngineTest::SetUp();
    m_torrent = std::make_unique<dltest::TestTorrent>(m_root.File("src"), "Side",
                                                      std::vector<dltest::FileSpec>{{"Side", kSize}}, kPieceLength, false, 5);
    m_download = AddReady(m_torrent->Meta());
    ASSERT_NE(m_download, nullptr);
  }

  // An incoming peer whose handshake is done; what we answered is consumed.
  std::unique_ptr<RawPeer> OnlinePeer(const char* from) {
    auto peer = std::make_unique<RawPeer>(from, "127.0.0.1", m_port);
    std::array<uint8_t, 20> id = PlainId(static_cast<uint8_t>(m_peers++));
    EXPECT_TRUE(peer->Send(peertest::Handshake(m_torrent->Meta().m_infoHash.data(), id.data())));
    EXPECT_EQ(peer->Receive(68).size(), 68u);
    EXPECT_TRUE(WaitUntil([&] { return TransferFrom(from) && TransferFrom(from)->m_state == CDownloadTransfer::kIdle; }));
    return peer;
  }
  CDownloadTransferBT* TransferFrom(const std::string& dotted) {
    for (CPeerSession* s : TorrentHub.Sessions())
      if (s->m_host == dotted && s->m_downloadSide) return s->m_downloadSide;
    return nullptr;
  }
  // Moves the clock past the 2-second check, between pump passes.
  void PassCheck() { Shift(2100); }
  // The requests that arrive until none has come for quietMs.
  std::vector<Block> Requests(RawPeer& peer, int quietMs = 400) {
    std::vector<Block> blocks;
    while (std::optional<Message> m = ReadFrameOf(peer, {BT_REQUEST}, quietMs)) blocks.push_back(ReadBlock(*m));
    return blocks;
  }
  std::string PieceFor(const Block& b) {
    return Frame(BT_PIECE, Long(b.index) + Long(b.begin) + m_torrent->Content().substr(b.Offset(), b.length));
  }
  uint64_t Missing() {
    Locked hold;
    return m_download->m_dataFile ? m_download->m_dataFile->GetRemaining() : 0;
  }

  int m_peers = 0;
  std::unique_ptr<dltest::TestTorrent> m_torrent;
  CDownload* m_download = nullptr;
};

TEST_F(DownloadSide, InterestFollowsWhatThePeerSaysItHas) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // sent after the handshake
    bool interested;
    size_t availabilityBytes;         // the array the side keeps
  };
  const std::vector<Case> cases = {
      {"nothing said", {}, false, 0},
      {"every piece", {Frame(BT_BITFIELD, AllPieces())}, true, kPieces},
      {"empty bitfield", {Frame(BT_BITFIELD, "")}, false, kPieces},
      {"short bitfield, first piece", {Frame(BT_BITFIELD, std::string(1, '\x80'))}, true, kPieces},
      {"long bitfield", {Frame(BT_BITFIELD, std::string(40, '\xFF'))}, true, kPieces},
      {"only bits past the last piece", {Frame(BT_BITFIELD, std::string("\x01\xFF", 2))}, false, kPieces},
      {"have of the last piece", {Frame(BT_HAVE, Long(kPieces - 1))}, true, kPieces},
      {"have past the end", {Frame(BT_HAVE, Long(kPieces)), Frame(BT_HAVE, Long(0xFFFFFFFF))}, false, 0},
      {"have of 3 bytes", {Frame(BT_HAVE, std::string(3, '\0'))}, false, 0},
      {"have of 5 bytes", {Frame(BT_HAVE, std::string(5, '\0'))}, false, 0},
      {"bitfield, then an empty one", {Frame(BT_BITFIELD, AllPieces()), Frame(BT_BITFIELD, "")}, false, kPieces},
  };
  int address = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "127.0.0." + std::to_string(address++);
    std::unique_ptr<RawPeer> peer = OnlinePeer(from.c_str());
    for (const std::string& f : c.frames) ASSERT_TRUE(peer->Send(f));
    PassCheck();
    // The last interest message says where the side ended; without any it never became interested.
    std::optional<Message> last;
    while (std::optional<Message> m = ReadFrameOf(*peer, {BT_INTERESTED, BT_NOT_INTERESTED}, 400)) last = m;
    EXPECT_EQ(last && last->type == BT_INTERESTED, c.interested);
    Locked hold;
    CDownloadTransferBT* side = TransferFrom(from);
    ASSERT_NE(side, nullptr) << "the session must survive";
    EXPECT_EQ(side->m_interested, c.interested);
    EXPECT_EQ(side->m_availability.size(), c.availabilityBytes);
    EXPECT_EQ(side->GetStateText(), c.interested ? "Choked" : "Uninterested");
  }
}

TEST_F(DownloadSide, RequestsKeepThePipelineFullWithBlocksOfAtMost16KiB) {
  struct Case {
    const char* name;
    uint32_t pipeline, requestSize, firstPeer, maxBlock;  // TOption.4, Traffics.RequestSize, DOption.13, .14
    uint32_t expected;                                    // length of a block inside a fresh piece
  };
  const Case cases[] = {
      {"defaults", 4, 32768, 65536, 524288, 16384},
      {"larger settings still ask for 16 KiB", 3, 1 << 20, 0, 1 << 20, 16384},
      {"request size below the cap", 4, 8192, 0, 524288, 8192},
      {"first-peer size below the cap", 2, 32768, 4096, 524288, 4096},
      {"largest block below the cap", 5, 32768, 0, 2048, 2048},
      {"zero request size", 4, 0, 0, 524288, 16384},
  };
  int address = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Locked hold;
      Settings.TOption.O4 = c.pipeline;
      Settings.Traffics.RequestSize = c.requestSize;
      Settings.DOption.O13 = c.firstPeer;
      Settings.DOption.O14 = c.maxBlock;
    }
    const std::string from = "127.0.0." + std::to_string(address++);
    std::unique_ptr<RawPeer> peer = OnlinePeer(from.c_str());
    ASSERT_TRUE(peer->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));
    ASSERT_TRUE(ReadFrameOf(*peer, {BT_INTERESTED}));
    std::vector<Block> blocks = Requests(*peer);
    ASSERT_EQ(blocks.size(), c.pipeline);
    for (const Block& b : blocks) {
      EXPECT_LT(b.index, kPieces);
      EXPECT_LE(b.begin + b.length, kPieceLength);
      EXPECT_LE(b.Offset() + b.length, kSize);
      if (b.index != kPieces - 1) {
        EXPECT_EQ(b.length, c.expected);
      }
    }
    std::set<Block> distinct(blocks.begin(), blocks.end());
    EXPECT_EQ(distinct.size(), blocks.size()) << "a block is asked for once";
    {
      Locked hold;
      EXPECT_EQ(TransferFrom(from)->m_pendingCount, c.pipeline);
      EXPECT_EQ(TransferFrom(from)->GetStateText(), "Requesting");
    }
    // Closing the peer frees its requests for the next case.
    peer.reset();
    ASSERT_TRUE(WaitUntil([&] { return TransferFrom(from) == nullptr; }));
  }
}

TEST_F(DownloadSide, ARawSeedFillsTheDownloadPartialPiecesFirstAndHearsOurHaves) {
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.60");
  ASSERT_TRUE(peer->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));

  std::map<uint32_t, uint64_t> requestedOf;  // bytes asked for, per piece
  std::set<uint32_t> haves;
  uint64_t served = 0;
  auto pieceSize = [](uint32_t p) { return std::min<uint64_t>(kPieceLength, kSize - uint64_t(p) * kPieceLength); };
  for (int round = 0; round < 200 && served < kSize; ++round) {
    std::optional<Message> m = ReadFrameOf(*peer, {BT_REQUEST, BT_HAVE}, 3000);
    ASSERT_TRUE(m) << "the download stalled after " << served << " bytes";
    if (m->type == BT_HAVE) {
      haves.insert(GetLong(m->payload, 0));
      continue;
    }
    Block b = ReadBlock(*m);
    if (!requestedOf.count(b.index)) {
      for (const auto& [piece, bytes] : requestedOf)
        EXPECT_EQ(bytes, pieceSize(piece)) << "piece " << b.index << " begun while " << piece << " was unfinished";
    }
    requestedOf[b.index] += b.length;
    ASSERT_TRUE(peer->Send(PieceFor(b)));
    served += b.length;
  }
  EXPECT_EQ(served, kSize) << "every byte asked for once";
  ASSERT_TRUE(WaitUntil([&] { return m_download->m_verifiedPieces == static_cast<int32_t>(kPieces); }));
  for (int round = 0; round < 20 && haves.size() < kPieces; ++round) {
    std::optional<Message> m = ReadFrameOf(*peer, {BT_HAVE}, 2000);
    if (!m) break;
    haves.insert(GetLong(m->payload, 0));
  }
  EXPECT_EQ(haves.size(), kPieces) << "every verified piece is announced";
  // Done, the download side leaves the session, which goes on serving the peer.
  EXPECT_TRUE(ReadFrameOf(*peer, {BT_NOT_INTERESTED}));

  Locked hold;
  EXPECT_EQ(m_download->m_downloaded, kSize);
  EXPECT_EQ(TransferFrom("127.0.0.60"), nullptr);
}

// The haves of the pieces checked in one turn of the downloads are not sent one by one while the
// turn holds the lock: they leave together when the pump's next pass begins.
TEST_F(DownloadSide, TheHavesOfOneTurnLeaveTogetherRightAfterIt) {
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.74");
  while (ReadFrame(*peer, 300)) {
  }
  const std::set<uint32_t> pieces{1, 3, 6};
  {
    Locked hold;  // as the turn holds it
    for (uint32_t piece : pieces) m_download->BroadcastHave(piece);
    pollfd p{peer->Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "a have left while the turn went on";
  }
  std::set<uint32_t> haves;
  while (haves.size() < pieces.size()) {
    std::optional<Message> m = ReadFrameOf(*peer, {BT_HAVE}, 2000);
    ASSERT_TRUE(m) << haves.size() << " of the haves came";
    haves.insert(GetLong(m->payload, 0));
  }
  EXPECT_EQ(haves, pieces);
}

// With two peers, the pieces only one of them has are asked for first, and equally rare pieces
// in order from a point of the download's own (the same every time, wrapping round after the
// last), so that with one seed the files fill one after another. The counts follow peers that
// leave.
TEST_F(DownloadSide, TheRarestPiecesAreAskedForFirstAndEquallyRareOnesInOrderFromTheDownloadsPoint) {
  struct Case {
    const char* name;
    std::string common;         // the bitfield of a peer that never unchokes us
    std::set<uint32_t> rarest;  // the pieces only the unchoking peer has
  };
  const Case cases[] = {
      {"the last three", std::string("\xF0", 1), {4, 5, 6}},
      {"the first two", std::string("\x3E", 1), {0, 1}},
      {"every other", std::string("\xAA", 1), {1, 3, 5}},
  };
  auto after = [](const std::set<uint32_t>& pieces, uint32_t piece) {
    auto next = pieces.upper_bound(piece);
    return next != pieces.end() ? *next : *pieces.begin();
  };
  int address = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string commonFrom = "127.0.0." + std::to_string(address++);
    std::unique_ptr<RawPeer> common = OnlinePeer(commonFrom.c_str());
    ASSERT_TRUE(common->Send(Frame(BT_BITFIELD, c.common)));
    ASSERT_TRUE(ReadFrameOf(*common, {BT_INTERESTED}));
    std::optional<uint32_t> first;
    for (int round = 0; round < 3; ++round) {
      const std::string from = "127.0.0." + std::to_string(address++);
      std::unique_ptr<RawPeer> seed = OnlinePeer(from.c_str());
      ASSERT_TRUE(seed->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));
      std::vector<Block> blocks = Requests(*seed, 200);
      ASSERT_FALSE(blocks.empty());
      if (!first) first = blocks[0].index;
      EXPECT_EQ(blocks[0].index, *first) << "the same point every time, not a draw";
      // The pipeline (4 blocks of 16 KiB) does not reach past the rarest pieces, and goes on to
      // the next of them.
      for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(c.rarest.count(blocks[i].index)) << "piece " << blocks[i].index;
        if (i > 0 && blocks[i].index != blocks[i - 1].index)
          EXPECT_EQ(blocks[i].index, after(c.rarest, blocks[i - 1].index));
      }
      seed.reset();
      ASSERT_TRUE(WaitUntil([&] { return TransferFrom(from) == nullptr; }));
    }
    common.reset();
    ASSERT_TRUE(WaitUntil([&] { return TransferFrom(commonFrom) == nullptr; }));
    Locked hold;
    for (uint32_t piece = 0; piece < kPieces; ++piece)
      EXPECT_EQ(m_download->m_pieceAvailability.Count(piece), 0u) << "every peer left; piece " << piece;
  }
}

TEST_F(DownloadSide, AChokeCancelsEveryPendingRequestAndAnUnchokeAsksAgain) {
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.61");
  ASSERT_TRUE(peer->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));
  std::vector<Block> asked = Requests(*peer);
  ASSERT_EQ(asked.size(), 4u);

  ASSERT_TRUE(peer->Send(Frame(BT_CHOKE, "") + Frame(BT_CHOKE, "")));  // the second changes nothing
  std::vector<Block> cancelled;
  while (std::optional<Message> m = ReadFrameOf(*peer, {BT_CANCEL, BT_REQUEST}, 400)) {
    ASSERT_EQ(m->type, BT_CANCEL);
    cancelled.push_back(ReadBlock(*m));
  }
  std::sort(asked.begin(), asked.end());
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, asked);
  {
    Locked hold;
    CDownloadTransferBT* side = TransferFrom("127.0.0.61");
    EXPECT_EQ(side->m_pendingCount, 0u);
    EXPECT_EQ(side->GetStateText(), "Choked");
  }
  // A block that comes after the choke is not taken.
  ASSERT_TRUE(peer->Send(PieceFor(asked[0])));
  ASSERT_TRUE(peer->Send(Frame(BT_UNCHOKE, "")));
  EXPECT_EQ(Requests(*peer).size(), 4u);
  Locked hold;
  EXPECT_EQ(m_download->m_downloaded, 0u);
}

TEST_F(DownloadSide, PieceMessagesWeDidNotAskForAreIgnored) {
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.62");
  // Before any request the side is idle: a block now is not taken.
  ASSERT_TRUE(peer->Send(PieceFor({0, 0, 16384})));
  ASSERT_TRUE(peer->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));
  std::vector<Block> asked = Requests(*peer);
  ASSERT_EQ(asked.size(), 4u);
  const Block b = asked[0];
  std::string garbage(16384, 'x');

  const std::vector<std::pair<const char*, std::string>> bad = {
      {"8-byte payload", Frame(BT_PIECE, Long(b.index) + Long(b.begin))},
      {"index past the end", Frame(BT_PIECE, Long(kPieces) + Long(0) + garbage)},
      {"index far past the end", Frame(BT_PIECE, Long(0xFFFFFFFF) + Long(0xFFFFFFFF) + garbage)},
      {"begin past the piece", Frame(BT_PIECE, Long(b.index) + Long(kPieceLength + b.begin) + garbage)},
      {"shorter than asked", Frame(BT_PIECE, Long(b.index) + Long(b.begin) + garbage.substr(0, b.length - 1))},
      {"longer than asked", Frame(BT_PIECE, Long(b.index) + Long(b.begin) + garbage + "y")},
      {"shifted by one byte", Frame(BT_PIECE, Long(b.index) + Long(b.begin + 1) + garbage.substr(0, b.length))},
  };
  for (const auto& [name, frame] : bad) ASSERT_TRUE(peer->Send(frame)) << name;
  ASSERT_TRUE(peer->Send(PieceFor(b)));
  // The good block is taken and the pipeline topped up: the bad ones changed nothing. (How many
  // new requests follow depends on the rate, and the bad frames' bytes were traffic too.)
  std::vector<Block> next = Requests(*peer);
  EXPECT_GE(next.size(), 1u);
  for (const Block& n : next) EXPECT_FALSE(n == b) << "the block that came is not asked for again";
  Locked hold;
  EXPECT_EQ(m_download->m_downloaded, b.length);
  EXPECT_EQ(m_download->m_dataFile->GetRemaining(), kSize - b.length);
  EXPECT_EQ(TransferFrom("127.0.0.62")->m_pendingCount, 3u + next.size()) << "only the good block left the list";
  std::string stored(b.length, '\0');
  ASSERT_TRUE(m_download->m_dataFile->Read(b.Offset(), stored.data(), b.length));
  EXPECT_EQ(stored, m_torrent->Content().substr(b.Offset(), b.length));
}

TEST_F(DownloadSide, TheEndGameAsksTwoPeersForTheLastBlocksAndCancelsTheDuplicate) {
  {
    Locked hold;
    Settings.TOption.O4 = 16;  // enough to ask one peer for everything (13 blocks)
  }
  std::unique_ptr<RawPeer> first = OnlinePeer("127.0.0.63");
  ASSERT_TRUE(first->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));
  std::vector<Block> fromFirst = Requests(*first);
  ASSERT_EQ(fromFirst.size(), 13u);
  {
    Locked hold;
    EXPECT_TRUE(m_download->m_endgame);
  }

  std::unique_ptr<RawPeer> second = OnlinePeer("127.0.0.64");
  ASSERT_TRUE(second->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));
  std::vector<Block> fromSecond = Requests(*second);
  std::sort(fromFirst.begin(), fromFirst.end());
  std::sort(fromSecond.begin(), fromSecond.end());
  EXPECT_EQ(fromSecond, fromFirst) << "in the end game every missing block is asked of both";

  // The first answers one block: the second is told to forget it, and nobody asks for it again.
  const Block b = fromFirst[3];
  ASSERT_TRUE(first->Send(PieceFor(b)));
  std::optional<Message> cancel = ReadFrameOf(*second, {BT_CANCEL});
  ASSERT_TRUE(cancel);
  EXPECT_EQ(ReadBlock(*cancel), b);
  // The same block arriving late from the second is not counted twice.
  ASSERT_TRUE(second->Send(PieceFor(b)));
  platform::SleepMs(200);
  Locked hold;
  EXPECT_EQ(m_download->m_downloaded, b.length);
  EXPECT_EQ(TransferFrom("127.0.0.64")->m_pendingCount, 12u);
}

TEST_F(DownloadSide, TheReadAllowanceFillsAtTheShareAndZeroMeansNoLimit) {
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.65");
  Locked hold;
  CDownloadTransferBT* side = TransferFrom("127.0.0.65");
  ASSERT_NE(side, nullptr);
  DownloadList.m_transferLimit = 0;
  EXPECT_EQ(side->ReadAllowance(1000), ~0u) << "no limit";
  DownloadList.m_transferLimit = 10000;
  const uint32_t t = 5000000;
  EXPECT_EQ(side->ReadAllowance(t), 10000u) << "a full second's worth at first";
  side->NoteRead(10000);
  EXPECT_EQ(side->ReadAllowance(t), 0u);
  EXPECT_EQ(side->ReadAllowance(t + 250), 2500u);
  side->NoteRead(4000);  // more than allowed cannot go below nothing
  EXPECT_EQ(side->ReadAllowance(t + 250), 0u);
  EXPECT_EQ(side->ReadAllowance(t + 60000), 10000u) << "idle time saves at most one second";
  DownloadList.m_transferLimit = 0;
}

TEST_F(DownloadSide, ALimitedTransferReadsNoFasterThanItsShare) {
  // 40 KB/s for a 200000-byte download: the first second's allowance and four more seconds.
  {
    Locked hold;
    Settings.Torrent.Downloads = 40000;
    Settings.Connection.Speed = 1;  // the line speed slows nothing
  }
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.66");
  ASSERT_TRUE(peer->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));
  const auto start = std::chrono::steady_clock::now();
  uint64_t served = 0;
  for (int round = 0; round < 200 && served < kSize; ++round) {
    std::optional<Message> m = ReadFrameOf(*peer, {BT_REQUEST}, 5000);
    ASSERT_TRUE(m);
    Block b = ReadBlock(*m);
    ASSERT_TRUE(peer->Send(PieceFor(b)));
    served += b.length;
  }
  ASSERT_TRUE(WaitUntil([&] { return m_download->m_downloaded == kSize; }, 15000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 3.0) << "the share allows at most 40000 bytes a second after the first";
}

TEST_F(DownloadSide, AStalledDiskHoldsRequestsBackButNotTheNetworkAndTheDownloadResumesWhenItWrites) {
  // A disk whose writes take seconds: the writer's hook stalls every write until released.
  constexpr uint64_t kBudget = 64 * 1024;
  std::atomic<bool> stalled{true};
  ASSERT_TRUE(HashPool().Start(2));
  ASSERT_TRUE(DiskWriter().Start(1, kBudget, [] { TransferPump().Wake(); }));
  DiskWriter().SetBeforeWrite([&stalled](uint64_t, uint32_t) {
    for (int i = 0; stalled && i < 2000; ++i) platform::SleepMs(5);  // 10 s at most
  });
  struct Restore {
    std::atomic<bool>& stalled;
    ~Restore() {
      stalled = false;
      DiskWriter().Stop();
      DiskWriter().SetBeforeWrite(nullptr);
      HashPool().Stop();
    }
  } restore{stalled};

  std::unique_ptr<RawPeer> seed = OnlinePeer("127.0.0.70");
  ASSERT_TRUE(seed->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));
  // Served until the download stops asking: it holds its requests back while the queue is crowded.
  uint64_t served = 0;
  for (int round = 0; round < 100; ++round) {
    std::optional<Message> m = ReadFrameOf(*seed, {BT_REQUEST}, 800);
    if (!m) break;
    Block b = ReadBlock(*m);
    ASSERT_TRUE(seed->Send(PieceFor(b)));
    served += b.length;
  }
  EXPECT_GT(served, 0u);
  EXPECT_LE(served, kBudget + 8 * 16384) << "asked for no more than the queue and a pipeline's worth";
  EXPECT_LE(DiskWriter().TakePeak(), kBudget);
  EXPECT_EQ(Missing(), kSize) << "nothing counts as present before it is on the disk";

  // Meanwhile the pump serves every session: a new peer is greeted and told we are interested,
  // and the stalled seed's session stays.
  std::unique_ptr<RawPeer> other = OnlinePeer("127.0.0.71");
  ASSERT_TRUE(other->Send(Frame(BT_BITFIELD, AllPieces())));
  EXPECT_TRUE(ReadFrameOf(*other, {BT_INTERESTED}, 2000));
  {
    Locked hold;
    EXPECT_NE(TransferFrom("127.0.0.70"), nullptr);
    EXPECT_EQ(m_download->m_verifiedPieces, 0);
    EXPECT_LE(DiskWriter().QueuedBytes(), kBudget);
  }

  // The disk comes back: the download asks again and completes with the right bytes.
  stalled = false;
  for (int round = 0; round < 400; ++round) {
    {
      Locked hold;
      if (m_download->m_verifiedPieces == static_cast<int32_t>(kPieces)) break;
    }
    std::optional<Message> m = ReadFrameOf(*seed, {BT_REQUEST}, 300);
    if (!m) continue;
    Block b = ReadBlock(*m);
    ASSERT_TRUE(seed->Send(PieceFor(b)));
  }
  ASSERT_TRUE(WaitUntil([&] { return m_download->IsCompleted(); }));
  Locked hold;
  EXPECT_EQ(testing_support::ReadBytes(m_download->m_dataPath), m_torrent->Content());
}

// Blocks received straight into the disk writer's buffers arrive byte for byte however the
// peer's stream is cut: one byte at a time, odd pieces, several messages per send with others
// between the blocks, and piece messages of the wrong length or for blocks never asked for in
// front of the good ones. Each round serves what the download asked for in one of these ways.
void ServeInPieces(RawPeer& seed, const dltest::TestTorrent& torrent, CDownload* download) {
  int on = 1;
  ASSERT_EQ(::setsockopt(seed.Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
  struct Case {
    const char* name;
    std::vector<size_t> chunks;  // sizes of the sends, cycled; empty: the whole stream at once
    bool extras;                 // a have and a keep-alive between the blocks
    bool bad;                    // wrong lengths and an unasked block before the good ones
  };
  const Case cases[] = {
      {"one byte at a time", {1}, false, false},
      {"odd pieces, messages between the blocks", {3, 10, 1, 4099, 13, 7, 8191, 2}, true, false},
      {"wrong lengths and an unasked block first", {13, 16384, 9, 1, 17}, false, true},
      {"everything in one send", {}, true, true},
      {"heads cut inside", {5, 4, 4, 16384, 12, 1, 16384}, false, false},
  };
  const std::string content = torrent.Content();
  auto frameOf = [&](uint32_t index, uint32_t begin, uint32_t length) {
    const uint64_t at = uint64_t(index) * kPieceLength + begin;
    std::string bytes = content.substr(at, length);
    bytes.resize(length, 'z');
    return Frame(BT_PIECE, Long(index) + Long(begin) + bytes);
  };
  uint64_t served = 0;
  for (int round = 0; round < 100 && served < kSize; ++round) {
    const Case& c = cases[round % std::size(cases)];
    SCOPED_TRACE(c.name);
    std::vector<Block> asked;
    for (std::optional<Message> m = ReadFrameOf(seed, {BT_REQUEST}, 3000); m; m = ReadFrameOf(seed, {BT_REQUEST}, 100))
      asked.push_back(ReadBlock(*m));
    ASSERT_FALSE(asked.empty()) << "the download stalled after " << served << " bytes";
    std::string stream;
    if (c.bad) {
      const Block& b = asked.front();
      stream += frameOf(b.index, b.begin, b.length - 1) + frameOf(b.index, b.begin, b.length + 1);
      stream += frameOf(0, 8192, 16384);  // never asked for: blocks start at multiples of 16 KiB
    }
    for (const Block& b : asked) {
      stream += frameOf(b.index, b.begin, b.length);
      if (c.extras) stream += Frame(BT_HAVE, Long(0)) + std::string(4, '\0');
      served += b.length;
    }
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
      const size_t n = c.chunks.empty() ? stream.size() : std::min(c.chunks[i % c.chunks.size()], stream.size() - at);
      ASSERT_TRUE(seed.Send(stream.substr(at, n)));
      at += n;
      if (c.chunks.size() > 1) platform::SleepMs(1);  // lets the engine read the cut on its own
    }
  }
  EXPECT_EQ(served, kSize) << "every byte asked for once";
  ASSERT_TRUE(WaitUntil([&] { return download->IsCompleted(); }, 10000));
  Locked hold;
  EXPECT_EQ(download->m_downloaded, kSize) << "no bad or unasked block counted";
  EXPECT_EQ(download->m_verifiedPieces, static_cast<int32_t>(kPieces));
  EXPECT_EQ(testing_support::ReadBytes(download->m_dataPath), content);
}

TEST_F(DownloadSide, BlocksArriveByteExactHoweverTheStreamIsCutWithTheDiskWriter) {
  ASSERT_TRUE(HashPool().Start(2));
  ASSERT_TRUE(DiskWriter().Start(1, CDiskWriter::kDefaultBudget, [] { TransferPump().Wake(); }));
  struct Restore {
    ~Restore() {
      DiskWriter().Stop();
      HashPool().Stop();
    }
  } restore;
  std::unique_ptr<RawPeer> seed = OnlinePeer("127.0.0.72");
  ASSERT_TRUE(seed->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));
  ServeInPieces(*seed, *m_torrent, m_download);
}

TEST_F(DownloadSide, BlocksArriveByteExactHoweverTheStreamIsCutWithoutTheDiskWriter) {
  std::unique_ptr<RawPeer> seed = OnlinePeer("127.0.0.73");
  ASSERT_TRUE(seed->Send(Frame(BT_BITFIELD, AllPieces()) + Frame(BT_UNCHOKE, "")));
  ServeInPieces(*seed, *m_torrent, m_download);
}

// A seed that answers in rounds, as transmission does: every 500 ms it sends the blocks asked for
// since its last round, and nothing in between. The rate such a seed shows is whatever was asked
// for in one round, so a pipeline sized by that rate alone never grows.
class RoundsSeed : public peertest::PeerEngineTest {
 protected:
  static constexpr uint32_t kRoundPieceLength = 262144;
  static constexpr uint64_t kRoundSize = 32ull << 20;

  void SetUp() override {
    PeerEngineTest::SetUp();
    m_torrent = std::make_unique<dltest::TestTorrent>(m_root.File("src"), "Rounds",
                                                      std::vector<dltest::FileSpec>{{"Rounds", kRoundSize}},
                                                      kRoundPieceLength, false, 9);
    m_download = AddReady(m_torrent->Meta());
    ASSERT_NE(m_download, nullptr);
  }
  CDownloadTransferBT* TransferFrom(const std::string& dotted) {
    for (CPeerSession* s : TorrentHub.Sessions())
      if (s->m_host == dotted && s->m_downloadSide) return s->m_downloadSide;
    return nullptr;
  }
  std::string PieceFor(uint32_t index, uint32_t begin, uint32_t length) {
    return Frame(BT_PIECE, Long(index) + Long(begin) +
                               m_torrent->Content().substr(uint64_t(index) * kRoundPieceLength + begin, length));
  }

  std::unique_ptr<dltest::TestTorrent> m_torrent;
  CDownload* m_download = nullptr;
};

TEST_F(RoundsSeed, ThePipelineGrowsRoundByRoundUpToTheQueueThePeerAnnounced) {
  struct Case {
    const char* name;
    uint32_t announcedQueue;  // "reqq" of the peer's extension handshake; 0: no handshake
    uint32_t least, most;     // the largest round must reach least; no round may pass most
  };
  // 64 requests a round is 2 MiB/s from a 500 ms round; a pipeline stuck at TOption.4 gives 4. A
  // pipeline is topped up once a quarter of it came in, so a round may end with 3/4 of it asked.
  const Case cases[] = {
      {"no queue announced", 0, 64, CDownloadTransferBT::kMaxPipeline},
      {"a queue of 24 announced", 24, 18, 24},
  };
  int address = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "127.0.0." + std::to_string(address++);
    RawPeer peer(from.c_str(), "127.0.0.1", m_port);
    std::string hello = peertest::Handshake(m_torrent->Meta().m_infoHash.data(), PlainId(address).data());
    if (c.announcedQueue) hello[25] = 0x10;  // the extension protocol
    ASSERT_TRUE(peer.Send(hello));
    ASSERT_EQ(peer.Receive(68).size(), 68u);
    if (c.announcedQueue) {
      const std::string handshake = "d4:reqqi" + std::to_string(c.announcedQueue) + "ee";
      ASSERT_TRUE(peer.Send(Frame(BT_EXTENDED, std::string(1, '\0') + handshake)));
    }
    std::string bits(kRoundSize / kRoundPieceLength / 8, '\xFF');
    ASSERT_TRUE(peer.Send(Frame(BT_BITFIELD, bits) + Frame(BT_UNCHOKE, "")));

    uint32_t largest = 0;
    for (int round = 0; round < 10; ++round) {
      std::vector<Block> asked;
      while (std::optional<Message> m = ReadFrameOf(peer, {BT_REQUEST}, 300)) asked.push_back(ReadBlock(*m));
      ASSERT_FALSE(asked.empty()) << "round " << round << " found no request";
      EXPECT_LE(asked.size(), c.most) << "round " << round;
      largest = std::max<uint32_t>(largest, static_cast<uint32_t>(asked.size()));
      std::string answer;
      for (const Block& b : asked) answer += PieceFor(b.index, b.begin, b.length);
      ASSERT_TRUE(peer.Send(answer));
      Shift(500);  // the seed's next round
    }
    EXPECT_GE(largest, c.least);
    peer.Close();
    ASSERT_TRUE(WaitUntil([&] { return TransferFrom(from) == nullptr; }));
  }
}

} // namespace
