#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>

#include "ChildProcess.h"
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

namespace {

using testing_support::ChildProcess;

// Runs the socket peer as the user nobody; skipped where this test cannot change users.
bool CanRunAsNobody() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

std::vector<std::string> AsNobody(std::vector<std::string> args) {
  std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", SINGLE_INSTANCE_PEER};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Receive() until something arrives or the time is up.
std::vector<std::vector<std::string>> ReceiveWithin(SingleInstance& first, int ms) {
  std::vector<std::vector<std::string>> got;
  for (int waited = 0; waited < ms && got.empty(); waited += 10) {
    got = first.Receive();
    if (got.empty()) usleep(10000);
  }
  return got;
}

} // namespace

TEST(SingleInstance, OnlyProcessesOfTheSameUserHandOver) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run a second user";
  testing_support::TestRoot root;
  SingleInstance first(root.Path());
  ASSERT_TRUE(first.BecomeFirst());

  // Another user's copy of the program names another socket: it never reaches ours.
  ChildProcess theirs("/usr/bin/setpriv", AsNobody({"send", root.Path(), "/tmp/theirs.torrent"}), root.Path());
  EXPECT_EQ(theirs.Wait(10000), 1) << theirs.Stderr();
  // A hostile process that writes to our socket directly is not listened to.
  ChildProcess hostile("/usr/bin/setpriv", AsNobody({"raw", first.Name(), "/etc/shadow"}), root.Path());
  EXPECT_EQ(hostile.Wait(10000), 0) << hostile.Stderr();
  EXPECT_TRUE(ReceiveWithin(first, 300).empty());
  // The same message from our own user arrives.
  ChildProcess ours(SINGLE_INSTANCE_PEER, {"raw", first.Name(), "/tmp/ours.torrent"}, root.Path());
  EXPECT_EQ(ours.Wait(10000), 0);
  EXPECT_EQ(ReceiveWithin(first, 5000), (std::vector<std::vector<std::string>>{{"/tmp/ours.torrent"}}));
}

TEST(SingleInstance, ACopyNeverHandsOverToAnotherUsersListener) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run a second user";
  testing_support::TestRoot root;
  SingleInstance mine(root.Path());
  // Another user takes our name first.
  ChildProcess squatter("/usr/bin/setpriv", AsNobody({"listen", mine.Name(), "10000"}), root.Path());
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    listening = squatter.Stdout().find("listening") != std::string::npos;
    if (!listening) usleep(10000);
  }
  ASSERT_TRUE(listening) << squatter.Stderr();
  EXPECT_FALSE(mine.BecomeFirst());
  EXPECT_FALSE(mine.SendToFirst({"/tmp/secret.torrent"})) << "the listener is not ours";
  EXPECT_EQ(squatter.Wait(10000), 0);
  EXPECT_NE(squatter.Stdout().find("received 0 bytes"), std::string::npos) << squatter.Stdout();
}

TEST(SingleInstance, ASilentSenderDoesNotHoldUpTheOthers) {
  testing_support::TestRoot root;
  SingleInstance first(root.Path());
  ASSERT_TRUE(first.BecomeFirst());
  // Connected, and says nothing.
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, first.Name().data(), first.Name().size());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + first.Name().size())),
            0);
  SingleInstance second(root.Path());
  ASSERT_TRUE(second.SendToFirst({"/tmp/a.torrent"}));
  // One call takes what is complete and leaves the silent one waiting: it never blocks on it.
  const auto started = std::chrono::steady_clock::now();
  auto got = first.Receive();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"/tmp/a.torrent"}}));
  EXPECT_LT(took, std::chrono::milliseconds(500)) << "no waiting for the silent sender";
  // When it speaks up at last, its message is taken too.
  ASSERT_EQ(::send(silent, "late", 5, MSG_NOSIGNAL), 5);
  ::close(silent);
  EXPECT_EQ(ReceiveWithin(first, 5000), (std::vector<std::vector<std::string>>{{"late"}}));
}
