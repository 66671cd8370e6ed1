#include "ui/TrafficGraph.h"

#include <algorithm>

#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>

#include "app/SettingsStore.h"
#include "platform/Tick.h"

namespace {

const QColor kValueText(193, 196, 255);

// A text on a box of the graph's background, so neither grid lines nor trails run through it.
void DrawBoxedText(QPainter& painter, int x, int baseline, const QString& text, const QColor& colour,
                   const QColor& background) {
  const QFontMetrics metrics(painter.font());
  const QRect box(x - 2, baseline - metrics.ascent(), metrics.horizontalAdvance(text) + 4, metrics.height());
  painter.fillRect(box, background);
  painter.setPen(colour);
  painter.drawText(x, baseline, text);
}

// The margins of the value-to-pixel mapping: the top of the scale sits 14 pixels below the top
// of the area, zero 4 pixels below its bottom.
int ValueY(const QRect& rect, uint64_t value, uint32_t max) {
  const int64_t span = rect.height() - 10;
  return static_cast<int>(rect.top() + rect.height() - static_cast<int64_t>(value) * span / max + 4);
}

}  // namespace

CTrafficGraph::CTrafficGraph() : m_lastRescale(platform::TickCount()) {}

CTrafficSeries& CTrafficGraph::AddSeries(std::unique_ptr<CTrafficSeries> series) {
  m_series.push_back(std::move(series));
  return *m_series.back();
}

void CTrafficGraph::SetupDefaultSeries() {
  AddSeries(std::make_unique<CTrafficSeries>(CTrafficSeries::kLeeching, QColor(0, 255, 0)));
  AddSeries(std::make_unique<CTrafficSeries>(CTrafficSeries::kSeeding, QColor(255, 0, 0)));
}

void CTrafficGraph::RescaleIfDue() {
  const uint32_t now = platform::TickCount();
  if (platform::TickElapsed(now, m_lastRescale) < kRescaleMs) return;
  m_lastRescale = now;
  m_maxValue = 0;
  for (const auto& series : m_series) m_maxValue = std::max(m_maxValue, series->Max());
}

void CTrafficGraph::NoteSample(uint32_t value) { m_maxValue = std::max(m_maxValue, value); }

bool CTrafficGraph::Update() {
  RescaleIfDue();
  for (const auto& series : m_series) NoteSample(series->Sample());
  ++m_ticks;
  return !m_series.empty();
}

void CTrafficGraph::Push(CTrafficSeries& series, uint32_t value) {
  RescaleIfDue();
  series.Push(value);
  NoteSample(value);
  ++m_ticks;
}

bool CTrafficGraph::AnyRate() const {
  return std::any_of(m_series.begin(), m_series.end(), [](const auto& s) { return s->IsRate(); });
}

void CTrafficGraph::Paint(QPainter& painter, const QRect& rect) {
  painter.fillRect(rect, m_background);
  if (m_series.empty() || m_maxValue == 0 || rect.height() <= 10 || rect.width() <= 0) return;

  painter.save();
  painter.setClipRect(rect);
  painter.setBackgroundMode(Qt::TransparentMode);
  if (m_showGrid || m_showValues) PaintGrid(painter, rect);

  const int pps = std::max(1, m_pixelsPerSample);
  const uint32_t visible = static_cast<uint32_t>(rect.width() / pps + 2);
  const int right = rect.left() + rect.width();
  for (const auto& series : m_series) {
    series->Resize(visible);
    const uint32_t n = std::min(series->Count(), visible);
    if (n == 0) continue;
    QPolygon line(static_cast<int>(n));
    for (uint32_t i = 0; i < n; ++i)
      line[static_cast<int>(i)] = QPoint(right - static_cast<int>(i) * pps - 1, ValueY(rect, series->At(i), m_maxValue));
    // Drawn four times, one pixel higher each time: a faded trail under the line itself.
    const std::vector<QColor> pens = series->Pens(m_background);
    for (size_t pass = 0; pass < pens.size(); ++pass) {
      painter.setPen(pens[pass]);
      painter.drawPolyline(line.translated(0, -static_cast<int>(pass)));
    }
  }
  if (m_showLegend) PaintLegend(painter, rect);
  painter.restore();
}

void CTrafficGraph::PaintGrid(QPainter& painter, const QRect& rect) {
  const int right = rect.left() + rect.width();
  const int bottom = rect.top() + rect.height();
  painter.setPen(m_gridColour);

  // Vertical lines travel left with the data.
  const int pps = std::max(1, m_pixelsPerSample);
  const int step = std::max(pps, 16);
  const int shift = static_cast<int>((static_cast<uint64_t>(m_ticks) * pps) % step);
  if (m_showGrid)
    for (int x = right - 1 - shift; x >= rect.left(); x -= step) painter.drawLine(x, rect.top(), x, bottom - 1);

  // Horizontal lines one grid cell apart, labelled with the value they stand for.
  const uint64_t valueStep =
      std::max<uint64_t>(1, static_cast<uint64_t>(m_maxValue) * std::max(1, m_gridCell) / (rect.height() - 10));
  const bool rate = AnyRate();
  const QFontMetrics metrics(painter.font());
  for (uint64_t value = valueStep;; value += valueStep) {
    const int y = ValueY(rect, value, m_maxValue);
    if (y < rect.top()) break;
    if (y >= bottom) continue;
    if (m_showGrid) {
      painter.setPen(m_gridColour);
      painter.drawLine(rect.left(), y, right - 1, y);
    }
    if (m_showValues && y - metrics.height() >= rect.top()) {
      const std::string label = rate ? Settings.FormatVolume(value, false, true) : std::to_string(value);
      DrawBoxedText(painter, rect.left() + 4, y - metrics.descent() - 1, QString::fromStdString(label), ValueColour(),
                    m_background);
    }
  }
}

QColor CTrafficGraph::ValueColour() const {
  // The pale blue reads on a dark background only; on a light one the labels are dark.
  return m_background.lightness() < 128 ? kValueText : QColor(40, 40, 100);
}

void CTrafficGraph::PaintLegend(QPainter& painter, const QRect& rect) {
  // In the top right corner, each name in its line's colour, as wide as the longest name needs.
  const QFontMetrics metrics(painter.font());
  int width = 0;
  for (const auto& series : m_series)
    if (!series->Name().empty())
      width = std::max(width, metrics.horizontalAdvance(QString::fromStdString("- " + series->Name())));
  const int x = rect.left() + rect.width() - width - 6;
  int top = rect.top() + 2;
  for (const auto& series : m_series) {
    const std::string name = series->Name();
    if (name.empty()) continue;  // a nameless line has nothing to say in the legend
    if (top + metrics.height() > rect.bottom() + 1) break;
    DrawBoxedText(painter, x, top + metrics.ascent(), QString::fromStdString("- " + name), series->Colour(),
                  m_background);
    top += metrics.height();
  }
}
