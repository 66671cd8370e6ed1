/*
 * Lists one folder's files in sortable columns and carries out file operations on the selected
 * ones. Fill stores folder and filter, and Refill reads the disk again and rebuilds the rows,
 * which drops the selection and makes earlier item pointers invalid. The operations therefore work
 * with names, join them to m_folder and call fileops for the disk work. Cut and copy only note
 * names and their folder; Paste does the work later, perhaps after the list has moved to another
 * folder. Questions and failures go through m_prompts.
 */
#include "ui/FileListCtrl.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QIcon>
#include <QLocale>
#include <QMenu>

#include "app/StringTable.h"
#include "ui/FileOps.h"
#include "ui/FileTypeIcon.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// One listed file. The name is kept as the file system spells it; the label is only its display.
class CFileItem : public QTreeWidgetItem {
 public:
  CFileItem(const fileops::FileEntry& entry, const QString& dateText, const QIcon& icon)
      : m_entry(entry) {
    setText(CFileListCtrl::NameColumn, Q(entry.name));
    setIcon(CFileListCtrl::NameColumn, icon);
    setText(CFileListCtrl::SizeColumn, Q(fileops::SizeText(entry.size)));
    setText(CFileListCtrl::DateColumn, dateText);
    setTextAlignment(CFileListCtrl::SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
    setTextAlignment(CFileListCtrl::DateColumn, Qt::AlignRight | Qt::AlignVCenter);
    setFlags(flags() | Qt::ItemIsEditable);
  }

  const std::string& Name() const { return m_entry.name; }
  // The stored name changes before the label, because setText can re-sort the row at once and the
  // comparison may fall back on the stored name.
  void SetName(const std::string& name) {
    m_entry.name = name;
    setText(CFileListCtrl::NameColumn, Q(name));
  }

  // The view sorts with this; descending order is the view's reverse of it.
  bool operator<(const QTreeWidgetItem& other) const override {
    // The cast holds because Refill, which fills the list, adds nothing but CFileItem rows.
    const auto& o = static_cast<const CFileItem&>(other).m_entry;
    switch (treeWidget() ? treeWidget()->sortColumn() : 0) {
      case CFileListCtrl::SizeColumn:
        // Compares bytes, not the displayed text: as text "10.0KB" would come before "9.0KB".
        return m_entry.size < o.size;
      case CFileListCtrl::DateColumn:
        return m_entry.modifiedMs < o.modifiedMs;
      default: {
        int c = QString::compare(text(0), other.text(0), Qt::CaseInsensitive);
        // Names that differ only in letter case are ordered by their exact spelling, so "A.avi"
        // comes before "a.avi" and the order stays definite.
        return c != 0 ? c < 0 : m_entry.name < o.name;
      }
    }
  }

 private:
  fileops::FileEntry m_entry;
};

CFileItem* AsFile(QTreeWidgetItem* item) { return static_cast<CFileItem*>(item); }

}  // namespace

CFileListCtrl::CFileListCtrl(QWidget* parent) : QTreeWidget(parent) {
  m_datePicture = QLocale().dateFormat(QLocale::ShortFormat).left(64);
  setColumnCount(3);
  setHeaderLabels({Q(std::string(LoadStringRes(61214))), Q(std::string(LoadStringRes(61215))),
                   Q(std::string(LoadStringRes(61216)))});
  // Makes the first click on a column header sort upwards.
  for (int c = 0; c < 3; ++c) headerItem()->setData(c, Qt::InitialSortOrderRole, Qt::AscendingOrder);
  headerItem()->setTextAlignment(SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
  headerItem()->setTextAlignment(DateColumn, Qt::AlignRight | Qt::AlignVCenter);
  setColumnWidth(NameColumn, 260);
  setColumnWidth(SizeColumn, 80);
  setColumnWidth(DateColumn, 100);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(ExtendedSelection);  // click, Shift, Ctrl and dragging over several rows
  setSelectionBehavior(SelectRows);
  setEditTriggers(NoEditTriggers);      // labels are edited through "Rename File" only
  header()->setSortIndicatorShown(true);
  // Chosen before sorting is enabled, since enabling it sorts at once by whatever the header
  // indicates.
  sortByColumn(NameColumn, Qt::AscendingOrder);
  setSortingEnabled(true);
  // The delegate below can ask for the sorted section, so the rows are repainted when that section
  // changes.
  connect(header(), &QHeaderView::sortIndicatorChanged, viewport(), qOverload<>(&QWidget::update));
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this] { emit FileActivated(); });

  // A finished edit goes to OnCommit and on to RenameFile, which changes the label only after the
  // rename on disk has worked.
  setItemDelegate(new CNameEditDelegate(
      this, [this](const QModelIndex& index, const QString& text) { OnCommit(index, text); },
      [this] { return header()->sortIndicatorSection(); }));

  // An action can be triggered while the menu would not offer it, so StartRename, DeleteSelected
  // and Paste check their own conditions.
  m_rename = AddControlAction(this, "Rename File", Qt::Key_F2, &CFileListCtrl::StartRename);
  m_delete = AddControlAction(this, "Delete Files", QKeySequence::Delete, &CFileListCtrl::DeleteSelected);
  m_cutAction = AddControlAction(this, "Cut", QKeySequence::Cut, &CFileListCtrl::CutSelected);
  m_copyAction = AddControlAction(this, "Copy", QKeySequence::Copy, &CFileListCtrl::CopySelected);
  m_paste = AddControlAction(this, "Paste", QKeySequence::Paste, &CFileListCtrl::Paste);
  m_selectAll = AddControlAction(this, "Select All", QKeySequence::SelectAll, &QTreeWidget::selectAll);
  m_invert = AddControlAction(this, "Invert Selection", QKeySequence(), &CFileListCtrl::InvertSelection);
  m_refresh = AddControlAction(this, "Refresh", QKeySequence::Refresh, &CFileListCtrl::Refill);
}

