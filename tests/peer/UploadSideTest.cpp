// The upload side of a seeding engine against hand-driven peers on loopback: the bytes it serves,
// which requests it serves, ignores or ends the connection for, pieces it has not verified, a
// flood of requests and cancels, and the share of the upload limit each peer gets, measured on
// the shifted clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EngineSupport.h"
#include "PeerEngineTest.h"
#include "RawPeer.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/ContentFiles.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTestSupport.h"
#include "net/ByteBuffer.h"
#include "peer/PeerMessage.h"
#include "peer/PeerSession.h"
#include "peer/UploadList.h"
#include "peer/UploadTransferBT.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

using peertest::Frame;
using peertest::RawPeer;

namespace {

using Locked = dltest::Locked;

constexpr uint32_t kPiece = 16384;
constexpr uint64_t kSeedSize = 1 << 20;

using peertest::WaitUntil;

std::string Be32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  return s;
}
uint32_t ReadBe32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint8_t(s[at + 3]);
}
std::string Request(uint32_t index, uint32_t begin, uint32_t length, uint8_t type = BT_REQUEST) {
  return Frame(type, Be32(index) + Be32(begin) + Be32(length));
}

struct Piece {
  uint32_t index;
  uint32_t begin;
  std::string block;
};

// Frames from one peer, read as they come.
class FrameReader {
 public:
  explicit FrameReader(RawPeer& peer) : m_peer(peer) {}
  // The next frame of the type within ms milliseconds (others are skipped).
  std::optional<std::string> Next(uint8_t type, int ms = 3000) {
    for (int i = 0; i < 100000; ++i) {
      std::optional<std::pair<uint8_t, std::string>> frame = Take();
      if (!frame) {
        // One byte waits for the peer; the rest is whatever else has arrived.
        std::string got = m_peer.Receive(1, ms);
        if (got.empty()) return std::nullopt;
        m_buffer += got + m_peer.Receive(1 << 20, 2);
        continue;
      }
      if (frame->first == type) return frame->second;
    }
    return std::nullopt;
  }
  std::optional<Piece> NextPiece(int ms = 3000) {
    std::optional<std::string> payload = Next(BT_PIECE, ms);
    if (!payload || payload->size() < 8) return std::nullopt;
    return Piece{ReadBe32(*payload, 0), ReadBe32(*payload, 4), payload->substr(8)};
  }
  // Every complete piece frame that arrives within ms milliseconds; payload bytes counted.
  uint64_t DrainPieces(int ms, uint32_t& frames) {
    uint64_t bytes = 0;
    m_buffer += m_peer.Receive(1 << 22, ms);
    while (std::optional<std::pair<uint8_t, std::string>> frame = Take())
      if (frame->first == BT_PIECE) {
        bytes += frame->second.size() - 8;
        ++frames;
      }
    return bytes;
  }

 private:
  std::optional<std::pair<uint8_t, std::string>> Take() {
    while (m_buffer.size() >= 4) {
      uint32_t n = ReadBe32(m_buffer, 0);
      if (m_buffer.size() < 4 + size_t(n)) return std::nullopt;
      std::string body = m_buffer.substr(4, n);
      m_buffer.erase(0, 4 + n);
      if (n == 0) continue;  // keep-alive
      return std::make_pair(static_cast<uint8_t>(body[0]), body.substr(1));
    }
    return std::nullopt;
  }

  RawPeer& m_peer;
  std::string m_buffer;
};

