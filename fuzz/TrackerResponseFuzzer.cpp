// A tracker's answer body, read and applied to a download. Whatever the body holds, the download
// ends up with a tracker status, an interval inside its bounds (and then no failure), no more peers
// than the answer lists or one answer may add, and every logged text is sound UTF-8.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "ScratchRoot.h"
#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "meta/Bencode.h"
#include "net/TransferLock.h"
#include "platform/Locks.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "tracker/BTTrackerRequest.h"

// Answers name host names that the reader looks up. Here no name resolves, so no input ever
// reaches a name server; dotted addresses are read without a lookup.
extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  *result = nullptr;
  return EAI_NONAME;
}

namespace {

class Download : public ITrackerClient {
 public:
  explicit Download(bool finished) : m_finished(finished) {}
  CAnnounceInfo GetAnnounceInfo() const override { return {}; }
  std::string GetDisplayName() const override { return "caf\xC3\xA9 \"name\""; }
  bool IsFinished() const override { return m_finished; }
  bool IsTrackerStarted() const override { return true; }
  bool IsTrackerFailed() const override { return m_failed; }
  void SetTrackerStatus(bool ok, const std::string& text) override {
    ++m_statusCalls;
    m_failed = !ok;
    FUZZ_CHECK(ok ? text.empty() : platform::IsValidUtf8(text));
  }
  void SetTrackerAnswered(uint32_t nextAnnounce) override {
    m_answered = true;
    m_nextAnnounce = nextAnnounce;
  }
  bool AddTrackerPeer(const uint8_t*, const in_addr&, uint16_t) override {
    ++m_peers;
    return m_peers % 3 != 0;  // some are known already
  }

  bool m_finished;
  bool m_failed = false;
  int m_statusCalls = 0;
  bool m_answered = false;
  uint32_t m_nextAnnounce = 0;
  size_t m_peers = 0;
};

class Capture : public CLogSink {
 public:
  void OnLogMessage(int, const std::string& text) override {
    FUZZ_CHECK(platform::IsValidUtf8(text));
    FUZZ_CHECK(platform::CharCount(text) <= CMessageLog::kMaxChars);
  }
};

// The most peers an answer can give: its list entries or its 6-byte compact records.
size_t ListedPeers(const CBencNode* root) {
  const CBencNode* peers = root && root->IsDict() ? root->Find("peers") : nullptr;
  if (!peers) return 0;
  if (peers->IsList()) return peers->GetCount();
  if (peers->IsString()) return peers->GetBytes().size() / 6;
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Capture capture;
  static bool ready = [] {
    ScratchRoot();
    Settings.Debug = true;  // every message is formatted
    Log.SetSink(&capture);
    return true;
  }();
  (void)ready;

  for (bool finished : {false, true}) {
    CTrackerAnswer answer = CTrackerAnswer::FromBody(data, size);
    FUZZ_CHECK(answer.listPeers.size() <= ListedPeers(answer.tree.get()));
    Download download(finished);
    platform::TimedHold hold(TransferLock());
    const uint32_t before = platform::TickCount();
    CBTTrackerRequest::ApplyResponse(download, answer);
    const uint32_t after = platform::TickCount();

    FUZZ_CHECK(download.m_statusCalls >= 1);
    if (download.m_answered) {
      FUZZ_CHECK(!download.m_failed);
      FUZZ_CHECK(download.m_nextAnnounce - before >= 120000u && download.m_nextAnnounce - after <= 3600000u);
    }
    FUZZ_CHECK(download.m_peers <= ListedPeers(answer.tree.get()));
    FUZZ_CHECK(download.m_peers <= CBTTrackerRequest::kMaxPeersPerAnswer);
  }
  return 0;
}
