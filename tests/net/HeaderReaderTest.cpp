/*
 * Feeds raw header bytes to a link that has no socket and checks what ReadHeaders hands on, what
 * it leaves in the buffer and what it returns. Each complete line with a usable name and value
 * goes to OnHeaderLine, where the test link records the pair and then passes it to CTransferLink,
 * so the splitting and the storing are checked together. A table covers the line formats. The
 * other tests cover a handler that refuses a line and the headers that change the link's user
 * agent or the shared Network's public address.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include "TestRoot.h"
#include "app/SettingsStore.h"
#include "net/Network.h"
#include "net/TransferLink.h"

namespace {

// A link without a socket whose input the test fills; it records the header lines.
class CHeaderLink : public CTransferLink {
 public:
  // ReadHeaders works on m_input, and no connect or accept runs here to create it, so it must
  // exist before the first Feed.
  CHeaderLink() { m_input = std::make_unique<CByteBuffer>(); }
  void Feed(const std::string& bytes) { m_input->Add(bytes); }

  std::vector<std::pair<std::string, std::string>> lines;
  int completed = 0;
  bool refuse = false;

 protected:
  bool OnHeaderLine(const std::string& name, const std::string& value) override {
    lines.emplace_back(name, value);
    // The line is recorded before the refusal, so lines shows it although CTransferLink never sees
    // it.
    if (refuse) return false;
    return CTransferLink::OnHeaderLine(name, value);
  }
  bool OnHeadersComplete() override {
    ++completed;
    return true;
  }
};

using Lines = std::vector<std::pair<std::string, std::string>>;

struct HeaderCase {
  const char* name;
  std::string input;
  Lines expected;
  int completed;
  size_t left;  // bytes still buffered
};

} // namespace

TEST(ReadHeaders, TakesNamesValuesAndContinuations) {
  // These two put the colon at index 63 and index 64, the last position accepted and the first one
  // skipped.
  std::string colonAt63 = std::string(63, 'n') + ": v\r\n";
  std::string colonAt64 = std::string(64, 'n') + ": v\r\n";
  const HeaderCase cases[] = {
      {"a four-letter name and a one-letter value", "Host: x\r\n", {{"Host", "x"}}, 0, 0},
      {"a colon at position 1 is skipped", "H: x\r\n", {}, 0, 0},
      {"a colon at position 2 is taken", "Hx: y\r\n", {{"Hx", "y"}}, 0, 0},
      {"a colon at position 63 is taken", colonAt63, {{std::string(63, 'n'), "v"}}, 0, 0},
      {"a colon at position 64 is skipped", colonAt64, {}, 0, 0},
      {"values are trimmed, names are not", "Name :  spaced value \t\r\n", {{"Name ", "spaced value"}}, 0, 0},
      {"an empty value is not handed on", "Empty:   \r\n", {}, 0, 0},
      {"a line without a colon is skipped", "GET / HTTP/1.1\r\n", {}, 0, 0},
      {"continuation lines reuse the name", "Via: a\r\n  b \r\n\tc\r\n", {{"Via", "a"}, {"Via", "b"}, {"Via", "c"}}, 0, 0},
      {"a continuation before any name is skipped", "  lost\r\nSome: x\r\n", {{"Some", "x"}}, 0, 0},
      {"an empty line ends the block", "One: 1\r\n\r\nTwo: 2\r\n", {{"One", "1"}}, 1, 8},
      {"a partial line waits", "One: 1\r\nTwo: 2", {{"One", "1"}}, 0, 6},
      {"a bare line feed ends a line too", "One: 1\nTwo: 2\n", {{"One", "1"}, {"Two", "2"}}, 0, 0},
      {"a 30000-character line becomes #LINE_TOO_LONG# and has no colon", std::string(29990, 'x') + ": y\r\n", {}, 0, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    CHeaderLink link;
    link.Feed(c.input);
    // Skipped and unfinished lines are no failure: the result is true for the whole table.
    EXPECT_TRUE(link.ReadHeaders());
    EXPECT_EQ(link.lines, c.expected);
    EXPECT_EQ(link.completed, c.completed);
    EXPECT_EQ(link.m_input->Length(), c.left);
    // The transfer link keeps every pair it was handed.
    ASSERT_EQ(link.m_headerNames.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(link.m_headerNames[i], c.expected[i].first);
      EXPECT_EQ(link.m_headerValues[i], c.expected[i].second);
    }
  }
}

TEST(ReadHeaders, ARefusedLineStopsTheReader) {
  CHeaderLink link;
  link.refuse = true;
  link.Feed("One: 1\r\nTwo: 2\r\n");
  // The refused line is still used up: 16 bytes go in and the 8 of "Two: 2\r\n" remain.
  EXPECT_FALSE(link.ReadHeaders());
  EXPECT_EQ(link.lines, (Lines{{"One", "1"}}));
  EXPECT_EQ(link.m_input->Length(), 8u);  // the second line was not taken
}

TEST(ReadHeaders, UserAgentAndRemoteIpReachTheLinkAndTheNetwork) {
  testing_support::TestRoot root;
  Settings.Connection.DiscLIP = true;
  // Starting from address zero makes an ignored Remote-IP visible as 0.
  sockaddr_in start{};
  start.sin_family = AF_INET;
  Network.SetPublicAddress(start);

  CHeaderLink link;
  link.Feed("user-agent: Tester 1.0\r\nRemote-IP: 10.1.2.3\r\n");
  EXPECT_TRUE(link.ReadHeaders());
  EXPECT_EQ(link.m_userAgent, "Tester 1.0");
  EXPECT_EQ(Network.GetPublicAddress().sin_addr.s_addr, 0u) << "a private address is not our public one";

  // The same link reads on after its first batch, and the capitals show that the header name
  // matches in either case.
  link.Feed("REMOTE-IP: 203.0.113.9\r\n");
  EXPECT_TRUE(link.ReadHeaders());
  EXPECT_EQ(Network.GetPublicAddress().sin_addr.s_addr, inet_addr("203.0.113.9"));
  // Network outlives this test, so the address goes back to zero.
  Network.SetPublicAddress(start);
}
