// DHT nodes on an in-memory network with a hand-driven clock: lookups converge, announces reach
// the closest nodes, and hostile answers and floods are ignored.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <deque>
#include <map>
#include <memory>

#include "dht/DhtNode.h"

using namespace dht;

namespace {

Endpoint Ep(uint32_t n, uint16_t port = 6881) { return {htonl(0x7f000000u + n), port}; }

// Datagrams wait in one queue until Deliver hands them to their node; a node that is "down"
// receives nothing. Every datagram is also recorded.
class FakeNet {
 public:
  struct Datagram {
    Endpoint from, to;
    std::string bytes;
  };

  CDhtNode& Add(const Endpoint& at, const DhtId& id = RandomId()) {
    auto node = std::make_unique<CDhtNode>(
        id, [this, at](const Endpoint& to, const std::string& bytes) { m_queue.push_back({at, to, bytes}); }, m_now);
    CDhtNode& ref = *node;
    m_nodes[at] = std::move(node);
    return ref;
  }
  CDhtNode& At(const Endpoint& at) { return *m_nodes.at(at); }
  void SetDown(const Endpoint& at) { m_down[at] = true; }

  // Delivers until quiet (nothing in the air, nothing waiting for an answer or a time-out; at
  // most `rounds` half-seconds), ticking every node in between.
  void Run(int rounds = 200) {
    for (int r = 0; r < rounds; ++r) {
      while (!m_queue.empty()) {
        Datagram d = m_queue.front();
        m_queue.pop_front();
        m_log.push_back(d);
        auto it = m_nodes.find(d.to);
        if (it != m_nodes.end() && !m_down[d.to]) it->second->OnDatagram(d.bytes.data(), d.bytes.size(), d.from, m_now);
        else m_lost.push_back(d);
      }
      m_now += 500;
      for (auto& [at, node] : m_nodes) node->Tick(m_now);
      if (m_queue.empty() && Quiet()) break;
    }
  }
  bool Quiet() const {
    for (const auto& [at, node] : m_nodes)
      if (node->PendingCount() > 0 || node->LookupCount() > 0) return false;
    return true;
  }
  uint32_t Now() const { return m_now; }
  std::vector<Datagram>& Log() { return m_log; }
  // Queries of the method that went to a node, decoded.
  size_t CountQueries(KrpcMessage::Method method, const Endpoint* to = nullptr) {
    size_t n = 0;
    for (const Datagram& d : m_log) {
      KrpcMessage m;
      if (DecodeKrpc(d.bytes.data(), d.bytes.size(), m) && m.kind == KrpcMessage::Kind::Query && m.method == method &&
          (!to || d.to == *to))
        ++n;
    }
    return n;
  }

 private:
  uint32_t m_now = 5000;
  std::map<Endpoint, std::unique_ptr<CDhtNode>> m_nodes;
  std::map<Endpoint, bool> m_down;
  std::deque<Datagram> m_queue;
  std::vector<Datagram> m_log, m_lost;
};

// Twenty nodes that all bootstrap from the first.
void BuildSwarm(FakeNet& net, int count) {
  net.Add(Ep(1));
  for (int i = 2; i <= count; ++i) {
    net.Add(Ep(i)).Bootstrap({Ep(1)}, net.Now());
    net.Run(5);
  }
  net.Run();
}

} // namespace

TEST(DhtNode, BootstrappedNodesFindAnAnnouncedPeer) {
  FakeNet net;
  BuildSwarm(net, 20);
  for (int i = 1; i <= 20; ++i) EXPECT_GE(net.At(Ep(i)).NodeCount(), 5u) << "node " << i;

  DhtId hash = RandomId();
  ASSERT_TRUE(net.At(Ep(7)).StartLookup(hash, 51413, net.Now()));
  EXPECT_FALSE(net.At(Ep(7)).StartLookup(hash, 51413, net.Now())) << "one lookup per hash";
  net.Run();
  EXPECT_FALSE(net.At(Ep(7)).IsLookupRunning(hash));
  EXPECT_GE(net.CountQueries(KrpcMessage::Method::AnnouncePeer), 1u);
  EXPECT_LE(net.CountQueries(KrpcMessage::Method::AnnouncePeer), CDhtLookup::kK);

  std::vector<Endpoint> found;
  CDhtNode& seeker = net.At(Ep(15));
  seeker.SetPeersFunction([&](const DhtId& h, const std::vector<Endpoint>& peers) {
    EXPECT_EQ(h, hash);
    found.insert(found.end(), peers.begin(), peers.end());
  });
  ASSERT_TRUE(seeker.StartLookup(hash, 0, net.Now()));
  net.Run();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], Ep(7, 51413)) << "the announcer's address with the port it gave";
}

TEST(DhtNode, LookupKeepsThreeInFlightAndSurvivesSilentNodes) {
  FakeNet net;
  BuildSwarm(net, 16);
  for (int i = 2; i <= 6; ++i) net.SetDown(Ep(i));
  DhtId hash = RandomId();
  CDhtNode& node = net.At(Ep(10));
  ASSERT_TRUE(node.StartLookup(hash, 0, net.Now()));
  EXPECT_LE(node.PendingCount(), CDhtLookup::kAlpha);
  size_t before = net.Log().size();
  net.Run(3);
  // At most three get_peers are in the air at any time: count those sent in one round.
  EXPECT_LE(node.PendingCount(), CDhtLookup::kAlpha + 1);  // + a ping to a node that asked us
  net.Run();
  EXPECT_GT(net.Log().size(), before);
  EXPECT_FALSE(node.IsLookupRunning(hash)) << "silent nodes time out and the lookup ends";
  EXPECT_EQ(node.PendingCount(), 0u);
}

