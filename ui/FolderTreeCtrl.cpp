/*
 * Shows folders as tree items that store just their own name; a path is put together by walking up
 * the parents, so renaming one item changes the paths of all items below it. Subfolders are listed
 * by Populate, when an item is expanded or when SelectPath or AddFolder need them, and a flag on
 * the item keeps that to one listing. Adding, renaming and deleting change the disk first, and the
 * tree follows only when that succeeded. A change of the current item is announced as a path
 * through FolderSelected.
 */
#include "ui/FolderTreeCtrl.h"

#include <filesystem>

#include <QAction>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QStyle>

#include "app/StringTable.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"
#include "ui/FileOps.h"

namespace {

constexpr int kNameRole = Qt::UserRole;           // the name as the file system spells it
constexpr int kListedRole = Qt::UserRole + 1;     // subfolders have been listed

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::string NameOf(const QTreeWidgetItem* item) { return item->data(0, kNameRole).toByteArray().toStdString(); }

// The bytes are kept beside the label because fromStdString replaces what is not valid UTF-8, so
// the name on the disk could not be recovered from the label.
void SetName(QTreeWidgetItem* item, const std::string& name) {
  item->setData(0, kNameRole, QByteArray::fromStdString(name));
  item->setText(0, Q(name));
}

}  // namespace

CFolderTreeCtrl::CFolderTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(1);
  header()->hide();
  setEditTriggers(NoEditTriggers);  // labels are edited through the context menu only
  setItemDelegate(new CNameEditDelegate(this, [this](const QModelIndex& index, const QString& text) {
    if (QTreeWidgetItem* item = itemFromIndex(index)) RenameFolder(item, text);
  }));
  connect(this, &QTreeWidget::itemExpanded, this, &CFolderTreeCtrl::Populate);
  connect(this, &QTreeWidget::currentItemChanged, this, &CFolderTreeCtrl::AnnounceSelection);

  m_add = AddControlAction(this, "Add Folder", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), [this] { AddFolder(); });
  m_rename = AddControlAction(this, "Rename Folder", QKeySequence(Qt::Key_F2), [this] { StartRename(); });
  m_delete = AddControlAction(this, "Delete Folder", QKeySequence(QKeySequence::Delete), [this] { DeleteFolder(); });
  Reset();
}

void CFolderTreeCtrl::Reset() {
  // Without the block, clear and setCurrentItem would send FolderSelected while the tree is being
  // rebuilt.
  blockSignals(true);
  clear();
  auto* root = new QTreeWidgetItem(this, {QStringLiteral("/")});
  root->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
  root->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);  // asked for when expanded
  setCurrentItem(root);
  blockSignals(false);
}

QTreeWidgetItem* CFolderTreeCtrl::AddChild(QTreeWidgetItem* parent, const std::string& name) {
  auto* item = new QTreeWidgetItem;
  SetName(item, name);
  item->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
  // Tree items are not editable by default. The root never gets this flag, so its label cannot be
  // opened for editing.
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  // Keep the children in name order, as the listing gives them.
  std::string key = platform::ToLowerAscii(name);
  // With "alpha" and "gamma" present, "Beta" is compared as "beta", passes "alpha" and goes in at
  // index 1.
  int at = 0;
  while (at < parent->childCount() && platform::ToLowerAscii(NameOf(parent->child(at))) < key) ++at;
  // The item needs its parent before HasSubfolders is asked below: ItemPath of an item without a
  // parent is "/".
  parent->insertChild(at, item);
  // Only a folder with subfolders offers to expand.
  item->setChildIndicatorPolicy(fileops::HasSubfolders(ItemPath(item)) ? QTreeWidgetItem::ShowIndicator
                                                                        : QTreeWidgetItem::DontShowIndicator);
  // The parent may have been without subfolders until now and so have had its expand button
  // hidden.
  parent->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  return item;
}

// Compares the stored bytes exactly, since "Docs" and "docs" can be two folders. It sees only
// items already in the tree, so callers run Populate on the parent first.
QTreeWidgetItem* CFolderTreeCtrl::FindChild(QTreeWidgetItem* parent, const std::string& name) const {
  for (int i = 0; i < parent->childCount(); ++i)
    if (NameOf(parent->child(i)) == name) return parent->child(i);
  return nullptr;
}

