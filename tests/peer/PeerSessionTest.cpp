// Peer sessions in one engine against hand-driven peers on loopback: both handshake directions,
// client names, the extension handshake and peer lists, refusals, time-outs on the shifted clock,
// and messages of any shape.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
#include "meta/Bencode.h"
#include "meta/HashText.h"
#include "net/Network.h"
#include "net/OwnEndpoints.h"
#include "net/TransferLock.h"
#include "peer/DownloadTransferBT.h"
#include "peer/PeerMessage.h"
#include "peer/PeerSession.h"
#include "peer/UploadList.h"
#include "peer/UploadTransferBT.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

using peertest::Frame;
using peertest::Message;
using peertest::RawPeer;
using peertest::ReadFrame;

namespace {

using Locked = dltest::Locked;

using peertest::WaitUntil;

// A bencoded string, for example 4:port for port. Counting the length here keeps the hand-built
// dictionaries below correct.
std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// The next frame of the given type, skipping others.
std::optional<Message> ReadFrameOfType(RawPeer& peer, uint8_t type, int ms = 3000) {
  // Frames skipped on the way are gone, so a test must ask for types in the order they arrive. The
  // time limit holds for each frame, and at most 20 are looked at.
  for (int i = 0; i < 20; ++i) {
    std::optional<Message> m = ReadFrame(peer, ms);
    if (!m || m->type == type) return m;
  }
  return std::nullopt;
}

// A peer ID of our own kind: the last four bytes are derived from the first sixteen. With seed 31,
// byte 0 is 32 and byte 15 is 227, so byte 16 is 32 ^ 227 = 195. Different seeds give different
// peers.
std::array<uint8_t, 20> ExtendedId(uint8_t seed) {
  std::array<uint8_t, 20> id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(seed + i * 13 + 1);
  for (int i = 0; i < 4; ++i) id[16 + i] = id[i] ^ id[15 - i];
  return id;
}

// Gives each test a running engine with one ready download named Sessions, to which the test
// speaks as a peer from an address of its own. The helpers that look up sources and sessions take
// no lock and return pointers into the engine's lists, so what they return is only good while the
// list entry lives.
class Sessions : public peertest::PeerEngineTest {
 protected:
  // The base class comes first because it starts the network and picks the port. The assertion
  // stops a failed start before the peer ID is copied from a null download; AddReady has waited
  // until that ID is set.
  void SetUp() override {
    PeerEngineTest::SetUp();
    m_torrent = std::make_unique<dltest::TestTorrent>(m_root.File("src"), "Sessions",
                                                      std::vector<dltest::FileSpec>{{"Sessions", 200000}}, 16384, false, 3);
    m_download = AddReady(m_torrent->Meta());
    ASSERT_NE(m_download, nullptr);
    Locked hold;
    std::memcpy(m_ourId, m_download->m_peerID, 20);
  }
  // Looks before it sleeps, so a message already logged is found at once. Only the sleeps are
  // counted, so the real wait can be somewhat longer.
  bool WaitForLog(const std::string& text, int ms = 5000) {
    for (int waited = 0; waited <= ms; waited += 5) {
      if (SawLog(text)) return true;
      platform::SleepMs(5);
    }
    return false;
  }
  // Compares whole messages, and the log is never emptied here. A text logged earlier in the test
  // also counts, which is one reason for giving each peer and case its own address.
  bool SawLog(const std::string& text) {
    for (const auto& m : m_log.Messages())
      if (m.second == text) return true;
    return false;
  }
  const uint8_t* InfoHash() const { return m_torrent->Meta().m_infoHash.data(); }
  std::string InfoHashBytes() const { return std::string(reinterpret_cast<const char*>(InfoHash()), 20); }
  // The 48 bytes of a peer that offers nothing in its reserved bytes: 1 + 19 + 8 + 20.
  std::string HeaderBytes() const { return std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0') + InfoHashBytes(); }
  // Ours offers the extension protocol in its reserved bytes.
  std::string OurHeaderBytes() const {
    // The explicit length of 8 is needed because the literal starts with a zero byte.
    return std::string(1, '\x13') + "BitTorrent protocol" + std::string("\0\0\0\0\0\x10\0\0", 8) + InfoHashBytes();
  }

  // An incoming peer that completed the handshake; the 68 bytes we answered are consumed.
  std::unique_ptr<RawPeer> OnlinePeer(const char* from, const std::array<uint8_t, 20>& id) {
    // The address the peer connects from is also its name in the log and for SessionFrom. Waiting
    // for the log line makes sure the session is online before the test goes on.
    auto peer = std::make_unique<RawPeer>(from, "127.0.0.1", m_port);
    EXPECT_TRUE(peer->Send(peertest::Handshake(InfoHash(), id.data())));
    EXPECT_EQ(peer->Receive(68).size(), 68u);
    EXPECT_TRUE(WaitForLog(std::string("Connection with ") + from + " established for \"Sessions\"."));
    return peer;
  }
  // A peer that is not interested is unchoked by the next choke pass; the tests that watch for
  // silence let that message come first. The pass runs at most every 2 s, so the clock moves on.
  void ExpectUnchoked(RawPeer& peer) {
    // One millisecond more than the 2 s between choke passes. An assertion that fails in here ends
    // only this helper, not the test that called it.
    Shift(2001);
    ASSERT_TRUE(peer.Send(Frame(BT_NOT_INTERESTED, "")));
    ASSERT_TRUE(ReadFrameOfType(peer, BT_UNCHOKE));
  }
  // Compares the four address bytes in network order and ignores the port, so of several sources
  // at one address the first is found.
  CPeerSource* SourceAt(const char* dotted) {
    in_addr a;
    a.s_addr = ::inet_addr(dotted);
    for (CPeerSource* s = m_download->GetFirstSource(); s; s = s->m_next)
      if (std::memcmp(s->m_address, &a.s_addr, 4) == 0) return s;
    return nullptr;
  }
  // Compares the host as text, so the address must be written just as the session stores it.
  CPeerSession* SessionFrom(const char* dotted) {
    for (CPeerSession* s : TorrentHub.Sessions())
      if (s->m_host == dotted) return s;
    return nullptr;
  }
  // Stands in for a tracker's answer. The engine dials the peer by itself afterwards, so the
  // listener has to be open before this call.
  void AddTrackerPeer(const char* dotted, uint16_t port) {
    in_addr a;
    a.s_addr = ::inet_addr(dotted);
    Locked hold;
    ASSERT_TRUE(m_download->AddTrackerPeer(nullptr, a, port));
  }

  std::unique_ptr<dltest::TestTorrent> m_torrent;
  CDownload* m_download = nullptr;
  // A copy taken under the lock, so tests can compare it with received bytes without holding the
  // lock.
  uint8_t m_ourId[20] = {};
};

} // namespace


// Covers both ways clients write themselves into a peer ID: dashes around two letters and four
// version characters, or one letter with a version followed by dashes.
TEST(IdentifyClient, NamesFromPeerIds) {
  struct Case {
    std::string id;
    const char* name;
  };
  // Version characters beyond 9 count on from the character code of 0: A is 65 - 48 = 17, C is 19.
  // Letters not known as a client are shown as they are, and an ID that lacks one of the expected
  // dashes gets the general name.
  const Case cases[] = {
      {"-AZ2304-xxxxxxxxxxxx", "Azureus 2.3.0.4"},
      {"-LT0A01-xxxxxxxxxxxx", "libtorrent 0.17.0.1"},
      {"-XY1234-xxxxxxxxxxxx", "XY 1.2.3.4"},
      {"T03C----xxxxxxxxxxxx", "BitTornado 0319"},
      {"S587----xxxxxxxxxxxx", "Shadow 587"},
      {"Q123----xxxxxxxxxxxx", "Q 123"},
      {"-AZ2304xxxxxxxxxxxxx", "BitTorrent"},
      {"T03C-x--xxxxxxxxxxxx", "BitTorrent"},
      {std::string(20, '\0'), "BitTorrent"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CPeerSession::IdentifyClient(reinterpret_cast<const uint8_t*>(c.id.data())), c.name) << c.id;
  // Bytes that are no text still give valid UTF-8 (read as the system code page).
  std::string odd = std::string("-\xFF\x01") + "1234-";
  // The text so far has 8 bytes and a peer ID always has 20, so the rest is filled up. The digits
  // stand in a separate literal because the hex escape before them would swallow them.
  odd.resize(20, 'x');
  EXPECT_EQ(CPeerSession::IdentifyClient(reinterpret_cast<const uint8_t*>(odd.data())), "\xC3\xBF\x01 1.2.3.4");
}

// Follows one incoming peer through its whole start: header, peer ID, extension handshake, then
// peer lists in both directions.
TEST_F(Sessions, IncomingHandshakeInTwoStepsThenExtensionAndPeerList) {
  RawPeer peer("127.0.0.31", "127.0.0.1", m_port);
  // Only the first 48 bytes; the peer ID is held back to see what the engine sends before it knows
  // who is calling.
  ASSERT_TRUE(peer.Send(HeaderBytes()));
  EXPECT_EQ(peer.Receive(48), OurHeaderBytes()) << "our 48 bytes answer theirs";
  EXPECT_EQ(peer.Receive(1, 300), "") << "our peer ID waits for theirs";

  const std::array<uint8_t, 20> id = ExtendedId(31);
  ASSERT_TRUE(peer.Send(std::string(reinterpret_cast<const char*>(id.data()), 20)));
  EXPECT_EQ(peer.Receive(20), std::string(reinterpret_cast<const char*>(m_ourId), 20));
  EXPECT_TRUE(WaitForLog("Connection with 127.0.0.31 established for \"Sessions\"."));

  // Both are of our kind: our extension handshake comes unasked.
  std::optional<Message> ours = ReadFrameOfType(peer, BT_EXTENSION_HANDSHAKE);
  ASSERT_TRUE(ours);
  // The payload is decoded rather than compared as text, so the test depends on the values and not
  // on the exact bytes.
  std::unique_ptr<CBencNode> dict = CBencNode::Decode(ours->payload.data(), ours->payload.size());
  ASSERT_TRUE(dict && dict->IsDict());
  ASSERT_TRUE(dict->Find("source-exchange") && dict->Find("source-exchange")->IsInteger());
  EXPECT_EQ(dict->Find("source-exchange")->GetValue(), 2);
  ASSERT_TRUE(dict->Find("user-agent"));
  EXPECT_EQ(dict->Find("user-agent")->GetText(), CSettingsStore::MakeUserAgent("$"));
  EXPECT_EQ(dict->Find("nickname"), nullptr) << "the profile has none";

  // Theirs turns source exchange on; we are downloading, so we ask for their peers.
  ASSERT_TRUE(peer.Send(Frame(BT_EXTENSION_HANDSHAKE, "d" + Str("nickname") + Str("rawnick") + Str("source-exchange") +
                                                          "i2e" + Str("user-agent") + Str("Raw 1.0") + "e")));
  EXPECT_TRUE(ReadFrameOfType(peer, BT_SOURCE_REQUEST));
  EXPECT_TRUE(WaitForLog("Connection with 127.0.0.31 is extended protocol, identified \"Raw 1.0\"."));
  {
    Locked hold;
    CPeerSource* source = SourceAt("127.0.0.31");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->m_incoming);
    EXPECT_EQ(source->m_clientName, "Raw 1.0");
    EXPECT_EQ(source->m_nickname, "rawnick");
    // The source keeps the first 16 bytes of the peer ID; the last four can be worked out from
    // them.
    EXPECT_EQ(std::memcmp(source->m_guid, id.data(), 16), 0);
  }

  // Asked for ours, we list the peers we are connected to: this one, with its ID.
  ASSERT_TRUE(peer.Send(Frame(BT_SOURCE_REQUEST, "")));
  std::optional<Message> list = ReadFrameOfType(peer, BT_SOURCE_RESPONSE);
  ASSERT_TRUE(list);
  std::unique_ptr<CBencNode> response = CBencNode::Decode(list->payload.data(), list->payload.size());
  ASSERT_TRUE(response && response->Find("peers") && response->Find("peers")->IsList());
  CBencNode* peers = response->Find("peers");
  ASSERT_EQ(peers->GetCount(), 1u);
  CBencNode* entry = peers->GetChild(0);
  // The entry's first key must be the peer ID; Find alone would not show the position.
  EXPECT_EQ(entry->GetKey(0), "peer id");
  EXPECT_EQ(entry->Find("peer id")->GetBytes(), std::string(reinterpret_cast<const char*>(id.data()), 20));
  EXPECT_EQ(entry->Find("ip")->GetText(), "127.0.0.31");
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(peer.Fd(), reinterpret_cast<sockaddr*>(&local), &length);
  // The listed port is the one this connection comes from, which the system chose; getsockname
  // tells it, in network order.
  EXPECT_EQ(entry->Find("port")->GetValue(), ntohs(local.sin_port));
}

// The dialling side cannot wait for the other's header, so it sends header and peer ID together,
// unlike the incoming case above.
TEST_F(Sessions, OutgoingSendsItsWholeHandshakeAndNamesTheClient) {
  loopback::Listener listener(4, "127.0.0.32");
  AddTrackerPeer("127.0.0.32", listener.Port());
  // Accept gives the connection the engine dialled, and from here on the test plays the remote
  // client.
  RawPeer remote(listener.Accept(5000));
  ASSERT_TRUE(remote.IsOpen());
  std::string hello = remote.Receive(68);
  ASSERT_EQ(hello.size(), 68u) << "all 68 bytes at once";
  EXPECT_EQ(hello.substr(0, 48), OurHeaderBytes());
  EXPECT_EQ(hello.substr(48), std::string(reinterpret_cast<const char*>(m_ourId), 20));
  EXPECT_TRUE(CNetwork::IsExtendedPeerID(reinterpret_cast<const uint8_t*>(hello.data() + 48)));
  // No wait is needed: the engine writes this line when it starts to dial, and the connection has
  // already been answered.
  EXPECT_TRUE(SawLog("Initiating connection with client 127.0.0.32"));

  // Eight characters name the client and its version, twelve more fill the ID up to 20.
  std::string theirs = "-AZ2304-abcdefghijkl";
  ASSERT_TRUE(remote.Send(HeaderBytes() + theirs));
  EXPECT_TRUE(WaitForLog("Download connection to 127.0.0.32 established."));
  {
    Locked hold;
    CPeerSource* source = SourceAt("127.0.0.32");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->m_clientName, "Azureus 2.3.0.4");
    EXPECT_TRUE(source->m_hasGUID);
    // The ID of a foreign client is recorded by its first 16 bytes too.
    EXPECT_EQ(std::memcmp(source->m_guid, theirs.data(), 16), 0);
    ASSERT_NE(source->m_transfer, nullptr);
    EXPECT_EQ(source->m_transfer->m_state, CDownloadTransfer::kIdle);
  }
  EXPECT_EQ(remote.Receive(1, 300), "") << "not of our kind: no extension handshake, and nothing to tell yet";
}

