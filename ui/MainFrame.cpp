/*
 * Builds the main window around one CBrindleView and passes on what the user does in menus, tool
 * bar, shortcuts, drops and further copies of the program. Many of the commands are actions taken
 * from the view, and some of them appear in both a menu and the tool bar. The title and the
 * connect button follow the view's StateChanged signal through UpdateState, while the status bar
 * is refreshed by a timer. Files and links that arrive by a drop or from another copy are opened
 * from the event loop, after the handler has returned.
 */
#include "ui/MainFrame.h"

#include <optional>

#include <QAction>
#include <QLabel>
#include <QStatusBar>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QMenuBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QToolBar>
#include <QUrl>

#include "shell/BrindleApp.h"
#include "shell/BrindleDoc.h"
#include "app/MessageLog.h"
#include "app/StringTable.h"
#include "app/SettingsStore.h"
#include "dht/DhtService.h"
#include "downloads/DownloadList.h"
#include "net/Network.h"
#include "net/TransferLock.h"
#include "peer/PeerSession.h"
#include "platform/Locks.h"
#include "tracker/TorrentHub.h"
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
  // The view comes first because CreateMenus and CreateToolBar take their actions from it.
  m_view = new CBrindleView(document, this);
  setCentralWidget(m_view);
  CreateMenus();
  CreateToolBar();
  CreateShortcuts();
  CreateStatusBar();
  connect(m_view, &CBrindleView::StateChanged, this, &CMainFrame::UpdateState);
  // Without an instance, or with a negative descriptor, the window simply does not listen for
  // other copies.
  if (m_instance && m_instance->Fd() >= 0) {
    m_instanceNotifier = new QSocketNotifier(m_instance->Fd(), QSocketNotifier::Read, this);
    connect(m_instanceNotifier, &QSocketNotifier::activated, this, &CMainFrame::ReceiveFromOtherCopies);
  }
  setAcceptDrops(true);
  resize(760, 520);
  // Has to follow CreateToolBar, which makes the connect button that UpdateState fills in.
  UpdateState();
}

void CMainFrame::CreateMenus() {
  QMenu* view = menuBar()->addMenu(QStringLiteral("View"));
  for (int command : {CBrindleView::kDownloads, CBrindleView::kTraffics, CBrindleView::kLog})
    view->addAction(m_view->Action(command));
  view->addSeparator();
  view->addAction(m_view->Action(CBrindleView::kTableView));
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
  // The view brings its commands up to date just before either menu is seen.
  for (QMenu* menu : {view, tools}) connect(menu, &QMenu::aboutToShow, m_view, &CBrindleView::UpdateCommands);
}

void CMainFrame::CreateToolBar() {
  QToolBar* bar = addToolBar(QStringLiteral("Commands"));
  bar->setObjectName(QStringLiteral("Commands"));
  bar->setMovable(false);
  bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  // Open comes first, as on every desktop program that opens files.
  QAction* open = m_view->Action(CBrindleView::kOpenForLeeching);
  // The bar shows icons only, so the tool tip is where the command's name can be read.
  open->setToolTip(open->text());
  bar->addAction(open);
  // Each command goes with the number of the string used as its tool tip.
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
  // Made without text or icon: UpdateState sets both, at the end of the constructor and at each
  // change of state.
  m_connectButton = bar->addAction(QString());
  m_connectButton->setObjectName(QStringLiteral("ConnectButton"));
  connect(m_connectButton, &QAction::triggered, this, [this] {
    // Chosen from the network's state at the click, not from the label, which dates from the last
    // UpdateState.
    m_view->OnCommand(Network.IsRunning() ? CBrindleView::kDisconnect : CBrindleView::kConnect);
  });
}

void CMainFrame::CreateShortcuts() {
  auto* open = new QAction(QStringLiteral("Open"), this);
  open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  connect(open, &QAction::triggered, this, &CMainFrame::OpenDocument);
  auto* quit = new QAction(QStringLiteral("Exit"), this);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Goes through close, so closeEvent can still ask about running downloads.
  connect(quit, &QAction::triggered, this, &QWidget::close);
  auto* help = new QAction(Res(65002), this);
  help->setShortcut(QKeySequence::HelpContents);
  connect(help, &QAction::triggered, this, &CMainFrame::ShowHelp);
  // A shortcut works only when its action belongs to a widget, and these three are in no menu or
  // bar.
  addActions({open, quit, help});
}

namespace {

// The number of nodes in the DHT's routing table; nothing while the DHT does not run. The one
// place the status bar asks.
std::optional<size_t> DhtNodeCount() {
  if (!Dht.IsRunning()) return std::nullopt;
  return Dht.NodeCount();
}

} // namespace

