// The brindle executable's headless mode, run as a child process in a temporary root.
#include <gtest/gtest.h>

#include <signal.h>

#include "ChildProcess.h"
#include "TestRoot.h"
#include "platform/FileUtil.h"

using testing_support::BrindleExecutable;
using testing_support::ChildProcess;

namespace {

const char kSampleTorrent[] = BRINDLE_SOURCE_DIR "/samples/sample.torrent";

} // namespace

TEST(Headless, HelpDocumentsEveryOption) {
  testing_support::TestRoot root;
  ChildProcess p(BrindleExecutable(), {"--help"}, root.Path());
  ASSERT_EQ(p.Wait(10000), 0);
  for (const char* option : {"--headless", "--root", "--set", "--exit-when-done", "--seed", "--show", "--help"})
    EXPECT_NE(p.Stdout().find(option), std::string::npos) << option;
}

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
  ASSERT_TRUE(p.WaitForStderr("missing.torrent", 20000)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30000), 0) << p.Stderr();
  // The setting survived into the registry store, and nothing was added for the missing file.
  std::string reg = testing_support::ReadBytes(r + "/Registry.reg");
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
  int secondCode = -1;
  for (int attempt = 0; attempt < 50 && secondCode != 255; ++attempt) {
    ChildProcess second(BrindleExecutable(), {"--headless", "--root", r, kSampleTorrent}, root.Path());
    secondCode = second.Wait(20000);
    if (secondCode != 255) usleep(100000);
  }
  EXPECT_EQ(secondCode, 255);
  EXPECT_TRUE(first.WaitForStderr("Added \"sample\" to download queue", 20000)) << first.Stderr();
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(30000), 0) << first.Stderr();
}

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
    EXPECT_EQ(p.Wait(20000), 1) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.says), std::string::npos) << p.Stderr();
    EXPECT_NE(p.Stderr().find("nothing to download"), std::string::npos) << p.Stderr();
  }
}

TEST(Headless, AMagnetLinkIsHandedToTheFirstCopyAndKeptAcrossARestart) {
  testing_support::TestRoot root;
  const std::string r = root.File("r");
  const std::string link = "magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=Linked+Name"
                           "&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce&x.pe=127.0.0.1:1";
  const std::vector<std::string> loopbackOnly = {"--set", "COption.2=127.0.0.1:0", "--set", "COption.3=1"};
  std::vector<std::string> args = {"--headless", "--root", r};
  args.insert(args.end(), loopbackOnly.begin(), loopbackOnly.end());
  {
    ChildProcess first(BrindleExecutable(), args, root.Path());
    ASSERT_TRUE(first.Started());
    for (int i = 0; i < 200 && !platform::FileExists(r + "/Registry.reg"); ++i) usleep(50000);
    int secondCode = -1;
    for (int attempt = 0; attempt < 50 && secondCode != 255; ++attempt) {
      ChildProcess second(BrindleExecutable(), {"--headless", "--root", r, link}, root.Path());
      secondCode = second.Wait(20000);
      if (secondCode != 255) usleep(100000);
    }
    EXPECT_EQ(secondCode, 255);
    EXPECT_TRUE(first.WaitForStderr("Added \"Linked Name\" to download queue", 20000)) << first.Stderr();
    EXPECT_TRUE(first.WaitForStderr("Linked Name: 0.0%", 20000)) << first.Stderr();
    EXPECT_TRUE(first.WaitForStderr("Fetching metadata", 20000)) << first.Stderr();
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(30000), 0) << first.Stderr();
  }
  // Started again, it finds the download in its state file, still waiting for its metadata.
  ChildProcess again(BrindleExecutable(), args, root.Path());
  EXPECT_TRUE(again.WaitForStderr("Fetching metadata", 20000)) << again.Stderr();
  EXPECT_NE(again.Stderr().find("[progress] Linked Name:"), std::string::npos) << again.Stderr();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(30000), 0) << again.Stderr();
}
