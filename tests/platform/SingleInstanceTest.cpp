#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>

#include "ChildProcess.h"
#include "TestRoot.h"
#include "platform/SingleInstance.h"

using platform::SingleInstance;
using testing_support::ChildProcess;

namespace {

const uid_t kNobody = 65534;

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

bool WaitForStdout(const ChildProcess& p, const std::string& text, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (p.Stdout().find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool IsSocket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// A socket bound at path and closed again, as a copy that crashed leaves it.
void LeaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// A runtime folder of our own inside the test's root, as $XDG_RUNTIME_DIR is.
SingleInstance::Places RuntimeIn(const testing_support::TestRoot& root) {
  SingleInstance::Places places;
  places.runtime = root.File("run");
  places.temp = root.File("tmp");
  ::mkdir(places.runtime.c_str(), 0700);
  ::mkdir(places.temp.c_str(), 0700);
  return places;
}

// The first copy takes what a second one sends.
void ExpectHandOver(SingleInstance& first, const std::string& root, const SingleInstance::Places& places) {
  SingleInstance second(root, places);
  EXPECT_FALSE(second.BecomeFirst());
  EXPECT_TRUE(second.Error().empty()) << second.Error();
  ASSERT_TRUE(second.SendToFirst({"/tmp/a b.torrent", ""}));
  EXPECT_EQ(ReceiveWithin(first, 5000), (std::vector<std::vector<std::string>>{{"/tmp/a b.torrent", ""}}));
}

} // namespace

TEST(SingleInstance, SecondCopyHandsItsCommandLineToTheFirstThroughAPrivateSocket) {
  testing_support::TestRoot root;
  const SingleInstance::Places places = RuntimeIn(root);
  SingleInstance first(root.Path(), places);
  ASSERT_TRUE(first.BecomeFirst());
  // A socket file in a folder of ours that only we may enter: nobody else can take its name.
  EXPECT_EQ(first.SocketPath(), first.SocketPaths().front());
  EXPECT_EQ(FolderOf(first.SocketPath()), places.runtime + "/brindle");
  EXPECT_EQ(ModeOf(FolderOf(first.SocketPath())), 0700u);
  EXPECT_TRUE(IsSocket(first.SocketPath()));
  EXPECT_EQ(ModeOf(root.File(SingleInstance::kLockFileName)), 0600u);
  // The same root written differently is the same root.
  ExpectHandOver(first, root.Path() + "/./", places);
}

TEST(SingleInstance, RootsAreIndependentAndTheSocketGoesWithTheCopy) {
  testing_support::TestRoot a;
  testing_support::TestRoot b;
  std::string path;
  {
    SingleInstance first(a.Path());
    ASSERT_TRUE(first.BecomeFirst());
    SingleInstance other(b.Path());
    EXPECT_TRUE(other.BecomeFirst());
    EXPECT_NE(first.SocketPath(), other.SocketPath());
    path = first.SocketPath();
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "removed when the copy ends";
  SingleInstance again(a.Path());
  EXPECT_FALSE(again.SendToFirst({"x"}));
  EXPECT_TRUE(again.BecomeFirst());
}

// Whatever stands where the socket would go (put there by us, by accident, or by another user
// before we started), the first copy still becomes the first, listens somewhere safe, and a
// later copy finds it there: never a copy that gives up, never a second copy beside it.
TEST(SingleInstance, APlaceTakenByAnythingElseIsPassedOver) {
  enum Needs { kNothing, kRoot, kNobody };
  struct Case {
    const char* what;
    Needs needs;
    // Prepares the runtime folder rt, where the socket would go at path; may start a squatter.
    std::function<void(const std::string& rt, const std::string& path, std::unique_ptr<ChildProcess>& squatter)> setup;
    bool usesRuntime;  // the first copy still listens at path
  } cases[] = {
      {"a plain file in its place", kNothing,
       [](const std::string& rt, const std::string& path, auto&) {
         ASSERT_EQ(::mkdir((rt + "/brindle").c_str(), 0700), 0);
         testing_support::WriteBytes(path, "not a socket");
       },
       false},
      {"a socket a crashed copy left", kNothing,
       [](const std::string& rt, const std::string& path, auto&) {
         ASSERT_EQ(::mkdir((rt + "/brindle").c_str(), 0700), 0);
         LeaveStaleSocket(path);
       },
       true},
      {"its folder open to all, but ours", kNothing,
       [](const std::string& rt, const std::string&, auto&) {
         ASSERT_EQ(::mkdir((rt + "/brindle").c_str(), 0700), 0);
         ASSERT_EQ(::chmod((rt + "/brindle").c_str(), 0777), 0);
       },
       true},
      {"its folder a link to a folder of ours", kNothing,
       [](const std::string& rt, const std::string&, auto&) {
         ASSERT_EQ(::mkdir((rt + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((rt + "/elsewhere").c_str(), (rt + "/brindle").c_str()), 0);
       },
       false},
      {"its folder another user's, with their socket listening in our place", kNobody,
       [](const std::string& rt, const std::string& path, std::unique_ptr<ChildProcess>& squatter) {
         ASSERT_EQ(::chmod(FolderOf(rt).c_str(), 0711), 0);  // so that nobody reaches rt
         ASSERT_EQ(::chmod(rt.c_str(), 0711), 0);
         ASSERT_EQ(::mkdir((rt + "/brindle").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((rt + "/brindle").c_str(), 0777), 0);
         ASSERT_EQ(::chown((rt + "/brindle").c_str(), kNobody, kNobody), 0);
         squatter = std::make_unique<ChildProcess>("/usr/bin/setpriv", AsNobody({"listen", path, "3000"}), FolderOf(rt));
         ASSERT_TRUE(WaitForStdout(*squatter, "listening", 5000)) << squatter->Stderr();
       },
       false},
      {"the runtime folder itself another user's", kRoot,
       [](const std::string& rt, const std::string&, auto&) { ASSERT_EQ(::chown(rt.c_str(), kNobody, kNobody), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.needs == kNobody && !CanRunAsNobody()) || (c.needs == kRoot && ::geteuid() != 0)) continue;
    testing_support::TestRoot root;
    const SingleInstance::Places places = RuntimeIn(root);
    const std::string path = SingleInstance(root.Path(), places).SocketPaths().front();
    ASSERT_EQ(FolderOf(path), places.runtime + "/brindle");
    std::unique_ptr<ChildProcess> squatter;
    c.setup(places.runtime, path, squatter);
    if (HasFatalFailure()) return;

    SingleInstance first(root.Path(), places);
    ASSERT_TRUE(first.BecomeFirst());
    EXPECT_TRUE(first.Error().empty()) << first.Error();
    if (c.usesRuntime) {
      EXPECT_EQ(first.SocketPath(), path);
      EXPECT_EQ(ModeOf(places.runtime + "/brindle"), 0700u);
    } else {
      EXPECT_NE(first.SocketPath(), path);
      EXPECT_EQ(FolderOf(first.SocketPath()), root.Path());
    }
    ExpectHandOver(first, root.Path(), places);
    if (squatter) {
      EXPECT_EQ(squatter->Wait(10000), 0);
      EXPECT_NE(squatter->Stdout().find("no caller"), std::string::npos) << squatter->Stdout();
    }
    if (std::string(c.what) == "a plain file in its place") {
      EXPECT_EQ(testing_support::ReadBytes(path), "not a socket") << "not ours to remove";
    }
  }
}

TEST(SingleInstance, ARootTooLongForASocketPathUsesAShortFolderOfOurs) {
  testing_support::TestRoot root;
  SingleInstance::Places places;
  places.temp = root.File("tmp");
  ASSERT_EQ(::mkdir(places.temp.c_str(), 0700), 0);
  const std::string longRoot = root.File(std::string(100, 'r'));
  ASSERT_EQ(::mkdir(longRoot.c_str(), 0700), 0);
  const std::string shortFolder = places.temp + "/brindle-" + std::to_string(::geteuid());

  SingleInstance first(longRoot, places);
  ASSERT_TRUE(first.BecomeFirst());
  EXPECT_EQ(FolderOf(first.SocketPath()), shortFolder);
  EXPECT_EQ(ModeOf(shortFolder), 0700u);
  ExpectHandOver(first, longRoot, places);
}

TEST(SingleInstance, WithNoSafePlaceLeftTheFirstCopyStillRunsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  testing_support::TestRoot root;
  SingleInstance::Places places;
  places.temp = root.File("tmp");
  ASSERT_EQ(::mkdir(places.temp.c_str(), 0777), 0);
  const std::string longRoot = root.File(std::string(100, 'r'));
  ASSERT_EQ(::mkdir(longRoot.c_str(), 0700), 0);
  // Another user made the short folder first.
  const std::string shortFolder = places.temp + "/brindle-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(shortFolder.c_str(), 0777), 0);
  ASSERT_EQ(::chown(shortFolder.c_str(), kNobody, kNobody), 0);

  SingleInstance first(longRoot, places);
  EXPECT_TRUE(first.BecomeFirst()) << "the lock says it is the only copy";
  EXPECT_TRUE(first.SocketPath().empty());
  EXPECT_FALSE(first.Error().empty());
  SingleInstance second(longRoot, places);
  EXPECT_FALSE(second.BecomeFirst()) << "never a second copy on the root";
  EXPECT_FALSE(second.SendToFirst({"x"}));
}

TEST(SingleInstance, ASocketLeftByACrashedCopyIsTakenOver) {
  testing_support::TestRoot root;
  {
    ChildProcess crashed(SINGLE_INSTANCE_PEER, {"first", root.Path(), "30000"}, root.Path());
    ASSERT_TRUE(WaitForStdout(crashed, "first", 10000)) << crashed.Stderr();
    crashed.Signal(SIGKILL);
    crashed.Wait(10000);
  }
  ASSERT_TRUE(IsSocket(SingleInstance(root.Path()).SocketPaths().front())) << "the crashed copy left its socket";
  SingleInstance first(root.Path());
  ASSERT_TRUE(first.BecomeFirst());
  EXPECT_EQ(first.SocketPath(), first.SocketPaths().front()) << "the same place, not the next one";
  ExpectHandOver(first, root.Path(), SingleInstance::DefaultPlaces());
}

TEST(SingleInstance, CopiesStartingAtOnceMakeOneFirst) {
  testing_support::TestRoot root;
  std::vector<std::unique_ptr<ChildProcess>> copies;
  for (int i = 0; i < 6; ++i)
    copies.push_back(std::make_unique<ChildProcess>(SINGLE_INSTANCE_PEER,
                                                    std::vector<std::string>{"first", root.Path(), "5000"}, root.Path()));
  int firsts = 0, seconds = 0;
  for (auto& c : copies) {
    EXPECT_EQ(c->Wait(20000), 0) << c->Stderr();
    firsts += c->Stdout() == "first\n" ? 1 : 0;
    seconds += c->Stdout() == "second\n" ? 1 : 0;
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(seconds, 5);
}

TEST(SingleInstance, OnlyProcessesOfTheSameUserHandOver) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run a second user";
  testing_support::TestRoot root;
  SingleInstance first(root.Path());
  ASSERT_TRUE(first.BecomeFirst());

  // Another user's copy of the program looks in places of its own: it never reaches ours.
  ChildProcess theirs("/usr/bin/setpriv", AsNobody({"send", root.Path(), "/tmp/theirs.torrent"}), "/tmp");
  EXPECT_EQ(theirs.Wait(10000), 1) << theirs.Stderr();
  // Even with the way opened to the socket itself, what a hostile process writes to it is not
  // listened to.
  ASSERT_EQ(::chmod(root.Path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(first.SocketPath().c_str(), 0777), 0);
  ChildProcess hostile("/usr/bin/setpriv", AsNobody({"raw", first.SocketPath(), "/etc/shadow"}), "/tmp");
  EXPECT_EQ(hostile.Wait(10000), 0) << hostile.Stderr();
  EXPECT_TRUE(ReceiveWithin(first, 300).empty());
  // The same message from our own user arrives.
  ChildProcess ours(SINGLE_INSTANCE_PEER, {"raw", first.SocketPath(), "/tmp/ours.torrent"}, root.Path());
  EXPECT_EQ(ours.Wait(10000), 0);
  EXPECT_EQ(ReceiveWithin(first, 5000), (std::vector<std::vector<std::string>>{{"/tmp/ours.torrent"}}));
}

TEST(SingleInstance, ASilentSenderDoesNotHoldUpTheOthers) {
  testing_support::TestRoot root;
  SingleInstance first(root.Path());
  ASSERT_TRUE(first.BecomeFirst());
  // Connected, and says nothing.
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, first.SocketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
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