class UploadSide : public peertest::PeerEngineTest {
 protected:
  void SetUp() override {
    PeerEngineTest::SetUp();
    m_seedTorrent = std::make_unique<dltest::TestTorrent>(m_root.File("src"), "Seed",
                                                          std::vector<dltest::FileSpec>{{"Seed", kSeedSize}}, kPiece, false, 5);
    const std::string dataPath = m_root.File("Seed.data");
    ASSERT_TRUE(platform::WriteFileAtomic(dataPath, m_seedTorrent->Content()));
    {
      Locked hold;
      m_seed = DownloadList.AddDownload(CDownloadRequest::FromTorrent(m_seedTorrent->Meta()));
      ASSERT_NE(m_seed, nullptr);
      ASSERT_TRUE(m_seed->SetSeeding(dataPath));
    }
    ASSERT_TRUE(WaitUntil([&] { return m_seed->IsActive(); }));
  }
  // A peer that completed the handshake for the torrent.
  std::unique_ptr<RawPeer> Online(const char* from, const uint8_t* infoHash) {
    auto peer = std::make_unique<RawPeer>(from, "127.0.0.1", m_port);
    uint8_t id[20] = {'-', 'X', 'X', '0', '0', '0', '1', '-'};
    EXPECT_TRUE(peer->Send(peertest::Handshake(infoHash, id)));
    EXPECT_EQ(peer->Receive(68).size(), 68u);
    EXPECT_TRUE(WaitUntil([&] { return Side(from) != nullptr; }));
    return peer;
  }
  // Interest, then the choke pass (at most every 2 s, so the clock moves on) unchokes the peer.
  void Unchoke(RawPeer& peer, FrameReader& reader) {
    Shift(2001);
    ASSERT_TRUE(peer.Send(Frame(BT_INTERESTED, "")));
    ASSERT_TRUE(reader.Next(BT_UNCHOKE));
  }
  CUploadTransferBT* Side(const char* dotted) {
    for (CPeerSession* s : TorrentHub.Sessions())
      if (s->m_host == dotted && s->IsOnline()) return s->m_upload;
    return nullptr;
  }
  std::string SeedBytes(uint64_t offset, uint64_t length) const { return m_seedTorrent->Content().substr(offset, length); }
  const uint8_t* SeedHash() const { return m_seedTorrent->Meta().m_infoHash.data(); }

  std::unique_ptr<dltest::TestTorrent> m_seedTorrent;
  CDownload* m_seed = nullptr;
};

TEST_F(UploadSide, ServedBytesEqualTheFile) {
  std::unique_ptr<RawPeer> peer = Online("127.0.0.60", SeedHash());
  FrameReader reader(*peer);
  Unchoke(*peer, reader);
  const uint32_t blocks = kSeedSize / kPiece;
  std::string all;
  for (uint32_t i = 0; i < blocks; ++i) all += Request(i, 0, kPiece);
  ASSERT_TRUE(peer->Send(all));

  std::string got(kSeedSize, '\0');
  std::vector<bool> seen(blocks, false);
  for (uint32_t i = 0; i < blocks; ++i) {
    std::optional<Piece> piece = reader.NextPiece();
    ASSERT_TRUE(piece) << "block " << i;
    ASSERT_EQ(piece->begin, 0u);
    ASSERT_LT(piece->index, blocks);
    ASSERT_EQ(piece->block.size(), kPiece);
    EXPECT_FALSE(seen[piece->index]) << "sent twice";
    seen[piece->index] = true;
    got.replace(uint64_t(piece->index) * kPiece, kPiece, piece->block);
  }
  EXPECT_TRUE(got == m_seedTorrent->Content());

  Locked hold;
  CUploadTransferBT* side = Side("127.0.0.60");
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(side->m_uploaded, kSeedSize);
  EXPECT_EQ(m_seed->m_uploaded, kSeedSize);
  ASSERT_NE(side->m_record, nullptr);
  EXPECT_EQ(side->m_record->ranges.Total(), kSeedSize);
  EXPECT_EQ(side->m_record->ranges.Count(), 1u);
  EXPECT_EQ(UploadList.m_filesUploaded, 1u);
  EXPECT_GE(UploadList.UploadedKiB(), kSeedSize / 1024);
}

