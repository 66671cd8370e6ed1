// Whole reads and writes keep the system's reason for a failure: a full disk, a descriptor
// opened the wrong way and an early end of file each say so.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <cerrno>
#include <string>
#include <vector>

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

// A scattered read fills its parts in order from the offset, leaves the bytes between them alone,
// takes more parts than one system call may (empty ones among them), and says how far it came
// when the file ends first.
TEST_F(FileIO, AScatteredReadFillsItsPartsInOrder) {
  std::string content(6000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
  testing_support::WriteBytes(m_root.File("data"), content);
  int fd = Open(m_root.File("data"), O_RDONLY);

  // 1500 parts of 0 to 4 bytes, each followed by a 2-byte gap in the buffer.
  std::string buffer(1500 * 6, '#');
  std::vector<iovec> parts;
  size_t at = 0, total = 0;
  for (size_t i = 0; i < 1500; ++i) {
    parts.push_back({buffer.data() + at, i % 5});
    at += i % 5 + 2;
    total += i % 5;
  }
  platform::IoResult r = platform::ReadAllAtV(fd, parts.data(), parts.size(), 7);
  ASSERT_TRUE(r.ok) << r.Cause();
  EXPECT_EQ(r.done, total);
  size_t from = 7;
  at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    ASSERT_EQ(buffer.substr(at, i % 5), content.substr(from, i % 5)) << "part " << i;
    ASSERT_EQ(buffer.substr(at + i % 5, 2), "##") << "the gap behind part " << i;
    at += i % 5 + 2;
    from += i % 5;
  }

  // From 10 bytes before the end: the first part whole, the second only in part.
  char a[6] = {}, b[8] = {};
  const iovec tail[] = {{a, sizeof a}, {b, sizeof b}};
  r = platform::ReadAllAtV(fd, tail, 2, content.size() - 10);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.done, 10u);
  EXPECT_EQ(r.Cause(), "end of file");
  EXPECT_EQ(std::string(a, 6) + std::string(b, 4), content.substr(content.size() - 10));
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
