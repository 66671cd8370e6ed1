/*
 * Fills the general options page with controls whose load and store steps are registered as
 * COptPage fields. The user agent and the rate unit each share a remembered value between their
 * two steps, so an untouched control leaves its setting alone. A new temporary folder is also
 * refused while an unfinished download has its data in the current one.
 */
#include "ui/OptGeneralPage.h"

#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"
#include "platform/Locks.h"
#include "ui/ModalHooks.h"

COptGeneralPage::COptGeneralPage(QWidget* parent) : COptPage(parent) {
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(1, 1);

  m_userAgent = new QLineEdit(this);
  AddLabel(grid, 0, QStringLiteral("User Agent "))->setBuddy(m_userAgent);
  grid->addWidget(m_userAgent, 0, 1, 1, 2);
  // Holds the text as loaded. What is shown comes from MakeUserAgent(), not straight from the
  // setting, so without the comparison in the store step merely pressing OK would save the
  // generated text.
  auto shownAgent = std::make_shared<QString>();
  AddField({[this, shownAgent] {
              *shownAgent = ToQString(CSettingsStore::MakeUserAgent(Settings.General.User_Agent.Get()));
              m_userAgent->setText(*shownAgent);
            },
            {},
            [this, shownAgent] {
              if (m_userAgent->text() != *shownAgent) Settings.General.User_Agent = m_userAgent->text().toStdString();
            }});

  m_rateUnit = new QComboBox(this);
  m_rateUnit->addItems({QStringLiteral("bits/s"), QStringLiteral("bytes/s"), QStringLiteral("b/s"), QStringLiteral("B/s"),
                        QStringLiteral("Kb/s"), QStringLiteral("KB/s"), QStringLiteral("Mb/s"), QStringLiteral("MB/s")});
  AddLabel(grid, 1, QStringLiteral("Rate Unit"))->setBuddy(m_rateUnit);
  grid->addWidget(m_rateUnit, 1, 1, Qt::AlignLeft);
  // The list position packs two settings: the odd entries set RIB, and half the position is
  // RatesUnit. "KB/s" is entry 5, so RIB is true and RatesUnit is 2; loading computes 1 + 2 * 2 =
  // 5.
  auto shownUnit = std::make_shared<int>(-1);
  AddField({[this, shownUnit] {
              // A stored unit the list does not hold selects nothing and is kept unless the user picks one.
              uint32_t index = (Settings.General.RIB ? 1u : 0u) + 2u * Settings.General.RatesUnit;
              *shownUnit = index < static_cast<uint32_t>(m_rateUnit->count()) ? static_cast<int>(index) : -1;
              m_rateUnit->setCurrentIndex(*shownUnit);
            },
            {},
            [this, shownUnit] {
              int index = m_rateUnit->currentIndex();
              if (index < 0 || index == *shownUnit) return;
              Settings.General.RIB = index % 2 != 0;
              Settings.General.RatesUnit = static_cast<uint32_t>(index / 2);
            }});

  grid->addWidget(AddCheck(QStringLiteral("Keep Alive"), Settings.General.KeepAlive), 2, 1, 1, 2);

  AddFolder(grid, 3, QStringLiteral("Download Folder"), Settings.General.DownloadPath);
  // The callback runs after a folder has been chosen and found writable; returning false keeps the
  // folder shown before.
  AddFolder(grid, 5, QStringLiteral("Temporary Folder"), Settings.General.TempPath, [this](const std::string&) {
    if (!TempFolderInUse()) return true;
    ModalHooks().warn(this, QStringLiteral("Downloads in the list keep their unfinished data in the temporary "
                                                  "folder. Remove them or let them complete before choosing another "
                                                  "temporary folder."));
    return false;
  });

  grid->addWidget(AddCheck(QStringLiteral("Debug"), Settings.Debug), 7, 0);
  grid->addWidget(AddCheck(QStringLiteral("Log File"), Settings.DebugLog), 7, 1);
  grid->setRowStretch(8, 1);
}

// Compares against the stored setting, not the folder just chosen. The match is textual, and
// completed downloads or those without a data path do not count.
bool COptGeneralPage::TempFolderInUse() {
  const std::string folder = Settings.General.TempPath.Get();
  // Held while the downloads' fields are read and released on return, so the warning box opens
  // without the lock.
  platform::TimedHold hold(TransferLock());
  for (CDownload* download : DownloadList.Snapshot())
    if (!download->IsCompleted() && !download->m_dataPath.empty() &&
        platform::FolderOf(download->m_dataPath) == folder)
      return true;
  return false;
}
