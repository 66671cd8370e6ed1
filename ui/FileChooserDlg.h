#pragma once
// The program's own chooser of files (several .torrent files) or of a folder.
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

class CFileChooserDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CFileChooserDlg(QWidget* parent = nullptr);
  void SetTitle(const QString& title);
  void SetFilter(const QString& filter);  // e.g. "*.Torrent"
  void SetFolderMode(bool folderMode);

  // After exec() returned Accepted. Files: the folder (ending with "/") and the names chosen in it.
  std::string CurrentFolder() const;
  std::vector<std::string> ResultNames() const;
  // Folder mode: the chosen folder without its final "/"; empty when nothing was chosen.
  std::string ChosenFolder() const;
};
