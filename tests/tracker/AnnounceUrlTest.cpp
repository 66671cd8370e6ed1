// Announce URL composition, escaping and the client name trackers see.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "app/SettingsStore.h"
#include "tracker/BTTrackerRequest.h"

namespace {

// Compares the strings CBTTrackerRequest makes with ones written out by hand: escaped bytes first,
// then whole announce URLs, then the user agent, which is read from the shared Settings. Bytes
// builds the 20-byte hashes and peer ids from a short head and a fill byte; the head must not
// exceed 20 bytes, as the copy has no bound. Address builds the public address that BuildURL may
// report.
std::array<uint8_t, 20> Bytes(std::initializer_list<uint8_t> head, uint8_t fill) {
  std::array<uint8_t, 20> out;
  out.fill(fill);
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

// A null dotted leaves the address at zero, which the URL tests use for "not known yet". The port
// is stored in network byte order, as sockaddr_in requires.
sockaddr_in Address(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (dotted) inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

} // namespace

// Even '-', '.' and '~' are expected as hex, in capitals. The last row takes the characters just
// outside the ranges 0-9, A-Z and a-z, such as '/' before '0' and ':' after '9', where a wrong
// comparison would show.
TEST(AnnounceEscape, LettersAndDigitsStayEverythingElseIsPercentHex) {
  struct Case {
    std::array<uint8_t, 20> bytes;
    std::string escaped;
  } cases[] = {
      {Bytes({0x41, 0x2D, 0xFF, 'z', '0', '9', 'Z', 0x00, '.', '~'}, 'a'),
       "A%2D%FFz09Z%00%2E%7Eaaaaaaaaaa"},
      {Bytes({}, 'x'), std::string(20, 'x')},
      {Bytes({}, 0xAB), [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "%AB";
         return s;
       }()},
      {Bytes({'/', ':', '@', '[', '`', '{', 0x7F, 0x80, ' '}, 'b'), "%2F%3A%40%5B%60%7B%7F%80%20bbbbbbbbbbb"},
  };
  for (const Case& c : cases) {
    std::string escaped = CBTTrackerRequest::Escape(c.bytes.data());
    EXPECT_EQ(escaped, c.escaped);
    // A byte becomes one character or three, so 20 bytes give 20 to 60. The first row has five
    // escaped bytes: 15 + 5 + 10 fill letters = 30.
    EXPECT_GE(escaped.size(), 20u);
    EXPECT_LE(escaped.size(), 60u);
  }
}

TEST(AnnounceUrl, CarriesTheDownloadsStateAndTheEvent) {
  CAnnounceInfo info;
  info.announceURL = "http://tracker.example:6969/announce";
  // 0x12 is escaped, but 0x34 is the digit '4' and stays, so the URL reads "%124" followed by
  // eighteen 'h'.
  info.infoHash = Bytes({0x12, 0x34}, 'h');
  info.peerID = Bytes({'-', 'B', 'R'}, '7');
  // Larger than 32 bits can hold, so a total cut to that width would show in the URL.
  info.uploaded = 5000000000LL;
  info.downloaded = 123;
  info.left = 0;
  const std::string base =
      "http://tracker.example:6969/announce?info_hash=%124hhhhhhhhhhhhhhhhhh"
      "&peer_id=%2DBR77777777777777777&port=";

  // The rows pin two separate choices: the public port replaces 6881 only when it is not zero, and
  // "ip" appears only when the address is not zero. The event comes last, and a null one adds
  // nothing.
  struct Case {
    const char* name;
    const char* event;
    sockaddr_in publicAddress;
    std::string expected;
  } cases[] = {
      {"update, public address unknown", nullptr, Address(nullptr, 0),
       base + "6881&uploaded=5000000000&downloaded=123&left=0&compact=1"},
      {"started", "started", Address(nullptr, 0),
       base + "6881&uploaded=5000000000&downloaded=123&left=0&compact=1&event=started"},
      {"completed", "completed", Address(nullptr, 0),
       base + "6881&uploaded=5000000000&downloaded=123&left=0&compact=1&event=completed"},
      {"stopped with a known public address and port", "stopped", Address("203.0.113.7", 51413),
       base + "51413&uploaded=5000000000&downloaded=123&left=0&compact=1&ip=203.0.113.7&event=stopped"},
      {"known address, port not yet", nullptr, Address("203.0.113.7", 0),
       base + "6881&uploaded=5000000000&downloaded=123&left=0&compact=1&ip=203.0.113.7"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CBTTrackerRequest::BuildURL(info, c.event, c.publicAddress, 6881), c.expected) << c.name;
}

TEST(AnnounceUrl, NegativeTotalsAreWrittenSignedAndAnOwnQueryIsKept) {
  CAnnounceInfo info;
  // The URL already has a '?', so the parameters must be joined with '&' for the passkey to
  // survive.
  info.announceURL = "http://t.example/announce.php?passkey=abc";
  info.infoHash = Bytes({}, 'i');
  info.peerID = Bytes({}, 'p');
  // Written as unsigned 64-bit, -1 would come out as 18446744073709551615.
  info.uploaded = -1;
  info.downloaded = -2;
  info.left = -3;
  EXPECT_EQ(CBTTrackerRequest::BuildURL(info, nullptr, Address(nullptr, 0), 7001),
            "http://t.example/announce.php?passkey=abc&info_hash=iiiiiiiiiiiiiiiiiiii&peer_id=pppppppppppppppppppp"
            "&port=7001&uploaded=-1&downloaded=-2&left=-3&compact=1");
}

TEST(AnnounceUserAgent, TheProgramsNameIsShortened) {
  // Settings is shared by the whole process, so the value is put back at the end.
  std::string saved = Settings.General.User_Agent.Get();
  // The first row needs both occurrences replaced, and the last shows that the match is
  // case-sensitive.
  struct Case {
    const char* setting;
    std::string agent;
  } cases[] = {
      {"Brindle/Brindle", "BRDL/BRDL"},
      {"MyClient 2.0", "MyClient 2.0"},
      {"brindle", "brindle"},
  };
  for (const Case& c : cases) {
    Settings.General.User_Agent = c.setting;
    EXPECT_EQ(CBTTrackerRequest::TrackerUserAgent(), c.agent) << c.setting;
  }
  // "$" selects the built-in agent. Its full text is not fixed here, only that it starts with
  // "BRDL " (rfind at position 0 tests the prefix) and nowhere holds the long name.
  Settings.General.User_Agent = "$";
  std::string builtIn = CBTTrackerRequest::TrackerUserAgent();
  EXPECT_EQ(builtIn.rfind("BRDL ", 0), 0u) << builtIn;
  EXPECT_EQ(builtIn.find("Brindle"), std::string::npos) << builtIn;
  Settings.General.User_Agent = saved;
}