TEST_F(UploadSide, RequestsThatArriveTogetherAreAnsweredInTheirOrderInOneBatch) {
  std::unique_ptr<RawPeer> peer = Online("127.0.0.59", SeedHash());
  FrameReader reader(*peer);
  Unchoke(*peer, reader);
  // Blocks of different sizes, not in file order, that fit one batch together: they go out in the
  // order they were asked for, each read straight to its place (4 and 5, and 11 and 12, lie next
  // to each other in the file and are read together).
  struct Asked {
    uint32_t index, begin, length;
  };
  const Asked asked[] = {{9, 0, kPiece}, {3, 100, 5000}, {4, 0, kPiece}, {5, 0, kPiece},
                         {1, 7, 1}, {12, 0, kPiece}, {11, kPiece - 9, 9}, {2, 0, kPiece}};
  std::string all;
  uint64_t total = 0;
  for (const Asked& a : asked) {
    all += Request(a.index, a.begin, a.length);
    total += a.length + 13;
  }
  ASSERT_LE(total, CUploadTransferBT::kBatchBytes);
  ASSERT_TRUE(peer->Send(all));
  for (const Asked& a : asked) {
    std::optional<Piece> piece = reader.NextPiece();
    ASSERT_TRUE(piece) << "block " << a.index;
    EXPECT_EQ(piece->index, a.index);
    EXPECT_EQ(piece->begin, a.begin);
    EXPECT_TRUE(piece->block == SeedBytes(uint64_t{a.index} * kPiece + a.begin, a.length)) << "block " << a.index;
  }
}

// A finished multi-file download serves from its files. A batch of requests that crosses the
// files' borders, asked in no file order, goes out byte for byte in the order asked for; once a
// file changed, the blocks of its pieces are dropped from the batch while the rest of the batch
// still goes out whole and in order, and the connection stays.
TEST_F(UploadSide, ABatchFromContentFilesKeepsItsOrderAndDropsTheBlocksOfAChangedFile) {
  dltest::TestTorrent torrent(m_root.File("multi-src"), "Multi",
                              {{"a.bin", 3 * kPiece + 5000}, {"b.bin", 2 * kPiece}, {"c.bin", 4 * kPiece}}, kPiece,
                              true, 11);
  std::vector<std::string> paths;
  CContentFiles files;
  files.Reset(torrent.Meta());
  for (size_t i = 0; i < 3; ++i) {
    paths.push_back(m_root.File("content-" + std::to_string(i)));
    ASSERT_TRUE(platform::WriteFileAtomic(paths[i], torrent.FileContent(i)));
    ASSERT_TRUE(files.SetPath(i, paths[i]));
  }
  CDownload* multi = nullptr;
  {
    Locked hold;
    multi = DownloadList.AddDownload(CDownloadRequest::FromTorrent(torrent.Meta()));
    ASSERT_NE(multi, nullptr);
    ASSERT_TRUE(multi->SetSeeding(m_root.File("Multi.share"), std::move(files)));
    ASSERT_TRUE(multi->ServesFromContent());
  }
  ASSERT_TRUE(WaitUntil([&] { return multi->IsActive(); }));
  std::unique_ptr<RawPeer> peer = Online("127.0.0.57", torrent.Meta().m_infoHash.data());
  FrameReader reader(*peer);
  Unchoke(*peer, reader);

  struct Asked {
    uint32_t index, begin, length;
  };
  auto ask = [&](const std::vector<Asked>& asked) {
    std::string all;
    for (const Asked& a : asked) all += Request(a.index, a.begin, a.length);
    ASSERT_TRUE(peer->Send(all));
  };
  auto expect = [&](const std::vector<Asked>& asked) {
    for (const Asked& a : asked) {
      std::optional<Piece> piece = reader.NextPiece();
      ASSERT_TRUE(piece) << "block " << a.index;
      EXPECT_EQ(piece->index, a.index);
      EXPECT_EQ(piece->begin, a.begin);
      EXPECT_TRUE(piece->block == torrent.Content().substr(uint64_t{a.index} * kPiece + a.begin, a.length))
          << "block " << a.index;
    }
  };
  // Pieces 3 to 5 hold file b (3 ends in a, 5 begins in c); 0's tail and 1 lie next to each
  // other, as do 7 and 8, and 3, 4 and 5.
  const std::vector<Asked> first = {{4, 0, kPiece}, {1, 0, kPiece}, {3, 0, kPiece},   {0, kPiece - 100, 100},
                                    {8, 0, kPiece}, {5, 0, kPiece}, {7, 0, kPiece}, {9, 0, 5000}};
  ask(first);
  expect(first);

  // File b grows by a byte: it is no longer the file that was checked.
  ASSERT_TRUE(platform::WriteFileAtomic(paths[1], torrent.FileContent(1) + "x"));
  // Blocks not sent before (a repeat would be skipped), in runs: 2's tail to 6's head across file
  // b (the blocks of pieces 2 and 6 are still served), 0's tail and 1, and 7 with 8.
  const std::vector<Asked> second = {{7, 8000, kPiece - 8000}, {4, 0, kPiece - 1}, {1, 0, 4000},
                                     {3, 100, kPiece - 100},   {6, 0, 10},          {0, kPiece - 50, 50},
                                     {8, 0, 100},              {4, kPiece - 1, 1},  {7, 0, 8000},
                                     {5, 0, 10},               {2, kPiece - 10, 10}, {5, 10, kPiece - 10},
                                     {3, 0, 100}};
  ask(second);
  expect({{7, 8000, kPiece - 8000}, {1, 0, 4000}, {6, 0, 10}, {0, kPiece - 50, 50}, {8, 0, 100}, {7, 0, 8000},
          {2, kPiece - 10, 10}});
  EXPECT_FALSE(reader.NextPiece(300)) << "nothing of file b's pieces";
  EXPECT_EQ(m_log.Count("No longer serving \"" + paths[1] + "\" of Multi"), 1u);
  for (uint32_t piece : {3u, 4u, 5u}) EXPECT_NE(multi->GetPieceState(piece), kPieceVerified) << piece;

  // The connection lives on, and the files that did not change are still served.
  const std::vector<Asked> third = {{6, 0, kPiece}, {2, 0, kPiece}};
  ask(third);
  expect(third);
}

