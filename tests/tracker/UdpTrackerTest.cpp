// Trackers at udp:// addresses: the datagrams as they go out and as they are read back, and whole
// exchanges with a small scripted tracker on 127.0.0.1: answers taken only from the tracker with
// the request's transaction, connection IDs reused, retransmission and giving up, and an announce
// that moves on from a silent UDP tracker to an HTTP one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "EngineTest.h"
#include "TestHttpServer.h"
#include "TrackerTestSupport.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"
#include "platform/Tick.h"
#include "tracker/BTTrackerRequest.h"
#include "tracker/TorrentHub.h"
#include "tracker/TrackerScrape.h"
#include "tracker/UdpTracker.h"

using testing_support::FakeTrackerClient;
using testing_support::TestHttpServer;

namespace {

uint32_t Get32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
uint64_t Get64(const std::string& s, size_t at) { return uint64_t{Get32(s, at)} << 32 | Get32(s, at + 4); }
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Be64(uint64_t v) { return Be32(static_cast<uint32_t>(v >> 32)) + Be32(static_cast<uint32_t>(v)); }

int BoundSocket(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A UDP tracker on 127.0.0.1 that hands each request to a script; the script's answers go back
// to the sender (or, from `stray`, from another port).
class ScriptedTracker {
 public:
  struct Request {
    std::string bytes;
    sockaddr_in from;
  };
  using Script = std::function<std::vector<std::string>(const Request&)>;

  explicit ScriptedTracker(Script script) : m_script(std::move(script)) {
    m_fd = BoundSocket(m_port);
    uint16_t strayPort;
    m_stray = BoundSocket(strayPort);
    m_thread = std::thread([this] { Loop(); });
  }
  ~ScriptedTracker() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
    ::close(m_stray);
  }
  std::string Url(const std::string& path = "/announce") const {
    return "udp://127.0.0.1:" + std::to_string(m_port) + path;
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
  }
  // Sends from the other socket: a datagram that does not come from the tracker's port.
  void SendStray(const std::string& bytes, const sockaddr_in& to) {
    ::sendto(m_stray, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  void Loop() {
    // Bounded: the test's own end stops it; nothing here waits longer than 50 ms at a time.
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[2048];
      Request request{};
      socklen_t len = sizeof request.from;
      ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&request.from), &len);
      if (n <= 0) continue;
      request.bytes.assign(buffer, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_requests.push_back(request);
      }
      for (const std::string& answer : m_script(request)) {
        if (answer.rfind("stray:", 0) == 0)
          SendStray(answer.substr(6), request.from);
        else
          ::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&request.from),
                   sizeof request.from);
      }
    }
  }

  Script m_script;
  int m_fd = -1, m_stray = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<Request> m_requests;
  std::thread m_thread;
};

constexpr uint64_t kConnection = 0x1122334455667788ull;
const std::string kPeers("\x7f\x00\x00\x02\x1a\xe1\x7f\x00\x00\x03\x1a\xe2", 12);

// A tracker that does what it should: a connection ID for a connect, peers for an announce with
// that ID, counts for a scrape.
std::vector<std::string> GoodTracker(const ScriptedTracker::Request& r) {
  if (r.bytes.size() < 16) return {};
  const uint32_t action = Get32(r.bytes, 8), transaction = Get32(r.bytes, 12);
  if (action == udptracker::kConnect && Get64(r.bytes, 0) == udptracker::kProtocolID)
    return {Be32(0) + Be32(transaction) + Be64(kConnection)};
  if (Get64(r.bytes, 0) != kConnection) return {Be32(3) + Be32(transaction) + "bad connection"};
  if (action == udptracker::kAnnounce) return {Be32(1) + Be32(transaction) + Be32(1800) + Be32(2) + Be32(7) + kPeers};
  if (action == udptracker::kScrape) return {Be32(2) + Be32(transaction) + Be32(7) + Be32(40) + Be32(2)};
  return {};
}

CAnnounceInfo SampleInfo() {
  CAnnounceInfo info;
  info.infoHash.fill(0xAB);
  info.peerID.fill('P');
  info.downloaded = 0x0102030405;
  info.left = 99;
  info.uploaded = 7;
  info.key = 0xCAFEF00D;
  info.numWant = 50;
  return info;
}