void CMainFrame::CreateStatusBar() {
  auto add = [this](const char* name) {
    auto* label = new QLabel(this);
    label->setObjectName(QString::fromLatin1(name));
    // Permanent widgets are not covered by the status bar's passing messages.
    statusBar()->addPermanentWidget(label);
    return label;
  };
  m_statusRates = add("StatusRates");
  m_statusPeers = add("StatusPeers");
  m_statusDht = add("StatusDht");
  m_statusFree = add("StatusFree");
  m_statusTimer = new QTimer(this);
  connect(m_statusTimer, &QTimer::timeout, this, &CMainFrame::UpdateStatusBar);
  m_statusTimer->start(1000);
  // Fills the labels now instead of leaving them empty until the timer's first tick a second
  // later.
  UpdateStatusBar();
}

void CMainFrame::UpdateStatusBar() {
  uint64_t down = DownloadList.m_downloadSpeed.load(), up = 0;
  size_t peers = 0;
  {
    // The sessions are read under the transfer lock, but the wait for it is limited so that the
    // window stays responsive. When the lock is not obtained, the loop is skipped and this round
    // counts no upload and no peers.
    platform::TimedHold hold(TransferLock(), 20);
    if (hold) {
      for (CPeerSession* session : TorrentHub.Sessions()) {
        // Measured first, so that the rate read on the next line is the current one.
        session->MeasureRates();
        up += session->m_outMeter.rate;
        if (session->IsOnline()) ++peers;
      }
    }
  }
  // Speeds are handed over in bits: 125000 bytes become 1000000.
  auto rate = [](uint64_t bytes) { return QString::fromStdString(Settings.FormatVolume(bytes * 8, false, true)); };
  m_statusRates->setText(QStringLiteral("Down %1   Up %2").arg(rate(down), rate(up)));
  m_statusPeers->setText(QStringLiteral("Peers: %1").arg(peers));
  const std::optional<size_t> nodes = DhtNodeCount();
  // The label disappears while the DHT does not run, so a shown 0 means that it runs without
  // nodes.
  m_statusDht->setVisible(nodes.has_value());
  if (nodes) m_statusDht->setText(QStringLiteral("DHT: %1 nodes").arg(*nodes));
  const std::optional<uint64_t> free = platform::FreeDiskSpace(Settings.General.DownloadPath.Get());
  // When the free space cannot be found out, the label is emptied and no old figure stays behind.
  m_statusFree->setText(free ? QStringLiteral("Free: %1").arg(QString::fromStdString(Settings.FormatVolume(*free)))
                             : QString());
}

void CMainFrame::UpdateState() {
  setWindowTitle(QStringLiteral("Brindle - ") + m_view->ModeTitle());
  const bool running = Network.IsRunning();
  // The label names what a click would do, not the present state.
  m_connectButton->setText(Res(running ? 65034 : 65037));
  m_connectButton->setToolTip(m_connectButton->text());
  m_connectButton->setIcon(style()->standardIcon(running ? QStyle::SP_BrowserStop : QStyle::SP_DriveNetIcon));
}

void CMainFrame::OpenDocument() {
  const std::vector<std::string> paths = ModalHooks().chooseFiles(this, QStringLiteral("Open"), QStringLiteral("*.Torrent"));
  m_view->OpenTorrents(paths);
  m_document.m_modified = true;
}

void CMainFrame::OpenMagnetLink() {
  const std::string text = ModalHooks().askText(this, QStringLiteral("Open Magnet Link"), QStringLiteral("Magnet link:"));
  // An empty answer ends here, before the document is touched or marked as modified.
  if (text.empty()) return;
  std::string error;
  if (!m_document.OpenMagnetLink(text, &error))
    ModalHooks().warn(this, QStringLiteral("The text %1.").arg(QString::fromStdString(error)));
  m_document.m_modified = true;
  // Shows the result in the list at once.
  m_view->DownloadsCtrl()->Refresh();
}

void CMainFrame::ReceiveFromOtherCopies() {
  if (!m_instance) return;
  bool any = false;
  std::vector<std::string> paths;
  for (const auto& args : m_instance->Receive()) {
    // Set for a message without paths too: starting the program again with no file still brings
    // this window forward.
    any = true;
    for (const std::string& path : args)
      if (!path.empty()) paths.push_back(path);
  }
  if (!any) return;
  // A copy started again brings this window to the front, as with a single-window program.
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
  // Opened from the event loop: a box about a bad file never opens inside the socket's handler.
  QTimer::singleShot(0, this, [this, paths] {
    // paths is a copy, as ReceiveFromOtherCopies has returned by now. The window is the timer's
    // context object, so the call is dropped if the window is destroyed first.
    m_view->OpenTorrents(paths);
    m_document.m_modified = true;
  });
}

