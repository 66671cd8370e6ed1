/*
 * Supplies the default folder chooser and warning box behind two replaceable function objects; a
 * call through either object runs whatever is assigned to it at that moment.
 */
#include "ui/OptDialogs.h"

#include <QMessageBox>

#include "app/StringTable.h"
#include "ui/FileChooserDlg.h"

std::function<std::string(QWidget*)> COptDialogs::ChooseFolder = &COptDialogs::ChooseFolderWithChooser;
std::function<void(QWidget*, const QString&)> COptDialogs::ShowMessage = &COptDialogs::ShowMessageBox;

QString COptDialogs::FolderTitle() {
  std::string_view title = LoadStringRes(65117);
  return QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
}

// Cancelling gives an empty string, which callers must take as no choice.
std::string COptDialogs::ChooseFolderWithChooser(QWidget* parent) {
  CFileChooserDlg chooser(parent);
  chooser.SetTitle(FolderTitle());
  chooser.SetFolderMode(true);
  if (chooser.exec() != QDialog::Accepted) return std::string();
  return chooser.ChosenFolder();
}

void COptDialogs::ShowMessageBox(QWidget* parent, const QString& text) {
  QMessageBox::warning(parent, QStringLiteral("Brindle"), text);
}
