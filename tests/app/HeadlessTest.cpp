// The brindle executable's headless mode, run as a child process in a temporary root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "TestRoot.h"
#include "platform/FileUtil.h"
#include "platform/SingleInstance.h"

using testing_support::BrindleExecutable;
using testing_support::ChildProcess;

namespace {

// The macro is a string literal, which the compiler joins with the one after it.
const char kSampleTorrent[] = BRINDLE_SOURCE_DIR "/samples/sample.torrent";
// Port 0 lets the system pick a free port, so copies running side by side do not collide on a
// fixed one.
const std::vector<std::string> kLoopbackOnly = {"--set", "COption.2=127.0.0.1:0", "--set", "COption.3=1"};

// args is taken by value, so the caller's list stays unchanged and more ends up after it.
std::vector<std::string> Args(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The permission bits of path itself (a link is not followed); -1 when it is missing.
int ModeOf(const std::string& path) {
  // The mask drops the file type from st_mode: a regular file's 0100644 gives 0644.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Sets an environment variable for the children started while it lives.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so it must outlive this object, as a string literal does. A
  // child gets its environment when it starts, so the object has to be made before the child.
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    // The old text is copied before setenv can invalidate it. m_had tells a variable that was
    // empty from one that was not set, which the destructor has to unset.
    if (const char* old = std::getenv(name)) m_old = old, m_had = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_had) ::setenv(m_name, m_old.c_str(), 1);
    else ::unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::string m_old;
  bool m_had = false;
};

// Changes the umask for a scope. The umask belongs to the whole process and is inherited by
// children, so it applies to the program under test and to files the test itself creates.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_old); }

 private:
  mode_t m_old;
};

} // namespace

TEST(Headless, HelpDocumentsEveryOption) {
  testing_support::TestRoot root;
  ChildProcess p(BrindleExecutable(), {"--help"}, root.Path());
  ASSERT_EQ(p.Wait(10000), 0);
  for (const char* option : {"--headless", "--root", "--set", "--exit-when-done", "--seed", "--show", "--help"})
    EXPECT_NE(p.Stdout().find(option), std::string::npos) << option;
}

// Exit code 2 stands for refused arguments or settings, unlike the 1 of a run that found nothing
// to download. The last case has a known key with a value that is no number, and the message must
// still name the key.
TEST(Headless, BadArgumentsAndSettingsAreRefusedClearly) {
  testing_support::TestRoot root;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--headless", "--bogus"}, "unknown option --bogus"},
      {{"--headless", "--root", root.File("r"), "--set", "No.SuchKey=1"}, "No.SuchKey"},
      {{"--headless", "--root", root.File("r"), "--set", "Torrent.InPort=abc"}, "Torrent.InPort"},
  };
  for (const Case& c : cases) {
    ChildProcess p(BrindleExecutable(), c.args, root.Path());
    EXPECT_EQ(p.Wait(20000), 2);
    EXPECT_NE(p.Stderr().find(c.says), std::string::npos) << p.Stderr();
  }
}

TEST(Headless, StopsCleanlyOnSignalAndKeepsSettings) {
  testing_support::TestRoot root;
  const std::string r = root.File("r");
  ChildProcess p(BrindleExecutable(),
                 {"--headless", "--root", r, "--set", "Torrent.InPort=7123", root.File("missing.torrent")},
                 root.Path());
  // The missing file serves as a marker: once its name is on stderr, the program has come as far
  // as its torrents, so the signal does not hit it in the middle of its start-up.
  ASSERT_TRUE(p.WaitForStderr("missing.torrent", 20000)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30000), 0) << p.Stderr();
  // The setting survived into the registry store, and nothing was added for the missing file.
  std::string reg = testing_support::ReadBytes(r + "/Registry.reg");
  // 7123 is 0x1bd3 (4096 + 11 * 256 + 13 * 16 + 3), written as eight hex digits as registry files
  // have it.
  EXPECT_NE(reg.find("\"InPort\"=dword:00001bd3"), std::string::npos) << reg;
  EXPECT_EQ(p.Stderr().find("Added"), std::string::npos);
}

