/*
 * Announces a download to its trackers from a detached thread and feeds the answer back to the
 * download. Send copies the announce state while its caller waits, then Run works through the
 * targets on that copy, with Ask fetching and Judge rating each answer. Fetching, decoding and
 * name lookups are done before OnResponse takes the transfer lock, and only then does
 * ApplyResponse touch the download. HTTP and UDP answers share one bencoded form, so a single
 * parser serves both. A request is registered with the hub for as long as it lives, which is how
 * it can be cancelled or abandoned.
 */
#include "tracker/BTTrackerRequest.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "meta/Bencode.h"
#include "net/ByteBuffer.h"
#include "net/Network.h"
#include "net/TransferLock.h"
#include "net/TransferPump.h"
#include "platform/Locks.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "tracker/TorrentHub.h"
#include "tracker/UdpTracker.h"

namespace {

// How long an answer may wait for the transfer lock before it is dropped.
constexpr uint32_t kLockWaitMs = 250;
// Bounds of the interval a tracker may ask for, in seconds.
constexpr int32_t kMinInterval = 120;
// Also the ceiling for the "min interval" that Judge keeps, whose floor is 0 and not kMinInterval.
constexpr int32_t kMaxInterval = 3600;

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// An element of a "peers" list that names an address: a dictionary with an "ip" string and an
// integer "port".
bool IsPeerEntry(const CBencNode* entry) {
  if (!entry || !entry->IsDict()) return false;
  const CBencNode* ip = entry->Find("ip");
  const CBencNode* port = entry->Find("port");
  return ip && ip->IsString() && port && port->IsInteger();
}

// Any bytes in the escaped form of a query value.
std::string EscapeText(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // The byte must be unsigned before it is shifted: a negative char would index outside kHex.
    // For example 0xE9 gives kHex[14] and kHex[9], so "%E9".
    auto b = static_cast<uint8_t>(c);
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' || b == '_' ||
        b == '.' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Longer tracker ids are not kept: they would only lengthen every later request line.
constexpr size_t kMaxTrackerID = 256;

} // namespace

// ---------------------------------------------------------------------------------------------
// The answer, read without any program lock

CTrackerAnswer::CTrackerAnswer() = default;
// Defined here and not in the header, where CBencNode is only declared: the unique_ptr needs the
// complete type to delete the tree. The same goes for the moves.
CTrackerAnswer::~CTrackerAnswer() = default;
CTrackerAnswer::CTrackerAnswer(CTrackerAnswer&&) noexcept = default;
CTrackerAnswer& CTrackerAnswer::operator=(CTrackerAnswer&&) noexcept = default;

// The outcome is Body even when nothing decodes; Judge and ApplyResponse sort out a null tree or a
// wrong shape. The early returns leave listPeers empty, so no name is looked up for an answer that
// reports a failure or lacks an interval. A compact "peers" string needs no lookup either and is
// read later by ParseResponse.
CTrackerAnswer CTrackerAnswer::FromBody(const void* data, size_t size, const std::atomic<bool>* cancel) {
  CTrackerAnswer answer;
  answer.outcome = Outcome::Body;
  answer.tree = CBencNode::Decode(data, size);
  const CBencNode* root = answer.tree.get();
  if (!root || !root->IsDict() || root->Find("failure reason")) return answer;
  const CBencNode* interval = root->Find("interval");
  const CBencNode* peers = root->Find("peers");
  if (!interval || !interval->IsInteger() || !peers || !peers->IsList()) return answer;

  // Host names are looked up here, on the request's own thread: a slow name server must not
  // hold the transfer lock.
  // Only as many as an answer may add are looked up.
  size_t lookups = 0;
  // The limit counts lookups, not elements, so malformed entries do not use it up. When it is
  // reached the rest of the list gets no slot at all, and listPeers ends up shorter than "peers".
  for (size_t i = 0; i < peers->GetCount() && lookups < CBTTrackerRequest::kMaxPeersPerAnswer; ++i) {
    const CBencNode* entry = peers->GetChild(i);
    std::optional<sockaddr_in> resolved;
    if (IsPeerEntry(entry) && !(cancel && cancel->load())) {
      ++lookups;
      sockaddr_in address{};
      uint16_t port = static_cast<uint16_t>(entry->Find("port")->GetValue());
      if (CNetwork::Resolve(entry->Find("ip")->GetText(), port, address, true)) resolved = address;
    }
    // An empty slot is pushed too, so that index i here stays the index of the same element in
    // "peers"; ParseResponse relies on that to fetch the peer id.
    answer.listPeers.push_back(resolved);
  }
  return answer;
}

// ---------------------------------------------------------------------------------------------
// Building and starting an announce

std::atomic<int> CBTTrackerRequest::s_threads{0};

// The caller must supply at least 20 readable bytes, as no length is passed. The 60 reserved is
// the worst case of 20 bytes at three characters each.
std::string CBTTrackerRequest::Escape(const uint8_t* bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 20; ++i) {
    uint8_t b = bytes[i];
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string CBTTrackerRequest::BuildURL(const CAnnounceInfo& info, const char* event, const sockaddr_in& publicAddress,
                                        uint16_t inPort) {
  uint16_t port = ntohs(publicAddress.sin_port) != 0 ? ntohs(publicAddress.sin_port) : inPort;
  // An announce URL that carries its own query (a pass key, say) keeps it: ours joins with "&".
  const char* join = info.announceURL.find('?') == std::string::npos ? "?" : "&";
  // The strings returned by Escape are temporaries that last until the end of this statement, so
  // their c_str() pointers hold while Format reads them. The casts make each argument match its
  // conversion in the format string.
  std::string url = platform::Format(
      "%s%sinfo_hash=%s&peer_id=%s&port=%i&uploaded=%lld&downloaded=%lld&left=%lld&compact=1",
      info.announceURL.c_str(), join, Escape(info.infoHash.data()).c_str(), Escape(info.peerID.data()).c_str(),
      static_cast<int>(port), static_cast<long long>(info.uploaded), static_cast<long long>(info.downloaded),
      static_cast<long long>(info.left));
  if (publicAddress.sin_addr.s_addr != 0) url += "&ip=" + Dotted(publicAddress.sin_addr);
  if (event) url += std::string("&event=") + event;
  // Zero is sent as a real request for no peers; only a negative count leaves the parameter out.
  if (info.numWant >= 0) url += platform::Format("&numwant=%d", static_cast<int>(info.numWant));
  // Zero stands for "no key". Others are padded to eight digits: 0x1A2B is sent as "00001A2B".
  if (info.key != 0) url += platform::Format("&key=%08X", static_cast<unsigned>(info.key));
  if (!info.trackerID.empty()) url += "&trackerid=" + EscapeText(info.trackerID);
  return url;
}

std::string CBTTrackerRequest::TrackerUserAgent() {
  std::string agent = CSettingsStore::MakeUserAgent(Settings.General.User_Agent.Get());
  // Seven characters shrink to four, so the search resumes at pos + 4, just behind the
  // replacement. The loop ends when no occurrence is left.
  for (size_t pos = agent.find("Brindle"); pos != std::string::npos; pos = agent.find("Brindle", pos + 4))
    agent.replace(pos, 7, "BRDL");
  return agent;
}

// The last argument tells whether the answer matters. With true the targets are tried in turn and
// the result is applied; with false a single tracker is told and its reply is discarded.
void CBTTrackerRequest::SendStarted(ITrackerClient& download) { Send(download, "started", true); }
void CBTTrackerRequest::SendUpdate(ITrackerClient& download) { Send(download, nullptr, true); }
void CBTTrackerRequest::SendCompleted(ITrackerClient& download) { Send(download, "completed", true); }
void CBTTrackerRequest::SendStopped(ITrackerClient& download) { Send(download, "stopped", false); }

void CBTTrackerRequest::Send(ITrackerClient& download, const char* event, bool processResponse) {
  // The thread works from this copy, so it need not read the download while the caller or others
  // change it.
  CAnnounceInfo info = download.GetAnnounceInfo();
  // A download that gives only a single announce URL becomes a list of one, so that Run has just
  // one case to handle.
  if (info.targets.empty() && !info.announceURL.empty()) info.targets.push_back({info.announceURL, info.trackerID});
  if (info.targets.empty()) return;
  if (!processResponse) {
    // "stopped" goes to the tracker in use alone (the first one when none has answered).
    auto inUse = std::find_if(info.targets.begin(), info.targets.end(),
                              [&](const CAnnounceTarget& t) { return t.url == info.inUse; });
    // Copied by value because assign() replaces the very elements this would otherwise refer to.
    CAnnounceTarget target = inUse != info.targets.end() ? *inUse : info.targets.front();
    info.targets.assign(1, target);
  }
  auto destroy = [](CBTTrackerRequest* request) { delete request; };  // the destructor is private
  using Owned = std::unique_ptr<CBTTrackerRequest, decltype(destroy)>;
  Owned request(new CBTTrackerRequest(download, std::move(info), event, processResponse), destroy);
  // Raised before the thread exists: a quick thread could otherwise lower the counter first and
  // take it below zero.
  ++s_threads;
  try {
    // Once the thread starts it may finish and delete the request before this function goes on, so
    // nothing after this point may dereference the pointer. release() only lets go of it. If the
    // thread constructor throws, the unique_ptr outside still owns the request and destroys it.
    std::thread([running = request.get(), destroy] {
      Owned owned(running, destroy);  // the request ends with its thread
      owned->Run();
      // Destroyed before the counter drops, so RunningThreads() reaching 0 means that the
      // destructors, and their calls to the hub, are done as well.
      owned.reset();
      --s_threads;
    }).detach();
    (void)request.release();  // the thread owns it now
  } catch (const std::system_error&) {
    --s_threads;  // no thread to be had: destroyed here, as if the tracker could not be reached
  }
}

// Registration comes in the body, after every member is initialised, since the hub may call
// Cancel() from another thread as soon as it knows the request.
CBTTrackerRequest::CBTTrackerRequest(ITrackerClient& download, CAnnounceInfo info, const char* event,
                                     bool processResponse)
    : m_download(&download), m_processResponse(processResponse), m_info(std::move(info)), m_event(event) {
  TorrentHub.AddRequest(this);
}

// An abandoned request must not touch the hub any more, not even to sign off.
CBTTrackerRequest::~CBTTrackerRequest() {
  if (!m_abandoned.load()) TorrentHub.RemoveRequest(this);
}

void CBTTrackerRequest::Cancel() {
  // The flag is set before the transfer is cancelled. Ask() resets m_request and then reads the
  // flag, so a cancel that arrives before the reset is still noticed, and a later one reaches the
  // transfer itself.
  m_cancelled.store(true);
  m_request.Cancel();
}

// ---------------------------------------------------------------------------------------------
// The request's own thread

void CBTTrackerRequest::Run() {
  // The trackers are asked in turn until one gives a usable answer; that answer, or the last
  // one when none did, is applied.
  std::vector<CTrackerResult> results;
  // Overwritten by each tracker asked, so after the loop it belongs to results.back(). OnResponse
  // depends on that pairing.
  CTrackerAnswer answer;
  for (size_t i = 0; i < m_info.targets.size(); ++i) {
    const CAnnounceTarget& target = m_info.targets[i];
    // Leaving here keeps the results gathered so far; if there are any, they still go to
    // OnResponse.
    if (m_cancelled.load()) break;
    // A tracker that has not seen our "started" yet gets it in place of a regular update.
    const char* event = !m_event && !m_info.inUse.empty() && target.url != m_info.inUse ? "started" : m_event;
    answer = Ask(target, event, i + 1 == m_info.targets.size());
    results.push_back(Judge(target.url, answer));
    // A request that ignores its answer stops after one tracker, since there is nothing to judge
    // by.
    if (results.back().ok || !m_processResponse) break;
  }
  if (m_processResponse && !results.empty()) OnResponse(answer, results);
}

CTrackerAnswer CBTTrackerRequest::Ask(const CAnnounceTarget& target, const char* event, bool last) {
  // A copy with this target's URL and tracker id, because m_info must stay as it was for the
  // trackers that follow.
  CAnnounceInfo info = m_info;
  info.announceURL = target.url;
  info.trackerID = target.trackerID;
  // The match is case-sensitive, and every other URL takes the HTTP path.
  if (target.url.compare(0, 6, "udp://") == 0) {
    Log.Message(MSG_DEBUG, "Start Tracker Request: %s", target.url.c_str());
    // A silent UDP tracker is given one wait when another tracker is next in line.
    CUdpTrackerClient::Result result = CUdpTrackerClient::Announce(target.url, info, event, &m_cancelled, last ? 2 : 1);
    if (!m_processResponse) return CTrackerAnswer();
    CTrackerAnswer answer = FromUdp(result.answered, result.reply);
    answer.reason = result.reason;
    return answer;
  }
  std::string url = BuildURL(info, event, Network.GetPublicAddress(), static_cast<uint16_t>(Settings.Torrent.InPort.load()));
  // The same request object serves each HTTP tracker in turn, so what the previous one left is
  // cleared first. The flag is read only after that, for the reason given in Cancel().
  m_request.Reset();
  if (m_cancelled.load()) return CTrackerAnswer();
  m_request.SetURL(url);
  m_request.AddHeader("Accept", "application/x-bittorrent");
  m_request.AddHeader("Accept-Encoding", "gzip");
  m_request.SetUserAgent(TrackerUserAgent());
  Log.Message(MSG_DEBUG, "Start Tracker Request: %s", url.c_str());
  bool fetched = !m_cancelled.load() && m_request.Execute();
  // The default answer reads as FetchFailed, which is harmless here because Run never passes it
  // on.
  if (!m_processResponse) return CTrackerAnswer();
  return ReadResponse(fetched);
}

// The peers go in as one byte string, so ParseResponse reads them through its compact branch and
// listPeers stays empty. An error reply gets only a "failure reason", which both Judge and
// ParseResponse look at before they ask for an interval.
CTrackerAnswer CBTTrackerRequest::FromUdp(bool answered, const udptracker::Reply& reply) {
  CTrackerAnswer answer;
  if (!answered) return answer;  // as an HTTP tracker that cannot be reached
  answer.outcome = CTrackerAnswer::Outcome::Body;
  answer.tree = std::make_unique<CBencNode>();
  CBencNode& root = *answer.tree;
  if (reply.action == udptracker::kError) {
    root.Add(std::string_view("failure reason"))->SetBytes(reply.error.data(), reply.error.size());
    return answer;
  }
  root.Add(std::string_view("interval"))->SetInteger(reply.interval);
  root.Add(std::string_view("complete"))->SetInteger(reply.seeders);
  root.Add(std::string_view("incomplete"))->SetInteger(reply.leechers);
  root.Add(std::string_view("peers"))->SetBytes(reply.peers.data(), reply.peers.size());
  return answer;
}

// Works on the answer alone and touches no download, so it can run without the transfer lock. An
// answer is usable when it is a dictionary with an integer "interval" and no "failure reason";
// missing peers do not spoil it.
CTrackerResult CBTTrackerRequest::Judge(const std::string& url, const CTrackerAnswer& answer) {
  CTrackerResult result;
  result.url = url;
  const CBencNode* root = answer.tree.get();
  switch (answer.outcome) {
    case CTrackerAnswer::Outcome::FetchFailed:
      result.reason = answer.reason.empty() ? "Unable to communicate with tracker" : answer.reason;
      return result;
    case CTrackerAnswer::Outcome::BadEncoding:
    case CTrackerAnswer::Outcome::NoBody:
      result.reason = "Error parsing tracker response.";
      return result;
    case CTrackerAnswer::Outcome::Body:
      break;
  }
  // Some text in place of a dictionary is taken as the tracker's error message, as ApplyResponse
  // does.
  if (root && root->IsString()) {
    result.reason = root->GetText();
    return result;
  }
  if (!root || !root->IsDict()) {
    result.reason = "Error parsing tracker response.";
    return result;
  }
  if (const CBencNode* failure = root->Find("failure reason")) {
    result.reason = failure->IsString() ? failure->GetText() : std::string();
    if (result.reason.empty()) result.reason = "Unable to communicate with tracker";
    return result;
  }
  const CBencNode* interval = root->Find("interval");
  if (!interval || !interval->IsInteger()) {
    result.reason = "Error parsing tracker response.";
    return result;
  }
  result.ok = true;
  // An id over the limit is left out, but the answer still counts as usable.
  if (const CBencNode* id = root->Find("tracker id"); id && id->IsString() && id->GetBytes().size() <= kMaxTrackerID)
    result.trackerID = std::string(id->GetBytes());
  // Clamped as 64 bits before narrowing, so a huge value cannot wrap: 5000000000 becomes 3600 and
  // -5 becomes 0.
  if (const CBencNode* min = root->Find("min interval"); min && min->IsInteger())
    result.minInterval = static_cast<int32_t>(std::clamp<int64_t>(min->GetValue(), 0, kMaxInterval));
  if (const CBencNode* warning = root->Find("warning message"); warning && warning->IsString())
    result.warning = warning->GetText();
  return result;
}

CTrackerAnswer CBTTrackerRequest::ReadResponse(bool fetched) {
  CTrackerAnswer answer;
  if (!fetched) return answer;
  // Decoding has to come before GetBody(), as the request offered to accept gzip and the parser
  // needs plain bencoding.
  if (!m_request.DecodeBody()) {
    answer.outcome = CTrackerAnswer::Outcome::BadEncoding;
    return answer;
  }
  const CByteBuffer* body = m_request.GetBody();
  if (!body) {
    answer.outcome = CTrackerAnswer::Outcome::NoBody;
    return answer;
  }
  return CTrackerAnswer::FromBody(body->Data(), body->Length(), &m_cancelled);
}

void CBTTrackerRequest::OnResponse(const CTrackerAnswer& answer, const std::vector<CTrackerResult>& results) {
  // On a timeout the whole answer is dropped, the per-tracker results included.
  platform::TimedHold hold(TransferLock(), kLockWaitMs);
  if (!hold || m_abandoned.load()) return;  // the pump is busy: the next announce comes on schedule
  // The order matters: m_download may point to a download that is gone, so the hub is asked about
  // the pointer before it is dereferenced. The abandoned flag is read again because it can be set
  // at any moment by another thread.
  if (!TorrentHub.HasDownload(m_download) || m_abandoned.load() || !m_download->IsTrackerStarted()) return;
  ApplyResponse(*m_download, answer);
  m_download->OnTrackerResults(results, results.back().ok);
  TransferPump().Wake();  // the peers it named are dialled in the pump's next cycle, at once
}

// ---------------------------------------------------------------------------------------------
// Applying an answer (transfer lock held)

void CBTTrackerRequest::ApplyResponse(ITrackerClient& download, const CTrackerAnswer& answer) {
  BRINDLE_CHECK_TRANSFER_LOCK();
  switch (answer.outcome) {
    case CTrackerAnswer::Outcome::FetchFailed:
      download.SetTrackerStatus(false, std::string());
      return;
    case CTrackerAnswer::Outcome::BadEncoding:
      Log.Message(MSG_ERROR, "Error parsing tracker response.");
      return;
    case CTrackerAnswer::Outcome::NoBody:
      return;
    case CTrackerAnswer::Outcome::Body:
      break;
  }
  const CBencNode* root = answer.tree.get();
  if (root && root->IsDict()) {
    // True does not mean success: a "failure reason" also returns true, with the failed status
    // already recorded. The check of IsTrackerFailed() below keeps that status from being replaced
    // by a good one.
    if (!ParseResponse(download, *root, answer)) {
      Log.Message(MSG_ERROR, "Error parsing tracker response.");
      download.SetTrackerStatus(false, std::string());
    } else if (!download.IsTrackerFailed()) {
      const CBencNode* warning = root->Find("warning message");
      std::string text = warning && warning->IsString() ? warning->GetText() : std::string();
      if (!text.empty())
        Log.Message(MSG_NOTICE, "Warning from tracker for \"%s\" : \"%s\".", download.GetDisplayName().c_str(),
                    text.c_str());
      download.SetTrackerStatus(true, text);
    }
  } else if (root && root->IsString()) {
    std::string text = root->GetText();
    Log.Message(MSG_ERROR, "Error from tracker for \"%s\" : \"%s\".", download.GetDisplayName().c_str(), text.c_str());
    download.SetTrackerStatus(false, text);
  } else {
    Log.Message(MSG_ERROR, "Error parsing tracker response.");
    download.SetTrackerStatus(false, std::string());
  }
}

// Returns false only when "interval" is missing or not an integer, and then nothing has been
// changed on the download. Peers in an unexpected form are skipped without failing the answer.
bool CBTTrackerRequest::ParseResponse(ITrackerClient& download, const CBencNode& dict, const CTrackerAnswer& answer) {
  if (const CBencNode* failure = dict.Find("failure reason")) {
    std::string text = failure->IsString() ? failure->GetText() : std::string();
    Log.Message(MSG_ERROR, "Error from tracker for \"%s\" : \"%s\".", download.GetDisplayName().c_str(), text.c_str());
    download.SetTrackerStatus(false, text);
    return true;
  }

  const CBencNode* interval = dict.Find("interval");
  if (!interval || !interval->IsInteger()) return false;
  int32_t seconds = static_cast<int32_t>(static_cast<uint32_t>(interval->GetValue()));
  // For example 30 is raised to 120, 1800 stays and 86400 is cut to 3600.
  if (seconds <= kMinInterval) seconds = kMinInterval;
  if (seconds >= kMaxInterval) seconds = kMaxInterval;
  // The bounds keep the product small: at most 3600 * 1000 = 3,600,000 ms, well within 32 bits.
  download.SetTrackerAnswered(platform::TickCount() + static_cast<uint32_t>(seconds) * 1000u);

  int added = 0;
  const CBencNode* peers = dict.Find("peers");
  // A finished download takes peers too: a seed dials them.
  size_t taken = 0;
  if (peers) {
    if (peers->IsList()) {
      for (size_t i = 0; i < answer.listPeers.size() && i < peers->GetCount() && taken < kMaxPeersPerAnswer; ++i) {
        const std::optional<sockaddr_in>& peer = answer.listPeers[i];
        if (!peer) continue;
        // GetChild(i) cannot be null here: a slot is filled only for an element that passed
        // IsPeerEntry.
        const CBencNode* id = peers->GetChild(i)->Find("peer id");
        // An id of any other length is treated as absent, since the pointer carries no size. It
        // points into the answer's tree, which outlives this call.
        const uint8_t* peerID = id && id->IsString() && id->GetBytes().size() == 20
                                    ? reinterpret_cast<const uint8_t*>(id->GetBytes().data())
                                    : nullptr;
        uint16_t port = ntohs(peer->sin_port);
        Log.Message(MSG_DEBUG, "Tracker: %s:%i", Dotted(peer->sin_addr).c_str(), static_cast<int>(port));
        // Counts peers offered, while `added` counts those the download accepted, so refused ones
        // use up the limit too.
        ++taken;
        if (download.AddTrackerPeer(peerID, peer->sin_addr, port)) ++added;
      }
    } else if (peers->IsString() && peers->GetBytes().size() % 6 == 0) {
      std::string_view compact = peers->GetBytes();
      for (size_t pos = 0; pos < compact.size() && taken < kMaxPeersPerAnswer; pos += 6, ++taken) {
        const auto* p = reinterpret_cast<const uint8_t*>(compact.data() + pos);
        in_addr address;
        std::memcpy(&address.s_addr, p, 4);  // already in network order
        uint16_t port = static_cast<uint16_t>((p[4] << 8) | p[5]);
        if (download.AddTrackerPeer(nullptr, address, port)) ++added;
      }
    }
  }
  Log.Message(MSG_INFO, "Received tracker response for \"%s\", %i new peers.", download.GetDisplayName().c_str(),
              added);
  return true;
}
