// Pictures of the window for the README: the downloads as rows and as a table, and the traffic
// graph, with downloads in several states. They are written to BRINDLE_SCREENSHOT_DIR when it is
// set (scripts/screenshots.sh points it at docs/), else beside the test.
#include <QDir>
#include <QImage>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "ViewTestSupport.h"
#include "shell/BrindleDoc.h"
#include "ui/BrindleView.h"
#include "ui/DownloadsCtrl.h"
#include "ui/MainFrame.h"
#include "ui/TrafficWnd.h"

using namespace dltest;

namespace {

class Screenshots : public uitest::WindowTest {
 protected:
  CDownload* AddNamed(const std::string& name, uint64_t size) {
    m_torrents.push_back(std::make_unique<TestTorrent>(m_root.File("src"), name, std::vector<FileSpec>{{name, size}}, 16384,
                                                       false, 950 + static_cast<uint32_t>(m_torrents.size())));
    return Add(*m_torrents.back());
  }
  static QString Folder() {
    const char* dir = std::getenv("BRINDLE_SCREENSHOT_DIR");
    return QString::fromLocal8Bit(dir && *dir ? dir : ".");
  }
  // Saves the window's picture and checks that it shows something: many colours, not one fill.
  static void Save(QWidget& window, const QString& name) {
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), window.size());
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
      for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 20) << name.toStdString() << " looks empty";
    ASSERT_TRUE(QDir().mkpath(Folder()));
    EXPECT_TRUE(image.save(Folder() + QLatin1Char('/') + name, "PNG")) << (Folder() + name).toStdString();
  }

  CBrindleDoc m_doc;
  std::vector<std::unique_ptr<TestTorrent>> m_torrents;
};

} // namespace

TEST_F(Screenshots, TheWindowWithDownloads) {
  CDownload* done = AddNamed("Debian netinst.iso", 300000);
  ASSERT_TRUE(WaitReady(done));
  FeedAll(done, m_torrents.back()->Content(), 16384);
  ASSERT_TRUE(RunUntil([&] { return done->IsCompleted() && !done->IsTaskRunning(); }));
  CDownload* half = AddNamed("Concert recording.flac", 400000);
  ASSERT_TRUE(WaitReady(half));
  ASSERT_TRUE(Feed(half, 0, std::string_view(m_torrents.back()->Content()).substr(0, 180000)));
  CDownload* paused = AddNamed("Holiday photos.zip", 250000);
  ASSERT_TRUE(WaitReady(paused));
  ASSERT_TRUE(Feed(paused, 0, std::string_view(m_torrents.back()->Content()).substr(0, 60000)));
  {
    Locked hold;
    paused->Pause();
    half->AddPeerSource(uitest::NewSource(21, 51413));
    half->AddPeerSource(uitest::NewSource(22, 6881));
  }

  CMainFrame frame(m_doc, nullptr);
  frame.resize(760, 420);
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  frame.View()->OnTimerRefresh();
  frame.UpdateStatusBar();
  Save(frame, QStringLiteral("window-downloads.png"));

  frame.View()->SetTableView(true);
  frame.View()->OnTimerRefresh();
  Save(frame, QStringLiteral("window-table.png"));
  frame.View()->SetTableView(false);

  frame.View()->OnCommand(CBrindleView::kTraffics);
  auto* traffic = frame.View()->findChild<CTrafficWnd*>();
  ASSERT_NE(traffic, nullptr);
  // The first painting of a graph with data sizes its memory to its width.
  traffic->Graph().Push(*traffic->Graph().Series()[0], 1);
  traffic->grab();
  // A minute of made-up traffic: a download ramping up, a little upload.
  for (int i = 0; i < 300; ++i) {
    traffic->Graph().Push(*traffic->Graph().Series()[0], static_cast<uint32_t>(400000 + 300000 * ((i / 40) % 3) + i * 900));
    traffic->Graph().Push(*traffic->Graph().Series()[1], static_cast<uint32_t>(60000 + (i % 50) * 800));
  }
  Save(frame, QStringLiteral("window-traffic.png"));
}
