// Announces end to end: CBTTrackerRequest threads against a canned tracker on 127.0.0.1, the
// transfer lock, the hub's list and its shutdown wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "EngineTest.h"
#include "TestHttpServer.h"
#include "TrackerTestSupport.h"
#include "net/TransferLock.h"
#include "platform/Tick.h"
#include "tracker/BTTrackerRequest.h"
#include "tracker/TorrentHub.h"

using testing_support::CannedResponse;
using testing_support::FakeTrackerClient;
using testing_support::LogCapture;
using testing_support::MakeGzip;
using testing_support::MakeRawDeflate;
using testing_support::TestHttpServer;

namespace {

// Drives real request threads over loopback and checks what each leaves behind: the request the
// tracker received, the statuses and peers on a fake download, and the log. A test registers a
// canned answer, lists a download, announces, waits until the hub has no requests left, and reads
// the results under the transfer lock. A request needs that same lock to ask the hub's download
// check and apply its answer. Waiting with the lock held therefore changes the outcome, and is
// done only where that is the point.
const char kParseError[] = "Error parsing tracker response.";
const char kTwoPeers[] = "\x7f\x00\x00\x02\x1a\xe1\x7f\x00\x00\x03\x1a\xe2";

// Both 12s must match the size of kTwoPeers, or the closing "e" would be looked for in the wrong
// place.
std::string AnswerWithPeers(int interval = 1800) {
  return "d8:intervali" + std::to_string(interval) + "e5:peers12:" + std::string(kTwoPeers, 12) + "e";
}

// Ties the global hub to a download list owned by the test. The hub's check captures this fixture,
// so no request may still run when the fixture goes away; TearDown drains the hub first and then
// waits for the threads.
class TrackerRequestTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Settings.Torrent.InPort = 7001;
    Settings.COption.O1 = "";
    TorrentHub.SetDownloadCheck([this](const ITrackerClient* download) {
      return m_listed.count(download) > 0;  // called with the transfer lock held
    });
  }

  void TearDown() override {
    TorrentHub.SetWaitLimits(5000, 100);
    TorrentHub.Shutdown();  // no request may outlive the downloads of this test
    EXPECT_EQ(TorrentHub.GetRequestCount(), 0u);
    // An abandoned request has left the hub's count while its thread still runs, so threads are
    // counted separately. 1000 polls of 5 ms give them about five seconds.
    for (int i = 0; i < 1000 && CBTTrackerRequest::RunningThreads() > 0; ++i) platform::SleepMs(5);
    EXPECT_EQ(CBTTrackerRequest::RunningThreads(), 0);
    EngineTest::TearDown();
  }

  // A started download of the list, announcing to this URL.
  std::unique_ptr<FakeTrackerClient> NewDownload(const std::string& url) {
    auto download = std::make_unique<FakeTrackerClient>();
    download->info.announceURL = url;
    download->info.infoHash.fill(0xAB);
    download->info.peerID = {'-', 'B', 'R', '1', '2', '0', '1', '-', 'x', 'y', 'z', 'w', '0', '1', '2', '3', '4', '5', '6', '7'};
    download->info.uploaded = 10;
    download->info.downloaded = 20;
    download->info.left = 30;
    platform::TimedHold hold(TransferLock());
    m_listed.insert(download.get());
    return download;
  }

  // The set holds bare addresses that are only compared. Taking one out before its download is
  // destroyed keeps a later object at the same address from passing as listed.
  void Unlist(const ITrackerClient* download) {
    platform::TimedHold hold(TransferLock());
    m_listed.erase(download);
  }

  // Waits until every request thread has ended.
  static bool WaitIdle(uint32_t ms = 20000) {
    // `waited` adds up nominal sleeps, so the default allows 4000 polls. If the caller holds the
    // transfer lock meanwhile, answers are dropped instead of applied.
    for (uint32_t waited = 0; TorrentHub.GetRequestCount() > 0; waited += 5) {
      if (waited >= ms) return false;
      platform::SleepMs(5);
    }
    return true;
  }

  std::set<const ITrackerClient*> m_listed;  // the "download list"; guarded by the transfer lock
};

std::vector<LogCapture::Line> Visible(const LogCapture& capture) {
  std::vector<LogCapture::Line> out;
  // Debug lines contain text that varies between runs, such as the announce URL with its port, so
  // exact comparisons leave them out.
  for (const LogCapture::Line& line : capture.Lines())
    if (line.type != MSG_DEBUG) out.push_back(line);
  return out;
}

} // namespace

