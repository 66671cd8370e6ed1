// A temporary folder that fills up: a small tmpfs mounted over it (we run the tests as root; the
// test skips where mounting is not permitted). Each case runs with blocks written on the spot and
// with blocks queued for the disk writer's thread.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "DownloadTestSupport.h"
#include "downloads/DataFile.h"
#include "downloads/DiskWriter.h"
#include "downloads/NetworkSeam.h"
#include "platform/FileUtil.h"

using namespace dltest;

namespace {

class DiskFull : public DownloadTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    if (GetParam()) ASSERT_TRUE(DiskWriter().Start(1));
    m_temp = TempPath();
    platform::CreateFolders(m_temp);
    if (::mount("tmpfs", m_temp.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs on " << m_temp << ": " << std::strerror(errno)
                   << " (needs root or CAP_SYS_ADMIN)";
    m_mounted = true;
  }
  void TearDown() override {
    DiskWriter().Stop();
    DownloadTest::TearDown();  // closes the data files first
    if (m_mounted) ::umount2(m_temp.c_str(), MNT_DETACH);
  }
  void Resize(const char* size) {
    std::string options = std::string("size=") + size;
    ASSERT_EQ(::mount("tmpfs", m_temp.c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0) << std::strerror(errno);
  }
  // Fills the tmpfs until it refuses another byte; the file is removed to give the space back.
  std::string Fill() {
    std::string path = m_temp + "/filler";
    std::ofstream out(path, std::ios::binary);
    std::string chunk(4096, 'f');
    for (int i = 0; i < 100000 && out.write(chunk.data(), chunk.size()) && out.flush(); ++i) {}
    return path;
  }
  void ResumeAndFinish(CDownload* d, TestTorrent& torrent) {
    {
      Locked hold;
      d->Resume();
    }
    ASSERT_TRUE(WaitReady(d));
    FeedAll(d, torrent.Content(), 16384);
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted(); }));
    Locked hold;
    EXPECT_EQ(testing_support::ReadBytes(d->m_dataPath), torrent.Content());
    EXPECT_EQ(d->m_verdict, CDownload::kVerdictVerified);
  }

  std::string m_temp;
  bool m_mounted = false;
};

TEST_P(DiskFull, NoRoomForTheDataFilePausesUntilResumed) {
  TestTorrent torrent(m_root.File("src"), "big.bin", {{"big.bin", 1 << 20}}, 32768, false);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(RunUntil([&] { return d->IsPaused(); }));
  EXPECT_EQ(m_log.Count("Insufficient disk space to download \"big.bin\""), 1u);
  {
    Locked hold;
    EXPECT_FALSE(d->m_dataFile && d->m_dataFile->IsOpen());
  }
  Resize("4m");
  ResumeAndFinish(d, torrent);
}

TEST_P(DiskFull, DiskFillingUpDuringTheDownloadPausesItWithoutCorruptData) {
  Resize("2m");
  TestTorrent torrent(m_root.File("src"), "fills.bin", {{"fills.bin", 1 << 20}}, 32768, false);
  CDownload* d = Add(torrent);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(WaitReady(d));
  std::string filler = Fill();
  FeedAll(d, torrent.Content(), 16384);
  ASSERT_TRUE(RunUntil([&] { return d->IsPaused(); }, 300)) << "a download that cannot write must stop asking for data";
  {
    Locked hold;
    EXPECT_FALSE(d->IsCompleted());
    EXPECT_GT(m_log.Count("Unable to write local file"), 0u);
    EXPECT_EQ(d->m_verifiedPieces, 0) << "no piece whose bytes did not reach the disk counts as present";
  }
  ASSERT_TRUE(platform::DeleteFile(filler));
  ResumeAndFinish(d, torrent);
}

INSTANTIATE_TEST_SUITE_P(Writes, DiskFull, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Queued" : "OnThePump"; });

} // namespace
