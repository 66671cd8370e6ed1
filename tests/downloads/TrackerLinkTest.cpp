// A download as the tracker and the transfer pump see it: the peers an answer names become
// sources (screened, without duplicates), the answer's interval schedules the next announce, and
// the pump alone carries a download to completion once the list's turns are registered.
#include <arpa/inet.h>

#include <algorithm>

#include "DownloadTestSupport.h"
#include "app/SettingsStore.h"
#include "downloads/NetworkSeam.h"
#include "meta/HashText.h"
#include "net/Network.h"
#include "net/TransferPump.h"
#include "platform/Tick.h"
#include "tracker/BTTrackerRequest.h"

using namespace dltest;
using testing_support::ReadBytes;

namespace {

// The result is in network byte order, as a sockaddr_in holds it.
in_addr Address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a;
}

// A transfer that reports a successful start without connecting anywhere, which is enough to make
// a source count as in use.
struct Busy : CDownloadTransfer {
  bool Initiate() override { return true; }
  uint32_t GetMeasuredSpeed() const override { return 0; }
};

class TrackerLink : public DownloadTest {
 protected:
  // Network outlives the test, so the public address is cleared here to keep it from screening
  // peers in later tests.
  void TearDown() override {
    sockaddr_in none{};
    none.sin_family = AF_INET;
    Network.SetPublicAddress(none);
    DownloadTest::TearDown();
  }

  // The torrent is kept in a member because the tests go on reading its hash and content after the
  // download is added. Its 9000 bytes make nine pieces, the last one 808 bytes long.
  CDownload* NewDownload() {
    m_torrent = std::make_unique<TestTorrent>(m_root.File("src"), "Linked", std::vector<FileSpec>{{"Linked", 9000}},
                                              1024, false);
    return Add(*m_torrent);
  }

  // Walks the live source list, so call it with the lock held.
  std::vector<std::string> Urls(CDownload* d) {
    std::vector<std::string> out;
    for (CPeerSource* s = d->GetFirstSource(); s; s = s->m_next) out.push_back(s->m_url);
    return out;
  }

  std::unique_ptr<TestTorrent> m_torrent;
};

} // namespace

TEST_F(TrackerLink, TrackerPeersBecomeScreenedSources) {
  // Address and port together mark a peer as ourselves, so both are set before any peer is
  // offered.
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr = Address("203.0.113.9");
  Network.SetPublicAddress(own);
  Settings.Torrent.InPort = 6881;
  CDownload* d = NewDownload();
  const std::string hash = HashToBase32(m_torrent->Meta().m_infoHash.data());
  uint8_t peerID[20];
  for (int i = 0; i < 20; ++i) peerID[i] = static_cast<uint8_t>('A' + i);

  Locked hold;
  // Our own address with our own port is refused even while own addresses are allowed; with
  // another port the setting decides. The last case uses a new port, 7001, so that it cannot match
  // the source added just before it.
  struct Case { const char* name; const char* address; uint16_t port; bool withID; bool discOwn; bool added; } cases[] = {
      {"with a peer ID", "198.51.100.1", 6882, true, true, true},
      {"without a peer ID", "198.51.100.2", 6882, false, true, true},
      {"address 0.x.x.x", "0.1.2.3", 6882, false, true, false},
      {"our own address and port, own addresses allowed", "203.0.113.9", 6881, false, false, false},
      {"our own address, another port, own addresses allowed", "203.0.113.9", 7000, false, false, true},
      {"our own address, another port, own addresses dropped", "203.0.113.9", 7001, false, true, false},
  };
  for (const Case& c : cases) {
    Settings.Connection.DiscOIP = c.discOwn;
    EXPECT_EQ(d->AddTrackerPeer(c.withID ? peerID : nullptr, Address(c.address), c.port), c.added) << c.name;
  }
  ASSERT_EQ(d->GetSourceCount(), 3u);
  // Sources stay in the order they were added. Without a peer ID its place in the URL stays empty,
  // which leaves two slashes in a row.
  EXPECT_EQ(Urls(d), (std::vector<std::string>{
                         "btc://198.51.100.1:6882/" + HashToBase32(peerID) + "/" + hash + "/",
                         "btc://198.51.100.2:6882//" + hash + "/", "btc://203.0.113.9:7000//" + hash + "/"}));
  CPeerSource* first = d->GetFirstSource();
  EXPECT_TRUE(first->m_hasGUID);
  // A peer ID has 20 bytes and the GUID holds 16, so only the first 16 are kept.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first->m_guid), 16), std::string(reinterpret_cast<char*>(peerID), 16));
  EXPECT_EQ(first->m_clientName, "BitTorrent");
  EXPECT_EQ(first->m_port, 6882);
}

