// Reading a tracker's answer and applying it to a download: messages, statuses, peers, interval.
#include <gtest/gtest.h>

#include <optional>

#include "TrackerTestSupport.h"
#include "net/TransferLock.h"
#include "platform/Tick.h"
#include "tracker/BTTrackerRequest.h"

using namespace std::string_literals;
using testing_support::FakeTrackerClient;
using testing_support::LogCapture;

namespace {

// Feeds bodies straight to CTrackerAnswer::FromBody and the result to CBTTrackerRequest, with no
// server or request thread. Decoding comes first and needs no download; ApplyResponse then runs
// under the transfer lock and turns the decoded answer into calls on a fake download and into log
// lines. Apply gathers both in an Outcome, which the tests compare with what each body should
// give. Judge is tested separately, as it rates an answer without a download.
const char kParseError[] = "Error parsing tracker response.";

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Each literal must hold at least six bytes. The fixed length carries zero bytes over, where a
// plain append would stop at the first.
std::string Compact(std::initializer_list<const char*> bytes6) {
  std::string out;
  for (const char* b : bytes6) out.append(b, 6);
  return out;
}

std::string Received(int peers) {
  return "Received tracker response for \"Test Torrent\", " + std::to_string(peers) + " new peers.";
}

struct Outcome {
  std::vector<FakeTrackerClient::Status> statuses;
  std::optional<int> intervalSeconds;  // what the next announce was set to, or never set
  std::vector<std::string> peers;
  std::vector<LogCapture::Line> log;
};

// Statuses and peers are copied whole, so whatever the download recorded before the call shows up
// too. The download is changed in place, and callers may read its other fields afterwards.
Outcome Apply(const CTrackerAnswer& answer, FakeTrackerClient& download) {
  LogCapture capture;
  // The two tick readings bracket the unknown moment of applying. Say before = 5000, applied at
  // 5003, after = 5004: an interval of 1800 s makes nextAnnounce 1805003.
  uint32_t before = platform::TickCount();
  {
    platform::TimedHold hold(TransferLock());  // as a request's thread holds it
    CBTTrackerRequest::ApplyResponse(download, answer);
  }
  uint32_t after = platform::TickCount();
  Outcome out{download.statuses, std::nullopt, download.peers, capture.Lines()};
  if (download.answered) {
    // The interval counts from the moment the answer was applied.
    uint32_t early = download.nextAnnounce - after, late = download.nextAnnounce - before;
    // In that example `late` is 1800003, which divides down to 1800; this holds as long as
    // applying takes under a second. `early` is 1799999 and may not exceed the full interval, or
    // the time was counted from too late a moment. Unsigned subtraction keeps both right when the
    // tick counter wraps.
    uint32_t seconds = late / 1000;
    EXPECT_LE(early, seconds * 1000);
    out.intervalSeconds = static_cast<int>(seconds);
  }
  return out;
}

// Takes the download by value: the caller's object stays as it was, and the effects show only in
// the Outcome.
Outcome ApplyBody(const std::string& body, FakeTrackerClient download = {}) {
  CTrackerAnswer answer = CTrackerAnswer::FromBody(body.data(), body.size());
  return Apply(answer, download);
}

} // namespace

