#pragma once
// A download's use of the DHT: a get_peers lookup (with an announce of our port at its end) when
// the download starts, every 15 minutes, and sooner while it has few peers (after 10 s, then
// twice as long each time, up to the 15 minutes); the peers the lookups find become sources like
// tracker peers while the download holds fewer than kMaxSources sources. A private torrent never
// uses the DHT.
#include <cstdint>

class CDownloadTorrentLink;

class CDhtPeerSearch {
 public:
  static constexpr uint32_t kPeriodMs = 15 * 60 * 1000;
  static constexpr uint32_t kFewPeersFirstMs = 10000;
  static constexpr uint32_t kMaxSources = 200;
  static constexpr uint32_t kPeersPerStep = 50;

  // The download's turn (active, networking on); with the transfer lock held.
  void Run(CDownloadTorrentLink& download, uint32_t now);
  // Sources the DHT gave the download so far.
  uint32_t PeersAdded() const { return m_peersAdded; }
  uint32_t Lookups() const { return m_lookups; }

 private:
  uint32_t m_lastLookup = 0;
  uint32_t m_lookups = 0;
  uint32_t m_fewPeerRounds = 0;  // lookups in a row that left the download short of peers
  uint32_t m_peersAdded = 0;
};
