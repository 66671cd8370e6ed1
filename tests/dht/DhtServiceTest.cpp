// DHT services on real UDP sockets on loopback addresses, bootstrapped from each other: one
// announces, another finds it; the node table survives a restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "TestRoot.h"
#include "dht/DhtService.h"
#include "dht/NodeTableFile.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"

using testing_support::TestRoot;

namespace {

sockaddr_in Local(const std::string& address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

template <typename F>
bool WaitFor(F done, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    platform::SleepMs(50);
  }
  return done();
}

} // namespace

TEST(DhtService, LoopbackNodesFindAnAnnouncedPeerAndKeepTheirTable) {
  TestRoot root;
  constexpr int kNodes = 5;
  std::vector<std::unique_ptr<CDhtService>> nodes;
  // Each node starts from every node before it: one that starts from the first alone while the
  // first still knows nobody else learns the rest only at a later refresh, which a loaded machine
  // can push past the wait below.
  std::string earlier;
  for (int i = 0; i < kNodes; ++i) {
    std::string address = "127.0.0." + std::to_string(i + 2);
    nodes.push_back(std::make_unique<CDhtService>());
    ASSERT_TRUE(nodes.back()->Start(Local(address), earlier, root.File("node" + std::to_string(i) + ".dat")));
    ASSERT_NE(nodes.back()->Port(), 0);
    earlier += (earlier.empty() ? "" : ",") + address + ":" + std::to_string(nodes.back()->Port());
  }
  ASSERT_TRUE(WaitFor([&] {
    for (size_t i = 1; i < nodes.size(); ++i)
      if (nodes[i]->NodeCount() < 2) return false;
    return nodes[0]->NodeCount() >= kNodes - 1;
  })) << "every node learns the others";

  DhtId hash = dht::RandomId();
  ASSERT_TRUE(nodes[1]->Lookup(hash, 7777));
  ASSERT_TRUE(WaitFor([&] { return !nodes[1]->IsLookupRunning(hash); }));
  platform::SleepMs(200);  // the announces travel after the lookup ends

  ASSERT_TRUE(nodes[4]->Lookup(hash, 0));
  std::vector<sockaddr_in> peers;
  ASSERT_TRUE(WaitFor([&] {
    for (const sockaddr_in& p : nodes[4]->TakePeers(hash, 10)) peers.push_back(p);
    return !peers.empty();
  }));
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peers[0].sin_addr, text, sizeof text);
  EXPECT_EQ(std::string(text), "127.0.0.3");
  EXPECT_EQ(ntohs(peers[0].sin_port), 7777);

  // A restart keeps the ID and starts with the saved table (no bootstrap given).
  DhtId id = nodes[4]->OwnId();
  nodes[4]->Stop();
  EXPECT_EQ(nodes[4]->NodeCount(), 0u);
  DhtId savedId;
  std::vector<dht::NodeInfo> saved;
  ASSERT_TRUE(dht::NodeTableFile::Load(root.File("node4.dat"), savedId, saved));
  EXPECT_EQ(savedId, id);
  EXPECT_GE(saved.size(), 2u);
  ASSERT_TRUE(nodes[4]->Start(Local("127.0.0.6"), "", root.File("node4.dat")));
  EXPECT_EQ(nodes[4]->OwnId(), id);
  EXPECT_GE(nodes[4]->NodeCount(), 2u);
  for (auto& n : nodes) n->Stop();
}

TEST(DhtService, DamagedTableFileReadsAsNone) {
  TestRoot root;
  const std::string path = root.File("Data/DHT.dat");
  DhtId id;
  std::vector<dht::NodeInfo> nodes;
  for (const std::string& bytes : {std::string("garbage"), std::string("d2:id3:abce"), std::string(70000, 'd')}) {
    testing_support::WriteBytes(path, bytes);
    EXPECT_FALSE(dht::NodeTableFile::Load(path, id, nodes)) << bytes.substr(0, 20);
  }
  // Entries at unusable addresses are dropped; the rest load.
  DhtId own = dht::RandomId();
  std::vector<dht::NodeInfo> written = {{dht::RandomId(), {htonl(0x7f000002), 6881}}, {dht::RandomId(), {0, 6881}}};
  ASSERT_TRUE(dht::NodeTableFile::Save(path, own, written));
  ASSERT_TRUE(dht::NodeTableFile::Load(path, id, nodes));
  EXPECT_EQ(id, own);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].id, written[0].id);
}

TEST(DhtService, BootstrapSettingIsCheckedEntryByEntry) {
  const struct {
    const char* text;
    bool valid;
    const char* bad;
  } cases[] = {
      {"", true, ""},
      {"router.bittorrent.com:6881, dht.transmissionbt.com:6881", true, ""},
      {"127.0.0.2:7000,,127.0.0.3", true, ""},
      {"127.0.0.2:0", false, "127.0.0.2:0"},
      {"host:65536", false, "host:65536"},
      {"a:1,:6881", false, ":6881"},
      {"good:1, bad host:2", false, "bad host:2"},
      {"x:12ab", false, "x:12ab"},
  };
  for (const auto& c : cases) {
    std::string bad;
    EXPECT_EQ(IsValidDhtBootstrap(c.text, &bad), c.valid) << c.text;
    if (!c.valid) EXPECT_EQ(bad, c.bad) << c.text;
  }
}
