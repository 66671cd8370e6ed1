#include <gtest/gtest.h>

#include <unistd.h>

#include "TestRoot.h"
#include "platform/SingleInstance.h"

using platform::SingleInstance;

TEST(SingleInstance, SecondCopyHandsItsCommandLineToTheFirst) {
  testing_support::TestRoot root;
  SingleInstance first(root.Path());
  ASSERT_TRUE(first.BecomeFirst());

  SingleInstance second(root.Path() + "/./");  // the same root written differently
  EXPECT_FALSE(second.BecomeFirst());
  ASSERT_TRUE(second.SendToFirst({"--headless", "/tmp/a b.torrent", ""}));

  std::vector<std::vector<std::string>> got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = first.Receive();
    if (got.empty()) usleep(10000);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"--headless", "/tmp/a b.torrent", ""}));
}

TEST(SingleInstance, RootsAreIndependentAndNameIsFreedOnExit) {
  testing_support::TestRoot a;
  testing_support::TestRoot b;
  {
    SingleInstance first(a.Path());
    ASSERT_TRUE(first.BecomeFirst());
    SingleInstance other(b.Path());
    EXPECT_TRUE(other.BecomeFirst());
    EXPECT_NE(first.Name(), other.Name());
  }
  SingleInstance again(a.Path());
  EXPECT_FALSE(again.SendToFirst({"x"}));
  EXPECT_TRUE(again.BecomeFirst());
}
