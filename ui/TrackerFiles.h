#pragma once
// One torrent's files with their progress and piece maps; finished files can be extracted.
#include <QWidget>

class CDownload;

class CTrackerFiles : public QWidget {
  Q_OBJECT
 public:
  explicit CTrackerFiles(QWidget* parent = nullptr);
  void ShowDownload(CDownload* download);
};