class UdpTrackerTest : public testing_support::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    CUdpTrackerClient::ForgetConnections();
    m_base = CUdpTrackerClient::GetTimeoutBase();
    Settings.Torrent.InPort = 7001;
    Settings.COption.O1 = "";
  }
  void TearDown() override {
    CUdpTrackerClient::SetTimeoutBase(m_base);
    EngineTest::TearDown();
  }
  uint32_t m_base = 0;
};

} // namespace

TEST(UdpTrackerCodec, RequestsAsTheyGoOut) {
  std::string connect = udptracker::BuildConnect(0xDEADBEEF);
  ASSERT_EQ(connect.size(), 16u);
  EXPECT_EQ(Get64(connect, 0), 0x41727101980ull);
  EXPECT_EQ(Get32(connect, 8), 0u);
  EXPECT_EQ(Get32(connect, 12), 0xDEADBEEFu);

  const CAnnounceInfo info = SampleInfo();
  std::string announce = udptracker::BuildAnnounce(kConnection, 77, info, udptracker::kStarted, 6881, "");
  ASSERT_EQ(announce.size(), 98u);
  EXPECT_EQ(Get64(announce, 0), kConnection);
  EXPECT_EQ(Get32(announce, 8), 1u);
  EXPECT_EQ(Get32(announce, 12), 77u);
  EXPECT_EQ(announce.substr(16, 20), std::string(20, '\xAB'));
  EXPECT_EQ(announce.substr(36, 20), std::string(20, 'P'));
  EXPECT_EQ(Get64(announce, 56), 0x0102030405u);  // downloaded
  EXPECT_EQ(Get64(announce, 64), 99u);            // left
  EXPECT_EQ(Get64(announce, 72), 7u);             // uploaded
  EXPECT_EQ(Get32(announce, 80), 2u);             // started
  EXPECT_EQ(Get32(announce, 84), 0u);             // our address: the one the datagram comes from
  EXPECT_EQ(Get32(announce, 88), 0xCAFEF00Du);    // key
  EXPECT_EQ(Get32(announce, 92), 50u);            // peers wanted
  EXPECT_EQ(static_cast<uint8_t>(announce[96]) << 8 | static_cast<uint8_t>(announce[97]), 6881);

  // The path and query go along as URL data, in pieces of at most 255 bytes, then an end.
  const std::string path = "/announce?passkey=" + std::string(300, 'k');
  std::string withData = udptracker::BuildAnnounce(kConnection, 77, info, udptracker::kNone, 6881, path);
  ASSERT_EQ(withData.size(), 98u + 2 + 255 + 2 + (path.size() - 255) + 1);
  EXPECT_EQ(withData[98], 2);
  EXPECT_EQ(static_cast<uint8_t>(withData[99]), 255);
  EXPECT_EQ(withData.substr(100, 255), path.substr(0, 255));
  EXPECT_EQ(withData[355], 2);
  EXPECT_EQ(static_cast<size_t>(withData[356]), path.size() - 255);
  EXPECT_EQ(withData.substr(357, path.size() - 255), path.substr(255));
  EXPECT_EQ(withData.back(), 0);

  std::string scrape = udptracker::BuildScrape(kConnection, 5, info.infoHash);
  ASSERT_EQ(scrape.size(), 36u);
  EXPECT_EQ(Get32(scrape, 8), 2u);

  struct Url {
    const char* url;
    bool ok;
    std::string host;
    uint16_t port;
    std::string data;
  } urls[] = {
      {"udp://tracker.example:6969/announce", true, "tracker.example", 6969, "/announce"},
      {"udp://127.0.0.1:80", true, "127.0.0.1", 80, ""},
      {"udp://t.example:1337/announce?key=a", true, "t.example", 1337, "/announce?key=a"},
      {"udp://t.example/announce", false, "", 0, ""},
      {"udp://t.example:0", false, "", 0, ""},
      {"udp://t.example:70000", false, "", 0, ""},
      {"udp://:80", false, "", 0, ""},
      {"http://t.example:80/announce", false, "", 0, ""},
  };
  for (const Url& u : urls) {
    std::string host, data;
    uint16_t port = 0;
    ASSERT_EQ(udptracker::SplitURL(u.url, host, port, data), u.ok) << u.url;
    if (!u.ok) continue;
    EXPECT_EQ(host, u.host) << u.url;
    EXPECT_EQ(port, u.port) << u.url;
    EXPECT_EQ(data, u.data) << u.url;
  }
}

