/*
 * Samples the graph on a timer and schedules a repaint after each tick that had a series to
 * sample.
 */
#include "ui/TrafficWnd.h"

#include <QPainter>

CTrafficWnd::CTrafficWnd(QWidget* parent) : QWidget(parent) {
  m_graph.m_background = QColor(255, 255, 240);
  m_graph.m_gridColour = QColor(220, 220, 170);
  m_graph.SetupDefaultSeries();
  // Paint fills the whole rectangle first, so Qt need not erase it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(&m_timer, &QTimer::timeout, this, &CTrafficWnd::OnTimer);
  m_timer.start(static_cast<int>(m_graph.m_period));
}

void CTrafficWnd::OnTimer() {
  if (m_graph.Update()) update();
}

void CTrafficWnd::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  m_graph.Paint(painter, rect());
}