TEST(Headless, ASecondCopyHandsItsTorrentToTheFirst) {
  testing_support::TestRoot root;
  const std::string r = root.File("r");
  // Networking starts with the first torrent: it listens on loopback only.
  ChildProcess first(BrindleExecutable(),
                     {"--headless", "--root", r, "--set", "COption.2=127.0.0.1:0", "--set", "COption.3=1"}, root.Path());
  ASSERT_TRUE(first.Started());
  // The first copy listens before it starts up; the registry store appears during its start-up.
  for (int i = 0; i < 200 && !platform::FileExists(r + "/Registry.reg"); ++i) usleep(50000);
  // Starts at a value other than 0 so that the loop below runs at least once.
  int secondCode = -1;
  std::string secondSays;
  // The first copy may not take a hand-over yet, so a failed attempt is repeated after 0.1 s, up
  // to 50 times. The loop stops at the first success, so the torrent is not handed over again.
  for (int attempt = 0; attempt < 50 && secondCode != 0; ++attempt) {
    ChildProcess second(BrindleExecutable(), {"--headless", "--root", r, kSampleTorrent}, root.Path());
    secondCode = second.Wait(20000);
    secondSays = second.Stderr();
    if (secondCode != 0) usleep(100000);
  }
  // Handing over is what the user asked for: a success.
  EXPECT_EQ(secondCode, 0);
  EXPECT_NE(secondSays.find("handed over"), std::string::npos) << secondSays;
  EXPECT_TRUE(first.WaitForStderr("Added \"sample\" to download queue", 20000)) << first.Stderr();
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(30000), 0) << first.Stderr();
}

TEST(Headless, ALongListIsReportedInASummaryLine) {
  testing_support::TestRoot root;
  const std::string r = root.File("r");
  // Twelve torrents that no peer serves, with a tracker address nobody answers on.
  std::vector<std::string> args = {"--headless", "--root", r, "--set", "COption.2=127.0.0.1:0", "--set", "COption.3=1"};
  // Twelve distinct names give twelve distinct torrents; the same one twice would not count as two
  // downloads.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "quiet" + std::to_string(i) + ".bin";
    // A bencoded string is its length, a colon and its bytes, so the 27 must match the tracker
    // address. The name's length is computed, as quiet0.bin has 10 characters and quiet10.bin has
    // 11. 1000 bytes fit in one piece of 16384, which takes one hash of 20 bytes, filled here with
    // a repeated letter. Dictionary keys must stay in sorted order.
    const std::string torrent = "d8:announce27:http://127.0.0.1:9/announce4:infod6:lengthi1000e4:name" +
                                std::to_string(name.size()) + ":" + name +
                                "12:piece lengthi16384e6:pieces20:" + std::string(20, static_cast<char>('a' + i)) + "ee";
    testing_support::WriteBytes(root.File(name + ".torrent"), torrent);
    args.push_back(root.File(name + ".torrent"));
  }
  ChildProcess p(BrindleExecutable(), args, root.Path());
  // The line counts 12 downloads, so waiting for it also waits until the last torrent has been
  // added.
  ASSERT_TRUE(p.WaitForStderr("[progress] 12 downloads: 0 moving data, 0 completed, 0 paused;", 20000)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30000), 0);
  EXPECT_EQ(p.Stderr().find("[progress] quiet"), std::string::npos) << "no line for a download that moves nothing";
}

