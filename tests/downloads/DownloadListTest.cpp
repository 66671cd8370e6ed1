// The download list and the download's life cycle: adding, activation within the limit, order,
// pause and resume, removal, the delete commands, starvation, the periodic save, seeding, and the
// start of transfers to known sources.
#include <filesystem>
#include <regex>
#include <thread>

#include "DownloadTestSupport.h"
#include "app/SettingsStore.h"
#include "downloads/NetworkSeam.h"
#include "downloads/ModifierKeys.h"
#include "platform/FileUtil.h"
#include "platform/Tick.h"

using namespace dltest;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

// A download side of a peer link that only records what the download asks of it.
struct FakeTransfer : CDownloadTransfer {
  int initiated = 0;
  uint32_t speed = 0;
  static inline int closed = 0;
  // Goes straight to kConnecting and reports success without a socket, so the download sees a
  // connection under way and the test can count the dials in initiated.
  bool Initiate() override {
    ++initiated;
    m_state = kConnecting;
    return true;
  }
  uint32_t GetMeasuredSpeed() const override { return speed; }
  // The base call has to stay: the kick-start test closes a transfer this way and then expects
  // HasTransfers() to be false.
  void Close(int reason) override {
    ++closed;
    CDownloadTransfer::Close(reason);
  }
};

// Plays the keyboard with Shift down. SetModifierKeys takes its address, so the test that uses it
// sets the pointer back to null while the object still lives.
struct Held : IModifierKeys {
  bool IsShiftHeld() const override { return true; }
};

// Builds a source whose last address byte and URL both come from last, so different values give
// different peers. Callers pass the pointer to AddPeerSource and go on using it to look at
// m_transfer.
CPeerSource* NewSource(uint8_t last, bool incoming = false) {
  CPeerSource* s = new CPeerSource;
  s->m_address[0] = 10;
  s->m_address[3] = last;
  s->m_port = 6881;
  s->m_incoming = incoming;
  s->m_url = "btc://10.0.0." + std::to_string(last) + ":6881//X/";
  return s;
}

// Keeps each generated torrent alive next to its download, because the tests read the torrent's
// content again to feed blocks or compare files. The index in m_torrents is also the number in the
// name: the first download is D0.
class Lifecycle : public DownloadTest {
 protected:
  std::vector<std::unique_ptr<TestTorrent>> m_torrents;

  // Name and seed both come from the vector's size before the insertion: D0 gets seed 200, D1 gets
  // 201, so no two downloads in a test share a torrent. The default 3000 bytes in pieces of 1024
  // make three pieces, the last one 952 bytes long. Right after the call, m_torrents.back() is the
  // torrent of the download returned.
  CDownload* AddNew(uint64_t size = 3000, uint32_t pieceLength = 1024) {
    std::string name = "D" + std::to_string(m_torrents.size());
    m_torrents.push_back(std::make_unique<TestTorrent>(m_root.File("src"), name, std::vector<FileSpec>{{name, size}},
                                                       pieceLength, false, 200 + static_cast<uint32_t>(m_torrents.size())));
    return Add(*m_torrents.back());
  }

  // A download that ran to completion.
  CDownload* Completed() {
    // The order matters: blocks are fed only once the data file is open, and RunUntil then drives
    // the cycles in which the pieces are checked and the file is moved.
    CDownload* d = AddNew();
    EXPECT_TRUE(WaitReady(d));
    FeedAll(d, m_torrents.back()->Content(), 1024);
    EXPECT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
    return d;
  }
};

} // namespace

TEST_F(Lifecycle, AddingATorrentTwiceGivesTheSameDownload) {
  CDownload* first = AddNew();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(m_log.Count("Added \"D0\" to download queue with 0 peer(s)."), 1u);
  // The second request carries the same torrent, so the list hands back the existing pointer, its
  // count stays at 1 and only the log shows the repeat.
  CDownload* again = Add(*m_torrents.back());
  EXPECT_EQ(again, first);
  EXPECT_EQ(DownloadList.Count(), 1u);
  EXPECT_EQ(m_log.Count("The file \"D0\" is already being downloaded, adding sources."), 1u);
  CDownloadRequest unknown = CDownloadRequest::FromTorrent(m_torrents.back()->Meta());
  // The request is otherwise complete, so the null result can come only from the kind.
  unknown.kind = 4;
  EXPECT_EQ(DownloadList.AddDownload(unknown), nullptr);
}