// The data file loses its second half while the seed serves it: what was served before is right,
// and a block the file no longer holds ends the connection instead of going out wrong.
TEST_F(UploadSide, AShrunkDataFileEndsTheConnectionAndNeverSendsWrongBytes) {
  std::unique_ptr<RawPeer> peer = Online("127.0.0.58", SeedHash());
  FrameReader reader(*peer);
  Unchoke(*peer, reader);
  ASSERT_TRUE(peer->Send(Request(1, 0, kPiece)));
  std::optional<Piece> first = reader.NextPiece();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->block == SeedBytes(kPiece, kPiece));

  ASSERT_EQ(::truncate(m_root.File("Seed.data").c_str(), kSeedSize / 2), 0);
  const uint32_t beyond = kSeedSize / kPiece - 2;  // wholly past the new end
  ASSERT_TRUE(peer->Send(Request(2, 0, kPiece) + Request(beyond, 0, kPiece) + Request(3, 0, kPiece)));
  // Blocks that the file still holds may arrive before the connection ends; each is right.
  while (std::optional<Piece> piece = reader.NextPiece(2000)) {
    EXPECT_NE(piece->index, beyond) << "a block the file no longer holds";
    EXPECT_TRUE(piece->block == SeedBytes(uint64_t{piece->index} * kPiece + piece->begin, piece->block.size()));
  }
  EXPECT_TRUE(peer->WaitForClose());
  EXPECT_GE(m_log.Count("Can't open \"Seed\" to upload to host 127.0.0.58, disk/file error."), 1u);
}

// With the block size setting raised, a block far larger than a batch goes out whole, its header
// in front of it, and the stream stays in step for the next one.
TEST_F(UploadSide, ABlockLargerThanABatchGoesOutWhole) {
  Settings.TOption.O3 = 1 << 20;
  std::unique_ptr<RawPeer> peer = Online("127.0.0.56", SeedHash());
  FrameReader reader(*peer);
  Unchoke(*peer, reader);
  const uint32_t large = 600000;
  ASSERT_GT(large, CUploadTransferBT::kBatchBytes / 2);
  ASSERT_TRUE(peer->Send(Request(1, 7, large) + Request(0, 3, 5)));
  std::optional<Piece> piece = reader.NextPiece();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->index, 1u);
  EXPECT_EQ(piece->begin, 7u);
  EXPECT_TRUE(piece->block == SeedBytes(kPiece + 7, large));
  piece = reader.NextPiece();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->index, 0u);
  EXPECT_TRUE(piece->block == SeedBytes(3, 5));
}

