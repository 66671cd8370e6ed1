// The common extension protocol in one engine against hand-driven peers on loopback: the
// extended handshake, serving metadata (never for a private torrent), peer exchange both ways
// with its bounds, and a magnet link's download fetching its metadata from peers that lie.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../net/LoopbackSupport.h"
#include "EngineSupport.h"
#include "PeerEngineTest.h"
#include "RawPeer.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "app/UserProfile.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTestSupport.h"
#include "meta/HashText.h"
#include "meta/MagnetLink.h"
#include "peer/ExtendedHandshake.h"
#include "peer/PeerExtensions.h"
#include "peer/MetadataMessage.h"
#include "peer/PeerMessage.h"
#include "peer/PexMessage.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"

using peertest::Frame;
using peertest::Message;
using peertest::RawPeer;
using peertest::ReadFrame;
using peertest::WaitUntil;

namespace {

using Locked = dltest::Locked;

// A client that is not of our kind ("-XX0001-..."), so only the common protocol is spoken.
std::string PlainId(char n) { return "-XX0001-" + std::string(12, n); }

std::string Handshake(const SHA1Hash& infoHash, const std::string& id, bool extensions = true) {
  std::string reserved(8, '\0');
  if (extensions) reserved[5] = 0x10;
  return std::string(1, '\x13') + "BitTorrent protocol" + reserved +
         std::string(reinterpret_cast<const char*>(infoHash.data()), 20) + id;
}

std::string Extended(uint8_t id, const std::string& payload) { return Frame(BT_EXTENDED, std::string(1, char(id)) + payload); }

// The payload (after the extension number) of the next extended message with that number.
std::optional<std::string> ReadExtended(RawPeer& peer, uint8_t id, int ms = 3000) {
  for (int i = 0; i < 40; ++i) {
    std::optional<Message> m = ReadFrame(peer, ms);
    if (!m) return std::nullopt;
    if (m->type == BT_EXTENDED && !m->payload.empty() && uint8_t(m->payload[0]) == id) return m->payload.substr(1);
  }
  return std::nullopt;
}

class ExtensionProtocol : public peertest::PeerEngineTest {
 protected:
  void SetUp() override {
    PeerEngineTest::SetUp();
    Settings.Connection.DiscLIP = false;
    Settings.Downloads.NeverDrop = true;  // sources added by messages stay, so they can be counted
  }

  CDownload* Add(const CTorrentMeta& meta) {
    CDownload* d = DownloadList.AddDownload(CDownloadRequest::FromTorrent(meta));
    EXPECT_TRUE(WaitUntil([&] { return d->m_dataFile && d->m_dataFile->IsOpen() && !d->IsTaskRunning(); }));
    return d;
  }
  // An incoming peer past the handshake; returns our extended handshake as it sent it.
  std::unique_ptr<RawPeer> Connect(const char* from, const SHA1Hash& hash, char n, CExtendedHandshake* ours) {
    auto peer = std::make_unique<RawPeer>(from, "127.0.0.1", m_port);
    EXPECT_TRUE(peer->Send(Handshake(hash, PlainId(n))));
    std::string answer = peer->Receive(68);
    EXPECT_EQ(answer.size(), 68u);
    if (answer.size() == 68) EXPECT_EQ(answer[25], '\x10') << "our handshake offers the extension protocol";
    std::optional<std::string> handshake = ReadExtended(*peer, 0);
    EXPECT_TRUE(handshake);
    if (handshake && ours) EXPECT_TRUE(ours->Decode(*handshake));
    return peer;
  }
  uint32_t Sources(CDownload* d) {
    Locked hold;
    return d->GetSourceCount();
  }
};

} // namespace

