#pragma once
// Before a multi-file torrent joins the list: its files as a tree with sizes and check boxes,
// buttons to choose all or none, the size of the choice and the folder the files go to.
#include <QDialog>
#include <vector>

class CTorrentMeta;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class CFileChoiceDlg : public QDialog {
  Q_OBJECT
 public:
  CFileChoiceDlg(const CTorrentMeta& torrent, const QString& downloadFolder, QWidget* parent = nullptr);

  // One flag per torrent file (padding counts as chosen: it needs nothing).
  std::vector<bool> Wanted() const;
  void SetAll(bool checked);
  // Ticks or clears one file, by its number in the torrent.
  void SetFileChecked(size_t index, bool checked);
  QString SummaryText() const;
  QTreeWidget* Tree() const { return m_tree; }

 private:
  void UpdateSummary();

  const CTorrentMeta& m_torrent;
  QTreeWidget* m_tree;
  QLabel* m_summary;
  QPushButton* m_ok = nullptr;
  std::vector<QTreeWidgetItem*> m_items;  // per torrent file; null for padding
};
