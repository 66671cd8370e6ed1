// A download's peer sources: their URLs, which are refused, duplicates, the back-off after
// failures, the order of the list and the gates in front of every new connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/SettingsStore.h"
#include "downloads/NetworkSeam.h"
#include "downloads/DownloadTestSupport.h"
#include "meta/HashText.h"
#include "net/Network.h"
#include "peer/DownloadTransferBT.h"
#include "platform/Tick.h"

using namespace dltest;

namespace {

// inet_addr returns the address in network byte order, so its bytes in memory stand in dotted
// order. Find relies on that when it compares them with m_address byte by byte.
in_addr Address(const char* dotted) {
  in_addr a;
  a.s_addr = ::inet_addr(dotted);
  return a;
}

// Opens no connection: Initiate only moves the state to kConnecting and reports startOk. Tests
// write m_state directly to play a peer that has got further.
struct FakeTransfer : CDownloadTransfer {
  bool startOk = true;
  bool Initiate() override {
    m_state = kConnecting;
    return startOk;
  }
  uint32_t GetMeasuredSpeed() const override { return 0; }
};

class PeerSources : public DownloadTest {
 protected:
  // The seams go in before a test body runs: networking counts as running, and transfers made
  // through the factory are fakes.
  void SetUp() override {
    DownloadTest::SetUp();
    netseam::SetNetworkRunning(true);
    m_torrent = std::make_unique<TestTorrent>(m_root.File("src"), "Sources", std::vector<FileSpec>{{"Sources", 5000}},
                                              1024, false, 7);
    m_download = Add(*m_torrent);
    netseam::SetTransferFactory([this](CDownload&, CPeerSource&) {
      // Each fake is recorded in creation order, so m_made.back() is the transfer just made. The
      // vector holds plain pointers and frees nothing; a closed transfer's entry must not be used.
      m_made.push_back(new FakeTransfer);
      return m_made.back();
    });
  }
  void TearDown() override {
    sockaddr_in none{};
    none.sin_family = AF_INET;
    Network.SetPublicAddress(none);
    DownloadTest::TearDown();
  }

  // Matches address and port together and returns null when no source has both. Adding a duplicate
  // or reporting a failure can take a source out of the list, so tests look it up again rather
  // than trust an older pointer.
  CPeerSource* Find(const char* dotted, uint16_t port) {
    in_addr a = Address(dotted);
    for (CPeerSource* s = m_download->GetFirstSource(); s; s = s->m_next)
      if (std::memcmp(s->m_address, &a.s_addr, 4) == 0 && s->m_port == port) return s;
    return nullptr;
  }
  // The result tells whether the download took the peer. A null peerId means the tracker gave no
  // ID.
  bool AddPeer(const char* dotted, uint16_t port, const uint8_t* peerId = nullptr) {
    return m_download->AddTrackerPeer(peerId, Address(dotted), port);
  }
  std::string UrlFor(const char* dotted, uint16_t port, const uint8_t* peerId = nullptr) {
    return CPeerSource::MakeURL(Address(dotted), port, peerId, m_download->m_infoHash.data());
  }
  // Port 6881 becomes our listening port, which AddressScreening tells apart from other ports on
  // the same address.
  void SetOwnAddress(const char* dotted) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr = Address(dotted);
    own.sin_port = htons(6881);
    Network.SetPublicAddress(own);
  }

  std::unique_ptr<TestTorrent> m_torrent;
  CDownload* m_download = nullptr;
  std::vector<FakeTransfer*> m_made;
};

} // namespace

