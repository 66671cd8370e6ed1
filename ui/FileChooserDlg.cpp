#include "ui/FileChooserDlg.h"

CFileChooserDlg::CFileChooserDlg(QWidget* parent) : QDialog(parent) {}
void CFileChooserDlg::SetTitle(const QString& title) { setWindowTitle(title); }
void CFileChooserDlg::SetFilter(const QString&) {}
void CFileChooserDlg::SetFolderMode(bool) {}
std::string CFileChooserDlg::CurrentFolder() const { return {}; }
std::vector<std::string> CFileChooserDlg::ResultNames() const { return {}; }
std::string CFileChooserDlg::ChosenFolder() const { return {}; }
