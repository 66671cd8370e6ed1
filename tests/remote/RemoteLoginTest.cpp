// The login made when the remote control is switched on without one: what is made for which
// settings, and, in a headless brindle, that the password shown on stderr lets in, is kept only as
// its hash in the settings file and never reaches the log file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <string>

#include "ChildProcess.h"
#include "TestRoot.h"
#include "app/PasswordHash.h"
#include "app/SettingsStore.h"
#include "remote/RemoteLogin.h"

namespace {

// Checks the made login twice: in process, where CRemoteLogin works on the shared Settings object,
// and from outside, where a headless child process is asked over HTTP. The table test sets the
// remote settings, calls MakeIfNeeded and compares what it returns with what it stored. The
// headless test takes a port from FreePort, cuts the password out of the child's stderr and tries
// it through StatusWith, which uses Base64 for the header. The files of the child are read after
// it has ended, the log through AsciiOfUtf16.
TEST(RemoteLogin, MadeOnlyWhenTheRemoteControlIsOnAndLacksOne) {
  struct Case {
    const char* what;
    bool enable, require;
    const char* user;
    const char* password;  // clear text; stored as its hash
    bool made;
    const char* userAfter;
    bool passwordMade;
  } cases[] = {
      {"off: nothing", false, true, "", "", false, "", false},
      {"on without a login: both", true, true, "", "", true, "brindle", true},
      {"on with a user name only: a password", true, true, "me", "", true, "me", true},
      {"on with a password only: the user name", true, true, "", "mine", true, "brindle", false},
      {"on with a login: nothing", true, true, "me", "mine", false, "me", false},
      {"the requirement turned off: nothing", true, false, "", "", false, "", false},
  };
  for (const Case& c : cases) {
    testing_support::TestRoot root;
    Settings.Remote.Enable = c.enable;
    Settings.Remote.RequireLogin = c.require;
    Settings.Remote.Username = c.user;
    // The empty password goes through MakePasswordHash too, and the rows with "" rely on the
    // result counting as no password.
    Settings.Remote.Password = MakePasswordHash(c.password);
    // Kept in its stored form, so the check at the end of the loop compares two stored values and
    // needs no clear text.
    const std::string before = Settings.Remote.Password.Get();
    auto made = CRemoteLogin::MakeIfNeeded();
    ASSERT_EQ(made.has_value(), c.made) << c.what;
    EXPECT_EQ(Settings.Remote.Username.Get(), c.userAfter) << c.what;
    if (made) {
      EXPECT_EQ(made->username, c.userAfter) << c.what;
      // An empty password in the result means that the stored one was kept: for the row with only
      // "mine", made has a value, its username is "brindle" and its password is empty.
      EXPECT_EQ(!made->password.empty(), c.passwordMade) << c.what;
      std::string notice = CRemoteLogin::Notice(*made);
      EXPECT_NE(notice.find(c.userAfter), std::string::npos) << notice;
      if (c.passwordMade) {
        EXPECT_TRUE(IsPasswordHash(Settings.Remote.Password.Get())) << c.what;
        // The clear text exists only in the result, so it is checked against the stored hash
        // rather than compared with it.
        EXPECT_TRUE(CheckPasswordHash(made->password, Settings.Remote.Password.Get())) << c.what;
        EXPECT_NE(notice.find(made->password), std::string::npos) << notice;
      }
    }
    if (!c.passwordMade) EXPECT_EQ(Settings.Remote.Password.Get(), before) << c.what << ": the stored one stays";
    Settings.ResetDefaults();
  }
}

TEST(RemoteLogin, PasswordsAreLongAndNeverRepeat) {
  // A set drops duplicates, so 200 entries after 200 draws mean that no password came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string p = CRemoteLogin::RandomPassword();
    ASSERT_EQ(p.size(), 20u);
    // The cast is needed because isalnum is undefined for a negative char.
    for (char c : p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Binding to port 0 lets the kernel choose a port, which getsockname reads back. The socket is
// closed before returning so that the child can bind the number itself.
uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits; missing bytes count as zero
// and their digits become '='. For "ab", n is 0x616200, the digits are 24, 22 and 8, and the
// result is "YWI=".
std::string Base64(const std::string& text) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    // Without the cast to uint8_t, a byte from 0x80 up could be sign-extended and spoil the higher
    // bits.
    uint32_t n = static_cast<uint8_t>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size()) n |= static_cast<uint8_t>(text[i + 2]);
    out += table[n >> 18 & 63];
    out += table[n >> 12 & 63];
    out += i + 1 < text.size() ? table[n >> 6 & 63] : '=';
    out += i + 2 < text.size() ? table[n & 63] : '=';
  }
  return out;
}

