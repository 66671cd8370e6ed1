/*
 * Keeps the trackers in one flat vector sorted by tier, so walking it from the start gives the
 * order of trying. Set and Add both go through Insert, which keeps the tiers sorted, the addresses
 * unique and the sizes within their limits; the shuffle in Set and MoveToFront reorder only inside
 * a tier.
 */
#include "tracker/TrackerList.h"

#include <algorithm>
#include <random>

#include "meta/TorrentMeta.h"

namespace {
size_t TierSize(const std::vector<CTrackerEntry>& entries, uint32_t tier) {
  return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [tier](const CTrackerEntry& e) { return e.tier == tier; }));
}
} // namespace

bool CTrackerList::Insert(const std::string& url, uint32_t tier) {
  if (!IsUsableTrackerURL(url) || Find(url) || tier >= kMaxTiers || TierSize(m_entries, tier) >= kMaxPerTier)
    return false;
  // After the last tracker of its tier, before those of later tiers.
  auto at = std::find_if(m_entries.begin(), m_entries.end(), [tier](const CTrackerEntry& e) { return e.tier > tier; });
  CTrackerEntry entry;
  entry.url = url;
  entry.tier = tier;
  m_entries.insert(at, std::move(entry));
  return true;
}

void CTrackerList::Set(const std::vector<std::vector<std::string>>& tiers, bool shuffle) {
  m_entries.clear();
  Add(tiers);
  if (!shuffle) return;
  static thread_local std::mt19937 random{std::random_device{}()};
  for (auto first = m_entries.begin(); first != m_entries.end();) {
    auto last = std::find_if(first, m_entries.end(), [&](const CTrackerEntry& e) { return e.tier != first->tier; });
    std::shuffle(first, last, random);
    first = last;
  }
}

void CTrackerList::Add(const std::vector<std::vector<std::string>>& tiers) {
  uint32_t tier = 0;
  for (const std::vector<std::string>& urls : tiers) {
    if (tier >= kMaxTiers) break;
    // On an empty list, {{unusable}, {a}} puts a in tier 0: the first tier took nothing, so its
    // number is used again.
    bool any = false;
    // Insert stands first so that || cannot skip it once one address was taken.
    for (const std::string& url : urls) any = Insert(url, tier) || any;
    // A tier of nothing new keeps its number only when it exists already.
    if (any || TierSize(m_entries, tier) != 0) ++tier;
  }
}

std::vector<std::vector<std::string>> CTrackerList::Tiers() const {
  std::vector<std::vector<std::string>> tiers;
  for (const CTrackerEntry& e : m_entries) {
    if (tiers.size() <= e.tier) tiers.resize(e.tier + 1);
    tiers[e.tier].push_back(e.url);
  }
  tiers.erase(std::remove_if(tiers.begin(), tiers.end(), [](const auto& t) { return t.empty(); }), tiers.end());
  return tiers;
}

// The pointer goes into the vector, so it must not be kept across Set, Add or MoveToFront.
CTrackerEntry* CTrackerList::Find(const std::string& url) {
  for (CTrackerEntry& e : m_entries)
    if (e.url == url) return &e;
  return nullptr;
}

void CTrackerList::MoveToFront(const std::string& url) {
  auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const CTrackerEntry& e) { return e.url == url; });
  if (it == m_entries.end()) return;
  auto front = std::find_if(m_entries.begin(), it, [&](const CTrackerEntry& e) { return e.tier == it->tier; });
  // Only the found tracker jumps ahead: a b c with c answering becomes c a b.
  std::rotate(front, it, it + 1);
}
