// The HTTP server around the handler, over real sockets on 127.0.0.x: the page and the session id
// handshake arrive, a body over the bound is refused before it is read (however it is framed), a
// port that is taken is a log line, not a failure, and clients that drip or crowd one address
// neither keep another from being served nor hold the server past its deadlines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestRoot.h"
#include "TestSocket.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "platform/HttpClient.h"
#include "platform/Tick.h"
#include "remote/HttpServer.h"
#include "remote/RemoteHost.h"
#include "remote/RemoteServer.h"
#include "remote/RpcHandler.h"

namespace {

class Host : public IRemoteHost {
 public:
  CDownloadList& Downloads() override { return m_list; }
  CRemoteAddResult AddTorrent(const CTorrentMeta&, bool) override { return {}; }
  CRemoteAddResult AddMagnet(const std::string&, bool) override { return {}; }
  void StartNetwork() override {}
  void RestartNetwork() override {}

 private:
  CDownloadList m_list;
};

// A listening socket on a free port of 127.0.0.1; its port.
int Listen(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s, 1), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return s;
}

std::string Header(const platform::HttpResponse& r, const std::string& name) {
  for (const std::string& line : r.headerLines)
    if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) == 0)
      return line.substr(name.size() + 2);
  return std::string();
}

using testing_support::TestSocket;

class RemoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.Remote.Enable = true;
    Settings.Remote.RequireLogin = false;  // the server itself, behind no login on purpose
  }
  // Starts the server on a free port; its port.
  uint16_t StartOnFreePort() {
    uint16_t port = 0;
    ::close(Listen(port));
    Settings.Remote.Port = port;
    EXPECT_TRUE(server.Start(host));
    return port;
  }
  void TearDown() override {
    server.Stop();
    Settings.ResetDefaults();
  }
  testing_support::TestRoot root;
  testing_support::LogCapture sink{false};
  Host host;
  CRemoteServer server;
};

TEST_F(RemoteServerTest, ServesThePageAndTheHandshake) {
  uint16_t port = 0;
  ::close(Listen(port));  // free again: the server takes it
  Settings.Remote.Port = port;
  ASSERT_TRUE(server.Start(host));
  EXPECT_TRUE(sink.Contains("http://127.0.0.1:" + std::to_string(port) + "/"));

  platform::HttpClient client;
  platform::HttpResponse page = client.Get(server.Url());
  ASSERT_TRUE(page.complete) << page.error;
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Brindle</title>"), std::string::npos);
  EXPECT_EQ(Header(page, "X-Frame-Options"), "DENY");

  platform::HttpResponse rpc = client.Get(server.Url() + "transmission/rpc");
  EXPECT_EQ(rpc.status, 409);
  EXPECT_EQ(Header(rpc, "X-Transmission-Session-Id").size(), 48u);
}