void CFileListCtrl::Fill(const std::string& folder, const std::string& filter) {
  m_folder = folder;
  m_filter = filter;
  Refill();
}

void CFileListCtrl::Refill() {
  setUpdatesEnabled(false);
  // With sorting left on, each added row would be sorted in separately; turning it on again below
  // sorts once.
  setSortingEnabled(false);
  clear();
  QLocale locale;
  for (const fileops::FileEntry& entry : fileops::ListFiles(m_folder, m_filter)) {
    QDate date = QDateTime::fromMSecsSinceEpoch(entry.modifiedMs).date();
    addTopLevelItem(new CFileItem(entry, locale.toString(date, m_datePicture), FileTypeIcon(Q(entry.name))));
  }
  setSortingEnabled(true);  // sorts by the header's column and order
  setUpdatesEnabled(true);
}

std::vector<std::string> CFileListCtrl::Names() const {
  std::vector<std::string> names;
  for (int i = 0; i < topLevelItemCount(); ++i) names.push_back(AsFile(topLevelItem(i))->Name());
  return names;
}

std::vector<std::string> CFileListCtrl::SelectedNames() const {
  std::vector<std::string> names;
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (topLevelItem(i)->isSelected()) names.push_back(AsFile(topLevelItem(i))->Name());
  return names;
}

// Names that are not in the list are passed over silently.
void CFileListCtrl::SelectNames(const std::vector<std::string>& names) {
  clearSelection();
  for (const std::string& name : names)
    if (QTreeWidgetItem* item = FindItem(name)) item->setSelected(true);
}

int CFileListCtrl::SortColumn() const {
  // The 1 is added so that the first column can carry a sign too: Size sorted downwards gives -2,
  // Name downwards -1.
  int column = header()->sortIndicatorSection() + 1;
  return header()->sortIndicatorOrder() == Qt::AscendingOrder ? column : -column;
}

// Matches the exact spelling, including letter case, and returns null when the name is not listed.
QTreeWidgetItem* CFileListCtrl::FindItem(const std::string& name) const {
  for (int i = 0; i < topLevelItemCount(); ++i)
    if (AsFile(topLevelItem(i))->Name() == name) return topLevelItem(i);
  return nullptr;
}

void CFileListCtrl::StartRename() {
  QList<QTreeWidgetItem*> selected = selectedItems();
  if (selected.size() != 1) return;
  setCurrentItem(selected.front(), NameColumn);
  editItem(selected.front(), NameColumn);  // the editor opens with the whole name selected
}

void CFileListCtrl::OnCommit(const QModelIndex& index, const QString& text) {
  if (QTreeWidgetItem* item = itemFromIndex(index)) RenameFile(AsFile(item)->Name(), text);
}

// Returns true only if the file now bears the wanted name. An unknown old name or an empty new one
// returns false without a message; the other failures are reported to the user.
bool CFileListCtrl::RenameFile(const std::string& oldName, const QString& newText) {
  auto* item = static_cast<CFileItem*>(FindItem(oldName));
  std::string name = newText.toStdString();
  if (!item || name.empty()) return false;
  // "clip" for "movie.avi" means "clip.avi": the type stays unless a new one is typed.
  size_t dot = oldName.rfind('.');
  // Only the part from the last dot is carried over: "b" for "a.tar.gz" becomes "b.gz". A new name
  // with a dot anywhere is taken as typed.
  if (name.find('.') == std::string::npos && dot != std::string::npos) name += oldName.substr(dot);
  if (name == oldName) return true;
  std::string error;
  // Checked after the extension was added, so the message shows the full name that was refused.
  if (!fileops::IsPlainName(name)) {
    m_prompts.Tell(this, QString("\"%1\" cannot be a file name: a name may not contain \"/\" or be \".\" or \"..\".")
                             .arg(Q(name)));
    return false;
  }
  // An existing file of the new name is not replaced; the call fails and its reason is shown.
  if (!fileops::RenameEntry(m_folder, oldName, name, error)) {
    m_prompts.Tell(this, QString("Could not rename \"%1\" to \"%2\": %3.").arg(Q(oldName), Q(name), Q(error)));
    return false;
  }
  // The row is changed in place, which keeps the selection. The filter is not applied again, so a
  // name that no longer matches it stays listed until the next Refill.
  item->SetName(name);
  return true;
}

