/*
 * Copies the figures of the listed downloads into plain rows and answers the view from those
 * copies. A refresh builds new rows aside under the transfer lock, joining each download's own
 * state with the send rates of the peer sessions and an added time kept from the previous rows,
 * then swaps them in once the lock is released. Text and sort value are derived separately from
 * the same row.
 */
#include "ui/DownloadsTableModel.h"

#include <sys/stat.h>

#include <unordered_map>

#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "meta/TorrentMeta.h"
#include "net/TransferLock.h"
#include "peer/DownloadTransferBT.h"
#include "peer/PeerSession.h"
#include "platform/Locks.h"
#include "tracker/TorrentHub.h"
#include "ui/DownloadRowPainter.h"

namespace {

// In the order of the Column enum, because headerData indexes it by column number.
const char* const kHeaders[] = {"Name", "Size", "Progress", "State", "Down", "Up", "Time Left", "Seeds/Peers", "Ratio", "Added"};

QString Rate(uint32_t bytesPerSecond) {
  if (bytesPerSecond == 0) return {};
  // Widened before the multiplication: 600,000,000 bytes times 8 is 4,800,000,000, more than 32
  // bits hold.
  return QString::fromStdString(Settings.FormatVolume(uint64_t{bytesPerSecond} * 8, false, true));
}

// What this program's sessions send to each download's peers, in bytes per second: one walk of
// the sessions for the whole table.
std::unordered_map<const CDownload*, uint32_t> SendRates() {
  std::unordered_map<const CDownload*, uint32_t> rates;
  for (CPeerSession* session : TorrentHub.Sessions()) {
    if (!session->m_download) continue;
    session->MeasureRates();
    // Sessions of one download add up: 3000 and 5000 give 8000.
    rates[session->m_download] += session->m_outMeter.rate;
  }
  return rates;
}

// When the download was added: its stored copy of the .torrent was written then.
QDateTime AddedTime(const CDownload& d) {
  if (!d.m_torrent.m_valid) return {};
  const std::string copy = Settings.Torrent.TorrentPath.Get() + "/" + MakeSafeFileName(d.m_torrent.m_name) + ".torrent";
  struct stat st;
  if (::stat(copy.c_str(), &st) != 0) return {};
  return QDateTime::fromSecsSinceEpoch(st.st_mtime);
}

} // namespace

CDownloadsTableModel::CDownloadsTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// Call with the transfer lock held. Leaves up, added and addedRead for Refresh to fill in.
CDownloadsTableModel::Row CDownloadsTableModel::Read(CDownload& d) {
  Row row;
  row.download = &d;
  row.name = QString::fromStdString(d.GetDisplayName());
  row.sizeKnown = d.HasKnownSize();
  row.size = row.sizeKnown ? d.m_size : 0;
  row.progress = d.IsCompleted() ? 1.0 : static_cast<double>(d.GetProgress());
  row.state = QString::fromStdString(CDownloadRowPainter::StatusText(d, true));
  row.down = d.IsFinished() ? 0 : CDownloadRowPainter::ReceiveRate(d);
  // 0xFFFFFFFF means no estimate: it shows as blank and sorts after the real times.
  row.secondsLeft = d.IsFinished() || !d.HasTransfers() ? 0xFFFFFFFFu : d.GetTimeLeft();
  row.peers = static_cast<int>(d.GetSourceCount());
  for (const CDownloadTransfer* t : d.Transfers()) {
    const auto* bt = dynamic_cast<const CDownloadTransferBT*>(t);
    // A seed has every entry set: {1,1,1} counts, {1,0,1} does not. The empty check is needed
    // because all_of is true for an empty range.
    if (bt && !bt->m_availability.empty() &&
        std::all_of(bt->m_availability.begin(), bt->m_availability.end(), [](uint8_t has) { return has != 0; }))
      ++row.seeds;
  }
  // With nothing received the ratio keeps its -1, which avoids dividing by zero and shows as
  // blank.
  if (d.m_downloaded > 0) row.ratio = static_cast<double>(d.m_uploaded) / static_cast<double>(d.m_downloaded);
  return row;
}

