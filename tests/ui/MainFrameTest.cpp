// The main window as a program: a later copy hands its torrent to the running window, the help
// page ships beside the program, and without a display the program says what to do instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <QDropEvent>
#include <QMimeData>
#include <QStyle>
#include <QTest>
#include <QToolBar>

#include "ChildProcess.h"
#include "ViewTestSupport.h"
#include "shell/BrindleDoc.h"
#include "platform/DeviceRoot.h"
#include "platform/FileUtil.h"
#include "platform/SingleInstance.h"
#include "ui/BrindleView.h"
#include "ui/DownloadsCtrl.h"
#include "ui/MainFrame.h"
#include "ui/WindowLogSink.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTransfer.h"

using testing_support::BrindleExecutable;
using testing_support::ChildProcess;

namespace {

// The macro is a string literal that the compiler joins with the rest, so the path does not depend
// on the folder the test runs in.
const char kSampleTorrent[] = BRINDLE_SOURCE_DIR "/samples/sample.torrent";

// Environment variables taken away for a scope and put back afterwards.
class WithoutEnv {
 public:
  // Each value is copied into a string before its variable is removed, because the pointer from
  // getenv need not stay valid after unsetenv.
  explicit WithoutEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // An unset variable is remembered as nullopt, which keeps it apart from one that was set to
      // an empty text.
      m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Puts back the variables that had a value; the others were unset before and stay so.
  ~WithoutEnv() {
    for (const auto& [name, value] : m_saved)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Gives these tests a suite name of their own. The temporary root and the recorders such as
// m_opened, m_warnings, m_asked and m_chooserTitles come from the base class.
class Frame : public uitest::WindowTest {};

} // namespace

TEST_F(Frame, ALaterCopyHandsItsTorrentToTheRunningWindow) {
  platform::SingleInstance instance(platform::DeviceRoot());
  // This process has to hold the instance for the root before the child starts, since the child is
  // given the same root and looks for a running copy there.
  ASSERT_TRUE(instance.BecomeFirst());
  CBrindleDoc doc;
  CMainFrame frame(doc, &instance);
  // Called by hand, as the tests that open torrents in the view also do before they show the
  // frame.
  frame.View()->OnInitialUpdate();
  frame.show();

  // A later copy with a window of its own would open (the test's offscreen platform is inherited).
  ChildProcess second(BrindleExecutable(), {"--root", platform::DeviceRoot(), kSampleTorrent}, m_root.Path());
  ASSERT_TRUE(second.Started());
  int code = -1;
  // Polls with a zero wait so that this thread keeps handling events while the child runs. A
  // blocking wait would stop the window from taking the torrent the child hands over. A negative
  // code means the child has not ended yet.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (code = second.Wait(0)) >= 0; }, 30000));
  EXPECT_EQ(code, 0) << second.Stderr();  // handing over is a success
  // The child's exit and the new entry in the list are separate events, so the download gets a
  // wait of its own.
  EXPECT_TRUE(QTest::qWaitFor([] { return DownloadList.Count() == 1; }, 10000));
  // Taken after the waits, so that the lock is not held while the event loop runs.
  dltest::Locked hold;
  // An empty list would have no front() to read.
  ASSERT_EQ(DownloadList.Count(), 1u);
  EXPECT_EQ(DownloadList.Snapshot().front()->GetDisplayName(), "sample");
}

// The child must end by itself with code 1 and one line on stderr that names the option, and it
// must leave no registry file in its root.
TEST_F(Frame, WithoutADisplayTheProgramPointsToHeadless) {
  const std::string root = m_root.File("r");
  // QT_QPA_PLATFORM goes as well: the child would otherwise inherit the offscreen platform of the
  // tests and open its window there. The object lives to the end of the test, so the variables are
  // still missing when the child starts.
  WithoutEnv env({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  ChildProcess p(BrindleExecutable(), {"--root", root}, m_root.Path());
  EXPECT_EQ(p.Wait(20000), 1);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("--headless"), std::string::npos) << err;
  // One line feed means one line of output, so no further messages surround the advice.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(platform::FileExists(root + "/Registry.reg")) << "nothing was started";
}

TEST_F(Frame, HelpOpensTheProgramsOwnPage) {
  // HelpFilePath gives the page's path when it exists in the folder and an empty string when it
  // does not, as the check with the bare temporary root shows.
  const std::string page = CMainFrame::HelpFilePath(platform::FolderOf(BrindleExecutable()));
  ASSERT_FALSE(page.empty()) << "Brindle.htm beside the program";
  EXPECT_NE(testing_support::ReadBytes(page).find("id=\"Main_Contents\""), std::string::npos);
  EXPECT_TRUE(CMainFrame::HelpFilePath(m_root.Path()).empty());

  // The page goes to the browser; without one, a box gives the page's path.
  CBrindleDoc doc;
  // Without an instance object the frame takes part in no handover between copies.
  CMainFrame frame(doc, nullptr);
  EXPECT_TRUE(frame.ShowHelpPage(page));
  // The fixture's hook records the address instead of starting a browser.
  ASSERT_EQ(m_opened.size(), 1u);
  EXPECT_EQ(m_opened[0].toLocalFile().toStdString(), page);
  EXPECT_TRUE(m_warnings.empty());
  // A hook that reports failure stands for a desktop without a browser. ShowHelpPage then returns
  // false and puts the path into a warning.
  ModalHooks().openUrl = [](const QUrl&) { return false; };
  EXPECT_FALSE(frame.ShowHelpPage(page));
  ASSERT_EQ(m_warnings.size(), 1u);
  EXPECT_NE(m_warnings[0].find(page), std::string::npos) << m_warnings[0];
}

// The sink queues each message for the thread of its receiver. Delivery therefore needs this
// thread's event loop, even for the message logged on this very thread.
TEST_F(Frame, LogMessagesFromAnyThreadReachTheWindowThreadInOrder) {
  QObject receiver;
  std::vector<std::pair<int, std::string>> received;
  const std::thread::id windowThread = std::this_thread::get_id();
  bool offThread = false;
  CWindowLogSink sink(&receiver, [&](int type, const std::string& text) {
    // Once set, the flag stays set, so a single call on a wrong thread is enough to fail the test.
    offThread = offThread || std::this_thread::get_id() != windowThread;
    received.emplace_back(type, text);
  });
  Log.SetSink(&sink);
  std::thread worker([] {
    for (int i = 0; i < 50; ++i) Log.Message(MSG_NOTICE, "from the worker %d", i);
  });
  // Joining first fixes the order: the 50 messages of the worker are queued before the one from
  // this thread.
  worker.join();
  Log.Message(MSG_ERROR, "from the window thread");
  // No events have been handled since the messages were logged, so a callback made directly would
  // show up here.
  EXPECT_TRUE(received.empty()) << "queued, never called on the logging thread";
  EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 51; }, 5000));
  // The sink is a local object and has to be taken out of the log before it goes. This comes
  // before the ASSERT below, which would leave the function early.
  Log.SetSink(nullptr);
  EXPECT_FALSE(offThread);
  ASSERT_EQ(received.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i].second, "from the worker " + std::to_string(i));
  EXPECT_EQ(received.back(), (std::pair<int, std::string>{MSG_ERROR, "from the window thread"}));
}