TEST(PeerSourceURL, TextFormsAndParsing) {
  uint8_t peerId[20], hash[20];
  for (int i = 0; i < 20; ++i) {
    // The bytes all differ within each array (1 to 210 here, 200 down to 181 for the hash), so a
    // shifted, reversed or swapped field cannot compare equal by chance.
    peerId[i] = static_cast<uint8_t>(i * 11 + 1);
    hash[i] = static_cast<uint8_t>(200 - i);
  }
  const std::string id32 = HashToBase32(peerId), hash32 = HashToBase32(hash);
  EXPECT_EQ(CPeerSource::MakeURL(Address("10.1.2.3"), 6882, peerId, hash),
            "btc://10.1.2.3:6882/" + id32 + "/" + hash32 + "/");
  EXPECT_EQ(CPeerSource::MakeURL(Address("10.1.2.3"), 6882, nullptr, hash), "btc://10.1.2.3:6882//" + hash32 + "/");

  // hasPeerId, address and port count only when parses is true; rows that fail carry fillers
  // there.
  struct Case {
    std::string url;
    bool parses;
    bool hasPeerId;
    const char* address;
    uint16_t port;
  };
  const Case cases[] = {
      {"btc://10.1.2.3:6882/" + id32 + "/" + hash32 + "/", true, true, "10.1.2.3", 6882},
      {"btc://10.1.2.3:6882//" + hash32 + "/", true, false, "10.1.2.3", 6882},
      {"BTC://10.1.2.3:6882//" + hash32 + "/", true, false, "10.1.2.3", 6882},
      {"btc://10.1.2.3:6882/abc/" + hash32 + "/", true, false, "10.1.2.3", 6882},  // not 32 characters: no ID
      {"btc://10.1.2.3//" + hash32 + "/", true, false, "10.1.2.3", 6881},          // the default port
      {"btc://10.1.2.3:6882//" + hash32, true, false, "10.1.2.3", 6882},          // no closing slash needed
      {"btc://10.1.2.3:6882", false, false, "", 0},                              // no "/" after the host
      {"btc://10.1.2.3:6882/" + id32, false, false, "", 0},                      // no "/" after the ID field
      {"btc://1.2.3:6/x//" + hash32 + "/", false, false, "", 0},                 // host part too short
      {"btc://10.1.2.3:6882//notbase32!/", false, false, "", 0},
      {"btc://some.host.name:6882//" + hash32 + "/", false, false, "", 0},       // names are never looked up
      {"http://10.1.2.3:80/uri-res/N2R?urn:sha1:" + hash32, false, false, "", 0},
      {"", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CPeerSource::URL parsed;
    ASSERT_EQ(CPeerSource::ParseURL(c.url, parsed), c.parses);
    // After a refused URL the output is not examined, so the rows make no promise about what
    // ParseURL leaves in it.
    if (!c.parses) continue;
    EXPECT_EQ(parsed.hasPeerID, c.hasPeerId);
    EXPECT_EQ(parsed.address.s_addr, Address(c.address).s_addr);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(std::memcmp(parsed.infoHash, hash, 20), 0);
    // Without an ID only the flag is checked; the bytes of peerID are not looked at.
    if (c.hasPeerId) {
      EXPECT_EQ(std::memcmp(parsed.peerID, peerId, 20), 0);
    }
  }
}

TEST_F(PeerSources, AddressScreening) {
  SetOwnAddress("203.0.113.5");
  struct Case {
    const char* address;
    uint16_t port;
    bool discardOwn;
    bool taken;
  };
  // Address and port pairs are distinct, because sources taken in one row stay in the list. A
  // repeated pair would let Find see an earlier row's source.
  const Case cases[] = {
      {"0.1.2.3", 6881, true, false},       // first byte 0
      {"203.0.113.5", 6881, false, false},  // ourselves on our listening port, whatever the setting
      {"203.0.113.5", 7000, true, false},   // ourselves on another port
      {"203.0.113.5", 7001, false, true},   //   ... allowed with Connection.DiscOIP off
      {"198.51.100.7", 6881, true, true},
      {"10.0.0.8", 6881, true, true},       // tracker peers are not checked for private addresses
  };
  Locked hold;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    Settings.Connection.DiscOIP = c.discardOwn;
    EXPECT_EQ(AddPeer(c.address, c.port), c.taken);
    // The list is checked as well as the result, so a refusal that still left a source behind
    // would fail.
    EXPECT_EQ(Find(c.address, c.port) != nullptr, c.taken);
  }
}

