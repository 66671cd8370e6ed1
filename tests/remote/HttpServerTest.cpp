// The HTTP server with a handler of the test's own, over real sockets on 127.0.0.x and with small
// limits: answers in order on one connection, 100 Continue, the deadlines, the connection bounds
// per address and in total, the body budget, and an address whose requests block the handler
// while another address is served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSocket.h"
#include "platform/Tick.h"
#include "remote/HttpServer.h"

namespace {

using testing_support::TestSocket;

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

int Status(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }

std::string Body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Answers "path:body"; a request for /block waits until Release (10 s at most). Admission
// refuses /denied.
class HttpServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Release();
    if (m_server) m_server->Stop();
  }

  void Start(const CHttpServer::Limits& limits) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 128), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    auto admit = [](const CRemoteRequest& r) {
      CRemoteResponse go;
      go.status = r.path == "/denied" ? 403 : 0;
      return go;
    };
    auto handle = [this](const CRemoteRequest& r) {
      if (r.path == "/block") {
        int now = ++m_blocked;
        int seen = m_mostBlocked.load();
        while (now > seen && !m_mostBlocked.compare_exchange_weak(seen, now)) {
        }
        std::unique_lock<std::mutex> hold(m_lock);
        m_released.wait_for(hold, std::chrono::seconds(10), [this] { return m_release; });
        --m_blocked;
      }
      CRemoteResponse answer;
      answer.body = r.path + ":" + r.body;
      return answer;
    };
    m_server = std::make_unique<CHttpServer>(limits, admit, handle);
    ASSERT_TRUE(m_server->Start(fd));
  }

  void Release() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_release = true;
    }
    m_released.notify_all();
  }

  static CHttpServer::Limits Small() {
    CHttpServer::Limits limits;
    limits.request.maxBody = 65536;
    limits.bodyBudget = 200000;
    return limits;
  }

  uint16_t port = 0;
  std::atomic<int> m_blocked{0};
  std::atomic<int> m_mostBlocked{0};

 private:
  std::unique_ptr<CHttpServer> m_server;
  std::mutex m_lock;
  std::condition_variable m_released;
  bool m_release = false;
};

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrderOnOneConnection) {
  Start(Small());
  TestSocket client("127.0.0.1", port);
  ASSERT_TRUE(client.Send(Get("/a") + "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n" +
                          "HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/d", "Connection: close\r\n")));
  EXPECT_EQ(Body(client.Response()), "/a:");
  EXPECT_EQ(Body(client.Response()), "/b:xyz");
  std::string head = client.Response();
  EXPECT_EQ(Status(head), 200);
  EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos) << head;  // "/c:" not sent
  EXPECT_EQ(Body(client.Response()), "/d:") << "the HEAD answer carried a body";
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(HttpServerTest, SendsContinueOnlyAfterAdmissionAndClosesAfterARefusal) {
  Start(Small());
  TestSocket client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(client.Response(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("data"));
  EXPECT_EQ(Body(client.Response()), "/up:data");

  TestSocket refused("127.0.0.1", port);
  ASSERT_TRUE(refused.Send("POST /denied HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  std::string answer = refused.Response();
  EXPECT_EQ(Status(answer), 403) << answer;
  EXPECT_TRUE(refused.WaitClosed()) << "a body left unread must end the connection";
}

// Each way of dripping ends in its deadline (with 408 once a request has begun), not sooner and
// not much later.
TEST_F(HttpServerTest, DeadlinesEndSlowAndIdleClients) {
  CHttpServer::Limits limits = Small();
  limits.timeouts.idleMs = 600;
  limits.timeouts.headMs = 900;
  limits.timeouts.requestMs = 1500;
  limits.timeouts.lingerMs = 300;
  Start(limits);
  struct Case {
    const char* name;
    std::string first;  // sent at once
    std::string drip;   // then a byte of it every 100 ms
    uint32_t deadline;
    int status;  // 0: closed without an answer
  };
  std::vector<Case> cases = {
      {"idle", "", "", 600, 0},
      {"idle after an answer", Get("/x"), "", 600, 200},
      {"head", "GET / HTTP/1.1\r\n", std::string(100, 'X'), 900, 408},
      {"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", std::string(100, 'b'), 1500, 408},
      {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3E8\r\n", std::string(100, 'b'),
       1500, 408},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSocket client("127.0.0.1", port);
    uint32_t start = platform::TickCount();
    ASSERT_TRUE(client.Send(c.first));
    size_t dripped = 0;
    while (!client.Closed() && platform::TickElapsed(platform::TickCount(), start) < c.deadline + 3000) {
      if (dripped < c.drip.size()) client.Send(c.drip.substr(dripped++, 1), 100);
      platform::SleepMs(100);
    }
    uint32_t took = platform::TickElapsed(platform::TickCount(), start);
    std::string answer = client.Response(0);
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(Status(answer), c.status) << answer;
    EXPECT_EQ(client.Response(0), "") << "more than one answer";
    EXPECT_GE(took, c.deadline - 100);
    EXPECT_LE(took, c.deadline + 1200);
  }
}

TEST_F(HttpServerTest, BoundsConnectionsPerAddressAndInTotalClosingIdleOnesFirst) {
  CHttpServer::Limits limits = Small();
  limits.connectionsPerAddress = 3;
  limits.connections = 5;
  Start(limits);
  // Three busy connections from .1: a fourth from there is refused, one from .2 is not.
  std::vector<std::unique_ptr<TestSocket>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<TestSocket>("127.0.0.1", port));
    ASSERT_TRUE(busy.back()->Send("GET / HTTP/1.1\r\n"));
  }
  platform::SleepMs(200);
  TestSocket extra("127.0.0.1", port);
  std::string refusal = extra.Response(2000);
  EXPECT_EQ(Status(refusal), 503);
  EXPECT_TRUE(extra.WaitClosed(2000));
  TestSocket other("127.0.0.2", port);
  ASSERT_TRUE(other.Send(Get("/other")));
  EXPECT_EQ(Body(other.Response()), "/other:");

  // 4 of 5 are taken, one of them (.2) idle. Each newcomer past the total takes the place of the
  // connection idle the longest: .2's, then the first from .3.
  TestSocket idle1("127.0.0.3", port);
  platform::SleepMs(200);
  TestSocket idle2("127.0.0.3", port);
  EXPECT_TRUE(other.WaitClosed(2000));
  platform::SleepMs(200);
  TestSocket fresh("127.0.0.4", port);
  ASSERT_TRUE(fresh.Send(Get("/fresh")));
  EXPECT_EQ(Body(fresh.Response()), "/fresh:");
  EXPECT_TRUE(idle1.WaitClosed(2000));
  EXPECT_FALSE(idle2.Closed());
  for (auto& b : busy) EXPECT_FALSE(b->Closed()) << "a busy connection was closed for room";
}

TEST_F(HttpServerTest, AnAddressBlockingTheHandlerLeavesRoomForOthers) {
  CHttpServer::Limits limits = Small();
  limits.handlersPerAddress = 2;
  limits.threads = 4;
  Start(limits);
  std::vector<std::unique_ptr<TestSocket>> blockers;
  for (int i = 0; i < 5; ++i) {
    blockers.push_back(std::make_unique<TestSocket>("127.0.0.1", port));
    ASSERT_TRUE(blockers.back()->Send(Get("/block")));
  }
  for (int i = 0; i < 50 && m_blocked < 2; ++i) platform::SleepMs(20);
  TestSocket other("127.0.0.2", port);
  uint32_t start = platform::TickCount();
  ASSERT_TRUE(other.Send(Get("/free")));
  EXPECT_EQ(Body(other.Response(2000)), "/free:");
  EXPECT_LT(platform::TickElapsed(platform::TickCount(), start), 1000u);
  EXPECT_EQ(m_mostBlocked.load(), 2);
  Release();
  for (auto& b : blockers) EXPECT_EQ(Body(b->Response()), "/block:");
}

// Bodies held at once are bounded across connections: an announced length that does not fit is
// refused before it is read, and a chunked body that outgrows the room is cut off.
TEST_F(HttpServerTest, BodiesTogetherStayWithinTheBudget) {
  CHttpServer::Limits limits = Small();
  limits.request.maxBody = 60000;
  limits.bodyBudget = 100000;
  Start(limits);
  TestSocket first("127.0.0.1", port);
  ASSERT_TRUE(first.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" + std::string(100, 'a')));
  platform::SleepMs(200);
  TestSocket second("127.0.0.2", port);
  ASSERT_TRUE(second.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n"));
  EXPECT_EQ(Status(second.Response()), 503);
  EXPECT_TRUE(second.WaitClosed());

  TestSocket chunked("127.0.0.3", port);
  ASSERT_TRUE(chunked.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string chunk = "1000\r\n" + std::string(4096, 'c') + "\r\n";
  for (int i = 0; i < 14 && !chunked.Closed(); ++i) chunked.Send(chunk, 1000);
  EXPECT_EQ(Status(chunked.Response()), 503);
  EXPECT_TRUE(chunked.WaitClosed());

  // The first body completes, and its room is given back.
  ASSERT_TRUE(first.Send(std::string(59900, 'a')));
  EXPECT_EQ(Body(first.Response()).size(), 60002u);
  TestSocket third("127.0.0.2", port);
  ASSERT_TRUE(third.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 'z')));
  EXPECT_EQ(Body(third.Response()).size(), 60002u);
}

TEST(HttpServerAddressTest, CountsIpv6ClientsByTheirNetwork) {
  EXPECT_EQ(CHttpServer::AddressKey("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(CHttpServer::AddressKey("2001:db8:1:2:aaaa::1"), CHttpServer::AddressKey("2001:db8:1:2:bbbb::9"));
  EXPECT_NE(CHttpServer::AddressKey("2001:db8:1:2::1"), CHttpServer::AddressKey("2001:db8:1:3::1"));
}

} // namespace