TEST(TrackerResponse, GoodAnswers) {
  const std::string id20 = "-BR1201-abcdefghijkl";
  const std::string sixPeers = Compact({"\x7f\x00\x00\x02\x1a\xe1", "\x0a\x01\x02\x03\x00\x50"});
  // `peers` lists what was offered to the download, while the log counts what was new, so a peer
  // given twice appears twice and counts once. A compact string that is no multiple of 6 is
  // dropped whole: 13 bytes add none, not two. Only peers from a list get a debug line each.
  // There, a port inside the ip text wins over the port key, and 65537 = 0x10001 keeps its low 16
  // bits, giving port 1.
  struct Case {
    const char* name;
    std::string body;
    int interval;
    std::vector<std::string> peers;
    std::vector<LogCapture::Line> log;
  } cases[] = {
      {"compact peers", "d8:intervali1800e5:peers" + Str(sixPeers) + "e", 1800,
       {"127.0.0.2:6881", "10.1.2.3:80"},
       {{MSG_INFO, Received(2)}}},
      {"compact peers of 13 bytes add none", "d8:intervali1800e5:peers" + Str(sixPeers + "x") + "e", 1800, {},
       {{MSG_INFO, Received(0)}}},
      {"the same peer twice counts once", "d8:intervali900e5:peers" + Str(Compact({"\x7f\0\0\x02\x1a\xe1", "\x7f\0\0\x02\x1a\xe1"})) + "e",
       900, {"127.0.0.2:6881", "127.0.0.2:6881"}, {{MSG_INFO, Received(1)}}},
      {"dictionary peers",
       "d8:intervali1800e5:peersl"
       "d2:ip9:127.0.0.27:peer id20:" + id20 + "4:porti6881ee"  // with a peer ID
       "d2:ip9:127.0.0.37:peer id19:" + id20.substr(1) + "4:porti6882ee"  // 19-byte ID: none
       "d2:ip9:127.0.0.4e"                                                 // no port: skipped
       "d2:ipi5e4:porti1ee"                                                // ip not a string
       "i7e"                                                               // not a dictionary
       "d2:ip0:4:porti1ee"                                                 // empty ip: no address
       "d2:ip14:127.0.0.5:70004:porti1ee"                                  // port inside the ip text
       "d2:ip9:localhost4:porti65537ee"                                    // a name; port's low 16 bits
       "ee",
       1800,
       {"127.0.0.2:6881 id=" + id20, "127.0.0.3:6882", "127.0.0.5:7000", "127.0.0.1:1"},
       {{MSG_DEBUG, "Tracker: 127.0.0.2:6881"},
        {MSG_DEBUG, "Tracker: 127.0.0.3:6882"},
        {MSG_DEBUG, "Tracker: 127.0.0.5:7000"},
        {MSG_DEBUG, "Tracker: 127.0.0.1:1"},
        {MSG_INFO, Received(4)}}},
      {"peers of another form", "d8:intervali1800e5:peersi5ee", 1800, {}, {{MSG_INFO, Received(0)}}},
      {"peers as a dictionary", "d8:intervali1800e5:peersd2:ip9:127.0.0.2ee", 1800, {}, {{MSG_INFO, Received(0)}}},
      {"no peers at all", "d8:intervali1800ee", 1800, {}, {{MSG_INFO, Received(0)}}},
      {"bytes after the dictionary are ignored", "d8:intervali1800eeTRAILING", 1800, {}, {{MSG_INFO, Received(0)}}},
  };
  for (const Case& c : cases) {
    Outcome out = ApplyBody(c.body);
    // An optional without a value never equals an int, so this also fails when no interval was
    // set.
    EXPECT_EQ(out.intervalSeconds, c.interval) << c.name;
    EXPECT_EQ(out.peers, c.peers) << c.name;
    EXPECT_EQ(out.log, c.log) << c.name;
    ASSERT_EQ(out.statuses.size(), 1u) << c.name;
    EXPECT_TRUE(out.statuses[0].ok) << c.name;
  }
}

TEST(TrackerResponse, IntervalIsClampedToTwoMinutesThroughAnHour) {
  // The value is cut to a signed 32-bit number first and clamped to 120 through 3600 afterwards.
  // 4294967295 shows the order: it becomes -1 and then 120, where clamping first would give 3600.
  struct Case {
    const char* interval;
    int seconds;
  } cases[] = {
      {"1800", 1800}, {"60", 120},     {"120", 120},   {"121", 121},         {"3599", 3599}, {"3600", 3600},
      {"7200", 3600}, {"-5", 120},     {"0", 120},     {"4294970896", 3600},  // low 32 bits: 3600
      {"4294967295", 120},                                                  // low 32 bits: -1
      {"2147483648", 120},                                                  // low 32 bits: INT32_MIN
  };
  for (const Case& c : cases) {
    Outcome out = ApplyBody(std::string("d8:intervali") + c.interval + "ee");
    EXPECT_EQ(out.intervalSeconds, c.seconds) << c.interval;
  }
}

