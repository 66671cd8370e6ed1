#pragma once
// The DHT's own file in the device root, "Data/DHT.dat": our node ID and the nodes of the routing
// table, kept across runs so that a restart needs no bootstrap and keeps its place in the ID
// space. A bencoded dictionary: "id" (20 bytes) and "nodes" (26-byte compact entries). Written
// like the state files (temporary file, flushed, renamed); a damaged file reads as none.
#include <string>
#include <vector>

#include "dht/KrpcMessage.h"
#include "dht/NodeId.h"

namespace dht {

struct NodeTableFile {
  static constexpr size_t kMaxNodes = 1280;  // what a full routing table holds
  static constexpr size_t kMaxFileSize = 64 * 1024;

  static std::string DefaultPath();
  // False when the file is missing or damaged (id and nodes are then left empty).
  static bool Load(const std::string& path, DhtId& id, std::vector<NodeInfo>& nodes);
  static bool Save(const std::string& path, const DhtId& id, const std::vector<NodeInfo>& nodes);
};

} // namespace dht
