// The download property window: its six lines for downloads in different states, the speed
// graph it feeds, and what it does when its download goes away.
#include <QImage>
#include <functional>

#include "PixelTestSupport.h"
#include "ViewTestSupport.h"
#include "app/SettingsStore.h"
#include "downloads/NetworkSeam.h"
#include "downloads/PeerSource.h"
#include "peer/DownloadTransferBT.h"
#include "ui/DownloadPropertyWnd.h"
#include "ui/DownloadRowPainter.h"
#include "ui/UiPalette.h"

using namespace dltest;
using uitest::CountColour;

namespace {

// A download side of a peer link that measures whatever speed the test gives it.
struct FakeTransfer : CDownloadTransfer {
  // In bytes per second. Tests change it while the transfer exists, and the next reading of the
  // download's speed picks it up.
  uint32_t speed = 0;
  // Reports success without opening a socket, so a transfer can be created with no peer at the
  // other end.
  bool Initiate() override { return true; }
  uint32_t GetMeasuredSpeed() const override { return speed; }
};

class PropertyWnd : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // From here on CreateTransfer yields a FakeTransfer, which is what makes the static_casts in
    // these tests valid. A test that wants another kind has to set its own factory before it
    // creates a transfer.
    netseam::SetTransferFactory([](CDownload&, CPeerSource&) { return new FakeTransfer; });
  }

  // Returns once the download is ready to take data. The default 8000 bytes make seven pieces of
  // 1024 and a last one of 832.
  CDownload* AddReady(uint64_t size = 8000, uint32_t pieceLength = 1024) {
    const std::string name = "File" + std::to_string(m_torrents.size()) + ".avi";
    m_torrents.push_back(std::make_unique<TestTorrent>(m_root.File("src"), name, std::vector<FileSpec>{{name, size}},
                                                       pieceLength, false, 300 + static_cast<uint32_t>(m_torrents.size())));
    CDownload* d = Add(*m_torrents.back());
    EXPECT_TRUE(d != nullptr && WaitReady(d));
    return d;
  }
  void AddSources(CDownload* d, int count) {
    Locked hold;
    for (int i = 0; i < count; ++i) {
      // Numbers go on from the current source count, so a second call adds new peers and not
      // duplicates of the first ones.
      ASSERT_TRUE(d->AddPeerSource(uitest::NewSource(static_cast<uint8_t>(d->GetSourceCount() + 1))));
    }
  }
  // Connects the first sources, each downloading at the speed given for it.
  void AddTransfers(CDownload* d, const std::vector<uint32_t>& speeds) {
    // Walks the linked list of sources in step with the speeds: the first speed goes to the first
    // source and so on. More speeds than sources fails the assertion, and sources left over stay
    // unconnected.
    Locked hold;
    CPeerSource* source = d->GetFirstSource();
    for (uint32_t speed : speeds) {
      ASSERT_NE(source, nullptr);
      auto* t = static_cast<FakeTransfer*>(d->CreateTransfer(source));
      ASSERT_NE(t, nullptr);
      // Set by hand because no handshake ever takes place; the status and the peer count depend on
      // a transfer that is downloading.
      t->m_state = CDownloadTransfer::kDownloading;
      t->speed = speed;
      source = source->m_next;
    }
  }
  std::vector<std::string> Texts(const CDownloadPropertyWnd& wnd) {
    std::vector<std::string> texts;
    for (int i = 0; i < CDownloadPropertyWnd::kLineCount; ++i) texts.push_back(wnd.LineText(i));
    return texts;
  }
  using Texts6 = std::vector<std::string>;

  std::vector<std::unique_ptr<TestTorrent>> m_torrents;
};

TEST_F(PropertyWnd, PausedDownloadShowsItsSourceCount) {
  CDownload* d = AddReady();
  AddSources(d, 2);
  {
    Locked hold;
    d->Pause();
  }
  CDownloadPropertyWnd wnd;
  wnd.SetDownload(d);
  EXPECT_EQ(Texts(wnd), (Texts6{"File0.avi", "Status : Paused", "Time left: ...", "Speed: ...", "Peer(s): 2",
                                "Data: ..."}));
}

