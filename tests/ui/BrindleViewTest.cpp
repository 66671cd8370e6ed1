// The main view's commands on real downloads in a temporary root: the context menu for each kind
// of selection, the menu rules while children switch and the network starts and stops, Delete
// and its questions, Auto Delete, Paste Torrent and the torrent kept for after start-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <QAction>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>

#include "ViewTestSupport.h"
#include "shell/BrindleDoc.h"
#include "app/StringTable.h"
#include "downloads/DownloadTransfer.h"
#include "downloads/PeerSource.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"
#include "ui/AboutWnd.h"
#include "ui/BrindleView.h"
#include "ui/DownloadPropertyWnd.h"
#include "ui/DownloadsCtrl.h"
#include "ui/LogWnd.h"
#include "ui/MainFrame.h"
#include "ui/TrackerFiles.h"
#include "ui/TrackerInfo.h"
#include "ui/TrafficWnd.h"

using namespace dltest;
using V = CBrindleView;
using uitest::NewSource;

namespace {

using Items = std::vector<std::pair<std::string, int>>;

// The menu's commands in order, separators left out.
Items MenuItems(QMenu& menu) {
  // Each entry pairs the label with the command id kept in the action's data, so a comparison
  // catches a right label wired to the wrong command as well as a wrong order.
  Items items;
  for (QAction* a : menu.actions())
    if (!a->isSeparator()) items.emplace_back(a->text().toStdString(), a->data().toInt());
  return items;
}

// Each test gets a fresh view on its own document. Downloads are real ones made from generated
// torrents and live in the global DownloadList, so helpers and tests take the Locked guard before
// they touch a download's fields.
class View : public uitest::WindowTest {
 protected:
  // The view is built after the base set-up and destroyed before the base tear-down, so it lives
  // wholly inside the environment the base class provides.
  void SetUp() override {
    WindowTest::SetUp();
    m_view = std::make_unique<CBrindleView>(m_doc);
    m_view->resize(640, 400);
  }
  void TearDown() override {
    m_view.reset();
    WindowTest::TearDown();
  }

  // The number of torrents made so far gives the name, so a test's downloads are D0, D1, D2 in the
  // order of the calls; several tests compare against these names. The default 3000 bytes make
  // three pieces of 1024, 1024 and 952 bytes.
  CDownload* AddNew(uint64_t size = 3000) {
    std::string name = "D" + std::to_string(m_torrents.size());
    m_torrents.push_back(std::make_unique<TestTorrent>(m_root.File("src"), name, std::vector<FileSpec>{{name, size}},
                                                       1024, false, 300 + static_cast<uint32_t>(m_torrents.size())));
    return Add(*m_torrents.back());
  }
  // A download holding the first piece of its data.
  CDownload* WithData() {
    CDownload* d = AddNew();
    EXPECT_TRUE(WaitReady(d));
    // Exactly one whole piece of 1024 bytes goes in, so the download has data worth a question on
    // Delete but stays unfinished.
    EXPECT_TRUE(Feed(d, 0, std::string_view(m_torrents.back()->Content()).substr(0, 1024)));
    return d;
  }
  CDownload* Completed() {
    CDownload* d = AddNew();
    EXPECT_TRUE(WaitReady(d));
    FeedAll(d, m_torrents.back()->Content(), 1024);
    // Waits for the end of the running task as well as for the completed flag, so that no
    // background work on the download overlaps with what the test does next.
    EXPECT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    return d;
  }
  // Replaces the whole download selection: every flag is cleared before the named ones are set.
  // Peer sources keep their own m_selected, so a test can select a peer first and then call this
  // without losing it.
  void Select(std::initializer_list<CDownload*> downloads) {
    Locked hold;
    for (CDownload* d : DownloadList.Snapshot()) d->m_selected = false;
    for (CDownload* d : downloads) d->m_selected = true;
  }
  // Builds the menu straight from the current selection and clipboard without popping it up, so
  // nothing waits for a click.
  Items ContextMenu() {
    QMenu menu;
    m_view->BuildContextMenu(menu);
    return MenuItems(menu);
  }
  // Display names in list order, which lets a test check with one comparison what is left and in
  // which order it was added.
  std::vector<std::string> Names() {
    Locked hold;
    std::vector<std::string> names;
    for (CDownload* d : DownloadList.Snapshot()) names.push_back(d->GetDisplayName());
    return names;
  }

