#include "ui/DownloadPropertyWnd.h"

#include <algorithm>

#include <QFontMetrics>
#include <QPainter>

#include "app/SettingsStore.h"
#include "app/StringTable.h"
#include "downloads/Download.h"
#include "net/TransferLock.h"
#include "ui/DownloadRowPainter.h"
#include "ui/FileTypeIcon.h"
#include "ui/UiPalette.h"

namespace {

constexpr uint32_t kNoEstimate = 0xFFFFFFFF;

std::string Res(unsigned number) { return std::string(LoadStringRes(number)); }

std::string TimeLeftText(uint32_t seconds) {
  if (seconds == kNoEstimate) return {};
  if (seconds > 3600) return FormatStringRes(65078, seconds / 3600, seconds % 3600 / 60);
  if (seconds > 60) return FormatStringRes(65079, seconds / 60, seconds % 60);
  return FormatStringRes(65080, seconds % 60);
}

}  // namespace

CDownloadPropertyWnd::CDownloadPropertyWnd(QWidget* parent) : QWidget(parent) {
  // No grid in the small graph, but its scale and legend, in words that read on its background.
  m_graph.m_showGrid = false;
  m_graph.m_background = QColor(255, 255, 240);
  m_graph.m_gridColour = QColor(220, 220, 170);
  m_graph.m_gridCell = 16;
  m_graph.m_period = 1000;
  // Fed by OnTimer with the download's rate (a bandwidth series never samples on its own here).
  m_series = &m_graph.AddSeries(std::make_unique<CTrafficSeries>(CTrafficSeries::kDownloadBandwidth, QColor(255, 0, 0)));
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(&m_timer, &QTimer::timeout, this, &CDownloadPropertyWnd::OnTimer);
  m_timer.start(static_cast<int>(m_graph.m_period));
}

void CDownloadPropertyWnd::SetDownload(CDownload* download) {
  m_download.Reset(download);
  m_timer.start(static_cast<int>(m_graph.m_period));
  // Show the figures now rather than a second from now.
  OnTimer();
}

void CDownloadPropertyWnd::OnTimer() {
  platform::TimedHold hold(TransferLock(), 250);
  if (!hold) return;
  CDownload* download = m_download.Get();
  if (download == nullptr) {
    m_timer.stop();
    return;
  }
  const uint32_t rate = CDownloadRowPainter::ReceiveRate(*download);
  m_graph.Push(*m_series, rate * 8);
  RenewTexts(*download, rate);
  update();
}

void CDownloadPropertyWnd::RenewTexts(CDownload& d, uint32_t rate) {
  const std::string none = Res(65088);
  const uint32_t sources = d.GetSourceCount();
  std::string timeLeft = none, speed = none, peers;
  bool keepPeers = false;
  if (d.IsCompleted()) {
    peers = none;
  } else if (d.IsFinished()) {
    peers = Res(65077);
  } else if (d.IsPaused()) {
    peers = FormatText("%i", sources);
  } else if (d.GetProgress() >= 1.0f && d.HasDownloadedData()) {
    keepPeers = true;  // verifying the last pieces: the peers line says what it said
  } else if (!d.HasTransfers()) {
    peers = sources > 0 ? FormatText("%i", sources) : Res(65082);
  } else {
    timeLeft = TimeLeftText(d.GetTimeLeft());
    speed = Settings.FormatVolume(static_cast<uint64_t>(rate) * 8, false, true);
    peers = FormatText("%i of %i", d.CountTransfers(), sources);
  }

  m_name = d.GetDisplayName();
  m_text[kTitle] = FormatStringRes(65074, m_name);
  m_text[kStatus] = Res(65075) + CDownloadRowPainter::StatusText(d, true);
  m_text[kTimeLeft] = FormatStringRes(65085, timeLeft);
  m_text[kSpeed] = FormatStringRes(65084, speed);
  if (!keepPeers) m_text[kPeers] = FormatStringRes(65087, peers);
  const std::string data =
      d.HasDownloadedData()
          ? FormatStringRes(65083, Settings.FormatVolume(d.GetVolumeDownloaded()), Settings.FormatVolume(d.m_size),
                            static_cast<double>(d.GetProgress()) * 100.0)
          : none;
  m_text[kData] = FormatStringRes(65086, data);
}

