/*
 * Shows a torrent's files as a tree of check boxes and reports which ones are ticked. The
 * constructor builds the rows from the paths in the torrent and keeps one pointer per file in
 * m_items, at the file's own index. The ticks live in the rows themselves: Wanted reads them back,
 * and UpdateSummary uses Wanted to rewrite the totals and to switch the OK button. A changed row
 * reaches UpdateSummary through itemChanged, which is connected after the tree is filled.
 */
#include "ui/FileChoiceDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>

#include "app/SettingsStore.h"
#include "meta/TorrentMeta.h"

namespace {
constexpr int kIndexRole = Qt::UserRole + 1;

QString Volume(uint64_t bytes) { return QString::fromStdString(Settings.FormatVolume(bytes)); }
} // namespace

// Holds a reference to torrent, not a copy. UpdateSummary reads file sizes through it later, so
// the torrent must outlive the dialog and its file list must keep its length and order.
CFileChoiceDlg::CFileChoiceDlg(const CTorrentMeta& torrent, const QString& downloadFolder, QWidget* parent)
    : QDialog(parent), m_torrent(torrent), m_tree(new QTreeWidget(this)), m_summary(new QLabel(this)) {
  setWindowTitle(QStringLiteral("Choose Files to Download"));
  m_tree->setColumnCount(2);
  m_tree->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size")});
  m_tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  m_tree->header()->setStretchLastSection(false);

  // Folders from the paths (the first component is the torrent's own folder).
  std::map<QString, QTreeWidgetItem*> folders;
  // Sized for the whole torrent up front, so that skipping a padding file leaves a null in its
  // place and does not shift the indices after it.
  m_items.assign(torrent.m_files.size(), nullptr);
  for (size_t i = 0; i < torrent.m_files.size(); ++i) {
    const CTorrentFile& file = torrent.m_files[i];
    if (file.IsPadding()) continue;
    const QStringList parts = QString::fromStdString(file.m_path).split(QLatin1Char('\\'));
    QTreeWidgetItem* parent = nullptr;
    QString key;
    for (int k = 0; k + 1 < parts.size(); ++k) {
      // The key is the whole path so far, so equal folder names under different parents stay
      // apart: "Show\Extras\a.avi" uses the keys "Show\" and "Show\Extras\".
      key += parts[k] + QLatin1Char('\\');
      auto found = folders.find(key);
      if (found == folders.end()) {
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
        item->setText(0, parts[k]);
        // With auto-tristate a folder's box follows its children, and ticking the folder passes
        // the tick down to them.
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
        // Set while the folder has no children yet; later it would overwrite the ticks taken from
        // m_skipped.
        item->setCheckState(0, Qt::Checked);
        item->setExpanded(true);
        found = folders.emplace(key, item).first;
      }
      parent = found->second;
    }
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_tree);
    item->setText(0, parts.back());
    item->setText(1, Volume(file.m_size));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    item->setData(0, kIndexRole, static_cast<qulonglong>(i));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, file.m_skipped ? Qt::Unchecked : Qt::Checked);
    m_items[i] = item;
  }
  m_tree->resizeColumnToContents(1);
  connect(m_tree, &QTreeWidget::itemChanged, this, [this] { UpdateSummary(); });

  auto* all = new QPushButton(QStringLiteral("All"), this);
  auto* none = new QPushButton(QStringLiteral("None"), this);
  connect(all, &QPushButton::clicked, this, [this] { SetAll(true); });
  connect(none, &QPushButton::clicked, this, [this] { SetAll(false); });
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  m_ok = buttons->button(QDialogButtonBox::Ok);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* choice = new QHBoxLayout;
  choice->addWidget(all);
  choice->addWidget(none);
  choice->addWidget(m_summary, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tree, 1);
  layout->addLayout(choice);
  auto* folder = new QLabel(QStringLiteral("Download folder: %1").arg(downloadFolder), this);
  folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(folder);
  layout->addWidget(buttons);
  resize(480, 360);
  UpdateSummary();
}

std::vector<bool> CFileChoiceDlg::Wanted() const {
  // Padding has no row to ask, so its flag keeps this initial true.
  std::vector<bool> wanted(m_items.size(), true);
  for (size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i]) wanted[i] = m_items[i]->checkState(0) == Qt::Checked;
  return wanted;
}

void CFileChoiceDlg::SetAll(bool checked) {
  // Folder rows are not in m_items and need no call here, since their state is worked out from
  // their children.
  for (QTreeWidgetItem* item : m_items)
    if (item) item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
  UpdateSummary();
}

void CFileChoiceDlg::SetFileChecked(size_t index, bool checked) {
  if (index < m_items.size() && m_items[index]) m_items[index]->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
  UpdateSummary();
}

QString CFileChoiceDlg::SummaryText() const { return m_summary->text(); }

void CFileChoiceDlg::UpdateSummary() {
  uint64_t chosen = 0, total = 0;
  int files = 0, all = 0;
  const std::vector<bool> wanted = Wanted();
  for (size_t i = 0; i < m_items.size(); ++i) {
    // Padding counts neither as a file nor towards the total size.
    if (!m_items[i]) continue;
    ++all;
    total += m_torrent.m_files[i].m_size;
    if (wanted[i]) {
      ++files;
      chosen += m_torrent.m_files[i].m_size;
    }
  }
  // The two sizes go in with one arg call, after the two counts. With 2 of 5 files ticked the text
  // begins "2 of 5 files".
  m_summary->setText(QStringLiteral("%1 of %2 files, %3 of %4").arg(files).arg(all).arg(Volume(chosen), Volume(total)));
  // Nothing chosen is nothing to download.
  if (m_ok) m_ok->setEnabled(files > 0);
}
