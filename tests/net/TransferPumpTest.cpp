// The transfer pump's thread: its turns, when it starts and ends, and how a pass walks the links.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "LoopbackSupport.h"
#include "TestRoot.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "net/TransferPump.h"

using namespace loopback;

namespace {

// Counts the turns and checks that each one runs with the lock as promised.
struct TurnProbe {
  std::atomic<size_t> downloads{0};
  std::atomic<int> downloadTurns{0}, uploadTurns{0}, commitTurns{0}, resets{0};
  std::atomic<int> lockMistakes{0};

  CTransferPump::Turns Turns() {
    CTransferPump::Turns turns;
    turns.downloadCount = [this] {
      if (!TransferLock().HeldByMe()) ++lockMistakes;
      return downloads.load();
    };
    turns.downloads = [this] {
      if (TransferLock().HeldByMe()) ++lockMistakes;
      ++downloadTurns;
    };
    turns.uploads = [this] {
      if (!TransferLock().HeldByMe()) ++lockMistakes;
      ++uploadTurns;
    };
    turns.commit = [this] {
      if (TransferLock().HeldByMe()) ++lockMistakes;
      ++commitTurns;
    };
    turns.resetStatistics = [this] {
      if (!TransferLock().HeldByMe()) ++lockMistakes;
      ++resets;
    };
    return turns;
  }
};

bool WaitForPump(bool running, int ms = 3000) {
  for (int waited = 0; waited <= ms; waited += 10) {
    if (TransferPump().IsRunning() == running) return true;
    platform::SleepMs(10);
  }
  return false;
}

class TransferPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransferPump().Stop();
    ASSERT_TRUE(TransferPump().SetTurns(m_turns.Turns()));
  }
  void TearDown() override {
    TransferPump().Stop();
    TransferPump().SetTurns({});
  }

  testing_support::TestRoot m_root;
  TurnProbe m_turns;
};

} // namespace

TEST_F(TransferPumpTest, RunsWhileLinksOrDownloadsExistAndEndsWhenIdle) {
  EXPECT_FALSE(TransferPump().Start()) << "nothing to do";
  EXPECT_FALSE(TransferPump().IsRunning());

  // Downloads keep it running and get their turns.
  m_turns.downloads = 1;
  EXPECT_TRUE(TransferPump().Start());
  EXPECT_TRUE(TransferPump().Start()) << "already running";
  ASSERT_TRUE(WaitUntil([&] { return m_turns.downloadTurns >= 3 && m_turns.commitTurns >= 3; }));
  EXPECT_GE(m_turns.uploadTurns, 3);
  m_turns.downloads = 0;
  ASSERT_TRUE(WaitForPump(false)) << "no links, no downloads: it ends by itself";
  EXPECT_GE(m_turns.resets, 1) << "an ending thread clears the traffic statistics";

  // A link that connects starts it again; the last link closing ends it again.
  Listener listener;
  CProbeLink link;
  {
    platform::TimedHold hold(TransferLock());
    ASSERT_TRUE(link.ConnectTo(Address("127.0.0.1"), listener.Port()));
    EXPECT_EQ(TransferPump().LinkCount(), 1u);
    TransferPump().Add(&link);
    EXPECT_EQ(TransferPump().LinkCount(), 1u) << "a second Add does not register twice";
  }
  EXPECT_TRUE(TransferPump().IsRunning());
  int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitUntil([&] { return link.m_connected && link.runs > 0; }));
  {
    platform::TimedHold hold(TransferLock());
    link.Close();
    EXPECT_EQ(TransferPump().LinkCount(), 0u);
  }
  ASSERT_TRUE(WaitForPump(false));
  {
    platform::TimedHold hold(TransferLock());
    ASSERT_TRUE(link.ConnectTo(Address("127.0.0.1"), listener.Port()));
  }
  EXPECT_TRUE(TransferPump().IsRunning());
  ASSERT_TRUE(WaitUntil([&] { return link.m_connected; }));
  EXPECT_EQ(m_turns.lockMistakes, 0);
  ::close(fd);
}

TEST_F(TransferPumpTest, StartingAgainJustAsTheThreadFindsItselfIdleKeepsItRunning) {
  // Repeatedly let the thread reach its idle end and start it right then; whichever way each
  // race goes, it must end up running and servicing.
  for (int round = 0; round < 50; ++round) {
    m_turns.downloads = 1;
    ASSERT_TRUE(TransferPump().Start());
    int turns = m_turns.downloadTurns;
    ASSERT_TRUE(WaitUntil([&] { return m_turns.downloadTurns > turns; }));
    m_turns.downloads = 0;
    platform::SleepMs(round % 5 * 15);
    m_turns.downloads = 1;
    ASSERT_TRUE(TransferPump().Start());
    turns = m_turns.downloadTurns;
    ASSERT_TRUE(WaitUntil([&] { return m_turns.downloadTurns > turns; }, 2000)) << "round " << round;
    ASSERT_TRUE(TransferPump().IsRunning());
  }
}

TEST_F(TransferPumpTest, StopEndsTheThreadAndClearsTheStatistics) {
  m_turns.downloads = 1;
  ASSERT_TRUE(TransferPump().Start());
  ASSERT_TRUE(WaitUntil([&] { return m_turns.commitTurns > 0; }));
  int resets = m_turns.resets;
  uint32_t started = platform::TickCount();
  TransferPump().Stop();
  EXPECT_LT(platform::TickCount() - started, 1000u);
  EXPECT_FALSE(TransferPump().IsRunning());
  EXPECT_EQ(m_turns.resets, resets + 1);
  int turns = m_turns.downloadTurns;
  platform::SleepMs(150);
  EXPECT_EQ(m_turns.downloadTurns, turns) << "stopped, although downloads remain";
  EXPECT_TRUE(TransferPump().Start()) << "and it can start again";
}