TEST_F(Sessions, ASessionWithOurselvesEndsAtOnceAndIsNeverDialledAgain) {
  in_addr self;
  self.s_addr = ::inet_addr("127.0.0.1");
  // A tracker hands back our own address and port, as one behind a router sees it (an address
  // this program does not know as its own): we dial our own listener.
  Settings.Connection.DiscOIP = false;
  AddTrackerPeer("127.0.0.1", m_port);
  // The engine learns its own address only by meeting its own peer ID on the connection, so this
  // becomes true after the dial.
  EXPECT_TRUE(WaitUntil([&] { return OwnEndpoints().Contains(self, m_port); }));
  EXPECT_TRUE(WaitUntil([&] {
    Locked hold;
    // Both conditions are read under one lock, so they hold at the same moment.
    return SourceAt("127.0.0.1") == nullptr && TorrentHub.Sessions().empty();
  })) << "the source is dropped and both ends of the connection are closed";
  EXPECT_FALSE(SawLog("Connection with 127.0.0.1 established for \"Sessions\"."));
  {
    Locked hold;
    // Once the address is known as our own, a later tracker answer with it must be turned down
    // before a source is made.
    EXPECT_FALSE(m_download->AddTrackerPeer(nullptr, self, m_port)) << "the address is not taken again";
    EXPECT_EQ(m_download->GetSourceCount(), 0u);
  }

  // An incoming connection that names our ID is answered with it, then closed.
  RawPeer mirror("127.0.0.41", "127.0.0.1", m_port);
  // Here the remote end sends our ID from another address. The full answer is still expected,
  // since it lets the other side recognise itself as well.
  ASSERT_TRUE(mirror.Send(peertest::Handshake(InfoHash(), m_ourId)));
  const std::string answer = mirror.Receive(68);
  ASSERT_EQ(answer.size(), 68u);
  EXPECT_EQ(answer.substr(48), std::string(reinterpret_cast<const char*>(m_ourId), 20));
  EXPECT_TRUE(mirror.WaitForClose());
  EXPECT_FALSE(SawLog("Connection with 127.0.0.41 established for \"Sessions\"."));
  // The list of own addresses is shared by the whole process, so what was learned here must not
  // reach later tests.
  OwnEndpoints().Clear();
}