TEST_F(TrackerLink, APeerNamedAgainReplacesItsIdleRecord) {
  CDownload* d = NewDownload();
  uint8_t peerID[20] = {1, 2, 3};
  Locked hold;
  ASSERT_TRUE(d->AddTrackerPeer(nullptr, Address("198.51.100.7"), 7000));
  // A recognisable value, to see whether it survives when the record is replaced.
  d->GetFirstSource()->m_retryTime = 12345;
  // Known first without, then with a peer ID: address and port decide, the newer record stays.
  ASSERT_TRUE(d->AddTrackerPeer(peerID, Address("198.51.100.7"), 7000));
  // Replacing also reports true, so only the source count tells it from adding a second peer.
  ASSERT_EQ(d->GetSourceCount(), 1u);
  EXPECT_TRUE(d->GetFirstSource()->m_hasGUID);
  EXPECT_EQ(d->GetFirstSource()->m_retryTime, 12345u) << "the retry time carries over";
  // The same peer ID at another address is the same peer.
  ASSERT_TRUE(d->AddTrackerPeer(peerID, Address("198.51.100.8"), 7001));
  ASSERT_EQ(d->GetSourceCount(), 1u);
  EXPECT_EQ(d->GetFirstSource()->m_port, 7001);
  // A peer whose record has a transfer running is not replaced.
  netseam::SetTransferFactory([](CDownload&, CPeerSource&) { return new Busy; });
  // Gives the source a running transfer through the factory above, so its record is no longer
  // idle.
  ASSERT_NE(d->CreateTransfer(d->GetFirstSource()), nullptr);
  // Without a peer ID the match rests on address and port alone. They name the busy source, so the
  // newcomer is turned away.
  EXPECT_FALSE(d->AddTrackerPeer(nullptr, Address("198.51.100.8"), 7001));
  EXPECT_TRUE(d->AddTrackerPeer(nullptr, Address("198.51.100.8"), 7002)) << "another port is another peer";
  EXPECT_EQ(d->GetSourceCount(), 2u);
}

TEST_F(TrackerLink, AnAnswerSchedulesTheNextAnnounceAndAddsItsPeers) {
  CDownload* d = NewDownload();
  // Each peer takes six bytes, four for the address and two for the port with the high byte first:
  // 0x1AE1 is 6881.
  std::string peers("\xC6\x33\x64\x01\x1A\xE1" "\xC6\x33\x64\x02\x1A\xE2", 12);  // 198.51.100.1:6881, .2:6882
  std::string body = "d8:intervali1800e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
  CTrackerAnswer answer = CTrackerAnswer::FromBody(body.data(), body.size());
  Locked hold;
  // Set by hand because no announce was sent in this test before the answer is applied.
  d->m_trackerStarted = true;
  const uint32_t before = platform::TickCount();
  CBTTrackerRequest::ApplyResponse(*d, answer);
  EXPECT_TRUE(d->m_trackerAnswered);
  // The unsigned difference stays right even if the tick counter wraps between the two readings.
  // One second either way allows for a slow run.
  EXPECT_GE(d->m_nextAnnounce - before, 1800u * 1000 - 1000);
  EXPECT_LE(d->m_nextAnnounce - before, 1800u * 1000 + 1000);
  EXPECT_EQ(d->GetSourceCount(), 2u);
  EXPECT_EQ(m_log.Count("Received tracker response for \"Linked\", 2 new peers."), 1u);
  CAnnounceInfo info = d->GetAnnounceInfo();
  EXPECT_EQ(info.announceURL, "http://127.0.0.1:1/announce");
  EXPECT_EQ(info.infoHash, m_torrent->Meta().m_infoHash);
  EXPECT_EQ(info.left, 9000);

  // A failure answer carries no peers or interval, only the reason, which becomes the message
  // shown for the tracker.
  const std::string failure = "d14:failure reason8:go away!e";
  CBTTrackerRequest::ApplyResponse(*d, CTrackerAnswer::FromBody(failure.data(), failure.size()));
  EXPECT_TRUE(d->IsTrackerFailed());
  EXPECT_EQ(d->m_trackerMessage, "go away!");
  // An empty text on failure is replaced by a general message, while on success it clears the
  // message.
  d->SetTrackerStatus(false, "");
  EXPECT_EQ(d->m_trackerMessage, "Unable to communicate with tracker");
  d->SetTrackerStatus(true, "");
  EXPECT_FALSE(d->IsTrackerFailed());
  EXPECT_EQ(d->m_trackerMessage, "");
}

TEST_F(TrackerLink, ThePumpCarriesADownloadToItsEnd) {
  CTransferPump::Turns turns;
  // The turns are registered before the download is added, because adding starts the pump that
  // runs them.
  CDownloadList::AddPumpTurns(turns);
  ASSERT_TRUE(TransferPump().SetTurns(turns));
  CDownload* d = NewDownload();  // adding starts the pump
  EXPECT_TRUE(TransferPump().IsRunning());
  bool ready = false;
  // The test only waits, for at least 6 seconds before giving up. The lock is taken after the
  // sleep and dropped at the end of each round, so the pump can work in between.
  for (int i = 0; i < 3000 && !ready; ++i) {
    platform::SleepMs(2);
    Locked hold;
    // Feeding has to wait until the data file is open and no task is running on the download.
    ready = d->m_dataFile && d->m_dataFile->IsOpen() && !d->IsTaskRunning();
  }
  ASSERT_TRUE(ready);
  FeedAll(d, m_torrent->Content(), 1024);
  bool done = false;
  for (int i = 0; i < 3000 && !done; ++i) {
    platform::SleepMs(2);
    Locked hold;
    done = d->IsCompleted();
  }
  EXPECT_TRUE(done);
  // The order counts: downloads are closed while the pump still exists to serve them, then it is
  // stopped, and only then are its turns taken away.
  DownloadList.CloseAll();
  TransferPump().Stop();
  EXPECT_FALSE(TransferPump().IsRunning());
  EXPECT_TRUE(TransferPump().SetTurns({}));
  EXPECT_EQ(ReadBytes(DownloadPath() + "/Linked"), m_torrent->Content());
}