TEST_F(Lifecycle, AtMostMaxSimTorrentsAreActive) {
  Settings.Torrent.MaxSim = 3;
  std::vector<CDownload*> d;
  for (int i = 0; i < 4; ++i) d.push_back(AddNew());
  RunCycles(2);
  {
    Locked hold;
    EXPECT_TRUE(d[0]->IsActive() && d[1]->IsActive() && d[2]->IsActive());
    EXPECT_FALSE(d[3]->IsActive()) << "queued";
    // Pausing frees one of the three places, but the waiting download gets it only in the next
    // cycle, hence the RunCycles(1) before the next checks.
    d[1]->Pause();
  }
  RunCycles(1);
  {
    Locked hold;
    EXPECT_TRUE(d[3]->IsActive()) << "takes the freed slot";
    EXPECT_FALSE(d[1]->IsActive());
    // The places are held by d[0], d[2] and d[3], so this first Resume only lifts the pause. The
    // second finds the download not paused and starts it past the limit, which is why four are
    // active with MaxSim at 3.
    d[1]->Resume();
    EXPECT_FALSE(d[1]->IsActive()) << "resumed into the queue: no slot free";
    EXPECT_FALSE(d[1]->IsPaused());
    d[1]->Resume();
    EXPECT_TRUE(d[1]->IsActive()) << "resuming a running download forces it";
    EXPECT_EQ(DownloadList.CountActive(true), 4u);
  }
}

TEST_F(Lifecycle, MoveUpAndDown) {
  CDownload* a = AddNew();
  CDownload* b = AddNew();
  CDownload* c = AddNew();
  // The cases share one list and each starts from the order the one before left, so they can't be
  // rearranged. The first two push against the ends: Move returns false and nothing changes. After
  // that b goes up (b, a, c), b down (a, b, c), a down (b, a, c) and c up (b, c, a).
  struct Case { CDownload* d; bool up; bool result; std::vector<CDownload*> after; } cases[] = {
      {a, true, false, {a, b, c}}, {c, false, false, {a, b, c}}, {b, true, true, {b, a, c}},
      {b, false, true, {a, b, c}}, {a, false, true, {b, a, c}}, {c, true, true, {b, c, a}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(DownloadList.Move(k.d, k.up), k.result);
    EXPECT_EQ(DownloadList.Snapshot(), k.after);
  }
}

TEST_F(Lifecycle, PauseStopsAndResumeStartsAgain) {
  netseam::SetNetworkRunning(true);
  std::vector<TrackerEvent> events;
  // Installed before the download is added, so that its very first announcement is recorded too.
  SetTrackerEventHook([&](CDownload&, TrackerEvent e) { events.push_back(e); });
  CDownload* d = AddNew();
  ASSERT_TRUE(WaitReady(d));
  ASSERT_TRUE(RunUntil([&] { return d->m_trackerStarted; })) << "announced once the allocation ended";
  Locked hold;
  // One Pause has to do everything checked below: drop the active state, end the tracker session
  // with Stopped as the last event, and close the data file.
  d->Pause();
  EXPECT_TRUE(d->IsPaused());
  EXPECT_FALSE(d->IsActive());
  EXPECT_FALSE(d->m_trackerStarted);
  EXPECT_FALSE(d->m_dataFile->IsOpen());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), TrackerEvent::Stopped);
  EXPECT_EQ(m_log.Count("Download paused for D0."), 1u);
  d->Pause();
  EXPECT_EQ(m_log.Count("Download paused for D0."), 1u) << "already paused";
  // Set by hand to show that Resume clears the error along with the pause. If the flag stayed, the
  // next run would pause the download again, as FileErrorPausesAtTheNextRun shows.
  d->m_fileError = true;
  d->Resume();
  EXPECT_FALSE(d->IsPaused());
  EXPECT_FALSE(d->m_fileError);
  EXPECT_TRUE(d->IsActive());
  EXPECT_EQ(m_log.Count("Download resumed for D0."), 1u);
}

TEST_F(Lifecycle, CompletedDownloadsIgnorePauseAndResume) {
  CDownload* d = Completed();
  // Drops what was logged on the way to completion, so that anything found later must come from
  // Pause or Resume.
  m_log.Clear();
  Locked hold;
  d->Pause();
  d->Resume();
  EXPECT_FALSE(d->IsPaused());
  EXPECT_TRUE(m_log.Messages().empty());
}

TEST_F(Lifecycle, FileErrorPausesAtTheNextRun) {
  CDownload* d = AddNew();
  {
    Locked hold;
    // Setting the flag alone pauses nothing; the run that follows notices it and goes through the
    // normal pause, log line included.
    d->m_fileError = true;
  }
  RunCycles(1);
  Locked hold;
  EXPECT_TRUE(d->IsPaused());
  EXPECT_EQ(m_log.Count("Download paused for D0."), 1u);
}

