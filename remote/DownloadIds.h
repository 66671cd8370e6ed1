#pragma once
// The numbers remote clients know the downloads by: small, stable while the program runs, never
// reused. A download gets its number when the remote first sees it; the list IDs behind them are
// the downloads' own. Used with the transfer lock held.
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

class CDownload;

class CDownloadIds {
 public:
  // Brings the table up to date with the downloads (in list order): new ones get a number, gone
  // ones are remembered as removed.
  void Sync(const std::vector<CDownload*>& downloads);
  // The number of a download seen by the last Sync (0 when unknown).
  int64_t IdOf(const CDownload* download) const;
  // When the remote first saw the download (seconds since the epoch).
  std::time_t FirstSeen(const CDownload* download) const;
  // Whether the download changed (its change counter moved) since `since`.
  bool ChangedSince(const CDownload* download, std::time_t since) const;
  // Numbers of downloads removed since `since`.
  std::vector<int64_t> RemovedSince(std::time_t since) const;

 private:
  struct Entry {
    int64_t id = 0;
    std::time_t firstSeen = 0;
    uint32_t changeCounter = 0;
    std::time_t lastChange = 0;
  };
  const Entry* Find(const CDownload* download) const;
  std::map<uint32_t, Entry> m_byListID;
  std::map<const CDownload*, uint32_t> m_listIDs;  // refreshed by every Sync
  std::vector<std::pair<int64_t, std::time_t>> m_removed;
  int64_t m_next = 1;
};
