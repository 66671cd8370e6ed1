/*
 * Fills the main window's content area and carries out its commands. Actions and context menu
 * entries pass a command number to OnCommand, which acts on the downloads or switches the page and
 * then refreshes lists and action states. The download list and the table stay alive with the log
 * for the view's lifetime, while the other panels are created when shown and deleted on the next
 * switch; GetMode derives the current page from which of them exists. Downloads are shared with
 * the transfer code, so the code here walks them under the transfer lock and lets it go before
 * asking the user anything. Timers drive refreshing, completion notices and automatic deletion.
 */
#include "ui/BrindleView.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QStyle>
#include <QUrl>

#include "shell/BrindleDoc.h"
#include "app/SettingsStore.h"
#include "app/StringTable.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTransfer.h"
#include "downloads/PeerSource.h"
#include "meta/MagnetLink.h"
#include "net/Network.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "peer/UploadQueues.h"
#include "platform/FileUtil.h"
#include "platform/Locks.h"
#include "platform/Registry.h"
#include "ui/AboutWnd.h"
#include "ui/CommandIcons.h"
#include "ui/DownloadPropertyWnd.h"
#include "ui/DownloadRef.h"
#include "ui/DownloadsCtrl.h"
#include "ui/DownloadsTable.h"
#include "ui/LogWnd.h"
#include "ui/ModalHooks.h"
#include "ui/TrackerFiles.h"
#include "ui/TrackerInfo.h"
#include "ui/TrafficWnd.h"

namespace {

// Also the pace at which NotifyCompleted looks for downloads that have finished.
constexpr int kRefreshMs = 1000;
// Where the window keeps how it shows the downloads.
const char kWindowKey[] = "Software\\Tessary Software\\Brindle\\Window";
// The pass is repeated at this interval, besides the ones PostAutoDelete queues at once.
constexpr int kAutoDeleteMs = 10000;

QString Res(unsigned number) { return QString::fromStdString(std::string(LoadStringRes(number))); }

} // namespace

// The lists must exist before CreateActions, which attaches the Delete action to both, and the
// actions before SetTableView, which updates their states.
CBrindleView::CBrindleView(CBrindleDoc& document, QWidget* parent) : QWidget(parent), m_document(document) {
  m_downloads = new CDownloadsCtrl(this);
  m_table = new CDownloadsTable(this);
  m_table->hide();
  m_log = new CLogWnd(this);
  m_log->hide();
  connect(m_downloads, &CDownloadsCtrl::ContextMenuRequested, this, &CBrindleView::ShowContextMenu);
  connect(m_table, &CDownloadsTable::ContextMenuRequested, this, &CBrindleView::ShowContextMenu);
  connect(m_table, &CDownloadsTable::ColumnsChanged, this, &CBrindleView::SaveTableState);
  CreateActions();
  // A torrent of several files shows them before it is added.
  m_document.m_chooseFiles = [this](const CTorrentMeta& torrent, std::vector<bool>& wanted) {
    return ModalHooks().chooseTorrentFiles(this, torrent, wanted);
  };
  {
    auto& reg = platform::Registry::Instance();
    uint32_t table = 0, hidden = 0;
    // Read before the view mode: SetTableView saves both values, so in the other order the stored
    // column mask would be overwritten before it was read.
    if (reg.GetDword(platform::RegRoot::CurrentUser, kWindowKey, "HiddenColumns", hidden)) m_table->SetHiddenColumns(hidden);
    if (reg.GetDword(platform::RegRoot::CurrentUser, kWindowKey, "TableView", table)) SetTableView(table != 0);
  }

  // Asking the clipboard's owner every second would be a round trip each time: follow its changes.
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
    m_clipboardHasFiles = !ClipboardTorrentPaths().empty();
    m_actions[kPasteTorrent]->setEnabled(m_clipboardHasFiles);
  });
  // The signal reports later changes only, so what the clipboard holds at start is looked up once
  // here.
  m_clipboardHasFiles = !ClipboardTorrentPaths().empty();
  connect(&m_refreshTimer, &QTimer::timeout, this, &CBrindleView::OnTimerRefresh);
  connect(&m_autoDeleteTimer, &QTimer::timeout, this, &CBrindleView::OnTimerAutoDelete);
  setMinimumSize(320, 200);
  m_downloads->setFocus();
}

