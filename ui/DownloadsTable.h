#pragma once
// The downloads as a sortable table, the desktop's alternative to the three-line rows: one row
// per download, a progress bar in its column, columns the user can hide from the header's menu.
// The selection is the downloads' own selected flag, so every command of the view acts on it.
#include <QPoint>
#include <QTableView>

class CDownload;
class CDownloadsTableModel;
class QSortFilterProxyModel;

class CDownloadsTable : public QTableView {
  Q_OBJECT
 public:
  explicit CDownloadsTable(QWidget* parent = nullptr);

  // Reads the downloads again; the view calls it every second and after every command.
  void Refresh();
  CDownloadsTableModel* Model() const { return m_model; }
  QSortFilterProxyModel* Proxy() const { return m_proxy; }
  // The download shown in a row of the table (as sorted).
  CDownload* DownloadAtRow(int row) const;

  // The hidden columns as a bit mask, to keep between starts.
  uint32_t HiddenColumns() const;
  void SetHiddenColumns(uint32_t mask);
  // The header's menu: one checkable item per column but the name.
  void BuildHeaderMenu(QMenu& menu);

 signals:
  void ContextMenuRequested(QPoint globalPos);
  void ColumnsChanged();

 private:
  void SelectionToDownloads();
  void DownloadsToSelection();

  CDownloadsTableModel* m_model;
  QSortFilterProxyModel* m_proxy;
  bool m_syncing = false;
};
