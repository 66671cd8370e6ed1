#include "ui/DownloadPropertyWnd.h"

#include <QMimeDatabase>
#include <QPainter>
#include <QStyle>

#include "app/SettingsStore.h"
#include "app/StringTable.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTransfer.h"
#include "net/TransferLock.h"

namespace {

constexpr uint32_t kNoEstimate = 0xFFFFFFFF;
const QColor kPresentData(223, 198, 220);
const QColor kBarFrame(50, 50, 50);

std::string Res(unsigned number) { return std::string(LoadStringRes(number)); }

// The download's receive rate in bytes per second: what its transfers measure.
uint32_t ReceiveRate(const CDownload& download) {
  uint32_t rate = 0;
  for (const CDownloadTransfer* transfer : download.Transfers()) rate += transfer->GetMeasuredSpeed();
  return rate;
}

std::string TimeLeftText(uint32_t seconds) {
  if (seconds == kNoEstimate) return {};
  if (seconds > 3600) return FormatStringRes(65078, seconds / 3600, seconds % 3600 / 60);
  if (seconds > 60) return FormatStringRes(65079, seconds / 60, seconds % 60);
  return FormatStringRes(65080, seconds % 60);
}

QIcon IconForName(const QString& name, const QStyle* style) {
  const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  return QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), style->standardIcon(QStyle::SP_FileIcon)));
}

}  // namespace

CDownloadPropertyWnd::CDownloadPropertyWnd(QWidget* parent) : QWidget(parent) {
  m_graph.m_showGrid = false;
  m_graph.m_background = QColor(255, 255, 240);
  m_graph.m_gridColour = QColor(220, 220, 170);
  m_graph.m_gridCell = 16;
  m_graph.m_period = 1000;
  m_series = &m_graph.AddSeries(std::make_unique<CTrafficSeries>(CTrafficSeries::kNone, QColor(255, 0, 0)));
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(&m_timer, &QTimer::timeout, this, &CDownloadPropertyWnd::OnTimer);
  m_timer.start(static_cast<int>(m_graph.m_period));
}

void CDownloadPropertyWnd::SetDownload(CDownload* download) {
  m_download = download;
  m_timer.start(static_cast<int>(m_graph.m_period));
  // Show the figures now rather than a second from now.
  OnTimer();
}

void CDownloadPropertyWnd::OnTimer() {
  platform::TimedHold hold(TransferLock(), 250);
  if (!hold) return;
  if (m_download == nullptr || !DownloadList.Contains(m_download)) {
    m_timer.stop();
    return;
  }
  const uint32_t rate = ReceiveRate(*m_download);
  m_graph.Push(*m_series, rate * 8);
  RenewTexts(*m_download, rate);
  update();
}

