// Scrapes on their worker thread against a canned tracker on 127.0.0.1: the request sent, the
// answers read, and stopping a scrape that hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "EngineTest.h"
#include "TestHttpServer.h"
#include "TrackerTestSupport.h"
#include "app/SettingsStore.h"
#include "tracker/TrackerScrape.h"

using testing_support::CannedResponse;
using testing_support::LogCapture;
using testing_support::MakeGzip;
using testing_support::TestHttpServer;

namespace {

using Clock = std::chrono::steady_clock;

// Records the ends a scrape reports.
class Reports {
 public:
  // The callback keeps a pointer to this object, so a Reports must outlive the scrape it is handed
  // to. In the tests it is a fixture member and the scrape a local, which is destroyed first.
  CTrackerScrape::Done Callback() {
    return [this](bool success) {
      // The report comes from the scrape's worker thread while the test thread reads, so both
      // sides take the lock.
      std::lock_guard<std::mutex> guard(m_lock);
      m_results.push_back(success);
      m_changed.notify_all();
    };
  }
  // The next result, waiting at most ms; nothing when none came.
  std::optional<bool> Next(uint32_t ms) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate compares totals, so a report that arrived before this call is returned without
    // waiting, and a spurious wakeup does not count as one.
    if (!m_changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_taken < m_results.size(); }))
      return std::nullopt;
    // Taken results stay in the vector and just the index moves on, which lets Count() still
    // include them.
    return m_results[m_taken++];
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_results.size();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<bool> m_results;
  size_t m_taken = 0;
};

class TrackerScrapeTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Settings.Torrent.InPort = 7001;
    m_info.infoHash.fill(0xAB);
    m_info.peerID.fill('p');
    m_info.announceURL = m_server.Url("/announce");
  }

  // The info hash as a bencoded string, its length and then 20 raw bytes. They must equal the 0xAB
  // fill of m_info.infoHash, or the answer holds no entry for our torrent.
  std::string Key() const { return "20:" + std::string(20, '\xAB'); }

  TestHttpServer m_server;
  CAnnounceInfo m_info;
  Reports m_reports;
};

} // namespace

TEST_F(TrackerScrapeTest, GoodAnswerGivesTheCountsAndTheRequestHasTheScrapeForm) {
  // In the closing "eeee" the first e ends the integer 11 and the other three close the torrent's
  // dictionary, the files dictionary and the outer one.
  const std::string body = "d5:filesd" + Key() + "d8:completei4e10:incompletei11eeee";
  m_server.Set("/scrape", TestHttpServer::Ok(MakeGzip(body), "Content-Encoding: gzip\r\n"));
  CTrackerScrape scrape(m_reports.Callback());
  ASSERT_TRUE(scrape.Start(m_info));
  ASSERT_EQ(m_reports.Next(10000), std::optional<bool>(true));
  EXPECT_EQ(scrape.GetSeeds(), 4u);
  EXPECT_EQ(scrape.GetLeechers(), 11u);

  auto requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 tests for a prefix. The announce URL's last path part has become
  // "scrape", and the raw hash bytes are percent-escaped.
  EXPECT_EQ(requests[0].target.rfind("/scrape?info_hash=%AB%AB", 0), 0u) << requests[0].target;
  EXPECT_NE(requests[0].target.find("&port=7001&"), std::string::npos) << requests[0].target;
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), "deflate, gzip");
  // The program's own name, not the short form announces use.
  EXPECT_NE(requests[0].Header("User-Agent").find("Brindle"), std::string::npos) << requests[0].Header("User-Agent");

  // The object serves the next scrape too.
  m_server.Set("/scrape", TestHttpServer::Ok("d5:filesd" + Key() + "d8:completei6eeee"));
  ASSERT_TRUE(scrape.Start(m_info));
  ASSERT_EQ(m_reports.Next(10000), std::optional<bool>(true));
  EXPECT_EQ(scrape.GetSeeds(), 6u);
  // This answer has no "incomplete" entry, so the count drops to 0 and does not keep the 11 of the
  // scrape before.
  EXPECT_EQ(scrape.GetLeechers(), 0u);
}