TEST(TrackerResponse, AFinishedDownloadTakesPeersToDialThem) {
  FakeTrackerClient seed;
  seed.finished = true;
  const std::string body = "d8:intervali600e5:peers" + Str(Compact({"\x7f\0\0\x02\x1a\xe1"})) + "e";
  Outcome out = ApplyBody(body, seed);
  EXPECT_EQ(out.intervalSeconds, 600);
  EXPECT_EQ(out.peers, (std::vector<std::string>{"127.0.0.2:6881"}));
  EXPECT_EQ(out.log, (std::vector<LogCapture::Line>{{MSG_INFO, Received(1)}}));
}

// What else an answer may carry: a warning shown like the tracker's message, "peers6" that is
// left alone, and more peers than one answer may add.
TEST(TrackerResponse, WarningsIPv6PeersAndLargeAnswers) {
  // The literal is split before the final "e" because \xe1e would be read as one longer hex
  // escape. The s suffix keeps the zero bytes. A warning leaves the status ok and only fills its
  // text.
  Outcome out = ApplyBody("d8:intervali900e15:warning message9:slow down5:peers6:\x7f\0\0\x02\x1a\xe1" "e"s);
  ASSERT_EQ(out.statuses.size(), 1u);
  EXPECT_TRUE(out.statuses[0].ok);
  EXPECT_EQ(out.statuses[0].text, "slow down");
  EXPECT_EQ(out.log, (std::vector<LogCapture::Line>{
                         {MSG_INFO, Received(1)},
                         {MSG_NOTICE, "Warning from tracker for \"Test Torrent\" : \"slow down\"."}}));

  out = ApplyBody("d8:intervali900e6:peers618:" + std::string(18, '\x01') + "e");
  EXPECT_EQ(out.intervalSeconds, 900);
  EXPECT_TRUE(out.peers.empty());
  EXPECT_EQ(out.log, (std::vector<LogCapture::Line>{{MSG_INFO, Received(0)}}));

  // 10,000 peers, compact and as a list: no more than the cap become sources.
  std::string compact;
  std::string list = "l";
  for (int i = 0; i < 10000; ++i) {
    const char peer[6] = {10, static_cast<char>(i >> 8), static_cast<char>(i & 0xFF), 1, 0x1a, static_cast<char>(0xe1)};
    compact.append(peer, 6);
    list += "d2:ip" + Str("10." + std::to_string(i >> 8) + "." + std::to_string(i & 0xFF) + ".1") + "4:porti6881ee";
  }
  list += "e";
  // `compact` still needs its length prefix, 60000:, while `list` is bencoded already.
  for (const std::string& peers : {Str(compact), list}) {
    out = ApplyBody("d8:intervali900e5:peers" + peers + "e");
    // Equality checks both sides: the cap is not exceeded, and it is filled before the rest is
    // left out.
    EXPECT_EQ(out.peers.size(), CBTTrackerRequest::kMaxPeersPerAnswer);
  }
}