TEST_F(TrackerRequestTest, StartedAnnounceFetchesParsesAndHandsPeersOver) {
  TestHttpServer tracker;
  tracker.Set("/announce", TestHttpServer::Ok(MakeGzip(AnswerWithPeers()), "Content-Encoding: gzip\r\n"));
  Settings.General.User_Agent = "$";
  LogCapture log;
  auto download = NewDownload(tracker.Url("/announce"));

  {
    // The scope must end before the wait: with the lock still held, the request could not apply
    // its answer.
    platform::TimedHold hold(TransferLock());  // as the pump's run would
    CBTTrackerRequest::SendStarted(*download);
  }
  ASSERT_TRUE(WaitIdle());

  auto requests = tracker.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string target =
      "/announce?info_hash=%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB%AB"
      "&peer_id=%2DBR1201%2Dxyzw01234567&port=7001&uploaded=10&downloaded=20&left=30&compact=1&event=started";
  EXPECT_EQ(requests[0].target, target);
  EXPECT_EQ(requests[0].Header("Accept"), "application/x-bittorrent");
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), "gzip");
  // rfind at position 0 tests for a prefix; what follows "BRDL " is left open.
  EXPECT_EQ(requests[0].Header("User-Agent").rfind("BRDL ", 0), 0u) << requests[0].Header("User-Agent");
  EXPECT_EQ(requests[0].from, "127.0.0.1");

  platform::TimedHold hold(TransferLock());
  EXPECT_EQ(download->peers, (std::vector<std::string>{"127.0.0.2:6881", "127.0.0.3:6882"}));
  ASSERT_EQ(download->statuses.size(), 1u);
  EXPECT_TRUE(download->statuses[0].ok);
  EXPECT_TRUE(download->answered);
  EXPECT_TRUE(log.Has(MSG_DEBUG, "Start Tracker Request: " + tracker.Url(target)));
  EXPECT_TRUE(log.Has(MSG_INFO, "Received tracker response for \"Test Torrent\", 2 new peers."));
}

// The table shows three patterns. A fetch that fails gives a failed status and no visible log
// line. A body that is a refusal or makes no sense gives a failed status and an error line. A
// content encoding that cannot be undone gives the error line alone. Peers of the wrong form are
// the exception: 7 bytes are no multiple of 6, yet the answer counts as good, with 0 new peers.
TEST_F(TrackerRequestTest, BadTrackersGiveTheirMessagesAndStatuses) {
  using Then = CannedResponse::Then;
  const std::string fromTracker = "Error from tracker for \"Test Torrent\" : ";
  auto raw = [](std::string bytes, Then then = Then::Close) {
    CannedResponse r;
    r.bytes = std::move(bytes);
    r.then = then;
    return r;
  };
  // An empty `statuses` means the download must not be told anything. The two size cases end
  // differently: the 9 MiB body (9 << 20) fails like a fetch, while 64 MiB of spaces arrive as a
  // small gzip member and fail as a broken encoding.
  struct Case {
    const char* name;
    CannedResponse response;
    std::vector<FakeTrackerClient::Status> statuses;
    std::vector<LogCapture::Line> log;
    bool answered;
  } cases[] = {
      {"garbage", TestHttpServer::Ok("<html>tracker down</html>"), {{false, ""}}, {{MSG_ERROR, kParseError}}, false},
      {"a bencoded string", TestHttpServer::Ok("11:maintenance"), {{false, "maintenance"}},
       {{MSG_ERROR, fromTracker + "\"maintenance\"."}}, false},
      {"a dictionary without interval", TestHttpServer::Ok("d5:peers12:" + std::string(kTwoPeers, 12) + "e"),
       {{false, ""}}, {{MSG_ERROR, kParseError}}, false},
      {"peers of the wrong form", TestHttpServer::Ok("d8:intervali1800e5:peers7:1234567e"), {{true, ""}},
       {{MSG_INFO, "Received tracker response for \"Test Torrent\", 0 new peers."}}, true},
      {"a failure reason", TestHttpServer::Ok("d14:failure reason12:unregistered8:intervali60ee"),
       {{false, "unregistered"}}, {{MSG_ERROR, fromTracker + "\"unregistered\"."}}, false},
      {"an HTTP error", raw(TestHttpServer::StatusAndHeaders("HTTP/1.1 404 Not Found", "Content-Length: 0\r\n")),
       {{false, ""}}, {}, false},
      {"a status line without reason text",
       raw(TestHttpServer::StatusAndHeaders("HTTP/1.1 200", "Content-Length: 18\r\n") + "d8:intervali60ee"),
       {{false, ""}}, {}, false},
      {"no answer before the connection closes", raw(""), {{false, ""}}, {}, false},
      {"an endless body", raw(TestHttpServer::StatusAndHeaders("HTTP/1.1 200 OK", ""), Then::Endless),
       {{false, ""}}, {}, false},
      {"a huge body", TestHttpServer::Ok("d8:intervali60e5:peers" + std::to_string(9 << 20) + ":" +
                                         std::string(9 << 20, 'p') + "e"),
       {{false, ""}}, {}, false},
      {"a gzip bomb", TestHttpServer::Ok(MakeGzip(std::string(64u << 20, ' ')), "Content-Encoding: gzip\r\n"), {},
       {{MSG_ERROR, kParseError}}, false},
      {"raw deflate data", TestHttpServer::Ok(MakeRawDeflate(AnswerWithPeers()), "Content-Encoding: deflate\r\n"),
       {}, {{MSG_ERROR, kParseError}}, false},
  };
  TestHttpServer tracker;
  for (const Case& c : cases) {
    tracker.Set("/announce", c.response);
    LogCapture log;
    auto download = NewDownload(tracker.Url("/announce"));
    CBTTrackerRequest::SendStarted(*download);
    ASSERT_TRUE(WaitIdle()) << c.name;

    platform::TimedHold hold(TransferLock());
    ASSERT_EQ(download->statuses.size(), c.statuses.size()) << c.name;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(download->statuses[i].ok, c.statuses[i].ok) << c.name;
      EXPECT_EQ(download->statuses[i].text, c.statuses[i].text) << c.name;
    }
    EXPECT_EQ(Visible(log), c.log) << c.name;
    EXPECT_TRUE(download->peers.empty()) << c.name;
    EXPECT_EQ(download->answered, c.answered) << c.name;
    Unlist(download.get());
  }
  // Every connection was closed by our side or finished: nothing is left streaming.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server's threads count connections down on their own, possibly after the request has
  // ended, so the count is polled rather than read once.
  while (tracker.OpenConnections() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(tracker.OpenConnections(), 0);
}

