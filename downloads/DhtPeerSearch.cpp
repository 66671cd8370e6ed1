#include "downloads/DhtPeerSearch.h"

#include <arpa/inet.h>

#include <algorithm>

#include "app/SettingsStore.h"
#include "dht/DhtService.h"
#include "downloads/DownloadTorrentLink.h"
#include "net/Network.h"

void CDhtPeerSearch::Run(CDownloadTorrentLink& download, uint32_t now) {
  if (!Settings.DHT.Enable || !Dht.IsRunning() || download.m_torrent.IsPrivate()) return;
  const DhtId& hash = download.m_infoHash;

  // Peers beyond the bound are dropped, not kept: the next lookup finds them again if needed.
  for (const sockaddr_in& peer : Dht.TakePeers(hash, kPeersPerStep)) {
    if (download.GetSourceCount() >= kMaxSources) break;
    if (download.AddFoundPeer(CPeerSource::kFromDht, nullptr, peer.sin_addr, ntohs(peer.sin_port))) ++m_peersAdded;
  }

  if (Dht.NodeCount() == 0 || Dht.IsLookupRunning(hash)) return;
  bool fewPeers = !download.m_seeding && !download.IsCompleted() &&
                  download.CountTransfers(CDownloadTorrentLink::kConnectedTransfers) <
                      static_cast<uint32_t>(std::max(1, Settings.Torrent.MinPeers.load()));
  uint32_t wait = kPeriodMs;
  // The first short round waits kFewPeersFirstMs, each further one twice as long.
  uint32_t doublings = std::min<uint32_t>(m_fewPeerRounds > 0 ? m_fewPeerRounds - 1 : 0, 7);
  if (fewPeers) wait = std::min<uint32_t>(kPeriodMs, kFewPeersFirstMs << doublings);
  if (m_lookups > 0 && now - m_lastLookup < wait) return;

  uint16_t port = ntohs(Network.GetPublicAddress().sin_port);  // 0 (not known): look, do not announce
  if (!Dht.Lookup(hash, port)) return;
  m_lastLookup = now;
  ++m_lookups;
  m_fewPeerRounds = fewPeers ? m_fewPeerRounds + 1 : 0;
}
