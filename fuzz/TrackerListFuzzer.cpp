// The tracker list of a torrent: its "announce-list" and "announce" read into tiers, and those
// tiers taken into a download's tracker list. Whatever the torrent holds, the list stays inside
// its bounds, holds every address once, and no address holds a byte that could end or split a
// request line.
#include <cstdint>
#include <set>
#include <string>

#include "FuzzCheck.h"
#include "ScratchRoot.h"
#include "meta/Bencode.h"
#include "meta/TorrentMeta.h"
#include "tracker/BTTrackerRequest.h"
#include "tracker/TrackerList.h"

namespace {

void CheckURL(const std::string& url) {
  FUZZ_CHECK(IsUsableTrackerURL(url));
  FUZZ_CHECK(url.size() <= CTorrentMeta::kMaxTrackerURL);
  for (char c : url) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<CBencNode> root = CBencNode::Decode(data, size);
  if (!root) return 0;
  // The input is the torrent's root dictionary, or the "announce-list" value on its own.
  const CBencNode* list = root->IsDict() ? root->Find("announce-list") : root.get();
  std::vector<std::vector<std::string>> tiers;
  if (list) tiers = ReadTrackerTiers(*list);
  FUZZ_CHECK(tiers.size() <= CTorrentMeta::kMaxTrackerTiers);
  std::set<std::string> seen;
  for (const auto& tier : tiers) {
    FUZZ_CHECK(!tier.empty() && tier.size() <= CTorrentMeta::kMaxTrackersPerTier);
    for (const std::string& url : tier) {
      CheckURL(url);
      FUZZ_CHECK(seen.insert(url).second);
    }
  }

  CTrackerList trackers;
  trackers.Set(tiers);
  FUZZ_CHECK(trackers.Entries().size() == seen.size());
  // A second list (a magnet link's, say) joined to it: still each address once, tiers in order.
  trackers.Add({{"udp://127.0.0.1:1"}, {"http://127.0.0.1:2/announce"}});
  trackers.Add(tiers);
  uint32_t tier = 0;
  std::set<std::string> listed;
  for (const CTrackerEntry& e : trackers.Entries()) {
    FUZZ_CHECK(e.tier >= tier && e.tier < CTrackerList::kMaxTiers);
    tier = e.tier;
    CheckURL(e.url);
    FUZZ_CHECK(listed.insert(e.url).second);
    CAnnounceInfo info;
    info.announceURL = e.url;
    std::string request = CBTTrackerRequest::BuildURL(info, "started", sockaddr_in{}, 6881);
    FUZZ_CHECK(request.find_first_of(" \r\n") == std::string::npos);
  }
  FUZZ_CHECK(trackers.Tiers().size() <= CTrackerList::kMaxTiers);

  CTorrentMeta meta;
  if (root->IsDict() && meta.Parse(*root)) {
    for (const auto& t : meta.m_trackers)
      for (const std::string& url : t) CheckURL(url);
    FUZZ_CHECK(meta.m_announce.empty() || IsHttpTrackerURL(meta.m_announce));
  }
  return 0;
}
