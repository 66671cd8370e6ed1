/*
 * Sorts nodes into buckets by how many leading ID bits they share with our own ID, and decides
 * which newcomer may displace which entry. Answered refreshes a known node, or adds, parks or
 * refuses a new one. Failed counts missed answers and lets a parked node take over. Entries sit in
 * the bucket that BucketIndex gives for their ID, and Split keeps that true, so Contains searches
 * a single bucket.
 */
#include "dht/RoutingTable.h"

#include <algorithm>

namespace dht {

size_t CRoutingTable::BucketIndex(const DhtId& id) const {
  size_t prefix = static_cast<size_t>(CommonPrefixBits(m_ownId, id));
  // With 5 buckets, 2 shared bits give bucket 2, while 9 give min(9, 4) = 4, the last.
  return std::min(prefix, m_buckets.size() - 1);
}

void CRoutingTable::Split() {
  // The last bucket at depth d keeps prefixes == d; a new last bucket takes the rest.
  size_t depth = m_buckets.size() - 1;
  Bucket next;
  Bucket& last = m_buckets.back();
  auto moved = std::stable_partition(last.entries.begin(), last.entries.end(), [&](const Entry& e) {
    return static_cast<size_t>(CommonPrefixBits(m_ownId, e.node.id)) == depth;
  });
  next.entries.assign(moved, last.entries.end());
  last.entries.erase(moved, last.entries.end());
  // The waiting node must move with its ID range, or Failed could later put it in a bucket where
  // Contains would not look.
  if (last.replacement && static_cast<size_t>(CommonPrefixBits(m_ownId, last.replacement->id)) != depth) {
    next.replacement = last.replacement;
    last.replacement.reset();
  }
  // push_back may reallocate, so `last` is not used after it, and Answered fetches its bucket
  // again.
  m_buckets.push_back(std::move(next));
}

CRoutingTable::AddResult CRoutingTable::Answered(const NodeInfo& node, uint32_t now, NodeInfo* ping) {
  if (node.id == m_ownId || !IsUsableEndpoint(node.endpoint)) return AddResult::Refused;
  // All buckets are scanned, since the same endpoint under another ID may sit in a different one.
  for (Bucket& bucket : m_buckets)
    for (Entry& e : bucket.entries) {
      bool sameId = e.node.id == node.id, sameEndpoint = e.node.endpoint == node.endpoint;
      if (sameId && sameEndpoint) {
        e.lastSeen = now;
        e.failures = 0;
        return AddResult::Updated;
      }
      if (sameId || sameEndpoint) return AddResult::Refused;
    }

  // A split may leave all eight entries on the newcomer's side, so the loop tries again; each
  // split adds a bucket, so kMaxBuckets ends it.
  for (;;) {
    Bucket& bucket = m_buckets[BucketIndex(node.id)];
    if (bucket.entries.size() < kBucketSize) {
      bucket.entries.push_back({node, now, 0});
      return AddResult::Added;
    }
    bool isLast = &bucket == &m_buckets.back();
    if (isLast && m_buckets.size() < kMaxBuckets) {
      Split();
      continue;
    }
    for (Entry& e : bucket.entries)
      if (IsBad(e)) {
        e = {node, now, 0};
        return AddResult::Added;
      }
    for (Entry& e : bucket.entries)
      if (IsQuestionable(e, now)) {
        bucket.replacement = node;
        if (ping) *ping = e.node;
        return AddResult::PingFirst;
      }
    return AddResult::Refused;
  }
}

void CRoutingTable::Failed(const Endpoint& endpoint) {
  for (Bucket& bucket : m_buckets)
    for (Entry& e : bucket.entries)
      if (e.node.endpoint == endpoint) {
        ++e.failures;
        // The first miss only counts; the second makes the entry bad, and it then yields to the
        // waiting node even if another entry was the one to ping.
        if (IsBad(e) && bucket.replacement) {
          e = {*bucket.replacement, e.lastSeen, 0};
          bucket.replacement.reset();
        }
        return;
      }
}

// Follows the choices of Answered without changing anything. A questionable entry counts as room
// too, though the newcomer would first have to wait.
bool CRoutingTable::HasRoomFor(const DhtId& id, uint32_t now) const {
  if (id == m_ownId) return false;
  size_t index = BucketIndex(id);
  const Bucket& bucket = m_buckets[index];
  if (bucket.entries.size() < kBucketSize) return true;
  if (index + 1 == m_buckets.size() && m_buckets.size() < kMaxBuckets) return true;
  return std::any_of(bucket.entries.begin(), bucket.entries.end(),
                     [&](const Entry& e) { return IsBad(e) || IsQuestionable(e, now); });
}

bool CRoutingTable::Contains(const DhtId& id) const {
  const Bucket& bucket = m_buckets[BucketIndex(id)];
  return std::any_of(bucket.entries.begin(), bucket.entries.end(), [&](const Entry& e) { return e.node.id == id; });
}

std::vector<NodeInfo> CRoutingTable::Closest(const DhtId& target, size_t count) const {
  std::vector<NodeInfo> nodes;
  for (const Bucket& bucket : m_buckets)
    for (const Entry& e : bucket.entries)
      if (!IsBad(e)) nodes.push_back(e.node);
  // Capping at the list size keeps the middle iterator of partial_sort in range when few nodes are
  // known.
  size_t keep = std::min(count, nodes.size());
  std::partial_sort(nodes.begin(), nodes.begin() + static_cast<ptrdiff_t>(keep), nodes.end(),
                    [&](const NodeInfo& a, const NodeInfo& b) { return Closer(target, a.id, b.id); });
  nodes.resize(keep);
  return nodes;
}

std::vector<NodeInfo> CRoutingTable::AllNodes() const {
  std::vector<NodeInfo> nodes;
  for (const Bucket& bucket : m_buckets)
    for (const Entry& e : bucket.entries) nodes.push_back(e.node);
  return nodes;
}

size_t CRoutingTable::NodeCount() const {
  size_t n = 0;
  for (const Bucket& bucket : m_buckets) n += bucket.entries.size();
  return n;
}

} // namespace dht