void CDownloadsTableModel::Refresh() {
  // The added time is read from disk once per download, once it has a torrent.
  std::unordered_map<const CDownload*, const Row*> before;
  // These pointers reach into m_rows, so it must stay unchanged until the new rows are filled.
  for (const Row& old : m_rows) before.emplace(old.download, &old);
  std::vector<Row> rows;
  {
    platform::TimedHold hold(TransferLock(), 250);
    if (!hold) return;  // the figures stay as they were until the next refresh
    const std::unordered_map<const CDownload*, uint32_t> sent = SendRates();
    const std::vector<CDownload*> downloads = DownloadList.Snapshot();
    rows.reserve(downloads.size());
    for (CDownload* d : downloads) {
      Row& row = rows.emplace_back(Read(*d));
      if (auto it = sent.find(d); it != sent.end()) row.up = it->second;
      auto old = before.find(d);
      if (old != before.end() && old->second->addedRead) {
        row.added = old->second->added;
        row.addedRead = true;
      } else if (d->m_torrent.m_valid) {
        row.added = AddedTime(*d);
        // A failed read counts as read too: the time stays invalid, the cell stays blank and the
        // disk is not tried again.
        row.addedRead = true;
      }
    }
  }

  // The same downloads in the same order keep their indexes, so dataChanged is enough and the
  // selection stays. Otherwise, even if two only changed places, the model is reset. The hold has
  // ended by now, as the table's slot for the reset takes the lock itself.
  bool sameDownloads = rows.size() == m_rows.size();
  for (size_t i = 0; sameDownloads && i < rows.size(); ++i) sameDownloads = rows[i].download == m_rows[i].download;
  if (!sameDownloads) {
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    return;
  }
  m_rows = std::move(rows);
  // No roles are named, so the proxy takes the sort values as changed too. An empty table has no
  // valid corner indexes to send.
  if (!m_rows.empty()) emit dataChanged(index(0, 0), index(static_cast<int>(m_rows.size()) - 1, kColumnCount - 1));
}

CDownload* CDownloadsTableModel::DownloadAt(int row) const {
  return row >= 0 && row < static_cast<int>(m_rows.size()) ? m_rows[static_cast<size_t>(row)].download : nullptr;
}

int CDownloadsTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CDownloadsTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant CDownloadsTableModel::Display(const Row& row, int column) const {
  switch (column) {
    case kName: return row.name;
    case kSize: return row.sizeKnown ? QString::fromStdString(Settings.FormatVolume(row.size)) : QStringLiteral("UnKnown");
    case kProgress: return QString::number(row.progress * 100.0, 'f', 1) + QLatin1Char('%');
    case kState: return row.state;
    case kDown: return Rate(row.down);
    case kUp: return Rate(row.up);
    case kTimeLeft:
      if (row.secondsLeft == 0xFFFFFFFFu) return QString();
      // 3725 seconds reads 1:02:05; hours run on past 24.
      return QString::asprintf("%u:%02u:%02u", row.secondsLeft / 3600, row.secondsLeft / 60 % 60, row.secondsLeft % 60);
    case kPeers: return QStringLiteral("%1/%2").arg(row.seeds).arg(row.peers);
    case kRatio: return row.ratio < 0 ? QString() : QString::number(row.ratio, 'f', 2);
    case kAdded: return row.added.isValid() ? QLocale().toString(row.added, QLocale::NarrowFormat) : QString();
    default: return {};
  }
}

QVariant CDownloadsTableModel::SortValue(const Row& row, int column) const {
  switch (column) {
    // Lower case, so that capitals do not sort ahead of small letters.
    case kName: return row.name.toLower();
    case kSize: return static_cast<qulonglong>(row.size);
    case kProgress: return row.progress;
    case kState: return row.state;
    case kDown: return row.down;
    case kUp: return row.up;
    case kTimeLeft: return row.secondsLeft;
    // Seeds decide and peers break ties, as long as peers stay below 100000: 3/20 gives 300020 and
    // 2/500 gives 200500.
    case kPeers: return row.seeds * 100000 + row.peers;
    case kRatio: return row.ratio;
    case kAdded: return row.added.isValid() ? row.added.toSecsSinceEpoch() : qint64{0};
    default: return {};
  }
}

QVariant CDownloadsTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size())) return {};
  const Row& row = m_rows[static_cast<size_t>(index.row())];
  // The tooltip repeats the cell's text, so a name cut off by its column can still be read.
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return Display(row, index.column());
  if (role == kSortRole) return SortValue(row, index.column());
  if (role == Qt::TextAlignmentRole && index.column() != kName && index.column() != kState)
    return int(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

QVariant CDownloadsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumnCount) return {};
  return QString::fromLatin1(kHeaders[section]);
}
