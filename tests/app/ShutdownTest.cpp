// The headless program run inside the test process with every worker it has busy: the hash pool
// (a seeding check), the DHT, the remote control's server and request pool, the accept thread,
// the transfer pump and tracker requests. Once it has stopped, none of their threads is left.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "DownloadTestSupport.h"
#include "TestRoot.h"
#include "dht/DhtService.h"
#include "downloads/DownloadList.h"
#include "net/TransferLock.h"
#include "platform/FileUtil.h"
#include "platform/Locks.h"
#include "platform/Tick.h"
#include "shell/CommandLine.h"
#include "shell/Headless.h"

using dltest::TestTorrent;
using testing_support::WriteBytes;

namespace {

// The process's threads, by id and name.
std::map<std::string, std::string> Threads() {
  std::map<std::string, std::string> threads;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = testing_support::ReadBytes(it->path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads[it->path().filename().string()] = name;
  }
  return threads;
}

// The threads of now that were not there before, by name.
std::string NewThreads(const std::map<std::string, std::string>& before) {
  std::string names;
  for (const auto& [id, name] : Threads())
    if (!before.count(id)) names += (names.empty() ? "" : ", ") + name + " (" + id + ")";
  return names;
}

uint16_t FreePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  socklen_t length = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// One request to the remote control, answered by a thread of its request pool: the status line.
std::string AskRemote(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string answer;
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /transmission/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

size_t DownloadCount() {
  platform::TimedHold hold(TransferLock(), 250);
  return hold ? DownloadList.Count() : 0;
}

} // namespace

TEST(Shutdown, EveryThreadEndsWithTheProgram) {
  testing_support::TestRoot root;
  const std::string mine = root.File("mine");
  TestTorrent seed(mine, "shared", {{"a.bin", 300000}, {"sub/b.bin", 12345}}, 32768, true, 1);
  for (size_t i = 0; i < seed.Meta().m_files.size(); ++i)
    WriteBytes(platform::JoinInside(mine, seed.Meta().m_files[i].m_path), seed.FileContent(i));
  TestTorrent leech(root.File("other"), "wanted.bin", {{"wanted.bin", 100000}}, 16384, false, 2);

  const uint16_t remotePort = FreePort(SOCK_STREAM);
  CCommandLine commandLine;
  commandLine.mode = CCommandLine::Mode::Headless;
  commandLine.root = root.File("r");
  commandLine.seeds = {seed.TorrentPath()};
  commandLine.torrents = {leech.TorrentPath()};
  // Everything on loopback: the listener, the DHT (bootstrapped from a port nobody answers on)
  // and the remote control. Both torrents announce to a closed loopback port.
  commandLine.settings = {{"COption.1", "127.0.0.1"},
                          {"COption.2", "127.0.0.1:0"},
                          {"COption.3", "1"},
                          {"DHT.Enable", "1"},
                          {"DHT.Bootstrap", "127.0.0.1:" + std::to_string(FreePort(SOCK_DGRAM))},
                          {"Remote.Enable", "1"},
                          {"Remote.Port", std::to_string(remotePort)},
                          {"Remote.Username", "admin"},
                          {"Remote.Password", "shutdown test"}};

  // A sanitizer's runtime starts a helper thread of its own along with the first thread.
  std::thread([] {}).join();
  const std::map<std::string, std::string> before = Threads();
  std::string remoteAnswer;
  bool allBusy = false;
  std::thread stopper([&] {
    const uint32_t start = platform::TickCount();
    while (platform::TickElapsed(platform::TickCount(), start) < 60000 && !(Dht.IsRunning() && DownloadCount() == 2))
      platform::SleepMs(20);
    allBusy = Dht.IsRunning() && DownloadCount() == 2;
    remoteAnswer = AskRemote(remotePort);
    ::kill(::getpid(), SIGTERM);
  });
  const int rc = RunHeadless(commandLine);
  stopper.join();

  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(allBusy) << "the DHT ran and both downloads (one after its seeding check) were in the list";
  EXPECT_NE(remoteAnswer.find("HTTP/1.1 "), std::string::npos) << remoteAnswer;
  EXPECT_FALSE(Dht.IsRunning());
  // A tracker request's thread lets go of its count just before it returns: give it a moment.
  std::string left = NewThreads(before);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    platform::SleepMs(10);
    left = NewThreads(before);
  }
  EXPECT_EQ(left, "") << "threads left running after the program stopped";
}
