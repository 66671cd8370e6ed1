/*
 * Puts four settings pages into tabs above an OK/Cancel box and guards the write-back. OK makes
 * two passes over the pages in tab order, first FindInvalid and then Apply, so a bad value on the
 * last page leaves the earlier ones unwritten too. The first pass stops at the first bad control,
 * so a second one is reported at the next OK.
 */
#include "ui/OptPropSheet.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ui/OptBandwidthPage.h"
#include "ui/ModalHooks.h"
#include "ui/OptGeneralPage.h"
#include "ui/OptRemotePage.h"
#include "ui/OptTorrentPage.h"
#include "ui/SpinEdit.h"

COptPropSheet::COptPropSheet(const QString& caption, QWidget* parent) : QDialog(parent) {
  setWindowTitle(caption);
  m_tabs = new QTabWidget(this);
  m_general = new COptGeneralPage(m_tabs);
  m_bandwidth = new COptBandwidthPage(m_tabs);
  m_torrent = new COptTorrentPage(m_tabs);
  m_remote = new COptRemotePage(m_tabs);
  m_tabs->addTab(m_general, QStringLiteral("General"));
  m_tabs->addTab(m_bandwidth, QStringLiteral("Connection"));
  m_tabs->addTab(m_torrent, QStringLiteral("BitTorrent"));
  m_tabs->addTab(m_remote, QStringLiteral("Remote"));
  m_tabs->setCurrentIndex(0);

  m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(m_buttons, &QDialogButtonBox::accepted, this, &COptPropSheet::accept);
  connect(m_buttons, &QDialogButtonBox::rejected, this, &COptPropSheet::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tabs);
  layout->addWidget(m_buttons);
  resize(480, 420);
}

void COptPropSheet::accept() {
  COptPage* const pages[] = {m_general, m_bandwidth, m_torrent, m_remote};
  for (COptPage* page : pages) {
    QString message;
    QWidget* bad = page->FindInvalid(message);
    if (!bad) continue;
    // The page comes forward before the message opens, so the user sees the value it is about.
    m_tabs->setCurrentWidget(page);
    ModalHooks().warn(this, message);
    bad->setFocus(Qt::OtherFocusReason);
    // The next key typed replaces the selected number; other controls, such as the DHT bootstrap
    // line, only get the focus.
    if (auto* spin = qobject_cast<CSpinEdit*>(bad)) spin->selectAll();
    return;
  }
  for (COptPage* page : pages) page->Apply();
  QDialog::accept();
}
