#pragma once
// The chooser's folder tree: the file system from "/" down, each folder's subfolders listed when
// it is first expanded. Its context menu adds, renames and deletes folders.
#include <string>

#include <QTreeWidget>

#include "ui/ChooserSupport.h"

class QAction;

class CFolderTreeCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  explicit CFolderTreeCtrl(QWidget* parent = nullptr);
  void SetPrompts(const CChooserPrompts& prompts) { m_prompts = prompts; }

  // Back to the root item alone, collapsed.
  void Reset();
  // Expands the tree down to folder and selects it; a part that does not exist stops the walk
  // (its nearest existing parent is selected). Hidden folders on the way are shown.
  void SelectPath(const std::string& folder);
  // The selected folder's path, ending with "/".
  std::string SelectedPath() const;
  std::string ItemPath(const QTreeWidgetItem* item) const;
  QTreeWidgetItem* RootItem() const { return topLevelItem(0); }

  // The folder manager, acting on the selected folder.
  QTreeWidgetItem* AddFolder();  // creates "New Folder..." under it and opens its label for editing
  void StartRename();
  bool RenameFolder(QTreeWidgetItem* item, const QString& newName);
  void DeleteFolder();

 signals:
  void FolderSelected(const QString& path);  // the selection moved, or the selected folder was renamed

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void Populate(QTreeWidgetItem* item);
  QTreeWidgetItem* AddChild(QTreeWidgetItem* parent, const std::string& name);
  QTreeWidgetItem* FindChild(QTreeWidgetItem* parent, const std::string& name) const;
  void AnnounceSelection();

  CChooserPrompts m_prompts;
  QAction* m_add;
  QAction* m_rename;
  QAction* m_delete;
};