  // Shared with the view, and declared before it so that it outlives the view even if TearDown has
  // not reset the pointer.
  CBrindleDoc m_doc;
  std::unique_ptr<CBrindleView> m_view;
  // Keeps every generated torrent until the test ends, because tests still need its content and
  // path after the download was added. Index n belongs to the download named Dn.
  std::vector<std::unique_ptr<TestTorrent>> m_torrents;
};

// The expected menus are put together from these blocks with Join. Their order here and in each
// Join is the order the menu must have, since the lists are compared as they stand.
const Items kOpen = {{"Open Torrent(s) for Leeching", V::kOpenForLeeching}, {"Open a Torrent for Seeding", V::kOpenForSeeding}};
const Items kPaste = {{"Paste Torrent", V::kPasteTorrent}};
const Items kDownloadItems = {{"Shift Up", V::kMoveUp},         {"Shift Down", V::kMoveDown},
                              {"Auto Delete", V::kAutoDelete},  {"Delete Completed", V::kDeleteCompleted},
                              {"Delete", V::kDelete},           {"Pause", V::kPause}};
const Items kResumeItem = {{"Resume", V::kResume}};
const Items kAddPeers = {{"Add Peers", V::kGetSources}};
const Items kOneDownload = {{"Properties", V::kProperties}, {"Torrent Info", V::kTrackerInfo}, {"Files", V::kFiles}};
const Items kSourceItems = {{"Disconnect", V::kDisconnectSources}, {"Connect", V::kConnectSources},
                            {"Delete Peer(s)", V::kDeleteSources}};

Items Join(std::initializer_list<Items> parts) {
  Items all;
  for (const Items& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

} // namespace

TEST_F(View, ContextMenuOffersWhatTheSelectionAllows) {
  CDownload* a = AddNew();
  CDownload* b = AddNew();
  CPeerSource* source = NewSource(9);
  {
    Locked hold;
    b->Pause();
    ASSERT_TRUE(a->AddPeerSource(source));
  }
  const std::string torrentFile = m_torrents[0]->TorrentPath();
  // The cases show three separate rules. Pause is there for any selected download, and Resume
  // joins it as soon as one of them is paused. Properties, Torrent Info and Files need exactly one
  // download, so {a, b} loses them but keeps Add Peers. The peer commands depend only on a
  // selected peer and come last.
  struct Case {
    const char* name;
    std::vector<CDownload*> downloads;
    bool sourceSelected;
    bool clipboard;
    Items expected;
  } cases[] = {
      {"nothing selected", {}, false, false, kOpen},
      {"nothing selected, a torrent file copied", {}, false, true, Join({kOpen, kPaste})},
      {"one running download", {a}, false, false, Join({kOpen, kDownloadItems, kAddPeers, kOneDownload})},
      {"one paused download", {b}, false, false, Join({kOpen, kDownloadItems, kResumeItem, kAddPeers, kOneDownload})},
      {"two downloads, one paused", {a, b}, false, false, Join({kOpen, kDownloadItems, kResumeItem, kAddPeers})},
      {"a peer only", {}, true, false, Join({kOpen, kSourceItems})},
      {"a download and its peer, a torrent copied", {a}, true, true,
       Join({kOpen, kPaste, kDownloadItems, kAddPeers, kOneDownload, kSourceItems})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Locked hold;
      // Both downloads and the peer are set on every pass, so no case inherits a selection from
      // the one before it.
      for (CDownload* d : {a, b}) d->m_selected = std::find(c.downloads.begin(), c.downloads.end(), d) != c.downloads.end();
      source->m_selected = c.sourceSelected;
    }
    // The clipboard outlives a single pass, so it is cleared when the case wants none; otherwise a
    // file copied earlier would keep Paste Torrent in the menu.
    if (c.clipboard) CopyFiles({torrentFile});
    else QGuiApplication::clipboard()->clear();
    EXPECT_EQ(ContextMenu(), c.expected);
  }
}

TEST_F(View, ContextMenuCommandsReachTheView) {
  CDownload* a = AddNew();
  Select({a});
  // A known starting value: the command toggles the setting, so the checks below only mean
  // something if it begins switched off.
  Settings.Torrent.AutoDel = false;
  QMenu menu;
  m_view->BuildContextMenu(menu);
  for (QAction* action : menu.actions()) {
    // Finds the entry by its command id, so the test depends neither on its label nor on its
    // position.
    if (action->data().toInt() != V::kAutoDelete) continue;
    EXPECT_FALSE(action->isChecked());
    action->trigger();
  }
  EXPECT_TRUE(Settings.Torrent.AutoDel) << "the menu's Auto Delete toggles the setting";
  // A second menu is built after the toggle to show that the tick follows the setting as it is
  // when the menu is made.
  QMenu again;
  m_view->BuildContextMenu(again);
  for (QAction* action : again.actions()) {
    if (action->data().toInt() == V::kAutoDelete) {
      EXPECT_TRUE(action->isChecked());
    }
  }
}

TEST_F(View, MenuRulesFollowTheVisibleChildAndTheNetwork) {
  // This test uses the frame's own view and not the fixture's, because the window title and the
  // Connect button belong to the frame.
  CMainFrame frame(m_doc, nullptr);
  CBrindleView* view = frame.View();
  // Properties, Torrent Info and Files are commands for a single selected download, so one is
  // selected before the steps reach them.
  Select({AddNew()});
  // The steps run in order on one view, so each also tests the change from the child before it.
  // Traffics comes twice in a row on purpose: choosing the visible child again must change nothing
  // and must not leave a second child behind.
  struct Step {
    int command;
    V::Mode mode;
    const char* title;
  } steps[] = {
      {V::kTraffics, V::Mode::Traffic, "Traffics View"},     {V::kLog, V::Mode::Log, "Log View"},
      {V::kAbout, V::Mode::About, "About Us"},               {V::kProperties, V::Mode::Properties, "Download Property"},
      {V::kTrackerInfo, V::Mode::TrackerInfo, "Torrent View"}, {V::kFiles, V::Mode::Files, "Torrent Files View"},
      {V::kDownloads, V::Mode::Downloads, "Download View"},  {V::kTraffics, V::Mode::Traffic, "Traffics View"},
      {V::kTraffics, V::Mode::Traffic, "Traffics View"},     {V::kDownloads, V::Mode::Downloads, "Download View"},
  };
  EXPECT_EQ(frame.windowTitle(), "Brindle - Download View");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.title);
    view->OnCommand(s.command);
    EXPECT_EQ(view->GetMode(), s.mode);
    EXPECT_EQ(frame.windowTitle().toStdString(), std::string("Brindle - ") + s.title);
    // These four commands act like a radio group: the one whose child is visible is checked and
    // disabled. Properties, Torrent Info and Files are not among them, so in those modes all four
    // must be unchecked and enabled.
    const std::pair<int, V::Mode> shownBy[] = {{V::kTraffics, V::Mode::Traffic}, {V::kDownloads, V::Mode::Downloads},
                                               {V::kLog, V::Mode::Log}, {V::kAbout, V::Mode::About}};
    for (const auto& [command, mode] : shownBy) {
      SCOPED_TRACE(command);
      EXPECT_EQ(view->Action(command)->isChecked(), mode == s.mode);
      EXPECT_EQ(view->Action(command)->isEnabled(), mode != s.mode);
    }
    // One child is visible, of the mode's kind, and it fills the view.
    QWidget* child = view->VisibleChild();
    // Downloads has no entry here, so in that mode every one of the six casts must fail. In any
    // other mode exactly the matching one succeeds.
    const std::pair<V::Mode, bool> kinds[] = {
        {V::Mode::Traffic, qobject_cast<CTrafficWnd*>(child) != nullptr},
        {V::Mode::Properties, qobject_cast<CDownloadPropertyWnd*>(child) != nullptr},
        {V::Mode::About, qobject_cast<CAboutWnd*>(child) != nullptr},
        {V::Mode::TrackerInfo, qobject_cast<CTrackerInfo*>(child) != nullptr},
        {V::Mode::Files, qobject_cast<CTrackerFiles*>(child) != nullptr},
        {V::Mode::Log, qobject_cast<CLogWnd*>(child) != nullptr},
    };
    for (const auto& [mode, isKind] : kinds) EXPECT_EQ(isKind, mode == s.mode);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->geometry(), view->rect());
    // Counts with isHidden, which reads the widget's own flag. isVisible would also depend on the
    // parent window being on the screen.
    int visible = 0;
    for (QObject* o : view->children())
      if (auto* w = qobject_cast<QWidget*>(o); w && !w->isHidden()) ++visible;
    EXPECT_EQ(visible, 1);
  }

  // The commands are refreshed first, then every place that shows the network state is checked
  // against it. The menu has two commands, one of them always disabled, while the frame has a
  // single button whose text names what a click will do, so it reads Disconnect while the network
  // runs.
  auto expectNetwork = [&](bool running) {
    view->UpdateCommands();
    EXPECT_EQ(Network.IsRunning(), running);
    EXPECT_EQ(view->Action(V::kConnect)->text(), running ? "Connected" : "Connect");
    EXPECT_EQ(view->Action(V::kConnect)->isEnabled(), !running);
    EXPECT_EQ(view->Action(V::kDisconnect)->isEnabled(), running);
    EXPECT_EQ(frame.ConnectButton()->text(), running ? "Disconnect" : "Connect");
  };
  Network.Disconnect();  // adding the download connected
  view->OnCommand(V::kDownloads);
  expectNetwork(false);
  view->OnCommand(V::kConnect);
  expectNetwork(true);
  // The same button is triggered twice, once to stop the network and once to start it, so it must
  // look at the current state at each click.
  frame.ConnectButton()->trigger();
  expectNetwork(false);
  frame.ConnectButton()->trigger();
  expectNetwork(true);
  view->OnCommand(V::kDisconnect);
  expectNetwork(false);

  // Paste Torrent is there while the clipboard names a file.
  CopyFiles({m_torrents[0]->TorrentPath()});
  view->UpdateCommands();
  EXPECT_TRUE(view->Action(V::kPasteTorrent)->isEnabled());
  QGuiApplication::clipboard()->clear();
  view->UpdateCommands();
  EXPECT_FALSE(view->Action(V::kPasteTorrent)->isEnabled());
}