TEST_F(TrackerRequestTest, UnreachableTrackerAndMissingUrl) {
  uint16_t closedPort;
  {
    // Binding a free port and closing it again yields a port number that most likely has no
    // listener.
    TestHttpServer gone;
    closedPort = gone.Port();
  }
  auto download = NewDownload("http://127.0.0.1:" + std::to_string(closedPort) + "/announce");
  auto noTracker = NewDownload("");
  LogCapture log;

  CBTTrackerRequest::SendStarted(*noTracker);
  EXPECT_EQ(TorrentHub.GetRequestCount(), 0u);  // nothing was even started
  CBTTrackerRequest::SendStarted(*download);
  ASSERT_TRUE(WaitIdle());

  platform::TimedHold hold(TransferLock());
  EXPECT_TRUE(noTracker->statuses.empty());
  ASSERT_EQ(download->statuses.size(), 1u);
  EXPECT_FALSE(download->statuses[0].ok);
  EXPECT_EQ(download->message, "Unable to communicate with tracker");
  EXPECT_TRUE(Visible(log).empty());  // an unreachable tracker is not logged
}

TEST_F(TrackerRequestTest, StoppedIgnoresTheAnswerAndMayOutliveItsDownload) {
  TestHttpServer tracker;
  CannedResponse late = TestHttpServer::Ok(AnswerWithPeers());
  late.delayMs = 200;
  tracker.Set("/announce", late);
  auto kept = NewDownload(tracker.Url("/announce"));
  auto removed = NewDownload(tracker.Url("/announce"));
  {
    platform::TimedHold hold(TransferLock());
    CBTTrackerRequest::SendStopped(*kept);
    CBTTrackerRequest::SendStopped(*removed);
    m_listed.erase(removed.get());
    removed.reset();  // destroyed while its "stopped" is on the way
  }
  // Both requests must arrive, including the one whose download is already destroyed, so sending
  // cannot depend on that object still existing.
  ASSERT_TRUE(tracker.WaitForRequests(2, 5000));
  ASSERT_TRUE(WaitIdle());

  for (const auto& request : tracker.Requests())
    EXPECT_NE(request.target.find("&event=stopped"), std::string::npos) << request.target;
  platform::TimedHold hold(TransferLock());
  EXPECT_TRUE(kept->statuses.empty());
  EXPECT_TRUE(kept->peers.empty());
  EXPECT_FALSE(kept->answered);
}

