#pragma once
// The chooser's file list: the files of one folder that match the filter, in sortable Name, Size
// and Date columns, with several items selectable, and a small file manager on its context menu
// (rename, delete, cut, copy, paste, select all, invert selection, refresh). Cut and copy keep
// their names in the list's own clipboard, not the desktop's.
#include <string>
#include <vector>

#include <QTreeWidget>

#include "ui/ChooserSupport.h"

class QAction;
class QMenu;

class CFileListCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  enum Column { NameColumn = 0, SizeColumn = 1, DateColumn = 2 };

  explicit CFileListCtrl(QWidget* parent = nullptr);
  void SetPrompts(const CChooserPrompts& prompts) { m_prompts = prompts; }

  // Lists folder (ending with "/") through the filter, sorted as before.
  void Fill(const std::string& folder, const std::string& filter);
  void Refill();
  const std::string& Folder() const { return m_folder; }

  // Names in list order: all of them, or the selected ones.
  std::vector<std::string> Names() const;
  std::vector<std::string> SelectedNames() const;
  void SelectNames(const std::vector<std::string>& names);  // exactly these
  // Column + 1 when sorted ascending by it, -(column + 1) when descending.
  int SortColumn() const;

  // The file manager; each acts on the selected items.
  void StartRename();
  // Renames a listed file to newText (the old extension is added when newText has none).
  bool RenameFile(const std::string& oldName, const QString& newText);
  void DeleteSelected();
  void CutSelected() { Remember(true); }
  void CopySelected() { Remember(false); }
  bool CanPaste() const { return m_cut || m_copy; }
  void Paste();
  void InvertSelection();
  // The context menu's items for the current selection and clipboard.
  void FillContextMenu(QMenu* menu) const;

 signals:
  void FileActivated();  // a double click or Enter on a file

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QTreeWidgetItem* FindItem(const std::string& name) const;
  void Remember(bool cut);
  void ClearClipboard();
  void OnCommit(const QModelIndex& index, const QString& text);

  CChooserPrompts m_prompts;
  std::string m_folder;
  std::string m_filter;
  QString m_datePicture;  // the user's short date format

  // The file clipboard: where the names came from, and whether they are cut or copied.
  std::string m_clipFolder;
  std::vector<std::string> m_clipNames;
  bool m_cut = false;
  bool m_copy = false;

  QAction* m_rename;
  QAction* m_delete;
  QAction* m_cutAction;
  QAction* m_copyAction;
  QAction* m_paste;
  QAction* m_selectAll;
  QAction* m_invert;
  QAction* m_refresh;
};
