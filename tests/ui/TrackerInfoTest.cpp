// The tracker information window with a real download and a canned tracker on 127.0.0.1.
#include <QLineEdit>
#include <QSignalSpy>
#include <chrono>
#include <memory>
#include <optional>

#include "downloads/NetworkSeam.h"
#include "platform/Tick.h"
#include "downloads/DownloadTestSupport.h"
#include "tracker/TestHttpServer.h"
#include "ui/TrackerInfo.h"

using namespace dltest;
using testing_support::CannedResponse;
using testing_support::TestHttpServer;

namespace {

using Clock = std::chrono::steady_clock;

// Each test runs the window against a one-file torrent of eight 1 KiB pieces whose tracker is a
// local HTTP server with answers the test chooses. A test first sets the answer for /scrape, then
// calls ShowDownload, which starts the scrape, and waits in NextScrape for the ScrapeEnded signal
// before it reads Lines() or TrackerRows(). Piece counts are driven separately, by feeding blocks
// into the download. Tracker changes and removal happen under Locked, and the window is destroyed
// before the base fixture is torn down.
class TrackerInfoTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    m_torrent = std::make_unique<TestTorrent>(m_root.File("t"), "Info", std::vector<FileSpec>{{"a.bin", 8 * 1024}},
                                              1024, false);
    m_download = Add(*m_torrent);
    ASSERT_TRUE(m_download);
    Locked hold;
    // The torrent was built without the server's address, so its own announce address and the
    // tracker list are both pointed there, and have to agree.
    m_download->m_torrent.m_announce = m_server.Url("/announce");
    m_download->SetTrackers({{m_server.Url("/announce")}});
  }
  void TearDown() override {
    m_window.reset();
    DownloadTest::TearDown();
  }

  // The torrent's key in a bencoded scrape answer: the length prefix, then the raw hash. The
  // length is passed explicitly because the hash may contain zero bytes, which would end a C
  // string early.
  std::string Key() {
    Locked hold;
    return "20:" + std::string(reinterpret_cast<const char*>(m_download->m_infoHash.data()), 20);
  }
  // Answer(4, 11) gives d5:filesd20:<hash>d8:completei4e10:incompletei11eeee. The last four e's
  // close the integer, the torrent's dictionary, the files dictionary and the whole answer.
  std::string Answer(int seeds, int leechers) {
    return "d5:filesd" + Key() + "d8:completei" + std::to_string(seeds) + "e10:incompletei" +
           std::to_string(leechers) + "eeee";
  }
  // Waits for the window to take in the end of a scrape; its result, or nothing.
  std::optional<bool> NextScrape(QSignalSpy& spy, int ms = 10000) {
    // wait() reports only signals that arrive after it is called, so one already recorded has to
    // be looked for first. Taking the signal out of the spy makes each call consume one scrape.
    if (spy.isEmpty() && !spy.wait(ms)) return std::nullopt;
    return spy.takeFirst().at(0).toBool();
  }

  TestHttpServer m_server;
  std::unique_ptr<TestTorrent> m_torrent;
  CDownload* m_download = nullptr;
  std::unique_ptr<CTrackerInfo> m_window = std::make_unique<CTrackerInfo>();
};

} // namespace

