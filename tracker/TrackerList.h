#pragma once
// The trackers of one download, tier by tier, and what the program knows of each: its status,
// its last announce, the id it gave us and its last scrape counts. The order is the order in
// which announces try them: tiers in the torrent's order, each tier shuffled once when the list
// is set, and a tracker that answers moves to the front of its tier.
#include <cstdint>
#include <string>
#include <vector>

struct CTrackerEntry {
  enum class Status { Idle, Updating, Working, Failed };

  std::string url;
  uint32_t tier = 0;
  Status status = Status::Idle;
  std::string message;        // failure: the tracker's or the network's reason; working: its warning
  uint32_t lastAnnounce = 0;  // tick of its last result; 0: never asked
  std::string trackerID;      // "tracker id" it gave, sent back to it
  bool scraped = false;       // the counts below come from a scrape of it
  uint32_t seeds = 0, leechers = 0, completed = 0;
};

class CTrackerList {
 public:
  static constexpr size_t kMaxTiers = 64;
  static constexpr size_t kMaxPerTier = 64;

  // Replaces the list with these tiers (unusable and repeated addresses are left out); each
  // tier is shuffled once when shuffle is set.
  void Set(const std::vector<std::vector<std::string>>& tiers, bool shuffle = true);
  // Adds the trackers not listed yet: those of tier i join tier i (new tiers are appended).
  void Add(const std::vector<std::vector<std::string>>& tiers);
  std::vector<std::vector<std::string>> Tiers() const;

  bool IsEmpty() const { return m_entries.empty(); }
  const std::vector<CTrackerEntry>& Entries() const { return m_entries; }
  CTrackerEntry* Find(const std::string& url);
  // The tracker moves in front of the others of its tier.
  void MoveToFront(const std::string& url);

 private:
  bool Insert(const std::string& url, uint32_t tier);

  std::vector<CTrackerEntry> m_entries;  // in the order announces try them
};