TEST_F(View, ConnectDialsIdleSourcesAndDisconnectClosesThem) {
  // A peer on loopback that accepts and stays silent.
  int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  // Zeroed, so the port is 0 and the system picks a free one at bind. getsockname then reads the
  // real port back into the same structure, and the sources below are made with it.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr("127.0.0.9");
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  ASSERT_EQ(::listen(peer, 4), 0);
  socklen_t len = sizeof(at);
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&at), &len);

  CDownload* d = AddNew();
  CDownload* paused = AddNew();
  ASSERT_TRUE(WaitReady(d));
  // The network is stopped before the sources are added, so they are still idle when the Connect
  // command runs and any transfer found afterwards is that command's work.
  Network.Disconnect();
  CPeerSource* source = NewSource(9, ntohs(at.sin_port));
  // Belongs to the paused download. Nothing listens at its address, which does not matter because
  // it must not be dialled.
  CPeerSource* waiting = NewSource(10, ntohs(at.sin_port));
  {
    Locked hold;
    paused->Pause();
    ASSERT_TRUE(d->AddPeerSource(source));
    ASSERT_TRUE(paused->AddPeerSource(waiting));
  }
  m_view->OnCommand(V::kConnect);
  EXPECT_TRUE(Network.IsRunning());
  {
    Locked hold;
    EXPECT_NE(source->m_transfer, nullptr) << "the idle source was dialled";
    EXPECT_EQ(waiting->m_transfer, nullptr) << "a paused download's sources wait";
  }
  m_view->OnCommand(V::kDisconnect);
  EXPECT_FALSE(Network.IsRunning());
  {
    // Disconnect closes the links but keeps the download in the list. The transfer count is read
    // from the download itself, so it also covers a link that was still connecting.
    Locked hold;
    EXPECT_TRUE(DownloadList.Contains(d));
    EXPECT_EQ(d->CountTransfers(), 0u);
  }
  ::close(peer);
}