TEST_F(Frame, ToolbarOpensTorrentsAndPasteHasAnIconOfItsOwn) {
  CBrindleDoc doc;
  CMainFrame frame(doc, nullptr);
  auto* bar = frame.findChild<QToolBar*>(QStringLiteral("Commands"));
  ASSERT_NE(bar, nullptr);
  // value(0) gives a null pointer for an empty toolbar, where plain indexing would go out of
  // range.
  QAction* first = bar->actions().value(0);
  ASSERT_NE(first, nullptr);
  // The action carries its command number as data, which ties the button to the view's command.
  EXPECT_EQ(first->data().toInt(), CBrindleView::kOpenForLeeching);
  EXPECT_TRUE(first->isEnabled());

  // Paste must not look like a folder or like Open.
  auto image = [](const QIcon& icon) { return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32); };
  // The icons are drawn at one size and converted to one format, so comparing the images compares
  // their pixels.
  const QImage paste = image(frame.View()->Action(CBrindleView::kPasteTorrent)->icon());
  // A missing icon would differ from the others too and let the comparisons below pass for
  // nothing.
  ASSERT_FALSE(paste.isNull());
  EXPECT_NE(paste, image(first->icon()));
  for (QStyle::StandardPixmap folder : {QStyle::SP_DirOpenIcon, QStyle::SP_DialogOpenButton, QStyle::SP_DirIcon})
    EXPECT_NE(paste, image(frame.style()->standardIcon(folder)));

  // The button runs the leeching command with its chooser.
  m_chosen.clear();
  first->trigger();
  // The chooser's title shows which command ran. With m_chosen empty, the chooser returns no file.
  EXPECT_EQ(m_chooserTitles, std::vector<std::string>{"Select Torrent(s) for Leeching"});
}

namespace {

// Drags data over the window and drops it, as the desktop does; true when the window took it.
bool DragAndDrop(CMainFrame& frame, QMimeData& data) {
  // The middle of the window stands for the place where the pointer enters and lets go.
  const QPoint at(frame.width() / 2, frame.height() / 2);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&frame, &enter);
  // A window that refuses the data on entry gets no drop, so the second event is not sent.
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&frame, &drop);
  return drop.isAccepted();
}

