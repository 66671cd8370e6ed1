// Headless brindles with their DHT on, on loopback addresses, bootstrapped from a DHT node the
// test runs: a leecher finds its seed through the DHT alone (the torrent's tracker does not
// exist), a bare magnet link (no tracker, no peer) gets its metadata and data the same way, and a
// private torrent never reaches the DHT.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestRoot.h"
#include "dht/DhtService.h"
#include "peer/EngineSupport.h"
#include "meta/HashText.h"
#include "meta/SHA1.h"
#include "meta/TorrentMeta.h"
#include "platform/Tick.h"

using testing_support::BrindleExecutable;
using testing_support::ChildProcess;
using testing_support::ReadBytes;
using testing_support::TestRoot;
using testing_support::WriteBytes;

namespace {

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A single-file torrent whose tracker nobody runs; its content is written beside it.
struct Torrent {
  std::string path, content;
  DhtId hash{};
};

Torrent MakeTorrent(const std::string& folder, const std::string& name, size_t size, bool isPrivate) {
  Torrent t;
  for (size_t i = 0; i < size; ++i) t.content += static_cast<char>((i * 131 + name.size()) % 251);
  const uint32_t pieceLength = 32768;
  std::string pieces;
  for (size_t at = 0; at < size; at += pieceLength) {
    CSHA1 sha;
    sha.Add(t.content.data() + at, std::min<size_t>(pieceLength, size - at));
    SHA1Hash h = sha.GetHash();
    pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
  }
  std::string info = "d" + Str("length") + "i" + std::to_string(size) + "e" + Str("name") + Str(name) +
                     Str("piece length") + "i" + std::to_string(pieceLength) + "e" + Str("pieces") + Str(pieces) +
                     (isPrivate ? Str("private") + "i1e" : "") + "e";
  t.path = folder + "/" + name + ".torrent";
  WriteBytes(t.path, "d" + Str("announce") + Str("http://127.0.0.1:1/announce") + Str("info") + info + "e");
  WriteBytes(folder + "/" + name, t.content);
  CTorrentMeta meta;
  EXPECT_TRUE(meta.LoadFile(t.path)) << meta.GetError();
  EXPECT_EQ(meta.IsPrivate(), isPrivate);
  t.hash = meta.m_infoHash;
  return t;
}

using peertest::FreePort;  // the DHT takes the same number in UDP

std::vector<std::string> BrindleArgs(const std::string& root, const std::string& address, const std::string& bootstrap,
                                     uint16_t listenPort = 0) {
  std::string port = std::to_string(listenPort ? listenPort : FreePort(address.c_str()));
  return {"--headless", "--root", root, "--set", "DHT.Enable=1", "--set", "DHT.Bootstrap=" + bootstrap, "--set",
          "COption.1=" + address, "--set", "COption.2=" + address + ":" + port, "--set", "COption.3=1", "--set",
          "Torrent.InPort=" + port, "--set", "Connection.DiscLIP=0", "--set", ".Debug=1"};
}

template <typename F>
bool WaitFor(F done, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (done()) return true;
    platform::SleepMs(100);
  }
  return done();
}

class DhtHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    ASSERT_TRUE(m_boot.Start(local, "", m_root.File("boot.dat")));
    m_bootstrap = "127.0.0.2:" + std::to_string(m_boot.Port());
  }
  void TearDown() override { m_boot.Stop(); }

  TestRoot m_root;
  CDhtService m_boot;
  std::string m_bootstrap;
};

} // namespace

TEST_F(DhtHeadless, LeecherFindsItsSeedThroughTheDhtAlone) {
  Torrent t = MakeTorrent(m_root.File("mine"), "dht.bin", 300000, false);
  std::vector<std::string> seedArgs = BrindleArgs(m_root.File("seed"), "127.0.0.3", m_bootstrap);
  seedArgs.insert(seedArgs.end(), {"--seed", t.path});
  ChildProcess seed(BrindleExecutable(), seedArgs, m_root.Path());
  ASSERT_TRUE(WaitFor([&] { return m_boot.StoredPeerCount(t.hash) > 0; }, 20000))
      << "the seed announces itself to the DHT: " << seed.Stderr();

  std::vector<std::string> leechArgs = BrindleArgs(m_root.File("leech"), "127.0.0.4", m_bootstrap);
  leechArgs.insert(leechArgs.end(), {"--exit-when-done", t.path});
  ChildProcess leech(BrindleExecutable(), leechArgs, m_root.Path());
  EXPECT_EQ(leech.Wait(30000), 0) << leech.Stderr();
  EXPECT_EQ(ReadBytes(m_root.File("leech/Downloads/dht.bin")), t.content);
  EXPECT_NE(leech.Stderr().find("DHT: looking for peers of " + HashToHex(t.hash.data())), std::string::npos);
  seed.Signal(SIGTERM);
  EXPECT_EQ(seed.Wait(30000), 0) << seed.Stderr();
  // The node table is kept for the next start.
  EXPECT_FALSE(ReadBytes(m_root.File("seed/Data/DHT.dat")).empty());
}