// The status line of an RPC call with that login (none when empty), on 127.0.0.1.
std::string StatusWith(uint16_t port, const std::string& login) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Bounds the wait for an answer to five seconds, so a silent server fails the comparison instead
  // of hanging the test.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = "POST /transmission/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Length: 2\r\n";
    if (!login.empty()) request += "Authorization: Basic " + Base64(login) + "\r\n";
    // The blank line ends the head, and "{}" is the two bytes that Content-Length announced.
    request += "\r\n{}";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Without a line end, find gives npos and the whole text is returned. A failed connect, send or
  // receive leaves an empty string, which matches no expected status.
  return answer.substr(0, answer.find("\r\n"));
}

// The log file is UTF-16 little endian: its ASCII, with the other bytes dropped.
std::string AsciiOfUtf16(const std::string& bytes) {
  std::string out;
  // Stepping while i + 1 is in range ignores an odd last byte. The pair 41 00 gives "A"; a pair
  // with a nonzero high byte, such as FF FE, gives nothing.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i + 1] == 0) out += bytes[i];
  return out;
}

TEST(RemoteLogin, HeadlessShowsTheMadePasswordOnceAndKeepsOnlyItsHash) {
  testing_support::TestRoot root;
  const std::string r = root.File("r");
  const uint16_t port = FreePort();
  testing_support::ChildProcess p(testing_support::BrindleExecutable(),
                                  {"--headless", "--root", r, "--set", "COption.2=127.0.0.1:0", "--set", "COption.3=1",
                                   "--set", "DHT.Enable=0", "--set", ".DebugLog=1", "--set", "Remote.Enable=1",
                                   "--set", "Remote.Port=" + std::to_string(port)},
                                  root.Path());
  ASSERT_TRUE(p.Started());
  // The notice carries the password and the second message tells that the server is up; both must
  // have come before stderr is parsed and the port is called.
  ASSERT_TRUE(p.WaitForStderr("(shown only now", 20000)) << p.Stderr();
  ASSERT_TRUE(p.WaitForStderr("web interface and Transmission RPC at", 20000)) << p.Stderr();
  const std::string err = p.Stderr();
  size_t at = err.find("with the password ");
  ASSERT_NE(at, std::string::npos) << err;
  // 18 is the length of "with the password ", so at now points to the first character of the
  // password. It runs to the next space, which works because made passwords hold only letters and
  // digits.
  at += 18;
  const std::string password = err.substr(at, err.find(' ', at) - at);
  ASSERT_EQ(password.size(), 20u) << err;
  EXPECT_NE(err.find("log in as \"brindle\""), std::string::npos) << err;

  // No login and a wrong password must both be refused first, or the 409 below would not show that
  // the password made the difference.
  EXPECT_EQ(StatusWith(port, ""), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(StatusWith(port, "brindle:guess"), "HTTP/1.1 401 Unauthorized");
  // Past the login, the RPC asks for its session id.
  EXPECT_EQ(StatusWith(port, "brindle:" + password), "HTTP/1.1 409 Conflict");

  p.Signal(SIGTERM);
  // Waiting for the exit comes before reading the files, so whatever the child writes while
  // stopping is searched as well.
  ASSERT_EQ(p.Wait(30000), 0) << p.Stderr();
  const std::string settings = testing_support::ReadBytes(r + "/Registry.reg");
  EXPECT_EQ(settings.find(password), std::string::npos) << "the password is in the settings file";
  // Finding the hash shows that the right file was read; otherwise a missing or empty one would
  // pass the check above.
  EXPECT_NE(settings.find("pbkdf2-sha256$"), std::string::npos) << "its hash is not";
  const std::string log = AsciiOfUtf16(testing_support::ReadBytes(r + "/Brindle.log"));
  EXPECT_NE(log.find("Remote control: web interface and RPC at"), std::string::npos) << "the log file was written";
  EXPECT_EQ(log.find(password), std::string::npos) << "the password is in the log file";
  // The first and last places are equal only if there is a single occurrence. Stderr is fetched
  // again here to include the output of the shutdown.
  EXPECT_EQ(p.Stderr().find(password), p.Stderr().rfind(password)) << "shown more than once";
}

} // namespace