TEST_F(UploadSide, RequestsAreServedIgnoredOrEndTheConnection) {
  enum Outcome { kServed, kIgnored, kClosed };
  struct Case {
    const char* what;
    std::string request;
    Outcome outcome;
    uint64_t offset = 0;  // for a served block
    uint32_t length = 0;
  };
  const uint32_t last = kSeedSize / kPiece - 1;
  const Case cases[] = {
      {"the largest block", Request(0, 0, 131072), kServed, 0, 131072},
      {"one byte too large", Request(0, 0, 131073), kClosed},
      {"ends at the file's end", Request(last, 100, kPiece - 100), kServed, last * uint64_t(kPiece) + 100, kPiece - 100},
      {"one byte past the end", Request(last, 101, kPiece - 100), kClosed},
      {"a piece beyond the torrent", Request(last + 1, 0, 1), kClosed},
      {"the largest index and begin", Request(0xFFFFFFFF, 0xFFFFFFFF, 16384), kClosed},
      {"a block across two pieces", Request(3, 10000, kPiece), kServed, 3 * uint64_t(kPiece) + 10000, kPiece},
      {"a begin past its piece", Request(2, kPiece + 5, 10), kServed, 3 * uint64_t(kPiece) + 5, 10},
      {"zero length", Request(1, 0, 0), kIgnored},
      {"too short", Frame(BT_REQUEST, Be32(1) + Be32(0)), kIgnored},
  };
  int address = 61;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string from = "127.0.0." + std::to_string(address++);
    std::unique_ptr<RawPeer> peer = Online(from.c_str(), SeedHash());
    FrameReader reader(*peer);
    Unchoke(*peer, reader);
    ASSERT_TRUE(peer->Send(c.request));
    if (c.outcome == kClosed) {
      EXPECT_TRUE(peer->WaitForClose());
      continue;
    }
    if (c.outcome == kServed) {
      std::optional<Piece> piece = reader.NextPiece();
      ASSERT_TRUE(piece);
      EXPECT_EQ(piece->index, c.offset / kPiece);
      EXPECT_EQ(piece->begin, c.offset % kPiece);
      EXPECT_TRUE(piece->block == SeedBytes(c.offset, c.length));
      continue;
    }
    // Ignored: a good request that follows is the first (and only) one answered.
    ASSERT_TRUE(peer->Send(Request(7, 3, 5)));
    std::optional<Piece> piece = reader.NextPiece();
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->index, 7u);
    EXPECT_EQ(piece->begin, 3u);
    EXPECT_EQ(piece->block.size(), 5u);
    EXPECT_FALSE(reader.NextPiece(300));
  }
  EXPECT_GE(m_log.Count("CUploadTransferBT::OnRequest(): Request size 131073 is too large"), 1u);
  EXPECT_GE(m_log.Count("CUploadTransferBT::OnRequest(): Request through 1048577 > 1048576"), 1u);
}

TEST_F(UploadSide, RequestsWhileChokedAndRepeatsOfSentBlocksAreIgnored) {
  std::unique_ptr<RawPeer> peer = Online("127.0.0.80", SeedHash());
  FrameReader reader(*peer);
  {
    // Choked, and no choke pass due for a while (a peer that is not interested is unchoked).
    // The pass that first unchokes the peer may not have run yet: unchoke it here, so that the
    // choke below is a change and is sent either way.
    Locked hold;
    Side("127.0.0.80")->SetChoke(false);
    Side("127.0.0.80")->SetChoke(true);
    m_seed->m_lastChokePass = m_seed->m_lastChokeEvaluation = platform::TickCount();
  }
  ASSERT_TRUE(reader.Next(BT_CHOKE));
  ASSERT_TRUE(peer->Send(Request(4, 0, 100)));
  EXPECT_FALSE(reader.NextPiece(400)) << "choked";
  Unchoke(*peer, reader);
  EXPECT_FALSE(reader.NextPiece(200)) << "a request made while choked is not remembered";

  ASSERT_TRUE(peer->Send(Request(4, 0, 100)));
  ASSERT_TRUE(reader.NextPiece());
  // Again after it was sent, with no choke change since: skipped.
  ASSERT_TRUE(peer->Send(Request(4, 0, 100) + Request(5, 0, 7)));
  std::optional<Piece> piece = reader.NextPiece();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->index, 5u);
  EXPECT_FALSE(reader.NextPiece(300));
}