TEST_F(PeerSources, DuplicatesKeepOneSourcePerPeer) {
  Locked hold;
  ASSERT_TRUE(AddPeer("198.51.100.1", 6881));
  CPeerSource* first = Find("198.51.100.1", 6881);
  // An arbitrary mark that shows whether the wait survives the replacement. The pointer is not
  // used after the next AddPeer, which puts a new source in the old one's place.
  first->m_retryTime = 12345;
  ASSERT_TRUE(AddPeer("198.51.100.1", 6881)) << "the newer source replaces the older";
  EXPECT_EQ(m_download->GetSourceCount(), 1u);
  EXPECT_EQ(Find("198.51.100.1", 6881)->m_retryTime, 12345u) << "and keeps its retry time";

  // Known first without, later with a peer ID: address and port decide, the newer one stays.
  uint8_t id[20] = {1, 2, 3};
  ASSERT_TRUE(AddPeer("198.51.100.1", 6881, id));
  EXPECT_EQ(m_download->GetSourceCount(), 1u);
  EXPECT_TRUE(Find("198.51.100.1", 6881)->m_hasGUID);

  // Two peers behind one address with different IDs are two sources; the same ID on a new port
  // is the same peer.
  uint8_t other[20] = {9, 9, 9};
  // The ports differ and so do the IDs, {1, 2, 3} against {9, 9, 9}, so neither rule for
  // duplicates applies and the count rises to 2.
  ASSERT_TRUE(AddPeer("198.51.100.1", 6882, other));
  EXPECT_EQ(m_download->GetSourceCount(), 2u);
  ASSERT_TRUE(AddPeer("198.51.100.2", 7000, other));
  EXPECT_EQ(m_download->GetSourceCount(), 2u);
  EXPECT_EQ(Find("198.51.100.1", 6882), nullptr);

  // A source that is in use is never replaced.
  CPeerSource* busy = Find("198.51.100.2", 7000);
  // Having a transfer is what makes the source busy. The pointer comparison below proves that the
  // same object stayed, not an equal new one.
  ASSERT_NE(m_download->CreateTransfer(busy), nullptr);
  EXPECT_FALSE(AddPeer("198.51.100.2", 7000, other));
  EXPECT_EQ(Find("198.51.100.2", 7000), busy);
}

TEST_F(PeerSources, SourceURLs) {
  Locked hold;
  // The last argument of AddSourceURL turns address checks on. With DiscLIP set, private and
  // loopback addresses are refused when checked, and pass when not.
  Settings.Connection.DiscLIP = true;
  EXPECT_FALSE(m_download->AddSourceURL(UrlFor("10.0.0.1", 6881), true)) << "private, checked";
  EXPECT_FALSE(m_download->AddSourceURL(UrlFor("127.0.0.5", 6881), true));
  EXPECT_TRUE(m_download->AddSourceURL(UrlFor("10.0.0.1", 6881), false)) << "private, not checked";
  SetOwnAddress("203.0.113.5");
  Settings.Connection.DiscLIP = false;
  EXPECT_FALSE(m_download->AddSourceURL(UrlFor("203.0.113.5", 7000), true)) << "ourselves";
  EXPECT_TRUE(m_download->AddSourceURL(UrlFor("127.0.0.5", 6881), true));
  EXPECT_FALSE(m_download->AddSourceURL("", true));
  EXPECT_FALSE(m_download->AddSourceURL("btc://nonsense", true));

  uint8_t id[20] = {4, 5, 6};
  // A leading "@" marks the source as push and is not part of the URL proper; the rest is parsed
  // as usual.
  ASSERT_TRUE(m_download->AddSourceURL("@" + UrlFor("198.51.100.9", 6889, id), true));
  CPeerSource* pushed = Find("198.51.100.9", 6889);
  ASSERT_NE(pushed, nullptr);
  EXPECT_TRUE(pushed->m_push);
  EXPECT_TRUE(pushed->m_hasGUID);
  // Only the first 16 bytes are compared in m_guid. The whole 20-byte peer ID is read back from
  // the source's URL.
  EXPECT_EQ(std::memcmp(pushed->m_guid, id, 16), 0);
  uint8_t back[20];
  ASSERT_TRUE(pushed->GetPeerIdFromURL(back));
  EXPECT_EQ(std::memcmp(back, id, 20), 0);

  // A source removed for failure is refused by URL, but comes back as a tracker peer.
  const std::string url = pushed->m_url;
  m_download->RemoveSource(pushed, true, true);
  EXPECT_FALSE(m_download->AddSourceURL(url, true));
  EXPECT_TRUE(AddPeer("198.51.100.9", 6889));

  // A list: commas inside quotes do not split, a date may follow an URL.
  const std::string a = UrlFor("198.51.100.20", 1), b = UrlFor("198.51.100.21", 2), c = UrlFor("198.51.100.22", 3);
  // The quotes make this four entries; a split at each comma would give five. The first URL is
  // padded with spaces and the third carries a date, and both must still be found.
  EXPECT_EQ(m_download->AddSourceURLs(" " + a + " ,\"" + b + " 2005-01-01,x\"," + c + " 2005-06-07 ,198.51.100.30:80"), 3);
  EXPECT_NE(Find("198.51.100.20", 1), nullptr);
  EXPECT_NE(Find("198.51.100.22", 3), nullptr);
}

