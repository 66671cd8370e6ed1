/*
 * Stores the node ID and the nodes as one bencoded dictionary, with the nodes in the same 26-byte
 * compact form the messages use. Load and Save both stop at kMaxNodes.
 */
#include "dht/NodeTableFile.h"

#include "meta/Bencode.h"
#include "platform/DeviceRoot.h"
#include "platform/FileUtil.h"

namespace dht {

std::string NodeTableFile::DefaultPath() { return platform::DevicePath("\\Data\\DHT.dat"); }

// Once the ID has been read the result is true, even with no usable nodes, so the ID survives an
// empty table. On failure nodes is empty.
bool NodeTableFile::Load(const std::string& path, DhtId& id, std::vector<NodeInfo>& nodes) {
  nodes.clear();
  std::optional<std::string> bytes = platform::ReadWholeFile(path, kMaxFileSize);
  if (!bytes) return false;
  std::unique_ptr<CBencNode> root = CBencNode::Decode(bytes->data(), bytes->size());
  if (!root || !root->IsDict()) return false;
  const CBencNode* idNode = root->Find("id");
  if (!idNode || !idNode->IsString() || !IdFromBytes(idNode->GetBytes(), id)) return false;
  const CBencNode* list = root->Find("nodes");
  if (list && list->IsString()) {
    std::string_view all = list->GetBytes();
    for (size_t at = 0; at + 26 <= all.size() && nodes.size() < kMaxNodes; at += 26) {
      NodeInfo node;
      IdFromBytes(all.substr(at, 20), node.id);
      ParseCompactEndpoint(all.substr(at + 20, 6), node.endpoint);
      if (IsUsableEndpoint(node.endpoint)) nodes.push_back(node);
    }
  }
  return true;
}

bool NodeTableFile::Save(const std::string& path, const DhtId& id, const std::vector<NodeInfo>& nodes) {
  // Keeps the first kMaxNodes entries in the caller's order.
  std::vector<NodeInfo> kept(nodes.begin(), nodes.begin() + static_cast<ptrdiff_t>(std::min(nodes.size(), kMaxNodes)));
  std::string compact = CompactNodes(kept);
  std::string out = "d2:id20:";
  out.append(IdBytes(id));
  out += "5:nodes" + std::to_string(compact.size()) + ":" + compact + "e";
  // The folder must exist before the file can be written into it.
  platform::CreateFolders(platform::FolderOf(path));
  return platform::WriteFileAtomic(path, out);
}

} // namespace dht
