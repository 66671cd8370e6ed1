#pragma once
// One torrent's name, announce URL, the tracker's scrape counts and the piece counts.
#include <QWidget>

class CDownload;

class CTrackerInfo : public QWidget {
  Q_OBJECT
 public:
  explicit CTrackerInfo(QWidget* parent = nullptr);
  void ShowDownload(CDownload* download);
};
