// Work handed to the window thread: it runs there, in the order posted from every thread, and
// keeps that order when a piece of work opens a modal loop.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <QEventLoop>
#include <QObject>
#include <QTest>

#include "ui/WindowQueue.h"

TEST(WindowQueue, RunsPostedWorkOnTheOwnersThreadInOrder) {
  QObject owner;
  auto* queue = new CWindowQueue(&owner);
  const std::thread::id windowThread = std::this_thread::get_id();
  std::vector<int> ran;
  bool offThread = false;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i)
      queue->Post([&, i] {
        offThread = offThread || std::this_thread::get_id() != windowThread;
        ran.push_back(i);
      });
  });
  worker.join();
  queue->Post([&] { ran.push_back(100); });
  EXPECT_TRUE(ran.empty()) << "queued, never run on the posting thread";
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 101; }, 5000));
  EXPECT_FALSE(offThread);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(ran[i], i);
}

TEST(WindowQueue, WorkThatOpensAModalLoopStillSeesTheRestDeliveredInOrder) {
  QObject owner;
  auto* queue = new CWindowQueue(&owner);
  std::vector<std::string> ran;
  QEventLoop modal;
  queue->Post([&] {
    ran.push_back("first opens");
    // As a message box does: the window thread keeps handling events until it is closed.
    queue->Post([&] {
      ran.push_back("posted while open");
      modal.quit();
    });
    modal.exec();
    ran.push_back("first closes");
  });
  queue->Post([&] { ran.push_back("second"); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 4; }, 5000));
  EXPECT_EQ(ran, (std::vector<std::string>{"first opens", "second", "posted while open", "first closes"}));
}

TEST(WindowQueue, WorkStillQueuedWhenTheOwnerGoesIsDropped) {
  bool ran = false;
  {
    QObject owner;
    auto* queue = new CWindowQueue(&owner);
    queue->Post([&] { ran = true; });
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}