// The two wrong answers are treated differently: a foreign protocol is closed without a log line,
// a wrong torrent is named in the log.
TEST_F(Sessions, OutgoingAnswersThatAreNotOurTorrent) {
  struct Case {
    const char* address;
    std::string answer;
    const char* logged;  // "" for a silent close
  };
  std::string otherHash = HeaderBytes();
  // The hash starts at byte 28, so this flips one bit in its byte 12; the protocol part stays
  // correct.
  otherHash[40] ^= 1;
  std::string wrongProtocol = HeaderBytes();
  wrongProtocol[5] = 'X';
  const Case cases[] = {
      {"127.0.0.33", wrongProtocol, ""},
      {"127.0.0.34", otherHash, "127.0.0.34 response with incorrect file header."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    loopback::Listener listener(4, c.address);
    AddTrackerPeer(c.address, listener.Port());
    RawPeer remote(listener.Accept(5000));
    ASSERT_EQ(remote.Receive(68).size(), 68u);
    ASSERT_TRUE(remote.Send(c.answer));
    EXPECT_TRUE(remote.WaitForClose());
    // An empty text means there is no line to wait for; waiting for one would only run into the
    // time limit.
    if (*c.logged) {
      EXPECT_TRUE(WaitForLog(c.logged));
    }
    // Waits until the session is gone before checking that no connection was reported, otherwise
    // the line could still come after the check.
    EXPECT_TRUE(WaitUntil([&] { return SessionFrom(c.address) == nullptr; }));
    EXPECT_FALSE(SawLog(std::string("Connection with ") + c.address + " established for \"Sessions\"."));
  }
}

// An unknown hash and a torrent that is known but paused are both refused, each with its own log
// line.
TEST_F(Sessions, IncomingForATorrentWeDoNotServe) {
  struct Case {
    const char* from;
    bool otherHash;
    bool paused;
    const char* logged;
  };
  // The paused case must stay last, because the download is not started again and would be
  // inactive for any case after it.
  const Case cases[] = {
      {"127.0.0.41", true, false, "127.0.0.41 response with unknown file."},
      {"127.0.0.42", false, true, "Request of Inactive Torrent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    if (c.paused) {
      Locked hold;
      m_download->Pause();
    }
    uint8_t hash[20];
    std::memcpy(hash, InfoHash(), 20);
    // Changes the first hash byte, so no download matches.
    if (c.otherHash) hash[0] ^= 0xFF;
    std::array<uint8_t, 20> id = ExtendedId(40);
    RawPeer peer(c.from, "127.0.0.1", m_port);
    ASSERT_TRUE(peer.Send(peertest::Handshake(hash, id.data())));
    EXPECT_TRUE(peer.WaitForClose());
    EXPECT_TRUE(WaitForLog(c.logged));
  }
}

TEST_F(Sessions, ConnectTimesOutOnTheShiftedClock) {
  // A listener whose queue is full drops new connection requests: the connect stays pending.
  loopback::Listener listener(0, "127.0.0.35");
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, since a connect to a full queue would otherwise hold up the test itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener.Port());
    a.sin_addr.s_addr = ::inet_addr("127.0.0.35");
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the fillers time to take their places before the engine dials.
  platform::SleepMs(100);
  AddTrackerPeer("127.0.0.35", listener.Port());
  ASSERT_TRUE(WaitForLog("Initiating connection with client 127.0.0.35"));
  // Time enough for the connect to succeed if the queue still had room; the check below would then
  // fail here and not later with a misleading time-out.
  platform::SleepMs(300);
  {
    Locked hold;
    CPeerSession* session = SessionFrom("127.0.0.35");
    ASSERT_NE(session, nullptr);
    ASSERT_FALSE(session->m_connected) << "the connect should still be pending";
  }
  // One millisecond past the limit. The clock is moved instead of waiting for it in real time.
  Shift(Settings.Connection.TimeoutConnect + 1);
  EXPECT_TRUE(WaitForLog("Timed out connecting to 127.0.0.35."));
  EXPECT_TRUE(WaitUntil([&] { return SessionFrom("127.0.0.35") == nullptr; }));
  for (int fd : fillers) ::close(fd);
}