CBrindleView::~CBrindleView() {
  // The function set in the constructor captures this view, and the document is only referenced
  // here, so it must not keep a function that leads to a destroyed view.
  m_document.m_chooseFiles = nullptr;
  m_refreshTimer.stop();
  m_autoDeleteTimer.stop();
  DestroyOnDemand();
}

// ---------------------------------------------------------------------------------------------
// Commands

void CBrindleView::AddAction(int command, const char* text) {
  auto* action = new QAction(QString::fromUtf8(text), this);
  action->setData(command);
  // The number is captured by value, so the action needs nothing else to find its command.
  connect(action, &QAction::triggered, this, [this, command] { OnCommand(command); });
  m_actions[command] = action;
}

// Every command that UpdateCommands or the menu looks up in m_actions has to be added here first:
// indexing the map with an unknown number would yield a null action.
void CBrindleView::CreateActions() {
  AddAction(kDownloads, "Download");
  AddAction(kTraffics, "Traffics");
  AddAction(kLog, "Log ");
  AddAction(kOpenForLeeching, "Open Torrent(s) for Leeching");
  AddAction(kOpenForSeeding, "Open a Torrent for Seeding");
  AddAction(kDisconnect, "Disconnect");
  AddAction(kConnect, "Connect");
  AddAction(kOptions, "Options");
  AddAction(kAbout, "About Brindle...");
  AddAction(kDelete, "Delete");
  AddAction(kResume, "Resume");
  AddAction(kPause, "Pause");
  AddAction(kGetSources, "Get sources");
  AddAction(kDeleteCompleted, "Delete Completed");
  AddAction(kAutoDelete, "Auto Delete");
  AddAction(kDisconnectSources, "Disconnect");
  AddAction(kDeleteSources, "Delete Source(s)");
  AddAction(kPasteTorrent, "Paste Torrent");
  AddAction(kConnectSources, "Connect");
  AddAction(kMoveUp, "Move Up");
  AddAction(kMoveDown, "Move Down");
  AddAction(kProperties, "Properties");
  AddAction(kTrackerInfo, "Tracker Info");
  AddAction(kFiles, "Files");
  AddAction(kOpenFolder, "Open Folder");
  AddAction(kOpenFile, "Open File");
  AddAction(kTableView, "Table");
  m_actions[kTableView]->setCheckable(true);

  for (int command : {kDownloads, kTraffics, kLog, kAbout}) m_actions[command]->setCheckable(true);
  m_actions[kAutoDelete]->setCheckable(true);

  QStyle* s = style();
  m_actions[kDownloads]->setIcon(s->standardIcon(QStyle::SP_FileDialogDetailedView));
  m_actions[kTraffics]->setIcon(s->standardIcon(QStyle::SP_ComputerIcon));
  m_actions[kPasteTorrent]->setIcon(PasteIcon());
  m_actions[kAbout]->setIcon(s->standardIcon(QStyle::SP_MessageBoxInformation));
  m_actions[kOpenForLeeching]->setIcon(s->standardIcon(QStyle::SP_DialogOpenButton));
  m_actions[kConnect]->setIcon(s->standardIcon(QStyle::SP_DriveNetIcon));
  m_actions[kDisconnect]->setIcon(s->standardIcon(QStyle::SP_BrowserStop));

  // Ctrl+V pastes wherever the focus is in the window.
  m_actions[kPasteTorrent]->setShortcut(QKeySequence::Paste);

  // The Delete key acts on the downloads list's selection while the list has the focus.
  m_actions[kDelete]->setShortcut(QKeySequence::Delete);
  m_actions[kDelete]->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  m_downloads->addAction(m_actions[kDelete]);
  m_table->addAction(m_actions[kDelete]);
  UpdateCommands();
}

QAction* CBrindleView::Action(int command) const {
  auto it = m_actions.find(command);
  return it == m_actions.end() ? nullptr : it->second;
}