TEST_F(TrackerInfoTest, ShowsTheTorrentAndScrapesAgainWhileNetworkingRuns) {
  netseam::SetNetworkRunning(true);
  m_server.Set("/scrape", TestHttpServer::Ok(Answer(4, 11)));
  m_window->SetScrapeDelay(20);
  m_window->resize(400, 200);
  // The spy is connected before ShowDownload so that the end of the first scrape cannot be missed.
  QSignalSpy ended(m_window.get(), &CTrackerInfo::ScrapeEnded);
  m_window->ShowDownload(m_download);

  auto* box = m_window->findChild<QLineEdit*>();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(), m_server.Url("/announce"));
  ASSERT_EQ(NextScrape(ended), std::optional<bool>(true));
  std::vector<std::string> lines = m_window->Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Info");
  EXPECT_EQ(lines[1], "Tracker :");
  EXPECT_EQ(lines[2], "Scrape  :  4  seeds     11  leechers");
  EXPECT_EQ(lines[3], "Blocks :");
  EXPECT_EQ(lines[4], "Completed  0  Remaining  8 ");
  EXPECT_EQ(lines[5], "In progress  0  Total  8");

  // The next scrape follows the pause after the last one; a failing one keeps the counts.
  m_server.Set("/scrape", TestHttpServer::Ok("garbage"));
  ASSERT_EQ(NextScrape(ended), std::optional<bool>(false));
  EXPECT_EQ(m_window->Lines()[2], "Scrape  :  4  seeds     11  leechers");
  m_server.Set("/scrape", TestHttpServer::Ok(Answer(1, 2)));
  ASSERT_EQ(NextScrape(ended), std::optional<bool>(true));
  EXPECT_EQ(m_window->Lines()[2], "Scrape  :  1  seeds     2  leechers");

  // Offline, the scrape that ends plans no other.
  netseam::SetNetworkRunning(false);
  // Either outcome is fine here. The call takes a late signal out of the spy, so that the check
  // after it sees only a newly planned scrape.
  NextScrape(ended, 300);  // one that was running may still end
  const size_t asked = m_server.RequestCount();
  EXPECT_FALSE(NextScrape(ended, 300).has_value());
  EXPECT_EQ(m_server.RequestCount(), asked);
  // rfind with position 0 tests for a prefix. Every request must be a scrape: showing the window
  // announces nothing.
  for (const auto& request : m_server.Requests()) EXPECT_EQ(request.target.rfind("/scrape?info_hash=", 0), 0u);
}

TEST_F(TrackerInfoTest, PieceCountsFollowTheDownload) {
  ASSERT_TRUE(WaitReady(m_download));
  const std::string& content = m_torrent->Content();
  // Two 512-byte blocks fill a piece: offsets 0 and 512 make piece 0, 1024 and 1536 make piece 1.
  for (uint64_t at : {0, 512, 1024, 1536}) Feed(m_download, at, std::string_view(content).substr(at, 512));
  Feed(m_download, 2048, std::string_view(content).substr(2048, 512));  // piece 2 partly
  Feed(m_download, 4096, std::string_view(content).substr(4096, 100));  // piece 4 partly
  m_window->ShowDownload(m_download);
  std::vector<std::string> lines = m_window->Lines();
  // Pieces in progress also count as remaining: 2 completed and 6 remaining make 8, with the 2
  // partial ones among the 6.
  EXPECT_EQ(lines[4], "Completed  2  Remaining  6 ");
  EXPECT_EQ(lines[5], "In progress  2  Total  8");

  ASSERT_TRUE(RunUntil([&] { return m_download->m_verifiedPieces == 2; }));
  EXPECT_EQ(m_window->Lines()[4], "Completed  2  Remaining  6 ");  // verified counts as much as received

  // The content passed here includes the pieces already received, which must not be counted twice.
  FeedAll(m_download, content, 512);
  lines = m_window->Lines();
  EXPECT_EQ(lines[4], "Completed  8  Remaining  0 ");
  EXPECT_EQ(lines[5], "In progress  0  Total  8");
}

