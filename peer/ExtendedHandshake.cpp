/*
 * Writes the extended handshake as a bencoded dictionary and reads one back. Encode leaves out
 * entries that still hold their defaults, and Decode resets the object before filling it, so after
 * either direction a default value means the entry was absent or unusable. The two small helpers
 * produce the bencoded strings and integers that Encode strings together.
 */
#include "peer/ExtendedHandshake.h"

#include <cstring>

#include "meta/Bencode.h"

namespace {
// The length prefix counts bytes, so "ut_pex" becomes "6:ut_pex" and the four raw bytes of an
// address need no escaping.
void PutString(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}
void PutInteger(std::string& out, int64_t value) {
  out += 'i';
  out += std::to_string(value);
  out += 'e';
}
} // namespace

std::string CExtendedHandshake::Encode() const {
  // Written by hand: keys in sorted order, and "m" stays a dictionary even when it is empty.
  std::string out = "d1:md";
  if (utMetadata != 0) {
    PutString(out, "ut_metadata");
    PutInteger(out, utMetadata);
  }
  if (utPex != 0) {
    PutString(out, "ut_pex");
    PutInteger(out, utPex);
  }
  out += 'e';
  // A size of 0 is still written; only the default of -1 drops the key.
  if (metadataSize >= 0) {
    PutString(out, "metadata_size");
    PutInteger(out, metadataSize);
  }
  if (listenPort != 0) {
    PutString(out, "p");
    PutInteger(out, listenPort);
  }
  if (requestQueue != 0) {
    PutString(out, "reqq");
    PutInteger(out, requestQueue);
  }
  if (!client.empty()) {
    PutString(out, "v");
    PutString(out, client);
  }
  if (hasYourIP) {
    PutString(out, "yourip");
    PutString(out, std::string_view(reinterpret_cast<const char*>(yourIP), 4));
  }
  out += 'e';
  return out;
}

bool CExtendedHandshake::Decode(std::string_view bytes) {
  *this = CExtendedHandshake();
  // The reset has already happened, so a rejected input leaves the defaults and not the values of
  // an earlier handshake.
  if (bytes.size() > kMaxLength) return false;
  std::unique_ptr<CBencNode> root = CBencNode::Decode(bytes.data(), bytes.size());
  if (!root || !root->IsDict()) return false;

  // The range is checked before the callers narrow the value: a "p" of 65537 gives the fallback 0,
  // where the bare cast would give port 1.
  auto number = [](const CBencNode* node, int64_t low, int64_t high, int64_t fallback) {
    if (!node || !node->IsInteger() || node->GetValue() < low || node->GetValue() > high) return fallback;
    return node->GetValue();
  };
  if (const CBencNode* m = root->Find("m"); m && m->IsDict()) {
    utMetadata = static_cast<uint8_t>(number(m->Find("ut_metadata"), 0, 255, 0));
    utPex = static_cast<uint8_t>(number(m->Find("ut_pex"), 0, 255, 0));
  }
  if (const CBencNode* v = root->Find("v"); v && v->IsString()) client = v->GetText().substr(0, 64);
  listenPort = static_cast<uint16_t>(number(root->Find("p"), 1, 65535, 0));
  requestQueue = static_cast<uint32_t>(number(root->Find("reqq"), 1, UINT32_MAX, 0));
  metadataSize = number(root->Find("metadata_size"), 0, INT64_MAX, -1);
  if (const CBencNode* ip = root->Find("yourip"); ip && ip->IsString() && ip->GetBytes().size() == 4) {
    hasYourIP = true;
    std::memcpy(yourIP, ip->GetBytes().data(), 4);
  }
  return true;
}