TEST_F(Sessions, HandshakeTimesOutOnTheShiftedClock) {
  loopback::Listener listener(4, "127.0.0.37");
  AddTrackerPeer("127.0.0.37", listener.Port());
  RawPeer remote(listener.Accept(5000));
  ASSERT_EQ(remote.Receive(68).size(), 68u);
  ASSERT_TRUE(WaitForLog("Established connection with 127.0.0.37, handshaking..."));
  // Stops 2 s short of the limit, which leaves room for the 300 ms of real waiting that follows.
  Shift(Settings.Connection.TimeoutHandshake - 2000);
  EXPECT_FALSE(remote.WaitForClose(300)) << "not yet";
  // Together the two shifts make the limit plus 1 ms.
  Shift(2001);
  EXPECT_TRUE(WaitForLog("Timed out handshaking with 127.0.0.37."));
  EXPECT_TRUE(remote.WaitForClose());
}

// A seed that takes our handshake and hangs up without answering (as a transmission seed does
// with an address it already counts as a seed) is the download's only source: it must be kept
// and dialled again once its wait is over, not dialled at once and not given up.
TEST_F(Sessions, ALoneSeedThatHangsUpDuringTheHandshakeIsDialledAgainAfterItsWait) {
  loopback::Listener listener(4, "127.0.0.51");
  AddTrackerPeer("127.0.0.51", listener.Port());
  {
    // The inner scope closes this socket at its end; that is the hang-up the test is about.
    RawPeer remote(listener.Accept(5000));
    ASSERT_EQ(remote.Receive(68).size(), 68u);
  }  // closed without a byte sent back
  // A hang-up during the handshake ends in the same log line as a real time-out, though the clock
  // was not moved here.
  ASSERT_TRUE(WaitForLog("Timed out handshaking with 127.0.0.51."));
  EXPECT_TRUE(SawLog("127.0.0.51 closed the connection during the handshake, after 0 of its 68 bytes."));
  ASSERT_TRUE(WaitUntil([&] { return SessionFrom("127.0.0.51") == nullptr; }));
  {
    Locked hold;
    CPeerSource* source = SourceAt("127.0.0.51");
    ASSERT_NE(source, nullptr) << "one drop does not cost the only source";
    EXPECT_EQ(source->m_transfer, nullptr);
    EXPECT_EQ(source->m_failureCount, 1u);
    // Subtracting first and then reading the result as signed stays right when the tick count
    // wraps: a retry at 0x100 seen from 0xFFFFFF00 is 512 ms ahead.
    const int32_t wait = static_cast<int32_t>(source->m_retryTime - platform::TickCount());
    // The wait was set a moment ago, so a little of it has already passed; up to 5 s are allowed
    // for a slow run.
    EXPECT_GT(wait, static_cast<int32_t>(Settings.DOption.O12) - 5000);
    EXPECT_LE(wait, static_cast<int32_t>(Settings.DOption.O12));
  }
  // Accept gives -1 when no connection comes within its time, here 300 ms.
  EXPECT_EQ(listener.Accept(300), -1) << "no new dial while it waits";

  // The tracker names the peer again while it waits: the new record keeps the wait.
  AddTrackerPeer("127.0.0.51", listener.Port());
  EXPECT_EQ(listener.Accept(300), -1);
  {
    Locked hold;
    // Naming the peer twice must not make two sources of it, nor reset the retry time to 0, which
    // would allow a dial at once.
    ASSERT_EQ(m_download->GetSourceCount(), 1u);
    EXPECT_NE(SourceAt("127.0.0.51")->m_retryTime, 0u);
  }

  // The full wait plus 1 ms, so the retry is due whatever part of the wait has already gone by.
  Shift(Settings.DOption.O12 + 1);
  RawPeer again(listener.Accept(5000));
  ASSERT_TRUE(again.IsOpen()) << "dialled again once the wait is over";
  ASSERT_EQ(again.Receive(68).size(), 68u);
  ASSERT_TRUE(again.Send(HeaderBytes() + "-TR3000-abcdefghijkl"));
  EXPECT_TRUE(WaitForLog("Download connection to 127.0.0.51 established."));
}

