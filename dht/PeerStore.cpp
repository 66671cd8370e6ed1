/*
 * Keeps announced endpoints in a map from info hash to an unsorted list, each stamped with the
 * caller's millisecond tick. Add refreshes or inserts, Get sorts a copy, and Expire drops what is
 * too old. Ages are unsigned differences from now, so they survive the tick counter wrapping.
 */
#include "dht/PeerStore.h"

#include <algorithm>

namespace dht {

bool CPeerStore::Add(const DhtId& infoHash, const Endpoint& peer, uint32_t now) {
  auto it = m_peers.find(infoHash);
  if (it == m_peers.end()) {
    // Expiry runs here only when a new hash finds the map full.
    if (m_peers.size() >= kMaxHashes) Expire(now);
    if (m_peers.size() >= kMaxHashes) return false;
    it = m_peers.emplace(infoHash, std::vector<Stored>()).first;
  }
  std::vector<Stored>& list = it->second;
  for (Stored& s : list)
    if (s.peer == peer) {
      s.time = now;
      return true;
    }
  if (list.size() < kMaxPeers) {
    list.push_back({peer, now});
  } else {
    // The greatest age sorts first, so min_element yields the oldest announce.
    auto oldest = std::min_element(list.begin(), list.end(),
                                   [&](const Stored& a, const Stored& b) { return now - a.time > now - b.time; });
    *oldest = {peer, now};
  }
  return true;
}

std::vector<Endpoint> CPeerStore::Get(const DhtId& infoHash) const {
  std::vector<Endpoint> out;
  auto it = m_peers.find(infoHash);
  if (it == m_peers.end()) return out;
  std::vector<Stored> list = it->second;
  // The signed difference keeps the newest first across a wrap: 5 - 0xFFFFFFFB is 10, so tick 5
  // counts as later.
  std::sort(list.begin(), list.end(), [](const Stored& a, const Stored& b) { return int32_t(a.time - b.time) > 0; });
  for (const Stored& s : list) {
    if (out.size() >= kMaxAnswer) break;
    out.push_back(s.peer);
  }
  return out;
}

void CPeerStore::Expire(uint32_t now) {
  for (auto it = m_peers.begin(); it != m_peers.end();) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Stored& s) { return now - s.time >= kLifetimeMs; }),
               list.end());
    it = list.empty() ? m_peers.erase(it) : std::next(it);
  }
}

size_t CPeerStore::PeerCount(const DhtId& infoHash) const {
  auto it = m_peers.find(infoHash);
  return it == m_peers.end() ? 0 : it->second.size();
}

} // namespace dht