TEST_F(TrackerScrapeTest, FailedScrapesReportFailureAndKeepTheLastCounts) {
  struct Case {
    const char* name;
    CannedResponse response;
  } cases[] = {
      {"garbage", TestHttpServer::Ok("<html>not bencoded</html>")},
      {"hash missing", TestHttpServer::Ok("d5:filesd20:" + std::string(20, 'o') + "d8:completei1eeee")},
      {"tracker failure", TestHttpServer::Ok("d14:failure reason12:unregisterede")},
      {"HTTP error", {TestHttpServer::StatusAndHeaders("HTTP/1.1 404 Not Found", "Content-Length: 0\r\n")}},
      {"broken gzip", TestHttpServer::Ok("not gzip at all", "Content-Encoding: gzip\r\n")},
  };
  CTrackerScrape scrape(m_reports.Callback());
  for (const Case& c : cases) {
    // A good scrape opens each round, which sets the counts to 3 and 2 and shows that the failure
    // of the round before did not block the object.
    m_server.Set("/scrape", TestHttpServer::Ok("d5:filesd" + Key() + "d8:completei3e10:incompletei2eeee"));
    ASSERT_TRUE(scrape.Start(m_info)) << c.name;
    ASSERT_EQ(m_reports.Next(10000), std::optional<bool>(true)) << c.name;

    m_server.Set("/scrape", c.response);
    ASSERT_TRUE(scrape.Start(m_info)) << c.name;
    EXPECT_EQ(m_reports.Next(10000), std::optional<bool>(false)) << c.name;
    // The "hash missing" answer carries a count of 1 for another torrent, so a 3 here also shows
    // that a foreign entry is not taken.
    EXPECT_EQ(scrape.GetSeeds(), 3u) << c.name;
    EXPECT_EQ(scrape.GetLeechers(), 2u) << c.name;
  }
}

TEST_F(TrackerScrapeTest, UnreachableTrackerAndMissingAnnounceUrl) {
  CTrackerScrape scrape(m_reports.Callback());
  m_info.announceURL = "http://127.0.0.1:1/announce";
  // Start succeeds even though the connection will fail, since that failure is found on the worker
  // and arrives through the callback.
  ASSERT_TRUE(scrape.Start(m_info));
  EXPECT_EQ(m_reports.Next(10000), std::optional<bool>(false));

  m_info.announceURL.clear();
  // Without a URL the refusal is Start's return value and no report follows, so the count below
  // stays at the 1 from the unreachable tracker.
  EXPECT_FALSE(scrape.Start(m_info));
  EXPECT_FALSE(scrape.IsRunning());
  EXPECT_EQ(m_reports.Count(), 1u);
}

TEST_F(TrackerScrapeTest, StopEndsAHangingScrapeAtOnceWithoutAReport) {
  CannedResponse stall;
  // The header promises 500 bytes but 8 are sent before the stall, so the client is left waiting
  // for the other 492.
  stall.bytes = TestHttpServer::StatusAndHeaders("HTTP/1.1 200 OK", "Content-Length: 500\r\n") + "d5:files";
  stall.then = CannedResponse::Then::Stall;
  m_server.Set("/scrape", stall);
  LogCapture log;
  // Declared outside the block so that the time taken by the scrape's destructor, which runs at
  // the closing brace, can be measured after it.
  Clock::time_point before;
  {
    CTrackerScrape scrape(m_reports.Callback());
    ASSERT_TRUE(scrape.Start(m_info));
    // Once the request has reached the server the worker is inside the exchange, so Stop has to
    // interrupt a wait in progress.
    ASSERT_TRUE(m_server.WaitForRequests(1, 10000));
    EXPECT_TRUE(scrape.IsRunning());
    before = Clock::now();
    scrape.Stop();
    // Far below the 10 s the stop rule would wait before giving up on the worker.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(scrape.IsRunning());

    // A stop just as a scrape starts is not lost either: the destructor stops this one.
    ASSERT_TRUE(scrape.Start(m_info));
    before = Clock::now();
  }
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  // Checked after the destructor, so it covers both the scrape ended by Stop and the one ended by
  // destruction.
  EXPECT_EQ(m_reports.Count(), 0u);
  EXPECT_FALSE(log.Has(MSG_DEBUG, "WARNING: Terminating CTrackerInfo thread."));
}
