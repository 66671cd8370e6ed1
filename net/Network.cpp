/*
 * Starts and stops the program's networking and keeps the address under which it is known to
 * others. Connect resolves the configured addresses, stores the public one and then opens the
 * listener, which reads that address; Disconnect undoes this after telling the services to stop.
 * m_section serialises starting and stopping, while m_lock guards just the public address, which a
 * peer's Remote-IP header can change at any time. Peer ID creation, address parsing and the test
 * for reserved addresses are helpers beside that.
 */
#include "net/Network.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "app/MessageLog.h"
#include "app/SettingsStore.h"
#include "app/UserProfile.h"
#include "net/Handshakes.h"
#include "net/TransferLock.h"
#include "platform/Tick.h"

CNetwork Network;

namespace {

std::string DottedText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

} // namespace

bool CNetwork::Connect(bool requested) {
  BRINDLE_CHECK_MAY_WAIT();
  std::lock_guard<std::mutex> guard(m_section);
  // Recorded even when networking already runs, so a later explicit request still marks the
  // running connection as requested.
  if (requested) m_requested = true;
  if (m_running) return true;

  Log.MessageRes(MSG_NOTICE, 65181);

  // The port is taken even when no inbound address is configured.
  sockaddr_in inbound;
  // The result is not needed: on failure inbound still holds the default port and address 0, and
  // that is stored as the public address.
  Resolve(Settings.COption.O2.Get(), static_cast<uint16_t>(Settings.Torrent.InPort.load()), inbound, true);
  SetPublicAddress(inbound);

  std::string outgoing = Settings.COption.O1.Get();
  sockaddr_in scratch;
  if (Resolve(outgoing, 0, scratch, true))
    Log.MessageRes(MSG_INFO, 65198, DottedText(scratch.sin_addr), ntohs(scratch.sin_port));
  else if (!outgoing.empty())
    Log.MessageRes(MSG_ERROR, 65199, outgoing);

  Handshakes.Listen();
  m_connectTime = platform::TickCount();
  m_running = true;
  // Runs with m_section held. That mutex is not recursive, so the callback must not call Connect
  // or Disconnect on this thread.
  if (m_servicesStarted) m_servicesStarted();
  return true;
}

void CNetwork::Disconnect() {
  BRINDLE_CHECK_MAY_WAIT();
  {
    std::lock_guard<std::mutex> guard(m_section);
    if (!m_running) return;
    Log.Message(MSG_INFO, "%s", "");
    Log.MessageRes(MSG_NOTICE, 65200);
    m_running = false;
    m_requested = false;
  }
  // The section is released by now, so stopping the services and the accept thread does not hold
  // up callers waiting for it. Only the caller that cleared m_running gets here.
  if (m_servicesStopping) m_servicesStopping();
  Handshakes.Stop();
}

bool CNetwork::IsListening() const {
  if (!m_running) return false;
  sockaddr_in own = GetPublicAddress();
  return own.sin_addr.s_addr != 0 && own.sin_port != 0 && Handshakes.IsListening();
}

// An accepted connection is the proof that others can get through; listening alone does not show
// it.
bool CNetwork::IsReachable() const { return IsListening() && Handshakes.GetAcceptedCount() > 0; }

uint32_t CNetwork::GetReachableTime() const {
  if (!IsReachable()) return 0;
  int64_t first = Handshakes.GetFirstAcceptedTime();
  if (first == 0) return 0;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Gives 0 rather than a huge unsigned number if the wall clock was set back after the first
  // connection.
  return now > first ? static_cast<uint32_t>(now - first) : 0;
}

