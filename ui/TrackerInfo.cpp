#include "ui/TrackerInfo.h"

#include <QLineEdit>
#include <QPainter>
#include <algorithm>

#include "app/StringTable.h"
#include "downloads/Download.h"
#include "downloads/NetworkSeam.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"
#include "tracker/TrackerScrape.h"
#include "ui/UiPalette.h"
#include "ui/WindowQueue.h"

namespace {

constexpr int kMargin = 5;
constexpr int kNarrowWidth = 220;
constexpr int kBoxLeft = 55;  // the announce box in a wide window
// A paint does not wait long for the transfer lock; it shows the last counts instead.
constexpr uint32_t kPaintLockMs = 50;

} // namespace

CTrackerInfo::CTrackerInfo(QWidget* parent)
    : QWidget(parent), m_reports(new CWindowQueue(this)), m_announceBox(new QLineEdit(this)) {
  // The worker only reports; the window takes the result on its own thread.
  m_scrape = std::make_unique<CTrackerScrape>([this](bool success) {
    const int generation = m_generation.load();
    m_reports->Post([this, success, generation] { OnScrapeEnded(generation, success); });
  });
  // Read only: the address can be selected and copied, but edits would mean nothing.
  m_announceBox->setReadOnly(true);
  // ... and it looks it: no field to type into, the window's own background.
  m_announceBox->setFrame(false);
  QPalette boxPalette = m_announceBox->palette();
  boxPalette.setColor(QPalette::Base, boxPalette.color(QPalette::Window));
  m_announceBox->setPalette(boxPalette);
  m_announceBox->setGeometry(AnnounceBoxRect());
  m_scrapeTimer.setInterval(m_scrapeDelayMs);
  connect(&m_scrapeTimer, &QTimer::timeout, this, &CTrackerInfo::OnScrapeTimer);
  m_refreshTimer.setInterval(kRefreshMs);
  connect(&m_refreshTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

CTrackerInfo::~CTrackerInfo() {
  m_scrapeTimer.stop();
  m_scrape->Stop();
}

void CTrackerInfo::ShowDownload(CDownload* download) {
  m_scrapeTimer.stop();
  m_scrape->Stop();
  ++m_generation;
  m_scrape->ResetCounts();
  m_download.Reset(download);
  m_name.clear();
  m_announceURL.clear();
  m_counts = {};
  {
    platform::TimedHold hold(TransferLock());
    if (CDownload* d = m_download.Get()) {
      m_name = d->m_torrent.m_name.empty() ? d->GetDisplayName() : d->m_torrent.m_name;
      m_announceURL = d->m_torrent.m_announce;
    }
  }
  m_announceBox->setText(QString::fromStdString(m_announceURL));
  m_announceBox->setCursorPosition(0);
  m_refreshTimer.start();
  StartScrape();
  update();
}

uint32_t CTrackerInfo::GetSeeds() const { return m_scrape->GetSeeds(); }
uint32_t CTrackerInfo::GetLeechers() const { return m_scrape->GetLeechers(); }
bool CTrackerInfo::IsScrapeRunning() const { return m_scrape->IsRunning(); }

void CTrackerInfo::StartScrape() {
  CAnnounceInfo info;
  {
    platform::TimedHold hold(TransferLock());
    CDownload* download = m_download.Get();
    if (!download) return;
    info = download->GetAnnounceInfo();
  }
  m_scrape->Stop();
  ++m_generation;
  m_scrape->Start(info);
}

void CTrackerInfo::OnScrapeTimer() {
  if (!netseam::IsNetworkRunning()) return;  // tried again on the next tick
  m_scrapeTimer.stop();
  StartScrape();
}

void CTrackerInfo::OnScrapeEnded(int generation, bool success) {
  if (generation != m_generation.load()) return;  // the report of a scrape replaced since
  // Offline, no further scrape is planned until the download is shown again.
  if (netseam::IsNetworkRunning()) {
    m_scrape->Stop();  // the worker has ended already: this only joins it
    m_scrapeTimer.start(m_scrapeDelayMs);
    if (success) update();
  }
  emit ScrapeEnded(success);
}

int CTrackerInfo::RowHeight() const { return std::max(16, fontMetrics().height()); }

bool CTrackerInfo::IsNarrow() const { return width() <= kNarrowWidth; }

QRect CTrackerInfo::AnnounceBoxRect() const {
  const int row = RowHeight();
  const int boxHeight = m_announceBox->sizeHint().height();
  // A large font pushes the box right of its label.
  const std::string_view label = LoadStringRes(65106);
  const int labelRoom = kMargin + fontMetrics().horizontalAdvance(QString::fromUtf8(label.data(), label.size())) + 2;
  const int left = IsNarrow() ? kMargin : std::max(kBoxLeft, labelRoom);
  const int top = kMargin + row + (IsNarrow() ? row : 0);
  return QRect(left, top, std::max(0, width() - kMargin - left), boxHeight);
}

CTrackerInfo::PieceCounts CTrackerInfo::ReadPieceCounts() {
  platform::TimedHold hold(TransferLock(), kPaintLockMs);
  CDownload* download = hold ? m_download.Get() : nullptr;
  if (!download) return m_counts;
  PieceCounts counts;
  counts.total = static_cast<int>(download->m_pieceCount);
  counts.completed = download->m_piecesReceived + download->m_verifiedPieces;
  counts.remaining = counts.total - counts.completed;
  counts.inProgress = counts.completed == counts.total ? 0 : std::min(counts.remaining, download->m_piecesPartial);
  m_counts = counts;
  return counts;
}

void CTrackerInfo::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_announceBox->setGeometry(AnnounceBoxRect());
}

std::vector<std::string> CTrackerInfo::Lines() {
  PieceCounts counts = ReadPieceCounts();
  return {m_name,
          std::string(LoadStringRes(65106)),
          FormatStringRes(65107, GetSeeds(), GetLeechers()),
          std::string(LoadStringRes(65108)),
          FormatStringRes(65111, counts.completed, counts.remaining),
          FormatStringRes(65109, counts.inProgress, counts.total)};
}

void CTrackerInfo::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), UiPalette().m_crWindow);
  painter.setPen(UiPalette().m_crWindowText);
  painter.setFont(font());

  const int row = RowHeight();
  const int right = width() - kMargin;
  auto line = [&](int left, int top, int height, const std::string& text) {
    QRect box(left, top, std::max(0, right - left), height);
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QString::fromStdString(text));
  };
  const std::vector<std::string> lines = Lines();

  int y = kMargin;
  line(kMargin, y, row, lines[0]);
  y += row;

  // The box shows the announce address whatever was done to it.
  const QRect boxRect = AnnounceBoxRect();
  if (m_announceBox->geometry() != boxRect) m_announceBox->setGeometry(boxRect);
  const QString url = QString::fromStdString(m_announceURL);
  if (m_announceBox->text() != url) m_announceBox->setText(url);
  if (IsNarrow())
    line(kMargin, y, row, lines[1]);
  else
    line(kMargin, boxRect.top(), boxRect.height(), lines[1]);
  y = boxRect.bottom() + 1;

  line(kMargin, y, row, lines[2]);
  y += row;
  line(kMargin, y, row, lines[3]);
  y += row;
  line(2 * kMargin, y, row, lines[4]);
  y += row;
  line(2 * kMargin, y, row, lines[5]);
}
