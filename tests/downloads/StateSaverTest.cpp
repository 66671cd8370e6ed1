// The periodic save on the state saver's thread: the pump's turn takes a snapshot and goes on
// while the data file is flushed, the state file lands only after that flush, and a save that
// something newer overtook (a save of the moment, the download's removal) never lands.
#include <atomic>
#include <chrono>
#include <thread>

#include "DownloadTestSupport.h"
#include "app/SettingsStore.h"
#include "downloads/StateSaver.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"

using namespace dltest;

namespace {

constexpr uint32_t kPiece = 16384;

class StateSaverTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    Settings.DOption.O16 = 60000;
    ASSERT_TRUE(StateSaver().Start());
    StateSaver().SetBeforeFlush([this] {
      ++m_flushes;
      m_gate.Pass();
    });
  }
  void TearDown() override {
    m_gate.Open();
    StateSaver().Stop();
    StateSaver().SetBeforeFlush(nullptr);
    DownloadTest::TearDown();
  }

  // A download of four pieces with the first piece stored.
  CDownload* StartedDownload() {
    const std::string name = "Saved" + std::to_string(++m_made);
    m_torrent = std::make_unique<TestTorrent>(m_root.File("src"), name, std::vector<FileSpec>{{name, 4 * kPiece}},
                                              kPiece, false, m_made);
    CDownload* d = Add(*m_torrent);
    if (!d || !WaitReady(d)) return nullptr;
    if (!Feed(d, 0, std::string_view(m_torrent->Content()).substr(0, kPiece))) return nullptr;
    // Saves of the turns so far end first.
    StateSaver().Stop();
    if (!StateSaver().Start()) return nullptr;
    Locked hold;
    platform::DeleteFile(d->m_dataPath + ".wd");
    return d;
  }
  // The download's turn once the save period has passed.
  void PeriodicTurn(CDownload* d) {
    Locked hold;
    d->m_lastSave = platform::TickCount() - Settings.DOption.O16 - 1;
    d->Bump();
    d->RunTick();
  }
  // The bytes a restart would find missing, from the state file at path; -1 when it cannot be read.
  static int64_t MissingIn(const std::string& path) {
    std::unique_ptr<CDownload> back = CDownload::LoadState(path);
    return back && back->m_dataFile ? static_cast<int64_t>(back->m_dataFile->GetRemaining()) : -1;
  }
  static bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  }

  std::unique_ptr<TestTorrent> m_torrent;
  uint32_t m_made = 0;
  Gate m_gate;
  std::atomic<int> m_flushes{0};
};

} // namespace

TEST_F(StateSaverTest, TheTurnGoesOnWhileTheDataIsFlushedAndTheStateLandsAfterTheFlush) {
  CDownload* d = StartedDownload();
  ASSERT_NE(d, nullptr);
  const std::string wd = d->m_dataPath + ".wd";
  m_gate.Close();
  PeriodicTurn(d);  // returns although the flush is held
  ASSERT_TRUE(WaitFor([&] { return m_gate.Waiting() == 1; })) << "the data file is flushed on the saver's thread";
  EXPECT_EQ(m_flushes, 1);
  {
    Locked hold;
    EXPECT_EQ(d->m_savedCounter, d->m_changeCounter);
    EXPECT_EQ(d->m_dataFile->GetUnflushed(), 0u);
  }
  EXPECT_FALSE(platform::FileExists(wd)) << "no state file before its data is on the medium";
  m_gate.Open();
  ASSERT_TRUE(WaitFor([&] { return platform::FileExists(wd); }));
  EXPECT_EQ(MissingIn(wd), 3 * kPiece) << "the stored piece counts as present";
}

TEST_F(StateSaverTest, ASaveOvertakenOnItsWayNeverLands) {
  struct Case {
    const char* name;
    bool removed;  // the download is removed (else saved again at once with a second piece)
  };
  for (const Case c : {Case{"saved again", false}, Case{"removed", true}}) {
    SCOPED_TRACE(c.name);
    CDownload* d = StartedDownload();
    ASSERT_NE(d, nullptr);
    const std::string wd = d->m_dataPath + ".wd";
    m_gate.Close();
    PeriodicTurn(d);
    ASSERT_TRUE(WaitFor([&] { return m_gate.Waiting() == 1; }));
    if (c.removed) {
      Locked hold;
      d->Remove(true);
    } else {
      Feed(d, kPiece, std::string_view(m_torrent->Content()).substr(kPiece, kPiece));
      Locked hold;
      ASSERT_TRUE(d->SaveState(true));
    }
    m_gate.Open();
    StateSaver().Stop();  // ends once every save queued is done
    if (c.removed)
      EXPECT_FALSE(platform::FileExists(wd)) << "a removed download's state came back";
    else
      EXPECT_EQ(MissingIn(wd), 2 * kPiece) << "the older snapshot landed over the newer one";
    ASSERT_TRUE(StateSaver().Start());
  }
}

TEST_F(StateSaverTest, SavesQueuedForOneDownloadBecomeOneThatStillFlushesItsData) {
  CDownload* first = StartedDownload();
  ASSERT_NE(first, nullptr);
  CDownload* second = StartedDownload();
  ASSERT_NE(second, nullptr);
  m_gate.Close();
  PeriodicTurn(first);  // holds the saver's thread
  ASSERT_TRUE(WaitFor([&] { return m_gate.Waiting() == 1; }));
  PeriodicTurn(second);  // its data to flush and its state
  PeriodicTurn(second);  // its state only, newer: queued behind the first save, the two become one
  m_gate.Open();
  StateSaver().Stop();
  EXPECT_EQ(m_flushes, 2) << "the second download's data was never flushed";
  EXPECT_EQ(MissingIn(second->m_dataPath + ".wd"), 3 * kPiece);
}

// A save written on the caller's thread (a write-out's, with its own snapshot) lands unless
// something wrote or deleted the state files since its snapshot was taken.
TEST_F(StateSaverTest, ASaveWrittenByItsOwnerLandsUnlessSupersededSinceItsSnapshot) {
  const std::string target = m_root.File("own.wd"), temporary = target + ".sav";
  int owner = 0;
  struct Case {
    const char* what;
    bool supersededSince;
    const char* expected;  // what the state file holds afterwards
  } cases[] = {
      {"nothing since: written", false, "snapshot"},
      {"a newer save since: left to it", true, "newer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(CStateSaver::WriteDurably(temporary, target, "older"));
    CStateSaver::Save save;
    save.owner = &owner;
    save.serial = StateSaver().Supersede(&owner);
    save.temporary = temporary;
    save.target = target;
    save.bytes = "snapshot";
    if (c.supersededSince) {
      StateSaver().Supersede(&owner);
      ASSERT_TRUE(CStateSaver::WriteDurably(temporary, target, "newer"));
    }
    EXPECT_TRUE(StateSaver().PublishNow(save));
    EXPECT_EQ(testing_support::ReadBytes(target), c.expected);
    EXPECT_FALSE(platform::FileExists(temporary));
  }
}
