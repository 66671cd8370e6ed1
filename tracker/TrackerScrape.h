#pragma once
// Asks a torrent's trackers, one after the other, how many seeds and leechers they know, on a
// worker thread of its own (HTTP trackers at their scrape address, UDP trackers with a scrape).
// The object is reused for every scrape of the torrent shown; the owner learns that a scrape has
// ended through a callback made on the worker thread, and reads the counts afterwards.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "meta/SHA1.h"
#include "platform/WorkerThread.h"
#include "tracker/HttpRequest.h"
#include "tracker/TrackerClient.h"

class CBencNode;

class CTrackerScrape {
 public:
  // How long Stop waits for the worker, in polls 100 ms apart.
  static constexpr int kStopPolls = 100;

  // Called on the worker thread when a scrape has ended: true when the counts were updated.
  // Never called after Stop has returned.
  using Done = std::function<void(bool success)>;

  explicit CTrackerScrape(Done done);
  ~CTrackerScrape();  // stops a running scrape
  CTrackerScrape(const CTrackerScrape&) = delete;
  CTrackerScrape& operator=(const CTrackerScrape&) = delete;

  // One tracker's last scrape.
  struct Counts {
    std::string url;
    bool ok = false;
    uint32_t seeds = 0, leechers = 0, completed = 0;
  };

  // Starts a scrape of every tracker of the download described by info (its targets, or its
  // announce URL alone; a scrape still running is stopped first). Nothing starts for a torrent
  // without trackers: false. Success means that at least one tracker answered; the seeds and
  // leechers are then those of the first that did.
  bool Start(const CAnnounceInfo& info);
  // Every tracker's result of the last scrape that ended, in the order asked.
  std::vector<Counts> GetTrackerCounts() const;
  // Cancels a running fetch and waits for the worker with the program's stop rule; a worker that
  // does not end is abandoned with a warning and can no longer reach the owner.
  void Stop();
  bool IsRunning() const;

  uint32_t GetSeeds() const { return m_state->seeds.load(); }
  uint32_t GetLeechers() const { return m_state->leechers.load(); }
  void ResetCounts();

  // The scrape address of an announce: "/announce" in the URL's path becomes "/scrape" (host and
  // query are left alone; a path without it is asked as it stands), followed by the query of a
  // regular announce without "ip" and "event". The port is the public one when known, else inPort.
  static std::string BuildURL(const CAnnounceInfo& info, const sockaddr_in& publicAddress, uint16_t inPort);
  // Reads a decoded scrape answer: "files" must hold a dictionary under the torrent's info hash.
  // On success seeds and leechers take "complete" and "incomplete" (0 when absent). Once the
  // torrent's entry is found both are set to 0 first, even when a count then turns out malformed.
  static bool ParseScrape(const CBencNode& root, const SHA1Hash& infoHash, uint32_t& seeds, uint32_t& leechers,
                          uint32_t* completed = nullptr);

 private:
  // Everything the worker touches; it keeps this alive itself, so an abandoned worker never
  // reaches into a destroyed owner.
  struct State {
    CHttpRequest request;
    std::atomic<uint32_t> seeds{0};
    std::atomic<uint32_t> leechers{0};
    std::atomic<bool> stopping{false};
    std::mutex doneLock;  // guards done: the owner clears it when it stops waiting
    Done done;
    mutable std::mutex countsLock;
    std::vector<Counts> counts;
  };
  static void Run(const std::shared_ptr<State>& state, const std::vector<std::string>& urls, const CAnnounceInfo& info);
  static bool ScrapeHttp(State& state, const std::string& url, const SHA1Hash& infoHash, Counts& counts);

  std::shared_ptr<State> m_state;
  Done m_done;
  std::unique_ptr<platform::WorkerThread> m_thread;
};