// The cases are a hash of the wrong length, a link of another kind, a link without a hash and a
// missing file. A run ends with 1 and gives both the particular reason and the general one.
TEST(Headless, ExitWhenDoneEndsAtOnceWhenNothingCouldBeAdded) {
  testing_support::TestRoot root;
  struct Case {
    std::string arg;
    const char* says;
  } cases[] = {
      {"magnet:?xt=urn:btih:0123456789", "neither 40 hexadecimal nor 32 Base32"},
      {"magnet:?xt=urn:ed2k:31D6CFE0D16AE931B73C59D7E0C089C0&dn=x", "other kinds of link are not supported"},
      {"magnet:?dn=only+a+name", "no \"xt\""},
      {root.File("missing.torrent"), "missing.torrent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    ChildProcess p(BrindleExecutable(), {"--headless", "--root", root.File("r"), "--exit-when-done", c.arg}, root.Path());
    // The cases share one root, so a run has to be over before the next begins; otherwise the next
    // would hand its argument to the copy still running.
    EXPECT_EQ(p.Wait(20000), 1) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.says), std::string::npos) << p.Stderr();
    EXPECT_NE(p.Stderr().find("nothing to download"), std::string::npos) << p.Stderr();
  }
}

TEST(Headless, AMagnetLinkIsHandedToTheFirstCopyAndKeptAcrossARestart) {
  testing_support::TestRoot root;
  const std::string r = root.File("r");
  // The + in dn is read as a space, giving "Linked Name". The tracker and the peer are both at
  // port 1 on loopback, where the test expects no answer, so the download stays at fetching its
  // metadata.
  const std::string link = "magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=Linked+Name"
                           "&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce&x.pe=127.0.0.1:1";
  const std::vector<std::string> loopbackOnly = {"--set", "COption.2=127.0.0.1:0", "--set", "COption.3=1"};
  std::vector<std::string> args = {"--headless", "--root", r};
  args.insert(args.end(), loopbackOnly.begin(), loopbackOnly.end());
  {
    // This copy lives in a block of its own so that it is gone before the restart below uses the
    // same root.
    ChildProcess first(BrindleExecutable(), args, root.Path());
    ASSERT_TRUE(first.Started());
    for (int i = 0; i < 200 && !platform::FileExists(r + "/Registry.reg"); ++i) usleep(50000);
    int secondCode = -1;
    for (int attempt = 0; attempt < 50 && secondCode != 0; ++attempt) {
      ChildProcess second(BrindleExecutable(), {"--headless", "--root", r, link}, root.Path());
      secondCode = second.Wait(20000);
      // Waits before another attempt, since the first copy may still be starting up.
      if (secondCode != 0) usleep(100000);
    }
    EXPECT_EQ(secondCode, 0);
    EXPECT_TRUE(first.WaitForStderr("Added \"Linked Name\" to download queue", 20000)) << first.Stderr();
    EXPECT_TRUE(first.WaitForStderr("Linked Name: 0.0%", 20000)) << first.Stderr();
    EXPECT_TRUE(first.WaitForStderr("Fetching metadata", 20000)) << first.Stderr();
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(30000), 0) << first.Stderr();
  }
  // Started again, it finds the download in its state file, still waiting for its metadata.
  ChildProcess again(BrindleExecutable(), args, root.Path());
  // args holds the root and the network settings but not the link, so the download can come just
  // from what the first run saved.
  EXPECT_TRUE(again.WaitForStderr("Fetching metadata", 20000)) << again.Stderr();
  EXPECT_NE(again.Stderr().find("[progress] Linked Name:"), std::string::npos) << again.Stderr();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(30000), 0) << again.Stderr();
}