// Shared end point of the window's actions and the context menu. A known command is followed by a
// refresh and StateChanged, even if it found nothing to do; an unknown number returns without
// either.
void CBrindleView::OnCommand(int command) {
  switch (command) {
    case kOpenForLeeching: OpenForLeeching(); break;
    case kOpenForSeeding: OpenForSeeding(); break;
    case kConnect: Connect(); break;
    case kDisconnect: Disconnect(); break;
    case kDelete: DeleteSelected(); break;
    case kResume:
      ForSelectedDownloads([](CDownload* d) {
        // Resuming also dials the sources that have no connection, instead of leaving them for
        // later.
        d->Resume();
        for (CPeerSource *s = d->GetFirstSource(), *next; s; s = next) {
          next = s->m_next;
          if (!s->m_transfer) StartIdleSource(d, s);
        }
      });
      break;
    case kPause:
      ForSelectedDownloads([](CDownload* d) {
        if (!d->IsPaused() && !d->IsFinished()) d->Pause();
      });
      break;
    case kGetSources:
      ForSelectedDownloads([](CDownload* d) {
        if (!d->IsFinished()) d->FindMoreSources();
      });
      break;
    case kDeleteCompleted: DownloadList.DeleteCompleted(); break;
    case kAutoDelete:
      // The setting itself is flipped, not copied from the action's check mark; UpdateCommands
      // then sets the mark from the setting. Switching it on queues a pass right away.
      Settings.Torrent.AutoDel = !Settings.Torrent.AutoDel;
      if (Settings.Torrent.AutoDel) PostAutoDelete();
      break;
    case kDisconnectSources:
      ForSelectedSources([](CDownload*, CPeerSource* s) {
        if (s->m_transfer) s->m_transfer->Close(2);
      });
      break;
    case kDeleteSources:
      ForSelectedSources([](CDownload* d, CPeerSource* s) { d->RemoveSource(s, true, true); });
      break;
    case kConnectSources:
      ForSelectedSources([](CDownload* d, CPeerSource* s) {
        if (!s->m_transfer) StartIdleSource(d, s);
      });
      break;
    case kPasteTorrent: PasteTorrent(); break;
    case kMoveUp: m_downloads->MoveSelected(-1); break;
    case kMoveDown: m_downloads->MoveSelected(+1); break;
    case kProperties: ShowOnDemand(Mode::Properties); break;
    case kTrackerInfo: ShowOnDemand(Mode::TrackerInfo); break;
    case kFiles: ShowOnDemand(Mode::Files); break;
    case kTraffics: ShowOnDemand(Mode::Traffic); break;
    case kAbout: ShowOnDemand(Mode::About); break;
    case kDownloads: ShowDownloads(); break;
    case kLog: ShowLog(); break;
    case kOptions: ModalHooks().runOptions(this); break;
    case kOpenFolder: OpenCompleted(true); break;
    case kOpenFile: OpenCompleted(false); break;
    case kTableView: SetTableView(!m_tableView); break;
    default: return;
  }
  m_downloads->Refresh();
  if (m_tableView) m_table->Refresh();
  Changed();
}

// Derives the action states from the network, the current page and the settings, so it can be
// called at any time; the refresh timer does so every second.
void CBrindleView::UpdateCommands() {
  const bool running = Network.IsRunning();
  const Mode mode = GetMode();
  QAction* connectAction = m_actions[kConnect];
  connectAction->setText(Res(running ? 65052 : 65050));
  connectAction->setEnabled(!running);
  m_actions[kDisconnect]->setEnabled(running);
  // The command of the page on display is checked and disabled, so it cannot be triggered a second
  // time and rebuild its own panel.
  auto showing = [&](int command, bool shown) {
    m_actions[command]->setChecked(shown);
    m_actions[command]->setEnabled(!shown);
  };
  showing(kTraffics, mode == Mode::Traffic);
  showing(kDownloads, mode == Mode::Downloads);
  showing(kLog, mode == Mode::Log);
  showing(kAbout, mode == Mode::About);
  m_actions[kPasteTorrent]->setEnabled(m_clipboardHasFiles);
  m_actions[kAutoDelete]->setChecked(Settings.Torrent.AutoDel);
  m_actions[kTableView]->setChecked(m_tableView);
}