TEST_F(View, TheWindowConnectsAtStartOnlyWithDownloadsToRun) {
  CDownload* done = Completed();
  CDownload* paused = AddNew();
  {
    Locked hold;
    paused->Pause();
  }
  // Adding the downloads started the network, so it is stopped again; otherwise IsRunning would be
  // true whatever ConnectAtStart decided.
  Network.Disconnect();
  EXPECT_FALSE(m_view->ConnectAtStart()) << "a completed download and a paused one have nothing to do";
  EXPECT_FALSE(Network.IsRunning());
  {
    Locked hold;
    paused->Resume();
  }
  EXPECT_TRUE(m_view->ConnectAtStart());
  EXPECT_TRUE(Network.IsRunning());
  // Nothing calls UpdateCommands here, so the command has to be up to date once ConnectAtStart has
  // started the network.
  EXPECT_TRUE(m_view->Action(V::kDisconnect)->isEnabled());
  Locked hold;
  EXPECT_TRUE(DownloadList.Contains(done));
}

TEST_F(View, ACompletedDownloadIsAnnouncedOnceAndOpensItsFileOrFolder) {
  CDownload* d = AddNew();
  ASSERT_TRUE(WaitReady(d));
  m_view->OnTimerRefresh();  // the window sees it unfinished
  FeedAll(d, m_torrents.back()->Content(), 1024);
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
  m_view->OnTimerRefresh();
  // The second refresh finds the download already completed and must stay silent; the whole list
  // is compared below, so a repeated message would fail the test.
  m_view->OnTimerRefresh();
  EXPECT_EQ(m_notified, std::vector<std::string>{"Download completed: " + d->GetDisplayName()});

  Select({d});
  const Items menu = ContextMenu();
  EXPECT_NE(std::find(menu.begin(), menu.end(), std::pair<std::string, int>{"Open File", V::kOpenFile}), menu.end());
  EXPECT_NE(std::find(menu.begin(), menu.end(), std::pair<std::string, int>{"Open Folder", V::kOpenFolder}), menu.end());
  std::string file;
  {
    Locked hold;
    // Read only after completion, since the path checked here has to be the one the finished file
    // ends up with. It is copied under the lock and used after the lock is gone.
    file = d->m_dataPath;
  }
  ASSERT_TRUE(platform::FileExists(file));
  m_view->OnCommand(V::kOpenFile);
  m_view->OnCommand(V::kOpenFolder);
  // The base class records what would be opened instead of starting a program: first the file
  // itself, then the folder that holds it.
  ASSERT_EQ(m_opened.size(), 2u);
  EXPECT_EQ(m_opened[0].toLocalFile().toStdString(), file);
  EXPECT_EQ(m_opened[1].toLocalFile().toStdString(), platform::FolderOf(file));
  EXPECT_EQ(platform::FolderOf(file), DownloadPath()) << "the download folder, where completed files go";

  // An unfinished download offers neither.
  CDownload* other = AddNew();
  Select({other});
  const Items unfinished = ContextMenu();
  EXPECT_EQ(std::find(unfinished.begin(), unfinished.end(), std::pair<std::string, int>{"Open File", V::kOpenFile}),
            unfinished.end());
}

