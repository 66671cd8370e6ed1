#pragma once
// A live line graph of one or more series: sampling on a period, the vertical scale, and the
// drawing of grid, lines and legend.
#include <cstdint>
#include <memory>
#include <vector>

#include <QColor>
#include <QRect>

#include "ui/TrafficSeries.h"

class QPainter;

class CTrafficGraph {
 public:
  // How often the vertical maximum is recomputed from the stored samples, so it comes down again
  // once a peak has scrolled away.
  static constexpr uint32_t kRescaleMs = 10000;

  CTrafficGraph();

  // One sampling period: every series takes a sample. True when there is anything to repaint.
  bool Update();
  // A value measured by the owner instead of sampled: pushed into the series like a sample.
  void Push(CTrafficSeries& series, uint32_t value);
  void Paint(QPainter& painter, const QRect& rect);

  CTrafficSeries& AddSeries(std::unique_ptr<CTrafficSeries> series);
  // Leeching in green, seeding in red.
  void SetupDefaultSeries();
  const std::vector<std::unique_ptr<CTrafficSeries>>& Series() const { return m_series; }
  uint32_t MaxValue() const { return m_maxValue; }
  uint32_t Ticks() const { return m_ticks; }
  // The colour of the value labels: one that reads on the background.
  QColor ValueColour() const;

  bool m_showGrid = true;
  bool m_showValues = true;
  bool m_showLegend = true;
  QColor m_background{0, 0, 0};
  QColor m_gridColour{0, 0, 128};
  int m_gridCell = 32;             // pixels
  uint32_t m_period = 100;         // ms between samples
  int m_pixelsPerSample = 2;

 private:
  void RescaleIfDue();
  void NoteSample(uint32_t value);
  bool AnyRate() const;
  void PaintGrid(QPainter& painter, const QRect& rect);
  void PaintLegend(QPainter& painter, const QRect& rect);

  std::vector<std::unique_ptr<CTrafficSeries>> m_series;
  uint32_t m_maxValue = 0;
  uint32_t m_ticks = 0;
  uint32_t m_lastRescale;
};
