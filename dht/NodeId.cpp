/*
 * Arithmetic on 160-bit IDs held as byte arrays, and conversions between the endpoint forms. IDs
 * are big-endian, so the first differing byte decides a comparison. An Endpoint has its address in
 * network order and its port in host order, so the address bytes are copied unchanged and only the
 * port is converted.
 */
#include "dht/NodeId.h"

#include <arpa/inet.h>

#include <cstring>
#include <random>

namespace dht {

namespace {

std::mt19937_64& Generator() {
  // One generator per thread, so callers on different threads need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

} // namespace

DhtId RandomId() {
  DhtId id;
  for (auto& b : id) b = static_cast<uint8_t>(Generator()());
  return id;
}

DhtId RandomIdInRange(const DhtId& prefix, int bits) {
  DhtId id = RandomId();
  for (int i = 0; i < bits && i < 160; ++i) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    // Clears the random bit, then takes the prefix's. Bit 10 is mask 0x20 in byte 1.
    id[i / 8] = static_cast<uint8_t>((id[i / 8] & ~mask) | (prefix[i / 8] & mask));
  }
  return id;
}

DhtId Distance(const DhtId& a, const DhtId& b) {
  DhtId d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

bool Closer(const DhtId& target, const DhtId& a, const DhtId& b) {
  for (size_t i = 0; i < target.size(); ++i) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  // Equal distances give false both ways, as a sort comparison requires.
  return false;
}

int CommonPrefixBits(const DhtId& a, const DhtId& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    // The byte is widened to 32 bits, hence the minus 24: 0x10 in byte 2 gives 16 + 27 - 24 = 19.
    if (x) return static_cast<int>(i * 8) + __builtin_clz(x) - 24;
  }
  return 160;
}

bool BitAt(const DhtId& id, int i) { return (id[i / 8] >> (7 - i % 8)) & 1; }

bool IdFromBytes(std::string_view bytes, DhtId& id) {
  if (bytes.size() != id.size()) return false;
  std::memcpy(id.data(), bytes.data(), id.size());
  return true;
}

std::string_view IdBytes(const DhtId& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

Endpoint FromSockaddr(const sockaddr_in& address) { return {address.sin_addr.s_addr, ntohs(address.sin_port)}; }

sockaddr_in ToSockaddr(const Endpoint& endpoint) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = endpoint.address;
  a.sin_port = htons(endpoint.port);
  return a;
}

std::string EndpointText(const Endpoint& endpoint) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{endpoint.address};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + ":" + std::to_string(endpoint.port);
}

std::string CompactEndpoint(const Endpoint& endpoint) {
  char bytes[6];
  std::memcpy(bytes, &endpoint.address, 4);
  bytes[4] = static_cast<char>(endpoint.port >> 8);
  bytes[5] = static_cast<char>(endpoint.port & 0xFF);
  return std::string(bytes, 6);
}

bool ParseCompactEndpoint(std::string_view bytes, Endpoint& endpoint) {
  if (bytes.size() != 6) return false;
  std::memcpy(&endpoint.address, bytes.data(), 4);
  // Without the unsigned casts a byte from 0x80 up could be sign-extended and spoil the high byte.
  // 0x1A 0xE1 gives 6881.
  endpoint.port = static_cast<uint16_t>((static_cast<uint8_t>(bytes[4]) << 8) | static_cast<uint8_t>(bytes[5]));
  return true;
}

bool IsUsableEndpoint(const Endpoint& endpoint) {
  uint32_t host = ntohl(endpoint.address);
  if (endpoint.port == 0 || (host >> 24) == 0) return false;  // "this network"
  if ((host >> 28) >= 0xE) return false;  // multicast, reserved and broadcast
  return true;
}

} // namespace dht