TEST_F(View, CommandsActOnTheSelectionOnly) {
  CDownload* a = AddNew();
  CDownload* b = AddNew();
  CDownload* c = AddNew();
  CPeerSource* keep = NewSource(11);
  CPeerSource* drop = NewSource(12);
  {
    Locked hold;
    ASSERT_TRUE(c->AddPeerSource(keep));
    ASSERT_TRUE(c->AddPeerSource(drop));
    // Stays selected through the Pause and Resume steps, because Select changes downloads only.
    // Those two commands must leave it alone.
    drop->m_selected = true;
  }
  Select({a, b});
  m_view->OnCommand(V::kPause);
  {
    Locked hold;
    EXPECT_TRUE(a->IsPaused());
    EXPECT_TRUE(b->IsPaused());
    EXPECT_FALSE(c->IsPaused());
  }
  // Moves the selection from both downloads to b, so a must stay paused when Resume runs.
  Select({b});
  m_view->OnCommand(V::kResume);
  {
    Locked hold;
    EXPECT_TRUE(a->IsPaused());
    EXPECT_FALSE(b->IsPaused());
  }
  // Works on the selected peer although its download c is not selected. From here on the test uses
  // only the peer it kept, and looks for the deleted one by URL, because its pointer may no longer
  // be valid.
  m_view->OnCommand(V::kDeleteSources);
  {
    Locked hold;
    EXPECT_EQ(c->GetSourceCount(), 1u);
    EXPECT_EQ(c->GetFirstSource(), keep);
    EXPECT_TRUE(c->IsFailedURL("btc://127.0.0.12:6881//X/")) << "its URL is not taken again";
  }
}

TEST_F(View, DeleteAsksOncePerDownloadWithDataAndNoStopsTheRest) {
  CDownload* finished = Completed();
  CDownload* yes = WithData();
  CDownload* no = WithData();
  CDownload* empty = AddNew();
  Select({finished, yes, no, empty});
  // The answers are used in the order of the questions. D0 is complete and goes without one, D1 is
  // answered Yes and goes, D2 is answered No and stays. That No ends the command, so D3 stays too,
  // although deleting it would have needed no question.
  m_answers = {true, false};
  m_view->OnCommand(V::kDelete);
  // Builds the expected question from the same string resource with the download's name, so the
  // test does not carry a copy of the wording.
  auto ask = [&](const char* name) { return FormatStringRes(65055, std::string(name)); };
  EXPECT_EQ(m_asked, (std::vector<std::string>{ask("D1"), ask("D2")})) << "the finished download never asks";
  EXPECT_EQ(Names(), (std::vector<std::string>{"D2", "D3"})) << "No keeps that download and every one after it";

  // Without data nothing is asked.
  m_asked.clear();
  Select({empty});
  m_view->OnCommand(V::kDelete);
  EXPECT_TRUE(m_asked.empty());
  EXPECT_EQ(Names(), std::vector<std::string>{"D2"});
}