// Sorts a drop into torrent files and magnet links and leaves out the rest. The drag handlers and
// dropEvent share it, so what is accepted while dragging is judged by the same rules as what is
// opened.
CMainFrame::Dropped CMainFrame::ReadDrop(const QMimeData& data) {
  Dropped dropped;
  for (const QUrl& url : data.urls()) {
    // Only files on this computer count: a web address ending in ".torrent" is passed over. The
    // case of the ending does not matter.
    if (url.isLocalFile() && url.toLocalFile().endsWith(QStringLiteral(".torrent"), Qt::CaseInsensitive))
      dropped.torrents.push_back(url.toLocalFile().toStdString());
    else if (url.scheme() == QStringLiteral("magnet") && CBrindleView::CanOpenMagnetLinks())
      dropped.magnets.push_back(url.toString().toStdString());
  }
  // Text is looked at only when there are no URLs, so a link that the source offers in both forms
  // is not taken twice.
  if (data.urls().isEmpty() && data.hasText() && CBrindleView::CanOpenMagnetLinks()) {
    for (const QString& line : data.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      // Trimming also removes the "\r" of lines that end in "\r\n", which the split at "\n" leaves
      // behind.
      const QString link = line.trimmed();
      if (link.startsWith(QStringLiteral("magnet:?"), Qt::CaseInsensitive)) dropped.magnets.push_back(link.toStdString());
    }
  }
  return dropped;
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData() && !ReadDrop(*event->mimeData()).Empty()) event->acceptProposedAction();
}

// Each move is answered by the same test as the entry.
void CMainFrame::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData() && !ReadDrop(*event->mimeData()).Empty()) event->acceptProposedAction();
}

void CMainFrame::dropEvent(QDropEvent* event) {
  if (!event->mimeData()) return;
  // Copied out now: the mime data belongs to the drag and may be gone when the timer below fires.
  const Dropped dropped = ReadDrop(*event->mimeData());
  if (dropped.Empty()) return;
  event->acceptProposedAction();
  // The drag source waits for the drop to end: the torrents open once it has.
  QTimer::singleShot(0, this, [this, dropped] {
    if (!dropped.torrents.empty()) m_view->OpenTorrents(dropped.torrents);
    if (!dropped.magnets.empty()) m_view->OpenMagnetLinks(dropped.magnets);
    m_document.m_modified = true;
  });
}

void CMainFrame::CloseWithoutAsking() {
  // Set before close, because closeEvent runs inside that call and reads the flag.
  m_closeWithoutAsking = true;
  close();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // The flag is tested first, so CloseWithoutAsking shows no box, and with no transfers running
  // the user is not asked either.
  if (!m_closeWithoutAsking && CBrindleView::TransfersRunning() &&
      !ModalHooks().askYesNo(this, QStringLiteral("Downloads are running. Quit Brindle anyway?\n\n"
                                                  "They go on from where they are when Brindle starts again."))) {
    // Ignoring the event keeps the window open.
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

void CMainFrame::OnLogMessage(int type, const std::string& text) { m_view->OnLogMessage(type, text); }

// Looks beside the program first, then in the documentation folder of an installed tree: for
// "/usr/bin" that is "/usr/bin/../share/doc/brindle/Brindle.htm". An empty result means neither
// exists, and ShowHelpPage reports it.
std::string CMainFrame::HelpFilePath(const std::string& folder) {
  for (const std::string& candidate : {folder + "/Brindle.htm", folder + "/../share/doc/brindle/Brindle.htm"})
    if (platform::FileExists(candidate)) return candidate;
  return {};
}

bool CMainFrame::ShowHelp() { return ShowHelpPage(HelpFilePath(platform::FolderOf(CBrindleApp::ProgramPath()))); }

// Returns true only if the page was handed to a browser; each failure is told to the user before
// false is returned.
bool CMainFrame::ShowHelpPage(const std::string& path) {
  if (path.empty()) {
    Log.Message(MSG_ERROR, "The help page Brindle.htm is not installed beside the program.");
    ModalHooks().warn(this, QStringLiteral("The help page Brindle.htm is not installed beside the program."));
    return false;
  }
  // fromLocalFile takes the path literally, so a "#" in a folder name is not read as the start of
  // a fragment; the real fragment is therefore set separately.
  QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
  url.setFragment(QStringLiteral("Main_Contents"));
  if (ModalHooks().openUrl(url)) return true;
  // Without a desktop browser the user can still open the page by hand.
  ModalHooks().warn(this, QStringLiteral("No web browser could open the help. The help is the file\n\n") +
                              QString::fromStdString(path));
  return false;
}