// Two limits on a silent connection: half the ping time makes us send a keep-alive, and twice the
// time-out without a word from the peer ends the session.
TEST_F(Sessions, KeepAliveThenSilenceEndsTheSession) {
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.38", std::array<uint8_t, 20>{});
  // The unchoke has to be out of the way first, or it would be taken for the keep-alive expected
  // below.
  ExpectUnchoked(*peer);
  EXPECT_EQ(peer->Receive(1, 300), "");
  Shift(Settings.Connection.Ping / 2 + 1);
  // A keep-alive is a frame of length 0: four zero bytes and no type.
  EXPECT_EQ(peer->Receive(4, 2000), std::string(4, '\0')) << "a keep-alive after half the ping time";
  EXPECT_EQ(peer->Receive(1, 300), "") << "and only one";
  // The 2 is 64 bits wide so that the doubled time-out cannot overflow in 32 bits.
  Shift(2ull * Settings.Connection.Timeout + 1);
  EXPECT_TRUE(WaitForLog("Losing connection with 127.0.0.38. No Traffics."));
  EXPECT_TRUE(peer->WaitForClose());
}

// Shows both sides of the bound on one connection: a frame of exactly the largest length is read
// and skipped, and one byte more ends the session.
TEST_F(Sessions, OversizedFrameClosesAtOnceTheLargestIsTaken) {
  const std::array<uint8_t, 20> id = ExtendedId(39);
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.39", id);
  // The largest frame we accept, then a message that shows it was read past.
  std::string big = Frame(200, std::string(CPeerMessage::kMaxFrameLength - 1, 'b'));
  ASSERT_TRUE(peer->Send(big + Frame(BT_EXTENSION_HANDSHAKE, "d" + Str("source-exchange") + "i2ee")));
  // Taking in 4 MiB can take seconds in a ThreadSanitizer build, whose allocator copies the growing
  // input buffer; the wait ends as soon as the answer arrives.
  EXPECT_TRUE(ReadFrameOfType(*peer, BT_SOURCE_REQUEST, 20000));

  // The explicit length keeps the leading zero byte. As a number this is 0x00400001 = 4194305, the
  // figure named in the log line.
  const std::string length("\x00\x40\x00\x01", 4);  // kMaxFrameLength + 1
  // A single byte follows the length, so the close cannot depend on the rest of the frame
  // arriving.
  ASSERT_TRUE(peer->Send(length + "x"));
  EXPECT_TRUE(peer->WaitForClose(2000));
  EXPECT_TRUE(WaitForLog("127.0.0.39 sent a frame of 4194305 bytes; closing the connection."));
}