TEST_F(TrackerRequestTest, AnswersForRemovedOrStoppedDownloadsAreDropped) {
  TestHttpServer tracker;
  CannedResponse late = TestHttpServer::Ok(AnswerWithPeers());
  late.delayMs = 300;
  tracker.Set("/announce", late);
  auto removed = NewDownload(tracker.Url("/announce"));
  auto stopped = NewDownload(tracker.Url("/announce"));
  LogCapture log;
  CBTTrackerRequest::SendStarted(*removed);
  CBTTrackerRequest::SendStarted(*stopped);
  // Both announces must be on the wire before the downloads change; the 300 ms of silence leaves
  // time to change them before an answer is applied.
  ASSERT_TRUE(tracker.WaitForRequests(2, 5000));
  {
    platform::TimedHold hold(TransferLock());
    // `removed` is unlisted but kept alive so the test can see that nothing was written to it.
    // `stopped` stays listed and is refused for its `started` flag.
    m_listed.erase(removed.get());
    stopped->started = false;
  }
  ASSERT_TRUE(WaitIdle());

  platform::TimedHold hold(TransferLock());
  for (FakeTrackerClient* d : {removed.get(), stopped.get()}) {
    EXPECT_TRUE(d->statuses.empty());
    EXPECT_TRUE(d->peers.empty());
    EXPECT_FALSE(d->answered);
  }
  EXPECT_TRUE(Visible(log).empty());
}

TEST_F(TrackerRequestTest, AnAnswerWaitsAtMostAQuarterSecondForTheTransferLock) {
  TestHttpServer tracker;
  tracker.Set("/announce", TestHttpServer::Ok(AnswerWithPeers()));
  auto download = NewDownload(tracker.Url("/announce"));
  LogCapture log;
  {
    platform::TimedHold hold(TransferLock());  // a pump cycle that takes far too long
    CBTTrackerRequest::SendStarted(*download);
    // The wait runs inside the hold on purpose. The thread can receive its answer but not get the
    // lock, so the count reaches 0 only if it gives up; a thread waiting without limit would hit
    // the 20 second timeout. The quarter second itself is not measured.
    ASSERT_TRUE(WaitIdle());                   // the request gave up on the lock and ended
    EXPECT_TRUE(download->statuses.empty());
    EXPECT_TRUE(download->peers.empty());
    EXPECT_FALSE(download->answered);
  }
  EXPECT_TRUE(Visible(log).empty());  // dropped without a trace
  EXPECT_EQ(tracker.RequestCount(), 1u);
}

TEST_F(TrackerRequestTest, TwoAnnouncesOfOneDownloadAreHandledIndependently) {
  TestHttpServer tracker;
  CannedResponse late = TestHttpServer::Ok(AnswerWithPeers(900));
  late.delayMs = 200;
  tracker.Set("/announce", late);
  auto download = NewDownload(tracker.Url("/announce"));
  {
    platform::TimedHold hold(TransferLock());
    CBTTrackerRequest::SendUpdate(*download);
    CBTTrackerRequest::SendStopped(*download);
    // The answers are still 200 ms away, so both requests count: the second announce neither
    // replaces the first nor waits for it.
    EXPECT_EQ(TorrentHub.GetRequestCount(), 2u);
  }
  ASSERT_TRUE(WaitIdle());

  auto requests = tracker.Requests();
  ASSERT_EQ(requests.size(), 2u);
  int stops = 0, updates = 0;
  for (const auto& r : requests) {
    if (r.target.find("&event=stopped") != std::string::npos) ++stops;
    if (r.target.find("&event=") == std::string::npos) ++updates;
  }
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(updates, 1);
  platform::TimedHold hold(TransferLock());
  EXPECT_EQ(download->statuses.size(), 1u);  // only the update's answer was applied
  EXPECT_EQ(download->answers, 1);
  EXPECT_EQ(download->peers.size(), 2u);
}

TEST_F(TrackerRequestTest, AnnouncesLeaveFromTheConfiguredLocalAddress) {
  TestHttpServer tracker;
  tracker.Set("/announce", TestHttpServer::Ok(AnswerWithPeers()));
  auto download = NewDownload(tracker.Url("/announce"));
  Settings.COption.O1 = "127.0.0.2";
  CBTTrackerRequest::SendUpdate(*download);
  ASSERT_TRUE(WaitIdle());
  ASSERT_EQ(tracker.RequestCount(), 1u);
  EXPECT_EQ(tracker.Requests()[0].from, "127.0.0.2");
}

