#pragma once
// Fetches a torrent file over http(s) for a remote's torrent-add. Each fetch runs on a thread of
// its own that the request waits for up to an overall bound, so a server that drips its answer
// holds up only the request that named it, for that long at most; then the fetch is aborted. No
// lock of the engine is held meanwhile. Thread-safe; the destructor aborts what still runs and
// waits for its threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CTorrentFetcher {
 public:
  static constexpr uint32_t kDefaultTimeoutMs = 30000;
  // Fetches running at once; more fail at once rather than pile up threads.
  static constexpr size_t kMaxFetches = 4;
  // Takes the place of the network (fuzz targets must never reach it).
  using StandIn = std::function<std::optional<std::string>(const std::string& url)>;

  CTorrentFetcher() = default;
  ~CTorrentFetcher();
  CTorrentFetcher(const CTorrentFetcher&) = delete;
  CTorrentFetcher& operator=(const CTorrentFetcher&) = delete;

  void SetTimeoutMs(uint32_t ms) { m_timeoutMs = ms; }
  void SetStandIn(StandIn standIn) { m_standIn = std::move(standIn); }

  // The body of a 200 answer no larger than the largest torrent file; nullopt whatever went
  // wrong (refused, timed out, not found, too large), which the caller does not tell apart.
  std::optional<std::string> Fetch(const std::string& url);

 private:
  struct Job;
  struct Running {
    std::shared_ptr<Job> job;
    std::thread thread;
  };
  // Joins the threads whose fetch has ended; m_lock held.
  void Reap();

  std::atomic<uint32_t> m_timeoutMs{kDefaultTimeoutMs};
  StandIn m_standIn;
  std::mutex m_lock;
  std::vector<Running> m_running;
  bool m_closing = false;
};