TEST(UdpTrackerCodec, RepliesAreTakenOnlyWhenTheyFit) {
  const std::string announce = Be32(1) + Be32(9) + Be32(1800) + Be32(3) + Be32(4) + kPeers;
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t action;
    bool taken;
  } cases[] = {
      {"announce", announce, udptracker::kAnnounce, true},
      {"announce with a part of a peer", announce + "\x01\x02", udptracker::kAnnounce, true},
      {"another transaction", Be32(1) + Be32(8) + announce.substr(8), udptracker::kAnnounce, false},
      {"another action", announce, udptracker::kScrape, false},
      {"announce cut short", announce.substr(0, 19), udptracker::kAnnounce, false},
      {"connect cut short", Be32(0) + Be32(9) + Be32(1), udptracker::kConnect, false},
      {"connect", Be32(0) + Be32(9) + Be64(5), udptracker::kConnect, true},
      {"scrape", Be32(2) + Be32(9) + Be32(1) + Be32(2) + Be32(3), udptracker::kScrape, true},
      {"error", Be32(3) + Be32(9) + "\xff\xfe not text", udptracker::kConnect, true},
      {"error of another transaction", Be32(3) + Be32(1) + "x", udptracker::kConnect, false},
      {"seven bytes", std::string(7, '\0'), udptracker::kConnect, false},
  };
  for (const Case& c : cases) {
    udptracker::Reply reply;
    bool taken = udptracker::ParseReply(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.action, 9, reply);
    EXPECT_EQ(taken, c.taken) << c.name;
  }
  udptracker::Reply reply;
  std::string odd = announce + "\x01\x02";
  ASSERT_TRUE(udptracker::ParseReply(reinterpret_cast<const uint8_t*>(odd.data()), odd.size(), 1, 9, reply));
  EXPECT_EQ(reply.interval, 1800);
  EXPECT_EQ(reply.leechers, 3);
  EXPECT_EQ(reply.seeders, 4);
  EXPECT_EQ(reply.peers, kPeers);

  // An error text that is not UTF-8 reaches the download as sound text.
  std::string error = Be32(3) + Be32(9) + "bad \xff text";
  ASSERT_TRUE(udptracker::ParseReply(reinterpret_cast<const uint8_t*>(error.data()), error.size(), 1, 9, reply));
  CTrackerResult judged = CBTTrackerRequest::Judge("udp://x:1", CBTTrackerRequest::FromUdp(true, reply));
  EXPECT_FALSE(judged.ok);
  EXPECT_EQ(judged.reason, "bad \xC3\xBF text");
}