// A seed with one place: a piece nobody else has is served to the peer holding it, but a piece two
// other peers have makes that peer give the place to the one that waits.
TEST_F(UploadSide, APeerThatAsksForWhatOthersHaveGivesTheSeedsPlaceAway) {
  Settings.TOption.O5 = 1;
  ASSERT_TRUE(m_seed->IsServingSeed());
  std::string bits(kSeedSize / kPiece / 8, '\0');
  bits[0] = '\x80';  // piece 0
  std::unique_ptr<RawPeer> holders[] = {Online("127.0.0.81", SeedHash()), Online("127.0.0.82", SeedHash())};
  for (auto& holder : holders) ASSERT_TRUE(holder->Send(Frame(BT_BITFIELD, bits)));
  std::unique_ptr<RawPeer> asker = Online("127.0.0.83", SeedHash());
  std::unique_ptr<RawPeer> waiter = Online("127.0.0.84", SeedHash());
  FrameReader askerReader(*asker), waiterReader(*waiter);
  auto known = [&](const char* host, auto test) {
    return WaitUntil([&] {
      Locked hold;
      CUploadTransferBT* side = Side(host);
      return side && test(*side);
    });
  };
  for (const char* host : {"127.0.0.81", "127.0.0.82"})
    ASSERT_TRUE(known(host, [](const CUploadTransferBT& side) { return side.m_peerPieces == 1; }));

  Unchoke(*asker, askerReader);
  ASSERT_TRUE(waiter->Send(Frame(BT_INTERESTED, "")));
  ASSERT_TRUE(known("127.0.0.84", [](const CUploadTransferBT& side) { return side.m_interested && side.m_choked; }));

  ASSERT_TRUE(asker->Send(Request(1, 0, 100)));
  std::optional<Piece> piece = askerReader.NextPiece();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->index, 1u) << "nobody else has piece 1";
  ASSERT_TRUE(asker->Send(Request(0, 0, 100)));
  EXPECT_TRUE(askerReader.Next(BT_CHOKE));
  EXPECT_TRUE(waiterReader.Next(BT_UNCHOKE));
  {
    Locked hold;
    EXPECT_EQ(m_seed->m_uploaded, 100u) << "piece 0 was not sent";
  }
}

// Blocks under way count as held: a piece the seed is sending two peers is not sent to a third
// while a fourth waits for one of its three places.
TEST_F(UploadSide, APieceUnderWayToTwoPeersIsNotSentToAThirdWhileOneWaits) {
  Settings.TOption.O5 = 3;
  const char* hosts[] = {"127.0.0.91", "127.0.0.92", "127.0.0.93", "127.0.0.94"};
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<std::unique_ptr<FrameReader>> readers;
  for (const char* host : hosts) {
    peers.push_back(Online(host, SeedHash()));
    readers.push_back(std::make_unique<FrameReader>(*peers.back()));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peers[i]->Send(Frame(BT_INTERESTED, "")));
    ASSERT_TRUE(readers[i]->Next(BT_UNCHOKE)) << hosts[i] << " takes a free place";
  }
  ASSERT_TRUE(peers[3]->Send(Frame(BT_INTERESTED, "")));
  ASSERT_TRUE(WaitUntil([&] {
    Locked hold;
    CUploadTransferBT* side = Side(hosts[3]);
    return side && side->m_interested && side->m_choked;
  }));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(peers[i]->Send(Request(0, 0, kPiece)));
    std::optional<Piece> piece = readers[i]->NextPiece();
    ASSERT_TRUE(piece) << hosts[i];
    EXPECT_EQ(piece->block, SeedBytes(0, kPiece));
  }
  ASSERT_TRUE(peers[2]->Send(Request(0, 0, kPiece)));
  EXPECT_TRUE(readers[2]->Next(BT_CHOKE));
  EXPECT_TRUE(readers[3]->Next(BT_UNCHOKE));
  Locked hold;
  EXPECT_EQ(m_seed->m_uploaded, 2 * kPiece);
}