TEST_F(Lifecycle, RemoveDeletesTheDownloadsFiles) {
  // dataKept asks for the data file under its own name, abortedKept for the same path with
  // ".aborted" added. An unfinished download loses its data unless Shift is held, and then the
  // data survives only under the second name. For a completed one deleteCompleted decides.
  struct Case { const char* name; bool complete; bool shift; bool deleteCompleted; bool dataKept; bool abortedKept; } cases[] = {
      {"unfinished", false, false, false, false, false},
      {"unfinished with Shift held", false, true, false, false, true},
      {"completed, file kept", true, false, false, true, false},
      {"completed, file deleted", true, false, true, false, false},
  };
  Held shift;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDownload* d = c.complete ? Completed() : AddNew();
    if (!c.complete) {
      ASSERT_TRUE(WaitReady(d));
      // Stores 100 bytes of the first piece, so the unfinished download has some data but no whole
      // piece.
      Feed(d, 0, std::string_view(m_torrents.back()->Content()).substr(0, 100));
    }
    std::string dataPath, tempPath;
    {
      Locked hold;
      // Copied before Remove, because the checks after it need the path when the download has
      // already left the list.
      dataPath = d->m_dataPath;
      if (!c.complete) {
        // Both state files must exist before the removal, or the checks that they are gone would
        // prove nothing. SaveState writes the ".wd" file and the ".wd.sav" one is planted by hand.
        d->SaveState(false);
        WriteBytes(dataPath + ".wd.sav", "stale backup");
      }
    }
    ASSERT_TRUE(platform::FileExists(dataPath));
    SetModifierKeys(c.shift ? &shift : nullptr);
    {
      Locked hold;
      d->Remove(c.deleteCompleted);
      EXPECT_FALSE(DownloadList.Contains(d));
    }
    SetModifierKeys(nullptr);
    EXPECT_EQ(platform::FileExists(dataPath), c.dataKept);
    EXPECT_EQ(platform::FileExists(dataPath + ".aborted"), c.abortedKept);
    EXPECT_FALSE(platform::FileExists(dataPath + ".wd"));
    EXPECT_FALSE(platform::FileExists(dataPath + ".wd.sav"));
    // Removing a completed download whose file stays is not logged; the other three cases log
    // exactly one line.
    EXPECT_EQ(m_log.Count("Download removed for"), c.complete && !c.deleteCompleted ? 0u : 1u);
    // The log is shared by the cases, so without this the counts would add up from one to the
    // next.
    m_log.Clear();
  }
}

TEST_F(Lifecycle, DeleteCommandsPickTheirDownloads) {
  CDownload* done = Completed();
  CDownload* running = AddNew();
  CDownload* seed = AddNew();
  CDownloadRequest bare;  // a completed download without metainfo
  bare.kind = CDownloadRequest::kFromTorrent;
  bare.hasInfoHash = true;
  bare.infoHash[0] = 42;
  bare.displayName = "bare";
  CDownload* noTorrent = DownloadList.AddDownload(bare);
  {
    Locked hold;
    ASSERT_TRUE(seed->SetSeeding(m_root.File("seeded-data")));
    // Marks the download as completed directly, since without metainfo there are no pieces to feed
    // it.
    noTorrent->m_completed = true;
  }
  // Of the four downloads only the one without metainfo goes, although done and seed are completed
  // as well. True means that the pass got the lock; the next test shows the other result.
  EXPECT_TRUE(DownloadList.AutoDeletePass());
  EXPECT_EQ(DownloadList.Snapshot(), (std::vector<CDownload*>{done, running, seed})) << "torrents are never auto-deleted";
  // Unlike the automatic pass, this command does take a completed torrent. It leaves the
  // unfinished download and the seed in the list, and the removed download's moved file on disk.
  DownloadList.DeleteCompleted();
  EXPECT_EQ(DownloadList.Snapshot(), (std::vector<CDownload*>{running, seed})) << "seeds stay";
  EXPECT_TRUE(platform::FileExists(DownloadPath() + "/D0")) << "the moved file stays";
}

TEST_F(Lifecycle, AutoDeleteSkipsWhenTheLockIsBusy) {
  // A handshake in two steps: the main thread goes on only when the other one really holds the
  // lock, and that one lets go only when told to.
  std::atomic<bool> holding{false}, release{false};
  std::thread other([&] {
    Locked hold;
    holding = true;
    while (!release) platform::SleepMs(1);
  });
  while (!holding) platform::SleepMs(1);
  // The pass must give up at once. If it waited for the lock the test would hang, since release is
  // set only after this call.
  EXPECT_FALSE(DownloadList.AutoDeletePass());
  release = true;
  other.join();
}