void CBrindleView::SetTableView(bool table) {
  m_tableView = table;
  // Swaps the two widgets only while the downloads page is up; on another page the choice takes
  // effect when ShowDownloads next runs.
  if (GetMode() == Mode::Downloads) ShowDownloads();
  if (table) m_table->Refresh();
  SaveTableState();
  UpdateCommands();
}

void CBrindleView::SaveTableState() const {
  auto& reg = platform::Registry::Instance();
  reg.SetDword(platform::RegRoot::CurrentUser, kWindowKey, "TableView", m_tableView ? 1 : 0);
  reg.SetDword(platform::RegRoot::CurrentUser, kWindowKey, "HiddenColumns", m_table->HiddenColumns());
}

QWidget* CBrindleView::DownloadsWidget() const {
  if (m_tableView) return m_table;
  return m_downloads;
}

template <typename Fn>
void CBrindleView::ForSelectedDownloads(Fn fn) {
  // The lock is held for the whole walk, so fn must not wait for the user. The walk goes over a
  // snapshot, and each download is looked up in the list before it is touched, because fn may have
  // removed some.
  platform::TimedHold hold(TransferLock());
  for (CDownload* d : DownloadList.Snapshot())
    if (DownloadList.Contains(d) && d->m_selected) fn(d);
}

template <typename Fn>
void CBrindleView::ForSelectedSources(Fn fn) {
  platform::TimedHold hold(TransferLock());
  for (CDownload* d : DownloadList.Snapshot()) {
    if (!DownloadList.Contains(d)) continue;
    for (CPeerSource *s = d->GetFirstSource(), *next; s; s = next) {
      // Read before fn runs: deleting a source takes it out of the list, and its own link could
      // not be followed afterwards.
      next = s->m_next;
      if (s->m_selected) fn(d, s);
    }
  }
}

CDownload* CBrindleView::FirstSelectedDownload() {
  platform::TimedHold hold(TransferLock());
  for (CDownload* d : DownloadList.Snapshot())
    if (d->m_selected) return d;
  return nullptr;
}

// Dials a source that has no connection. A completed download has nothing to fetch, and a push
// source waits for its peer to call in; one connection per peer address holds here as well.
void CBrindleView::StartIdleSource(CDownload* download, CPeerSource* source) {
  // Callers hold the transfer lock, since the download and its source list are changed here.
  if (download->IsCompleted()) return;
  download->Resume();
  if (source->m_push || !download->CanUseSource(source, Network.IsRunning(), false)) return;
  if (CDownloadTransfer* transfer = download->CreateTransfer(source)) transfer->Initiate();
}

// Brings up the network and then gives each idle source of the downloads that are not paused a
// chance to dial, rather than waiting for the pump to reach them.
void CBrindleView::Connect() {
  Network.Connect(true);
  DownloadList.ConnectAll();
  // A Disconnect stopped the pump; the downloads need their turns again.
  TransferPump().Start();
  {
    platform::TimedHold hold(TransferLock());
    for (CDownload* d : DownloadList.Snapshot()) {
      // Paused downloads must be left out here: StartIdleSource resumes the download it is given,
      // so connecting would otherwise undo the user's pause.
      if (!DownloadList.Contains(d) || d->IsPaused()) continue;
      for (CPeerSource *s = d->GetFirstSource(), *next; s; s = next) {
        next = s->m_next;
        if (!s->m_transfer) StartIdleSource(d, s);
      }
    }
  }
  m_downloads->Refresh();
  PostAutoDelete();
}

void CBrindleView::Disconnect() {
  Network.Disconnect();
  TransferPump().Stop();
  DownloadList.DisconnectAll();
  DownloadList.CloseAllTransfers();
}

