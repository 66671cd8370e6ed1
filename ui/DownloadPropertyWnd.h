#pragma once
// One download's status, speed, time left, peers and data, with its own speed graph.
#include <array>
#include <string>

#include <QRect>
#include <QTimer>
#include <QWidget>

#include "ui/DownloadRef.h"
#include "ui/TrafficGraph.h"

class CDownload;

class CDownloadPropertyWnd : public QWidget {
  Q_OBJECT
 public:
  enum : int { kTitle, kStatus, kTimeLeft, kSpeed, kPeers, kData, kLineCount };

  explicit CDownloadPropertyWnd(QWidget* parent = nullptr);
  // The download to show; it belongs to the download list (null: none).
  void SetDownload(CDownload* download);

  // One tick: samples the download's rate and renews the texts; stops the ticks once the
  // download has left the list (the texts stay as they were).
  void OnTimer();
  const std::string& LineText(int line) const { return m_text[line]; }
  bool IsTicking() const { return m_timer.isActive(); }
  CTrafficGraph& Graph() { return m_graph; }

  struct Layout {
    QRect graph, bar, icon;
    std::array<QRect, kLineCount> lines;
  };
  static constexpr int kGraphExtra = 40;  // pixels the graph is taller than the handheld's
  // Where everything goes at a width; columnWidth: the right-hand column of a wide window
  // (peers, speed).
  static Layout LayoutFor(int width, int columnWidth = 90);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void RenewTexts(CDownload& download, uint32_t rate);

  CDownloadRef m_download;
  std::string m_name;  // for the icon, once the download is gone
  CTrafficGraph m_graph;
  CTrafficSeries* m_series;
  std::array<std::string, kLineCount> m_text;
  QTimer m_timer;
};