TEST_F(Lifecycle, StarvingDownloadsGiveWayOnlyWhenSlotsAreShort) {
  // Times are in milliseconds: 3 hours are 10800000 and 8 hours 28800000. The first two rows lie 1
  // ms over both limits and differ only in the free slot. The others fall short by a second of
  // idle time and by 10 seconds of active time, leaving room for the clock to move on before
  // RunTick reads it.
  struct Case { const char* name; uint32_t activeFor; uint32_t idleFor; int maxSim; bool deactivated; } cases[] = {
      {"starving, all slots taken", 10800001, 8 * 3600000 + 1, 1, true},
      {"starving, a slot free", 10800001, 8 * 3600000 + 1, 2, false},
      {"idle just under 3 + 5 hours", 10800001, 8 * 3600000 - 1000, 1, false},
      {"active under 3 hours", 10790000, 9 * 3600000, 1, false},
  };
  Settings.Downloads.StarveGiveUp = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves room for the new download to start and open its file. The limit under test is set
    // only afterwards: with 1 this download fills every slot, with 2 one stays free.
    Settings.Torrent.MaxSim = 5;
    CDownload* d = AddNew();
    ASSERT_TRUE(WaitReady(d));
    Settings.Torrent.MaxSim = c.maxSim;
    {
      Locked hold;
      for (int i = 0; i < 120; ++i) d->AddPeerSource(NewSource(static_cast<uint8_t>(i)));  // k = 3
      uint32_t now = platform::TickCount();
      // Backdates the download instead of waiting for hours. The subtraction is unsigned, so it
      // may wrap when the tick count is small, and an unsigned difference still gives activeFor
      // back.
      d->m_activatedAt = now - c.activeFor;
      d->m_lastProgress = now - c.idleFor;
      d->RunTick();
      EXPECT_EQ(!d->IsActive(), c.deactivated);
      // The list must be empty for the next case, or this download would count against its slots.
      d->Remove(false);
    }
  }
}

TEST_F(Lifecycle, StateIsSavedAfterTheSavePeriodWhenSomethingChanged) {
  Settings.DOption.O16 = 60000;
  CDownload* d = AddNew();
  ASSERT_TRUE(WaitReady(d));
  Locked hold;
  const std::string wd = d->m_dataPath + ".wd";
  // Clears away any state file written so far, so that its presence later proves a new save.
  platform::DeleteFile(wd);
  uint32_t now = platform::TickCount();
  // The saving case has to come last, because the file isn't deleted between cases. The first row
  // has a change but only 1000 ms of the 60000 gone, the second has the time but no change, and
  // the third has both.
  struct Case { uint32_t sinceSave; bool changed; bool saved; } cases[] = {
      {1000, true, false}, {60001, false, false}, {60001, true, true}};
  for (const Case& c : cases) {
    d->Pause();  // keeps the run from changing anything itself
    d->m_lastSave = now - c.sinceSave;
    // A change shows as a difference between the two counters: one behind means unsaved work,
    // equal means there is nothing to write. A save brings them level, as the check after the loop
    // confirms.
    d->m_savedCounter = c.changed ? d->m_changeCounter - 1 : d->m_changeCounter;
    d->RunTick();
    EXPECT_EQ(platform::FileExists(wd), c.saved) << c.sinceSave << " " << c.changed;
  }
  EXPECT_EQ(d->m_savedCounter, d->m_changeCounter);
}