// A new thread runs its first cycle at once (not after a wait for socket events), and Stop joins the
// thread as soon as it has left (not at the next of 100 ms looks). Best of a few rounds, so that a
// busy machine does not decide the outcome.
TEST_F(TransferPumpTest, ANewThreadCyclesAtOnceAndStopReturnsAsSoonAsItEnds) {
  using Clock = std::chrono::steady_clock;
  auto firstCycle = Clock::duration::max(), stop = Clock::duration::max();
  for (int round = 0; round < 5; ++round) {
    m_turns.downloads = 1;
    const int turns = m_turns.downloadTurns;
    auto started = Clock::now();
    ASSERT_TRUE(TransferPump().Start());
    ASSERT_TRUE(WaitUntil([&] { return m_turns.downloadTurns > turns; }));
    firstCycle = std::min(firstCycle, Clock::now() - started);
    started = Clock::now();
    TransferPump().Stop();
    stop = std::min(stop, Clock::now() - started);
    EXPECT_FALSE(TransferPump().IsRunning());
  }
  EXPECT_LT(firstCycle, std::chrono::milliseconds(CTransferPump::kWaitMs * 4 / 5));
  EXPECT_LT(stop, std::chrono::milliseconds(60));
}

TEST_F(TransferPumpTest, AThreadThatDoesNotStopIsAbandonedWithAWarning) {
  testing_support::LogCapture sink;

  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::atomic<bool> stuck{false};
  std::atomic<int> turnsAfterRelease{0};
  CTransferPump::Turns turns = m_turns.Turns();
  turns.downloads = [&] {
    if (release) {
      ++turnsAfterRelease;
      return;
    }
    std::unique_lock<std::mutex> guard(lock);
    stuck = true;
    released.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
  };
  TransferPump().Stop();
  ASSERT_TRUE(TransferPump().SetTurns(turns));
  m_turns.downloads = 1;
  ASSERT_TRUE(TransferPump().Start());
  ASSERT_TRUE(WaitUntil([&] { return stuck.load(); }));
  int commits = m_turns.commitTurns;

  uint32_t started = platform::TickCount();
  TransferPump().Stop();  // 40 polls, 100 ms apart
  uint32_t took = platform::TickCount() - started;
  EXPECT_GE(took, 4000u);
  EXPECT_LT(took, 6000u);
  EXPECT_TRUE(sink.Saw("WARNING: Terminating CTransferPump thread."));
  EXPECT_FALSE(TransferPump().IsRunning());

  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  released.notify_all();
  platform::SleepMs(300);
  EXPECT_EQ(turnsAfterRelease, 0) << "the abandoned thread runs no further turn";
  EXPECT_EQ(m_turns.commitTurns, commits);
}

TEST_F(TransferPumpTest, APassServicesEveryLinkOnceWhateverTheLinksDoToEachOther) {
  Listener listener(64);
  std::vector<int> peers;
  std::vector<std::unique_ptr<CProbeLink>> links;
  std::vector<int> order;  // link numbers in the order their OnRun ran
  for (int i = 0; i < 5; ++i) {
    links.push_back(std::make_unique<CProbeLink>());
    platform::TimedHold hold(TransferLock());
    ASSERT_TRUE(links.back()->ConnectTo(Address("127.0.0.1"), listener.Port()));
  }
  for (int i = 0; i < 5; ++i) {
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& l : links)
      if (!l->m_connected) return false;
    return true;
  }));

  // Link 1 destroys itself inside its own pass; afterwards link 3 closes link 0, which stands
  // before it in the list.
  CProbeLink* self = links[1].release();
  bool oneGone = false;
  int closedAt = -1;
  {
    platform::TimedHold hold(TransferLock());
    for (int i = 0; i < 5; ++i) {
      CProbeLink* link = i == 1 ? self : links[i].get();
      link->onRun = [&, i, link](CProbeLink&) {
        order.push_back(i);
        if (i == 1) {
          oneGone = true;
          delete link;
          return false;
        }
        if (i == 3 && oneGone && closedAt < 0) {
          closedAt = static_cast<int>(order.size());
          links[0]->Close();
        }
        return true;
      };
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return closedAt >= 0 && order.size() >= static_cast<size_t>(closedAt) + 9; }));
  platform::TimedHold hold(TransferLock());
  EXPECT_EQ(TransferPump().LinkCount(), 3u);
  // The pass that lost links 1 and 0 still reached link 4, and later passes see 2, 3, 4 once each.
  ASSERT_GE(order.size(), static_cast<size_t>(closedAt) + 7);
  EXPECT_EQ(order[closedAt], 4);
  for (size_t k = closedAt + 1; k + 3 <= order.size(); k += 3) {
    EXPECT_EQ(order[k], 2);
    EXPECT_EQ(order[k + 1], 3);
    EXPECT_EQ(order[k + 2], 4);
  }
  for (auto& l : links)
    if (l) l->onRun = nullptr;
  for (int fd : peers) ::close(fd);
  EXPECT_EQ(std::count(order.begin() + closedAt, order.end(), 0), 0);
}