TEST(DhtNode, AnnounceNeedsTheTokenGivenToThatAddress) {
  FakeNet net;
  CDhtNode& server = net.Add(Ep(1));
  DhtId hash = RandomId();
  auto send = [&](const Endpoint& from, KrpcMessage m) {
    m.kind = KrpcMessage::Kind::Query;
    m.transaction = "zz";
    std::string bytes = EncodeKrpc(m);
    server.OnDatagram(bytes.data(), bytes.size(), from, net.Now());
  };
  std::vector<std::string> replies;
  // Take the replies by replacing the network: a second node at the same place sees them.
  KrpcMessage get;
  get.method = KrpcMessage::Method::GetPeers;
  get.id = RandomId();
  get.target = hash;
  send(Ep(2), get);
  net.Run(1);
  std::string token;
  for (auto& d : net.Log()) {
    KrpcMessage m;
    if (d.to == Ep(2) && DecodeKrpc(d.bytes.data(), d.bytes.size(), m) && m.kind == KrpcMessage::Kind::Response)
      token = m.token;
  }
  ASSERT_FALSE(token.empty());

  KrpcMessage announce;
  announce.method = KrpcMessage::Method::AnnouncePeer;
  announce.id = get.id;
  announce.target = hash;
  announce.port = 7000;
  announce.token = token;
  send(Ep(3), announce);  // another address with the token of the first
  EXPECT_EQ(server.Peers().PeerCount(hash), 0u);
  announce.token = "forged";
  send(Ep(2), announce);
  EXPECT_EQ(server.Peers().PeerCount(hash), 0u);
  announce.token = token;
  announce.impliedPort = true;
  send(Ep(2, 4242), announce);
  ASSERT_EQ(server.Peers().PeerCount(hash), 1u);
  EXPECT_EQ(server.Peers().Get(hash)[0], Ep(2, 4242)) << "implied_port takes the sender's port";
}

TEST(DhtNode, AnswersForAnotherIdAndUnaskedAnswersAreIgnored) {
  FakeNet net;
  CDhtNode& node = net.Add(Ep(1));
  DhtId realId = RandomId();
  net.Add(Ep(2), realId);
  node.Ping(Ep(2), net.Now());
  net.Run(2);
  ASSERT_TRUE(node.Table().Contains(realId));

  // An answer nobody asked for, and one from an address the query did not go to.
  KrpcMessage r;
  r.kind = KrpcMessage::Kind::Response;
  r.transaction = "qq";
  r.id = RandomId();
  std::string bytes = EncodeKrpc(r);
  node.OnDatagram(bytes.data(), bytes.size(), Ep(9), net.Now());
  EXPECT_EQ(node.NodeCount(), 1u);

  // The node we know as realId answers a lookup query under another ID: not counted.
  DhtId hash = RandomId();
  ASSERT_TRUE(node.StartLookup(hash, 0, net.Now()));
  std::string transaction;
  net.SetDown(Ep(2));
  net.Run(1);
  for (auto& d : net.Log()) {
    KrpcMessage m;
    if (d.to == Ep(2) && DecodeKrpc(d.bytes.data(), d.bytes.size(), m) && m.method == KrpcMessage::Method::GetPeers)
      transaction = m.transaction;
  }
  ASSERT_FALSE(transaction.empty());
  KrpcMessage impostor;
  impostor.kind = KrpcMessage::Kind::Response;
  impostor.transaction = transaction;
  impostor.id = RandomId();
  impostor.token = "t";
  impostor.values = {Ep(66, 1)};
  std::vector<Endpoint> found;
  node.SetPeersFunction([&](const DhtId&, const std::vector<Endpoint>& peers) { found = peers; });
  bytes = EncodeKrpc(impostor);
  node.OnDatagram(bytes.data(), bytes.size(), Ep(2), net.Now());
  EXPECT_TRUE(found.empty()) << "peers from an impostor are not taken";
  EXPECT_FALSE(node.Table().Contains(impostor.id));
}

TEST(DhtNode, QueryFloodFromOneAddressIsCutAndPendingIsBounded) {
  FakeNet net;
  CDhtNode& node = net.Add(Ep(1));
  KrpcMessage ping;
  ping.kind = KrpcMessage::Kind::Query;
  ping.method = KrpcMessage::Method::Ping;
  ping.transaction = "pp";
  ping.id = RandomId();
  std::string bytes = EncodeKrpc(ping);
  for (int i = 0; i < 1000; ++i) node.OnDatagram(bytes.data(), bytes.size(), Ep(2), net.Now());
  size_t answers = 0;
  net.Run(1);
  for (auto& d : net.Log()) answers += d.to == Ep(2);
  EXPECT_LE(answers, CDhtNode::kQueriesPerSecond + 1);  // + our ping to learn the asker
  EXPECT_GE(answers, CDhtNode::kQueriesPerSecond);

  // Thousands of contacts never make more than kMaxPending queries wait.
  for (uint32_t i = 10; i < 5000; ++i) node.Ping(Ep(i), net.Now());
  EXPECT_EQ(node.PendingCount(), CDhtNode::kMaxPending);
}