TEST_F(Lifecycle, QuietDownloadsTakeATurnOnceASecondAndWakeWhenTheyHaveWork) {
  Settings.Torrent.MaxSim = 1;
  Settings.DOption.O16 = 0;  // every turn saves what changed: a save shows that a turn ran
  CDownload* active = AddNew();
  CDownload* queued = AddNew();
  CDownload* paused = AddNew();
  CDownload* later = AddNew();
  {
    Locked hold;
    paused->Pause();
  }
  // Leaves all four with unsaved changes, so that saved() tells afterwards which of them had a
  // turn.
  auto changeAll = [&] {
    Locked hold;
    for (CDownload* d : {active, queued, paused, later}) d->Bump();
  };
  auto saved = [](CDownload* d) {
    Locked hold;
    return d->m_savedCounter == d->m_changeCounter;
  };
  RunCycles(1);
  // Moves the clock instead of sleeping. The cycle after it lines up the quiet downloads, so that
  // their next turns are counted from a known moment.
  platform::ShiftTickCount(CDownloadList::kQuietTurnMs + 1);
  RunCycles(1);  // every quiet download has had its first quiet turn

  changeAll();
  platform::ShiftTickCount(1);
  RunCycles(3);
  EXPECT_TRUE(saved(active)) << "a busy download runs every cycle";
  EXPECT_FALSE(saved(queued)) << "queued behind the full places: not yet its turn";
  EXPECT_FALSE(saved(paused));
  // With the 1 ms from before, the clock now stands kQuietTurnMs + 1 past the last quiet turn, so
  // the queued and the paused download are due again.
  platform::ShiftTickCount(CDownloadList::kQuietTurnMs);
  RunCycles(1);
  EXPECT_TRUE(saved(queued)) << "a quiet download still runs once a second";
  EXPECT_TRUE(saved(paused));

  // Forced to start, a queued download takes its turn in the next cycle; a place that frees is
  // taken in the next cycle, by the first queued download in list order.
  changeAll();
  platform::ShiftTickCount(1);
  {
    Locked hold;
    // The download is queued and not paused, so Resume forces it to start although active already
    // fills the only place. Two are then active with a limit of 1.
    queued->Resume();
    ASSERT_TRUE(queued->IsActive());
  }
  RunCycles(1);
  EXPECT_TRUE(saved(queued));
  EXPECT_FALSE(saved(later));
  {
    Locked hold;
    paused->Resume();
    EXPECT_FALSE(paused->IsActive()) << "resumed into the queue";
    // Both have to be paused: with only one of them stopped, the other would still fill the single
    // place. Of the two left waiting, paused stands before later in the list and so goes first.
    active->Pause();
    queued->Pause();
  }
  RunCycles(1);
  Locked hold;
  EXPECT_TRUE(paused->IsActive());
  EXPECT_FALSE(later->IsActive()) << "one place freed, one download started";
}

TEST_F(Lifecycle, DownloadLimitIsSharedByDownloadingTransfers) {
  CDownload* d = AddNew();
  ASSERT_TRUE(WaitReady(d));
  // From here on CreateTransfer yields FakeTransfer objects, which is what makes the static_cast
  // in the loop valid.
  netseam::SetTransferFactory([](CDownload&, CPeerSource&) { return new FakeTransfer; });
  {
    Locked hold;
    for (uint8_t i = 1; i <= 3; ++i) {
      CPeerSource* s = NewSource(i);
      d->AddPeerSource(s);
      CDownloadTransfer* t = d->CreateTransfer(s);
      // The third transfer is connected but idle. It counts among the connected ones, while the
      // downloading figures cover the first two only: 2 transfers and 100 + 200 = 300 for the
      // speed.
      t->m_state = i == 3 ? CDownloadTransfer::kIdle : CDownloadTransfer::kDownloading;
      static_cast<FakeTransfer*>(t)->speed = 100 * i;
    }
    uint8_t address[4] = {10, 0, 0, 2};
    uint8_t other[4] = {10, 0, 0, 9};
    EXPECT_FALSE(DownloadList.CanConnectTo(address));
    EXPECT_TRUE(DownloadList.CanConnectTo(other));
    EXPECT_EQ(d->CountTransfers(CDownload::kDownloadingTransfers), 2u);
    EXPECT_EQ(d->CountTransfers(CDownload::kConnectedTransfers), 3u);
    EXPECT_EQ(d->CountTransfers(CDownload::kAllTransfers, address), 1u);
    EXPECT_EQ(d->GetDownloadSpeed(), 300u);
  }
  // The limit is divided by the two downloading transfers and rounded down: 1000 and 1001 both
  // give 500 each. A limit of 0 is passed on as 0.
  struct Case { uint32_t limit; uint32_t each; } cases[] = {{0, 0}, {1000, 500}, {1001, 500}};
  for (const Case& c : cases) {
    Settings.Torrent.Downloads = c.limit;
    // The share and the totals are worked out during a run, so a new setting shows only after a
    // cycle.
    RunCycles(1);
    EXPECT_EQ(DownloadList.m_transferLimit, c.each);
    EXPECT_EQ(DownloadList.m_downloadingTransfers, 2u);
    EXPECT_EQ(DownloadList.m_downloadSpeed, 300u);
  }
}

