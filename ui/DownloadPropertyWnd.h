#pragma once
// One download's status, speed, time left, peers and data, with its own speed graph.
#include <QWidget>

class CDownload;

class CDownloadPropertyWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CDownloadPropertyWnd(QWidget* parent = nullptr);
  // The download to show; it belongs to the download list (null: none).
  void SetDownload(CDownload* download);
};