TEST_F(TrackerInfoTest, TheAnnounceBoxSitsBesideTheLabelOrBelowItInANarrowWindow) {
  m_window->ShowDownload(m_download);
  auto* box = m_window->findChild<QLineEdit*>();
  ASSERT_TRUE(box);
  m_window->resize(400, 200);
  m_window->show();
  const int wideTop = box->geometry().top();
  // Beside the label, at 55 pixels or further right when the label needs the room.
  EXPECT_GE(box->geometry().left(), 55);
  EXPECT_GT(box->geometry().left(), 5 + m_window->fontMetrics().horizontalAdvance("Tracker :"));
  // QRect's right() is the last pixel inside, so a 5-pixel margin in a 400-pixel window puts it at
  // 394.
  EXPECT_EQ(box->geometry().right(), 400 - 5 - 1);
  m_window->resize(220, 200);
  EXPECT_EQ(box->geometry().left(), 5);
  EXPECT_GT(box->geometry().top(), wideTop);
  EXPECT_TRUE(box->isReadOnly());
  // It does not look like a field to type into: its corner shows the window's background.
  const QImage look = box->grab().toImage();
  EXPECT_EQ(look.pixelColor(1, 1), m_window->palette().color(QPalette::Window));
}

TEST_F(TrackerInfoTest, ClosingTheWindowStopsAHangingScrapeAtOnce) {
  CannedResponse stall;
  // The header promises 500 bytes but only 8 follow before the stall, so the scrape stays waiting
  // for the rest.
  stall.bytes = TestHttpServer::StatusAndHeaders("HTTP/1.1 200 OK", "Content-Length: 500\r\n") + "d5:files";
  stall.then = CannedResponse::Then::Stall;
  m_server.Set("/scrape", stall);
  m_window->ShowDownload(m_download);
  ASSERT_TRUE(m_server.WaitForRequests(1, 10000));
  EXPECT_TRUE(m_window->IsScrapeRunning());

  auto before = Clock::now();
  m_window.reset();
  // Well below the 10 s after which a worker would be given up.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  // The server may notice the closed connection a little later, so it gets up to 500 * 10 ms = 5
  // s.
  for (int i = 0; i < 500 && m_server.OpenConnections() > 0; ++i) platform::SleepMs(10);
  EXPECT_EQ(m_server.OpenConnections(), 0);
  EXPECT_EQ(m_log.Count("Terminating"), 0u);
}

TEST_F(TrackerInfoTest, ADownloadRemovedMeanwhileIsNotTouched) {
  m_server.Set("/scrape", TestHttpServer::Ok(Answer(3, 3)));
  {
    Locked hold;
    m_download->Remove(false);
  }
  m_window->ShowDownload(m_download);
  EXPECT_FALSE(m_window->IsScrapeRunning());
  EXPECT_EQ(m_window->Lines()[0], "");
  // Leaves time for a stray request to reach the server before the count is checked.
  platform::SleepMs(100);
  EXPECT_EQ(m_server.RequestCount(), 0u);
}

TEST_F(TrackerInfoTest, ADownloadRemovedWhileShownIsNotTouchedAgain) {
  // With networking on, the missing second scrape can only be due to the removal, not to being
  // offline.
  netseam::SetNetworkRunning(true);
  m_server.Set("/scrape", TestHttpServer::Ok(Answer(2, 5)));
  m_window->SetScrapeDelay(200);
  m_window->resize(400, 200);
  QSignalSpy ended(m_window.get(), &CTrackerInfo::ScrapeEnded);
  m_window->ShowDownload(m_download);
  ASSERT_EQ(NextScrape(ended), std::optional<bool>(true));
  const std::vector<std::string> before = m_window->Lines();
  {
    Locked hold;
    m_download->Remove(false);
  }
  // The refresh paints and the planned scrape find the download gone: the window keeps what it
  // showed and asks the tracker nothing more.
  EXPECT_FALSE(m_window->grab().isNull());
  EXPECT_EQ(m_window->Lines(), before);
  // 600 ms is three times the scrape delay, enough for a planned scrape to have come due.
  EXPECT_FALSE(NextScrape(ended, 600).has_value());
  EXPECT_FALSE(m_window->IsScrapeRunning());
  EXPECT_EQ(m_server.RequestCount(), 1u);
}

