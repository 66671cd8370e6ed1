// libFuzzer target: any bytes given to the bencode decoder and to the metainfo loader must give a
// result (null or false included) without a crash, a hang or unbounded memory; whatever the
// decoder accepts must encode and decode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "meta/Bencode.h"
#include "meta/TorrentMeta.h"
#include "net/ByteBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto node = CBencNode::Decode(data, size)) {
    CByteBuffer once;
    node->Encode(once);
    auto again = CBencNode::Decode(once);
    if (!again) std::abort();
    CByteBuffer twice;
    again->Encode(twice);
    if (once.View() != twice.View()) std::abort();
  }
  CByteBuffer buffer;
  buffer.Add(data, size);
  CTorrentMeta meta;
  if (meta.LoadBuffer(buffer) != meta.m_valid) std::abort();
  return 0;
}