TEST_F(UploadSide, OnlyVerifiedPiecesAreServed) {
  dltest::TestTorrent leechTorrent(m_root.File("src2"), "Leech", {{"Leech", 4 * kPiece}}, kPiece, false, 9);
  CDownload* leech = nullptr;
  {
    Locked hold;
    leech = DownloadList.AddDownload(CDownloadRequest::FromTorrent(leechTorrent.Meta()));
    ASSERT_NE(leech, nullptr);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return leech->m_dataFile && leech->m_dataFile->IsOpen() && !leech->IsTaskRunning() && leech->IsActive();
  }));
  {
    Locked hold;
    const std::string& content = leechTorrent.Content();
    leech->SubmitData(0, content.data(), kPiece);                // piece 0 whole
    leech->SubmitData(kPiece, content.data() + kPiece, kPiece / 2);  // half of piece 1
  }
  ASSERT_TRUE(WaitUntil([&] { return leech->GetPieceState(0) == kPieceVerified; }));

  std::unique_ptr<RawPeer> peer = Online("127.0.0.81", leechTorrent.Meta().m_infoHash.data());
  FrameReader reader(*peer);
  Unchoke(*peer, reader);
  ASSERT_TRUE(peer->Send(Request(1, 0, 100)));                // bytes present, piece not verified
  ASSERT_TRUE(peer->Send(Request(2, 0, kPiece)));             // nothing present
  ASSERT_TRUE(peer->Send(Request(0, kPiece - 10, 20)));       // reaches into piece 1
  ASSERT_TRUE(peer->Send(Request(0, 100, 50)));               // inside piece 0
  std::optional<Piece> piece = reader.NextPiece();
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->index, 0u);
  EXPECT_EQ(piece->begin, 100u);
  EXPECT_TRUE(piece->block == leechTorrent.Content().substr(100, 50));
  EXPECT_FALSE(reader.NextPiece(300));
  EXPECT_FALSE(peer->WaitForClose(100)) << "ignored, not refused";
}

TEST_F(UploadSide, AFloodOfRequestsStaysBoundedAndCancelsCutTheQueue) {
  std::unique_ptr<RawPeer> peer = Online("127.0.0.82", SeedHash());
  FrameReader reader(*peer);
  Unchoke(*peer, reader);
  // Twenty thousand distinct 16 KiB blocks (320 MB) while we read nothing: the socket fills, and
  // the queue must stop at its bound.
  std::string flood;
  for (uint32_t k = 0; k < 20000; ++k) flood += Request(k / kPiece, k % kPiece, kPiece);
  ASSERT_TRUE(peer->Send(flood));
  ASSERT_TRUE(WaitUntil([&] {
    CUploadTransferBT* side = Side("127.0.0.82");
    return side && side->m_pending.size() == CUploadTransferBT::kMaxPendingRequests;
  }));
  platform::SleepMs(100);
  // The queue is served from its head (the oldest request), so its tail stays until the end.
  CUploadTransferBT::Block last{}, second{};
  {
    Locked hold;
    CUploadTransferBT* side = Side("127.0.0.82");
    ASSERT_NE(side, nullptr);
    EXPECT_LE(side->m_pending.size(), CUploadTransferBT::kMaxPendingRequests);
    // What was there when the last batch began, and one batch of blocks with their headers.
    constexpr uint32_t kBatch = CUploadTransferBT::kBatchBytes;
    EXPECT_LE(side->m_session->m_output->Length(), Settings.Traffics.RequestSize / 3 + kBatch + 13 * (kBatch / kPiece));
    ASSERT_GE(side->m_pending.size(), 2u);
    last = side->m_pending.back();
    second = side->m_pending[side->m_pending.size() - 2];
  }
  auto queued = [&](const CUploadTransferBT::Block& block) {
    CUploadTransferBT* side = Side("127.0.0.82");
    return side && std::find(side->m_pending.begin(), side->m_pending.end(), block) != side->m_pending.end();
  };

  // A cancel of an unknown block changes nothing; one that overlaps queued blocks leaves their
  // parts outside it; one of a whole block removes it.
  ASSERT_TRUE(peer->Send(Request(60, 1, 7, BT_CANCEL)));
  ASSERT_TRUE(WaitUntil([&] { return queued(last) && queued(second); }));
  ASSERT_TRUE(peer->Send(Request(last.offset / kPiece, last.offset % kPiece + 100, 50, BT_CANCEL)));
  ASSERT_TRUE(WaitUntil([&] { return !queued(last); }));
  {
    Locked hold;
    EXPECT_TRUE(queued({last.offset, 100}));
    EXPECT_TRUE(queued({last.offset + 150, last.length - 150}));
  }
  ASSERT_TRUE(peer->Send(Request(last.offset / kPiece, last.offset % kPiece, 100, BT_CANCEL)));
  ASSERT_TRUE(WaitUntil([&] { return !queued({last.offset, 100}); }));

  // Reading again, the peer is served what was queued and the session lives on.
  uint32_t frames = 0;
  bool drained = false;
  for (int i = 0; i < 250 && !drained; ++i) {
    reader.DrainPieces(20, frames);
    Locked hold;
    CUploadTransferBT* side = Side("127.0.0.82");
    ASSERT_NE(side, nullptr);
    drained = side->m_pending.empty();
  }
  EXPECT_TRUE(drained);
  // An empty queue means every block was handed to the connection, not that it arrived: read on
  // for those still on their way.
  for (int i = 0; i < 250 && frames < CUploadTransferBT::kMaxPendingRequests - 1; ++i) reader.DrainPieces(20, frames);
  EXPECT_GE(frames, CUploadTransferBT::kMaxPendingRequests - 1);
}

