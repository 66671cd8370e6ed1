#pragma once
// The peers other nodes announced to us, per info hash, for answering get_peers. Bounded: at
// most kMaxHashes info hashes and kMaxPeers peers each; an announce is forgotten after 30
// minutes unless renewed, and a full list gives its oldest entry to a new peer.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "dht/NodeId.h"

namespace dht {

class CPeerStore {
 public:
  static constexpr size_t kMaxHashes = 1000;
  static constexpr size_t kMaxPeers = 200;
  static constexpr size_t kMaxAnswer = 50;
  static constexpr uint32_t kLifetimeMs = 30 * 60 * 1000;

  // False when the store is full of other info hashes.
  bool Add(const DhtId& infoHash, const Endpoint& peer, uint32_t now);
  // Up to kMaxAnswer peers, the most recent announces first.
  std::vector<Endpoint> Get(const DhtId& infoHash) const;
  void Expire(uint32_t now);
  size_t HashCount() const { return m_peers.size(); }
  size_t PeerCount(const DhtId& infoHash) const;

 private:
  struct Stored {
    Endpoint peer;
    uint32_t time;
  };
  std::map<DhtId, std::vector<Stored>> m_peers;
};

} // namespace dht
