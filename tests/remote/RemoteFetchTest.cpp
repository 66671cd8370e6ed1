// torrent-add of an http address against small servers on 127.0.0.1: one that drips its answer
// holds up only the add that named it, and only up to the overall bound; and whatever goes wrong,
// the answer reads the same (it must not tell whether a port answers).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "meta/TorrentMeta.h"
#include "remote/RemoteHandler.h"
#include "remote/RemoteHost.h"
#include "TestRoot.h"

namespace {

using Clock = std::chrono::steady_clock;

// Feeds torrent-add requests straight into CRemoteHandler::Handle; only the fetch they cause goes
// over a real socket, to a TestServer running on its own thread. The fixture cuts the fetcher's
// time-out to two seconds, and the expected timings rest on that. Host stands in for the program:
// had a bad answer been taken for a torrent, its own error text would turn up in the result
// instead of the expected one.
class Host : public IRemoteHost {
 public:
  CDownloadList& Downloads() override { return m_list; }
  CRemoteAddResult AddTorrent(const CTorrentMeta&, bool) override {
    CRemoteAddResult r;
    r.error = "added by the test";
    return r;
  }
  CRemoteAddResult AddMagnet(const std::string&, bool) override { return {}; }
  void StartNetwork() override {}
  void RestartNetwork() override {}

 private:
  CDownloadList m_list;
};

// One HTTP server on 127.0.0.1 that answers every request the same way, one at a time, for 20 s
// at most.
class TestServer {
 public:
  enum class Mode { Drip, NotFound, NotATorrent };
  explicit TestServer(Mode mode) : m_mode(mode) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one and getsockname reads it back. The
    // socket already listens when the constructor returns, so a client may connect even before the
    // thread gets to its first poll.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_fd, 8);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~TestServer() {
    // Run looks at the flag between waits of at most two seconds. The join has to come before the
    // close, or the thread could still poll a descriptor that is gone.
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/x.torrent"; }

 private:
  void Run() {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!m_stop && Clock::now() < end) {
      pollfd p{m_fd, POLLIN, 0};
      // A plain accept would block and miss m_stop; the 100 ms limit brings the loop back to its
      // condition.
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[2048];
      pollfd c{client, POLLIN, 0};
      // The request is read but not looked at. Closing a socket with unread data can reset the
      // connection and lose the answer, and the two-second limit copes with a client that sends
      // nothing.
      if (::poll(&c, 1, 2000) > 0) (void)::recv(client, request, sizeof request, 0);
      auto send = [&](const std::string& text) {
        // MSG_NOSIGNAL turns a write to a client that hung up into an error instead of a SIGPIPE
        // that would end the test program. A false result is also what stops the dripping.
        return ::send(client, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
      };
      if (m_mode == Mode::NotFound) {
        send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else if (m_mode == Mode::NotATorrent) {
        // A complete and valid HTTP answer, so the failure has to come from reading the body as a
        // torrent.
        send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
      } else if (send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nd8:announce")) {
        // Two bytes a second: never slow enough for an idle time-out to end it.
        while (!m_stop && Clock::now() < end && send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      ::close(client);
    }
  }

  Mode m_mode;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class RemoteFetchTest : public ::testing::Test {
 protected:
  RemoteFetchTest() { handler.Calls().Fetcher().SetTimeoutMs(2000); }

  // The call's result text and how long it took (ms).
  std::string Call(const nlohmann::json& request, long long* ms = nullptr) {
    CRemoteRequest r;
    r.method = "POST";
    r.path = "/transmission/rpc";
    r.remoteAddress = "127.0.0.1";
    r.headers = {{"Host", "127.0.0.1:9091"}, {"X-Transmission-Session-Id", handler.Access().SessionId()}};
    r.body = request.dump();
    auto start = Clock::now();
    CRemoteResponse answer = handler.Handle(r, config);
    if (ms) *ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    nlohmann::json reply = nlohmann::json::parse(answer.body, nullptr, false);
    // An answer without a result text is returned as it came, so a failed comparison shows what
    // the handler really sent.
    return reply.is_object() && reply["result"].is_string() ? reply["result"].get<std::string>() : answer.body;
  }
  std::string Add(const std::string& url, long long* ms = nullptr) {
    return Call({{"method", "torrent-add"}, {"arguments", {{"filename", url}}}}, ms);
  }

  // Members are built in this order and destroyed in reverse, so host has to stand before the
  // handler that is built from it.
  testing_support::TestRoot root;
  Host host;
  CRemoteHandler handler{host};
  CRemoteConfig config{"127.0.0.1,::1", "", "", false};  // no login, on purpose
};

TEST_F(RemoteFetchTest, ADrippingServerHoldsUpOnlyItsOwnAddAndNotForLong) {
  // This server would go on for 20 s and has announced far more bytes than it sends, so only the
  // fetcher's own 2000 ms can end the add in the time expected below.
  TestServer drip(TestServer::Mode::Drip);
  std::string added;
  long long addMs = 0;
  std::thread adder([&] { added = Add(drip.Url(), &addMs); });
  // Lets the add get into its fetch first. About 1700 ms of it are then left, so a call that had
  // to wait for it would break the 1000 ms limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* method : {"session-get", "session-stats"}) {
    long long ms = 0;
    EXPECT_EQ(Call({{"method", method}}, &ms), "success") << method;
    EXPECT_LT(ms, 1000) << method << " waited for the fetch";
  }
  long long ms = 0;
  EXPECT_EQ(Call({{"method", "torrent-get"}, {"arguments", {{"fields", {"id"}}}}}, &ms), "success");
  EXPECT_LT(ms, 1000);
  // The thread writes added and addMs, so they may be read only after the join.
  adder.join();
  EXPECT_EQ(added, "could not fetch a torrent from that address");
  // The lower bound shows that the fetch ran into its time limit and did not fail early for
  // another reason.
  EXPECT_GE(addMs, 1900);
  EXPECT_LT(addMs, 6000) << "the overall bound of the fetch did not hold";
}

TEST_F(RemoteFetchTest, EveryFailedFetchReadsAlike) {
  TestServer drip(TestServer::Mode::Drip);
  TestServer missing(TestServer::Mode::NotFound);
  TestServer other(TestServer::Mode::NotATorrent);
  // A port nobody listens on: bound for a moment, then closed.
  std::string closed;
  {
    TestServer gone(TestServer::Mode::NotFound);
    closed = gone.Url();
  }
  // A set keeps equal texts once: a refused connection, a 404, a body that is no torrent and a
  // time-out must together leave a single entry.
  std::set<std::string> results;
  for (const std::string& url : {closed, missing.Url(), other.Url(), drip.Url()}) results.insert(Add(url));
  EXPECT_EQ(results, std::set<std::string>{"could not fetch a torrent from that address"});
}

} // namespace
