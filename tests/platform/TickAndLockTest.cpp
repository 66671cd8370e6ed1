#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Locks.h"
#include "platform/Tick.h"
#include "platform/WorkerThread.h"

using namespace platform;

TEST(Tick, ComparisonsSurviveTheWrap) {
  EXPECT_TRUE(TickReached(5, 0xFFFFFFF0u));   // 21 ms after a time just before the wrap
  EXPECT_FALSE(TickReached(0xFFFFFFF0u, 5));
  EXPECT_TRUE(TickReached(100, 100));
  EXPECT_EQ(TickElapsed(5, 0xFFFFFFF0u), 21u);

  uint32_t before = TickCount();
  ShiftTickCount(int64_t(1) << 32);  // a whole wrap: the same tick again
  ShiftTickCount(-(int64_t(1) << 32));
  ShiftTickCount(60000);
  uint32_t after = TickCount();
  ShiftTickCount(-60000);
  EXPECT_GE(after - before, 60000u);
  EXPECT_LT(after - before, 70000u);
}

TEST(RecursiveTimedLock, ReentrantWithDepthAndTimedFromOtherThreads) {
  RecursiveTimedLock lock;
  EXPECT_EQ(lock.Depth(), 0);
  lock.lock();
  ASSERT_TRUE(lock.try_lock_for_ms(0));
  EXPECT_EQ(lock.Depth(), 2);

  std::atomic<int> otherDepth{-1};
  std::atomic<bool> otherGot{true};
  std::thread t([&] {
    otherDepth = lock.Depth();
    otherGot = lock.try_lock_for_ms(20);
  });
  t.join();
  EXPECT_EQ(otherDepth, 0);
  EXPECT_FALSE(otherGot);

  lock.unlock();
  lock.unlock();
  EXPECT_EQ(lock.Depth(), 0);
  std::thread t2([&] {
    otherGot = lock.try_lock_for_ms(20);
    if (otherGot) lock.unlock();
  });
  t2.join();
  EXPECT_TRUE(otherGot);
}

TEST(AutoResetEvent, ASetWakesOneWaitAndResets) {
  AutoResetEvent ev;
  EXPECT_FALSE(ev.Wait(0));
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0));
  std::thread t([&] { ev.Set(); });
  EXPECT_TRUE(ev.Wait(5000));
  t.join();
}

// The wait ends when the thread does, not at the next of 100 ms looks: a thread ending a few
// milliseconds into the wait is joined long before the first look would have come. Best of a few
// rounds, so that a busy machine does not decide the outcome.
TEST(WorkerThread, WaitReturnsAsSoonAsTheThreadEnds) {
  auto best = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 5; ++round) {
    WorkerThread worker;
    ASSERT_TRUE(worker.Start([] { SleepMs(5); }));
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(worker.WaitOrAbandon(50));
    best = std::min(best, std::chrono::steady_clock::now() - started);
    EXPECT_FALSE(worker.IsRunning());
  }
  EXPECT_LT(best, std::chrono::milliseconds(60));
}

TEST(WorkerThread, WaitJoinsAFinishedThreadAndAbandonsAStuckOne) {
  WorkerThread quick;
  ASSERT_TRUE(quick.Start([] {}));
  EXPECT_TRUE(quick.WaitOrAbandon(10));
  EXPECT_FALSE(quick.IsRunning());

  auto release = std::make_shared<std::atomic<bool>>(false);
  WorkerThread stuck;
  ASSERT_TRUE(stuck.Start([release] {
    for (int i = 0; i < 500 && !release->load(); ++i) SleepMs(10);
  }));
  EXPECT_FALSE(stuck.Start([] {}));  // one at a time
  EXPECT_FALSE(stuck.WaitOrAbandon(1));
  release->store(true);
}