TEST_F(ExtensionProtocol, ServesMetadataAndExchangesPeersWithinBounds) {
  dltest::TestTorrent torrent(m_root.File("src"), "Served", {{"Served", 200000}}, 16384, false, 5);
  CDownload* d = Add(torrent.Meta());
  const SHA1Hash hash = torrent.Meta().m_infoHash;
  const std::string& info = torrent.Meta().m_infoBytes;
  ASSERT_FALSE(info.empty());

  CExtendedHandshake ours;
  std::unique_ptr<RawPeer> a = Connect("127.0.0.51", hash, 'a', &ours);
  EXPECT_EQ(ours.utMetadata, CPeerExtensions::kOurMetadataId);
  EXPECT_NE(ours.utPex, 0);
  EXPECT_EQ(ours.metadataSize, static_cast<int64_t>(info.size()));
  EXPECT_EQ(ours.listenPort, m_port);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ours.yourIP), 4), std::string("\x7F\0\0\x33", 4));

  // Theirs: metadata under 3, peer exchange under 4. Piece 0 is the whole dictionary; piece 1
  // does not exist.
  ASSERT_TRUE(a->Send(Extended(0, "d1:md11:ut_metadatai3e6:ut_pexi4eee")));
  CMetadataMessage request;
  request.piece = 0;
  ASSERT_TRUE(a->Send(Extended(ours.utMetadata, request.Encode())));
  std::optional<std::string> data = ReadExtended(*a, 3);
  ASSERT_TRUE(data);
  CMetadataMessage answer;
  ASSERT_TRUE(answer.Decode(*data));
  EXPECT_EQ(answer.type, CMetadataMessage::kData);
  EXPECT_EQ(answer.totalSize, static_cast<int64_t>(info.size()));
  EXPECT_EQ(answer.data, info);
  request.piece = 1;
  ASSERT_TRUE(a->Send(Extended(ours.utMetadata, request.Encode())));
  ASSERT_TRUE((data = ReadExtended(*a, 3)));
  ASSERT_TRUE(answer.Decode(*data));
  EXPECT_EQ(answer.type, CMetadataMessage::kReject);

  // A second peer says where it listens; a minute on, the first hears of it.
  std::unique_ptr<RawPeer> b = Connect("127.0.0.52", hash, 'b', nullptr);
  ASSERT_TRUE(b->Send(Extended(0, "d1:md11:ut_metadatai3e6:ut_pexi9ee1:pi7777ee")));
  ASSERT_TRUE(WaitUntil([&] { return m_log.Count("127.0.0.52 speaks the extension protocol") == 1; }));
  Shift(CPeerExtensions::kPexIntervalMs);
  std::optional<std::string> pexBytes = ReadExtended(*a, 4, 5000);
  ASSERT_TRUE(pexBytes);
  CPexMessage pex;
  ASSERT_TRUE(pex.Decode(*pexBytes));
  ASSERT_EQ(pex.added.size(), 1u);
  EXPECT_EQ(pex.added[0].address[3], 52);
  EXPECT_EQ(pex.added[0].port, 7777);
  EXPECT_EQ(pex.added[0].flags & CPexMessage::kFlagReachable, 0) << "it dialled us";

  // A list of 100,000 peers is ignored whole; one of 60 adds at most 50 sources; a second list
  // within the minute is ignored (the ignored whole counts as b's first).
  const uint32_t before = Sources(d);
  std::string huge(600000, '\x01');
  ASSERT_TRUE(b->Send(Extended(ours.utPex, "d5:added" + std::to_string(huge.size()) + ":" + huge + "e")));
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += std::string("\x7F\0\x07", 3) + char(i + 1) + "\x1B\x58";
  ASSERT_TRUE(a->Send(Extended(ours.utPex, "d5:added" + std::to_string(sixty.size()) + ":" + sixty + "e")));
  ASSERT_TRUE(WaitUntil([&] { return m_log.Count("Peer exchange from 127.0.0.51") == 1; }));
  EXPECT_EQ(Sources(d) - before, CPexMessage::kMaxPeers);
  ASSERT_TRUE(a->Send(Extended(ours.utPex, "d5:added6:" + std::string("\x7F\0\x08\x01\x1B\x58", 6) + "e")));
  ASSERT_TRUE(b->Send(Extended(ours.utPex, "d5:added6:" + std::string("\x7F\0\x09\x01\x1B\x58", 6) + "e")));
  // A metadata request behind each: once answered, the lists before it were read.
  request.piece = 0;
  for (RawPeer* peer : {a.get(), b.get()}) {
    ASSERT_TRUE(peer->Send(Extended(ours.utMetadata, request.Encode())));
    EXPECT_TRUE(ReadExtended(*peer, 3));
  }
  EXPECT_EQ(Sources(d) - before, CPexMessage::kMaxPeers);
  EXPECT_EQ(m_log.Count("Peer exchange from"), 1u);
  // Unknown extension numbers are ignored; both sessions live on.
  ASSERT_TRUE(a->Send(Extended(77, "garbage") + Extended(ours.utMetadata, "not bencoded")));
  request.piece = 0;
  ASSERT_TRUE(a->Send(Extended(ours.utMetadata, request.Encode())));
  EXPECT_TRUE(ReadExtended(*a, 3));
}

TEST_F(ExtensionProtocol, APrivateTorrentOffersNeitherMetadataNorPeers) {
  // A torrent whose info dictionary says "private".
  std::string pieces(20, '\x11');
  std::string infoText = "d6:lengthi1000e4:name4:Priv12:piece lengthi16384e6:pieces20:" + pieces + "7:privatei1ee";
  CTorrentMeta meta;
  meta.m_raw.Add("d8:announce21:http://127.0.0.1:1/an4:info" + infoText + "e");
  ASSERT_TRUE(meta.LoadBuffer(meta.m_raw)) << meta.GetError();
  ASSERT_TRUE(meta.IsPrivate());
  CDownload* d = Add(meta);
  ASSERT_NE(d, nullptr);

  CExtendedHandshake ours;
  std::unique_ptr<RawPeer> a = Connect("127.0.0.53", meta.m_infoHash, 'p', &ours);
  EXPECT_EQ(ours.utMetadata, 0);
  EXPECT_EQ(ours.utPex, 0);
  EXPECT_EQ(ours.metadataSize, -1);
  ASSERT_TRUE(a->Send(Extended(0, "d1:md11:ut_metadatai3e6:ut_pexi4eee")));
  CMetadataMessage request;
  ASSERT_TRUE(a->Send(Extended(1, request.Encode())));
  std::optional<std::string> data = ReadExtended(*a, 3);
  ASSERT_TRUE(data);
  CMetadataMessage answer;
  ASSERT_TRUE(answer.Decode(*data));
  EXPECT_EQ(answer.type, CMetadataMessage::kReject);
  const uint32_t before = Sources(d);
  ASSERT_TRUE(a->Send(Extended(2, "d5:added6:" + std::string("\x7F\0\x08\x01\x1B\x58", 6) + "e")));
  ASSERT_TRUE(a->Send(Extended(1, request.Encode())));
  ASSERT_TRUE(ReadExtended(*a, 3)) << "read after the list";
  EXPECT_EQ(Sources(d), before);
}

