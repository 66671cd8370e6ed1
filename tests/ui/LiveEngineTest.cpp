// The window while the engine works: blocks of a torrent arrive on a thread of their own, as the
// peer download side hands them over, while the main window cycles through every view and
// repaints. The transfer pump (verification, state saves, the move at completion), the accept
// thread, the announce and scrape workers and the log run on their own threads all the while, so
// this is the test that the ThreadSanitizer build (scripts/tsan.sh gui) watches for races between
// the window thread and the engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <QTest>

#include "ViewTestSupport.h"
#include "app/BrindleDoc.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "peer/UploadList.h"
#include "ui/BrindleView.h"
#include "ui/MainFrame.h"
#include "ui/WindowLogSink.h"

using namespace dltest;
using V = CBrindleView;

namespace {

// The pump gives the download list and the upload list their turns, as the program wires it.
class LiveWindow : public uitest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    CTransferPump::Turns turns;
    CDownloadList::AddPumpTurns(turns);
    CUploadList::AddPumpTurns(turns);
    ASSERT_TRUE(TransferPump().SetTurns(std::move(turns)));
  }
  void TearDown() override {
    TransferPump().Stop();
    TransferPump().SetTurns({});
    WindowTest::TearDown();
  }
};

} // namespace

TEST_F(LiveWindow, EveryViewFollowsADownloadWhileItsDataArrives) {
  // Small pieces: many verified and announced while the views read.
  TestTorrent torrent(m_root.File("src"), "live.bin", {{"live.bin", 384 * 1024}}, 16384, false, 77);
  CBrindleDoc doc;
  CMainFrame frame(doc, nullptr);
  CWindowLogSink sink(&frame, [&](int type, const std::string& text) {
    frame.OnLogMessage(type, text);
    m_log.OnLogMessage(type, text);  // kept for the failure message
  });
  Log.SetSink(&sink);
  frame.View()->OnInitialUpdate();
  frame.show();

  CDownload* download = Add(torrent);
  ASSERT_TRUE(WaitReady(download));
  // A peer that accepts and stays silent: its link waits in the handshake on the pump meanwhile.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr("127.0.0.9");
  socklen_t len = sizeof(at);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeSilent{silent};
  {
    Locked hold;
    ASSERT_TRUE(download->AddPeerSource(uitest::NewSource(9, ntohs(at.sin_port))));
    download->m_selected = true;  // the property, tracker and files views show the selection
  }
  frame.View()->OnCommand(V::kConnect);  // networking, the pump, the first announce and the dial

  std::atomic<bool> stop{false};
  std::thread peer([&] {
    const std::string& content = torrent.Content();
    constexpr uint32_t kBlock = 4096;
    for (uint64_t at = 0; at < content.size() && !stop.load(); at += kBlock) {
      Feed(download, at, std::string_view(content).substr(at, kBlock));
      std::this_thread::sleep_for(std::chrono::milliseconds(15));  // a few seconds: every timer fires
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop.store(true);
      thread.join();
    }
  } join{stop, peer};

  // Each view in turn, painted at once and left to its own timers for a moment; every view gets
  // its turn at least once, however fast the data comes.
  const int views[] = {V::kDownloads, V::kTraffics, V::kProperties, V::kTrackerInfo, V::kFiles, V::kLog};
  std::set<V::Mode> shown;
  auto done = [&] {
    platform::TimedHold hold(TransferLock());
    return download->IsCompleted() && !download->IsTaskRunning();
  };
  bool completed = false;
  for (int round = 0; round < 600 && (!completed || round < static_cast<int>(std::size(views))); ++round) {
    frame.View()->OnCommand(views[round % std::size(views)]);
    shown.insert(frame.View()->GetMode());
    frame.grab();
    completed = QTest::qWaitFor(done, 200);
  }
  frame.View()->OnCommand(V::kDisconnect);
  Log.SetSink(nullptr);

  std::string log;
  for (const auto& [type, text] : m_log.Messages()) log += text + "\n";
  ASSERT_TRUE(completed) << log;
  EXPECT_EQ(testing_support::ReadBytes(DownloadPath() + "/live.bin"), torrent.Content());
  EXPECT_EQ(shown.size(), std::size(views)) << "every view opened, the download's own ones included";
}