void CBrindleView::DeleteSelected() {
  // The lock is let go while the user answers: each download is checked again afterwards.
  std::vector<CDownloadRef> work;
  {
    platform::TimedHold hold(TransferLock());
    for (CDownload* d : DownloadList.Snapshot())
      if (d->m_selected) work.emplace_back().Reset(d);
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (const CDownloadRef& ref : work) {
    std::string name;
    {
      platform::TimedHold hold(TransferLock());
      CDownload* d = ref.Get();
      if (!d) continue;
      // Nothing would be lost in these two cases, a finished download or one without any data yet,
      // so they go without a question.
      if (d->IsCompleted() || !d->HasDownloadedData()) {
        d->Remove(false);
        continue;
      }
      name = d->GetDisplayName();
    }
    // The lock is free while the user thinks: the transfers go on meanwhile.
    QApplication::restoreOverrideCursor();
    // The wait cursor is taken off for the question and put back after it, so exactly one is in
    // place whichever way the loop ends, and the restore after the loop matches it.
    const bool yes = ModalHooks().askYesNo(this, QString::fromStdString(FormatStringRes(65055, name)));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // A no ends the whole command, not just this download. With three partial downloads and the
    // answers yes and no, the first is removed and the other two stay.
    if (!yes) break;
    platform::TimedHold hold(TransferLock());
    if (CDownload* d = ref.Get()) d->Remove(false);
  }
  QApplication::restoreOverrideCursor();
  if (UploadQueues.GetCount() > 0 && Network.IsRunning()) Connect();
}

// Local files win: text is looked at only when no file was found. Lines are trimmed, which also
// drops the carriage return of Windows line ends, and at most 100 links are taken.
std::vector<std::string> CBrindleView::ClipboardTorrentPaths() {
  std::vector<std::string> paths;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data) return paths;
  if (data->hasUrls())
    for (const QUrl& url : data->urls())
      if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths.push_back(url.toLocalFile().toStdString());
  // Magnet links copied as text, one a line (the document tells them from paths).
  if (paths.empty() && data->hasText())
    for (const QString& line : data->text().split(QLatin1Char('\n')))
      if (CMagnetLink::LooksLikeMagnet(line.trimmed().toStdString()) && paths.size() < 100)
        paths.push_back(line.trimmed().toStdString());
  return paths;
}

void CBrindleView::PasteTorrent() {
  const std::vector<std::string> paths = ClipboardTorrentPaths();
  // The paths are taken first because clearing empties the clipboard for good, whether or not the
  // torrents then open. The change signal that follows switches the Paste action off.
  QGuiApplication::clipboard()->clear();
  OpenTorrents(paths);
}

// Opens the paths one by one and gathers the failures, so that several bad files lead to one
// message instead of one each.
void CBrindleView::OpenTorrents(const std::vector<std::string>& paths) {
  QStringList refused;
  for (const std::string& path : paths) {
    // The error text is read straight after its own call. A failure without a text is passed over
    // silently.
    if (m_document.OpenTorrentForLeeching(path) || m_document.m_openError.empty()) continue;
    refused << QString::fromStdString(path + ": " + m_document.m_openError);
  }
  m_downloads->Refresh();
  if (refused.isEmpty()) return;
  const QString text = (refused.size() == 1 ? QStringLiteral("This file is not a torrent Brindle can open:\n\n")
                                            : QStringLiteral("These files are not torrents Brindle can open:\n\n")) +
                       refused.join(QLatin1Char('\n'));
  ModalHooks().warn(this, text);
}

void CBrindleView::OpenForLeeching() {
  const std::vector<std::string> paths =
      ModalHooks().chooseFiles(this, QStringLiteral("Select Torrent(s) for Leeching"), QStringLiteral("*.Torrent"));
  if (paths.empty()) return;
  OpenTorrents(paths);
  m_document.m_modified = true;
}

bool CBrindleView::CanOpenMagnetLinks() { return false; }

void CBrindleView::OpenMagnetLinks(const std::vector<std::string>& links) {
  // Nothing opens magnet links yet: CanOpenMagnetLinks keeps them from being offered here.
  (void)links;
}

// Counts unfinished downloads only: a completed one does not make this true, even if it has
// transfers open.
bool CBrindleView::TransfersRunning() {
  platform::TimedHold hold(TransferLock());
  for (CDownload* d : DownloadList.Snapshot())
    if (!d->IsCompleted() && !d->IsPaused() && d->HasTransfers()) return true;
  return false;
}