TEST_F(PropertyWnd, WaitingDownloadShowsItsPeersOrNone) {
  CDownload* d = AddReady();
  CDownloadPropertyWnd wnd;
  wnd.SetDownload(d);
  // With no source the line says so in words; the number appears once there is one.
  EXPECT_EQ(wnd.LineText(CDownloadPropertyWnd::kPeers), "Peer(s): No Peers");
  EXPECT_EQ(wnd.LineText(CDownloadPropertyWnd::kTimeLeft), "Time left: ...");
  AddSources(d, 3);
  // Calls the tick directly, so the test does not wait for the timer.
  wnd.OnTimer();
  EXPECT_EQ(wnd.LineText(CDownloadPropertyWnd::kStatus), "Status : Waiting");
  EXPECT_EQ(wnd.LineText(CDownloadPropertyWnd::kPeers), "Peer(s): 3");
}

TEST_F(PropertyWnd, DownloadingShowsTimeLeftSpeedPeersAndData) {
  CDownload* d = AddReady(8000);
  Feed(d, 0, m_torrents[0]->Content().substr(0, 1024));
  AddSources(d, 3);
  // Two of the three sources deliver 1000 + 48 = 1048 bytes per second. With 8000 - 1024 = 6976
  // bytes missing that is 6.66 seconds, shown as 6. The share is 1024 / 8000 = 12.80%, and the
  // speed line shows 1048 * 8 = 8384 bits.
  AddTransfers(d, {1000, 48});
  CDownloadPropertyWnd wnd;
  wnd.SetDownload(d);
  const std::string data = "Data: " + Settings.FormatVolume(1024) + " of " + Settings.FormatVolume(8000) + " (12.80%)";
  EXPECT_EQ(Texts(wnd), (Texts6{"File0.avi", "Status : Downloading", "Time left: 6 seconds",
                                "Speed: " + Settings.FormatVolume(1048 * 8, false, true), "Peer(s): 2 of 3", data}));
  // The graph got the rate in bits per second.
  ASSERT_EQ(wnd.Graph().Series().size(), 1u);
  // No tick has run yet, so SetDownload itself must already put the first sample into the graph.
  EXPECT_EQ(wnd.Graph().Series()[0]->At(0), 1048u * 8);
  EXPECT_EQ(wnd.Graph().Series()[0]->Colour(), QColor(255, 0, 0));

  // The bar shows the data that is there.
  wnd.resize(320, 240);
  const QImage image = wnd.grab().toImage();
  EXPECT_GT(CountColour(image, QColor(223, 198, 220)), 0);
  // The graph is tall enough for its scale: a rate label in dark text at its left.
  const QRect graph = CDownloadPropertyWnd::LayoutFor(320).graph;
  EXPECT_GE(graph.height(), 60);
  int dark = 0;
  // Looks only at a strip 49 pixels wide at the left edge, without the lowest 16 rows, and counts
  // dark pixels. The number needed is small, so the result does not hang on how the font is drawn.
  for (int y = graph.top(); y < graph.bottom() - 16; ++y)
    for (int x = graph.left() + 1; x < graph.left() + 50; ++x) dark += image.pixelColor(x, y).lightness() < 130 ? 1 : 0;
  EXPECT_GT(dark, 10);
}

// The bar is the downloads list's bar: a peer's outstanding requests show in that peer's colour.
TEST_F(PropertyWnd, BarShowsRequestsInTheirSourceColour) {
  // Replaces the fixture's factory, because outstanding requests are kept by the BitTorrent
  // transfer and FakeTransfer has none.
  netseam::SetTransferFactory([](CDownload& d, CPeerSource& s) { return new CDownloadTransferBT(&d, &s); });
  CDownload* d = AddReady(8000);
  AddSources(d, 1);
  QColor colour;
  {
    Locked hold;
    auto* t = static_cast<CDownloadTransferBT*>(d->CreateTransfer(d->GetFirstSource()));
    ASSERT_NE(t, nullptr);
    t->m_pending.Append(2048, 2048);
    // Taken from the painter that the downloads list uses, so the test holds for whatever colour
    // this source is given.
    colour = CDownloadRowPainter::SourceColour(*d->GetFirstSource(), UiPalette());
  }
  CDownloadPropertyWnd wnd;
  wnd.resize(320, 200);
  wnd.SetDownload(d);
  EXPECT_GT(CountColour(wnd.grab().toImage(), colour), 0);
  {
    Locked hold;
    // Counterpart to the first check: once the request is gone the colour must be gone too, which
    // proves that the pixels came from the request and from nothing else in the window.
    static_cast<CDownloadTransferBT*>(d->Transfers().front())->m_pending.Clear();
  }
  EXPECT_EQ(CountColour(wnd.grab().toImage(), colour), 0);
}

