// The HTTP server around the handler, over real sockets on 127.0.0.1: the page and the session id
// handshake arrive, a body over the bound is refused before it is read, and a port that is taken
// is a log line, not a failure.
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
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "platform/HttpClient.h"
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

class RemoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.Remote.Enable = true;
    Settings.Remote.RequireLogin = false;  // the server itself, behind no login on purpose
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

} // namespace