TEST_F(Lifecycle, KickStartConnectsEverySourceWhenNoTransferRuns) {
  netseam::SetNetworkRunning(true);
  Settings.Torrent.PeerExchangePeriod = 10;
  std::vector<FakeTransfer*> made;
  // Remembers each transfer the download asks for, so the size of made is the number of sources
  // dialled.
  netseam::SetTransferFactory([&](CDownload&, CPeerSource&) {
    made.push_back(new FakeTransfer);
    return made.back();
  });
  CDownload* d = AddNew();
  ASSERT_TRUE(WaitReady(d));
  CPeerSource *normal, *incoming, *farAhead, *soon;
  {
    Locked hold;
    d->AddPeerSource(normal = NewSource(1));
    d->AddPeerSource(incoming = NewSource(2, true));
    d->AddPeerSource(farAhead = NewSource(3));
    d->AddPeerSource(soon = NewSource(4));
    uint32_t now = platform::TickCount();
    // With an exchange period of 10 minutes these two fall on either side of the line: 11 minutes
    // ahead is dropped, 9 minutes ahead is kept but not dialled yet.
    farAhead->m_retryTime = now + 11 * 60000;
    soon->m_retryTime = now + 9 * 60000;
    d->RunTick();
    EXPECT_EQ(d->GetSourceCount(), 3u) << "the source not due for more than 10 minutes is dropped";
    // Asked by URL, because the source has left the download and its pointer should no longer be
    // used.
    EXPECT_FALSE(d->IsFailedURL("btc://10.0.0.3:6881//X/")) << "dropped without blame";
    EXPECT_NE(normal->m_transfer, nullptr);
    EXPECT_EQ(soon->m_transfer, nullptr) << "it waits for its retry time";
    EXPECT_EQ(incoming->m_transfer, nullptr) << "never dialled";
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->initiated, 1);
    d->RunTick();
    EXPECT_EQ(made.size(), 1u) << "a transfer exists: no second kick-start";

    // With no transfer left, the next kick-start dials the waiting source once its time came.
    platform::ShiftTickCount(9 * 60000 + 1);
    normal->m_transfer->Close(2);
    ASSERT_FALSE(d->HasTransfers());
    d->RunTick();
    EXPECT_NE(soon->m_transfer, nullptr);
    EXPECT_EQ(normal->m_transfer, nullptr) << "closed just now: it waits too";
  }
}

TEST_F(Lifecycle, SetSeedingTurnsANewDownloadIntoASeed) {
  std::vector<TrackerEvent> events;
  SetTrackerEventHook([&](CDownload&, TrackerEvent e) { events.push_back(e); });
  // 5000 bytes make five pieces, four of 1024 and one of 904, which is the 5 expected below.
  CDownload* running = AddNew(5000);
  ASSERT_TRUE(WaitReady(running));
  Locked hold;  // as the seeding worker does: add and switch in one hold
  CDownload* fresh = AddNew(5000);
  EXPECT_FALSE(running->SetSeeding(m_root.File("x"))) << "its data file is open";
  EXPECT_FALSE(fresh->SetSeeding("")) << "the path it already has";
  // Index 1 is the torrent of fresh; index 0 belongs to running.
  WriteBytes(m_root.File("seed.bin"), m_torrents[1]->Content());
  ASSERT_TRUE(fresh->SetSeeding(m_root.File("seed.bin")));
  EXPECT_TRUE(fresh->IsCompleted());
  EXPECT_TRUE(fresh->IsFinished());
  EXPECT_TRUE(fresh->m_seeding);
  EXPECT_TRUE(fresh->m_trackerStarted);
  EXPECT_EQ(fresh->m_verifiedPieces, 5);
  EXPECT_EQ(fresh->PieceStates(), std::vector<uint8_t>(5, kPieceVerified));
  // The whole test has seen one event, the Started that fresh sent on becoming a seed. No
  // Completed is announced, since nothing was downloaded.
  EXPECT_EQ(events, std::vector<TrackerEvent>{TrackerEvent::Started});
  EXPECT_FALSE(fresh->SetSeeding(m_root.File("other"))) << "already finished";
  fresh->VerifyStep(true);
  EXPECT_EQ(fresh->m_verifyPiece, -1) << "nothing left to check";
  // Returns true although no file is written: for a seed, having nothing to store is not a
  // failure.
  EXPECT_TRUE(fresh->SaveState(false));
  EXPECT_FALSE(platform::FileExists(m_root.File("seed.bin.wd"))) << "seeds are not stored";
}

