// Whole reads and writes keep the system's reason for a failure: a full disk, a descriptor
// opened the wrong way and an early end of file each say so.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "TestRoot.h"
#include "platform/FileIO.h"

namespace {

class FileIO : public ::testing::Test {
 protected:
  int Open(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) m_fds.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : m_fds) ::close(fd);
  }

  testing_support::TestRoot m_root;
  std::vector<int> m_fds;
};

TEST_F(FileIO, WholeTransfersAtAnOffsetAndAtThePosition) {
  const std::string path = m_root.File("data");
  int fd = Open(path, O_RDWR | O_CREAT | O_TRUNC);
  const std::string text = "0123456789abcdef";
  platform::IoResult w = platform::WriteAll(fd, text.data(), text.size());
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.done, text.size());
  EXPECT_TRUE(platform::WriteAllAt(fd, "XY", 2, 4).ok);
  EXPECT_TRUE(w.Cause().empty());

  char buffer[16] = {};
  platform::IoResult r = platform::ReadAllAt(fd, buffer, 6, 2);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(std::string(buffer, 6), "23XY67");
}

TEST_F(FileIO, FailuresSayWhy) {
  char buffer[64] = {};
  testing_support::WriteBytes(m_root.File("short"), "only ten b");
  int readOnly = Open(m_root.File("short"), O_RDONLY);
  int full = Open("/dev/full", O_WRONLY);

  struct Case {
    const char* what;
    platform::IoResult result;
    size_t done;
    int error;
    std::string cause;
  };
  const Case cases[] = {
      {"a read that meets the end", platform::ReadAll(readOnly, buffer, sizeof buffer), 10, 0, "end of file"},
      {"a read at the end", platform::ReadAllAt(readOnly, buffer, 4, 10), 0, 0, "end of file"},
      {"a write to a full disk", platform::WriteAll(full, "x", 1), 0, ENOSPC, "No space left on device"},
      {"a write to a read-only descriptor", platform::WriteAllAt(readOnly, "x", 1, 0), 0, EBADF,
       "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.result.ok);
    EXPECT_FALSE(static_cast<bool>(c.result));
    EXPECT_EQ(c.result.done, c.done);
    EXPECT_EQ(c.result.error, c.error);
    EXPECT_EQ(c.result.Cause(), c.cause);
  }
}

} // namespace
