#include "ui/MainFrame.h"

#include <QAction>
#include <QMenuBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QToolBar>
#include <QUrl>

#include "app/BrindleApp.h"
#include "app/BrindleDoc.h"
#include "app/MessageLog.h"
#include "app/StringTable.h"
#include "net/Network.h"
#include "platform/FileUtil.h"
#include "platform/SingleInstance.h"
#include "ui/BrindleView.h"
#include "ui/DownloadsCtrl.h"
#include "ui/ModalHooks.h"

namespace {

QString Res(unsigned number) { return QString::fromStdString(std::string(LoadStringRes(number))); }

} // namespace

CMainFrame::CMainFrame(CBrindleDoc& document, platform::SingleInstance* instance, QWidget* parent)
    : QMainWindow(parent), m_document(document), m_instance(instance) {
  setObjectName(QStringLiteral("Brindle"));
  m_view = new CBrindleView(document, this);
  setCentralWidget(m_view);
  CreateMenus();
  CreateToolBar();
  CreateShortcuts();
  connect(m_view, &CBrindleView::StateChanged, this, &CMainFrame::UpdateState);
  if (m_instance && m_instance->Fd() >= 0) {
    m_instanceNotifier = new QSocketNotifier(m_instance->Fd(), QSocketNotifier::Read, this);
    connect(m_instanceNotifier, &QSocketNotifier::activated, this, &CMainFrame::ReceiveFromOtherCopies);
  }
  resize(760, 520);
  UpdateState();
}

void CMainFrame::CreateMenus() {
  QMenu* view = menuBar()->addMenu(QStringLiteral("View"));
  for (int command : {CBrindleView::kDownloads, CBrindleView::kTraffics, CBrindleView::kLog})
    view->addAction(m_view->Action(command));
  QMenu* tools = menuBar()->addMenu(QStringLiteral("Tools"));
  tools->addAction(m_view->Action(CBrindleView::kOpenForLeeching));
  tools->addAction(m_view->Action(CBrindleView::kOpenForSeeding));
  QAction* magnet = tools->addAction(QStringLiteral("Open Magnet Link..."));
  magnet->setObjectName(QStringLiteral("OpenMagnetLink"));
  connect(magnet, &QAction::triggered, this, &CMainFrame::OpenMagnetLink);
  tools->addSeparator();
  tools->addAction(m_view->Action(CBrindleView::kDisconnect));
  tools->addAction(m_view->Action(CBrindleView::kConnect));
  tools->addSeparator();
  tools->addAction(m_view->Action(CBrindleView::kOptions));
  tools->addAction(m_view->Action(CBrindleView::kAbout));
  for (QMenu* menu : {view, tools}) connect(menu, &QMenu::aboutToShow, m_view, &CBrindleView::UpdateCommands);
}

void CMainFrame::CreateToolBar() {
  QToolBar* bar = addToolBar(QStringLiteral("Commands"));
  bar->setObjectName(QStringLiteral("Commands"));
  bar->setMovable(false);
  bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  const std::pair<int, unsigned> buttons[] = {
      {CBrindleView::kDownloads, 65004}, {CBrindleView::kTraffics, 65005}, {CBrindleView::kPasteTorrent, 65006}};
  for (const auto& [command, tip] : buttons) {
    QAction* action = m_view->Action(command);
    action->setToolTip(Res(tip));
    bar->addAction(action);
  }
  bar->addSeparator();
  QAction* about = m_view->Action(CBrindleView::kAbout);
  about->setToolTip(Res(65007));
  bar->addAction(about);
  QAction* help = bar->addAction(style()->standardIcon(QStyle::SP_DialogHelpButton), Res(65002));
  connect(help, &QAction::triggered, this, &CMainFrame::ShowHelp);
  // The connect button: Disconnect while the network runs, else Connect.
  bar->addSeparator();
  m_connectButton = bar->addAction(QString());
  m_connectButton->setObjectName(QStringLiteral("ConnectButton"));
  connect(m_connectButton, &QAction::triggered, this, [this] {
    m_view->OnCommand(Network.IsRunning() ? CBrindleView::kDisconnect : CBrindleView::kConnect);
  });
}

void CMainFrame::CreateShortcuts() {
  auto* open = new QAction(QStringLiteral("Open"), this);
  open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  connect(open, &QAction::triggered, this, &CMainFrame::OpenDocument);
  auto* quit = new QAction(QStringLiteral("Exit"), this);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit, &QAction::triggered, this, &QWidget::close);
  auto* help = new QAction(Res(65002), this);
  help->setShortcut(QKeySequence::HelpContents);
  connect(help, &QAction::triggered, this, &CMainFrame::ShowHelp);
  addActions({open, quit, help});
}

void CMainFrame::UpdateState() {
  setWindowTitle(QStringLiteral("Brindle - ") + m_view->ModeTitle());
  const bool running = Network.IsRunning();
  m_connectButton->setText(Res(running ? 65034 : 65037));
  m_connectButton->setToolTip(m_connectButton->text());
  m_connectButton->setIcon(style()->standardIcon(running ? QStyle::SP_BrowserStop : QStyle::SP_DriveNetIcon));
}

void CMainFrame::OpenDocument() {
  const std::vector<std::string> paths = ModalHooks().chooseFiles(this, QStringLiteral("Open"), QStringLiteral("*.Torrent"));
  for (const std::string& path : paths) m_document.OnOpenDocument(path);
  m_view->DownloadsCtrl()->Refresh();
}

void CMainFrame::OpenMagnetLink() {
  const std::string text = ModalHooks().askText(this, QStringLiteral("Open Magnet Link"), QStringLiteral("Magnet link:"));
  if (text.empty()) return;
  std::string error;
  if (!m_document.OpenMagnetLink(text, &error))
    ModalHooks().warn(this, QStringLiteral("The text %1.").arg(QString::fromStdString(error)));
  m_document.m_modified = true;
  m_view->DownloadsCtrl()->Refresh();
}

void CMainFrame::ReceiveFromOtherCopies() {
  if (!m_instance) return;
  bool any = false;
  for (const auto& args : m_instance->Receive()) {
    any = true;
    for (const std::string& path : args)
      if (!path.empty()) m_document.OnOpenDocument(path);
  }
  if (!any) return;
  // A copy started again brings this window to the front, as with a single-window program.
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
  m_view->DownloadsCtrl()->Refresh();
}

void CMainFrame::OnLogMessage(int type, const std::string& text) { m_view->OnLogMessage(type, text); }

std::string CMainFrame::HelpFilePath(const std::string& folder) {
  for (const std::string& candidate : {folder + "/Brindle.htm", folder + "/../share/doc/brindle/Brindle.htm"})
    if (platform::FileExists(candidate)) return candidate;
  return {};
}

bool CMainFrame::ShowHelp() {
  const std::string path = HelpFilePath(platform::FolderOf(CBrindleApp::ProgramPath()));
  if (path.empty()) {
    Log.Message(MSG_ERROR, "The help page Brindle.htm is not installed beside the program.");
    return false;
  }
  QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
  url.setFragment(QStringLiteral("Main_Contents"));
  return ModalHooks().openUrl(url);
}