TEST_F(ExtensionProtocol, AMagnetDownloadFetchesItsMetadataAndDropsPeersThatLie) {
  dltest::TestTorrent torrent(m_root.File("src"), "Fetched", {{"Fetched", 300000}}, 16384, false, 7);
  // Enough pieces for a dictionary of two metadata pieces.
  const std::string& info = torrent.Meta().m_infoBytes;
  ASSERT_GT(info.size(), 0u);
  const SHA1Hash hash = torrent.Meta().m_infoHash;
  CMagnetLink link;
  ASSERT_TRUE(link.Parse("magnet:?xt=urn:btih:" + HashToHex(hash.data()) + "&dn=Fetched%20link"));
  CDownload* d = DownloadList.AddDownload(CDownloadRequest::FromMagnet(link));
  ASSERT_NE(d, nullptr);
  {
    Locked hold;
    EXPECT_TRUE(d->NeedsMetadata());
    EXPECT_EQ(d->GetDisplayName(), "Fetched link");
  }

  // Each liar is dialled, offers the metadata and answers the request badly.
  auto serve = [&](const char* address, bool liar, const std::function<std::string(const CMetadataMessage&)>& reply) {
    loopback::Listener listener(16, address);
    {
      Locked hold;
      ASSERT_TRUE(d->AddTrackerPeer(nullptr, loopback::Address(address), listener.Port()));
    }
    int fd = listener.Accept(5000);
    ASSERT_GE(fd, 0);
    RawPeer peer(fd);
    ASSERT_EQ(peer.Receive(68).size(), 68u);
    ASSERT_TRUE(peer.Send(Handshake(hash, PlainId('m'))));
    ASSERT_TRUE(peer.Send(Extended(0, "d1:md11:ut_metadatai3ee13:metadata_sizei" + std::to_string(info.size()) + "ee")));
    CMetadataMessage request;
    std::optional<std::string> bytes = ReadExtended(peer, 3);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(request.Decode(*bytes));
    ASSERT_EQ(request.type, CMetadataMessage::kRequest);
    ASSERT_TRUE(peer.Send(Extended(1, reply(request))));
    if (liar) EXPECT_TRUE(peer.WaitForClose()) << address;
  };
  auto piece = [&](const CMetadataMessage& request, const std::string& from) {
    CMetadataMessage data;
    data.type = CMetadataMessage::kData;
    data.piece = request.piece;
    data.totalSize = static_cast<int64_t>(from.size());
    data.data = std::string_view(from).substr(request.piece * 16384, 16384);
    return data.Encode();
  };
  // Oversized: a piece with a byte too many.
  serve("127.0.0.61", true, [&](const CMetadataMessage& r) { return piece(r, info) + "x"; });
  EXPECT_EQ(m_log.Count("sent a metadata piece of the wrong size"), 1u);
  // Wrong bytes of the right size: found once every piece is in.
  std::string wrong = info;
  wrong[wrong.size() / 2] ^= 0x55;
  if (info.size() <= 16384) {
    serve("127.0.0.62", true, [&](const CMetadataMessage& r) { return piece(r, wrong); });
    EXPECT_EQ(m_log.Count("does not match its info hash"), 1u);
  }
  {
    Locked hold;
    EXPECT_TRUE(d->NeedsMetadata());
  }
  // An honest peer: the download becomes an ordinary one.
  serve("127.0.0.63", false, [&](const CMetadataMessage& r) { return piece(r, info); });
  ASSERT_TRUE(WaitUntil([&] {
    Locked hold;
    return !d->NeedsMetadata() && d->m_dataFile && d->m_dataFile->IsOpen();
  }));
  Locked hold;
  EXPECT_EQ(d->m_pieceCount, torrent.Meta().m_pieceCount);
  EXPECT_EQ(d->m_size, 300000u);
  EXPECT_EQ(d->GetDisplayName(), "Fetched");
  EXPECT_EQ(d->m_torrent.m_infoBytes, info);
  EXPECT_TRUE(platform::FileExists(Settings.Torrent.TorrentPath.Get() + "/Fetched.torrent"));
}
