#pragma once
// What a tracker announce needs from the download it is made for. The download implements it;
// the announce reads it when it is built (on the caller's thread, with the transfer lock held)
// and, for an answer, again under the transfer lock after the download was found still alive.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

// The download's state at the moment an announce is built.
struct CAnnounceInfo {
  std::string announceURL;  // from the metainfo; empty: the torrent has no usable tracker
  std::array<uint8_t, 20> infoHash{};
  std::array<uint8_t, 20> peerID{};
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t left = 0;  // bytes still missing; 0 once finished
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
};
