#pragma once
// The downloads as a table, one row per download in list order: name, size, progress, state,
// receive and send rates, time left, seeds and peers, share ratio and when it was added. Refresh
// reads the download list under the transfer lock and keeps the figures; the table never touches
// a download between refreshes. Each cell gives its text for display and its number for sorting.
#include <QAbstractTableModel>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <vector>

class CDownload;

class CDownloadsTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column : int { kName, kSize, kProgress, kState, kDown, kUp, kTimeLeft, kPeers, kRatio, kAdded, kColumnCount };
  // The value a column sorts by: a number where the text is a figure.
  static constexpr int kSortRole = Qt::UserRole + 1;

  explicit CDownloadsTableModel(QObject* parent = nullptr);

  void Refresh();
  // The download of a row as of the last refresh; check it with CDownloadList::Contains under
  // the transfer lock before use.
  CDownload* DownloadAt(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  struct Row {
    CDownload* download = nullptr;
    QString name;
    uint64_t size = 0;
    bool sizeKnown = false;
    double progress = 0;  // 0 … 1
    QString state;
    uint32_t down = 0, up = 0;  // bytes per second
    uint32_t secondsLeft = 0xFFFFFFFFu;
    int seeds = 0, peers = 0;
    double ratio = -1;  // -1 before anything was received
    QDateTime added;
    bool addedRead = false;  // added was read (the download had its torrent then)
  };
  static Row Read(CDownload& download);
  QVariant Display(const Row& row, int column) const;
  QVariant SortValue(const Row& row, int column) const;

  std::vector<Row> m_rows;
};