TEST_F(PeerSources, BackOffAndDropping) {
  struct Case {
    int sources;
    bool delivered;
    bool neverDrop;
    int failuresUntilGone;  // 0: never removed within 45 failures
  };
  // The count of sources decides how patient the download is: with 10 a source goes at its third
  // failure, with 21 or 25 at its first. Delivered data raises the limit to 40, and NeverDrop
  // lifts it even with 25 sources.
  const Case cases[] = {
      {10, false, false, 3}, {21, false, false, 1}, {25, false, false, 1}, {10, true, false, 40}, {25, false, true, 0},
  };
  // The base wait in milliseconds, which the expected value below doubles.
  Settings.DOption.O12 = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sources) + (c.delivered ? " delivered" : "") + (c.neverDrop ? " never drop" : ""));
    Locked hold;
    m_download->RemoveAllSources();
    Settings.Downloads.NeverDrop = c.neverDrop;
    // One address with ports from 1000 up and no peer IDs: differing ports are enough to make
    // separate sources.
    for (int i = 0; i < c.sources; ++i) AddPeer("198.51.100.1", static_cast<uint16_t>(1000 + i));
    CPeerSource* s = Find("198.51.100.1", 1000);
    ASSERT_NE(s, nullptr);
    s->m_deliveredData = c.delivered;
    int failures = 0;
    uint32_t lastWait = 0;
    // The lookup comes before each use of s, since the last failure may have removed it. The bound
    // of 45 lies above the limit of 40 and ends the NeverDrop row.
    while (failures < 45 && Find("198.51.100.1", 1000)) {
      // Read before the call, so the measured wait can only come out longer by the time the call
      // took; the tolerance of 1000 ms absorbs that.
      uint32_t before = platform::TickCount();
      m_download->OnSourceFailure(s, 0);
      ++failures;
      if (CPeerSource* still = Find("198.51.100.1", 1000)) {
        uint32_t wait = still->m_retryTime - before;
        // 60 s doubled per earlier failure, an hour at most, a day from the 20th failure on.
        uint64_t expected = std::min<uint64_t>(failures - 1 >= 20 ? 86400000ull : 3600000ull,
                                               failures - 1 >= 32 ? ~0ull : (60000ull << (failures - 1)));
        EXPECT_NEAR(static_cast<double>(wait), static_cast<double>(expected), 1000.0) << "failure " << failures;
        EXPECT_GE(wait + 1000, lastWait) << "never shorter";
        lastWait = wait;
      }
    }
    // A source that survived is mapped to 0, the table's mark for never removed.
    EXPECT_EQ(Find("198.51.100.1", 1000) == nullptr ? failures : 0, c.failuresUntilGone);
  }
  Settings.Downloads.NeverDrop = false;
}

TEST_F(PeerSources, UncountedFailuresWaitWithoutCounting) {
  Locked hold;
  AddPeer("198.51.100.1", 1000);
  CPeerSource* s = Find("198.51.100.1", 1000);
  // Five is more than the three counted failures that would drop a source from so short a list, so
  // its survival shows that reason 2 is not counted.
  for (int i = 0; i < 5; ++i) m_download->OnSourceFailure(s, 2);
  ASSERT_EQ(Find("198.51.100.1", 1000), s);
  EXPECT_EQ(s->m_failureCount, 0u);
  EXPECT_NE(s->m_retryTime, 0u);
  m_download->OnSourceFailure(s, 1);
  EXPECT_EQ(Find("198.51.100.1", 1000), nullptr) << "reason 1 drops the source";
  EXPECT_TRUE(m_download->IsFailedURL(UrlFor("198.51.100.1", 1000)));
}