// What an announce learns about the tracker that gave an answer.
TEST(TrackerResponse, JudgingAnAnswer) {
  // -1 stands for an answer without a min interval. A given one is held between 0 and 3600, so
  // 99999 becomes 3600 and -4 becomes 0, without the 120 second floor of the normal interval. A
  // 300-byte tracker id is dropped, not shortened.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string reason, trackerID;
    int32_t minInterval;
  } cases[] = {
      {"interval", "d8:intervali1800ee", true, "", "", -1},
      {"min interval and tracker id", "d8:intervali1800e12:min intervali300e10:tracker id3:abce", true, "", "abc", 300},
      {"min interval beyond an hour", "d8:intervali1800e12:min intervali99999ee", true, "", "", 3600},
      {"negative min interval", "d8:intervali1800e12:min intervali-4ee", true, "", "", 0},
      {"tracker id too long to keep", "d8:intervali1800e10:tracker id300:" + std::string(300, 'x') + "e", true, "", "", -1},
      {"failure reason", "d14:failure reason6:banned8:intervali5ee", false, "banned", "", -1},
      {"no interval", "d5:peers0:e", false, kParseError, "", -1},
      {"a string", "4:gone", false, "gone", "", -1},
      {"not bencoded", "<html>", false, kParseError, "", -1},
  };
  for (const Case& c : cases) {
    CTrackerAnswer answer = CTrackerAnswer::FromBody(c.body.data(), c.body.size());
    CTrackerResult r = CBTTrackerRequest::Judge("http://t/announce", answer);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    // Judge gives the parse error as its reason, while ApplyResponse records a failed status with
    // empty text for such bodies.
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.trackerID, c.trackerID) << c.name;
    EXPECT_EQ(r.minInterval, c.minInterval) << c.name;
  }
  // A default-constructed answer is judged like a fetch that failed.
  EXPECT_FALSE(CBTTrackerRequest::Judge("udp://t:1", CTrackerAnswer()).ok);
  EXPECT_EQ(CBTTrackerRequest::Judge("udp://t:1", CTrackerAnswer()).reason, "Unable to communicate with tracker");
}

TEST(TrackerResponse, RefusalsAndBadAnswers) {
  const std::string fromTracker = "Error from tracker for \"Test Torrent\" : ";
  // A failed status with empty text leaves the message at "Unable to communicate with tracker", so
  // `message` and `status.text` differ in those rows. A failure reason of the wrong type is still
  // a refusal, not a parse error. The first row carries an interval and a peer along with its
  // refusal, and neither may be used.
  struct Case {
    const char* name;
    std::string body;
    FakeTrackerClient::Status status;
    std::string message;  // the download's tracker message afterwards
    std::vector<LogCapture::Line> log;
  } cases[] = {
      {"failure reason", "d14:failure reason19:torrent not allowed8:intervali1800e5:peers6:\x7f\0\0\x02\x1a\xe1" "e"s,
       {false, "torrent not allowed"}, "torrent not allowed",
       {{MSG_ERROR, fromTracker + "\"torrent not allowed\"."}}},
      {"failure reason that is not a string", "d14:failure reasoni3ee", {false, ""},
       "Unable to communicate with tracker", {{MSG_ERROR, fromTracker + "\"\"."}}},
      {"a bencoded string", "17:tracker is closed", {false, "tracker is closed"}, "tracker is closed",
       {{MSG_ERROR, fromTracker + "\"tracker is closed\"."}}},
      {"a dictionary without interval", "d5:peers6:\x7f\0\0\x02\x1a\xe1" "e"s, {false, ""},
       "Unable to communicate with tracker", {{MSG_ERROR, kParseError}}},
      {"an interval that is a string", "d8:interval4:1800e", {false, ""}, "Unable to communicate with tracker",
       {{MSG_ERROR, kParseError}}},
      {"a list", "li1ee", {false, ""}, "Unable to communicate with tracker", {{MSG_ERROR, kParseError}}},
      {"an integer", "i1800e", {false, ""}, "Unable to communicate with tracker", {{MSG_ERROR, kParseError}}},
      {"garbage", "<html><body>502 Bad Gateway</body></html>", {false, ""}, "Unable to communicate with tracker",
       {{MSG_ERROR, kParseError}}},
      {"a dictionary cut short", "d8:intervali1800e5:peers", {false, ""}, "Unable to communicate with tracker",
       {{MSG_ERROR, kParseError}}},
      {"an empty body", "", {false, ""}, "Unable to communicate with tracker", {{MSG_ERROR, kParseError}}},
  };
  for (const Case& c : cases) {
    // Apply gets this object itself, not the copy ApplyBody would make, because `message` is read
    // from it afterwards.
    FakeTrackerClient download;
    CTrackerAnswer answer = CTrackerAnswer::FromBody(c.body.data(), c.body.size());
    Outcome out = Apply(answer, download);
    ASSERT_EQ(out.statuses.size(), 1u) << c.name;
    EXPECT_EQ(out.statuses[0].ok, c.status.ok) << c.name;
    EXPECT_EQ(out.statuses[0].text, c.status.text) << c.name;
    EXPECT_EQ(download.message, c.message) << c.name;
    EXPECT_EQ(out.log, c.log) << c.name;
    EXPECT_TRUE(out.peers.empty()) << c.name;
    EXPECT_FALSE(out.intervalSeconds) << c.name;
  }
}

