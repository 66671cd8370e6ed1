/*
 * Converts the two peer lists to and from a bencoded dictionary of compact strings, six bytes per
 * peer: four for the address, then the port with its high byte first. Encode builds the dictionary
 * by hand, while Decode parses it through CBencNode and unpacks both lists with ReadPeers. Flags
 * travel in a string of their own and are matched to peers by position.
 */
#include "peer/PexMessage.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "meta/Bencode.h"

namespace {

void PutString(std::string& out, std::string_view key, std::string_view value) {
  out += std::to_string(key.size()) + ":";
  out += key;
  out += std::to_string(value.size()) + ":";
  out += value;
}

void ReadPeers(const CBencNode* list, const CBencNode* flags, std::vector<CPexMessage::Peer>& out) {
  if (!list || !list->IsString()) return;
  std::string_view bytes = list->GetBytes();
  std::string_view flagBytes = flags && flags->IsString() ? flags->GetBytes() : std::string_view();
  // The division drops an incomplete last entry: 20 bytes give 3 peers.
  const size_t count = bytes.size() / 6;
  for (size_t i = 0; i < count && out.size() < CPexMessage::kMaxPeers; ++i) {
    CPexMessage::Peer peer;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + i * 6);
    std::memcpy(peer.address, p, 4);
    // Bytes 0x1A 0xE1 give port 6881.
    peer.port = static_cast<uint16_t>((p[4] << 8) | p[5]);
    // Indexed by position in the message, not in out, so skipped entries do not shift the flags;
    // peers beyond a short flags string keep 0.
    if (i < flagBytes.size()) peer.flags = static_cast<uint8_t>(flagBytes[i]);
    const bool zero = (peer.address[0] | peer.address[1] | peer.address[2] | peer.address[3]) == 0;
    if (peer.port == 0 || zero) continue;
    out.push_back(peer);
  }
}

} // namespace

std::string CPexMessage::Encode() const {
  auto compact = [](const std::vector<Peer>& peers, std::string* flags) {
    std::string bytes;
    for (size_t i = 0; i < peers.size() && i < kMaxPeers; ++i) {
      const Peer& peer = peers[i];
      bytes.append(reinterpret_cast<const char*>(peer.address), 4);
      bytes += static_cast<char>(peer.port >> 8);
      bytes += static_cast<char>(peer.port & 0xFF);
      if (flags) *flags += static_cast<char>(peer.flags);
    }
    return bytes;
  };
  std::string flags;
  const std::string addedBytes = compact(added, &flags);
  const std::string droppedBytes = compact(dropped, nullptr);
  // Bencoding requires dictionary keys in sorted order, so these three must stay in this sequence.
  std::string out = "d";
  PutString(out, "added", addedBytes);
  PutString(out, "added.f", flags);
  PutString(out, "dropped", droppedBytes);
  out += "e";
  return out;
}

bool CPexMessage::Decode(std::string_view payload) {
  // Cleared first, so a rejected payload leaves both lists empty.
  added.clear();
  dropped.clear();
  if (payload.size() > kMaxLength) return false;
  std::unique_ptr<CBencNode> root = CBencNode::Decode(payload.data(), payload.size());
  if (!root || !root->IsDict()) return false;
  ReadPeers(root->Find("added"), root->Find("added.f"), added);
  ReadPeers(root->Find("dropped"), nullptr, dropped);
  return true;
}