// Sends broken and odd messages one after another on the same connection; each may add only the
// sources listed for it and must leave the session online.
TEST_F(Sessions, MalformedExtensionMessagesAreIgnored) {
  Settings.Connection.DiscLIP = false;
  // The download dials the sources the messages add; nothing listens there, and once it holds
  // more than 20 sources a refused dial removes one. Kept, they leave the counts to the messages.
  Settings.Downloads.NeverDrop = true;
  const std::array<uint8_t, 20> id = ExtendedId(43);
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.43", id);
  ASSERT_TRUE(peer->Send(Frame(BT_EXTENSION_HANDSHAKE, "d" + Str("source-exchange") + "i2e" + Str("user-agent") +
                                                           Str("Peer 43") + "e")));
  // Taken off the stream now, so that the replies read in the loop belong to the cases.
  ASSERT_TRUE(ReadFrameOfType(*peer, BT_SOURCE_REQUEST));

  // Builds one peer entry with its keys in bencoding order: ip, peer id, port.
  auto entry = [](const std::string& id20, const std::string& ip, int port) {
    return "d" + Str("ip") + Str(ip) + Str("peer id") + Str(id20) + Str("port") + "i" + std::to_string(port) + "ee";
  };
  // One ID of the right length and one a byte short; an entry with the short one must not become a
  // source.
  const std::string id20(20, 'p'), id19(19, 'p');
  const std::string hash32 = HashToBase32(InfoHash());
  struct Case {
    const char* name;
    uint8_t type;
    std::string payload;
    int newSources;  // how many sources the message adds
  };
  std::string many = "d" + Str("peers") + "l";
  for (int i = 0; i < 1000; ++i)
    many += entry(std::string(20, static_cast<char>('a' + i % 26)) .replace(0, 4, std::to_string(1000 + i)),
                  "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(i % 250 + 1), 7000);
  many += "ee";
  const Case cases[] = {
      {"not bencoded", BT_EXTENSION_HANDSHAKE, "this is no dictionary", 0},
      {"a list", BT_EXTENSION_HANDSHAKE, "l" + Str("user-agent") + Str("Listed") + "e", 0},
      {"too long", BT_EXTENSION_HANDSHAKE, "d" + Str("user-agent") + Str(std::string(1100, 'L')) + "e", 0},
      {"empty response", BT_SOURCE_RESPONSE, "", 0},
      {"garbage response", BT_SOURCE_RESPONSE, "d5:peers", 0},
      {"peers not a list", BT_SOURCE_RESPONSE, "d" + Str("peers") + "i3ee", 0},
      {"odd entries", BT_SOURCE_RESPONSE,
       "d" + Str("peers") + "l" + "i1e" + Str("x") + "le" + "d" + Str("ip") + Str("127.0.0.60") + Str("port") + "i1ee" +
           entry(id19, "127.0.0.61", 6000) + entry(id20, "not.an.address", 6000) + entry(id20, "0.0.0.0", 6000) +
           "d" + Str("ip") + "i5e" + Str("peer id") + Str(id20) + Str("port") + "i1ee" +
           "d" + Str("ip") + Str("127.0.0.62") + Str("peer id") + Str(id20) + Str("port") + Str("6000") + "e" + "ee",
       0},
      {"one good entry", BT_SOURCE_RESPONSE, "d" + Str("peers") + "l" + entry(id20, "127.0.0.63", 6000) + "ee", 1},
      {"an URL", BT_SOURCE_RESPONSE,
       "d" + Str("peers") + "l" + "d" + Str("url") + Str("btc://127.0.0.64:6001//" + hash32 + "/") + "e" + "ee", 1},
      {"a thousand entries", BT_SOURCE_RESPONSE, many, static_cast<int>(CDownloadTransferBT::kMaxSourcesPerResponse)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t before;
    {
      Locked hold;
      // Counted anew for each case, since sources added by earlier cases stay in the download.
      before = m_download->GetSourceCount();
    }
    // A source request behind each message: once its answer comes, the message was read.
    ASSERT_TRUE(peer->Send(Frame(c.type, c.payload) + Frame(BT_SOURCE_REQUEST, "")));
    ASSERT_TRUE(ReadFrameOfType(*peer, BT_SOURCE_RESPONSE));
    // Taken only after the answer has been read, so the wait itself runs without the lock.
    Locked hold;
    // The difference is read as signed, so a source lost by mistake shows as -1 and not as a huge
    // number.
    EXPECT_EQ(static_cast<int>(m_download->GetSourceCount() - before), c.newSources);
    CPeerSession* session = SessionFrom("127.0.0.43");
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->IsOnline());
    EXPECT_EQ(session->m_userAgent, "Peer 43") << "ignored handshakes change nothing";
  }
}

// Sends 3000 frames with random payloads; whatever they decode to, the session has to stay online.
TEST_F(Sessions, RandomFramesNeverHurt) {
  const std::array<uint8_t, 20> id = ExtendedId(44);
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.44", id);
  ASSERT_TRUE(peer->Send(Frame(BT_EXTENSION_HANDSHAKE, "d" + Str("source-exchange") + "i2ee")));
  // The fixed seed gives the same frames on every run, so a failure can be repeated.
  std::mt19937 random(44);
  // Three types the extension uses and others around them, so that the handling of unknown types
  // is mixed in with the decoders.
  const uint8_t types[] = {BT_EXTENSION_HANDSHAKE, BT_SOURCE_RESPONSE, BT_SOURCE_REQUEST, 9, 31, 131, 254};
  std::string bytes;
  for (int i = 0; i < 3000; ++i) {
    std::string payload(random() % 300, '\0');
    // Only characters that mean something in bencoding, and two letters as content. Purely random
    // bytes would mostly fail at the first one and never reach nested lists or long lengths.
    for (char& ch : payload) ch = static_cast<char>("dlie0123456789:xp"[random() % 17]);
    bytes += Frame(types[random() % std::size(types)], payload);
  }
  ASSERT_TRUE(peer->Send(bytes));
  // Ask for our peers last: the answer proves every frame before it was read.
  ASSERT_TRUE(peer->Send(Frame(BT_SOURCE_REQUEST, "")));
  bool answered = false;
  for (int i = 0; i < 5000 && !answered; ++i) {
    std::optional<Message> m = ReadFrame(*peer, 3000);
    // No frame within 3 s means the peer was closed or left without an answer; the check after the
    // loop then fails.
    if (!m) break;
    answered = m->type == BT_SOURCE_RESPONSE;
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(WaitUntil([&] { return SessionFrom("127.0.0.44") && SessionFrom("127.0.0.44")->IsOnline(); }));
}

TEST_F(Sessions, PeerListsAreAskedForAgainEveryExchangePeriod) {
  const std::array<uint8_t, 20> id = ExtendedId(45);
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.45", id);
  // Done before the extension handshake, so the unchoke cannot turn up in the stretch where
  // silence is expected.
  ExpectUnchoked(*peer);
  ASSERT_TRUE(peer->Send(Frame(BT_EXTENSION_HANDSHAKE, "d" + Str("source-exchange") + "i2ee")));
  ASSERT_TRUE(ReadFrameOfType(*peer, BT_SOURCE_REQUEST)) << "the first at once";

  // Half the period passes with the peer still talking, then the rest.
  const uint64_t period = Settings.Torrent.PeerExchangePeriod * 60000ull;
  Shift(period / 2);
  // Half a period of silence makes our side send a keep-alive; it is read here so that the check
  // for silence below does not find it.
  ASSERT_TRUE(ReadFrameOfType(*peer, BT_KEEPALIVE));
  // A keep-alive from the peer, so that the second shift does not count as one long silence and
  // end the session.
  ASSERT_TRUE(peer->Send(std::string(4, '\0')));
  // Lets the engine read that keep-alive before the clock moves again; otherwise it would be
  // counted at the later time.
  platform::SleepMs(200);
  EXPECT_EQ(peer->Receive(1, 200), "") << "not yet";
  // Both parts add up to exactly one period since the first shift, and the real time spent in
  // between takes it past the limit.
  Shift(period - period / 2);
  EXPECT_TRUE(ReadFrameOfType(*peer, BT_SOURCE_REQUEST));
  EXPECT_TRUE(WaitUntil([&] { return SessionFrom("127.0.0.45") && SessionFrom("127.0.0.45")->IsOnline(); }));
}

// One connection carries a download side and an upload side; ending the first must not take the
// second with it.
TEST_F(Sessions, TheDownloadSideLeavesTheSessionServing) {
  std::unique_ptr<RawPeer> peer = OnlinePeer("127.0.0.46", std::array<uint8_t, 20>{});
  {
    Locked hold;
    CPeerSession* session = SessionFrom("127.0.0.46");
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->m_downloadSide, nullptr);
    ASSERT_NE(session->m_upload, nullptr);
    EXPECT_EQ(session->m_downloadSide->m_state, CDownloadTransfer::kIdle);
    // Closing also takes the transfer out of the session and out of the download's count, which is
    // checked under the same lock, before the engine can do anything in between.
    session->m_downloadSide->Close(2);
    EXPECT_EQ(session->m_downloadSide, nullptr);
    EXPECT_EQ(m_download->CountTransfers(), 0u);
  }
  // The block above has ended, so the lock is free while the test waits for the frame.
  std::optional<Message> told = ReadFrame(*peer);
  ASSERT_TRUE(told);
  // The peer is told that we want nothing more from it, and that is the first frame it gets.
  EXPECT_EQ(told->type, BT_NOT_INTERESTED);
  EXPECT_FALSE(peer->WaitForClose(300)) << "the upload side goes on";
  Locked hold;
  CPeerSession* session = SessionFrom("127.0.0.46");
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->IsOnline());
  EXPECT_NE(session->m_upload, nullptr);
}

