/*
 * Shows one download's name, announce address, piece counts and tracker table, and keeps asking
 * its trackers for seed and leecher counts. ShowDownload starts a scrape at once; the worker's
 * report is posted to the window's thread, where OnScrapeEnded stores the counts and starts the
 * timer for the next scrape. m_generation ties a report to its scrape, so each restart must stop
 * the old worker before raising the number. Data of the download is read under the transfer lock,
 * with a short limit where painting or the table needs it.
 */
#include "ui/TrackerInfo.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>

#include "app/StringTable.h"
#include "downloads/Download.h"
#include "downloads/NetworkSeam.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "tracker/TrackerScrape.h"
#include "ui/UiPalette.h"
#include "ui/WindowQueue.h"

namespace {

constexpr int kMargin = 5;
constexpr int kNarrowWidth = 220;
constexpr int kBoxLeft = 55;  // the announce box in a wide window
// A paint does not wait long for the transfer lock; it shows the last counts instead.
constexpr uint32_t kPaintLockMs = 50;
constexpr int kTextRows = 6;

std::string StatusText(const CTrackerEntry& e) {
  switch (e.status) {
    case CTrackerEntry::Status::Idle: return "not contacted";
    case CTrackerEntry::Status::Updating: return "updating";
    case CTrackerEntry::Status::Working: return e.message.empty() ? "working" : "working: " + e.message;
    case CTrackerEntry::Status::Failed: return "not working: " + e.message;
  }
  return std::string();
}

// Minutes are the largest unit: 59 gives "59 s", 60 gives "1 min 0 s" and 3725 gives "62 min 5 s".
std::string SecondsText(int64_t seconds) {
  if (seconds < 60) return platform::Format("%lld s", static_cast<long long>(seconds));
  return platform::Format("%lld min %lld s", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
}

} // namespace

CTrackerInfo::CTrackerInfo(QWidget* parent)
    : QWidget(parent), m_reports(new CWindowQueue(this)), m_announceBox(new QLineEdit(this)),
      m_announceNow(new QPushButton("Announce Now", this)), m_trackerTable(new QTreeWidget(this)) {
  // The worker only reports; the window takes the result on its own thread.
  m_scrape = std::make_unique<CTrackerScrape>([this](bool success) {
    // Read on the worker's thread while it reports, so the report carries the number of the scrape
    // it belongs to even if the window handles it after a restart.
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
  // Renews the table and repaints the counts, independently of the scrape timer; it runs from the
  // first ShowDownload on.
  connect(&m_refreshTimer, &QTimer::timeout, this, [this] {
    RefreshTrackers();
    update();
  });
  m_trackerTable->setHeaderLabels(
      {"Tier", "Tracker", "Status", "Last announce", "Next announce", "Seeds", "Leechers", "Completed"});
  m_trackerTable->setRootIsDecorated(false);
  m_trackerTable->setSelectionMode(QAbstractItemView::NoSelection);
  m_trackerTable->header()->setStretchLastSection(false);
  connect(m_announceNow, &QPushButton::clicked, this, [this] { AnnounceNow(); });
}

CTrackerInfo::~CTrackerInfo() {
  m_scrapeTimer.stop();
  // The worker's callback uses this object and its queue, so the worker has to end before they are
  // destroyed.
  m_scrape->Stop();
}

void CTrackerInfo::ShowDownload(CDownload* download) {
  m_scrapeTimer.stop();
  m_scrape->Stop();
  // Raised only after Stop: a worker still running could otherwise stamp its late report with the
  // new number, and the old download's result would pass as current.
  ++m_generation;
  m_scrape->ResetCounts();
  m_download.Reset(download);
  m_name.clear();
  m_announceURL.clear();
  // Without this, a paint that misses the lock would show the previous download's piece counts.
  m_counts = {};
  {
    platform::TimedHold hold(TransferLock());
    if (CDownload* d = m_download.Get()) {
      // A torrent without a name of its own falls back to the download's display name.
      m_name = d->m_torrent.m_name.empty() ? d->GetDisplayName() : d->m_torrent.m_name;
      m_announceURL = d->m_torrent.m_announce;
    }
  }
  m_announceBox->setText(QString::fromStdString(m_announceURL));
  m_announceBox->setCursorPosition(0);
  m_trackerRows.clear();
  RefreshTrackers();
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
    // Copied out so that the lock is free again before Stop, which may have to wait for the
    // worker. Without a download the function has returned already and no scrape starts.
    info = download->GetAnnounceInfo();
  }
  m_scrape->Stop();
  ++m_generation;
  m_scrape->Start(info);
}

void CTrackerInfo::OnScrapeTimer() {
  if (!netseam::IsNetworkRunning()) return;  // tried again on the next tick
  // The timer repeats, so it is stopped here to give one scrape per wait; OnScrapeEnded starts it
  // again.
  m_scrapeTimer.stop();
  StartScrape();
}

void CTrackerInfo::OnScrapeEnded(int generation, bool success) {
  if (generation != m_generation.load()) return;  // the report of a scrape replaced since
  {
    // Each tracker keeps the counts of its last scrape that answered.
    platform::TimedHold hold(TransferLock());
    // The tracker is looked up again by address, because the list may have changed while the
    // scrape ran; a tracker no longer found is passed over.
    if (CDownload* d = m_download.Get())
      for (const CTrackerScrape::Counts& c : m_scrape->GetTrackerCounts())
        if (CTrackerEntry* e = d->Trackers().Find(c.url); e && c.ok) {
          // Until this is set the table leaves the three count cells blank, so that unknown counts
          // do not read as zero.
          e->scraped = true;
          e->seeds = c.seeds;
          e->leechers = c.leechers;
          e->completed = c.completed;
        }
  }
  RefreshTrackers();
  // Offline, no further scrape is planned until the download is shown again.
  if (netseam::IsNetworkRunning()) {
    m_scrape->Stop();  // the worker has ended already: this only joins it
    m_scrapeTimer.start(m_scrapeDelayMs);
    if (success) update();
  }
  // Sent for failed scrapes and offline too, but not for a report dropped above as outdated.
  emit ScrapeEnded(success);
}

int CTrackerInfo::RowHeight() const { return std::max(16, fontMetrics().height()); }

bool CTrackerInfo::IsNarrow() const { return width() <= kNarrowWidth; }

QRect CTrackerInfo::AnnounceBoxRect() const {
  const int row = RowHeight();
  const int boxHeight = m_announceBox->sizeHint().height();
  // A large font pushes the box right of its label.
  const std::string_view label = LoadStringRes(65106);
  // With a margin of 5 and a label 60 pixels wide the room is 67, so the box starts there and not
  // at 55.
  const int labelRoom = kMargin + fontMetrics().horizontalAdvance(QString::fromUtf8(label.data(), label.size())) + 2;
  const int left = IsNarrow() ? kMargin : std::max(kBoxLeft, labelRoom);
  // With rows of 16 pixels the box starts at 21 beside its label, or at 37 in a narrow window,
  // where the label takes a row of its own above it.
  const int top = kMargin + row + (IsNarrow() ? row : 0);
  return QRect(left, top, std::max(0, width() - kMargin - left), boxHeight);
}

CTrackerInfo::PieceCounts CTrackerInfo::ReadPieceCounts() {
  platform::TimedHold hold(TransferLock(), kPaintLockMs);
  CDownload* download = hold ? m_download.Get() : nullptr;
  // Both a missed lock and a missing download give back the counts last read, so a paint has
  // something to show.
  if (!download) return m_counts;
  PieceCounts counts;
  counts.total = static_cast<int>(download->m_pieceCount);
  // Received and verified pieces are counted apart in the download and together make up the
  // completed ones.
  counts.completed = download->m_piecesReceived + download->m_verifiedPieces;
  counts.remaining = counts.total - counts.completed;
  // Held to what is left: with 100 pieces, 98 completed and 5 partial, only 2 are shown in
  // progress.
  counts.inProgress = counts.completed == counts.total ? 0 : std::min(counts.remaining, download->m_piecesPartial);
  m_counts = counts;
  return counts;
}

bool CTrackerInfo::AnnounceNow() {
  bool sent = false;
  {
    platform::TimedHold hold(TransferLock());
    if (CDownload* d = m_download.Get()) sent = d->AnnounceNow();
  }
  // Called after the lock is released, since it takes the lock itself; the table then shows the
  // new announce state without waiting for the timer.
  RefreshTrackers();
  return sent;
}

std::vector<std::vector<std::string>> CTrackerInfo::TrackerRows() {
  RefreshTrackers();
  return m_trackerRows;
}

void CTrackerInfo::RefreshTrackers() {
  std::vector<std::vector<std::string>> rows;
  {
    platform::TimedHold hold(TransferLock(), kPaintLockMs);
    CDownload* d = hold ? m_download.Get() : nullptr;
    if (!d) {
      if (hold) m_trackerRows.clear();
      return;
    }
    const uint32_t now = platform::TickCount();
    for (const CTrackerEntry& e : d->Trackers().Entries()) {
      // Ticks are milliseconds and 0 stands for no announce yet; a difference of 125000 becomes "2
      // min 5 s ago".
      std::string last = e.lastAnnounce == 0 ? "never" : SecondsText((now - e.lastAnnounce) / 1000) + " ago";
      // Only the tracker in use (or the first, before any answered) has an announce planned.
      const bool planned = d->m_trackerStarted && (e.url == d->m_trackerInUse ||
                                                   (d->m_trackerInUse.empty() && &e == &d->Trackers().Entries().front()));
      std::string next;
      if (planned) {
        // The signed difference stays right when the 32-bit tick count wraps: with now at
        // 4294966296 and the announce due at 2000 it is 3000, shown as "in 3 s". A time already
        // past comes out negative and reads "now".
        int32_t left = static_cast<int32_t>(d->m_nextAnnounce - now);
        next = left <= 0 ? "now" : "in " + SecondsText(left / 1000);
      }
      auto count = [&](uint32_t n) { return e.scraped ? std::to_string(n) : std::string(); };
      // The eight cells must keep the order of the header labels set in the constructor.
      rows.push_back({std::to_string(e.tier), e.url, StatusText(e), last, next, count(e.seeds), count(e.leechers),
                      count(e.completed)});
    }
  }
  // The table is rebuilt only when some text differs, which spares it the clearing and resizing on
  // idle ticks.
  if (rows == m_trackerRows) return;
  m_trackerRows = rows;
  m_trackerTable->clear();
  for (const std::vector<std::string>& row : rows) {
    QStringList cells;
    for (const std::string& cell : row) cells << QString::fromStdString(cell);
    // Giving the table as parent adds the item as a row and hands over its ownership.
    new QTreeWidgetItem(m_trackerTable, cells);
  }
  m_trackerTable->header()->resizeSections(QHeaderView::ResizeToContents);
}

QRect CTrackerInfo::CommandRect() const {
  const int row = RowHeight();
  // Two of the six text rows lie above or beside the box, so four remain between it and the
  // button. QRect::bottom() is the last pixel inside, hence the + 1.
  const int top = AnnounceBoxRect().bottom() + 1 + (kTextRows - 2) * row + kMargin;
  const QSize size = m_announceNow->sizeHint();
  return QRect(kMargin, top, size.width(), size.height());
}

void CTrackerInfo::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The order follows the layout from top to bottom: the button is placed below the box, and the
  // table takes the height left under the button, down to zero in a low window.
  m_announceBox->setGeometry(AnnounceBoxRect());
  const QRect command = CommandRect();
  m_announceNow->setGeometry(command);
  const int tableTop = command.bottom() + 1 + kMargin;
  m_trackerTable->setGeometry(kMargin, tableTop, std::max(0, width() - 2 * kMargin),
                              std::max(0, height() - kMargin - tableTop));
}

// The order is fixed, because paintEvent picks the lines by index.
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
  // Set only on a difference: setText drops the user's text selection and asks for another paint,
  // which would otherwise repeat with every paint.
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
