#include "net/Network.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/SettingsStore.h"

CNetwork Network;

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
  if (!allowLookup) return true;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  out.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

uint16_t CNetwork::GetRandomPort() { return static_cast<uint16_t>(10000 + std::rand() % 50000); }

bool CNetwork::IsReservedAddress(const in_addr* address, bool compareWithOwn) const {
  if (!address) return true;
  if (!Settings.Connection.DiscLIP) return false;
  uint32_t a = ntohl(address->s_addr);
  if (a == 0) return true;
  if ((a >> 24) == 10 || (a >> 24) == 127) return true;
  if ((a & 0xFFF00000u) == 0xAC100000u) return true;  // 172.16.0.0/12
  if ((a & 0xFFFF0000u) == 0xC0A80000u) return true;  // 192.168.0.0/16
  if (compareWithOwn) {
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
  std::memcpy(&address.s_addr, bytes, 4);
  if (IsReservedAddress(&address, false)) return;
  std::lock_guard<std::mutex> guard(m_lock);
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