// Takes the first selected download that is completed. Its path is copied under the lock, and the
// desktop is asked to open it only after the lock is free.
void CBrindleView::OpenCompleted(bool folder) {
  std::string path;
  {
    platform::TimedHold hold(TransferLock());
    for (CDownload* d : DownloadList.Snapshot())
      if (d->m_selected && d->IsCompleted()) {
        path = d->m_dataPath;
        break;
      }
  }
  if (path.empty()) return;
  // When the file is no longer there, its folder is opened instead.
  if (folder || !platform::FileExists(path)) path = platform::FolderOf(path);
  if (!ModalHooks().openUrl(QUrl::fromLocalFile(QString::fromStdString(path))))
    ModalHooks().warn(this, QStringLiteral("No program of the desktop could open\n\n") + QString::fromStdString(path));
}

// Compares with the previous look: a download that was unfinished then and is completed now gives
// one notice. Those already completed when first seen give none. For example, one found unfinished
// at one tick and completed at the next is reported there and is missing from the new list, so the
// third tick stays quiet.
void CBrindleView::NotifyCompleted() {
  std::vector<const void*> unfinished;
  std::vector<std::string> completed;
  {
    platform::TimedHold hold(TransferLock(), 20);
    // The timer must not stall the window while transfers hold the lock. The old list is kept, so
    // a completion missed now is found at a later tick.
    if (!hold) return;
    for (CDownload* d : DownloadList.Snapshot()) {
      if (!d->IsCompleted()) {
        unfinished.push_back(d);
      } else if (std::find(m_unfinished.begin(), m_unfinished.end(), d) != m_unfinished.end()) {
        completed.push_back(d->GetDisplayName());
      }
    }
  }
  // The stored pointers are only compared with those of the list, not followed, so they may
  // outlive their downloads.
  m_unfinished = std::move(unfinished);
  for (const std::string& name : completed)
    ModalHooks().notify(QStringLiteral("Download completed"), QString::fromStdString(name));
}

void CBrindleView::OpenForSeeding() {
  const std::vector<std::string> paths =
      ModalHooks().chooseFiles(this, QStringLiteral("Select a Torrent for Seeding"), QStringLiteral("*.Torrent"));
  // Seeding takes one torrent at a time; a cancelled choice and a choice of several both end here.
  if (paths.size() != 1) return;
  ModalHooks().runSeeding(this, paths.front());
}

// ---------------------------------------------------------------------------------------------
// Context menu and selection

CBrindleView::SelectionSummary CBrindleView::GetSelectionSummary() {
  SelectionSummary summary;
  platform::TimedHold hold(TransferLock());
  for (CDownload* d : DownloadList.Snapshot()) {
    if (d->m_selected) {
      summary.downloadsSelected = true;
      ++summary.selectedCount;
      if (d->IsPaused()) summary.selectedPaused = true;
      if (d->IsCompleted()) summary.selectedCompleted = true;
    }
    // Sources are looked at in every download, selected or not, so the menu can offer source
    // commands when no download is selected.
    for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next)
      if (s->m_selected) summary.sourcesSelected = true;
  }
  return summary;
}

void CBrindleView::BuildContextMenu(QMenu& menu) {
  const SelectionSummary summary = GetSelectionSummary();
  // Looked up afresh, so the Paste entry matches the clipboard as it is when the menu opens.
  m_clipboardHasFiles = !ClipboardTorrentPaths().empty();
  auto item = [&](unsigned text, int command) {
    // These actions belong to the menu and go with it; they are separate from the ones in
    // m_actions and share only the command number.
    QAction* action = menu.addAction(Res(text));
    action->setData(command);
    connect(action, &QAction::triggered, this, [this, command] { OnCommand(command); });
    return action;
  };
  item(65112, kOpenForLeeching);
  item(65116, kOpenForSeeding);
  menu.addSeparator();
  if (m_clipboardHasFiles) {
    item(65036, kPasteTorrent);
    menu.addSeparator();
  }
  if (summary.downloadsSelected) {
    item(65038, kMoveUp);
    item(65039, kMoveDown);
    menu.addSeparator();
    QAction* autoDelete = item(65033, kAutoDelete);
    autoDelete->setCheckable(true);
    // Shows the setting only. Choosing the entry makes OnCommand flip the setting itself.
    autoDelete->setChecked(Settings.Torrent.AutoDel);
    item(65032, kDeleteCompleted);
    item(65028, kDelete);
    menu.addSeparator();
    item(65030, kPause);
    if (summary.selectedPaused) item(65029, kResume);
    menu.addSeparator();
    item(65031, kGetSources);
    // These panels show a single download, so a selection of several does not offer them.
    if (summary.selectedCount == 1) {
      menu.addSeparator();
      item(65040, kProperties);
      item(65100, kTrackerInfo);
      item(65104, kFiles);
      if (summary.selectedCompleted) {
        menu.addSeparator();
        for (int command : {kOpenFile, kOpenFolder}) {
          QAction* action = menu.addAction(m_actions[command]->text());
          action->setData(command);
          connect(action, &QAction::triggered, this, [this, command] { OnCommand(command); });
        }
      }
    }
  }
  if (summary.sourcesSelected) {
    item(65034, kDisconnectSources);
    item(65037, kConnectSources);
    item(65035, kDeleteSources);
  }
}