TEST_F(View, DeleteSkipsADownloadRemovedWhileTheQuestionIsOpen) {
  CDownload* first = WithData();
  CDownload* second = WithData();
  Select({first, second});
  // While the first question is open, something else removes the second download.
  ModalHooks().askYesNo = [&](QWidget*, const QString& text) {
    m_asked.push_back(text.toStdString());
    Locked hold;
    // Checked against the list first, because after the first call the pointer may no longer be
    // valid. If the view asked a second time, the hook would otherwise use a removed download.
    if (DownloadList.Contains(second)) second->Remove(false);
    return true;
  };
  m_view->OnCommand(V::kDelete);
  // One question for two selected downloads: the view has to look each one up again after a
  // question returns, as the list can change while the box is open.
  EXPECT_EQ(m_asked.size(), 1u);
  EXPECT_TRUE(Names().empty());
}

TEST_F(View, AutoDeleteSwitchedOnRemovesCompletedDownloadsAtOnce) {
  CDownload* running = AddNew();
  CDownloadRequest bare;  // a completed download without metainfo
  bare.kind = CDownloadRequest::kFromTorrent;
  // The info hash alone identifies this download. No torrent file backs it, so the command must
  // cope with an entry that has no metainfo.
  bare.hasInfoHash = true;
  bare.infoHash[0] = 42;
  bare.displayName = "bare";
  CDownload* done = DownloadList.AddDownload(bare);
  ASSERT_NE(done, nullptr);
  {
    Locked hold;
    // Set directly, which gives a completed download without feeding any data.
    done->m_completed = true;
  }
  Settings.Torrent.AutoDel = false;
  m_view->OnInitialUpdate();
  // Lets work queued by the start-up run, so an early deletion would show up before the count is
  // checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(DownloadList.Count(), 2u) << "switched off, nothing goes";
  m_view->OnCommand(V::kAutoDelete);
  EXPECT_TRUE(Settings.Torrent.AutoDel);
  // qWaitFor keeps the event loop running, so the removal may be queued. The limit of 2 seconds is
  // far below the 10 second tick, so a view that only waited for the tick would fail here.
  EXPECT_TRUE(QTest::qWaitFor([] { return DownloadList.Count() == 1; }, 2000)) << "not only at the next 10 s tick";
  Locked hold;
  EXPECT_TRUE(DownloadList.Contains(running));
}

TEST_F(View, PasteTorrentOpensTheCopiedTorrentFiles) {
  TestTorrent one(m_root.File("copied"), "one", {{"one", 2000}}, 1024, false, 501);
  TestTorrent two(m_root.File("copied"), "two", {{"two", 2000}}, 1024, false, 502);
  const std::string notATorrent = m_root.File("copied/notes.txt");
  testing_support::WriteBytes(notATorrent, "hello");
  // Four entries reach the clipboard. The two torrents open in their order, the text file lying
  // between them gets a warning without stopping the second, and the remote URL adds nothing
  // because it names no local file.
  CopyFiles({one.TorrentPath(), notATorrent, two.TorrentPath()}, {QUrl("https://127.0.0.1/remote.torrent")});
  m_view->OnCommand(V::kPasteTorrent);
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(V::ClipboardTorrentPaths().empty()) << "the clipboard is emptied";
  // The command is checked without a call to UpdateCommands, so emptying the clipboard must itself
  // disable it.
  EXPECT_FALSE(m_view->Action(V::kPasteTorrent)->isEnabled());
  ASSERT_EQ(m_warnings.size(), 1u) << "the file that is not a torrent is named";
  EXPECT_NE(m_warnings[0].find(notATorrent + ": is not valid bencoded data"), std::string::npos) << m_warnings[0];
}

