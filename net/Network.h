#pragma once
// The program-wide network service: this device's public address and listening port, and the
// address helpers every connection uses (resolving host texts, classifying private addresses,
// taking the address a remote end reports for us).
#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string_view>

class CNetwork {
 public:
  // Reads "host" or "host:port" into out. out is first set to IPv4, address 0 and the default
  // port (host order in, network order out). An empty text gives false. A dotted address is
  // taken as it stands; a name is looked up only when allowed (otherwise true with address 0).
  static bool Resolve(std::string_view text, uint16_t defaultPort, sockaddr_in& out, bool allowLookup);
  // A port for a listener to retry on: 10000 to 59999.
  static uint16_t GetRandomPort();

  // With Connection.DiscLIP on: 0.0.0.0 and the private ranges 10/8, 127/8, 172.16/12 and
  // 192.168/16 are reserved, and (when asked) our own public address; a missing address always.
  bool IsReservedAddress(const in_addr* address, bool compareWithOwn) const;
  // A "Remote-IP" header value: four numbers that do not form a reserved address become our
  // public address.
  void AcceptRemoteIP(std::string_view text);

  sockaddr_in GetPublicAddress() const;
  void SetPublicAddress(const sockaddr_in& address);

 private:
  mutable std::mutex m_lock;  // guards the fields below
  sockaddr_in m_public{AF_INET, 0, {0}, {}};
};

extern CNetwork Network;
