#pragma once
// Node IDs of the DHT and the XOR distance between them: 160-bit values, the same space as info
// hashes. A smaller XOR distance, read as a big-endian number, is closer.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using DhtId = std::array<uint8_t, 20>;

namespace dht {

// A random ID.
DhtId RandomId();
// A random ID that shares the first `bits` bits with `prefix` (bucket refreshes).
DhtId RandomIdInRange(const DhtId& prefix, int bits);
// The XOR distance.
DhtId Distance(const DhtId& a, const DhtId& b);
// True when a is closer to the target than b.
bool Closer(const DhtId& target, const DhtId& a, const DhtId& b);
// How many leading bits the two IDs share (160 when equal).
int CommonPrefixBits(const DhtId& a, const DhtId& b);
// Bit i (0 = the most significant bit of byte 0).
bool BitAt(const DhtId& id, int i);
// 20 raw bytes to an ID; false for another length.
bool IdFromBytes(std::string_view bytes, DhtId& id);
std::string_view IdBytes(const DhtId& id);

// An IPv4 address and port as the wire gives them (network order inside sockaddr_in).
struct Endpoint {
  uint32_t address = 0;  // network order
  uint16_t port = 0;     // host order
  bool operator==(const Endpoint&) const = default;
  bool operator<(const Endpoint& o) const { return address != o.address ? address < o.address : port < o.port; }
};
Endpoint FromSockaddr(const sockaddr_in& address);
sockaddr_in ToSockaddr(const Endpoint& endpoint);
std::string EndpointText(const Endpoint& endpoint);
// The 6-byte compact form: address, then port, both big-endian.
std::string CompactEndpoint(const Endpoint& endpoint);
bool ParseCompactEndpoint(std::string_view bytes, Endpoint& endpoint);
// A reachable node or peer address: not 0.0.0.0, not multicast or broadcast, port not 0.
bool IsUsableEndpoint(const Endpoint& endpoint);

} // namespace dht
