#pragma once
// One peer exchange message: the peers the sender connected to and dropped since its last
// message, IPv4 only ("added" with a flags byte each, "dropped"). Only the codec lives here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CPexMessage {
 public:
  // At most this many addresses of each list are sent in one message, and at most this many of
  // each are read from one: a message of any size costs a bounded amount of work and memory.
  static constexpr size_t kMaxPeers = 50;
  static constexpr size_t kMaxLength = 65536;  // a longer message is not read at all
  enum : uint8_t { kFlagEncryption = 0x01, kFlagSeed = 0x02, kFlagReachable = 0x10 };

  struct Peer {
    uint8_t address[4] = {};
    uint16_t port = 0;  // host order
    uint8_t flags = 0;
    bool operator==(const Peer& o) const {
      return address[0] == o.address[0] && address[1] == o.address[1] && address[2] == o.address[2] &&
             address[3] == o.address[3] && port == o.port;
    }
  };

  std::vector<Peer> added;
  std::vector<Peer> dropped;

  // Writes at most kMaxPeers of each list.
  std::string Encode() const;
  // False when the payload is too long or not a bencoded dictionary. Takes at most kMaxPeers of
  // each list; entries with port 0 or address 0.0.0.0 are skipped.
  bool Decode(std::string_view payload);
};