TEST_F(PeerSources, APeerOnlineWhenTheMetadataCompletedIsDialledAgainAtOnceOnlyOnce) {
  struct Case {
    const char* name;
    int stateAtCompletion;  // -1: no transfer then
    bool blockSince;        // a block came on that connection before it ended
    bool atOnce;            // the first failure after the completion leaves no wait
  };
  const Case cases[] = {
      {"online, hung up before any block", CDownloadTransfer::kIdle, false, true},
      {"requesting, hung up before any block", CDownloadTransfer::kRequesting, false, true},
      {"online, a block came first", CDownloadTransfer::kIdle, true, false},
      {"still connecting", CDownloadTransfer::kConnecting, false, false},
      {"not connected", -1, false, false},
  };
  Settings.DOption.O12 = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Locked hold;
    m_download->RemoveAllSources();
    AddPeer("198.51.100.1", 1000);
    CPeerSource* s = Find("198.51.100.1", 1000);
    ASSERT_NE(s, nullptr);
    // With one failure behind it the ordinary wait would be 60000 doubled once, 120000 ms, so a
    // retry time of 0 can only mean that the wait was waived.
    s->m_failureCount = 1;  // an earlier failure: it waits at least 2 minutes
    CDownloadTransfer* t = nullptr;
    if (c.stateAtCompletion >= 0) {
      t = m_download->CreateTransfer(s);
      ASSERT_NE(t, nullptr);
      // The state is forced before the completion is noted, because that moment decides who counts
      // as online: kIdle and kRequesting do, kConnecting does not.
      t->m_state = c.stateAtCompletion;
    }
    m_download->NoteMetadataComplete();
    // Must follow the completion: a block received afterwards uses up the peer's claim to an
    // immediate redial.
    if (c.blockSince) m_download->NoteBlockFromSource(s, 0, 1024);
    if (t) {
      t->Close(0);  // the link ends: the source fails through the transfer's own close
    } else {
      m_download->OnSourceFailure(s, 0);
    }
    // An assertion that stops the test, since s is read and failed again below.
    ASSERT_EQ(Find("198.51.100.1", 1000), s) << "the source stays";
    EXPECT_EQ(s->m_retryTime == 0, c.atOnce);
    // The next failure waits as every failure does: a peer that keeps hanging up is not dialled
    // again and again.
    const uint32_t before = platform::TickCount();
    m_download->OnSourceFailure(s, 0);
    // This may be the third counted failure, which drops a source from a short list, so s is read
    // only if it is still there.
    if (Find("198.51.100.1", 1000) == s) {
      EXPECT_NE(s->m_retryTime, 0u);
      EXPECT_GE(s->m_retryTime - before, 59000u);
    }
  }
}

TEST_F(PeerSources, NewTransfersPassTheirGates) {
  Settings.DOption.O11 = 200;
  Settings.Torrent.MaxPeers = 2;
  Locked hold;
  for (int i = 1; i <= 5; ++i) AddPeer(("198.51.100." + std::to_string(i)).c_str(), 6881);
  // Time is passed in as an argument, so the test moves now forward by hand and never sleeps.
  uint32_t now = platform::TickCount();

  EXPECT_FALSE(m_download->StartNewTransfer(now)) << "no transfer at all: the kick-start's business";
  ASSERT_NE(m_download->CreateTransfer(Find("198.51.100.1", 6881)), nullptr);
  m_made.back()->m_state = CDownloadTransfer::kIdle;

  now += 1000;
  EXPECT_TRUE(m_download->StartNewTransfer(now));
  EXPECT_NE(Find("198.51.100.2", 6881)->m_transfer, nullptr) << "the first free source in list order";
  // The call at 150 passes the 100 ms gate and restarts that interval, though the 200 ms gate then
  // stops it. The call at 200 comes only 50 ms later and fails the first gate; at 400 both
  // intervals are over.
  EXPECT_FALSE(m_download->StartNewTransfer(now + 150)) << "100 ms per download passed, 200 ms across not";
  EXPECT_FALSE(m_download->StartNewTransfer(now + 200)) << "less than 100 ms since the last call that passed";
  EXPECT_TRUE(m_download->StartNewTransfer(now + 400));

  // Torrent.MaxPeers connected transfers: a third may start, a fourth not.
  for (FakeTransfer* t : m_made) t->m_state = CDownloadTransfer::kIdle;
  EXPECT_FALSE(m_download->StartNewTransfer(now + 1000));
  Settings.Torrent.MaxPeers = 10;
  EXPECT_TRUE(m_download->StartNewTransfer(now + 2000));

  // One connection per address across the program.
  AddPeer("198.51.100.1", 7000);
  Find("198.51.100.5", 6881)->m_retryTime = now + 60000;
  EXPECT_FALSE(m_download->StartNewTransfer(now + 3000));
  EXPECT_EQ(Find("198.51.100.1", 7000)->m_transfer, nullptr);

  // A source whose retry time passed is taken when no fresh one is left.
  EXPECT_TRUE(m_download->StartNewTransfer(now + 61000));
  EXPECT_NE(Find("198.51.100.5", 6881)->m_transfer, nullptr);

  // Networking off: BitTorrent sources are not dialled (COption.4).
  AddPeer("198.51.100.9", 6881);
  netseam::SetNetworkRunning(false);
  // The calls lie 1000 ms apart, so the interval gates are open and networking alone makes the
  // difference.
  EXPECT_FALSE(m_download->StartNewTransfer(now + 62000));
  netseam::SetNetworkRunning(true);
  EXPECT_TRUE(m_download->StartNewTransfer(now + 63000));
}