TEST_F(UploadSide, TheUploadLimitIsSharedBySendingPeers) {
  // Each round moves the clock 200 ms and reads for a few real milliseconds; the peers keep eight
  // distinct blocks requested. What they get is bounded by the clock, not by wall time.
  struct Run {
    uint64_t bytes[2] = {0, 0};
    uint32_t ticks = 0;
    uint32_t largestShare = 0;
    bool sawHalf = false;  // a turn gave each of the two half the limit
  };
  auto run = [&](uint32_t limit, int firstAddress) {
    Settings.Torrent.Uploads = limit;
    Run result;
    std::unique_ptr<RawPeer> peers[2];
    std::unique_ptr<FrameReader> readers[2];
    uint32_t next[2] = {0, 0};
    uint32_t received[2] = {0, 0};
    for (int p = 0; p < 2; ++p) {
      const std::string from = "127.0.0." + std::to_string(firstAddress + p);
      peers[p] = Online(from.c_str(), SeedHash());
      readers[p] = std::make_unique<FrameReader>(*peers[p]);
      Unchoke(*peers[p], *readers[p]);
    }
    auto topUp = [&](int p) {
      while (next[p] < received[p] + 8) {
        // Block k starts at byte k: every block distinct, all inside the file.
        const uint32_t k = next[p]++;
        EXPECT_TRUE(peers[p]->Send(Request(k / kPiece, k % kPiece, kPiece)));
      }
    };
    const uint32_t start = platform::TickCount();
    for (int round = 0; round < 25; ++round) {
      for (int p = 0; p < 2; ++p) {
        topUp(p);
        result.bytes[p] += readers[p]->DrainPieces(10, received[p]);
        topUp(p);
      }
      {
        Locked hold;
        result.largestShare = std::max(result.largestShare, UploadList.m_uploadShare);
        result.sawHalf = result.sawHalf || (limit != 0 && UploadList.m_uploadShare == limit / 2);
      }
      Shift(200);
    }
    result.ticks = platform::TickCount() - start;
    return result;
  };

  const uint32_t limit = 65536;
  Run limited = run(limit, 90);
  const double seconds = limited.ticks / 1000.0;
  // A side may save up one second of its share and a first few blocks go out before the
  // pump counted it as sending.
  const double slack = limit + 8.0 * kPiece;
  EXPECT_LE(double(limited.bytes[0] + limited.bytes[1]), limit * seconds + 2 * slack);
  for (uint64_t bytes : limited.bytes) EXPECT_GE(double(bytes), 0.3 * (limit / 2) * seconds) << "both peers get a share";
  EXPECT_TRUE(limited.sawHalf) << "two uploads being served halve the limit";
  EXPECT_LE(limited.largestShare, limit);

  Run unlimited = run(0, 92);
  EXPECT_EQ(unlimited.largestShare, 0u);
  EXPECT_GT(double(unlimited.bytes[0] + unlimited.bytes[1]), 3 * (limit * seconds + 2 * slack))
      << "no limit: nothing is slowed, whatever the line speed says";
}

} // namespace
