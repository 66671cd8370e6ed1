// The main window as a program: a later copy hands its torrent to the running window, the help
// page ships beside the program, and without a display the program says what to do instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <QTest>

#include "ChildProcess.h"
#include "ViewTestSupport.h"
#include "shell/BrindleDoc.h"
#include "platform/DeviceRoot.h"
#include "platform/FileUtil.h"
#include "platform/SingleInstance.h"
#include "ui/BrindleView.h"
#include "ui/MainFrame.h"
#include "ui/WindowLogSink.h"

using testing_support::BrindleExecutable;
using testing_support::ChildProcess;

namespace {

const char kSampleTorrent[] = BRINDLE_SOURCE_DIR "/samples/sample.torrent";

// Environment variables taken away for a scope and put back afterwards.
class WithoutEnv {
 public:
  explicit WithoutEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~WithoutEnv() {
    for (const auto& [name, value] : m_saved)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

class Frame : public uitest::WindowTest {};

} // namespace

TEST_F(Frame, ALaterCopyHandsItsTorrentToTheRunningWindow) {
  platform::SingleInstance instance(platform::DeviceRoot());
  ASSERT_TRUE(instance.BecomeFirst());
  CBrindleDoc doc;
  CMainFrame frame(doc, &instance);
  frame.View()->OnInitialUpdate();
  frame.show();

  // A later copy with a window of its own would open (the test's offscreen platform is inherited).
  ChildProcess second(BrindleExecutable(), {"--root", platform::DeviceRoot(), kSampleTorrent}, m_root.Path());
  ASSERT_TRUE(second.Started());
  int code = -1;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (code = second.Wait(0)) >= 0; }, 30000));
  EXPECT_EQ(code, 255) << second.Stderr();
  EXPECT_TRUE(QTest::qWaitFor([] { return DownloadList.Count() == 1; }, 10000));
  dltest::Locked hold;
  ASSERT_EQ(DownloadList.Count(), 1u);
  EXPECT_EQ(DownloadList.Snapshot().front()->GetDisplayName(), "sample");
}

TEST_F(Frame, WithoutADisplayTheProgramPointsToHeadless) {
  const std::string root = m_root.File("r");
  WithoutEnv env({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  ChildProcess p(BrindleExecutable(), {"--root", root}, m_root.Path());
  EXPECT_EQ(p.Wait(20000), 1);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("--headless"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(platform::FileExists(root + "/Registry.reg")) << "nothing was started";
}

TEST_F(Frame, HelpOpensTheProgramsOwnPage) {
  const std::string page = CMainFrame::HelpFilePath(platform::FolderOf(BrindleExecutable()));
  ASSERT_FALSE(page.empty()) << "Brindle.htm beside the program";
  EXPECT_NE(testing_support::ReadBytes(page).find("id=\"Main_Contents\""), std::string::npos);
  EXPECT_TRUE(CMainFrame::HelpFilePath(m_root.Path()).empty());
}

TEST_F(Frame, LogMessagesFromAnyThreadReachTheWindowThreadInOrder) {
  QObject receiver;
  std::vector<std::pair<int, std::string>> received;
  const std::thread::id windowThread = std::this_thread::get_id();
  bool offThread = false;
  CWindowLogSink sink(&receiver, [&](int type, const std::string& text) {
    offThread = offThread || std::this_thread::get_id() != windowThread;
    received.emplace_back(type, text);
  });
  Log.SetSink(&sink);
  std::thread worker([] {
    for (int i = 0; i < 50; ++i) Log.Message(MSG_NOTICE, "from the worker %d", i);
  });
  worker.join();
  Log.Message(MSG_ERROR, "from the window thread");
  EXPECT_TRUE(received.empty()) << "queued, never called on the logging thread";
  EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 51; }, 5000));
  Log.SetSink(nullptr);
  EXPECT_FALSE(offThread);
  ASSERT_EQ(received.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i].second, "from the worker " + std::to_string(i));
  EXPECT_EQ(received.back(), (std::pair<int, std::string>{MSG_ERROR, "from the window thread"}));
}