std::string CDownloadPropertyWnd::StatusText(CDownload& d, bool liveWords) {
  if (d.IsCompleted()) {
    if (d.m_seeding) return Res(d.m_trackerFailed ? 65010 : 65011);
    return Res(65012);
  }
  if (d.IsPaused()) {
    if (d.m_fileError) return Res(d.IsFinished() ? 65013 : 65015);
    return Res(65016);
  }
  if (d.IsFinished()) return Res(65014);
  if (d.GetProgress() >= 1.0f && d.HasDownloadedData()) return Res(65017);
  if (d.HasTransfers()) {
    const uint32_t left = d.GetTimeLeft();
    if (liveWords) return Res(left != kNoEstimate ? 65045 : 65018);
    if (left == kNoEstimate) return Res(65018);
    return FormatText("%i:%.2i:%.2i", left / 3600, left % 3600 / 60, left % 60);
  }
  if (!d.IsActive()) return Res(65026);
  if (d.GetSourceCount() > 0) return Res(65019);
  if (d.HasKnownSize()) {
    if (!d.m_hasInfoHash) return Res(65023);
    if (d.IsTaskRunning()) return Res(65021);
    return Res(d.m_trackerFailed ? 65010 : 65022);
  }
  return Res(65020);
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
  m_text[kStatus] = Res(65075) + StatusText(d, true);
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

CDownloadPropertyWnd::Layout CDownloadPropertyWnd::LayoutFor(int width) {
  const int right = width - 10;
  Layout l;
  // A line from y0 to y1 starts beside the icon when the icon reaches down to it.
  auto line = [&](int y0, int y1, int x1 = -1) {
    const int x0 = y0 <= l.icon.bottom() ? 40 : 5;
    return QRect(QPoint(x0, y0), QPoint((x1 < 0 ? right : x1) - 1, y1 - 1));
  };
  auto band = [&](int y0, int y1) { return QRect(QPoint(5, y0), QPoint(right - 1, y1 - 1)); };
  if (width < 251) {
    // Narrow: every line in a row of its own.
    l.graph = band(5, 36);
    l.bar = band(38, 50);
    l.icon = QRect(5, 52, 32, 32);
    l.lines[kTitle] = line(52, 72);
    l.lines[kStatus] = line(74, 92);
    l.lines[kTimeLeft] = line(94, 112);
    l.lines[kSpeed] = line(112, 130);
    l.lines[kData] = line(132, 150);
    l.lines[kPeers] = line(152, 170);
  } else {
    // Wide: peers and speed in a right-hand column.
    const int column = width - 100;
    l.graph = band(5, 30);
    l.bar = band(32, 47);
    l.icon = QRect(5, 49, 32, 32);
    l.lines[kTitle] = line(49, 67);
    l.lines[kStatus] = line(68, 86, column);
    l.lines[kPeers] = QRect(QPoint(column, 68), QPoint(right - 1, 85));
    l.lines[kTimeLeft] = line(88, 106, column);
    l.lines[kSpeed] = QRect(QPoint(column, 88), QPoint(right - 1, 105));
    l.lines[kData] = line(108, 126);
  }
  return l;
}

void CDownloadPropertyWnd::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
  if (m_name.empty()) return;  // nothing shown yet
  const Layout layout = LayoutFor(width());
  {
    // The bar reads the data file; once the download is gone the window keeps its texts only.
    platform::TimedHold hold(TransferLock(), 250);
    if (hold && m_download != nullptr && DownloadList.Contains(m_download)) PaintBar(painter, layout.bar, *m_download);
  }

  IconForName(QString::fromStdString(m_name), style()).paint(&painter, layout.icon);
  painter.setPen(Qt::black);
  painter.drawRect(layout.graph.adjusted(-1, -1, 0, 0));
  m_graph.Paint(painter, layout.graph);

  painter.setPen(Qt::black);
  for (int i = 0; i < kLineCount; ++i) {
    painter.save();
    painter.setClipRect(layout.lines[i]);
    painter.drawText(layout.lines[i], Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(m_text[i]));
    painter.restore();
  }
}

void CDownloadPropertyWnd::PaintBar(QPainter& painter, const QRect& rect, CDownload& d) {
  painter.fillRect(rect, Qt::white);
  painter.setPen(kBarFrame);
  painter.drawRect(rect.adjusted(1, 1, -1, -1));
  const QRect bar = rect.adjusted(2, 2, -2, -2);
  if (bar.width() <= 0 || bar.height() <= 0) return;

  // Data that is there in colour, missing ranges left white.
  if (!d.HasDownloadedData()) return;
  painter.fillRect(bar, kPresentData);
  if (!d.m_dataFile || !d.HasKnownSize() || d.m_size == 0) return;
  const double scale = static_cast<double>(bar.width() + 1) / static_cast<double>(d.m_size);
  for (const CByteRange* range = d.m_dataFile->Missing().Head(); range != nullptr; range = range->next) {
    const int from = static_cast<int>(static_cast<double>(range->offset) * scale);
    const int to = static_cast<int>(static_cast<double>(range->End()) * scale);
    const int left = std::clamp(from, 0, bar.width());
    const int right = std::clamp(to, 0, bar.width());
    if (right > left) painter.fillRect(bar.left() + left, bar.top(), right - left, bar.height(), Qt::white);
  }
}
