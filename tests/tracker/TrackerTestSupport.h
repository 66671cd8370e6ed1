#pragma once
// A download stand-in that records what the tracker side does to it, for the tracker tests (with
// the shared log capture, testing_support::LogCapture).
#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "app/SettingsStore.h"
#include "tracker/TrackerClient.h"

namespace testing_support {

class FakeTrackerClient : public ITrackerClient {
 public:
  struct Status {
    bool ok;
    std::string text;
  };

  CAnnounceInfo info;
  std::string name = "Test Torrent";
  bool finished = false;
  bool started = true;

  CAnnounceInfo GetAnnounceInfo() const override { return info; }
  std::string GetDisplayName() const override { return name; }
  bool IsFinished() const override { return finished; }
  bool IsTrackerStarted() const override { return started; }
  bool IsTrackerFailed() const override { return failed; }
  void SetTrackerStatus(bool ok, const std::string& text) override {
    failed = !ok;
    message = !ok && text.empty() ? "Unable to communicate with tracker" : text;
    statuses.push_back({ok, text});
  }
  void SetTrackerAnswered(uint32_t when) override {
    answered = true;
    nextAnnounce = when;
    ++answers;
  }
  // Takes each address and port once, as a source list would.
  bool AddTrackerPeer(const uint8_t* peerID, const in_addr& address, uint16_t port) override {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    std::string peer = std::string(text) + ":" + std::to_string(port);
    if (peerID) peer += " id=" + std::string(reinterpret_cast<const char*>(peerID), 20);
    peers.push_back(peer);
    return seen.insert(std::string(text) + ":" + std::to_string(port)).second;
  }

  void OnTrackerResults(const std::vector<CTrackerResult>& r, bool answeredByOne) override {
    results = r;
    resultsAnswered = answeredByOne;
  }

  bool failed = false;
  std::string message;
  std::vector<CTrackerResult> results;  // of the last announce
  bool resultsAnswered = false;
  std::vector<Status> statuses;
  bool answered = false;
  int answers = 0;
  uint32_t nextAnnounce = 0;
  std::vector<std::string> peers;  // every AddTrackerPeer call: "a.b.c.d:port[ id=...]"

 private:
  std::set<std::string> seen;
};

} // namespace testing_support