TEST_F(TrackerRequestTest, ShutdownLetsRunningAnnouncesFinish) {
  TestHttpServer tracker;
  CannedResponse late = TestHttpServer::Ok(AnswerWithPeers());
  late.delayMs = 300;
  tracker.Set("/announce", late);
  auto download = NewDownload(tracker.Url("/announce"));
  LogCapture log;
  CBTTrackerRequest::SendStarted(*download);
  CBTTrackerRequest::SendStopped(*download);

  // Called without the transfer lock, because the request threads need it to apply their answers
  // while Shutdown waits for them.
  TorrentHub.Shutdown();
  EXPECT_EQ(TorrentHub.GetRequestCount(), 0u);
  EXPECT_EQ(tracker.RequestCount(), 2u);
  platform::TimedHold hold(TransferLock());
  ASSERT_EQ(download->statuses.size(), 1u);
  EXPECT_TRUE(download->statuses[0].ok);  // answered in full, not cancelled
  EXPECT_TRUE(log.Texts(MSG_DEBUG).size() >= 2);
  for (const std::string& line : log.Texts(MSG_DEBUG)) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
}

TEST_F(TrackerRequestTest, ShutdownCancelsTrackersThatNeverAnswer) {
  TestHttpServer tracker;
  CannedResponse silent;
  silent.then = CannedResponse::Then::Stall;
  tracker.Set("/announce", silent);
  std::vector<std::unique_ptr<FakeTrackerClient>> downloads;
  for (int i = 0; i < 3; ++i) downloads.push_back(NewDownload(tracker.Url("/announce")));
  LogCapture log;
  for (auto& d : downloads) CBTTrackerRequest::SendStarted(*d);
  for (auto& d : downloads) CBTTrackerRequest::SendStopped(*d);
  // Three started and three stopped announces. Once all six have arrived, each waits on a silent
  // tracker, and Shutdown has to interrupt that wait.
  ASSERT_TRUE(tracker.WaitForRequests(6, 5000));

  TorrentHub.SetWaitLimits(300, 100);
  TorrentHub.Shutdown();
  EXPECT_EQ(TorrentHub.GetRequestCount(), 0u);
  // Each one ended on the cancel: none had to be abandoned.
  for (const std::string& line : log.Texts(MSG_DEBUG)) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
  platform::TimedHold hold(TransferLock());
  for (auto& d : downloads) {
    // The cancelled "started" announce reports a failure like an unreachable tracker; the
    // cancelled "stopped" one reports nothing.
    ASSERT_EQ(d->statuses.size(), 1u);
    EXPECT_FALSE(d->statuses[0].ok);
    EXPECT_EQ(d->message, "Unable to communicate with tracker");
  }
}

TEST_F(TrackerRequestTest, ShutdownAbandonsARequestThatDoesNotEndAndWarns) {
  TestHttpServer tracker;
  tracker.Set("/announce", TestHttpServer::Ok(AnswerWithPeers()));
  auto download = NewDownload(tracker.Url("/announce"));

  // A download check that hangs keeps the request's thread busy past every wait.
  struct Gate {
    std::atomic<bool> entered{false}, open{false}, left{false};
  };
  // Shared ownership, because the hub keeps the lambda and a thread may still be running it after
  // this test body has ended.
  auto gate = std::make_shared<Gate>();
  TorrentHub.SetDownloadCheck([gate](const ITrackerClient*) {
    gate->entered = true;
    for (int i = 0; i < 2000 && !gate->open; ++i) platform::SleepMs(5);
    gate->left = true;
    // Reports the download as listed, so if it stays untouched below, the reason is the abandoned
    // request and not a refusal here.
    return true;
  });
  LogCapture log;
  CBTTrackerRequest::SendStarted(*download);
  // Shutdown must find the thread already inside the check, whose loop looks only at the gate and
  // not at any cancel.
  for (int i = 0; i < 2000 && !gate->entered; ++i) platform::SleepMs(5);
  ASSERT_TRUE(gate->entered);

  TorrentHub.SetWaitLimits(100, 3);
  TorrentHub.Shutdown();
  EXPECT_EQ(TorrentHub.GetRequestCount(), 0u);
  EXPECT_TRUE(log.Has(MSG_DEBUG, "WARNING: Terminating CBTTrackerRequest thread."));

  // Once it gets going again it leaves the download alone, and its thread ends.
  EXPECT_EQ(CBTTrackerRequest::RunningThreads(), 1);
  gate->open = true;
  for (int i = 0; i < 2000 && CBTTrackerRequest::RunningThreads() > 0; ++i) platform::SleepMs(5);
  EXPECT_EQ(CBTTrackerRequest::RunningThreads(), 0);
  EXPECT_TRUE(gate->left);
  // Taken only now, because the check runs with the transfer lock held and would have kept this
  // hold waiting while the gate was shut.
  platform::TimedHold hold(TransferLock());
  EXPECT_TRUE(download->statuses.empty());
  EXPECT_TRUE(download->peers.empty());
  EXPECT_EQ(TorrentHub.GetRequestCount(), 0u);
}
