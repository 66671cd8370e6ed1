// The routing table's buckets, the token secret and the peer store: the bounds and the rules for
// who may enter, who gives way, and how long a token holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "dht/DhtTokens.h"
#include "dht/PeerStore.h"
#include "dht/RoutingTable.h"

using namespace dht;

namespace {

Endpoint Ep(uint32_t n, uint16_t port = 6881) { return {htonl(0x7f000000u + n), port}; }

// An ID that shares exactly `prefix` leading bits with own.
DhtId IdWithPrefix(const DhtId& own, int prefix, uint8_t tail) {
  DhtId id = own;
  id[prefix / 8] ^= static_cast<uint8_t>(0x80 >> (prefix % 8));
  id[19] ^= tail;
  if (prefix / 8 == 19) id[19] = static_cast<uint8_t>(own[19] ^ (0x80 >> (prefix % 8)));
  return id;
}

constexpr uint32_t kNow = 1000000;

} // namespace

TEST(RoutingTable, FarBucketsStayFullWhileTheOwnRangeSplits) {
  DhtId own{};
  CRoutingTable table(own);
  // Twenty nodes in the far half (first bit differs): only K stay.
  for (uint8_t i = 0; i < 20; ++i) table.Answered({IdWithPrefix(own, 0, i), Ep(i + 1)}, kNow);
  EXPECT_EQ(table.NodeCount(), CRoutingTable::kBucketSize);
  // Nodes ever closer to our own ID split the last bucket again and again.
  for (int prefix = 1; prefix < 40; ++prefix) table.Answered({IdWithPrefix(own, prefix, 0), Ep(100 + prefix)}, kNow);
  EXPECT_EQ(table.NodeCount(), CRoutingTable::kBucketSize + 39);
  EXPECT_LE(table.BucketCount(), CRoutingTable::kMaxBuckets);
  EXPECT_GT(table.BucketCount(), 30u);
  // Closest really is closest.
  DhtId target = IdWithPrefix(own, 20, 0);
  std::vector<NodeInfo> closest = table.Closest(target, 3);
  ASSERT_EQ(closest.size(), 3u);
  EXPECT_EQ(closest[0].id, target);
  for (size_t i = 1; i < closest.size(); ++i) EXPECT_FALSE(Closer(target, closest[i].id, closest[i - 1].id));
}

TEST(RoutingTable, RefusesImpostorsAndReplacesBadOrSilentNodes) {
  DhtId own{};
  own[0] = 0x55;
  CRoutingTable table(own);
  NodeInfo first{IdWithPrefix(own, 0, 1), Ep(1)};
  ASSERT_EQ(table.Answered(first, kNow), CRoutingTable::AddResult::Added);
  // The same ID from another address, or another ID from the same address, is not let in.
  EXPECT_EQ(table.Answered({first.id, Ep(2)}, kNow), CRoutingTable::AddResult::Refused);
  EXPECT_EQ(table.Answered({IdWithPrefix(own, 0, 2), Ep(1)}, kNow), CRoutingTable::AddResult::Refused);
  EXPECT_EQ(table.Answered({own, Ep(3)}, kNow), CRoutingTable::AddResult::Refused);
  EXPECT_EQ(table.Answered({IdWithPrefix(own, 0, 3), Endpoint{0, 6881}}, kNow), CRoutingTable::AddResult::Refused);

  for (uint8_t i = 2; i <= CRoutingTable::kBucketSize; ++i) table.Answered({IdWithPrefix(own, 0, i), Ep(i)}, kNow);
  NodeInfo newcomer{IdWithPrefix(own, 0, 50), Ep(50)};
  // A full bucket of good nodes keeps them.
  EXPECT_EQ(table.Answered(newcomer, kNow + 1000), CRoutingTable::AddResult::Refused);
  EXPECT_FALSE(table.HasRoomFor(newcomer.id, kNow + 1000));
  // Once they have been silent for 15 minutes, the newcomer waits while the silent one is pinged...
  uint32_t later = kNow + CRoutingTable::kQuestionableMs;
  NodeInfo ping;
  ASSERT_EQ(table.Answered(newcomer, later, &ping), CRoutingTable::AddResult::PingFirst);
  EXPECT_FALSE(table.Contains(newcomer.id));
  // ...and takes its place when it fails twice.
  table.Failed(ping.endpoint);
  EXPECT_FALSE(table.Contains(newcomer.id));
  table.Failed(ping.endpoint);
  EXPECT_TRUE(table.Contains(newcomer.id));
  EXPECT_FALSE(table.Contains(ping.id));
  EXPECT_EQ(table.NodeCount(), CRoutingTable::kBucketSize);
}

TEST(RoutingTable, TableNeverExceedsItsBound) {
  CRoutingTable table(RandomId());
  for (uint32_t i = 1; i < 20000; ++i) table.Answered({RandomId(), Ep(i % 60000 + 1, static_cast<uint16_t>(i / 60000 + 1))}, kNow);
  EXPECT_LE(table.NodeCount(), CRoutingTable::kBucketSize * CRoutingTable::kMaxBuckets);
  // Random IDs fill about log2(20000 / 8) buckets.
  EXPECT_GT(table.NodeCount(), 60u);
  EXPECT_LT(table.NodeCount(), 200u);
}

TEST(DhtTokens, HoldForOneAddressForFiveToTenMinutes) {
  CDhtTokens tokens(kNow);
  std::string token = tokens.Make(Ep(1));
  EXPECT_TRUE(tokens.Check(token, Ep(1)));
  EXPECT_TRUE(tokens.Check(token, Ep(1, 9999))) << "the port is not part of it";
  EXPECT_FALSE(tokens.Check(token, Ep(2)));
  EXPECT_FALSE(tokens.Check("", Ep(1)));
  tokens.Rotate(kNow + CDhtTokens::kRotateMs - 1);
  EXPECT_EQ(tokens.Make(Ep(1)), token) << "not changed before 5 minutes";
  tokens.Rotate(kNow + CDhtTokens::kRotateMs);
  EXPECT_NE(tokens.Make(Ep(1)), token);
  EXPECT_TRUE(tokens.Check(token, Ep(1))) << "the previous secret still counts";
  tokens.Rotate(kNow + 2 * CDhtTokens::kRotateMs);
  EXPECT_FALSE(tokens.Check(token, Ep(1))) << "two changes later it is gone";
}

TEST(PeerStore, BoundedPerHashAndInHashesAndExpires) {
  CPeerStore store;
  DhtId hash = RandomId();
  for (uint32_t i = 1; i <= CPeerStore::kMaxPeers + 50; ++i) ASSERT_TRUE(store.Add(hash, Ep(i), kNow + i));
  EXPECT_EQ(store.PeerCount(hash), CPeerStore::kMaxPeers);
  std::vector<Endpoint> answer = store.Get(hash);
  ASSERT_EQ(answer.size(), CPeerStore::kMaxAnswer);
  EXPECT_EQ(answer[0], Ep(CPeerStore::kMaxPeers + 50)) << "newest first";

  for (size_t i = 1; i < CPeerStore::kMaxHashes; ++i) ASSERT_TRUE(store.Add(RandomId(), Ep(1), kNow));
  EXPECT_FALSE(store.Add(RandomId(), Ep(1), kNow + 1000));
  EXPECT_EQ(store.HashCount(), CPeerStore::kMaxHashes);
  // Thirty minutes later the old announces are gone and there is room again.
  EXPECT_TRUE(store.Add(RandomId(), Ep(1), kNow + CPeerStore::kLifetimeMs + 1000));
  EXPECT_LT(store.HashCount(), 10u);
}
