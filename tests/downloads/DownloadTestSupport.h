#pragma once
// Shared pieces of the download tests: torrents built in memory, a log capture, and a fixture
// with a fresh device root, default settings and the download list emptied afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TestRoot.h"
#include "app/MessageLog.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTransfer.h"
#include "meta/TorrentMeta.h"

namespace dltest {

struct FileSpec {
  std::string path;  // components separated by '/'
  uint64_t size;
};

// A torrent of deterministic content. Single-file when `multi` is false (one file spec, whose path
// is the torrent's name). The .torrent file is written under `folder` and loaded from there.
class TestTorrent {
 public:
  TestTorrent(const std::string& folder, const std::string& name, const std::vector<FileSpec>& files,
              uint32_t pieceLength, bool multi, uint32_t seed = 1);

  const std::string& Content() const { return m_content; }
  std::string FileContent(size_t index) const;
  CTorrentMeta& Meta() { return m_meta; }
  const std::string& TorrentPath() const { return m_torrentPath; }
  uint32_t PieceLength() const { return m_pieceLength; }

 private:
  std::string m_content;
  std::vector<FileSpec> m_files;
  uint32_t m_pieceLength;
  std::string m_torrentPath;
  CTorrentMeta m_meta;
};

class LogCapture : public CLogSink {
 public:
  void OnLogMessage(int type, const std::string& text) override;
  std::vector<std::pair<int, std::string>> Messages();
  // How many messages contain the text.
  size_t Count(const std::string& part);
  void Clear();

 private:
  std::mutex m_lock;
  std::vector<std::pair<int, std::string>> m_messages;
};

// Holds the transfer lock for a scope, as every caller of a download does.
struct Locked {
  Locked();
  ~Locked();
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  CDownload* Add(TestTorrent& torrent);
  // Runs pump cycles (the list's turn, then the commit of deferred writes) until the condition
  // holds under the transfer lock; false when it did not within the limits.
  bool RunUntil(const std::function<bool()>& condition, int maxCycles = 3000);
  void RunCycles(int cycles);
  // Hands a block to the download the way the peer download side does.
  bool Feed(CDownload* download, uint64_t offset, std::string_view bytes);
  // Feeds the whole content in blocks, in the given order of block indexes (all when empty).
  void FeedAll(CDownload* download, const std::string& content, uint32_t blockSize,
               std::vector<size_t> order = {});
  // Runs until the data file is prepared and its allocation has ended.
  bool WaitReady(CDownload* download);

  std::string TempPath() const;
  std::string DownloadPath() const;
  std::string TorrentsPath() const;

  testing_support::TestRoot m_root;
  LogCapture m_log;
};

} // namespace dltest