TEST_F(PropertyWnd, TimeLeftReadsInHoursMinutesOrSeconds) {
  // No data is fed, so the time is 8000 divided by the speed, with smaller units dropped. 8000 s
  // is 2 h 13 m 20 s and loses its seconds; 4000 s is 1 h 6 m 40 s and reads 6 m, not 7. Speed 0
  // must not be divided by.
  struct Case {
    uint32_t speed;  // of the one transfer, 8000 bytes missing
    const char* timeLeft;
    const char* status;
  } cases[] = {
      {1, "Time left: 2 h and 13 m", "Status : Downloading"},     // 8000 s
      {2, "Time left: 1 h and 6 m", "Status : Downloading"},      // 4000 s
      {100, "Time left: 1 m and 20 s", "Status : Downloading"},   // 80 s
      {125, "Time left: 1 m and 4 s", "Status : Downloading"},    // 64 s
      {8000, "Time left: 1 seconds", "Status : Downloading"},
      {0, "Time left: ", "Status : Live"},                        // nothing arriving: no estimate
  };
  CDownload* d = AddReady(8000);
  AddSources(d, 1);
  AddTransfers(d, {0});
  CDownloadPropertyWnd wnd;
  for (const Case& c : cases) {
    {
      Locked hold;
      static_cast<FakeTransfer*>(d->Transfers().front())->speed = c.speed;
    }
    // Setting the same download again makes the window read its figures afresh for each case.
    wnd.SetDownload(d);
    EXPECT_EQ(wnd.LineText(CDownloadPropertyWnd::kTimeLeft), c.timeLeft) << c.speed;
    EXPECT_EQ(wnd.LineText(CDownloadPropertyWnd::kStatus), c.status) << c.speed;
  }
}

TEST_F(PropertyWnd, CompletedDownloadShowsOnlyItsData) {
  CDownload* d = AddReady(3000);
  FeedAll(d, m_torrents[0]->Content(), 512);
  // Completion needs the pieces verified, which happens while RunUntil runs and not within
  // FeedAll.
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
  CDownloadPropertyWnd wnd;
  wnd.SetDownload(d);
  const std::string size = Settings.FormatVolume(3000);
  EXPECT_EQ(Texts(wnd), (Texts6{"File0.avi", "Status : Completed", "Time left: ...", "Speed: ...", "Peer(s): ...",
                                "Data: " + size + " of " + size + " (100.00%)"}));
}

TEST_F(PropertyWnd, StatusTextTakesTheFirstRuleThatApplies) {
  CDownload* d = AddReady(8000);
  // The cases with several flags fix the precedence: a file error wins over paused, completed wins
  // over paused, and a tracker error wins over seeding.
  struct Case {
    const char* name;
    std::function<void(CDownload&)> set;
    const char* status;
  } cases[] = {
      {"waiting for its tracker", [](CDownload&) {}, "Torrent"},
      {"tracker error", [](CDownload& d) { d.m_trackerFailed = true; }, "No Tracker"},
      {"not active", [](CDownload& d) { d.m_activatedAt = 0; }, "Queued"},
      {"paused", [](CDownload& d) { d.m_paused = true; }, "Paused"},
      {"paused, file error", [](CDownload& d) { d.m_paused = d.m_fileError = true; }, "File Error"},
      {"paused, file error with the system's reason",
       [](CDownload& d) {
         d.m_paused = d.m_fileError = true;
         d.m_fileErrorText = "Permission denied";
       },
       "File Error: Permission denied"},
      {"completed", [](CDownload& d) { d.m_completed = true; }, "Completed"},
      {"completed before paused", [](CDownload& d) { d.m_completed = d.m_paused = true; }, "Completed"},
      {"seeding", [](CDownload& d) { d.m_completed = d.m_seeding = true; }, "Seeding"},
      {"seeding, tracker error", [](CDownload& d) { d.m_completed = d.m_seeding = d.m_trackerFailed = true; }, "No Tracker"},
  };
  for (const Case& c : cases) {
    // Held from the change to the restore, so no other thread can act on the made-up state.
    Locked hold;
    // Saved because one case sets it to 0, and unlike the flags it has no fixed value to go back
    // to.
    const uint32_t activatedAt = d->m_activatedAt;
    c.set(*d);
    EXPECT_EQ(CDownloadRowPainter::StatusText(*d), c.status) << c.name;
    d->m_trackerFailed = d->m_paused = d->m_fileError = d->m_completed = d->m_seeding = false;
    d->m_fileErrorText.clear();
    d->m_activatedAt = activatedAt;
  }

  AddSources(d, 1);
  {
    Locked hold;
    EXPECT_EQ(CDownloadRowPainter::StatusText(*d), "Waiting");
  }
  AddTransfers(d, {1000});
  {
    Locked hold;
    // 8000 missing bytes at 1000 per second make 8 seconds. The list shows this countdown as its
    // status, while the second argument asks for the word that the property window uses.
    EXPECT_EQ(CDownloadRowPainter::StatusText(*d), "0:00:08");
    EXPECT_EQ(CDownloadRowPainter::StatusText(*d, true), "Downloading");
    static_cast<FakeTransfer*>(d->Transfers().front())->speed = 0;
    EXPECT_EQ(CDownloadRowPainter::StatusText(*d), "Live");
    // Without its data file the download is finished: being moved, or paused with its error.
    std::unique_ptr<CDataFile> file = std::move(d->m_dataFile);
    EXPECT_EQ(CDownloadRowPainter::StatusText(*d), "Moving");
    d->m_paused = d->m_fileError = true;
    EXPECT_EQ(CDownloadRowPainter::StatusText(*d), "Error Ext.");
    d->m_paused = d->m_fileError = false;
    // Put back before the lock is released, so nothing else meets the download without its data
    // file.
    d->m_dataFile = std::move(file);
  }
}

