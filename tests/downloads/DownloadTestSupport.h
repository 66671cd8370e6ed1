#pragma once
// Shared pieces of the download tests: torrents built in memory, and the engine fixture with
// what a test does to a download: add it, run the list's turns, feed it blocks, give it sources.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "EngineTest.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadTransfer.h"
#include "meta/TorrentMeta.h"
#include "remote/RemoteHost.h"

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

// The shared capture, leaving .Debug as the settings have it (as this folder's capture always did).
struct LogCapture : testing_support::LogCapture {
  LogCapture() : testing_support::LogCapture(false) {}
};
using Locked = testing_support::Locked;

class DownloadTest : public testing_support::EngineTest {
 protected:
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
  // A BitTorrent source at 10.0.0.<last>:6881, handed to the download, which owns it.
  CPeerSource* AddSource(CDownload* download, uint8_t last);
  // The bytes [at, at + length) of content arrive from the source: stored as a peer's block is
  // (Feed), and counted as that source's.
  void FeedFrom(CDownload* download, CPeerSource* source, std::string_view content, uint64_t at, uint64_t length);

  std::string TempPath() const;
  std::string DownloadPath() const;
  std::string TorrentsPath() const;
};

// Holds the threads that pass it while closed (a worker held at a test hook).
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_open = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_open = true;
    }
    m_changed.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(m_lock);
    ++m_waiting;
    m_changed.wait(hold, [&] { return m_open; });
    --m_waiting;
  }
  int Waiting() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_waiting;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_open = true;
  int m_waiting = 0;
};

// The program's own download list behind the remote control, for tests that drive the RPC on
// real downloads; adding is not theirs to test.
class ListHost : public IRemoteHost {
 public:
  CDownloadList& Downloads() override { return DownloadList; }
  CRemoteAddResult AddTorrent(const CTorrentMeta&, bool) override { return {}; }
  CRemoteAddResult AddMagnet(const std::string&, bool) override { return {}; }
  void StartNetwork() override {}
  void RestartNetwork() override {}
};

} // namespace dltest