TEST_F(RemoteServerTest, RefusesABodyOverTheBoundBeforeReadingIt) {
  uint16_t port = 0;
  ::close(Listen(port));
  Settings.Remote.Port = port;
  ASSERT_TRUE(server.Start(host));
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head = "POST /transmission/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(CRpcHandler::kMaxBody + 1) + "\r\n\r\n";
  ASSERT_EQ(::send(s, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  timeval wait{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char reply[256] = {};
  ssize_t n = ::recv(s, reply, sizeof reply - 1, 0);
  ::close(s);
  ASSERT_GT(n, 0) << "the server waited for a body it must not read";
  EXPECT_EQ(std::string(reply, 12), "HTTP/1.1 413");
}

TEST_F(RemoteServerTest, ATakenPortIsALogLine) {
  uint16_t port = 0;
  int holder = Listen(port);
  Settings.Remote.Port = port;
  EXPECT_FALSE(server.Start(host));
  EXPECT_FALSE(server.IsListening());
  EXPECT_TRUE(sink.Contains("cannot listen on 127.0.0.1 port " + std::to_string(port)));
  ::close(holder);

  Settings.Remote.Enable = false;  // and nothing listens unless switched on
  EXPECT_FALSE(server.Start(host));
}

// A chunked body is bounded like one with a length: past the bound the server answers 413 and
// closes, without reading the rest into memory.
TEST_F(RemoteServerTest, RefusesAChunkedBodyOverTheBoundAndCloses) {
  uint16_t port = StartOnFreePort();
  TestSocket client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("POST /transmission/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(0x100000, '{') + "\r\n";
  size_t sent = 0;
  while (sent <= CRpcHandler::kMaxBody + (4u << 20) && client.Send(chunk, 2000)) sent += 0x100000;
  std::string answer = client.Response(5000);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer.substr(0, 200);
  EXPECT_TRUE(client.WaitClosed(5000));
}

// Clients that send their requests a line at a time hold nothing but their own connections:
// another address is served at once.
TEST_F(RemoteServerTest, ClientsDrippingFromOneAddressDoNotStopAnother) {
  Settings.Remote.Whitelist = "127.0.0.*";
  uint16_t port = StartOnFreePort();
  std::vector<std::unique_ptr<TestSocket>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<TestSocket>("127.0.0.1", port));
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  uint32_t start = platform::TickCount();
  for (int round = 0; round < 3; ++round) {
    platform::SleepMs(300);
    for (auto& s : slow) s->Send("X-Drip: " + std::to_string(round) + "\r\n");
  }
  TestSocket other("127.0.0.2", port);
  ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string answer = other.Response(2000);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_LT(platform::TickElapsed(platform::TickCount(), start), 3500u);
  for (auto& s : slow) EXPECT_FALSE(s->Closed());
}

// More busy connections from one address than the bound: the one past it is refused and closed.
TEST_F(RemoteServerTest, RefusesConnectionsPastTheBoundOfAnAddress) {
  uint16_t port = StartOnFreePort();
  const size_t bound = CHttpServer::Limits().connectionsPerAddress;
  std::vector<std::unique_ptr<TestSocket>> busy;
  for (size_t i = 0; i < bound; ++i) {
    busy.push_back(std::make_unique<TestSocket>("127.0.0.1", port));
    ASSERT_TRUE(busy.back()->Send("GET / HTTP/1.1\r\n"));
  }
  platform::SleepMs(300);
  TestSocket extra("127.0.0.1", port);
  extra.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer = extra.Response(3000);
  EXPECT_TRUE(answer.empty() || answer.substr(0, 12) == "HTTP/1.1 503") << answer.substr(0, 100);
  EXPECT_TRUE(extra.WaitClosed(3000));
}

// A second copy of the program cannot listen on the port the first one serves.
TEST_F(RemoteServerTest, ASecondServerOnThePortCannotListen) {
  uint16_t port = StartOnFreePort();
  CRemoteServer second;
  EXPECT_FALSE(second.Start(host));
  EXPECT_TRUE(sink.Contains("cannot listen on 127.0.0.1 port " + std::to_string(port)));
  for (int i = 0; i < 4; ++i) {  // the kernel would spread these between two listeners
    platform::HttpClient client;
    EXPECT_EQ(client.Get(server.Url()).status, 200);
  }
}

// A request whose head keeps coming a byte at a time is cut off at its deadline with 408, however
// steadily it comes.
TEST_F(RemoteServerTest, ADrippingRequestEndsAtItsDeadline) {
  uint16_t port = StartOnFreePort();
  const uint32_t deadline = CHttpConnection::Timeouts().headMs;
  TestSocket client("127.0.0.1", port);
  uint32_t start = platform::TickCount();
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nX-Slow: "));
  while (!client.Closed() && platform::TickElapsed(platform::TickCount(), start) < deadline + 4000) {
    client.Send("s", 200);
    platform::SleepMs(200);
  }
  uint32_t took = platform::TickElapsed(platform::TickCount(), start);
  EXPECT_EQ(client.Response(0).substr(0, 12), "HTTP/1.1 408");
  EXPECT_TRUE(client.Closed());
  EXPECT_LT(took, deadline + 2000);
}

} // namespace
