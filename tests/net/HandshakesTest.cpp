// Starting and stopping networking, the listener's bind rule, and what the listener makes of the
// first bytes of each incoming connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../peer/EngineSupport.h"
#include "../peer/RawPeer.h"
#include "LogCapture.h"
#include "LoopbackSupport.h"
#include "TestRoot.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "app/UserProfile.h"
#include "net/Handshakes.h"
#include "net/Network.h"
#include "net/TransferPump.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"

using peertest::RawPeer;
using testing_support::LogCapture;

namespace {

class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.ResetDefaults();
    Settings.UseProgramFolder(m_root.Path());
    Settings.Debug = true;
    Log.SetSink(&m_log);
    m_port = peertest::FreePort("127.0.0.1");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // usable port.
    ASSERT_NE(m_port, 0);
    peertest::ConnectOn("127.0.0.1", m_port);
  }
  void TearDown() override {
    // The engine stops before the sink is detached, because disconnecting still writes to the log.
    // The sink must be gone before the fixture destroys m_log, or the log would keep a dangling
    // pointer.
    peertest::StopEngine();
    Log.SetSink(nullptr);
  }
  // Polls every 10 ms and returns as soon as the count matches; the default makes up to 301
  // checks. It adds up its own sleeps instead of reading the tick count, so a test that shifts the
  // ticks does not shorten the wait.
  bool WaitForPending(size_t count, int ms = 3000) {
    for (int waited = 0; waited <= ms; waited += 10) {
      if (Handshakes.GetPendingCount() == count) return true;
      platform::SleepMs(10);
    }
    return false;
  }

  testing_support::TestRoot m_root;
  LogCapture m_log;
  uint16_t m_port = 0;
};

} // namespace

TEST_F(Listening, StartAndStopTellTheLog) {
  const std::string port = std::to_string(m_port);
  EXPECT_TRUE(m_log.Saw("Starting Brindle Net service..."));
  EXPECT_TRUE(m_log.Saw("Outgoing connections will be from 127.0.0.1 port 0."));
  EXPECT_TRUE(m_log.Saw("Accepting incoming TCP connections on 127.0.0.1 port " + port + "."));
  EXPECT_TRUE(Network.IsRunning());
  EXPECT_TRUE(Network.IsListening());
  // Listening alone does not make the network reachable. The flag turns true further down, once a
  // connection from outside has been accepted.
  EXPECT_FALSE(Network.IsReachable());
  EXPECT_EQ(Network.GetReachableTime(), 0u);

  EXPECT_TRUE(Network.Connect());
  size_t starts = 0;
  // SetUp already connected once and logged this line, so a count of one shows that the second
  // Connect returned true without starting again.
  for (const std::string& line : m_log.Texts()) starts += line == "Starting Brindle Net service..." ? 1 : 0;
  EXPECT_EQ(starts, 1u) << "a second Connect starts nothing";

  {
    RawPeer peer("127.0.0.20", "127.0.0.1", m_port);
    ASSERT_TRUE(peer.IsOpen());
    EXPECT_TRUE(m_log.WaitFor("Accepted an incoming connection from 127.0.0.20 port " +
                              std::to_string(ntohs([&] {
                                // The peer's port is not known to the test, so it is read from the
                                // peer's own socket. sin_port is in network byte order, hence the
                                // ntohs around the call.
                                sockaddr_in a{};
                                socklen_t l = sizeof a;
                                ::getsockname(peer.Fd(), reinterpret_cast<sockaddr*>(&a), &l);
                                return a.sin_port;
                              }())) + "."));
    EXPECT_TRUE(Network.IsReachable());
  }

  Network.Disconnect();
  EXPECT_TRUE(m_log.Saw("Network disconnected ..."));
  EXPECT_FALSE(Network.IsRunning());
  EXPECT_FALSE(Network.IsListening());
  EXPECT_EQ(Handshakes.GetPendingCount(), 0u);
  RawPeer late("127.0.0.20", "127.0.0.1", m_port);
  EXPECT_FALSE(late.IsOpen()) << "nothing listens any more";
}