// The download's tracker list: tiers keep their order with each tier shuffled, a tracker that
// answers moves to the front of its tier and keeps its id, "min interval" holds back the
// announces without event, and failures back off from 15 s, doubling up to the period.
TEST_F(TrackerLink, TiersBackOffAndMinimumInterval) {
  CDownload* d = NewDownload();
  std::vector<TrackerEvent> events;
  // An announce that goes out shows up as an event here, so an empty list proves that a request
  // was held back.
  SetTrackerEventHook([&](CDownload&, TrackerEvent e) { events.push_back(e); });
  Locked hold;
  const std::vector<std::string> first = {"udp://127.0.0.1:9", "udp://127.0.0.2:9", "udp://127.0.0.3:9"};
  d->SetTrackers({first, {"http://127.0.0.1:1/announce"}});
  // Fetches the entries anew on each call, since tracker results change their order and status.
  auto entries = [&] { return d->Trackers().Entries(); };
  ASSERT_EQ(entries().size(), 4u);
  std::vector<std::string> tier0;
  // Records the shuffled order as it really came out; the results below are built from it, because
  // the order cannot be known beforehand.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries()[i].tier, 0u);
    tier0.push_back(entries()[i].url);
  }
  EXPECT_TRUE(std::is_permutation(tier0.begin(), tier0.end(), first.begin()));
  EXPECT_EQ(entries()[3].url, "http://127.0.0.1:1/announce");
  CAnnounceInfo info = d->GetAnnounceInfo();
  ASSERT_EQ(info.targets.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(info.targets[i].url, entries()[i].url);
  EXPECT_NE(info.key, 0u);
  EXPECT_EQ(info.numWant, 50);

  // The second of the first tier answers after the first failed.
  const std::string good = tier0[1];
  // The -1 stands for no minimum interval given, as opposed to the 300 seconds in the answer
  // below.
  CTrackerResult failed{tier0[0], false, "The tracker did not answer", "", -1, ""};
  CTrackerResult answered{good, true, "", "id-9", 300, ""};
  d->m_trackerStarted = true;
  // The good tracker moves from second place to first and the failed one slips to second; the
  // third keeps its place.
  d->OnTrackerResults({failed, answered}, true);
  EXPECT_EQ(entries()[0].url, good);
  EXPECT_EQ(entries()[0].status, CTrackerEntry::Status::Working);
  EXPECT_EQ(entries()[1].url, tier0[0]);
  EXPECT_EQ(entries()[1].status, CTrackerEntry::Status::Failed);
  EXPECT_EQ(entries()[1].message, "The tracker did not answer");
  EXPECT_EQ(d->m_trackerInUse, good);
  EXPECT_EQ(d->GetAnnounceInfo().targets[0].trackerID, "id-9");
  EXPECT_EQ(d->GetAnnounceInfo().inUse, good);

  // Its minimum interval of 300 s holds back every announce without event.
  EXPECT_GE(d->GetAnnounceNotBefore() - platform::TickCount(), 299000u);
  EXPECT_FALSE(d->AnnounceNow());
  EXPECT_FALSE(d->FindMoreSources());
  EXPECT_TRUE(events.empty());

  // Every tracker fails, again and again.
  Settings.Torrent.TrackerPeriod = 300000;
  // Each failure doubles the wait from 15 s. After 240 s the next would be 480 s, so the period of
  // 300 s caps it, and the repeated last value shows that it stays there.
  for (uint32_t expected : {15000u, 30000u, 60000u, 120000u, 240000u, 300000u, 300000u}) {
    const uint32_t before = platform::TickCount();
    d->OnTrackerResults({failed}, false);
    const uint32_t wait = d->m_nextAnnounce - before;
    EXPECT_GE(wait, expected - 1000) << expected;
    EXPECT_LE(wait, expected + 1000) << expected;
    // Asking by hand does not cut the wait short.
    EXPECT_FALSE(d->AnnounceNow());
  }
  // An answer without a minimum ends the back-off: the command announces at once.
  d->OnTrackerResults({{good, true, "", "", -1, ""}}, true);
  EXPECT_EQ(d->m_trackerBackoff, 0u);
  EXPECT_TRUE(d->AnnounceNow());
  // Exactly one event in the whole test: none of the refused requests before it reached the hook.
  EXPECT_EQ(events, std::vector<TrackerEvent>{TrackerEvent::Update});
  EXPECT_EQ(entries()[0].status, CTrackerEntry::Status::Updating);
}
