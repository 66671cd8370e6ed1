#pragma once
// The traffic window: a live graph of the program's download and upload rates.
#include <QTimer>
#include <QWidget>

#include "ui/TrafficGraph.h"

class CTrafficWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CTrafficWnd(QWidget* parent = nullptr);

  CTrafficGraph& Graph() { return m_graph; }
  // One sampling period; repaints when the graph asks for it.
  void OnTimer();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CTrafficGraph m_graph;
  QTimer m_timer;
};