TEST_F(PeerSources, IncomingSourcesAreNeverDialled) {
  Locked hold;
  AddPeer("198.51.100.1", 6881);
  // A transfer must exist, or StartNewTransfer would refuse for lack of any and the test would
  // prove nothing. It also occupies the only source that could be dialled.
  ASSERT_NE(m_download->CreateTransfer(Find("198.51.100.1", 6881)), nullptr);
  auto* incoming = new CPeerSource;
  incoming->m_address[0] = 198;
  incoming->m_address[3] = 50;
  incoming->m_port = 40000;
  incoming->m_incoming = true;
  ASSERT_TRUE(m_download->AddPeerSource(incoming));
  uint32_t now = platform::TickCount();
  EXPECT_FALSE(m_download->StartNewTransfer(now));
  EXPECT_EQ(incoming->m_transfer, nullptr);
  // Once its wait is over it goes (its URL recorded).
  incoming->m_retryTime = now + 10;
  EXPECT_FALSE(m_download->StartNewTransfer(now + 1000));
  EXPECT_EQ(m_download->GetSourceCount(), 1u);
}

TEST_F(PeerSources, TheListFollowsTheTransferStates) {
  Settings.DOption.O1 = true;
  Locked hold;
  for (int i = 1; i <= 4; ++i) AddPeer(("198.51.100." + std::to_string(i)).c_str(), 6881);
  // Joins the last address byte of each source in list order; with hosts 1 to 4 each digit is one
  // source.
  auto order = [&] {
    std::string o;
    for (CPeerSource* s = m_download->GetFirstSource(); s; s = s->m_next) o += std::to_string(s->m_address[3]);
    return o;
  };
  ASSERT_EQ(order(), "1234");
  // Real transfers are needed here: SetState moves the source in the list, which writing m_state
  // on a fake would not do.
  auto* connecting = new CDownloadTransferBT(m_download, Find("198.51.100.3", 6881));
  connecting->SetState(CDownloadTransfer::kConnecting);
  EXPECT_EQ(order(), "3124") << "ordered sources come before the rest";
  auto* downloading = new CDownloadTransferBT(m_download, Find("198.51.100.4", 6881));
  downloading->SetState(CDownloadTransfer::kDownloading);
  EXPECT_EQ(order(), "4312") << "downloading comes first";
  auto* idle = new CDownloadTransferBT(m_download, Find("198.51.100.1", 6881));
  idle->m_interested = true;
  idle->m_choked = true;
  idle->SetState(CDownloadTransfer::kIdle);
  EXPECT_EQ(order(), "4132") << "interested and choked ranks above connecting";
  downloading->SetState(CDownloadTransfer::kNone);
  EXPECT_EQ(order(), "1324") << "a transfer that ended goes to the end";

  // Without O1 there is no ranking among states: downloading moves source 3 to the front, and idle
  // sends it to the end, behind 4, which has no live transfer.
  Settings.DOption.O1 = false;
  connecting->SetState(CDownloadTransfer::kDownloading);
  EXPECT_EQ(order(), "3124");
  connecting->SetState(CDownloadTransfer::kIdle);
  EXPECT_EQ(order(), "1243");
  Settings.DOption.O1 = true;
  // These transfers were built directly, not through the factory, so the test closes them itself
  // while it still holds the lock.
  for (CDownloadTransferBT* t : {connecting, downloading, idle}) t->Close(2);
}