void CBrindleView::ShowContextMenu(const QPoint& globalPos) {
  // The menu lives on the stack, so the hook has to be finished with it when it returns.
  QMenu menu(this);
  BuildContextMenu(menu);
  ModalHooks().popupMenu(menu, globalPos);
}

// ---------------------------------------------------------------------------------------------
// Children

CBrindleView::Mode CBrindleView::GetMode() const {
  // At most one of these panels exists, as they are deleted before a new page is shown, so the
  // order of the tests does not matter. The log flag counts only when there is none.
  if (m_traffic) return Mode::Traffic;
  if (m_properties) return Mode::Properties;
  if (m_about) return Mode::About;
  if (m_trackerInfo) return Mode::TrackerInfo;
  if (m_trackerFiles) return Mode::Files;
  return m_bLogMode ? Mode::Log : Mode::Downloads;
}

QString CBrindleView::ModeTitle() const {
  switch (GetMode()) {
    case Mode::Traffic: return Res(65067);
    case Mode::Properties: return Res(65068);
    case Mode::About: return Res(65093);
    case Mode::TrackerInfo: return Res(65101);
    case Mode::Files: return Res(65110);
    case Mode::Log: return Res(65119);
    case Mode::Downloads: break;
  }
  return Res(65065);
}

QWidget* CBrindleView::VisibleChild() const {
  switch (GetMode()) {
    case Mode::Traffic: return m_traffic;
    case Mode::Properties: return m_properties;
    case Mode::About: return m_about;
    case Mode::TrackerInfo: return m_trackerInfo;
    case Mode::Files: return m_trackerFiles;
    case Mode::Log: return m_log;
    case Mode::Downloads: break;
  }
  return DownloadsWidget();
}

void CBrindleView::DestroyOnDemand() {
  // No member is cleared by hand: each must read as null once its widget is deleted, because
  // GetMode and LayoutChildren test them. Deleting one that is already null does nothing.
  delete m_traffic.data();
  delete m_properties.data();
  delete m_about.data();
  delete m_trackerInfo.data();
  delete m_trackerFiles.data();
}

void CBrindleView::ShowOnDemand(Mode mode) {
  CDownload* first = nullptr;
  // May be null when nothing is selected; the panel is then given no download.
  if (mode == Mode::Properties || mode == Mode::TrackerInfo || mode == Mode::Files) first = FirstSelectedDownload();
  DestroyOnDemand();
  m_bLogMode = false;
  m_log->hide();
  QWidget* child = nullptr;
  switch (mode) {
    case Mode::Traffic: child = m_traffic = new CTrafficWnd(this); break;
    case Mode::Properties:
      child = m_properties = new CDownloadPropertyWnd(this);
      m_properties->SetDownload(first);
      break;
    case Mode::About: child = m_about = new CAboutWnd(this); break;
    case Mode::TrackerInfo:
      child = m_trackerInfo = new CTrackerInfo(this);
      m_trackerInfo->ShowDownload(first);
      break;
    case Mode::Files:
      child = m_trackerFiles = new CTrackerFiles(this);
      m_trackerFiles->ShowDownload(first);
      break;
    default: return;
  }
  m_downloads->hide();
  m_table->hide();
  // The new panel gets its size before it is shown, so it does not appear in a default size first.
  LayoutChildren();
  child->show();
  child->raise();
  child->setFocus();
}