TEST(TrackerResponse, AFailureRecordedEarlierIsNotClearedByAGoodAnswer) {
  FakeTrackerClient download;
  download.SetTrackerStatus(false, "earlier");
  // Empties only the record of calls; the failed state set above remains, so the Outcome shows
  // just what the answer adds.
  download.statuses.clear();
  Outcome out = ApplyBody("d8:intervali1800ee", download);
  EXPECT_TRUE(out.statuses.empty());
  EXPECT_EQ(out.intervalSeconds, 1800);
}

TEST(TrackerResponse, OutcomesWithoutADecodedBody) {
  // A failed fetch reaches the download but not the log, a broken encoding reaches the log but not
  // the download, and a missing body leaves no trace in either. None of them may move the next
  // announce.
  struct Case {
    const char* name;
    CTrackerAnswer::Outcome outcome;
    std::vector<FakeTrackerClient::Status> statuses;
    std::vector<LogCapture::Line> log;
  } cases[] = {
      {"fetch failed", CTrackerAnswer::Outcome::FetchFailed, {{false, ""}}, {}},
      {"content encoding broken", CTrackerAnswer::Outcome::BadEncoding, {}, {{MSG_ERROR, kParseError}}},
      {"no body", CTrackerAnswer::Outcome::NoBody, {}, {}},
  };
  for (const Case& c : cases) {
    FakeTrackerClient download;
    CTrackerAnswer answer;
    answer.outcome = c.outcome;
    Outcome out = Apply(answer, download);
    ASSERT_EQ(out.statuses.size(), c.statuses.size()) << c.name;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(out.statuses[i].ok, c.statuses[i].ok) << c.name;
      EXPECT_EQ(out.statuses[i].text, c.statuses[i].text) << c.name;
    }
    EXPECT_EQ(out.log, c.log) << c.name;
    EXPECT_FALSE(out.intervalSeconds) << c.name;
  }
}

TEST(TrackerResponse, NamesAreNotLookedUpForAnswersThatWillNotBeUsed) {
  // The peers of a refusal or of an answer without interval are never used, so none of them is
  // resolved; a usable answer resolves each list element in order.
  struct Case {
    const char* name;
    std::string body;
    // Counts one slot for each element of the peer list: in the last row localhost takes one and
    // the integer 5 another, though it names no peer.
    size_t resolvedEntries;
  } cases[] = {
      {"failure", "d14:failure reason2:no5:peersld2:ip9:localhost4:porti1eeee", 0},
      {"no interval", "d5:peersld2:ip9:localhost4:porti1eeee", 0},
      {"usable", "d8:intervali60e5:peersld2:ip9:localhost4:porti1eei5eee", 2},
  };
  for (const Case& c : cases) {
    CTrackerAnswer answer = CTrackerAnswer::FromBody(c.body.data(), c.body.size());
    EXPECT_EQ(answer.listPeers.size(), c.resolvedEntries) << c.name;
  }
  // The flag is set before decoding starts. The list element still gets its slot, so the count is
  // 1, but the slot stays empty even though the address is numeric.
  std::atomic<bool> cancel{true};
  std::string body = "d8:intervali60e5:peersld2:ip9:127.0.0.24:porti1eeee";
  CTrackerAnswer cancelled = CTrackerAnswer::FromBody(body.data(), body.size(), &cancel);
  ASSERT_EQ(cancelled.listPeers.size(), 1u);
  EXPECT_FALSE(cancelled.listPeers[0]);
}
