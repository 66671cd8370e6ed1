// The user's check of a completed download reads its files where they are: a damaged byte is
// found even when the file keeps its size and modification time, the download stops saying it is
// complete, fetches the damaged pieces again and puts the file right under its own name; a
// download found whole stays complete and seeding.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "DownloadTestSupport.h"
#include "platform/FileUtil.h"

using namespace dltest;
using testing_support::ReadBytes;

namespace {

class Verify : public DownloadTest {
 protected:
  struct Shape {
    const char* what;
    bool multi;
    std::vector<FileSpec> files;
  };
  static std::vector<Shape> Shapes() {
    return {{"single file", false, {{"one.bin", 70000}}},
            {"several files", true, {{"a.bin", 20000}, {"b.bin", 40000}, {"c.bin", 10000}}}};
  }

  // A completed download of the torrent; its files published in the download folder.
  CDownload* Complete(TestTorrent& torrent) {
    CDownload* d = Add(torrent);
    if (!d || !WaitReady(d)) return nullptr;
    FeedAll(d, torrent.Content(), 16384);
    if (!RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); })) return nullptr;
    return d;
  }
  static std::string Published(const Shape& shape, CDownload* d, size_t index) {
    Locked hold;
    return shape.multi ? d->m_content.Entries()[index].path : d->m_dataPath;
  }
  static bool Holds(const std::string& path, const std::string& bytes) { return ReadBytes(path) == bytes; }
  // Flips one byte of the file and gives it back its modification time: only reading it tells.
  static void FlipKeepingTime(const std::string& path, uint64_t at) {
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string bytes = ReadBytes(path);
    ASSERT_LT(at, bytes.size());
    bytes[at] ^= 0x5a;
    testing_support::WriteBytes(path, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static ino_t Inode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  bool Check(CDownload* d) {
    Locked hold;
    std::string why;
    const bool started = d->StartCheck(why);
    EXPECT_TRUE(started) << why;
    EXPECT_TRUE(d->IsFullCheckRunning()) << "a check shows as checking until it ends";
    return started;
  }
};

} // namespace

TEST_F(Verify, ADamagedByteIsFoundAndItsPieceFetchedAgainFromASeed) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.what);
    TestTorrent torrent(m_root.File("src"), "Shape", shape.files, 16384, shape.multi);
    const std::string& content = torrent.Content();
    CDownload* d = Complete(torrent);
    ASSERT_NE(d, nullptr);
    // The byte at 40000 lies in piece 2; of several files, in b.bin (20000 to 60000), which
    // holds that piece whole.
    const size_t damagedFile = shape.multi ? 1 : 0;
    const uint64_t fileStart = shape.multi ? 20000 : 0;
    std::vector<std::string> paths;
    for (size_t i = 0; i < shape.files.size(); ++i) paths.push_back(Published(shape, d, i));
    const std::string damaged = paths[damagedFile];
    ASSERT_EQ(damaged, DownloadPath() + (shape.multi ? "/Shape/b.bin" : "/Shape"));
    const ino_t untouched = Inode(paths[0]);
    FlipKeepingTime(damaged, 40000 - fileStart);
    m_log.Clear();

    ASSERT_TRUE(Check(d));
    ASSERT_TRUE(RunUntil([&] { return !d->IsFullCheckRunning(); }));
    CPeerSource* seed = nullptr;
    {
      Locked hold;
      EXPECT_FALSE(d->IsCompleted()) << "damaged data is not complete";
      EXPECT_FALSE(d->m_fileError);
      EXPECT_EQ(m_log.Count("\"" + damaged + "\" is damaged"), 1u);
      EXPECT_EQ(d->GetPieceState(2), kPieceNone);
      // What is fetched: the damaged piece of a single file; a damaged file of several whole.
      const uint64_t missing = shape.multi ? 40000 : 16384;
      EXPECT_EQ(d->GetVolumeRemaining(), missing);
    }
    seed = AddSource(d, 2);
    ASSERT_NE(seed, nullptr);
    for (uint64_t at = 0; at < content.size(); at += 16384)
      FeedFrom(d, seed, content, at, std::min<uint64_t>(16384, content.size() - at));
    ASSERT_TRUE(RunUntil([&] { return d->IsCompleted() && !d->IsTaskRunning(); }));
    for (size_t i = 0; i < shape.files.size(); ++i) {
      EXPECT_EQ(Published(shape, d, i), paths[i]) << "file " << i << " is back under its own name";
      EXPECT_TRUE(Holds(paths[i], torrent.FileContent(i))) << "file " << i << " is right";
    }
    if (shape.multi) EXPECT_EQ(Inode(paths[0]), untouched) << "a file found whole is left as it is";
    {
      Locked hold;
      EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
      d->Remove(true);
    }
  }
}

