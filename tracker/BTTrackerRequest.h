#pragma once
// One announce to a download's HTTP tracker: a short-lived thread that fetches the announce URL
// built from the download's state at creation, and (except for "stopped") applies the answer to
// the download: interval, failure text, peers. The object deletes itself when its thread ends.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tracker/HttpRequest.h"
#include "tracker/TrackerClient.h"

class CBencNode;
namespace udptracker {
struct Reply;
}

// A tracker's answer as read on the request's own thread: the body's content encoding undone,
// its bencoding decoded and the host names of its peers looked up, so that applying it under
// the transfer lock never waits for the network.
struct CTrackerAnswer {
  enum class Outcome {
    FetchFailed,  // no connection, an HTTP error status, a cancel
    BadEncoding,  // the content encoding could not be undone
    NoBody,
    Body,         // `tree` holds the decoded body, or null when it does not decode
  };
  Outcome outcome = Outcome::FetchFailed;
  std::unique_ptr<CBencNode> tree;
  // One entry per element of a "peers" list, in order: its address and port, or nothing for an
  // element that is malformed or does not resolve. Filled only for an answer that will be used.
  std::vector<std::optional<sockaddr_in>> listPeers;
  // Why nothing came back, when the network said (the tracker list shows it).
  std::string reason;

  CTrackerAnswer();
  ~CTrackerAnswer();
  CTrackerAnswer(CTrackerAnswer&&) noexcept;
  CTrackerAnswer& operator=(CTrackerAnswer&&) noexcept;

  // Reads a body that arrived with a good status. A set cancel flag stops the name lookups.
  static CTrackerAnswer FromBody(const void* data, size_t size, const std::atomic<bool>* cancel = nullptr);
};

class CBTTrackerRequest {
 public:
  // Each starts an announce for the download unless it has no announce URL. The caller does not
  // wait; it normally holds the transfer lock.
  static void SendStarted(ITrackerClient& download);
  static void SendUpdate(ITrackerClient& download);
  static void SendCompleted(ITrackerClient& download);
  static void SendStopped(ITrackerClient& download);

  // 20 bytes in the escaped form of announce URLs: letters and digits as they are, every other
  // byte as "%" and two upper-case hex digits.
  static std::string Escape(const uint8_t* bytes);
  // The announce URL. publicAddress: our address as others see it (0 when unknown); its port,
  // when not 0, is announced instead of inPort. event: null for a regular update.
  static std::string BuildURL(const CAnnounceInfo& info, const char* event, const sockaddr_in& publicAddress,
                              uint16_t inPort);
  // The client name trackers see.
  static std::string TrackerUserAgent();

  // Applies an answer to a download that is still listed and started; the caller holds the
  // transfer lock. Logs what the user should know and records the tracker status.
  static void ApplyResponse(ITrackerClient& download, const CTrackerAnswer& answer);
  // What an answer means for the tracker that gave it: usable or not (and why), and the values
  // the download keeps per tracker.
  static CTrackerResult Judge(const std::string& url, const CTrackerAnswer& answer);
  // A UDP tracker's answer in the form of an HTTP one, so that both are applied alike.
  static CTrackerAnswer FromUdp(bool answered, const udptracker::Reply& reply);
  // At most this many peers of one answer become sources.
  static constexpr size_t kMaxPeersPerAnswer = 200;

  // Announce threads that have not ended yet, abandoned ones included.
  static int RunningThreads() { return s_threads.load(); }

  // For the hub at shutdown.
  void Cancel();
  // The hub gave up waiting: from now on the request touches nothing outside itself.
  void Abandon() { m_abandoned.store(true); }

 private:
  CBTTrackerRequest(ITrackerClient& download, CAnnounceInfo info, const char* event, bool processResponse);
  ~CBTTrackerRequest();
  CBTTrackerRequest(const CBTTrackerRequest&) = delete;
  CBTTrackerRequest& operator=(const CBTTrackerRequest&) = delete;

  static void Send(ITrackerClient& download, const char* event, bool processResponse);
  void Run();
  // Asks one tracker; HTTP and UDP answers come back in the same form. last: no tracker of the
  // list is left to ask after this one.
  CTrackerAnswer Ask(const CAnnounceTarget& target, const char* event, bool last);
  void OnResponse(const CTrackerAnswer& answer, const std::vector<CTrackerResult>& results);
  CTrackerAnswer ReadResponse(bool fetched);
  static bool ParseResponse(ITrackerClient& download, const CBencNode& dict, const CTrackerAnswer& answer);

  ITrackerClient* m_download;  // not owned; touched only under the transfer lock after a check
  bool m_processResponse;
  CAnnounceInfo m_info;
  const char* m_event;  // a literal, or null
  CHttpRequest m_request;
  std::atomic<bool> m_cancelled{false};
  std::atomic<bool> m_abandoned{false};
  static std::atomic<int> s_threads;
};