// A closed connection ends the session and both transfers, but an upload that has sent data stays
// in the list until it is removed.
TEST_F(Sessions, DroppedPeersEndBothSidesAndUploadsThatSentDataStayListed) {
  std::unique_ptr<RawPeer> quiet = OnlinePeer("127.0.0.47", std::array<uint8_t, 20>{});
  std::unique_ptr<RawPeer> served = OnlinePeer("127.0.0.48", ExtendedId(48));
  CUploadTransferBT* kept = nullptr;
  {
    Locked hold;
    ASSERT_EQ(UploadList.Count(), 2u);
    // Remembered now because the session that leads to it is about to go; the upload itself
    // outlives the session.
    kept = SessionFrom("127.0.0.48")->m_upload;
    kept->m_uploaded = 16384;  // as if a block had been served
  }
  quiet->Close();
  served->Close();
  EXPECT_TRUE(WaitForLog("Connection to 127.0.0.47 has been dropped."));
  EXPECT_TRUE(WaitForLog("Connection to 127.0.0.48 has been dropped."));
  // The log lines come from the sessions themselves, so the test also waits until the hub has let
  // go of both.
  EXPECT_TRUE(WaitUntil([&] { return TorrentHub.GetSessionCount() == 0; }));
  Locked hold;
  EXPECT_EQ(m_download->CountTransfers(), 0u);
  EXPECT_TRUE(m_download->UploadTransfers().empty());
  ASSERT_EQ(UploadList.Count(), 1u) << "only the upload that sent data is kept";
  EXPECT_EQ(UploadList.Uploads()[0], kept);
  EXPECT_EQ(kept->m_state, CUploadTransferBT::kClosed);
  // The upload kept in the list must no longer point to the session, which is gone.
  EXPECT_EQ(kept->m_session, nullptr);
  // The peer source of a dropped session waits before it may be used again.
  CPeerSource* source = SourceAt("127.0.0.47");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->m_transfer, nullptr);
  EXPECT_NE(source->m_retryTime, 0u);
  // Removing it takes it off the list, so the pointer is not used after this.
  kept->Remove(true);
  EXPECT_TRUE(SawLog("Removed upload of \"Sessions\" to 127.0.0.48."));
  EXPECT_EQ(UploadList.Count(), 0u);
}