// Copies the names out while the lock is held, so the caller can compare them after it is
// released.
std::vector<std::string> DownloadNames() {
  dltest::Locked hold;
  std::vector<std::string> names;
  for (CDownload* d : DownloadList.Snapshot()) names.push_back(d->GetDisplayName());
  return names;
}

} // namespace

TEST_F(Frame, TorrentFilesDroppedOnTheWindowOpen) {
  CBrindleDoc doc;
  CMainFrame frame(doc, nullptr);
  frame.View()->OnInitialUpdate();
  frame.show();
  dltest::TestTorrent one(m_root.File("dropped"), "one", {{"one", 2000}}, 1024, false, 801);
  const std::string notes = m_root.File("dropped/notes.txt");
  testing_support::WriteBytes(notes, "hello");

  QMimeData nothingToOpen;
  nothingToOpen.setUrls({QUrl::fromLocalFile(QString::fromStdString(notes))});
  EXPECT_FALSE(DragAndDrop(frame, nothingToOpen)) << "a drop without a torrent is refused at the door";
  QMimeData magnetText;
  magnetText.setText(QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"));
  // Whether magnet links can be opened is asked of the view, so the test holds for either answer.
  EXPECT_EQ(DragAndDrop(frame, magnetText), CBrindleView::CanOpenMagnetLinks());

  QMimeData files;
  // The drop mixes a text file with a torrent: it is accepted for the torrent, and the other file
  // must cause neither a download nor a warning.
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString(notes)), QUrl::fromLocalFile(QString::fromStdString(one.TorrentPath()))});
  EXPECT_TRUE(DragAndDrop(frame, files));
  // Waits with events running, because the download need not be in the list yet when the drop
  // returns.
  EXPECT_TRUE(QTest::qWaitFor([] { return DownloadList.Count() == 1; }, 5000));
  EXPECT_EQ(DownloadNames(), std::vector<std::string>{"one"});
  EXPECT_TRUE(m_warnings.empty()) << "only the .torrent of the drop is opened";
}

TEST_F(Frame, CtrlVPastesCopiedTorrentFiles) {
  CBrindleDoc doc;
  CMainFrame frame(doc, nullptr);
  frame.View()->OnInitialUpdate();
  frame.show();
  QApplication::setActiveWindow(&frame);
  // The key press below is meant for an active window, so the test stops here if the frame does
  // not become one.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
  dltest::TestTorrent copied(m_root.File("copied"), "copied", {{"copied", 2000}}, 1024, false, 802);
  CopyFiles({copied.TorrentPath()});
  // The key goes to the list of downloads and not to the frame, so pasting has to work from the
  // control the user works in.
  QTest::keyClick(frame.View()->DownloadsCtrl(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([] { return DownloadList.Count() == 1; }, 5000));
  EXPECT_EQ(DownloadNames(), std::vector<std::string>{"copied"});
}

// Closing asks just while a transfer exists. The test counts the questions: none when idle, one
// after No, two after Yes, and still two after the forced close.
TEST_F(Frame, QuittingAsksWhileDownloadsRun) {
  CBrindleDoc doc;
  CMainFrame frame(doc, nullptr);
  frame.show();
  // Nothing runs: the window closes without a question.
  EXPECT_TRUE(frame.close());
  EXPECT_TRUE(m_asked.empty());

  frame.show();
  dltest::TestTorrent running(m_root.File("running"), "running", {{"running", 200000}}, 16384, false, 803);
  CDownload* d = Add(running);
  CPeerSource* source = uitest::NewSource(12, 7001);
  {
    // Held in a block of its own so that the lock is free again before the window is asked to
    // close.
    dltest::Locked hold;
    ASSERT_TRUE(d->AddPeerSource(source));
    ASSERT_NE(d->CreateTransfer(source), nullptr);
  }
  // Confirms that the window has a reason to ask; without a running transfer the checks below
  // would test the idle case again.
  ASSERT_TRUE(CBrindleView::TransfersRunning());
  // The scripted reply for the next question, where false is No.
  m_answers = {false};
  // close() returns false when the window refuses the close event.
  EXPECT_FALSE(frame.close()) << "No keeps the window";
  EXPECT_TRUE(frame.isVisible());
  ASSERT_EQ(m_asked.size(), 1u);
  EXPECT_NE(m_asked[0].find("Quit Brindle anyway?"), std::string::npos);
  m_answers = {true};
  EXPECT_TRUE(frame.close());
  EXPECT_EQ(m_asked.size(), 2u);
  // A stop signal closes without asking.
  frame.show();
  frame.CloseWithoutAsking();
  EXPECT_FALSE(frame.isVisible());
  EXPECT_EQ(m_asked.size(), 2u);
}
