#pragma once
// One torrent's name, announce URL, the tracker's scrape counts and the piece counts, and below
// them every tracker of the torrent: tier, address, status, last and next announce and its last
// scrape counts, with a command that announces at once. While it is shown and networking runs,
// the trackers are scraped again 10 s after each scrape has ended.
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/DownloadRef.h"

class CDownload;
class CTrackerScrape;
class CWindowQueue;
class QLineEdit;
class QPushButton;
class QTreeWidget;

class CTrackerInfo : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kScrapeDelayMs = 10000;
  static constexpr int kRefreshMs = 1000;

  explicit CTrackerInfo(QWidget* parent = nullptr);
  ~CTrackerInfo() override;
  // Shows the download (null: nothing) and starts a scrape of its tracker.
  void ShowDownload(CDownload* download);

  // The texts drawn, top to bottom: name, announce label, scrape counts, blocks label, completed
  // and remaining pieces, pieces in progress and total.
  std::vector<std::string> Lines();
  // One row per tracker, in the order announces try them, as the table shows it: tier, address,
  // status, last announce, next announce, seeds, leechers, completed.
  std::vector<std::vector<std::string>> TrackerRows();
  // The "Announce Now" command: true when an announce went out.
  bool AnnounceNow();
  uint32_t GetSeeds() const;
  uint32_t GetLeechers() const;
  bool IsScrapeRunning() const;
  // The pause between a scrape's end and the next one (tests shorten it).
  void SetScrapeDelay(int ms) { m_scrapeDelayMs = ms; }

 signals:
  // A scrape has ended and its result was taken in (successful or not).
  void ScrapeEnded(bool success);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct PieceCounts {
    int completed = 0, remaining = 0, inProgress = 0, total = 0;
  };
  void OnScrapeTimer();
  void OnScrapeEnded(int generation, bool success);
  void StartScrape();
  int RowHeight() const;
  bool IsNarrow() const;
  // Where the announce box goes; the rows of text flow around it.
  QRect AnnounceBoxRect() const;
  PieceCounts ReadPieceCounts();
  void RefreshTrackers();
  // Where the command and the table go, below the text rows.
  QRect CommandRect() const;

  CDownloadRef m_download;
  std::string m_name;
  std::string m_announceURL;
  CWindowQueue* m_reports;  // the scrape worker's reports, handed to this window's thread
  std::unique_ptr<CTrackerScrape> m_scrape;
  QLineEdit* m_announceBox;
  QPushButton* m_announceNow;
  QTreeWidget* m_trackerTable;
  std::vector<std::vector<std::string>> m_trackerRows;  // the last ones read
  QTimer m_scrapeTimer;
  QTimer m_refreshTimer;
  int m_scrapeDelayMs = kScrapeDelayMs;
  PieceCounts m_counts;  // the last ones read
  std::atomic<int> m_generation{0};  // counts the scrapes started, so a stale report is known
};