TEST_F(Verify, AWholeDownloadIsReadAgainAndStaysCompleteAndSeeding) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.what);
    TestTorrent torrent(m_root.File("src"), "Shape", shape.files, 16384, shape.multi);
    CDownload* d = Complete(torrent);
    ASSERT_NE(d, nullptr);
    // Touched only: its bytes are the same, so the check proves it whole again.
    ::utimensat(AT_FDCWD, Published(shape, d, 0).c_str(), nullptr, 0);
    m_log.Clear();
    ASSERT_TRUE(Check(d));
    {
      Locked hold;
      EXPECT_LT(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount)) << "no piece counts as good before it is read";
    }
    ASSERT_TRUE(RunUntil([&] { return !d->IsFullCheckRunning(); }));
    Locked hold;
    EXPECT_TRUE(d->IsCompleted());
    EXPECT_TRUE(d->IsServingSeed());
    EXPECT_FALSE(d->m_fileError);
    EXPECT_EQ(d->m_verifiedPieces, static_cast<int32_t>(d->m_pieceCount));
    EXPECT_EQ(d->m_verdict, CDownload::kVerdictVerified);
    EXPECT_EQ(m_log.Count("every piece is good"), 1u);
    EXPECT_TRUE(d->WrittenFiles().Holds(Published(shape, d, 0))) << "still the download's own, to remove with its data";
    EXPECT_EQ(m_log.Count("is damaged"), 0u);
    std::string all(torrent.Content().size(), '\0');
    EXPECT_TRUE(d->ReadContent(0, all.data(), static_cast<uint32_t>(all.size()))) << "it serves its files as before";
    d->Remove(true);
  }
}

TEST_F(Verify, ADamagedFileTheUserPutThereIsNeverOverwritten) {
  TestTorrent torrent(m_root.File("src"), "Shape", {{"a.bin", 20000}, {"b.bin", 50000}}, 16384, true);
  CDownload* d = Complete(torrent);
  ASSERT_NE(d, nullptr);
  const std::string b = DownloadPath() + "/Shape/b.bin";
  // Another file at b.bin's name (not the one the download wrote), with other bytes.
  std::string mine = torrent.FileContent(1);
  mine[100] ^= 1;
  testing_support::WriteBytes(b + ".new", mine);
  ASSERT_TRUE(platform::RenameReplace(b + ".new", b));
  ASSERT_TRUE(Check(d));
  ASSERT_TRUE(RunUntil([&] { return !d->IsFullCheckRunning(); }));
  {
    Locked hold;
    EXPECT_FALSE(d->IsCompleted());
    EXPECT_EQ(m_log.Count("Leaving \"" + b + "\" as it is"), 1u);
  }
  FeedAll(d, torrent.Content(), 16384);
  ASSERT_TRUE(RunUntil([&] { return d->IsPaused() && !d->IsTaskRunning(); }));
  EXPECT_TRUE(Holds(b, mine)) << "the user's file is never overwritten";
  Locked hold;
  EXPECT_FALSE(d->IsCompleted()) << "never complete while another b.bin stands in its place";
}