void CFileListCtrl::DeleteSelected() {
  std::vector<std::string> names = SelectedNames();
  // One question covers the whole selection.
  if (names.empty() || !m_prompts.Ask(this, Q(std::string(LoadStringRes(61210))))) return;
  QStringList failures;
  for (const std::string& name : names) {
    std::string error;
    // A failure is noted and the loop goes on, so one undeletable file does not keep the others.
    if (!fileops::RemoveFile(fileops::Join(m_folder, name), error))
      failures << QString("Could not delete \"%1\": %2.").arg(Q(name), Q(error));
  }
  // Refilled before the message, so the list behind it already shows what is left.
  Refill();
  if (!failures.isEmpty()) m_prompts.Tell(this, failures.join('\n'));
}

// At most one of the two flags ends up set. With nothing selected both are false, which empties
// the clipboard and makes CanPaste false.
void CFileListCtrl::Remember(bool cut) {
  m_clipFolder = m_folder;
  m_clipNames = SelectedNames();
  m_cut = cut && !m_clipNames.empty();
  m_copy = !cut && !m_clipNames.empty();
}

void CFileListCtrl::ClearClipboard() {
  m_clipNames.clear();
  m_cut = m_copy = false;
}

// Handles the names one by one and keeps those not pasted for another try. When none are left the
// clipboard is emptied, after a copy as well as a cut, so a copied file is pasted once.
void CFileListCtrl::Paste() {
  if (!CanPaste()) return;
  std::vector<std::string> left;  // what was not pasted stays on the clipboard
  QStringList failures;
  bool pasted = false;
  for (size_t i = 0; i < m_clipNames.size(); ++i) {
    const std::string& name = m_clipNames[i];
    std::string source = fileops::Join(m_clipFolder, name);
    // A copy gets a new name, so it can be pasted into its own folder: "a.avi" becomes "Copy of
    // a.avi".
    std::string target = fileops::Join(m_folder, m_cut ? name : "Copy of " + name);
    if (fileops::SameFile(source, target)) {
      // Moving a file onto itself: nothing to do, and nothing left to paste.
      ClearClipboard();
      return;
    }
    // Passed on to the operation as well: if the target was free here but appears a moment later,
    // the operation fails and does not overwrite it.
    bool replace = fileops::Exists(target);
    if (replace && !m_prompts.Ask(this, Q(FormatStringRes(61211, target)))) {
      // Refusing stops the whole paste. With a, b, c and d on the clipboard, b failed and c
      // refused, the names b, c and d remain.
      left.insert(left.end(), m_clipNames.begin() + static_cast<std::ptrdiff_t>(i), m_clipNames.end());
      break;
    }
    std::string error;
    bool ok = m_cut ? fileops::MoveFile(source, target, replace, error)
                    : fileops::CopyFile(source, target, replace, error);
    if (ok) {
      pasted = true;
    } else {
      left.push_back(name);
      failures << QString("%1: %2.").arg(Q(name), Q(error));
    }
  }
  if (pasted) Refill();
  // Assigned after the loop, because the loop reads m_clipNames and holds references into it.
  m_clipNames = left;
  if (left.empty()) ClearClipboard();
  if (!failures.isEmpty())
    m_prompts.Tell(this, Q(std::string(LoadStringRes(61212))) + "\n" + failures.join('\n'));
}

void CFileListCtrl::InvertSelection() {
  for (int i = 0; i < topLevelItemCount(); ++i) topLevelItem(i)->setSelected(!topLevelItem(i)->isSelected());
}

// The menu borrows the list's actions and does not own them, so they outlive the short-lived menu.
// Rename is offered for exactly one file, as StartRename accepts no other number.
void CFileListCtrl::FillContextMenu(QMenu* menu) const {
  int selected = static_cast<int>(selectedItems().size());
  if (selected == 1) menu->addAction(m_rename);
  if (selected > 0) {
    menu->addAction(m_delete);
    menu->addSeparator();
    menu->addAction(m_cutAction);
    menu->addAction(m_copyAction);
  }
  if (CanPaste()) menu->addAction(m_paste);
  menu->addAction(m_selectAll);
  if (selected > 0) menu->addAction(m_invert);
  menu->addAction(m_refresh);
}

void CFileListCtrl::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  FillContextMenu(&menu);
  menu.exec(event->globalPos());
}