TEST_F(Listening, FirstBytesDecideWhatHappens) {
  struct Case {
    // Each row connects from its own loopback address, so log lines can be matched to the row that
    // caused them.
    const char* from;
    std::string bytes;
    bool closed;             // the listener ends the connection
    const char* logged;      // a message that must appear ("" for none)
    bool corrupt;            // "Data corrupted." is logged
  };
  // The length byte 0x13 is 19, the length of the text after it, so the header is 20 bytes. It is
  // joined on separately because in one literal the B would be read as another hex digit of the
  // escape.
  const std::string header = std::string(1, '\x13') + "BitTorrent protocol";
  // Rows differ by narrow margins: blank lines before a request are skipped, a lower-case method
  // is not accepted, and 2048 bytes without a line end the connection while 2047 keep it waiting.
  // The last three rows must stay open, and later steps address them as peers 6, 7 and 8.
  const Case cases[] = {
      {"127.0.0.21", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, "127.0.0.21: HANDSHAKE: GET / HTTP/1.1", false},
      {"127.0.0.22", "HEAD /x HTTP/1.0\r\n\r\n", true, "127.0.0.22: HANDSHAKE: HEAD /x HTTP/1.0", false},
      {"127.0.0.23", "\r\n\n\r\nGET /remote/ HTTP/1.1\r\n", true, "127.0.0.23: HANDSHAKE: GET /remote/ HTTP/1.1", false},
      {"127.0.0.24", "get / HTTP/1.1\r\n", true, "", true},
      {"127.0.0.25", "SOMETHING ELSE\n", true, "127.0.0.25: HANDSHAKE: SOMETHING ELSE", true},
      {"127.0.0.26", std::string(2048, 'x'), true, "", false},     // no line within 2048 bytes
      {"127.0.0.27", std::string(2047, 'x'), false, "", false},    // may still come
      {"127.0.0.28", "GET /", false, "", false},                   // fewer than 7 bytes
      {"127.0.0.29", header.substr(0, 19), false, "", false},      // the header is not complete yet
  };
  // The peers stay in this vector to the end of the test, since the last three connections are
  // used again after the loop. Opening them all first also makes the listener deal with several at
  // once.
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<RawPeer>(c.from, "127.0.0.1", m_port));
    ASSERT_TRUE(peers.back()->IsOpen());
    ASSERT_TRUE(peers.back()->Send(c.bytes));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.from);
    // A close that must come gets three seconds. One that must not come uses up its whole wait, so
    // that wait is kept to 300 ms.
    EXPECT_EQ(peers[i]->WaitForClose(c.closed ? 3000 : 300), c.closed);
    if (*c.logged) {
      EXPECT_TRUE(m_log.WaitFor(c.logged));
    }
    // Comparing with the flag checks both directions: rows with corrupt set to false fail if the
    // message does appear.
    EXPECT_EQ(m_log.Saw(std::string("Handshake with ") + c.from + " failed. Data corrupted."), c.corrupt);
  }
  // The three left are the unfinished line, the five-byte request and the header that lacks its
  // last letter.
  EXPECT_TRUE(WaitForPending(3));

  // The 20th byte of the header hands the connection to a peer session.
  ASSERT_TRUE(peers.back()->Send("l"));
  // The completed connection leaves the pending list and turns up as a session, so one count falls
  // from 3 to 2 while the other rises to 1.
  EXPECT_TRUE(WaitForPending(2));
  EXPECT_TRUE(loopback::WaitUntil([] { return TorrentHub.GetSessionCount() == 1; }));
  EXPECT_TRUE(m_log.WaitFor("Incoming connection from 127.0.0.29. Negotiating..."));
  EXPECT_TRUE(TransferPump().IsRunning());
  EXPECT_FALSE(peers.back()->WaitForClose(200)) << "the session waits for the rest of the handshake";

  // Connections that never say enough are dropped without a word once the handshake time passed;
  // the session that waits for the rest of its handshake says why it gives up.
  const size_t before = m_log.Texts().size();
  // Moving the tick count one past the limit makes the timeouts fall due at once, without waiting
  // in real time.
  platform::ShiftTickCount(Settings.Connection.TimeoutHandshake + 1);
  EXPECT_TRUE(peers[6]->WaitForClose(3000));
  EXPECT_TRUE(peers[7]->WaitForClose(3000));
  EXPECT_TRUE(peers[8]->WaitForClose(3000));
  EXPECT_TRUE(WaitForPending(0));
  EXPECT_TRUE(m_log.WaitFor("Timed out handshaking with 127.0.0.29."));
  std::vector<std::string> after = m_log.Texts();
  // Only lines logged after the shift are searched, because the accept messages have already named
  // these addresses.
  for (size_t i = before; i < after.size(); ++i) {
    EXPECT_EQ(after[i].find("127.0.0.27"), std::string::npos) << after[i];
    EXPECT_EQ(after[i].find("127.0.0.28"), std::string::npos) << after[i];
  }
}

