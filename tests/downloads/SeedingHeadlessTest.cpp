// `brindle --headless --seed`, run as a child process in a temporary root.
#include <gtest/gtest.h>

#include <signal.h>

#include "ChildProcess.h"
#include "DownloadTestSupport.h"
#include "meta/HashText.h"
#include "platform/FileUtil.h"

using dltest::TestTorrent;
using testing_support::BrindleExecutable;
using testing_support::ChildProcess;
using testing_support::WriteBytes;

// A seed starts networking: the listener stays on loopback.
TEST(HeadlessSeeding, ServesDataFoundBesideTheTorrentUntilStopped) {
  // Runs the program twice on the same root: the first run checks the data and leaves its state,
  // the second has to resume from that state.
  testing_support::TestRoot root;
  const std::string r = root.File("r"), mine = root.File("mine");
  TestTorrent torrent(mine, "shared", {{"a.bin", 300000}, {"sub/b.bin", 12345}}, 32768, true);
  for (size_t i = 0; i < torrent.Meta().m_files.size(); ++i)
    WriteBytes(platform::JoinInside(mine, torrent.Meta().m_files[i].m_path), torrent.FileContent(i));

  // Port 0 lets the system pick a free port, so runs side by side do not collide.
  ChildProcess p(BrindleExecutable(),
                 {"--headless", "--root", r, "--set", "COption.2=127.0.0.1:0", "--set", "COption.3=1", "--seed",
                  torrent.TorrentPath()},
                 root.Path());
  // Served from the files where they are: no share file is made.
  const std::string share = r + "/Temp/" + HashToHex(torrent.Meta().m_infoHash.data());
  const std::string folder = mine + "/shared";
  // Waiting for the 100% line means the checks below look at a seed that is already in place; the
  // standard error text printed so far is shown if the wait fails.
  ASSERT_TRUE(p.WaitForStderr("[seeding] shared: 100%, seeding from " + folder + "\n", 30000)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Added \"shared\" to download queue"), std::string::npos) << p.Stderr();
  EXPECT_TRUE(p.WaitForStderr("seeding\n", 5000)) << "the progress line shows the seed: " << p.Stderr();
  // Wait gives -1 when the time runs out with the child still running, which is the wanted result
  // here.
  EXPECT_EQ(p.Wait(1500), -1) << "a program started with only --seed keeps serving";
  EXPECT_FALSE(platform::FileExists(share));

  // SIGTERM has to lead to an orderly end: status 0, no share file, the user's files unchanged and
  // the queue file written.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30000), 0) << p.Stderr();
  EXPECT_FALSE(platform::FileExists(share));
  EXPECT_EQ(testing_support::ReadBytes(folder + "/a.bin"), torrent.FileContent(0)) << "the user's files stay as they are";
  EXPECT_TRUE(platform::FileExists(r + "/Data/UploadQueues.dat"));

  // The next run seeds again from its state file, without checking unchanged data, and asking
  // for the same seed again is no failure.
  ChildProcess again(BrindleExecutable(),
                     {"--headless", "--root", r, "--set", "COption.2=127.0.0.1:0", "--set", "COption.3=1", "--seed",
                      torrent.TorrentPath()},
                     root.Path());
  // This line must come from the stored state, before the --seed request for the same torrent is
  // answered as already seeding.
  ASSERT_TRUE(again.WaitForStderr("Seeding shared from its files: unchanged since it completed, no check needed.", 10000))
      << again.Stderr();
  EXPECT_TRUE(again.WaitForStderr("[seeding] shared: already seeding from " + folder + "\n", 10000)) << again.Stderr();
  EXPECT_TRUE(again.WaitForStderr("seeding\n", 5000)) << again.Stderr();
  // A fresh check would have reported progress from 0%, so the absence of that text shows that the
  // data was not read through again.
  EXPECT_EQ(again.Stderr().find("[seeding] shared: 0%"), std::string::npos) << "no second check: " << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(30000), 0) << again.Stderr();
}

// With nothing to serve, the program must end by itself; no signal is sent here, unlike in the
// test above.
TEST(HeadlessSeeding, AFailedSeedingEndsTheProgramWithStatusOne) {
  testing_support::TestRoot root;
  const std::string mine = root.File("mine");
  // The torrent file is written but its content never is, so the worker finds a readable torrent
  // without data. The second case fails earlier, while loading, so its message uses the file name
  // instead of a torrent name.
  TestTorrent missing(mine, "missing.iso", {{"missing.iso", 40000}}, 16384, false);
  WriteBytes(mine + "/broken.torrent", "not a torrent");
  const struct {
    std::string torrent;
    std::string says;
  } cases[] = {
      {missing.TorrentPath(), "[seeding] missing.iso: This torrent includes the file \"missing.iso\", but can not be found."},
      {mine + "/broken.torrent", "[seeding] broken.torrent: Error loading the torrent file \"" + mine + "/broken.torrent\". "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own root, so the state left by one run cannot change the next.
    const std::string r = root.File("r" + std::to_string(++n));
    ChildProcess p(BrindleExecutable(),
                   {"--headless", "--root", r, "--set", "COption.2=127.0.0.1:0", "--set", "COption.3=1", "--seed",
                    c.torrent},
                   root.Path());
    EXPECT_EQ(p.Wait(30000), 1) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.says), std::string::npos) << p.Stderr();
    // The success path logs "Added ... to download queue", so this shows that the failed seed
    // never reached the queue.
    EXPECT_EQ(p.Stderr().find("Added"), std::string::npos);
  }
}
