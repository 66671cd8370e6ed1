#pragma once
// Trackers at "udp://" addresses: the datagrams they understand (connect, announce, scrape and
// their error answer) and one blocking exchange with a tracker, made on a tracker request's own
// thread. A request leaves from a socket of its own, bound like peer connections and connected
// to the tracker, so only the tracker's own datagrams reach it; each is still checked for the
// tracker's address, the request's transaction ID and action, and its length.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meta/SHA1.h"
#include "tracker/TrackerClient.h"

namespace udptracker {

constexpr uint64_t kProtocolID = 0x41727101980ull;
enum Action : uint32_t { kConnect = 0, kAnnounce = 1, kScrape = 2, kError = 3 };
enum Event : uint32_t { kNone = 0, kCompleted = 1, kStarted = 2, kStopped = 3 };
// The largest datagram read; anything longer is cut there and read as far as it goes.
constexpr size_t kMaxDatagram = 65536;
// A connection ID is used for this long after the tracker gave it.
constexpr uint32_t kConnectionLifeMs = 60000;

// One tracker answer, read from a datagram.
struct Reply {
  uint32_t action = 0;
  uint64_t connectionID = 0;                // connect
  int32_t interval = 0, leechers = 0, seeders = 0;  // announce
  std::string peers;                        // announce: 6 bytes per peer, as HTTP's compact form
  int32_t completed = 0;                    // scrape (seeders and leechers above)
  std::string error;                        // error: the tracker's text, as sent
};

std::string BuildConnect(uint32_t transaction);
// The announce of info (its first target's URL gives the URL data) with the event, our key and
// the number of peers wanted; port in host order.
std::string BuildAnnounce(uint64_t connection, uint32_t transaction, const CAnnounceInfo& info, Event event,
                          uint16_t port, std::string_view urlData);
std::string BuildScrape(uint64_t connection, uint32_t transaction, const SHA1Hash& infoHash);
// Reads a datagram as the answer to a request of `action` with `transaction`: an answer of that
// action long enough for it, or an error answer. False for anything else.
bool ParseReply(const uint8_t* data, size_t length, uint32_t action, uint32_t transaction, Reply& out);

// A "udp://host:port/path?query" address: host and port (host order), and the path with its query
// that goes with an announce as URL data. False when it is not such an address.
bool SplitURL(std::string_view url, std::string& host, uint16_t& port, std::string& urlData);

} // namespace udptracker

class CUdpTrackerClient {
 public:
  struct Result {
    bool answered = false;   // a reply of the action asked for, or an error answer, came back
    udptracker::Reply reply;
    std::string reason;      // why nothing came back (the network's words)
  };

  // Announces (event: the text form, null for none) and waits for the answer, retransmitting
  // after 1, then 2 times the time-out base; it gives up when a third wait would begin. With
  // waits 1 it gives up after the first wait (another tracker is next in line). A set cancel flag
  // ends the wait at once. Host names are looked up here.
  static Result Announce(const std::string& url, const CAnnounceInfo& info, const char* event,
                         const std::atomic<bool>* cancel, int waits = 2);
  static Result Scrape(const std::string& url, const SHA1Hash& infoHash, const std::atomic<bool>* cancel);

  // The first wait, in milliseconds (15000; tests shorten it).
  static void SetTimeoutBase(uint32_t ms);
  static uint32_t GetTimeoutBase();
  // Forgets every connection ID (tests).
  static void ForgetConnections();
};