TEST_F(View, FilesThatAreNotTorrentsAreNamedInOneBoxPerBatch) {
  TestTorrent good(m_root.File("batch"), "good", {{"good", 2000}}, 1024, false, 511);
  const std::string empty = m_root.File("batch/empty.torrent"), noInfo = m_root.File("batch/noinfo.torrent");
  testing_support::WriteBytes(empty, "");
  // A well-formed dictionary with a single key: 8:announce and 3:url carry correct lengths and the
  // last e closes it. It therefore gets through the parser and is refused only because info is
  // absent.
  testing_support::WriteBytes(noInfo, "d8:announce3:urle");
  // Three kinds of bad file surround a good one, and each has its own reason text. The good one
  // must open, and the three reasons must share one box.
  m_chosen = {empty, good.TorrentPath(), noInfo, m_root.File("batch/missing.torrent")};
  m_view->OnCommand(V::kOpenForLeeching);
  EXPECT_EQ(Names(), (std::vector<std::string>{"good"}));
  ASSERT_EQ(m_warnings.size(), 1u);
  const std::string& box = m_warnings[0];
  for (const std::string& line : {empty + ": is empty", noInfo + ": has no \"info\" dictionary",
                                  m_root.File("batch/missing.torrent") + ": No such file or directory"})
    EXPECT_NE(box.find(line), std::string::npos) << line << " in " << box;
  EXPECT_EQ(box.find(good.TorrentPath()), std::string::npos) << box;
  EXPECT_EQ(m_log.Count("Can't open \"" + empty + "\" as a torrent: is empty."), 1u) << "and the log says it";

  // A batch of good files says nothing.
  m_chosen = {good.TorrentPath()};
  // This torrent is in the list already from the first batch, so opening it again must not raise a
  // box either. The count stays at the one warning from before.
  m_view->OnCommand(V::kOpenForLeeching);
  EXPECT_EQ(m_warnings.size(), 1u);
}

TEST_F(View, PasteTorrentOpensMagnetLinksCopiedAsText) {
  // The clipboard takes ownership of this object, so it is not deleted here.
  auto* data = new QMimeData;
  // The first link has spaces before it and an escaped space in its name. The second gives its
  // hash as 32 base32 characters, which reads as the 40 hex digits expected below. The two hashes
  // differ only in the last digit, so they must count as two downloads. The third hash is too
  // short.
  data->setText(QStringLiteral("  magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=Pasted%20One\n"
                               "some other line\n"
                               "magnet:?xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEL\n"
                               "magnet:?xt=urn:btih:tooshort\n"));
  QGuiApplication::clipboard()->setMimeData(data);
  // Delivers the clipboard's change signal, so the command is enabled without a call to
  // UpdateCommands.
  QCoreApplication::processEvents();
  EXPECT_TRUE(m_view->Action(V::kPasteTorrent)->isEnabled());
  m_view->OnCommand(V::kPasteTorrent);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Pasted One", "C12FE1C06BBA254A9DC9F519B335AA7C1367A88B"}))
      << "a link without a name shows its hash; a broken one adds nothing";
  Locked hold;
  // A magnet link carries the hash but not the torrent's contents, so both downloads must still be
  // waiting for their metadata.
  for (CDownload* d : DownloadList.Snapshot()) EXPECT_TRUE(d->NeedsMetadata());
}

TEST_F(View, OpenCommandsUseTheChooser) {
  TestTorrent one(m_root.File("chosen"), "one", {{"one", 2000}}, 1024, false, 601);
  TestTorrent two(m_root.File("chosen"), "two", {{"two", 2000}}, 1024, false, 602);
  // Stands for what the user picks in the chooser. The missing file is in the middle, so the test
  // also shows that the files after a failure are still opened.
  m_chosen = {one.TorrentPath(), m_root.File("chosen/missing.torrent"), two.TorrentPath()};
  m_view->OnCommand(V::kOpenForLeeching);
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "two"})) << "an unreadable file is skipped";
  EXPECT_TRUE(m_doc.m_modified);

  // Seeding takes exactly one file.
  m_view->OnCommand(V::kOpenForSeeding);
  EXPECT_TRUE(m_seeded.empty());
  m_chosen = {one.TorrentPath()};
  m_view->OnCommand(V::kOpenForSeeding);
  EXPECT_EQ(m_seeded, std::vector<std::string>{one.TorrentPath()});
  m_chosen.clear();
  m_view->OnCommand(V::kOpenForSeeding);
  EXPECT_EQ(m_seeded.size(), 1u);
  EXPECT_EQ(m_chooserTitles, (std::vector<std::string>{"Select Torrent(s) for Leeching", "Select a Torrent for Seeding",
                                                        "Select a Torrent for Seeding", "Select a Torrent for Seeding"}));
  m_view->OnCommand(V::kOptions);
  EXPECT_EQ(m_optionsRuns, 1);
}

