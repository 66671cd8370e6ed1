#pragma once
// The program's own chooser of files (several .torrent files) or of a folder: a folder tree above
// a file list, a divider between them that can be dragged, and three view modes.
#include <string>
#include <vector>

#include <QDialog>
#include <QList>
#include <QString>

#include "ui/ChooserSupport.h"

class CFileListCtrl;
class CFolderTreeCtrl;
class QActionGroup;
class QDialogButtonBox;
class QLabel;
class QSplitter;
class QToolBar;

class CFileChooserDlg : public QDialog {
  Q_OBJECT
 public:
  enum ViewMode { TreeAndList = 0, TreeOnly = 1, ListOnly = 2 };

  explicit CFileChooserDlg(QWidget* parent = nullptr);
  void SetTitle(const QString& title);
  void SetFilter(const QString& filter);  // e.g. "*.Torrent"; letter case does not matter
  void SetFolderMode(bool folderMode);
  // The folder shown first; without one the user's home folder.
  void SetStartFolder(const std::string& folder);
  // Questions and error messages; message boxes unless replaced (tests answer them).
  void SetPrompts(const CChooserPrompts& prompts);

  // After exec() returned Accepted. Files: the folder (ending with "/") and the names chosen in it.
  std::string CurrentFolder() const;
  std::vector<std::string> ResultNames() const;
  // Folder mode: the chosen folder without its final "/"; empty when nothing was chosen.
  std::string ChosenFolder() const;

  int GetViewMode() const { return m_viewMode; }
  void SetViewMode(int mode);  // does nothing in folder mode
  CFolderTreeCtrl* Tree() const { return m_tree; }
  CFileListCtrl* List() const { return m_list; }
  QSplitter* Divider() const { return m_divider; }

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  void Open();
  void OnFolderSelected(const QString& path);
  void UpdateOkButton();

  std::string m_filter = "*.*";
  std::string m_startFolder;
  std::string m_currentFolder = "/";
  bool m_folderMode = false;
  bool m_open = false;
  int m_viewMode = TreeAndList;
  QList<int> m_dividerSizes;  // tree and list heights while both are shown
  std::vector<std::string> m_resultNames;
  std::string m_chosenFolder;

  QToolBar* m_toolBar;
  QActionGroup* m_modes;
  QLabel* m_pathLabel;
  QSplitter* m_divider;
  CFolderTreeCtrl* m_tree;
  CFileListCtrl* m_list;
  QDialogButtonBox* m_buttons;
};