TEST(CreatePeerID, MarksOurKindAndNeverOverwrites) {
  testing_support::TestRoot root;
  Settings.ResetDefaults();
  Settings.UseProgramFolder(root.Path());
  Profile.Load();
  LogCapture log;

  // CreatePeerID fills an array that is still zeroed and returns false for one that already holds
  // an ID, which the second call on first shows.
  uint8_t first[20] = {}, second[20] = {};
  ASSERT_TRUE(CNetwork::CreatePeerID(first));
  ASSERT_TRUE(CNetwork::CreatePeerID(second));
  EXPECT_TRUE(CNetwork::IsExtendedPeerID(first));
  EXPECT_TRUE(CNetwork::IsExtendedPeerID(second));
  EXPECT_NE(std::memcmp(first, second, 20), 0) << "every start shows a fresh ID";

  uint8_t kept[20];
  std::memcpy(kept, first, 20);
  EXPECT_FALSE(CNetwork::CreatePeerID(first));
  EXPECT_EQ(std::memcmp(kept, first, 20), 0);
  EXPECT_TRUE(log.Saw("Attempted to re-create an in-use peer ID"));
  Log.SetSink(nullptr);

  struct Case {
    const char* name;
    std::vector<uint8_t> id;
    bool extended;
  };
  std::vector<uint8_t> marked(20, 0);
  for (int i = 0; i < 16; ++i) marked[i] = static_cast<uint8_t>(i * 37 + 5);
  // The last four bytes are the mark: byte 16 + i is byte i XOR byte 15 - i. Here byte 0 is 5 and
  // byte 15 is 560 mod 256 = 48, so byte 16 becomes 5 XOR 48 = 53.
  for (int i = 0; i < 4; ++i) marked[16 + i] = marked[i] ^ marked[15 - i];
  std::vector<uint8_t> broken = marked;
  // Byte 19 changes from 0xB5 to 0xB4, so a single wrong bit in the mark is enough to lose
  // recognition.
  broken[19] ^= 1;
  std::vector<uint8_t> azureus(20, '0');
  std::memcpy(azureus.data(), "-AZ2304-", 8);
  // The all-zero row matters because zeros satisfy the XOR rule, 0 XOR 0 = 0, and must still be
  // rejected. In the last row, '-' XOR '0' is 0x1D while byte 16 is '0', 0x30, so the mark does
  // not match.
  const Case cases[] = {
      {"all zero", std::vector<uint8_t>(20, 0), false},
      {"marked", marked, true},
      {"one bit off", broken, false},
      {"another client", azureus, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CNetwork::IsExtendedPeerID(c.id.data()), c.extended) << c.name;
}

namespace {

// Runs in a child process inside a network namespace of its own (only its loopback interface
// exists there), so that binding to the wildcard address reaches nothing else. Returns the log
// lines and the public port, one per line.
std::string BindRetryInOwnNamespace() {
  // Creating a network namespace needs privileges that a test machine may not grant. The marker
  // text tells the parent to skip the test instead of failing it.
  if (::unshare(CLONE_NEWNET) != 0) return "SKIP";
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq up{};
  std::strcpy(up.ifr_name, "lo");
  up.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  if (::ioctl(fd, SIOCSIFFLAGS, &up) != 0) return "SKIP";
  ::close(fd);

  // The ports GetRandomPort will give, seeded alike: the first two are taken as well.
  std::srand(4242);
  std::vector<uint16_t> random;
  for (int i = 0; i < 3; ++i) random.push_back(CNetwork::GetRandomPort());
  std::vector<std::unique_ptr<loopback::Listener>> taken;
  taken.push_back(std::make_unique<loopback::Listener>(4, "127.0.0.1"));
  const uint16_t configured = taken.back()->Port();
  for (int i = 0; i < 2; ++i) {
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address stays zero, which is the wildcard, so the random port is taken on every
    // interface. The blockers remain open until the child exits and thus hold their ports through
    // both runs.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(random[i]);
    ::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(blocker, 1);
  }

  LogCapture log(false);
  Settings.COption.O2 = "127.0.0.1:" + std::to_string(configured);
  Settings.COption.O3 = true;
  // Restarting the sequence makes Connect draw the ports predicted above. Another call to rand
  // between here and the bind would shift them and break the expected log.
  std::srand(4242);
  Network.Connect();
  std::string out;
  for (const std::string& line : log.Texts()) out += line + "\n";
  // Checks made in the child would not reach the parent's test result, so everything goes back as
  // text. The parent finds these values by the keyword at the start of the line.
  out += "PUBLIC " + std::to_string(ntohs(Network.GetPublicAddress().sin_port)) + "\n";
  out += "CONFIGURED " + std::to_string(configured) + "\n";
  for (uint16_t p : random) out += "RANDOM " + std::to_string(p) + "\n";
  // Disconnecting frees the third random port, which the second run needs because it is seeded
  // alike.
  Network.Disconnect();

  // Bound to the wildcard address from the start: a failure there goes straight to random ports.
  LogCapture wildcard(false);
  Settings.COption.O2 = "127.0.0.1:" + std::to_string(configured);
  Settings.COption.O3 = false;
  std::srand(4242);
  Network.Connect();
  out += "WILDCARD\n";
  for (const std::string& line : wildcard.Texts()) out += line + "\n";
  Network.Disconnect();
  Log.SetSink(nullptr);
  return out;
}

} // namespace

// The child does the networking and the parent compares the text it sends back. A fork is used
// because unshare would otherwise move the test program itself into the empty namespace.
TEST(ListenerBind, RetriesOnTheWildcardAddressThenOnRandomPorts) {
  testing_support::TestRoot root;
  Settings.ResetDefaults();
  Settings.UseProgramFolder(root.Path());
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    // The child leaves through _exit, so the test framework's own cleanup and exit handlers do not
    // run a second time in the copied process.
    std::string out = BindRetryInOwnNamespace();
    ssize_t written = ::write(channel[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(channel[1]);
  std::string out;
  // Only polls that bring no data count towards the limit, so about 200 silent polls of 100 ms end
  // the loop. The parent closed its own write end above; otherwise read would not report the end
  // of the data when the child exits.
  for (int waited = 0; waited < 20000;) {  // until the child closes its end
    pollfd p{channel[0], POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) {
      waited += 100;
      continue;
    }
    char block[4096];
    ssize_t n = ::read(channel[0], block, sizeof block);
    if (n <= 0) break;
    out.append(block, static_cast<size_t>(n));
  }
  ::close(channel[0]);
  bool ended = false;
  // Gives the child about five seconds to exit. WNOHANG makes waitpid return 0 while it still
  // runs, so a hanging child cannot block the parent; it is killed and then reaped below.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = ::waitpid(child, nullptr, WNOHANG) == child;
    if (!ended) platform::SleepMs(50);
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  if (out == "SKIP") GTEST_SKIP() << "no network namespace available";

  // Returns the text between the key and the end of its line, or an empty string if the key is
  // missing. For "PUBLIC 5000" at offset 0 the line feed is at 11, so 11 - 0 - 6 - 1 = 4
  // characters are taken from offset 7.
  auto value = [&](const std::string& key) {
    size_t at = out.find(key + " ");
    return at == std::string::npos ? std::string() : out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1);
  };
  const std::string configured = value("CONFIGURED");
  std::vector<std::string> random;
  // The step of 7 is the length of "RANDOM ", so each search starts behind the previous match and
  // the ports keep the order in which they were drawn.
  for (size_t at = 0; (at = out.find("RANDOM ", at)) != std::string::npos; at += 7)
    random.push_back(out.substr(at + 7, out.find('\n', at) - at - 7));
  ASSERT_EQ(random.size(), 3u) << out;
  const std::string cant = "Can't bind to %s port %s for incoming connections.  Incoming connections will not be supported.";
  auto cantBind = [&](const std::string& address, const std::string& port) {
    std::string line = cant;
    // The first replacement removes the first placeholder, so the same search then finds the one
    // for the port.
    line.replace(line.find("%s"), 2, address);
    line.replace(line.find("%s"), 2, port);
    return line + "\n";
  };
  // The configured address fails, then the wildcard on the same port, then two random ports, and
  // the third random port works. Searching for this as one piece checks the order and also that no
  // other line comes in between. The success line still names 127.0.0.1.
  const std::string expected = cantBind("127.0.0.1", configured) + cantBind("0.0.0.0", configured) +
                               cantBind("0.0.0.0", random[0]) + cantBind("0.0.0.0", random[1]) +
                               "Accepting incoming TCP connections on 127.0.0.1 port " + random[2] + ".\n";
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_EQ(value("PUBLIC"), random[2]) << "the port that worked becomes the public port";

  // Each failed address and port is named once.
  const std::string wildcard = out.substr(out.find("WILDCARD\n"));
  const std::string once = cantBind("0.0.0.0", configured) + cantBind("0.0.0.0", random[0]) +
                           cantBind("0.0.0.0", random[1]) + "Accepting incoming TCP connections on ";
  EXPECT_NE(wildcard.find(once), std::string::npos) << wildcard;
}