TEST_F(Lifecycle, MoveFailureLeavesAFileErrorAndResumeRetriesTheMove) {
  CDownload* d = AddNew();
  ASSERT_TRUE(WaitReady(d));
  platform::DeleteFile(DownloadPath());
  // Clears the folder out of the way so that a plain file can take its path, which leaves the
  // finished data nowhere to be moved to.
  std::filesystem::remove_all(DownloadPath());
  WriteBytes(DownloadPath(), "a file where the folder should be");
  FeedAll(d, m_torrents.back()->Content(), 1024);
  // The pause is the sign that the move failed. By then the pieces are all verified, so the
  // download is finished, but it isn't completed until its file has been moved.
  ASSERT_TRUE(RunUntil([&] { return d->IsPaused(); }));
  {
    Locked hold;
    EXPECT_TRUE(d->IsFinished());
    EXPECT_FALSE(d->IsCompleted());
    EXPECT_EQ(m_log.Count("Download can't move from D0 to " + DownloadPath() + "."), 1u);
    EXPECT_EQ(m_log.Count("Download paused for D0."), 1u);
  }
  // Removes the obstacle but doesn't make the folder again, so the retried move also has to cope
  // with a missing folder.
  platform::DeleteFile(DownloadPath());
  {
    Locked hold;
    d->Resume();
  }
  ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
  EXPECT_EQ(ReadBytes(DownloadPath() + "/D0"), m_torrents.back()->Content());
}