TEST_F(PropertyWnd, AllDataBeforeVerificationReadsVerifyingAndKeepsThePeersLine) {
  CDownload* d = AddReady(3000);
  AddSources(d, 2);
  CDownloadPropertyWnd wnd;
  wnd.SetDownload(d);
  ASSERT_EQ(wnd.LineText(CDownloadPropertyWnd::kPeers), "Peer(s): 2");
  // Every byte is there, but no pump cycle has verified the pieces yet.
  FeedAll(d, m_torrents[0]->Content(), 512);
  // A third source is added so that the old and the new count differ. The line must still read 2
  // after the tick, which shows that it was left as it was and not worked out again.
  AddSources(d, 1);
  wnd.OnTimer();
  EXPECT_EQ(wnd.LineText(CDownloadPropertyWnd::kStatus), "Status : Verifying");
  EXPECT_EQ(wnd.LineText(CDownloadPropertyWnd::kTimeLeft), "Time left: ...");
  EXPECT_EQ(wnd.LineText(CDownloadPropertyWnd::kPeers), "Peer(s): 2");
}

TEST_F(PropertyWnd, StopsTickingWhenItsDownloadIsRemovedAndKeepsItsTexts) {
  CDownload* d = AddReady();
  AddSources(d, 1);
  CDownloadPropertyWnd wnd;
  wnd.SetDownload(d);
  ASSERT_TRUE(wnd.IsTicking());
  const auto before = Texts(wnd);
  const uint32_t ticks = wnd.Graph().Ticks();
  {
    Locked hold;
    d->Remove(false);
  }
  // The window still holds the old pointer, so the tick must find out that the download is gone
  // before reading anything from it. The unchanged tick count below shows that the graph got no
  // further sample.
  wnd.OnTimer();
  EXPECT_FALSE(wnd.IsTicking());
  EXPECT_EQ(Texts(wnd), before);
  EXPECT_EQ(wnd.Graph().Ticks(), ticks);
  wnd.resize(200, 180);
  EXPECT_FALSE(wnd.grab().isNull());  // paints without its download
}

// A download made later may get the address of the removed one; the window must not take it for
// its own.
TEST_F(PropertyWnd, ANewDownloadAtTheAddressOfTheShownOneIsNotShown) {
  CDownload* d = AddReady();
  CDownloadPropertyWnd wnd;
  wnd.SetDownload(d);
  ASSERT_TRUE(wnd.IsTicking());
  const auto before = Texts(wnd);
  {
    Locked hold;
    // Flipping the lowest bit always gives a different id, while the address stays the same and is
    // still in the list. Only a comparison with the id remembered from SetDownload can notice the
    // change.
    d->m_listID ^= 1;  // what a different download at that address looks like
  }
  wnd.OnTimer();
  EXPECT_FALSE(wnd.IsTicking());
  EXPECT_EQ(Texts(wnd), before);
}

TEST_F(PropertyWnd, WithoutADownloadItShowsNothing) {
  CDownloadPropertyWnd wnd;
  wnd.SetDownload(nullptr);
  EXPECT_FALSE(wnd.IsTicking());
  // A vector of kLineCount empty strings: every line is blank, without even its label.
  EXPECT_EQ(Texts(wnd), Texts6(CDownloadPropertyWnd::kLineCount));
}

}  // namespace
