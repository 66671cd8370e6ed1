#pragma once
// The rows of the downloads list: every download the display filter lets through, in list order,
// each followed by its shown sources when it is expanded. Rebuilt from the download list whenever
// it is needed (the caller holds the transfer lock), so the list never shows stale objects.
#include <cstdint>
#include <vector>

class CDownload;
class CPeerSource;

struct CDownloadRow {
  CDownload* download = nullptr;
  CPeerSource* source = nullptr;  // null for the download's own row

  bool IsSelected() const;
  void SetSelected(bool selected) const;
};

class CDownloadRows {
 public:
  // Filter bits: which downloads the list shows.
  enum : uint32_t { kShowActive = 1, kShowIdle = 2, kShowSearching = 4, kShowPaused = 8 };

  static bool IsDownloadShown(const CDownload& download, uint32_t filterMask);
  // With allSources every source is shown, else only those whose transfer is past connecting.
  static bool IsSourceShown(const CPeerSource& source, bool allSources);
  static bool HasSourcesToShow(const CDownload& download, bool allSources);

  // The rows under the current settings.
  static std::vector<CDownloadRow> Build();
  static std::vector<CDownloadRow> Build(uint32_t filterMask, bool allSources);

  // Clears the selected flag of every download and source.
  static void ClearSelection();
};