TEST_F(UdpTrackerTest, AnnounceAndScrapeReuseTheConnectionAndIgnoreStrangers) {
  ScriptedTracker tracker([&](const ScriptedTracker::Request& r) {
    std::vector<std::string> out = GoodTracker(r);
    if (out.empty() || r.bytes.size() < 16) return out;
    // Before each real answer: the same answer with another transaction, and one from a port
    // that is not the tracker's.
    std::string wrongTransaction = out[0];
    wrongTransaction[7] ^= 1;
    out.insert(out.begin(), {wrongTransaction, "stray:" + out[0]});
    return out;
  });
  CAnnounceInfo info = SampleInfo();
  CUdpTrackerClient::Result first = CUdpTrackerClient::Announce(tracker.Url(), info, "started", nullptr);
  ASSERT_TRUE(first.answered) << first.reason;
  EXPECT_EQ(first.reply.action, udptracker::kAnnounce);
  EXPECT_EQ(first.reply.peers, kPeers);
  EXPECT_EQ(first.reply.seeders, 7);

  CUdpTrackerClient::Result second = CUdpTrackerClient::Announce(tracker.Url(), info, nullptr, nullptr);
  ASSERT_TRUE(second.answered) << second.reason;
  CUdpTrackerClient::Result scrape = CUdpTrackerClient::Scrape(tracker.Url(), info.infoHash, nullptr);
  ASSERT_TRUE(scrape.answered) << scrape.reason;
  EXPECT_EQ(scrape.reply.seeders, 7);
  EXPECT_EQ(scrape.reply.completed, 40);
  EXPECT_EQ(scrape.reply.leechers, 2);

  // One connect for all three, each request with a transaction of its own, and the URL's path.
  std::vector<ScriptedTracker::Request> requests = tracker.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(Get32(requests[0].bytes, 8), udptracker::kConnect);
  EXPECT_EQ(Get32(requests[1].bytes, 8), udptracker::kAnnounce);
  EXPECT_EQ(Get32(requests[1].bytes, 80), udptracker::kStarted);
  EXPECT_EQ(requests[1].bytes.substr(98), std::string("\x02\x09/announce\x00", 12));
  EXPECT_EQ(Get32(requests[2].bytes, 80), udptracker::kNone);
  EXPECT_EQ(Get32(requests[3].bytes, 8), udptracker::kScrape);
  EXPECT_NE(Get32(requests[1].bytes, 12), Get32(requests[2].bytes, 12));
}

TEST_F(UdpTrackerTest, ErrorsStaleConnectionsSilenceAndClosedPorts) {
  // An error answer to an announce: the connection ID is asked for again once, then the error
  // is the answer.
  ScriptedTracker refusing([](const ScriptedTracker::Request& r) -> std::vector<std::string> {
    if (Get32(r.bytes, 8) == udptracker::kConnect) return GoodTracker(r);
    return {Be32(3) + Be32(Get32(r.bytes, 12)) + "torrent not registered"};
  });
  CUdpTrackerClient::Result refused = CUdpTrackerClient::Announce(refusing.Url(), SampleInfo(), "started", nullptr);
  ASSERT_TRUE(refused.answered);
  EXPECT_EQ(refused.reply.action, udptracker::kError);
  EXPECT_EQ(refused.reply.error, "torrent not registered");
  EXPECT_EQ(refusing.Requests().size(), 4u);  // connect, announce, connect, announce

  // A tracker that never answers: the connect goes out twice, then the client gives up after
  // 1 + 2 time-out bases.
  CUdpTrackerClient::SetTimeoutBase(200);
  ScriptedTracker silent([](const ScriptedTracker::Request&) { return std::vector<std::string>{}; });
  const uint32_t start = platform::TickCount();
  CUdpTrackerClient::Result none = CUdpTrackerClient::Announce(silent.Url(), SampleInfo(), "started", nullptr);
  const uint32_t took = platform::TickCount() - start;
  EXPECT_FALSE(none.answered);
  EXPECT_EQ(none.reason, "The tracker did not answer");
  EXPECT_GE(took, 600u);
  EXPECT_EQ(silent.Requests().size(), 2u);

  // A cancel ends the wait at once.
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    platform::SleepMs(100);
    cancel = true;
  });
  CUdpTrackerClient::SetTimeoutBase(20000);
  CUdpTrackerClient::Result cancelled = CUdpTrackerClient::Announce(silent.Url(), SampleInfo(), nullptr, &cancel);
  canceller.join();
  EXPECT_FALSE(cancelled.answered);
  EXPECT_EQ(cancelled.reason, "Cancelled");

  // Nobody at the port: the host says so and the client does not wait for it.
  uint16_t closedPort = 0;
  ::close(BoundSocket(closedPort));
  const uint32_t before = platform::TickCount();
  CUdpTrackerClient::Result closed =
      CUdpTrackerClient::Announce("udp://127.0.0.1:" + std::to_string(closedPort), SampleInfo(), nullptr, nullptr);
  EXPECT_FALSE(closed.answered);
  EXPECT_LT(platform::TickCount() - before, 10000u);
  EXPECT_FALSE(closed.reason.empty());
}