// Every tracker of the list has a row: its tier, address, status, announces and the counts of
// its last scrape; the command announces at once.
TEST_F(TrackerInfoTest, ListsEveryTrackerWithItsScrapeCounts) {
  TestHttpServer second;
  m_server.Set("/scrape", TestHttpServer::Ok(Answer(4, 11)));
  m_server.Set("/announce", TestHttpServer::Ok("d8:intervali1800ee"));
  // Written by hand because Answer() has no downloaded count. The row shows seeds, leechers,
  // downloads, so 9, 30, 2 in the answer becomes 9, 2, 30.
  second.Set("/scrape", TestHttpServer::Ok("d5:filesd" + Key() + "d8:completei9e10:downloadedi30e10:incompletei2eeee"));
  const std::string udp = "udp://127.0.0.1:9/announce";  // nobody answers there
  {
    Locked hold;
    // Each inner list is a tier, numbered from 0: the first server is alone in tier 0, the second
    // shares tier 1 with the UDP address.
    m_download->SetTrackers({{m_server.Url("/announce")}, {second.Url("/announce"), udp}});
  }
  netseam::SetNetworkRunning(true);
  // A minute's delay keeps a second scrape out of the test.
  m_window->SetScrapeDelay(60000);
  m_window->resize(500, 400);
  QSignalSpy ended(m_window.get(), &CTrackerInfo::ScrapeEnded);
  m_window->ShowDownload(m_download);
  ASSERT_EQ(NextScrape(ended), std::optional<bool>(true));

  // Finds a row by address, so the order of the rows does not matter. No match gives an empty row,
  // hence the size checks before indexing.
  auto rowOf = [&](const std::string& url) {
    for (const std::vector<std::string>& row : m_window->TrackerRows())
      if (row.size() == 8 && row[1] == url) return row;
    return std::vector<std::string>();
  };
  ASSERT_EQ(m_window->TrackerRows().size(), 3u);
  std::vector<std::string> row = rowOf(m_server.Url("/announce"));
  ASSERT_EQ(row.size(), 8u);
  EXPECT_EQ(row[0], "0");
  // The last column is "0" because this tracker's answer carries no downloaded count.
  EXPECT_EQ(std::vector<std::string>(row.begin() + 5, row.end()), (std::vector<std::string>{"4", "11", "0"}));
  row = rowOf(second.Url("/announce"));
  ASSERT_EQ(row.size(), 8u);
  EXPECT_EQ(row[0], "1");
  EXPECT_EQ(std::vector<std::string>(row.begin() + 5, row.end()), (std::vector<std::string>{"9", "2", "30"}));
  row = rowOf(udp);
  ASSERT_EQ(row.size(), 8u);
  EXPECT_EQ(row[0], "1");
  EXPECT_EQ(row[5], "");  // never scraped

  // Not started, nothing to announce; started, the command asks the first tracker at once.
  EXPECT_FALSE(m_window->AnnounceNow());
  {
    Locked hold;
    m_download->m_trackerStarted = true;
  }
  EXPECT_TRUE(m_window->AnnounceNow());
  // The status changes as soon as the command returns, before the tracker's answer is taken in.
  EXPECT_EQ(rowOf(m_server.Url("/announce"))[2], "updating");
  ASSERT_TRUE(m_server.WaitForRequests(1, 10000));
  // The loop only sleeps and reads the rows again, without running the event loop, so the new
  // status must show without it.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (rowOf(m_server.Url("/announce"))[2] != "working" && Clock::now() < deadline) platform::SleepMs(20);
  row = rowOf(m_server.Url("/announce"));
  EXPECT_EQ(row[2], "working");
  EXPECT_NE(row[3], "never");
  EXPECT_EQ(row[4].rfind("in ", 0), 0u) << row[4];
  bool announced = false;
  for (const auto& request : m_server.Requests()) announced = announced || request.target.rfind("/announce?", 0) == 0;
  EXPECT_TRUE(announced);
}
