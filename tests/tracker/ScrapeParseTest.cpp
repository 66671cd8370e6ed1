// The scrape address derived from an announce address, and reading a tracker's scrape answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "meta/Bencode.h"
#include "tracker/TrackerScrape.h"

namespace {

// This must match what Info() fills in: 20 times 'h' and 'p' for the two ids, and 1, 2 and 3 for
// the counters. The port is the one passed to BuildURL().
const char kQuery[] =
    "info_hash=hhhhhhhhhhhhhhhhhhhh&peer_id=pppppppppppppppppppp&port=6881&uploaded=1&downloaded=2&left=3&compact=1";

CAnnounceInfo Info(const std::string& url) {
  CAnnounceInfo info;
  info.announceURL = url;
  info.infoHash.fill('h');
  info.peerID.fill('p');
  info.uploaded = 1;
  info.downloaded = 2;
  info.left = 3;
  return info;
}

// The port is turned into network byte order, as sockaddr_in requires; BuildURL() has to turn it
// back.
sockaddr_in Address(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

} // namespace

TEST(ScrapeUrl, AnnounceInThePathBecomesScrape) {
  const std::string q = kQuery;
  struct Case {
    // The query is joined with '?', or with '&' if the announce address already has one. Each
    // "/announce" in the path is replaced, so a doubled one gives /scrape/scrape, and the match is
    // case-sensitive.
    const char* announce;
    std::string scrape;
  } cases[] = {
      {"http://t.example/announce", "http://t.example/scrape?" + q},
      {"http://t.example:6969/announce", "http://t.example:6969/scrape?" + q},
      {"https://t.example/x/announce.php", "https://t.example/x/scrape.php?" + q},
      {"http://t.example/announce/announce", "http://t.example/scrape/scrape?" + q},
      {"http://t.example/announce?passkey=ab", "http://t.example/scrape?passkey=ab&" + q},
      // The host and the query are not the script's name.
      {"http://announce.example/announce", "http://announce.example/scrape?" + q},
      {"http://t.example/announce?next=/announce", "http://t.example/scrape?next=/announce&" + q},
      // No scrape form: the announce address is asked as it stands.
      {"http://t.example/tracker", "http://t.example/tracker?" + q},
      {"http://t.example/Announce", "http://t.example/Announce?" + q},
      {"http://announce.example", "http://announce.example?" + q},
      {"http://t.example/?x=/announce", "http://t.example/?x=/announce&" + q},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CTrackerScrape::BuildURL(Info(c.announce), sockaddr_in{}, 6881), c.scrape) << c.announce;
}

TEST(ScrapeUrl, KnownPublicPortIsUsedButTheAddressIsNeverSent) {
  // The public address carries a port of its own, 51413, which wins over the 6881 passed last.
  // With the zeroed address used in the table above, 6881 is sent.
  std::string url = CTrackerScrape::BuildURL(Info("http://t.example/announce"), Address("203.0.113.9", 51413), 6881);
  EXPECT_NE(url.find("&port=51413&"), std::string::npos) << url;
  EXPECT_EQ(url.find("&ip="), std::string::npos) << url;
  EXPECT_EQ(url.find("&event="), std::string::npos) << url;
}

TEST(ScrapeParse, Answers) {
  SHA1Hash hash;
  hash.fill('h');
  // Bencoded strings carry their length in front, so this is a dictionary key of the 20 raw hash
  // bytes.
  const std::string key = "20:" + std::string(20, 'h');
  const std::string other = "20:" + std::string(20, 'o');
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    // Starting from 7 tells counts that were left alone (7) from counts that were cleared (0).
    // 4294967301 is 2^32 + 5, so its low 32 bits give 5. In the last row complete has already been
    // stored as 5 when incomplete fails. A 21-byte key that begins with the hash is also taken as
    // a match.
    uint32_t seeds, leechers;  // after the call, both start at 7
  } cases[] = {
      {"both counts", "d5:filesd" + key + "d8:completei5e10:downloadedi50e10:incompletei12eeee", true, 5, 12},
      {"other torrents too", "d5:filesd" + other + "d8:completei1ee" + key + "d8:completei2eeee", true, 2, 0},
      {"complete only", "d5:filesd" + key + "d8:completei9eeee", true, 9, 0},
      {"no counts", "d5:filesd" + key + "deee", true, 0, 0},
      {"low 32 bits", "d5:filesd" + key + "d8:completei4294967301eeee", true, 5, 0},
      {"key longer than the hash", "d5:filesd21:" + std::string(20, 'h') + "xd10:incompletei3eeee", true, 0, 3},
      {"hash missing", "d5:filesd" + other + "d8:completei1eeee", false, 7, 7},
      {"no files", "d8:intervali1800e5:peers0:e", false, 7, 7},
      {"files not a dictionary", "d5:filesle" "e", false, 7, 7},
      {"entry not a dictionary", "d5:filesd" + key + "i1eee", false, 7, 7},
      {"root a list", "l5:filese", false, 7, 7},
      {"failure answer", "d14:failure reason9:forbiddene", false, 7, 7},
      // Once the torrent's entry is found the counts are cleared even if the answer then fails.
      {"complete not a number", "d5:filesd" + key + "d8:complete1:5eee", false, 0, 0},
      {"incomplete not a number", "d5:filesd" + key + "d8:completei5e10:incompletelee" "ee", false, 5, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CBencNode> root = CBencNode::Decode(c.body.data(), c.body.size());
    // Each body has to be valid bencode, so that a false result below comes from ParseScrape() and
    // not from the decoder.
    ASSERT_TRUE(root) << c.name;
    uint32_t seeds = 7, leechers = 7;
    EXPECT_EQ(CTrackerScrape::ParseScrape(*root, hash, seeds, leechers), c.ok) << c.name;
    EXPECT_EQ(seeds, c.seeds) << c.name;
    EXPECT_EQ(leechers, c.leechers) << c.name;
  }
}
