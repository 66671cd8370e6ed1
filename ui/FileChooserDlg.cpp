/*
 * Lets the user pick files in a folder, or a folder alone, with a folder tree that drives a file
 * list. Showing the dialog runs Open, which resets results and layout and selects the start
 * folder; from then on OnFolderSelected records the tree's choice and refills the list.
 * UpdateOkButton runs after folder, selection and view changes. accept copies the choice into the
 * result fields, where it stays readable after closing until the next Open clears it. Mode, filter
 * and start folder should be set before showing, since Open reads them.
 */
#include "ui/FileChooserDlg.h"

#include <QAction>
#include <QActionGroup>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/StringTable.h"
#include "ui/FileListCtrl.h"
#include "ui/FolderTreeCtrl.h"

namespace {

constexpr int kDividerGap = 7;  // the grip between tree and list

}  // namespace

CFileChooserDlg::CFileChooserDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromStdString(std::string(LoadStringRes(61213))));
  resize(640, 560);

  m_toolBar = new QToolBar(this);
  m_toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  m_modes = new QActionGroup(this);
  auto addMode = [this](int mode, const QString& text, QStyle::StandardPixmap icon) {
    QAction* action = m_toolBar->addAction(style()->standardIcon(icon), text);
    action->setCheckable(true);
    action->setData(mode);
    m_modes->addAction(action);
    connect(action, &QAction::triggered, this, [this, mode] { SetViewMode(mode); });
  };
  addMode(TreeAndList, "Folders and Files", QStyle::SP_FileDialogDetailedView);
  addMode(TreeOnly, "Folders", QStyle::SP_DirIcon);
  addMode(ListOnly, "Files", QStyle::SP_FileDialogListView);

  m_pathLabel = new QLabel(this);
  m_pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

  m_divider = new QSplitter(Qt::Vertical, this);
  m_divider->setHandleWidth(kDividerGap);
  m_divider->setChildrenCollapsible(false);
  m_tree = new CFolderTreeCtrl(m_divider);
  m_list = new CFileListCtrl(m_divider);
  // The tree goes in first and the list second; m_dividerSizes relies on this order.
  m_divider->addWidget(m_tree);
  m_divider->addWidget(m_list);

  m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(m_buttons, &QDialogButtonBox::accepted, this, &CFileChooserDlg::accept);
  connect(m_buttons, &QDialogButtonBox::rejected, this, &CFileChooserDlg::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_toolBar);
  layout->addWidget(m_pathLabel);
  layout->addWidget(m_divider, 1);
  layout->addWidget(m_buttons);

  connect(m_tree, &CFolderTreeCtrl::FolderSelected, this, &CFileChooserDlg::OnFolderSelected);
  connect(m_list, &QTreeWidget::itemSelectionChanged, this, &CFileChooserDlg::UpdateOkButton);
  // Activating a file counts as pressing OK.
  connect(m_list, &CFileListCtrl::FileActivated, this, [this] {
    if (!m_folderMode) accept();
  });
}

void CFileChooserDlg::SetTitle(const QString& title) { setWindowTitle(title); }
void CFileChooserDlg::SetFilter(const QString& filter) { m_filter = filter.toStdString(); }
void CFileChooserDlg::SetFolderMode(bool folderMode) { m_folderMode = folderMode; }
void CFileChooserDlg::SetStartFolder(const std::string& folder) { m_startFolder = folder; }

void CFileChooserDlg::SetPrompts(const CChooserPrompts& prompts) {
  m_tree->SetPrompts(prompts);
  m_list->SetPrompts(prompts);
}

std::string CFileChooserDlg::CurrentFolder() const { return m_currentFolder; }
std::vector<std::string> CFileChooserDlg::ResultNames() const { return m_resultNames; }
std::string CFileChooserDlg::ChosenFolder() const { return m_chosenFolder; }

void CFileChooserDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A show event can come again while the dialog is in use, for example after it was minimised.
  // The flag keeps that from discarding the user's place and selection.
  if (!m_open) {
    m_open = true;
    Open();
  }
}

// Both accept and reject end here, so either way of closing clears the flag.
void CFileChooserDlg::done(int result) {
  m_open = false;  // showing it again starts afresh
  QDialog::done(result);
}

void CFileChooserDlg::Open() {
  m_resultNames.clear();
  m_chosenFolder.clear();
  m_toolBar->setVisible(!m_folderMode);
  // Set before OnFolderSelected is called below, which looks at the mode to decide whether to fill
  // the list.
  m_viewMode = m_folderMode ? TreeOnly : TreeAndList;
  m_tree->show();
  m_list->setVisible(!m_folderMode);
  int half = std::max(m_divider->height() / 2, 100);
  m_dividerSizes = {half, half};
  m_divider->setSizes(m_dividerSizes);
  for (QAction* action : m_modes->actions()) action->setChecked(action->data().toInt() == m_viewMode);

  m_tree->Reset();
  // Signals are held back so that selecting the path does not run OnFolderSelected through the
  // connection; it is called once by hand afterwards.
  m_tree->blockSignals(true);
  m_tree->SelectPath(m_startFolder.empty() ? QDir::homePath().toStdString() : m_startFolder);
  m_tree->blockSignals(false);
  // Takes the path back from the tree, so the label and list show what was really selected, even
  // if that differs from the requested folder.
  OnFolderSelected(QString::fromStdString(m_tree->SelectedPath()));
  m_tree->setFocus();
}

void CFileChooserDlg::OnFolderSelected(const QString& path) {
  m_currentFolder = path.toStdString();
  m_pathLabel->setText(path);
  if (m_viewMode != TreeOnly) m_list->Fill(m_currentFolder, m_filter);
  UpdateOkButton();
}

void CFileChooserDlg::SetViewMode(int mode) {
  if (m_folderMode || mode == m_viewMode || mode < TreeAndList || mode > ListOnly) return;
  // The sizes must be read before a pane is hidden, because the splitter reports 0 for a hidden
  // one.
  if (m_viewMode == TreeAndList) m_dividerSizes = m_divider->sizes();
  // Kept because the refill below depends on the mode being left: a list that was hidden still
  // shows the folder of an earlier time.
  int previous = m_viewMode;
  m_viewMode = mode;
  m_tree->setVisible(mode != ListOnly);
  m_list->setVisible(mode != TreeOnly);
  if (mode == TreeAndList) m_divider->setSizes(m_dividerSizes);
  // The list does not follow the tree while it is hidden.
  if (previous == TreeOnly) m_list->Fill(m_currentFolder, m_filter);
  // The mode can also be set from code without a click, so the buttons are brought in line here.
  for (QAction* action : m_modes->actions()) action->setChecked(action->data().toInt() == mode);
  UpdateOkButton();
}

void CFileChooserDlg::UpdateOkButton() {
  // Folder mode refuses the root. Otherwise a selection counts only while the list is shown;
  // isVisibleTo asks about the list's own state, whether or not the dialog is on screen yet.
  bool ok = m_folderMode ? m_currentFolder != "/" : m_list->isVisibleTo(this) && !m_list->selectedItems().isEmpty();
  m_buttons->button(QDialogButtonBox::Ok)->setEnabled(ok);
}

void CFileChooserDlg::accept() {
  if (m_folderMode) {
    // Drops the last character without looking at it, so m_currentFolder must end with "/":
    // "/data/films/" becomes "/data/films".
    m_chosenFolder = m_currentFolder.substr(0, m_currentFolder.size() - 1);  // "/" gives ""
  } else {
    // A hidden list may still hold a selection the user cannot see, so it yields no names.
    m_resultNames = m_list->isVisibleTo(this) ? m_list->SelectedNames() : std::vector<std::string>{};
  }
  QDialog::accept();
}