CDownloadPropertyWnd::Layout CDownloadPropertyWnd::LayoutFor(int width, int columnWidth) {
  const int right = width - 10;
  Layout l;
  // A line from y0 to y1 starts beside the icon when the icon reaches down to it.
  auto line = [&](int y0, int y1, int x1 = -1) {
    const int x0 = y0 <= l.icon.bottom() ? 40 : 5;
    return QRect(QPoint(x0, y0), QPoint((x1 < 0 ? right : x1) - 1, y1 - 1));
  };
  auto band = [&](int y0, int y1) { return QRect(QPoint(5, y0), QPoint(right - 1, y1 - 1)); };
  // The graph is taller than on a handheld so that its scale and legend have room; everything
  // below it moves down by as much.
  const int g = kGraphExtra;
  if (width < 251) {
    // Narrow: every line in a row of its own.
    l.graph = band(5, 36 + g);
    l.bar = band(38 + g, 50 + g);
    l.icon = QRect(5, 52 + g, 32, 32);
    l.lines[kTitle] = line(52 + g, 72 + g);
    l.lines[kStatus] = line(74 + g, 92 + g);
    l.lines[kTimeLeft] = line(94 + g, 112 + g);
    l.lines[kSpeed] = line(112 + g, 130 + g);
    l.lines[kData] = line(132 + g, 150 + g);
    l.lines[kPeers] = line(152 + g, 170 + g);
  } else {
    // Wide: peers and speed in a right-hand column.
    const int column = right - columnWidth;
    l.graph = band(5, 30 + g);
    l.bar = band(32 + g, 47 + g);
    l.icon = QRect(5, 49 + g, 32, 32);
    l.lines[kTitle] = line(49 + g, 67 + g);
    l.lines[kStatus] = line(68 + g, 86 + g, column);
    l.lines[kPeers] = QRect(QPoint(column, 68 + g), QPoint(right - 1, 85 + g));
    l.lines[kTimeLeft] = line(88 + g, 106 + g, column);
    l.lines[kSpeed] = QRect(QPoint(column, 88 + g), QPoint(right - 1, 105 + g));
    l.lines[kData] = line(108 + g, 126 + g);
  }
  return l;
}

void CDownloadPropertyWnd::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), UiPalette().m_crWindow);
  if (m_name.empty()) return;  // nothing shown yet
  // The right-hand column is 90 pixels on a small screen; a desktop font needs more for
  // "Peer(s): 12 of 34" and a speed, and the left-hand lines have room to give.
  const QFontMetrics metrics(font());
  const int column = std::max({90, metrics.horizontalAdvance(QString::fromStdString(m_text[kPeers])) + 8,
                               metrics.horizontalAdvance(QString::fromStdString(m_text[kSpeed])) + 8});
  const Layout layout = LayoutFor(width(), std::min(column, width() / 2));
  {
    // The bar reads the data file; once the download is gone the window keeps its texts only.
    platform::TimedHold hold(TransferLock(), 250);
    if (CDownload* download = hold ? m_download.Get() : nullptr)
      CDownloadRowPainter(painter, UiPalette()).PaintProgress(layout.bar, *download, Qt::white);
  }

  FileTypeIcon(QString::fromStdString(m_name)).paint(&painter, layout.icon);
  painter.setPen(UiPalette().m_crWindowText);
  painter.drawRect(layout.graph.adjusted(-1, -1, 0, 0));
  m_graph.Paint(painter, layout.graph);

  painter.setPen(UiPalette().m_crWindowText);
  for (int i = 0; i < kLineCount; ++i) {
    painter.save();
    painter.setClipRect(layout.lines[i]);
    painter.drawText(layout.lines[i], Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(m_text[i]));
    painter.restore();
  }
}
