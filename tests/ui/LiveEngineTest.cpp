// The window while the engine works: a torrent's data arrives (from a thread of the test, as the
// peer download side hands blocks over, or from a real peer) while the main window cycles through
// every view and repaints. The transfer pump (links, verification, state saves, the move at
// completion), the accept thread, the announce and scrape workers and the log run on their own
// threads all the while, so these are the tests that the ThreadSanitizer build
// (scripts/tsan.sh gui) watches for races between the window thread and the engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include <QTest>

#include "ChildProcess.h"
#include "ViewTestSupport.h"
#include "shell/BrindleDoc.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "peer/UploadList.h"
#include "ui/BrindleView.h"
#include "ui/MainFrame.h"
#include "ui/WindowLogSink.h"

using namespace dltest;
using testing_support::BrindleExecutable;
using testing_support::ChildProcess;
using V = CBrindleView;

namespace {

// A loopback socket bound to address with a port the system picks; -1 when that failed.
int BoundSocket(const char* address, uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr(address);
  socklen_t len = sizeof(at);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  port = ntohs(at.sin_port);
  return s;
}

struct CloseFd {
  int fd;
  ~CloseFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The main window with the log going to it, the pump giving the download list and the upload
// list their turns, as the program wires them.
class LiveWindow : public uitest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    CTransferPump::Turns turns;
    CDownloadList::AddPumpTurns(turns);
    CUploadList::AddPumpTurns(turns);
    ASSERT_TRUE(TransferPump().SetTurns(std::move(turns)));
    m_frame = std::make_unique<CMainFrame>(m_doc, nullptr);
    m_sink = std::make_unique<CWindowLogSink>(m_frame.get(), [this](int type, const std::string& text) {
      m_frame->OnLogMessage(type, text);
      m_log.OnLogMessage(type, text);  // kept for failure messages
    });
    Log.SetSink(m_sink.get());
    m_frame->View()->OnInitialUpdate();
    m_frame->show();
  }
  void TearDown() override {
    Log.SetSink(nullptr);
    m_frame.reset();
    TransferPump().Stop();
    TransferPump().SetTurns({});
    WindowTest::TearDown();
  }

  // Adds the torrent selected (the property, tracker and files views show the selection), with
  // its data file ready.
  CDownload* AddSelected(TestTorrent& torrent) {
    CDownload* download = Add(torrent);
    EXPECT_TRUE(WaitReady(download));
    Locked hold;
    download->m_selected = true;
    return download;
  }

  // Shows each view in turn, painted at once and then left to its own timers for a moment, until
  // the download has completed and moved its data, and every view had its turn at least once.
  bool CycleViewsUntilCompleted(CDownload* download, int maxRounds = 600) {
    const int views[] = {V::kDownloads, V::kTraffics, V::kProperties, V::kTrackerInfo, V::kFiles, V::kLog};
    auto done = [&] {
      platform::TimedHold hold(TransferLock());
      return download->IsCompleted() && !download->IsTaskRunning();
    };
    bool completed = false;
    for (int round = 0; round < maxRounds && (!completed || round < static_cast<int>(std::size(views))); ++round) {
      m_frame->View()->OnCommand(views[round % std::size(views)]);
      m_shown.insert(m_frame->View()->GetMode());
      m_frame->grab();
      completed = QTest::qWaitFor(done, 200);
    }
    m_frame->View()->OnCommand(V::kDisconnect);
    return completed;
  }

  std::string LogText() {
    std::string text;
    for (const auto& [type, line] : m_log.Messages()) text += line + "\n";
    return text;
  }

  static constexpr size_t kViewCount = 6;
  CBrindleDoc m_doc;
  std::unique_ptr<CMainFrame> m_frame;
  std::unique_ptr<CWindowLogSink> m_sink;
  std::set<V::Mode> m_shown;
};

} // namespace

TEST_F(LiveWindow, EveryViewFollowsADownloadWhileItsBlocksArrive) {
  // Small pieces: many verified and announced while the views read.
  TestTorrent torrent(m_root.File("src"), "live.bin", {{"live.bin", 384 * 1024}}, 16384, false, 77);
  CDownload* download = AddSelected(torrent);

  // A peer that accepts and stays silent: its link waits in the handshake on the pump meanwhile.
  uint16_t port = 0;
  CloseFd silent{BoundSocket("127.0.0.9", port)};
  ASSERT_GE(silent.fd, 0);
  ASSERT_EQ(::listen(silent.fd, 4), 0);
  {
    Locked hold;
    ASSERT_TRUE(download->AddPeerSource(uitest::NewSource(9, port)));
  }
  m_frame->View()->OnCommand(V::kConnect);  // networking, the pump, the first announce and the dial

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

  ASSERT_TRUE(CycleViewsUntilCompleted(download)) << LogText();
  EXPECT_EQ(testing_support::ReadBytes(DownloadPath() + "/live.bin"), torrent.Content());
  EXPECT_EQ(m_shown.size(), kViewCount) << "every view opened, the download's own ones included";
}

TEST_F(LiveWindow, EveryViewFollowsADownloadFromARealPeer) {
  // A headless brindle on 127.0.0.2 seeds the torrent from the data beside it.
  TestTorrent torrent(m_root.File("seed"), "peer.bin", {{"peer.bin", 6 * 1024 * 1024}}, 32768, false, 78);
  testing_support::WriteBytes(m_root.File("seed") + "/peer.bin", torrent.Content());
  uint16_t port = 0;
  ::close(BoundSocket("127.0.0.2", port));  // free a moment ago: the seeder listens there
  ASSERT_NE(port, 0);
  ChildProcess seeder(BrindleExecutable(),
                      {"--headless", "--root", m_root.File("seeder"), "--set", "COption.1=127.0.0.2", "--set",
                       "COption.2=127.0.0.2:" + std::to_string(port), "--set", "COption.3=1", "--seed",
                       torrent.TorrentPath()},
                      m_root.Path());
  ASSERT_TRUE(seeder.WaitForStderr("[seeding] peer.bin: 100%", 60000)) << seeder.Stderr();

  CDownload* download = AddSelected(torrent);
  {
    Locked hold;
    ASSERT_TRUE(download->AddPeerSource(uitest::NewSource(2, port)));
  }
  m_frame->View()->OnCommand(V::kConnect);

  ASSERT_TRUE(CycleViewsUntilCompleted(download)) << "this side:\n" << LogText() << "the seeder:\n" << seeder.Stderr();
  EXPECT_EQ(testing_support::ReadBytes(DownloadPath() + "/peer.bin"), torrent.Content());
  EXPECT_EQ(m_shown.size(), kViewCount);
}