void CFolderTreeCtrl::Populate(QTreeWidgetItem* item) {
  if (item->data(0, kListedRole).toBool()) return;
  // Marked whatever the listing brings: an unreadable or empty folder is not listed again until
  // Reset replaces the items.
  item->setData(0, kListedRole, true);
  for (const std::string& name : fileops::ListSubfolders(ItemPath(item))) AddChild(item, name);
  // A folder without subfolders (or one that cannot be read) shows no expand button.
  if (item->childCount() == 0) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

// Recursive up to the root, whose own name is not used: "b" under "a" gives "/" + "a/" + "b/", so
// "/a/b/". A null item gives "/" too.
std::string CFolderTreeCtrl::ItemPath(const QTreeWidgetItem* item) const {
  if (!item || !item->parent()) return "/";
  return ItemPath(item->parent()) + NameOf(item) + "/";
}

std::string CFolderTreeCtrl::SelectedPath() const { return ItemPath(currentItem()); }

void CFolderTreeCtrl::SelectPath(const std::string& folder) {
  std::error_code ec;
  // With an error code absolute does not throw; if it fails, the path is empty, the loop below has
  // no parts and the root gets selected.
  std::filesystem::path path = std::filesystem::absolute(folder, ec).lexically_normal();
  QTreeWidgetItem* item = RootItem();
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    // A trailing "/" leaves an empty last part: "/a/b/" is walked as "a", "b" and "".
    if (name.empty() || name == "." || name == "..") continue;
    Populate(item);
    QTreeWidgetItem* child = FindChild(item, name);
    // The listing is made once, so this also picks up a folder created since then.
    if (!child && platform::FolderExists(ItemPath(item) + name)) child = AddChild(item, name);  // hidden
    if (!child) break;
    expandItem(item);
    item = child;
  }
  // The current item is set once, after the walk, so the folders passed on the way are not
  // announced.
  setCurrentItem(item);
  Populate(item);
  expandItem(item);  // its subfolders are what the user looks for next
  scrollToItem(item, PositionAtCenter);
}

void CFolderTreeCtrl::AnnounceSelection() { emit FolderSelected(Q(SelectedPath())); }

QTreeWidgetItem* CFolderTreeCtrl::AddFolder() {
  QTreeWidgetItem* parent = currentItem() ? currentItem() : RootItem();
  std::string parentPath = ItemPath(parent);
  std::string name = fileops::NewFolderName(parentPath);
  std::string error;
  if (!fileops::CreateFolder(parentPath, name, error)) {
    m_prompts.Tell(this, QString("Could not create the folder \"%1\" in %2: %3.").arg(Q(name), Q(parentPath), Q(error)));
    return nullptr;
  }
  Populate(parent);  // lists the new folder too when it had not been listed yet
  // Looked up after Populate, which may just have added the new folder; adding it without looking
  // would show it twice.
  QTreeWidgetItem* item = FindChild(parent, name);
  if (!item) item = AddChild(parent, name);
  expandItem(parent);
  setCurrentItem(item);
  // The folder already exists under its generated name, so what is typed here is a rename, and
  // leaving the editor keeps the folder.
  editItem(item, 0);
  return item;
}

void CFolderTreeCtrl::StartRename() {
  QTreeWidgetItem* item = currentItem();
  if (item && item->parent()) editItem(item, 0);
}

bool CFolderTreeCtrl::RenameFolder(QTreeWidgetItem* item, const QString& newName) {
  if (!item || !item->parent()) return false;
  std::string oldName = NameOf(item);
  std::string name = newName.toStdString();
  if (name.empty()) return false;
  // An unchanged label counts as success and leaves the disk alone.
  if (name == oldName) return true;
  std::string error;
  if (!fileops::IsPlainName(name)) {
    m_prompts.Tell(this, QString("\"%1\" cannot be a folder name: a name may not contain \"/\" or be \".\" or \"..\".")
                             .arg(Q(name)));
    return false;
  }
  if (!fileops::RenameEntry(ItemPath(item->parent()), oldName, name, error)) {
    m_prompts.Tell(this, QString("Could not rename the folder \"%1\" to \"%2\": %3.").arg(Q(oldName), Q(name), Q(error)));
    return false;
  }
  SetName(item, name);
  AnnounceSelection();  // the selected folder may lie in the renamed one
  return true;
}

void CFolderTreeCtrl::DeleteFolder() {
  QTreeWidgetItem* item = currentItem();
  if (!item || !item->parent()) return;
  if (!m_prompts.Ask(this, Q(std::string(LoadStringRes(61210))))) return;
  std::string error;
  if (!fileops::RemoveFolder(ItemPath(item), error)) {
    m_prompts.Tell(this, QString("Could not delete the folder \"%1\": %2.").arg(Q(NameOf(item)), Q(error)));
    return;
  }
  QTreeWidgetItem* parent = item->parent();
  // Moved before the item is deleted, so the selection announced is the parent, a folder that
  // still exists.
  setCurrentItem(parent);
  delete item;
  if (parent->childCount() == 0) parent->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

void CFolderTreeCtrl::contextMenuEvent(QContextMenuEvent* event) {
  // The actions work on the current item, so a right click on another folder has to select it
  // first.
  if (QTreeWidgetItem* item = itemAt(event->pos())) setCurrentItem(item);
  bool isRoot = !currentItem() || !currentItem()->parent();
  m_rename->setEnabled(!isRoot);
  m_delete->setEnabled(!isRoot);
  QMenu menu(this);
  menu.addAction(m_add);
  menu.addAction(m_rename);
  menu.addAction(m_delete);
  menu.exec(event->globalPos());
  // A disabled action ignores its shortcut as well, so both are enabled again once the menu
  // closes. On the root, StartRename and DeleteFolder return by themselves.
  m_rename->setEnabled(true);
  m_delete->setEnabled(true);
}
