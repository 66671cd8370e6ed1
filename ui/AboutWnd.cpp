/*
 * Shows the program's name, version and a short description as centred labels, filled once in the
 * constructor; later changes to the application's texts do not reach an open panel.
 */
#include "ui/AboutWnd.h"

#include <QLabel>
#include <QVBoxLayout>

#include "shell/BrindleApp.h"
#include "app/VersionInfo.h"

CAboutWnd::CAboutWnd(QWidget* parent) : QWidget(parent) {
  auto* name = new QLabel(QStringLiteral("Brindle"), this);
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 2);
  big.setBold(true);
  name->setFont(big);
  name->setAlignment(Qt::AlignCenter);

  // Before start-up has composed them (tests), the build's own texts.
  std::string version = theApp.m_versionText.empty() ? ProgramVersionText() : theApp.m_versionText;
  // Tests the version text, not the build text, so both halves of the line come from the same
  // source.
  std::string build = theApp.m_versionText.empty() ? ProgramBuildText() : theApp.m_buildText;
  auto* versionLine = new QLabel(QStringLiteral("Version ") + QString::fromStdString(version + build), this);
  versionLine->setAlignment(Qt::AlignCenter);
  versionLine->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* about = new QLabel(QStringLiteral("A BitTorrent client"), this);
  about->setAlignment(Qt::AlignCenter);

  auto* layout = new QVBoxLayout(this);
  // With stretches of 1 above and 2 below, a third of the spare height lies above the labels.
  layout->addStretch(1);
  layout->addWidget(name);
  layout->addWidget(versionLine);
  layout->addWidget(about);
  layout->addStretch(2);
}