TEST_F(Lifecycle, DataFileCreationTriesOtherNamesAndChecksSpace) {
  CDownload* d = AddNew();
  // The generated name is taken by a folder: the next candidate gets ".x" and a number.
  std::string generated;
  {
    Locked hold;
    // Run by hand only to learn which name the download would choose. The path is then cleared, so
    // that the normal start has to choose it again and meets the folder created there.
    d->GenerateDataPath();
    generated = d->m_dataPath;
    d->m_dataPath.clear();
  }
  ASSERT_TRUE(platform::CreateFolders(generated));
  ASSERT_TRUE(WaitReady(d));
  {
    Locked hold;
    std::smatch m;
    // The inner replace puts a backslash before each regex special character, so "a.b" becomes
    // "a\.b" and the generated path matches literally. The group then captures the number behind
    // ".x".
    ASSERT_TRUE(std::regex_match(d->m_dataPath, m, std::regex(std::regex_replace(generated, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + R"(\.x(\d+))")))
        << d->m_dataPath;
    EXPECT_LT(std::stoi(m[1]), 128);
  }
  EXPECT_EQ(m_log.Count("Unable to create local file \"" + generated + "\" for download, aborting."), 1u);

  EXPECT_TRUE(DownloadList.HasEnoughSpace(1000));
  EXPECT_FALSE(DownloadList.HasEnoughSpace(1ull << 62));
  // A torrent larger than any disk: refused with a message and a file error.
  CTorrentMeta huge;
  // Filled in by hand, as no test could generate content of this size. With pieces of 2^31 bytes,
  // 2^52 bytes need only 2^21 = 2097152 pieces, which keeps the hash table at about 40 million
  // entries.
  huge.m_valid = true;
  huge.m_infoHash[0] = 0x77;
  huge.m_pieceLength = 0x80000000u;
  huge.m_totalSize = 1ull << 52;
  huge.m_pieceCount = static_cast<uint32_t>(huge.m_totalSize / huge.m_pieceLength);
  huge.m_pieceHashes.assign(size_t{huge.m_pieceCount} * 20, 0);
  huge.m_name = "huge";
  huge.m_files.push_back(CTorrentFile{});
  huge.m_files[0].m_path = "huge";
  huge.m_files[0].m_size = huge.m_totalSize;
  CDownload* big = DownloadList.AddDownload(CDownloadRequest::FromTorrent(huge));
  ASSERT_TRUE(RunUntil([&] { return big->IsPaused(); }));
  EXPECT_EQ(m_log.Count("Insufficient disk space to download \"huge\""), 1u);
}

TEST_F(Lifecycle, AnUnusableFolderIsReportedWithTheSystemsReason) {
  // Kept to be put back at the end, because Settings is global and each case overwrites both
  // paths.
  const std::string temp = TempPath(), downloads = DownloadPath();
  const std::string file = m_root.File("plain-file");
  testing_support::WriteBytes(file, "x");
  struct Case {
    const char* what;
    std::string tempPath, downloadPath, logged, reason;
  } cases[] = {
      {"the temporary folder is a file", file, downloads, "Can't use the temporary folder \"" + file + "\"",
       "Not a directory"},
      {"the download folder lies inside a file", temp, file + "/sub",
       "Can't use the download folder \"" + file + "/sub\"", "Not a directory"},
  };
  for (const Case& c : cases) {
    Settings.General.TempPath = c.tempPath;
    Settings.General.DownloadPath = c.downloadPath;
    CDownload* d = AddNew();
    ASSERT_TRUE(RunUntil([&] { return d->IsPaused(); })) << c.what;
    {
      Locked hold;
      EXPECT_TRUE(d->m_fileError) << c.what;
      EXPECT_EQ(d->m_fileErrorText, c.reason) << c.what;
    }
    // The name is asked from the download because every case adds a new one: D0 first, then D1.
    EXPECT_EQ(m_log.Count(c.logged + " for \"" + d->GetDisplayName() + "\": " + c.reason + "."), 1u) << c.what;
    // An unusable folder must not be mistaken for a full disk.
    EXPECT_EQ(m_log.Count("Insufficient disk space"), 0u) << c.what;
    Locked hold;
    d->Remove(false);
  }
  Settings.General.TempPath = temp;
  Settings.General.DownloadPath = downloads;
}

TEST_F(Lifecycle, PieceStatesFollowTheArrivingBlocks) {
  CDownload* d = AddNew(10 * 1024);
  // Held to the end, so that no run can check or change pieces while their states are set by hand.
  Locked hold;
  // Only a partial piece moves on to received, which takes 1 from one counter and adds 1 to the
  // other. A final block in state none changes nothing here; the next test covers that piece. The
  // value 7 is no named state: it counts as new data, and a final block adds to the received count
  // without taking from the partial one.
  struct Case { uint8_t from; bool final; uint8_t to; int partialDelta; int receivedDelta; } cases[] = {
      {kPieceNone, false, kPiecePartial, 1, 0},    {kPieceNone, true, kPieceNone, 0, 0},
      {kPieceFailed, false, kPieceFailed, 0, 0},   {kPieceFailed, true, kPieceFailed, 0, 0},
      {kPieceVerified, false, kPieceVerified, 0, 0}, {kPieceVerified, true, kPieceVerified, 0, 0},
      {kPiecePartial, false, kPiecePartial, 0, 0}, {kPiecePartial, true, kPieceReceived, -1, 1},
      {kPieceReceived, false, kPieceReceived, 0, 0}, {kPieceReceived, true, kPieceReceived, 0, 0},
      {7, false, kPiecePartial, 1, 0},             {7, true, kPieceReceived, 0, 1},
  };
  for (const Case& c : cases) {
    // Writes the state behind the counters' back, so the counters no longer match the states and
    // only their differences are compared.
    const_cast<std::vector<uint8_t>&>(d->PieceStates())[3] = c.from;
    int partial = d->m_piecesPartial, received = d->m_piecesReceived;
    if (c.final)
      d->NoteFinalBlock(3);
    else
      d->NotePartialBlock(3);
    EXPECT_EQ(d->GetPieceState(3), c.to) << int(c.from) << (c.final ? " final" : " partial");
    EXPECT_EQ(d->m_piecesPartial - partial, c.partialDelta);
    EXPECT_EQ(d->m_piecesReceived - received, c.receivedDelta);
  }
  d->NotePartialBlock(10);  // beyond the last piece: ignored
  d->NoteFinalBlock(99);
}

TEST_F(Lifecycle, SingleBlockPieceIsCheckedFromStateNone) {
  CDownload* d = AddNew(1024 * 3);
  ASSERT_TRUE(WaitReady(d));
  // Bytes 1024 to 2047 are the whole of piece 1, so Feed reports a final block with no partial one
  // before it.
  ASSERT_TRUE(Feed(d, 1024, std::string_view(m_torrents.back()->Content()).substr(1024, 1024)));
  std::vector<uint8_t> bits;
  {
    Locked hold;
    EXPECT_EQ(d->GetPieceState(1), kPieceNone) << "its first block is its final one";
    EXPECT_FALSE(d->BuildBitfield(bits)) << "nothing verified: no bitfield";
    EXPECT_TRUE(bits.empty());
  }
  ASSERT_TRUE(RunUntil([&] { return d->GetPieceState(1) == kPieceVerified; }));
  Locked hold;
  EXPECT_EQ(d->m_verifiedPieces, 1);
  ASSERT_TRUE(d->BuildBitfield(bits));
  // The first piece is the highest bit, so piece 1 gives 0x80 >> 1 = 0x40. Three pieces fit in one
  // byte and its unused low bits stay zero.
  EXPECT_EQ(bits, std::vector<uint8_t>{0x40});
  EXPECT_EQ(d->GetPieceState(0), kPieceNone);
  EXPECT_EQ(d->GetPieceState(2), kPieceNone);
}