// An announce tries the trackers in order: a UDP tracker that never answers hands over to an
// HTTP one after its first wait, and the HTTP one is sent "started" because it has not seen us yet.
TEST_F(UdpTrackerTest, AnAnnounceMovesOnFromASilentTracker) {
  CUdpTrackerClient::SetTimeoutBase(100);
  ScriptedTracker silent([](const ScriptedTracker::Request&) { return std::vector<std::string>{}; });
  TestHttpServer http;
  http.Set("/announce", TestHttpServer::Ok("d8:intervali1800e5:peers12:" + kPeers + "e"));

  FakeTrackerClient download;
  download.info = SampleInfo();
  download.info.targets = {{silent.Url(), ""}, {http.Url("/announce"), "id-7"}};
  download.info.inUse = silent.Url();
  TorrentHub.SetDownloadCheck([&](const ITrackerClient* d) { return d == &download; });
  {
    platform::TimedHold hold(TransferLock());
    CBTTrackerRequest::SendUpdate(download);
  }
  for (int i = 0; i < 400 && TorrentHub.GetRequestCount() > 0; ++i) platform::SleepMs(25);
  TorrentHub.SetDownloadCheck(nullptr);
  ASSERT_EQ(TorrentHub.GetRequestCount(), 0u);

  EXPECT_EQ(silent.Requests().size(), 1u) << "one wait, no retransmission, when a tracker is next in line";
  ASSERT_EQ(http.RequestCount(), 1u);
  const std::string target = http.Requests()[0].target;
  EXPECT_NE(target.find("&event=started"), std::string::npos) << target;
  EXPECT_NE(target.find("&trackerid=id-7"), std::string::npos) << target;
  EXPECT_NE(target.find("&key=CAFEF00D"), std::string::npos) << target;
  EXPECT_NE(target.find("&numwant=50"), std::string::npos) << target;
  EXPECT_EQ(download.peers, (std::vector<std::string>{"127.0.0.2:6881", "127.0.0.3:6882"}));
  ASSERT_EQ(download.results.size(), 2u);
  EXPECT_FALSE(download.results[0].ok);
  EXPECT_EQ(download.results[0].reason, "The tracker did not answer");
  EXPECT_TRUE(download.results[1].ok);
  EXPECT_TRUE(download.resultsAnswered);
}

// A scrape asks every tracker of the list, UDP ones included, and keeps each one's counts; the
// totals shown are those of the first that answered.
TEST_F(UdpTrackerTest, AScrapeAsksEveryTracker) {
  ScriptedTracker udp(GoodTracker);
  TestHttpServer http;
  const std::string key = "20:" + std::string(20, '\xAB');
  http.Set("/scrape", TestHttpServer::Ok("d5:filesd" + key + "d8:completei3e10:downloadedi5e10:incompletei1eeee"));
  uint16_t closedPort = 0;
  ::close(BoundSocket(closedPort));
  const std::string dead = "udp://127.0.0.1:" + std::to_string(closedPort);

  CAnnounceInfo info = SampleInfo();
  info.targets = {{dead, ""}, {udp.Url(), ""}, {http.Url("/announce"), ""}};
  std::atomic<int> ended{0};
  std::atomic<bool> success{false};
  CTrackerScrape scrape([&](bool ok) {
    success = ok;
    ++ended;
  });
  ASSERT_TRUE(scrape.Start(info));
  for (int i = 0; i < 400 && ended.load() == 0; ++i) platform::SleepMs(25);
  ASSERT_EQ(ended.load(), 1);
  EXPECT_TRUE(success.load());
  std::vector<CTrackerScrape::Counts> counts = scrape.GetTrackerCounts();
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_FALSE(counts[0].ok);
  EXPECT_TRUE(counts[1].ok);
  EXPECT_EQ(counts[1].url, udp.Url());
  EXPECT_EQ(counts[1].seeds, 7u);
  EXPECT_EQ(counts[1].completed, 40u);
  EXPECT_EQ(counts[1].leechers, 2u);
  EXPECT_TRUE(counts[2].ok);
  EXPECT_EQ(counts[2].seeds, 3u);
  EXPECT_EQ(counts[2].completed, 5u);
  EXPECT_EQ(counts[2].leechers, 1u);
  EXPECT_EQ(scrape.GetSeeds(), 7u);
  EXPECT_EQ(scrape.GetLeechers(), 2u);
  scrape.Stop();
}