void CBrindleView::ShowDownloads() {
  DestroyOnDemand();
  m_bLogMode = false;
  m_log->hide();
  QWidget* shown = DownloadsWidget();
  (shown == m_table ? static_cast<QWidget*>(m_downloads) : m_table)->hide();
  shown->show();
  shown->raise();
  shown->setFocus();
  LayoutChildren();
}

void CBrindleView::ShowLog() {
  DestroyOnDemand();
  // Set before LayoutChildren, which gives the log its size only in log mode.
  m_bLogMode = true;
  m_downloads->hide();
  m_table->hide();
  LayoutChildren();
  m_log->show();
  m_log->raise();
  m_log->setFocus();
}

void CBrindleView::LayoutChildren() {
  // No skin: the content area is the whole client area.
  const QRect content = rect();
  // List and table are both sized, even when hidden, so switching between them needs no further
  // layout.
  m_downloads->setGeometry(content);
  m_table->setGeometry(content);
  if (m_bLogMode) m_log->setGeometry(content);
  for (QWidget* child : std::initializer_list<QWidget*>{m_traffic, m_properties, m_about, m_trackerInfo, m_trackerFiles})
    if (child) child->setGeometry(content);
}

void CBrindleView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayoutChildren();
}

void CBrindleView::Changed() {
  UpdateCommands();
  emit StateChanged();
}

// ---------------------------------------------------------------------------------------------
// Start-up, timers and the log

void CBrindleView::OnInitialUpdate() {
  // Comes before the pending torrents are fetched. Those wait for the event loop, so any question
  // they raise comes up after this function has returned.
  m_document.SetViewReady(true);
  LayoutChildren();
  QTimer::singleShot(0, this, &CBrindleView::OnTimerPendingTorrent);
  m_autoDeleteTimer.start(kAutoDeleteMs);
  PostAutoDelete();
  m_refreshTimer.start(kRefreshMs);
}

bool CBrindleView::ConnectAtStart() {
  bool toRun = false;
  {
    platform::TimedHold hold(TransferLock());
    for (CDownload* d : DownloadList.Snapshot())
      toRun = toRun || (!d->IsPaused() && (!d->IsCompleted() || d->m_seeding));
  }
  if (!toRun || Network.IsRunning()) return false;
  // The lock was released at the end of the block above, as Connect takes it itself. Going through
  // OnCommand also refreshes the lists and announces the new state.
  OnCommand(kConnect);
  return true;
}

// A timer of zero runs the pass from the event loop, after the command that asked for it has
// finished.
void CBrindleView::PostAutoDelete() { QTimer::singleShot(0, this, &CBrindleView::OnTimerAutoDelete); }

void CBrindleView::OnTimerRefresh() {
  m_downloads->Refresh();
  // The table is skipped while hidden; SetTableView refreshes it when it is chosen.
  if (m_tableView && GetMode() == Mode::Downloads) m_table->Refresh();
  NotifyCompleted();
  UpdateCommands();
  const bool running = Network.IsRunning();
  // The network can start or stop without a command from this window, so its state is compared
  // with the last one seen, and the signal is sent on a change rather than every second.
  if (running != m_networkWasRunning) {
    m_networkWasRunning = running;
    emit StateChanged();
  }
}

void CBrindleView::OnTimerAutoDelete() {
  // The setting is tested when the pass runs, since it may have been switched off after the pass
  // was queued.
  if (Settings.Torrent.AutoDel && DownloadList.AutoDeletePass()) m_downloads->Refresh();
}

void CBrindleView::OnTimerPendingTorrent() {
  const std::vector<std::string> paths = m_document.TakePendingTorrents();
  if (paths.empty()) return;
  OpenTorrents(paths);
}

void CBrindleView::OnLogMessage(int type, const std::string& text) {
  m_log->OnLogMessage(type, text);
  m_log->update();
}
