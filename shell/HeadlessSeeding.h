#pragma once
// --seed in the headless program: runs the seeding worker for each torrent in turn and reports
// its progress and its outcome on stderr, one line each.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CSeedingWorker;

class CHeadlessSeeding {
 public:
  explicit CHeadlessSeeding(std::vector<std::string> torrents);
  ~CHeadlessSeeding();

  // One step of the main loop: starts the next worker when none runs, reports progress (at most
  // once a second) and the outcome of a worker that has ended.
  void Poll();
  // True once a seeding has failed; the rest are not started.
  bool Failed() const { return m_failed; }
  // Cancels a running worker and waits for it.
  void Stop();

 private:
  void Report();
  // True (and said on stderr) when the torrent is a seed already listed.
  static bool AlreadySeeding(const std::string& torrentPath);

  std::vector<std::string> m_torrents;
  size_t m_next = 0;
  std::unique_ptr<CSeedingWorker> m_current;
  uint32_t m_shownPercent = 0;
  uint32_t m_lastLine = 0;
  bool m_failed = false;
};