// Requests are cheap for the peer and answers cost us memory, so unsent replies must stop piling
// up at a limit while the input is still read.
TEST_F(Sessions, APeerThatAsksWithoutReadingCannotGrowOurOutput) {
  const std::array<uint8_t, 20> id = ExtendedId(49);
  // A small receive window, so that our replies soon have nowhere to go.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because the receive window is agreed on when the connection is made.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_addr.s_addr = ::inet_addr("127.0.0.49");
  to.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  to.sin_port = htons(m_port);
  // Bound to its own address, by which the log and SessionFrom know it. The port stays 0, so the
  // system picks one.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The wrapper is put around the socket only now, since its other constructor connects by itself
  // and leaves no room for the option.
  auto peer = std::make_unique<RawPeer>(fd);
  ASSERT_TRUE(peer->Send(peertest::Handshake(InfoHash(), id.data())));
  ASSERT_TRUE(WaitForLog("Connection with 127.0.0.49 established for \"Sessions\"."));
  // Each extension handshake asks for our source request, each source request for our peer list.
  const std::string handshake = Frame(BT_EXTENSION_HANDSHAKE, "d" + Str("source-exchange") + "i2ee");
  std::string asks;
  // One pair is 28 + 5 bytes, so about 3.3 MB go out, asking for 200000 replies, none of which is
  // read here.
  for (int i = 0; i < 100000; ++i) asks += handshake + Frame(BT_SOURCE_REQUEST, "");
  ASSERT_TRUE(peer->Send(asks)) << "we read everything the peer sends";
  EXPECT_TRUE(WaitUntil(
      [&] {
        CPeerSession* s = SessionFrom("127.0.0.49");
        // An empty input means the engine has handled what it received so far; the session must
        // still exist for this to count.
        return s && s->m_input && s->m_input->IsEmpty();
      },
      20000));
  Locked hold;
  CPeerSession* session = SessionFrom("127.0.0.49");
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->IsOnline());
  // The check leaves 4096 bytes above the limit for replies. Without a limit, 100000 source
  // requests answered at 5 bytes or more each would come to far more.
  EXPECT_LE(session->m_output->Length(), CPeerSession::kMaxOutputForReplies + 4096u);
}
