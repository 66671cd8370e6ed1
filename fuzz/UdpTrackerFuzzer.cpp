// A datagram from a UDP tracker, read as the answer to each kind of request and applied to a
// download like an HTTP answer. Whatever it holds, a reply is taken only with the request's
// transaction ID and a length its action needs, peers come in whole 6-byte records from inside
// the datagram, and every text that reaches the log or the download is sound UTF-8.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "ScratchRoot.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "meta/Bencode.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"
#include "platform/Text.h"
#include "tracker/BTTrackerRequest.h"
#include "tracker/UdpTracker.h"

namespace {

class Download : public ITrackerClient {
 public:
  CAnnounceInfo GetAnnounceInfo() const override { return {}; }
  std::string GetDisplayName() const override { return "udp"; }
  bool IsFinished() const override { return false; }
  bool IsTrackerStarted() const override { return true; }
  bool IsTrackerFailed() const override { return m_failed; }
  void SetTrackerStatus(bool ok, const std::string& text) override {
    m_failed = !ok;
    FUZZ_CHECK(platform::IsValidUtf8(text));
  }
  void SetTrackerAnswered(uint32_t) override {}
  bool AddTrackerPeer(const uint8_t*, const in_addr&, uint16_t) override {
    ++m_peers;
    return true;
  }
  bool m_failed = false;
  size_t m_peers = 0;
};

class Capture : public CLogSink {
 public:
  void OnLogMessage(int, const std::string& text) override { FUZZ_CHECK(platform::IsValidUtf8(text)); }
};

uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Capture capture;
  static bool ready = [] {
    ScratchRoot();
    Settings.Debug = true;
    Log.SetSink(&capture);
    return true;
  }();
  (void)ready;

  // The transaction the datagram is matched against: its own (so that the rest gets read) and
  // one it cannot carry.
  const uint32_t own = size >= 8 ? Get32(data + 4) : 0;
  for (uint32_t transaction : {own, own ^ 0x5A5A5A5Au}) {
    for (uint32_t action : {udptracker::kConnect, udptracker::kAnnounce, udptracker::kScrape}) {
      udptracker::Reply reply;
      if (!udptracker::ParseReply(data, size, action, transaction, reply)) continue;
      FUZZ_CHECK(size >= 8 && Get32(data + 4) == transaction);
      FUZZ_CHECK(reply.action == action || reply.action == udptracker::kError);
      if (reply.action == udptracker::kError) {
        FUZZ_CHECK(reply.error.size() == size - 8);
      } else {
        FUZZ_CHECK(size >= (action == udptracker::kConnect ? 16u : 20u));
        if (action == udptracker::kAnnounce) FUZZ_CHECK(reply.peers.size() % 6 == 0 && reply.peers.size() + 20 <= size);
      }
      if (action != udptracker::kAnnounce) continue;
      CTrackerAnswer answer = CBTTrackerRequest::FromUdp(true, reply);
      CTrackerResult judged = CBTTrackerRequest::Judge("udp://127.0.0.1:1", answer);
      FUZZ_CHECK(judged.ok == (reply.action == udptracker::kAnnounce));
      FUZZ_CHECK(platform::IsValidUtf8(judged.reason));
      Download download;
      platform::TimedHold hold(TransferLock());
      CBTTrackerRequest::ApplyResponse(download, answer);
      FUZZ_CHECK(download.m_peers <= reply.peers.size() / 6);
      FUZZ_CHECK(download.m_peers <= CBTTrackerRequest::kMaxPeersPerAnswer);
    }
  }

  // The same bytes as a tracker address.
  std::string host, urlData;
  uint16_t port = 0;
  if (udptracker::SplitURL(std::string_view(reinterpret_cast<const char*>(data), size), host, port, urlData)) {
    FUZZ_CHECK(port != 0 && !host.empty());
    FUZZ_CHECK(host.size() + urlData.size() < size);
    CAnnounceInfo info;
    std::string packet = udptracker::BuildAnnounce(1, 2, info, udptracker::kStarted, port, urlData);
    // Each piece of URL data fits its one-byte length.
    FUZZ_CHECK(packet.size() == 98 + (urlData.empty() ? 0 : urlData.size() + 2 * ((urlData.size() + 254) / 255) + 1));
  }
  return 0;
}
