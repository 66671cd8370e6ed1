// The transfer lock's rules: which threads count as holding a no-wait lock, and (in builds with
// the checks) that a function needing the lock, or a wait for a thread under it, stops the
// program at once instead of deadlocking later.
#include <gtest/gtest.h>

#include <thread>

#include "net/TransferLock.h"
#include "platform/Locks.h"
#include "platform/WorkerThread.h"

TEST(LockRules, OnlyTheHolderOfANoWaitLockMayNotWait) {
  platform::RecursiveTimedLock plain;
  platform::RecursiveTimedLock noWait(true);
  EXPECT_FALSE(platform::HoldsNoWaitLock());

  plain.lock();
  EXPECT_FALSE(platform::HoldsNoWaitLock()) << "an ordinary lock allows waits";
  plain.unlock();

  noWait.lock();
  ASSERT_TRUE(noWait.try_lock_for_ms(0));  // again, recursively
  EXPECT_TRUE(platform::HoldsNoWaitLock());
  bool otherThreadHolds = true;
  std::thread([&] { otherThreadHolds = platform::HoldsNoWaitLock(); }).join();
  EXPECT_FALSE(otherThreadHolds) << "only the holder's thread counts";
  noWait.unlock();
  EXPECT_TRUE(platform::HoldsNoWaitLock()) << "still held once";
  noWait.unlock();
  EXPECT_FALSE(platform::HoldsNoWaitLock());

  // Taken by a timed hold and given back, the count returns to nothing as well.
  {
    platform::TimedHold hold(TransferLock(), 100);
    ASSERT_TRUE(static_cast<bool>(hold));
    EXPECT_TRUE(platform::HoldsNoWaitLock());
  }
  EXPECT_FALSE(platform::HoldsNoWaitLock());
}

#if defined(BRINDLE_LOCK_CHECKS)
TEST(LockRulesDeathTest, BrokenRulesStopTheProgramWhereTheyAreBroken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(BRINDLE_CHECK_TRANSFER_LOCK(), "lock rule broken: the caller holds the transfer lock");
  EXPECT_DEATH(
      {
        platform::WorkerThread worker;
        worker.Start([] {});
        platform::TimedHold hold(TransferLock());
        worker.WaitOrAbandon(10);
      },
      "lock rule broken: no thread is waited for while the transfer lock is held");
  // Held, the lock passes; without it, a wait passes.
  {
    platform::TimedHold hold(TransferLock());
    BRINDLE_CHECK_TRANSFER_LOCK();
  }
  platform::WorkerThread worker;
  worker.Start([] {});
  EXPECT_TRUE(worker.WaitOrAbandon(10));
}
#endif
