/*
 * Shows the downloads through a sorting proxy and keeps the view's selection in step with the
 * selected flag inside each download. A user's choice is written to the flags; after a refresh or
 * a model reset the flags are read back into the view, with a guard that keeps this from setting
 * off the first path. Both directions take the transfer lock and follow just the pointers still in
 * the download list.
 */
#include "ui/DownloadsTable.h"

#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <unordered_set>

#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/PeerSource.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"
#include "ui/DownloadsTableModel.h"
#include "ui/ModalHooks.h"

namespace {

// The progress column: the style's own progress bar with the percentage on it.
class CProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The item is drawn first without its text, so that selection and row colours show around the
  // bar.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.minimum = 0;
    bar.maximum = 1000;
    // The sort role gives 0 to 1: 0.4567 fills 456 of 1000.
    bar.progress = static_cast<int>(index.data(CDownloadsTableModel::kSortRole).toDouble() * 1000.0);
    bar.text = index.data(Qt::DisplayRole).toString();
    bar.textVisible = true;
    bar.state = option.state | QStyle::State_Horizontal;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
  }
};

} // namespace

CDownloadsTable::CDownloadsTable(QWidget* parent)
    : QTableView(parent), m_model(new CDownloadsTableModel(this)), m_proxy(new QSortFilterProxyModel(this)) {
  setObjectName(QStringLiteral("DownloadsTable"));
  m_proxy->setSourceModel(m_model);
  m_proxy->setSortRole(CDownloadsTableModel::kSortRole);
  m_proxy->setDynamicSortFilter(true);
  setModel(m_proxy);
  setItemDelegateForColumn(CDownloadsTableModel::kProgress, new CProgressDelegate(this));
  setSortingEnabled(true);
  // Turning sorting on sorts at once by the header's current section; -1 returns the proxy to
  // source order.
  sortByColumn(-1, Qt::AscendingOrder);  // list order until the user sorts
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setAlternatingRowColors(true);
  setShowGrid(false);
  setWordWrap(false);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
  horizontalHeader()->setStretchLastSection(false);
  // The name takes the room the figures leave; each figure is as wide as its texts.
  horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // Measured on the rows in view only: measuring every text of a long list took longer than a
  // frame on each refresh.
  horizontalHeader()->setResizeContentsPrecision(0);
  // Single-column modes must follow the call for the whole header, which would overwrite them, and
  // setModel, which creates the sections.
  horizontalHeader()->setSectionResizeMode(CDownloadsTableModel::kName, QHeaderView::Interactive);
  horizontalHeader()->resizeSection(CDownloadsTableModel::kName, fontMetrics().horizontalAdvance(QLatin1Char('x')) * 32);
  horizontalHeader()->setSectionResizeMode(CDownloadsTableModel::kProgress, QHeaderView::Fixed);
  horizontalHeader()->resizeSection(CDownloadsTableModel::kProgress, fontMetrics().horizontalAdvance(QStringLiteral("100.0%")) * 2 + 16);
  horizontalHeader()->setSectionsMovable(true);
  horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(horizontalHeader(), &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    QMenu menu(this);
    BuildHeaderMenu(menu);
    ModalHooks().popupMenu(menu, horizontalHeader()->mapToGlobal(pos));
  });
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { emit ContextMenuRequested(viewport()->mapToGlobal(pos)); });
  // setModel installs a new selection model, so this must be connected after it.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { SelectionToDownloads(); });
  // A reset empties the view's selection without selectionChanged, so the flags survive and the
  // selection is rebuilt from them.
  connect(m_model, &QAbstractItemModel::modelReset, this, [this] { DownloadsToSelection(); });
}

void CDownloadsTable::Refresh() {
  m_model->Refresh();
  // Commands of the other list may have changed the selection.
  DownloadsToSelection();
}

// A row outside the table gives null: its invalid index maps to row -1, which the model refuses.
CDownload* CDownloadsTable::DownloadAtRow(int row) const {
  return m_model->DownloadAt(m_proxy->mapToSource(m_proxy->index(row, 0)).row());
}

void CDownloadsTable::SelectionToDownloads() {
  if (m_syncing) return;
  std::vector<CDownload*> chosen;
  for (const QModelIndex& index : selectionModel()->selectedRows()) chosen.push_back(DownloadAtRow(index.row()));
  platform::TimedHold hold(TransferLock());
  // Walks the current list and only compares the chosen pointers, so one that has left the list is
  // never followed. Source flags are cleared because this table has no rows for sources.
  for (CDownload* d : DownloadList.Snapshot()) {
    d->m_selected = std::find(chosen.begin(), chosen.end(), d) != chosen.end();
    for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next) s->m_selected = false;
  }
}

void CDownloadsTable::DownloadsToSelection() {
  QItemSelection selection;
  {
    platform::TimedHold hold(TransferLock());
    const std::vector<CDownload*> listed = DownloadList.Snapshot();
    // Rows can be older than the list, so each pointer is looked up before its flag is read.
    const std::unordered_set<const CDownload*> present(listed.begin(), listed.end());
    for (int row = 0; row < m_proxy->rowCount(); ++row) {
      CDownload* d = DownloadAtRow(row);
      if (d && present.count(d) && d->m_selected)
        selection.select(m_proxy->index(row, 0), m_proxy->index(row, CDownloadsTableModel::kColumnCount - 1));
    }
  }
  if (selection == selectionModel()->selection()) return;
  // Without the guard, select would run SelectionToDownloads at once, and that would clear the
  // flags of selected sources.
  m_syncing = true;
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  m_syncing = false;
}

// Bit c stands for the model's column c, wherever the user has dragged it: Size (1) and Up (5)
// hidden give 2 + 32 = 34.
uint32_t CDownloadsTable::HiddenColumns() const {
  uint32_t mask = 0;
  for (int c = 0; c < CDownloadsTableModel::kColumnCount; ++c)
    if (isColumnHidden(c)) mask |= 1u << c;
  return mask;
}

// Sets each column either way, so a mask of 0 shows them all. The name's bit is ignored: mask 3
// hides Size alone.
void CDownloadsTable::SetHiddenColumns(uint32_t mask) {
  for (int c = 0; c < CDownloadsTableModel::kColumnCount; ++c)
    setColumnHidden(c, c != CDownloadsTableModel::kName && (mask & (1u << c)) != 0);
}

void CDownloadsTable::BuildHeaderMenu(QMenu& menu) {
  for (int c = 0; c < CDownloadsTableModel::kColumnCount; ++c) {
    if (c == CDownloadsTableModel::kName) continue;  // the name always shows
    QAction* action = menu.addAction(m_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
    action->setCheckable(true);
    action->setChecked(!isColumnHidden(c));
    action->setData(c);
    // Connected after setChecked, so that setting the first state does not emit ColumnsChanged.
    connect(action, &QAction::toggled, this, [this, c](bool shown) {
      setColumnHidden(c, !shown);
      emit ColumnsChanged();
    });
  }
}
