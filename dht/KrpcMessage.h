#pragma once
// KRPC, the DHT's message form: one bencoded dictionary per UDP datagram, a query ("y" = "q")
// with its method and arguments, a response ("r") or an error ("e"), each carrying the
// transaction ID of its query. Decoding takes any bytes: it keeps only the fields the four
// methods use, checks their sizes, and bounds the node and peer lists it returns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dht/NodeId.h"

namespace dht {

struct NodeInfo {
  DhtId id{};
  Endpoint endpoint;
};

struct KrpcMessage {
  enum class Kind { Query, Response, Error };
  enum class Method { None, Ping, FindNode, GetPeers, AnnouncePeer, Unknown };

  // The largest datagram read or sent; anything longer is not a message of ours.
  static constexpr size_t kMaxDatagram = 4096;
  // What one answer is allowed to contribute.
  static constexpr size_t kMaxNodes = 16;
  static constexpr size_t kMaxValues = 100;
  static constexpr size_t kMaxTransaction = 32;
  static constexpr size_t kMaxToken = 64;

  enum ErrorCode { kGenericError = 201, kServerError = 202, kProtocolError = 203, kMethodUnknown = 204 };

  Kind kind = Kind::Query;
  std::string transaction;
  Method method = Method::None;  // queries only
  DhtId id{};                    // the sender's node ID (queries and responses)
  DhtId target{};                // find_node "target", get_peers / announce_peer "info_hash"
  std::string token;
  uint16_t port = 0;
  bool impliedPort = false;
  std::vector<NodeInfo> nodes;  // "nodes", compact 26-byte entries
  std::vector<Endpoint> values; // "values", compact 6-byte peers
  int errorCode = 0;
  std::string errorText;
  std::string version;  // "v", when given
};

// False (with the reason) for anything that is not a well-formed KRPC message. A query with an
// unknown method decodes with Method::Unknown, so that it can be answered with an error.
bool DecodeKrpc(const void* data, size_t length, KrpcMessage& message, std::string* why = nullptr);
// The datagram for the message (dictionary keys in sorted order, as bencoding requires).
std::string EncodeKrpc(const KrpcMessage& message);
const char* MethodName(KrpcMessage::Method method);

// The compact "nodes" text for a list of nodes.
std::string CompactNodes(const std::vector<NodeInfo>& nodes);

} // namespace dht
