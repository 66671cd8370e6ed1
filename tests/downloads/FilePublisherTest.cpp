// Copies into the download folder: written under a temporary name and renamed whole, so that a
// kill leaves at most a temporary file (replaced by the next try) and a file not ours at the
// target is never written over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "DownloadTestSupport.h"
#include "downloads/DownloadTask.h"
#include "downloads/FilePublisher.h"
#include "platform/FileUtil.h"

using namespace dltest;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

namespace {

class FilePublisherTest : public DownloadTest {};

} // namespace

TEST_F(FilePublisherTest, ACopyNeverWritesOverAFileNotOursAndALeftoverOfOursNeverBlocksIt) {
  // Three chunks, so that the middle of a copy can be reached from the hook.
  std::string source(3 * CDownloadTask::kCopyChunk + 17, '\0');
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 + i / 7);
  const std::string sourcePath = m_root.File("source.bin");
  WriteBytes(sourcePath, source);
  const std::string target = DownloadPath() + "/target.bin";
  const std::string part = CFilePublisher::TemporaryOf(target);
  const std::string users = "the user's own bytes";
  struct Case {
    const char* what;
    std::function<void()> before;       // the folder before the copy
    std::function<void()> duringCopy;   // after its first chunk
    bool copied;                        // else the user's file stays at the target
  } cases[] = {
      {"a leftover temporary file of a killed copy is replaced",
       [&] { WriteBytes(part, source.substr(0, 327680)); }, nullptr, true},
      {"a leftover that is a link is removed, not written through",
       [&] { ASSERT_EQ(::symlink(sourcePath.c_str(), part.c_str()), 0); }, nullptr, true},
      {"a file already at the target is left alone", [&] { WriteBytes(target, users); }, nullptr, false},
      {"a file put at the target during the copy is left alone", nullptr, [&] { WriteBytes(target, users); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::CreateFolders(DownloadPath());
    ::unlink(target.c_str());
    ::unlink(part.c_str());
    if (c.before) c.before();
    bool fired = false;
    CDownloadTask::SetAfterChunk([&](const std::atomic<bool>*) {
      if (c.duringCopy && !fired) c.duringCopy();
      fired = true;
    });
    const int fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const bool copied = CDownloadTask::CopyRange(fd, 0, target, source.size());
    ::close(fd);
    CDownloadTask::SetAfterChunk(nullptr);
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(ReadBytes(target), c.copied ? source : users);
    EXPECT_EQ(ReadBytes(sourcePath), source) << "nothing is written through a link";
    struct stat st;
    EXPECT_NE(::lstat(part.c_str(), &st), 0) << "no temporary file is left";
  }
}

TEST_F(FilePublisherTest, TargetNamesLeaveRoomForTheTemporarySuffix) {
  const std::string longName(300, 'n');
  const std::string target = CFilePublisher::TargetIn("/d", "top\\" + longName + ".bin");
  const std::string name = platform::FileNameOf(CFilePublisher::TemporaryOf(target));
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(target.rfind("/d/top/", 0), 0u);
  EXPECT_EQ(CFilePublisher::TargetIn("/d", "..\\.."), "/d") << "a path naming nothing stays the folder";
}
