/*
 * Exchanges datagrams with UDP trackers. Announce and Scrape both hand Run a function that builds
 * their request; Run opens a socket, obtains a connection ID, from the cache or by asking, sends
 * the request under that ID and waits for the answer. The functions in udptracker only build and
 * read bytes and touch no network. The connection cache, the transaction numbers and the length of
 * the first wait are shared between threads, while socket, tracker address and receive buffer
 * belong to one request. Open has to succeed before Connect, Ask or Forget, which work on what it
 * sets up.
 */
#include "tracker/UdpTracker.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "app/SettingsStore.h"
#include "net/Network.h"
#include "platform/Tick.h"

namespace udptracker {
namespace {

// Appends the high byte first, whatever the host's own byte order: 0x01020304 goes out as 01 02 03
// 04.
void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}
// Reads byte by byte, so p needs no alignment, but the caller must have checked that four bytes
// are there. The bytes are widened before the shift because 0x80 or more, shifted by 24, would not
// fit an int.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Option types that may follow an announce.
constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionURLData = 2;

} // namespace

// Sixteen bytes. The protocol ID stands where the later requests carry their connection ID.
std::string BuildConnect(uint32_t transaction) {
  std::string out;
  Put64(out, kProtocolID);
  Put32(out, kConnect);
  Put32(out, transaction);
  return out;
}

std::string BuildAnnounce(uint64_t connection, uint32_t transaction, const CAnnounceInfo& info, Event event,
                          uint16_t port, std::string_view urlData) {
  std::string out;
  // 98 bytes are the fixed part. The rest covers the URL data with two bytes of type and length
  // per piece and the end option: 300 bytes need 98 + 300 + 4 + 1 = 403, which is what this gives.
  out.reserve(98 + urlData.size() + urlData.size() / 255 * 2 + 3);
  Put64(out, connection);
  Put32(out, kAnnounce);
  Put32(out, transaction);
  out.append(reinterpret_cast<const char*>(info.infoHash.data()), 20);
  out.append(reinterpret_cast<const char*>(info.peerID.data()), 20);
  // Fields are known by position alone, so the order downloaded, left, uploaded must stay as it
  // is.
  Put64(out, static_cast<uint64_t>(info.downloaded));
  Put64(out, static_cast<uint64_t>(info.left));
  Put64(out, static_cast<uint64_t>(info.uploaded));
  Put32(out, event);
  Put32(out, 0);  // the tracker takes our address from the datagram
  Put32(out, info.key);
  Put32(out, static_cast<uint32_t>(info.numWant));
  Put16(out, port);
  // The path and query go along in pieces of at most 255 bytes.
  if (!urlData.empty()) {
    // A piece's length has to fit one byte: 300 bytes go out as pieces of 255 and 45, each behind
    // its type and length. The end option has no length byte.
    for (size_t at = 0; at < urlData.size(); at += 255) {
      std::string_view piece = urlData.substr(at, 255);
      out += static_cast<char>(kOptionURLData);
      out += static_cast<char>(piece.size());
      out.append(piece);
    }
    out += static_cast<char>(kOptionEnd);
  }
  return out;
}

std::string BuildScrape(uint64_t connection, uint32_t transaction, const SHA1Hash& infoHash) {
  std::string out;
  Put64(out, connection);
  Put32(out, kScrape);
  Put32(out, transaction);
  out.append(reinterpret_cast<const char*>(infoHash.data()), 20);
  return out;
}