TEST_F(View, TorrentsNamedBeforeStartUpOpenFromTheEventLoop) {
  TestTorrent first(m_root.File("cmdline"), "first", {{"first", 2000}}, 1024, false, 701);
  TestTorrent second(m_root.File("cmdline"), "second", {{"second", 2000}}, 1024, false, 702);
  // Before OnInitialUpdate the document only stores the path, as it does for a torrent named on
  // the command line.
  m_doc.OnOpenDocument(first.TorrentPath());
  m_doc.OnOpenDocument(second.TorrentPath());
  EXPECT_EQ(DownloadList.Count(), 0u) << "kept until the view is ready";
  m_view->OnInitialUpdate();
  // Checked with no event processing in between, so opening the torrents inside OnInitialUpdate
  // itself would fail here. The wait that follows runs the event loop and lets them in.
  EXPECT_EQ(DownloadList.Count(), 0u) << "opened from the event loop, once start-up has ended";
  EXPECT_TRUE(QTest::qWaitFor([] { return DownloadList.Count() == 2; }, 2000));
  EXPECT_EQ(Names(), (std::vector<std::string>{"first", "second"}));
  // The stored paths have been handed over, so a later call cannot open them a second time.
  EXPECT_TRUE(m_doc.TakePendingTorrents().empty());

  // Once the view is ready a document opens at once.
  TestTorrent late(m_root.File("cmdline"), "late", {{"late", 2000}}, 1024, false, 703);
  // No event loop runs before the next check, so this one must be opened within the call.
  m_doc.OnOpenDocument(late.TorrentPath());
  EXPECT_EQ(Names(), (std::vector<std::string>{"first", "second", "late"}));
}

TEST_F(View, RightClickOnTheListShowsTheMenuForTheRowJustSelected) {
  AddNew();
  AddNew();
  m_view->show();
  // Fills the rows from the download list, so that there is a first row under the click.
  m_view->DownloadsCtrl()->Refresh();
  Items shown;
  // The entries are copied while the menu exists; the reference is not to be kept after the hook
  // returns.
  ModalHooks().popupMenu = [&](QMenu& menu, const QPoint&) { shown = MenuItems(menu); };
  QWidget* rows = m_view->DownloadsCtrl()->viewport();
  const QPoint firstRow(20, 5);
  // Sent straight to the viewport, which is the widget that receives mouse events in a scrolling
  // view. The point lies 5 pixels below its top, inside the first row.
  QMouseEvent press(QEvent::MouseButtonPress, firstRow, rows->mapToGlobal(firstRow), Qt::RightButton, Qt::RightButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(rows, &press);
  // The row must be selected before the menu is built. With nothing selected the menu would hold
  // the two open commands only.
  EXPECT_EQ(shown, Join({kOpen, kDownloadItems, kAddPeers, kOneDownload}));
  EXPECT_EQ(Names().front(), "D0");
  Locked hold;
  EXPECT_TRUE(DownloadList.Snapshot().front()->m_selected);
}

namespace {

TEST_F(View, ATorrentOfSeveralFilesAsksWhichToDownload) {
  m_view->OnInitialUpdate();
  TestTorrent single(m_root.File("choice"), "single", {{"single", 2000}}, 1024, false, 801);
  TestTorrent multi(m_root.File("choice"), "multi", {{"a", 3000}, {"b", 3000}, {"c", 3000}}, 1024, true, 802);
  m_doc.OpenTorrentForLeeching(single.TorrentPath());
  EXPECT_EQ(m_fileChoices, 0) << "one file: nothing to choose";
  // Refuses the file choice. The call must then return null and leave the single torrent as the
  // only download, even though the question was asked.
  m_acceptFileChoice = false;
  EXPECT_EQ(m_doc.OpenTorrentForLeeching(multi.TorrentPath()), nullptr) << "cancelled: not added";
  EXPECT_EQ(m_fileChoices, 1);
  EXPECT_EQ(DownloadList.Count(), 1u);
  m_acceptFileChoice = true;
  // One flag per file in the torrent's order, so the middle file b is left out. The cancelled
  // attempt must not be remembered: the same torrent asks again, which makes two questions.
  m_wantedFiles = {true, false, true};
  CDownload* d = m_doc.OpenTorrentForLeeching(multi.TorrentPath());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(m_fileChoices, 2);
  Locked hold;
  EXPECT_TRUE(d->IsFileWanted(0));
  EXPECT_FALSE(d->IsFileWanted(1));
  EXPECT_TRUE(d->IsFileWanted(2));
}

} // namespace
