// Engines in separate processes (each with its own device root and managers) meeting on loopback
// addresses: sessions in both directions, the extension handshake and peer lists, and what a
// listener does with peers that are not what they claim.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DriverProcess.h"
#include "RawPeer.h"
#include "TestRoot.h"
#include "downloads/DownloadTestSupport.h"

using peertest::DriverProcess;
using peertest::RawPeer;

namespace {

bool IsLogStartingWith(const std::string& line, const std::string& text) {
  return line.compare(0, 4, "LOG ") == 0 && line.size() > 6 && line.compare(6, text.size(), text) == 0;
}

class TwoEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    m_shared = std::make_unique<dltest::TestTorrent>(m_files.File("t"), "Shared", std::vector<dltest::FileSpec>{{"Shared", 300000}},
                                                     65536, false, 1);
    m_other = std::make_unique<dltest::TestTorrent>(m_files.File("t"), "Other", std::vector<dltest::FileSpec>{{"Other", 200000}},
                                                    65536, false, 2);
  }

  std::unique_ptr<DriverProcess> Start(const std::string& address, const std::vector<std::string>& torrents,
                                       const std::vector<std::string>& sets = {}) {
    auto driver = std::make_unique<DriverProcess>(address, torrents, sets);
    EXPECT_TRUE(driver->Started());
    EXPECT_NE(driver->Port(), 0) << "the engine at " << address << " did not start";
    return driver;
  }
  void AddPeer(DriverProcess& to, int torrent, const std::string& address, uint16_t port,
               const std::string& peerId = "") {
    size_t from = to.LineCount();
    to.Send("peer " + std::to_string(torrent) + " " + address + " " + std::to_string(port) + " " + peerId);
    EXPECT_TRUE(to.WaitFor([](const std::string& l) { return l == "OK"; }, 5000, from));
  }
  // The download's peer ID in hex, once it has one.
  std::string PeerId(DriverProcess& of, int torrent) {
    const std::string none(40, '0');
    for (int attempt = 0; attempt < 200; ++attempt) {
      size_t from = of.LineCount();
      of.Send("peerid " + std::to_string(torrent));
      std::string line;
      if (of.WaitFor([](const std::string& l) { return l.compare(0, 7, "PEERID ") == 0; }, 5000, from, &line) &&
          line.substr(7) != none)
        return line.substr(7);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  testing_support::TestRoot m_files;
  std::unique_ptr<dltest::TestTorrent> m_shared, m_other;
};

TEST_F(TwoEngines, SessionsBothWaysGoOnlineForTheRightTorrentAndSwapPeerLists) {
  auto a = Start("127.0.0.2", {m_shared->TorrentPath()});
  auto b = Start("127.0.0.3", {m_other->TorrentPath(), m_shared->TorrentPath()});
  auto c = Start("127.0.0.4", {m_shared->TorrentPath()});

  // B dials C, known with its peer ID (as a tracker answer in the dictionary form gives it): a
  // peer list only carries peers whose ID is known.
  std::string idOfC = PeerId(*c, 0);
  ASSERT_EQ(idOfC.size(), 40u);
  AddPeer(*b, 1, "127.0.0.4", c->Port(), idOfC);
  EXPECT_TRUE(b->WaitForLog("Connection with 127.0.0.4 established for \"Shared\"."));
  EXPECT_TRUE(c->WaitForLog("Connection with 127.0.0.3 established for \"Shared\"."));
  EXPECT_TRUE(b->WaitFor([](const std::string& l) {
    return IsLogStartingWith(l, "Connection with 127.0.0.4 is extended protocol, identified \"Brindle ");
  }));

  // A dials B, which holds two torrents and must pick the one A names.
  AddPeer(*a, 0, "127.0.0.3", b->Port());
  EXPECT_TRUE(a->WaitForLog("Initiating connection with client 127.0.0.3"));
  EXPECT_TRUE(a->WaitForLog("Connection with 127.0.0.3 established for \"Shared\"."));
  EXPECT_TRUE(b->WaitForLog("Incoming connection from 127.0.0.2. Negotiating..."));
  EXPECT_TRUE(b->WaitForLog("Connection with 127.0.0.2 established for \"Shared\"."));
  EXPECT_TRUE(b->WaitFor([](const std::string& l) {
    return IsLogStartingWith(l, "Connection with 127.0.0.2 is extended protocol, identified \"Brindle ");
  }));
  EXPECT_FALSE(b->SawLog("Connection with 127.0.0.2 established for \"Other\"."));

  // B's peer list names C and A itself; A takes C only and then dials it.
  EXPECT_TRUE(a->WaitForLog("Received 1 new peers from 127.0.0.3."));
  EXPECT_TRUE(c->WaitForLog("Connection with 127.0.0.2 established for \"Shared\"."));
  EXPECT_TRUE(a->WaitForLog("Connection with 127.0.0.4 established for \"Shared\"."));
  EXPECT_TRUE(a->WaitForStatus("online=2"));
}

TEST_F(TwoEngines, AnUnknownInfoHashIsDropped) {
  auto a = Start("127.0.0.2", {m_shared->TorrentPath()});
  auto b = Start("127.0.0.3", {m_other->TorrentPath()});
  AddPeer(*a, 0, "127.0.0.3", b->Port());
  EXPECT_TRUE(b->WaitForLog("127.0.0.2 response with unknown file."));
  EXPECT_TRUE(a->WaitForLog("Timed out handshaking with 127.0.0.3."));
  EXPECT_TRUE(b->WaitForStatus("sessions=0"));
  EXPECT_TRUE(a->WaitForStatus("online=0"));
}

TEST_F(TwoEngines, CorruptSilentAndQuietPeersAreDropped) {
  auto b = Start("127.0.0.3", {m_shared->TorrentPath()});
  const uint16_t port = b->Port();

  RawPeer corrupt("127.0.0.9", "127.0.0.3", port);
  ASSERT_TRUE(corrupt.Send("HELLO THERE\r\n"));
  EXPECT_TRUE(b->WaitForLog("Handshake with 127.0.0.9 failed. Data corrupted."));
  EXPECT_TRUE(corrupt.WaitForClose());

  RawPeer web("127.0.0.10", "127.0.0.3", port);
  ASSERT_TRUE(web.Send("GET /remote/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(web.WaitForClose());
  EXPECT_FALSE(b->SawLog("Handshake with 127.0.0.10 failed. Data corrupted."));

  // A connection that says nothing is dropped, silently, once the handshake time has passed.
  RawPeer silent("127.0.0.11", "127.0.0.3", port);
  ASSERT_TRUE(b->WaitForLog("Accepted an incoming connection from 127.0.0.11 port " +
                            std::to_string(ntohs([&] {
                              sockaddr_in a{};
                              socklen_t l = sizeof a;
                              ::getsockname(silent.Fd(), reinterpret_cast<sockaddr*>(&a), &l);
                              return a.sin_port;
                            }())) + "."));
  EXPECT_FALSE(silent.WaitForClose(300)) << "not before its time";
  ASSERT_TRUE(b->Shift(45001));
  EXPECT_TRUE(silent.WaitForClose(3000));

  // A peer that completed the handshake and then stays quiet is dropped after twice the
  // connection time-out.
  RawPeer quiet("127.0.0.12", "127.0.0.3", port);
  uint8_t peerId[20];
  std::memset(peerId, 'q', sizeof peerId);
  ASSERT_TRUE(quiet.Send(peertest::Handshake(m_shared->Meta().m_infoHash.data(), peerId)));
  EXPECT_TRUE(b->WaitForLog("Connection with 127.0.0.12 established for \"Shared\"."));
  std::string answer = quiet.Receive(68);
  ASSERT_EQ(answer.size(), 68u);
  EXPECT_EQ(answer.substr(28, 20), std::string(reinterpret_cast<const char*>(m_shared->Meta().m_infoHash.data()), 20));
  ASSERT_TRUE(b->Shift(360001));
  EXPECT_TRUE(b->WaitForLog("Losing connection with 127.0.0.12. No Traffics."));
  EXPECT_TRUE(quiet.WaitForClose());
}

TEST_F(TwoEngines, ThePumpEndsWhenIdleAndStartsAgainOnDemand) {
  auto b = Start("127.0.0.3", {});
  EXPECT_TRUE(b->WaitForStatus("pump=0 sessions=0"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto peer = std::make_unique<RawPeer>("127.0.0.9", "127.0.0.3", b->Port());
    // The protocol header alone hands the connection to a peer session, which waits for the rest.
    ASSERT_TRUE(peer->Send(std::string(1, '\x13') + "BitTorrent protocol"));
    EXPECT_TRUE(b->WaitForStatus("pump=1 sessions=1"));
    peer.reset();
    EXPECT_TRUE(b->WaitForStatus("pump=0 sessions=0"));
  }
}

} // namespace