// Resets out on every call, so a datagram that is turned down leaves no peers or error text of an
// earlier one behind.
bool ParseReply(const uint8_t* data, size_t length, uint32_t action, uint32_t transaction, Reply& out) {
  out = Reply();
  if (!data || length < 8 || Get32(data + 4) != transaction) return false;
  out.action = Get32(data);
  // An error is accepted whatever action was asked for; a datagram of exactly 8 bytes gives an
  // empty text.
  if (out.action == kError) {
    out.error.assign(reinterpret_cast<const char*>(data + 8), length - 8);
    return true;
  }
  if (out.action != action) return false;
  switch (action) {
    case kConnect:
      if (length < 16) return false;
      out.connectionID = static_cast<uint64_t>(Get32(data + 8)) << 32 | Get32(data + 12);
      return true;
    case kAnnounce: {
      if (length < 20) return false;
      out.interval = static_cast<int32_t>(Get32(data + 8));
      out.leechers = static_cast<int32_t>(Get32(data + 12));
      out.seeders = static_cast<int32_t>(Get32(data + 16));
      size_t peerBytes = (length - 20) / 6 * 6;  // a trailing part of a peer is no peer
      out.peers.assign(reinterpret_cast<const char*>(data + 20), peerBytes);
      return true;
    }
    case kScrape:
      if (length < 20) return false;
      // The order differs from the announce answer: seeders come first here and leechers last,
      // with completed between them.
      out.seeders = static_cast<int32_t>(Get32(data + 8));
      out.completed = static_cast<int32_t>(Get32(data + 12));
      out.leechers = static_cast<int32_t>(Get32(data + 16));
      return true;
    default:
      return false;
  }
}

// A port is required; there is no default. The outputs are filled while parsing, so host and
// urlData may already have changed when the result is false.
bool SplitURL(std::string_view url, std::string& host, uint16_t& port, std::string& urlData) {
  if (url.substr(0, 6) != "udp://") return false;
  std::string_view rest = url.substr(6);
  size_t pathAt = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathAt);
  urlData = pathAt == std::string_view::npos ? std::string() : std::string(rest.substr(pathAt));
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= authority.size()) return false;
  host = std::string(authority.substr(0, colon));
  uint32_t value = 0;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so the next multiplication cannot overflow however many digits
    // follow: 70000 is refused at its fifth digit.
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

} // namespace udptracker

// ---------------------------------------------------------------------------------------------
// The exchange