bool CNetwork::CreatePeerID(uint8_t peerID[20]) {
  Log.Message(MSG_DEBUG, "Creating Peer ID");
  // The caller must pass a zeroed array; any nonzero byte is taken as an ID in use and left
  // unchanged.
  for (int i = 0; i < 20; ++i) {
    if (peerID[i] != 0) {
      Log.Message(MSG_ERROR, "Attempted to re-create an in-use peer ID");
      return false;
    }
  }
  const CUserProfile::Identity& identity = Profile.GetIdentity();
  // Noise on top of the identity, so that every start of a download shows a fresh ID. A private
  // generator: reseeding the C library's one would make every other random choice predictable.
  thread_local std::mt19937 random{std::random_device{}()};
  for (int i = 0; i < 16; ++i) peerID[i] = static_cast<uint8_t>(identity[i] + (random() & 0xFF));
  // The last four bytes are a check on the first sixteen: byte 16 is byte 0 xor byte 15, byte 17
  // is byte 1 xor byte 14. IsExtendedPeerID tests the same formula, so the two must change
  // together.
  for (int i = 0; i < 4; ++i) peerID[16 + i] = peerID[i] ^ peerID[15 - i];
  return true;
}

bool CNetwork::IsExtendedPeerID(const uint8_t peerID[20]) {
  bool any = false;
  for (int i = 0; i < 16; ++i) any = any || peerID[i] != 0;
  // Sixteen zero bytes followed by four more would pass the check below, since 0 xor 0 is 0, so
  // they are refused first.
  if (!any) return false;
  for (int i = 0; i < 4; ++i)
    if (peerID[16 + i] != (peerID[i] ^ peerID[15 - i])) return false;
  return true;
}

// Accepts a host with an optional ":port", which overrides defaultPort when it parses as a number.
// The output is reset first, so even after a failure it holds the port and address 0.
bool CNetwork::Resolve(std::string_view text, uint16_t defaultPort, sockaddr_in& out, bool allowLookup) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(defaultPort);
  if (text.empty()) return false;

  std::string host(text);
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    int port;
    if (std::sscanf(host.c_str() + colon + 1, "%i", &port) == 1) out.sin_port = htons(static_cast<uint16_t>(port));
    host.resize(colon);
  }

  in_addr address{};
  if (::inet_aton(host.c_str(), &address)) {
    out.sin_addr = address;
    return true;
  }
  // A host name that may not be looked up still returns true with address 0, so callers that
  // forbid lookups must test the address themselves.
  if (!allowLookup) return true;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  // Takes the first result; the AF_INET hint makes the cast to sockaddr_in valid.
  out.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

// Ranges from 10000 to 59999.
uint16_t CNetwork::GetRandomPort() { return static_cast<uint16_t>(10000 + std::rand() % 50000); }

bool CNetwork::IsReservedAddress(const in_addr* address, bool compareWithOwn) const {
  if (!address) return true;
  // With this setting off, only a null pointer counts as reserved.
  if (!Settings.Connection.DiscLIP) return false;
  uint32_t a = ntohl(address->s_addr);
  if (a == 0) return true;
  if ((a >> 24) == 10 || (a >> 24) == 127) return true;
  // The mask keeps the top 12 bits: 0xAC1F0001 becomes 0xAC100000 and matches, 0xAC200001 does
  // not.
  if ((a & 0xFFF00000u) == 0xAC100000u) return true;  // 172.16.0.0/12
  if ((a & 0xFFFF0000u) == 0xC0A80000u) return true;  // 192.168.0.0/16
  if (compareWithOwn) {
    // Taken in here, so a caller must not already hold m_lock.
    std::lock_guard<std::mutex> guard(m_lock);
    if (address->s_addr == m_public.sin_addr.s_addr) return true;
  }
  return false;
}

void CNetwork::AcceptRemoteIP(std::string_view text) {
  std::string copy(text);
  int b[4];
  if (std::sscanf(copy.c_str(), "%i.%i.%i.%i", &b[0], &b[1], &b[2], &b[3]) != 4) return;
  in_addr address;
  uint8_t bytes[4] = {uint8_t(b[0]), uint8_t(b[1]), uint8_t(b[2]), uint8_t(b[3])};
  // Copying the bytes in written order gives network byte order on any host.
  std::memcpy(&address.s_addr, bytes, 4);
  if (IsReservedAddress(&address, false)) return;
  std::lock_guard<std::mutex> guard(m_lock);
  // Only the address is replaced; the port set by Connect stays.
  m_public.sin_addr = address;
}

sockaddr_in CNetwork::GetPublicAddress() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_public;
}

void CNetwork::SetPublicAddress(const sockaddr_in& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_public = address;
}
