#pragma once
// The DHT routing table: buckets of at most K = 8 nodes over the ID space. The last bucket holds
// every ID that shares at least its depth in leading bits with our own ID; only it splits, so
// the table knows our neighbourhood well and far regions coarsely, and never holds more than
// 160 buckets. Only nodes that answered one of our queries enter it. A full bucket takes a new
// node in place of a bad one (two failed queries in a row); when it has a questionable one
// instead (silent for 15 minutes) the new node waits in the bucket's replacement slot while the
// caller pings the questionable one, and takes its place when that ping fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dht/KrpcMessage.h"
#include "dht/NodeId.h"

namespace dht {

class CRoutingTable {
 public:
  static constexpr size_t kBucketSize = 8;
  static constexpr size_t kMaxBuckets = 160;
  static constexpr uint32_t kQuestionableMs = 15 * 60 * 1000;
  static constexpr uint32_t kBadFailures = 2;

  struct Entry {
    NodeInfo node;
    uint32_t lastSeen = 0;  // tick of its last answer
    uint32_t failures = 0;  // queries in a row it did not answer
  };

  enum class AddResult { Added, Updated, Refused, PingFirst };

  explicit CRoutingTable(const DhtId& ownId) : m_ownId(ownId) { m_buckets.emplace_back(); }

  const DhtId& OwnId() const { return m_ownId; }
  // A node answered us. Refused: our own ID, an unusable address, an ID already known at
  // another address or an address known under another ID, or a full bucket with only good
  // nodes. PingFirst: it waits in the replacement slot; `ping` names the questionable node.
  AddResult Answered(const NodeInfo& node, uint32_t now, NodeInfo* ping = nullptr);
  // A query to the node went unanswered; a bad node gives way to the bucket's replacement.
  void Failed(const Endpoint& endpoint);
  // Whether an unknown node with this ID could enter now (room, a split, or a bad node).
  bool HasRoomFor(const DhtId& id, uint32_t now) const;
  bool Contains(const DhtId& id) const;

  // Up to count nodes that are not bad, closest to the target first.
  std::vector<NodeInfo> Closest(const DhtId& target, size_t count) const;
  std::vector<NodeInfo> AllNodes() const;
  size_t NodeCount() const;
  size_t BucketCount() const { return m_buckets.size(); }

 private:
  struct Bucket {
    std::vector<Entry> entries;
    std::optional<NodeInfo> replacement;
  };
  size_t BucketIndex(const DhtId& id) const;
  bool IsBad(const Entry& e) const { return e.failures >= kBadFailures; }
  bool IsQuestionable(const Entry& e, uint32_t now) const { return now - e.lastSeen >= kQuestionableMs; }
  void Split();

  DhtId m_ownId;
  std::vector<Bucket> m_buckets;
};

} // namespace dht