namespace {

using udptracker::Reply;

std::atomic<uint32_t> g_timeoutBase{15000};

// Connection IDs by tracker address, each with the tick it was given at.
struct ConnectionCache {
  // Held for a lookup or a change only, not while a tracker is being asked, so a slow tracker does
  // not hold up requests to others.
  std::mutex lock;
  std::map<std::pair<uint32_t, uint16_t>, std::pair<uint64_t, uint32_t>> ids;
};
ConnectionCache& Connections() {
  static ConnectionCache cache;
  return cache;
}
constexpr size_t kMaxCachedConnections = 256;

// One generator serves all threads; the lock is needed because mt19937 has no locking of its own.
uint32_t NewTransaction() {
  static std::mutex lock;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<uint32_t>(random());
}

// One socket to one tracker for the length of one Run. The waits given here are the number of
// times each Ask sends its request.
class Exchange {
 public:
  Exchange(const std::atomic<bool>* cancel, int waits) : m_cancel(cancel), m_waits(waits) {}
  ~Exchange() {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool Open(const std::string& url, std::string& urlData, std::string& reason) {
    std::string host;
    uint16_t port = 0;
    if (!udptracker::SplitURL(url, host, port, urlData)) {
      reason = "Not a tracker address";
      return false;
    }
    if (!CNetwork::Resolve(host, port, m_tracker, true) || m_tracker.sin_addr.s_addr == 0) {
      reason = "Unable to resolve the tracker's host name";
      return false;
    }
    m_tracker.sin_port = htons(port);
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
      reason = std::strerror(errno);
      return false;
    }
    // Trackers learn our address from the datagram, so it leaves from the address peer
    // connections use.
    std::string local = Settings.COption.O1.Get();
    // Port 0 lets the system pick the local port. With no address set, or one that does not
    // resolve, the socket stays unbound.
    sockaddr_in bindAddress{};
    if (!local.empty() && CNetwork::Resolve(local, 0, bindAddress, true) && bindAddress.sin_addr.s_addr != 0)
      ::bind(m_fd, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress);  // NOLINT(bugprone-unused-return-value): unbound, it leaves from the default address
    // Connecting a datagram socket sends nothing. It fixes the peer, which lets Ask use send
    // without an address and lets a refusal by the tracker's host show up there as an error.
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&m_tracker), sizeof m_tracker) != 0) {
      reason = std::strerror(errno);
      return false;
    }
    return true;
  }

  // Sends the request and waits for its answer, sending it again as each wait ends (waits 1 or 2),
  // the second wait twice as long as the first.
  bool Ask(const std::string& request, uint32_t action, uint32_t transaction, Reply& reply, std::string& reason) {
    const uint32_t base = g_timeoutBase.load();
    for (int n = 0; n < m_waits; ++n) {
      if (::send(m_fd, request.data(), request.size(), 0) < 0) {
        reason = std::strerror(errno);
        return false;
      }
      const uint32_t start = platform::TickCount();
      // Each round doubles the wait: with a base of 15000 and two waits it is 15000 and then 30000
      // ms, 45 seconds before Ask gives up.
      const uint32_t wait = base << n;
      for (;;) {
        if (m_cancel && m_cancel->load()) {
          reason = "Cancelled";
          return false;
        }
        // The unsigned difference stays right when the tick counter wraps between the two
        // readings.
        uint32_t elapsed = platform::TickCount() - start;
        if (elapsed >= wait) break;
        pollfd p{m_fd, POLLIN, 0};
        // Sleeps 100 ms at most, so a set cancel flag is noticed soon even within a long wait.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(wait - elapsed, 100)));
        if (ready <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t got = ::recvfrom(m_fd, m_buffer, sizeof m_buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          reason = std::strerror(errno);  // the tracker's host said nobody listens there
          return false;
        }
        if (from.sin_addr.s_addr != m_tracker.sin_addr.s_addr || from.sin_port != m_tracker.sin_port) continue;
        // With MSG_TRUNC recvfrom returns the datagram's full length, which may exceed what was
        // stored; the parser must see only the stored bytes.
        size_t length = std::min<size_t>(static_cast<size_t>(got), sizeof m_buffer);
        // A datagram that does not fit, such as a late answer to an earlier transaction, is
        // dropped and the same wait goes on. Repeats keep their transaction ID, so a late answer
        // to the first send still counts.
        if (udptracker::ParseReply(m_buffer, length, action, transaction, reply)) return true;
      }
    }
    reason = "The tracker did not answer";
    return false;
  }

  // A connection ID of this tracker that is still good, or a fresh one.
  bool Connect(uint64_t& connection, std::string& reason, Reply& reply) {
    const auto key = std::make_pair(m_tracker.sin_addr.s_addr, m_tracker.sin_port);
    const uint32_t now = platform::TickCount();
    {
      ConnectionCache& cache = Connections();
      std::lock_guard<std::mutex> hold(cache.lock);
      auto it = cache.ids.find(key);
      // The age is an unsigned difference too: an ID given 59 seconds ago is used again, one of 60
      // seconds is asked for anew.
      if (it != cache.ids.end() && now - it->second.second < udptracker::kConnectionLifeMs) {
        connection = it->second.first;
        return true;
      }
    }
    uint32_t transaction = NewTransaction();
    if (!Ask(udptracker::BuildConnect(transaction), udptracker::kConnect, transaction, reply, reason)) return false;
    // No reason is set here; Run recognises this case by the action left in reply.
    if (reply.action == udptracker::kError) return false;
    connection = reply.connectionID;
    ConnectionCache& cache = Connections();
    std::lock_guard<std::mutex> hold(cache.lock);
    // Entries are not removed for their age, so this bounds the map. Clearing it costs each
    // tracker no more than another connect.
    if (cache.ids.size() >= kMaxCachedConnections) cache.ids.clear();
    cache.ids[key] = {connection, platform::TickCount()};
    return true;
  }

  void Forget() {
    ConnectionCache& cache = Connections();
    std::lock_guard<std::mutex> hold(cache.lock);
    cache.ids.erase(std::make_pair(m_tracker.sin_addr.s_addr, m_tracker.sin_port));
  }

 private:
  const std::atomic<bool>* m_cancel;
  const int m_waits;
  int m_fd = -1;
  sockaddr_in m_tracker{};
  uint8_t m_buffer[udptracker::kMaxDatagram];
};

