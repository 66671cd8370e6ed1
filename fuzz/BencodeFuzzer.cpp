// Bencode decoder on arbitrary bytes. Besides surviving, a decoded tree must re-encode to a
// canonical form that decodes to the same tree, and its hash must be the hash of that encoding.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "meta/Bencode.h"
#include "meta/SHA1.h"
#include "net/ByteBuffer.h"
#include "platform/Text.h"

namespace {

// Walks the tree the way callers read it: typed lookups and texts.
void Visit(const CBencNode& node, int depth) {
  FUZZ_CHECK(depth <= CBencNode::kMaxDepth);
  FUZZ_CHECK(node.GetType() != CBencNode::beEmpty);  // the decoder never leaves a node unfilled
  if (node.IsString()) {
    FUZZ_CHECK(node.GetValue() == static_cast<int64_t>(node.GetBytes().size()));
    FUZZ_CHECK(platform::IsValidUtf8(node.GetText()));
    return;
  }
  if (!node.IsList() && !node.IsDict()) {
    FUZZ_CHECK(node.GetText().empty());
    return;
  }
  FUZZ_CHECK(node.GetValue() == static_cast<int64_t>(node.GetCount()));
  if (node.IsList()) FUZZ_CHECK(node.Find("info") == nullptr && node.FindBytes("", 0) == nullptr);
  for (size_t i = 0; i < node.GetCount(); ++i) {
    if (node.IsDict() && i < 32) {  // (lookups are linear: not for every entry of a huge dictionary)
      std::string_view key = node.GetKey(i);
      // The first entry with this key text or these key bytes is found at or before i.
      const CBencNode* byText = node.Find(std::string(key.substr(0, key.find('\0'))));
      const CBencNode* byBytes = node.FindBytes(key.data(), key.size());
      FUZZ_CHECK(byText != nullptr && byBytes != nullptr);
    }
    Visit(*node.GetChild(i), depth + 1);
  }
  FUZZ_CHECK(node.GetChild(node.GetCount()) == nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CBencNode::DecodeError error{SIZE_MAX, false};
  std::unique_ptr<CBencNode> root = CBencNode::Decode(data, size, &error);
  if (!root) {
    FUZZ_CHECK(error.offset <= size);
    return 0;
  }
  // What was built is what the check counted: a prefix decode agrees and takes no more bytes.
  size_t consumed = 0;
  FUZZ_CHECK(CBencNode::DecodePrefix(data, size, consumed) != nullptr && consumed <= size);
  Visit(*root, 0);

  // Encoding is canonical: decoding and encoding it again gives the same bytes.
  CByteBuffer first;
  root->Encode(first);
  std::unique_ptr<CBencNode> again = CBencNode::Decode(first);
  FUZZ_CHECK(again != nullptr);
  CByteBuffer second;
  again->Encode(second);
  FUZZ_CHECK(first.View() == second.View());

  uint8_t hash[20];
  root->GetSHA1(hash);
  CSHA1 sha;
  sha.Add(first.Data(), first.Length());
  FUZZ_CHECK(std::memcmp(hash, sha.GetHash().data(), 20) == 0);
  return 0;
}