TEST(Headless, ANewRootAndTheProgramsOwnFilesAreForItsUserAlone) {
  testing_support::TestRoot root;
  const std::string r = root.File("r");
  ScopedUmask mask(022);  // a usual umask, which would make everything readable by all
  {
    // The root folder does not exist yet, so its mode is the program's own doing. Under the umask
    // 022 a folder made with default rights would get 0755 and a file 0644, which sets them apart
    // from the 0700 and 0600 expected below.
    ChildProcess p(BrindleExecutable(), Args({"--headless", "--root", r, "--set", ".DebugLog=1", kSampleTorrent}, kLoopbackOnly),
                   root.Path());
    ASSERT_TRUE(p.WaitForStderr("Added \"sample\" to download queue", 20000)) << p.Stderr();
    // The data file is made by a task of its own after the download is added: stopped before,
    // the program would leave none to look at.
    auto dataFileMade = [&r] {
      // What is neither a state file nor its .wd.sav companion counts as the data file. The
      // iterator throws if the folder is missing, so the polling starts after the download was
      // reported as added.
      for (const auto& entry : std::filesystem::directory_iterator(r + "/Temp"))
        if (!entry.path().string().ends_with(".wd") && !entry.path().string().ends_with(".wd.sav")) return true;
      return false;
    };
    // 400 rounds of 50 ms make the 20 s that the failure message further down speaks of.
    for (int i = 0; i < 400 && !dataFileMade(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(30000), 0) << p.Stderr();
  }
  // The program picks the names in Temp, so the files are found by their endings. A name ending in
  // .wd.sav does not end in .wd and needs its own test, or it would be taken for the data file.
  std::string stateFile, dataFile;
  for (const auto& entry : std::filesystem::directory_iterator(r + "/Temp")) {
    const std::string path = entry.path().string();
    if (path.ends_with(".wd")) stateFile = path;
    else if (!path.ends_with(".wd.sav")) dataFile = path;
  }
  ASSERT_FALSE(stateFile.empty());
  ASSERT_FALSE(dataFile.empty()) << "no data file was made within 20 s";
  const struct {
    std::string path;
    int mode;
  } expected[] = {
      {r, 0700},
      {r + "/Registry.reg", 0600},  // holds the remote login's password hash
      {r + "/Brindle.log", 0600},
      {r + "/Brindle.lock", 0600},
      {r + "/Data", 0700},
      {r + "/Data/UploadQueues.dat", 0600},
      {r + "/Temp", 0700},
      {stateFile, 0600},
      {r + "/Torrents", 0700},
      {r + "/Torrents/sample.torrent", 0600},
      // What becomes the downloaded file keeps to the umask, for whoever may read the download
      // folder; the private folder around it keeps it to us meanwhile.
      {dataFile, 0644},
  };
  // A mismatch is printed in decimal: 0600 shows as 384, 0644 as 420 and 0700 as 448.
  for (const auto& e : expected) EXPECT_EQ(ModeOf(e.path), e.mode) << e.path;
}

// Builds a root with wide permissions by hand, starts the program on it once and compares the
// modes. The program's own files and folders lose the rights of group and others, while downloads,
// their data and whatever lies behind a link keep theirs.
TEST(Headless, AnOldRootLeftOpenIsClosedUpAtStartUpWithoutFollowingLinks) {
  testing_support::TestRoot root;
  const std::string r = root.File("r"), outside = root.File("outside");
  ScopedUmask mask(022);
  for (const std::string& folder : {r, r + "/Data", r + "/Temp", r + "/Torrents", r + "/Downloads", outside})
    ASSERT_TRUE(std::filesystem::create_directories(folder)) << folder;
  // before is the mode the test sets and after the one expected once the program has run. The
  // script going from 0755 to 0700 shows that the owner's bits are kept and not replaced by a
  // fixed 0600.
  struct File {
    std::string path;
    int before, after;
  } files[] = {
      {r + "/Registry.reg", 0644, 0600},
      {r + "/Brindle.log", 0644, 0600},
      {r + "/Data/Profile.xml", 0644, 0600},
      {r + "/Temp/old download.wd", 0644, 0600},
      {r + "/Temp/old download.wd.sav", 0664, 0600},
      {r + "/Torrents/old.torrent", 0644, 0600},
      {r + "/Temp/old download", 0644, 0644},     // a download's data stays as it is
      {r + "/Downloads/content.bin", 0644, 0644},  // so does the content
      {r + "/Downloads/old.torrent", 0644, 0644},
      {r + "/Data/odd.sh", 0755, 0700},           // its owner keeps every right
      {outside + "/linked.dat", 0644, 0644},       // reached only through a link
      {outside + "/linked.wd", 0644, 0644},
  };
  // The registry store gets a proper header because the program reads it at start-up. The loop
  // below leaves an existing file's content alone, so it does not overwrite this with "x".
  testing_support::WriteBytes(r + "/Registry.reg", "Windows Registry Editor Version 5.00\n");
  for (const File& f : files) {
    if (!platform::FileExists(f.path)) testing_support::WriteBytes(f.path, "x");
    // chmod is not subject to the umask; creating a file under 022 could not give the 0664 of one
    // case.
    ASSERT_EQ(::chmod(f.path.c_str(), static_cast<mode_t>(f.before)), 0);
  }
  // Two links have names like the program's own files and one leads to a folder. Following them
  // would change the modes of the files in outside, which the table lists by their real paths.
  ASSERT_EQ(::symlink((outside + "/linked.dat").c_str(), (r + "/Data/linked.dat").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/linked.wd").c_str(), (r + "/Temp/linked.wd").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (r + "/Data/folder").c_str()), 0);
  for (const std::string& folder : {r, r + "/Data", r + "/Temp", r + "/Torrents", r + "/Downloads", outside})
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // Another user's file in our folder is theirs to set.
  const bool asRoot = ::geteuid() == 0;
  // Giving a file to another user takes root rights, so this case is left out for an ordinary
  // user. 65534 is the usual id of nobody on Linux.
  if (asRoot) {
    testing_support::WriteBytes(r + "/Data/theirs.dat", "x");
    ASSERT_EQ(::chmod((r + "/Data/theirs.dat").c_str(), 0644), 0);
    ASSERT_EQ(::chown((r + "/Data/theirs.dat").c_str(), 65534, 65534), 0);
  }

  // Without a torrent --exit-when-done makes the program start up and end by itself, so no signal
  // is needed.
  ChildProcess p(BrindleExecutable(), Args({"--headless", "--root", r, "--exit-when-done"}, kLoopbackOnly), root.Path());
  EXPECT_EQ(p.Wait(30000), 1) << p.Stderr();  // nothing to download, but started up first

  // Downloads and the folder outside the root keep 0755; the other four are closed to everyone but
  // their owner.
  const struct {
    std::string path;
    int mode;
  } folders[] = {{r, 0700}, {r + "/Data", 0700}, {r + "/Temp", 0700}, {r + "/Torrents", 0700},
                 {r + "/Downloads", 0755}, {outside, 0755}};
  for (const auto& f : folders) EXPECT_EQ(ModeOf(f.path), f.mode) << f.path;
  for (const File& f : files) EXPECT_EQ(ModeOf(f.path), f.after) << f.path;
  if (asRoot) EXPECT_EQ(ModeOf(r + "/Data/theirs.dat"), 0644);
}

TEST(Headless, ASecondCopyThatCannotHandOverSaysSoAndEndsWithOne) {
  testing_support::TestRoot root;
  const std::string r = root.File("r");
  // The folder has to be there before the lock file can be created in it, as no copy has run on
  // this root yet.
  ASSERT_TRUE(std::filesystem::create_directories(r));
  // A copy that holds the root but never answers.
  const int lock = ::open((r + "/" + platform::SingleInstance::kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // The test itself plays the other copy: it holds the lock but listens on no socket. O_CLOEXEC
  // keeps the descriptor out of the child, which has to open the file itself and then finds it
  // locked.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ChildProcess second(BrindleExecutable(), Args({"--headless", "--root", r, kSampleTorrent}, kLoopbackOnly), root.Path());
  // The second copy must give up by itself within 20 s instead of waiting for the lock.
  EXPECT_EQ(second.Wait(20000), 1) << second.Stderr();
  EXPECT_NE(second.Stderr().find("does not answer"), std::string::npos) << second.Stderr();
  EXPECT_FALSE(platform::FileExists(r + "/Registry.reg")) << "it never started beside the other";
  ::close(lock);
}

// Another user who takes the places where the hand-over socket would be, before the owner starts,
// neither stops the owner's seeding nor lets a second copy run on the same root.
TEST(Headless, NamesTakenByAnotherUserNeitherStopSeedingNorMakeTwoCopies) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  testing_support::TestRoot root;
  const std::string r = root.File("r"), runtime = root.File("run");
  ASSERT_EQ(::chmod(root.Path().c_str(), 0711), 0);  // so that nobody reaches the runtime folder
  // 0711 lets other users pass through the folder without listing it, enough to reach the brindle
  // folder inside.
  ASSERT_EQ(::mkdir(runtime.c_str(), 0711), 0);
  ASSERT_EQ(::mkdir((runtime + "/brindle").c_str(), 0777), 0);
  // The mode given to mkdir is cut by the umask, so 0777 is set once more here.
  ASSERT_EQ(::chmod((runtime + "/brindle").c_str(), 0777), 0);
  ASSERT_EQ(::chown((runtime + "/brindle").c_str(), 65534, 65534), 0);
  // Set before the socket path is worked out and before the children start, so that test and
  // program arrive at the same path.
  ScopedEnv env("XDG_RUNTIME_DIR", runtime);
  const std::string path = platform::SingleInstance(r).SocketPaths().front();
  // rfind with position 0 is a test for a prefix: it gives 0 just when the path begins with this
  // folder. The names taken below would miss their target otherwise.
  ASSERT_EQ(path.rfind(runtime + "/brindle/", 0), 0u) << path;
  // The socket's own place, and the name an abstract socket for this root would have.
  const std::string hash = path.substr(path.find_last_of('/') + 1, 16);
  // Keeps both processes running until the end of the test; the pointers let the vector grow
  // without moving a process object.
  std::vector<std::unique_ptr<ChildProcess>> squatters;
  for (const std::string& name : {path, "brindle-" + std::to_string(::geteuid()) + "-" + hash}) {
    squatters.push_back(std::make_unique<ChildProcess>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--reuid=nobody", "--regid=nogroup", "--clear-groups", SINGLE_INSTANCE_PEER, "listen",
                                 name, "60000"},
        root.Path()));
    // Waits up to 5 s (500 times 10 ms) until the name is really taken. Otherwise the seeder could
    // get there first and the test would prove nothing.
    for (int i = 0; i < 500 && squatters.back()->Stdout().find("listening") == std::string::npos; ++i) usleep(10000);
    ASSERT_NE(squatters.back()->Stdout().find("listening"), std::string::npos) << name << squatters.back()->Stderr();
  }

  ChildProcess seeder(BrindleExecutable(), Args({"--headless", "--root", r, "--seed", kSampleTorrent}, kLoopbackOnly),
                      root.Path());
  ASSERT_TRUE(seeder.WaitForStderr("[seeding] sample", 20000)) << seeder.Stderr();
  // -1 means that the seeder was still running after 500 ms, so the taken names did not make it
  // quit.
  EXPECT_EQ(seeder.Wait(500), -1) << seeder.Stderr();
  // handed.torrent is not created here. The seeder naming it on stderr is enough to show that the
  // path arrived.
  ChildProcess second(BrindleExecutable(), Args({"--headless", "--root", r, root.File("handed.torrent")}, kLoopbackOnly),
                      root.Path());
  EXPECT_EQ(second.Wait(20000), 0) << second.Stderr();
  EXPECT_TRUE(seeder.WaitForStderr("handed.torrent", 20000)) << "the seeder took it: " << seeder.Stderr();
  seeder.Signal(SIGINT);
  EXPECT_EQ(seeder.Wait(30000), 0) << seeder.Stderr();
  // The path went to the seeder and to neither of the processes holding the other names.
  for (auto& squatter : squatters) EXPECT_EQ(squatter->Stdout().find("received"), std::string::npos) << squatter->Stdout();
}