// A text that is not one of these three is announced as no event, the same as null.
udptracker::Event EventCode(const char* event) {
  if (!event) return udptracker::kNone;
  if (std::strcmp(event, "started") == 0) return udptracker::kStarted;
  if (std::strcmp(event, "completed") == 0) return udptracker::kCompleted;
  if (std::strcmp(event, "stopped") == 0) return udptracker::kStopped;
  return udptracker::kNone;
}

// Runs one request after a connect; an error answer to it may mean that the connection ID has
// gone stale, so that case is asked once more with a fresh one.
template <typename Build>
CUdpTrackerClient::Result Run(const std::string& url, const std::atomic<bool>* cancel, int waits, uint32_t action,
                              Build build) {
  CUdpTrackerClient::Result result;
  // Kept on the heap because the object contains the 64 KB receive buffer.
  auto exchange = std::make_unique<Exchange>(cancel, waits);
  std::string urlData;
  if (!exchange->Open(url, urlData, result.reason)) return result;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint64_t connection = 0;
    if (!exchange->Connect(connection, result.reason, result.reply)) {
      // A connect refused with an error counts as answered, and the tracker's text is in the
      // reply; a time-out does not.
      result.answered = result.reply.action == udptracker::kError;
      return result;
    }
    uint32_t transaction = NewTransaction();
    if (!exchange->Ask(build(connection, transaction, urlData), action, transaction, result.reply, result.reason)) {
      // Silence and cancelling drop the ID as well, so the next request to this tracker begins
      // with a connect.
      exchange->Forget();
      return result;
    }
    result.answered = true;
    if (result.reply.action != udptracker::kError) return result;
    // Without this the second attempt would take the same ID from the cache. After a second error
    // the loop ends and the caller gets that error as the answer.
    exchange->Forget();
  }
  return result;
}

} // namespace

CUdpTrackerClient::Result CUdpTrackerClient::Announce(const std::string& url, const CAnnounceInfo& info,
                                                      const char* event, const std::atomic<bool>* cancel,
                                                      int waits) {
  const sockaddr_in publicAddress = Network.GetPublicAddress();
  // The public port, when known, is the one peers can reach from outside; otherwise the configured
  // listening port is announced. GetPublicAddress gives it in network order, BuildAnnounce wants
  // host order.
  const uint16_t port = ntohs(publicAddress.sin_port) != 0 ? ntohs(publicAddress.sin_port)
                                                           : static_cast<uint16_t>(Settings.Torrent.InPort.load());
  const udptracker::Event code = EventCode(event);
  return Run(url, cancel, waits, udptracker::kAnnounce, [&](uint64_t connection, uint32_t transaction, const std::string& data) {
    return udptracker::BuildAnnounce(connection, transaction, info, code, port, data);
  });
}

CUdpTrackerClient::Result CUdpTrackerClient::Scrape(const std::string& url, const SHA1Hash& infoHash,
                                                    const std::atomic<bool>* cancel) {
  return Run(url, cancel, 2, udptracker::kScrape, [&](uint64_t connection, uint32_t transaction, const std::string&) {
    return udptracker::BuildScrape(connection, transaction, infoHash);
  });
}

// Ask reads the base once at its start, so a wait already running keeps its old length.
void CUdpTrackerClient::SetTimeoutBase(uint32_t ms) { g_timeoutBase.store(ms); }
uint32_t CUdpTrackerClient::GetTimeoutBase() { return g_timeoutBase.load(); }

void CUdpTrackerClient::ForgetConnections() {
  ConnectionCache& cache = Connections();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.ids.clear();
}
