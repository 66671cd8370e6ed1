#pragma once
// What a tracker announce needs from the download it is made for. The download implements it;
// the announce reads it when it is built (on the caller's thread, with the transfer lock held)
// and, for an answer, again under the transfer lock after the download was found still alive.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One tracker an announce may go to, and the id it gave us to send back.
struct CAnnounceTarget {
  std::string url;
  std::string trackerID;
};

// The download's state at the moment an announce is built.
struct CAnnounceInfo {
  std::string announceURL;  // the tracker asked (an announce tries `targets` in turn)
  std::vector<CAnnounceTarget> targets;  // its trackers in the order to try; empty: announceURL alone
  std::string inUse;        // the tracker that answered last; the others are sent "started" first
  std::string trackerID;    // sent back as "trackerid" when not empty
  uint32_t key = 0;         // sent as "key" when not 0
  int32_t numWant = -1;     // sent as "numwant" when not negative
  std::array<uint8_t, 20> infoHash{};
  std::array<uint8_t, 20> peerID{};
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t left = 0;  // bytes still missing; 0 once finished
};

// One tracker's part in an announce.
struct CTrackerResult {
  std::string url;
  bool ok = false;          // it answered with an interval
  std::string reason;       // otherwise the tracker's failure text or the network's reason
  std::string trackerID;    // "tracker id" of its answer, when it gave one
  int32_t minInterval = -1; // "min interval" of its answer in seconds, -1 when absent
  std::string warning;      // "warning message" of its answer
};

class ITrackerClient {
 public:
  virtual ~ITrackerClient() = default;

  virtual CAnnounceInfo GetAnnounceInfo() const = 0;

  virtual std::string GetDisplayName() const = 0;
  // The download has finished and released its data file: it wants no more peers.
  virtual bool IsFinished() const = 0;
  virtual bool IsTrackerStarted() const = 0;
  virtual bool IsTrackerFailed() const = 0;
  // ok clears the failure and the message; a failure stores text, or the standard text when
  // text is empty.
  virtual void SetTrackerStatus(bool ok, const std::string& text) = 0;
  // The tracker answered with an interval: the next announce is due at this tick.
  virtual void SetTrackerAnswered(uint32_t nextAnnounce) = 0;
  // A peer from the tracker (peerID null when unknown; port in host order). True when the
  // download took it as a new source.
  virtual bool AddTrackerPeer(const uint8_t* peerID, const in_addr& address, uint16_t port) = 0;
  // What became of each tracker an announce tried, in the order tried (after the answer itself
  // was applied). `answered`: one of them gave a usable answer (the last one tried).
  virtual void OnTrackerResults(const std::vector<CTrackerResult>& results, bool answered) {}
};