TEST_F(DhtHeadless, PrivateTorrentNeverReachesTheDht) {
  Torrent open = MakeTorrent(m_root.File("mine"), "open.bin", 40000, false);
  Torrent closed = MakeTorrent(m_root.File("mine"), "closed.bin", 40000, true);
  std::vector<std::string> args = BrindleArgs(m_root.File("seed"), "127.0.0.3", m_bootstrap);
  args.insert(args.end(), {"--seed", closed.path, "--seed", open.path});
  ChildProcess seed(BrindleExecutable(), args, m_root.Path());
  ASSERT_TRUE(WaitFor([&] { return m_boot.StoredPeerCount(open.hash) > 0; }, 20000)) << seed.Stderr();
  // Both were ready at the same time; give the private one every chance to show up.
  ASSERT_TRUE(seed.WaitForStderr("[seeding] closed.bin: 100%", 10000)) << seed.Stderr();
  platform::SleepMs(1500);
  EXPECT_EQ(m_boot.StoredPeerCount(closed.hash), 0u);
  EXPECT_NE(seed.Stderr().find("[progress] DHT: 1 nodes known"), std::string::npos) << "the progress shows the DHT";
  EXPECT_NE(seed.Stderr().find("looking for peers of " + HashToHex(open.hash.data())), std::string::npos);
  EXPECT_EQ(seed.Stderr().find(HashToHex(closed.hash.data())), std::string::npos) << seed.Stderr();
  seed.Signal(SIGTERM);
  EXPECT_EQ(seed.Wait(30000), 0);
}

// A leecher given only the info hash gets the metadata and the data from a seed whose tracker
// does not exist: through the test's node, which the leecher knows of only from the seed's answer,
// and with two brindles bootstrapped from each other alone, the seed started first.
TEST_F(DhtHeadless, BareMagnetLinkCompletesThroughTheDht) {
  struct Case {
    const char* name;
    bool seedFromLeecher;  // else the seed bootstraps from the test's node
  } cases[] = {{"hop.bin", false}, {"pair.bin", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    Torrent t = MakeTorrent(m_root.File("mine"), name, 200000, false);
    const uint16_t seedPort = FreePort("127.0.0.3"), leechPort = FreePort("127.0.0.4");
    ASSERT_TRUE(seedPort != 0 && leechPort != 0);
    const std::string seedNode = "127.0.0.3:" + std::to_string(seedPort);
    const std::string leechNode = "127.0.0.4:" + std::to_string(leechPort);
    std::vector<std::string> seedArgs =
        BrindleArgs(m_root.File("seed-" + name), "127.0.0.3", c.seedFromLeecher ? leechNode : m_bootstrap, seedPort);
    seedArgs.insert(seedArgs.end(), {"--seed", t.path});
    ChildProcess seed(BrindleExecutable(), seedArgs, m_root.Path());
    if (c.seedFromLeecher)
      ASSERT_TRUE(seed.WaitForStderr("[seeding] " + name + ": 100%", 20000)) << seed.Stderr();
    else
      ASSERT_TRUE(WaitFor([&] { return m_boot.StoredPeerCount(t.hash) > 0; }, 20000))
          << "the seed announces itself to the DHT: " << seed.Stderr();

    const std::string hex = HashToHex(t.hash.data());
    const std::string leech = m_root.File("leech-" + name);
    std::vector<std::string> leechArgs = BrindleArgs(leech, "127.0.0.4", seedNode, leechPort);
    leechArgs.insert(leechArgs.end(), {"--exit-when-done", "magnet:?xt=urn:btih:" + hex});
    ChildProcess leecher(BrindleExecutable(), leechArgs, m_root.Path());
    EXPECT_EQ(leecher.Wait(20000), 0) << leecher.Stderr() << seed.Stderr();
    const std::string got = ReadBytes(leech + "/Downloads/" + name);
    EXPECT_EQ(got.size(), t.content.size());
    EXPECT_TRUE(got == t.content) << "the downloaded data differs from the seed's";
    EXPECT_NE(leecher.Stderr().find("DHT: looking for peers of " + hex), std::string::npos) << leecher.Stderr();
    // Once the metadata is there it is an ordinary torrent: its copy is kept.
    CTorrentMeta kept;
    EXPECT_TRUE(kept.LoadFile(leech + "/Torrents/" + name + ".torrent")) << kept.GetError();
    EXPECT_EQ(kept.m_infoHash, t.hash);
    seed.Signal(SIGTERM);
    EXPECT_EQ(seed.Wait(30000), 0) << seed.Stderr();
  }
}
