// The messages of the common extension protocol on arbitrary bytes: the extended handshake, the
// metadata exchange (fed into a metadata collection, as a magnet link's download does), peer
// exchange lists and magnet links. Decoding never reads past its input, what is decoded stays
// within its bounds, and what we encode decodes back to the same.
//
// Input: byte 0 picks the message kind (modulo 4), the rest is its payload.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "meta/MagnetLink.h"
#include "meta/MetadataAssembly.h"
#include "meta/SHA1.h"
#include "peer/ExtendedHandshake.h"
#include "peer/MetadataMessage.h"
#include "peer/PexMessage.h"

namespace {

void Handshake(std::string_view payload) {
  CExtendedHandshake h;
  if (!h.Decode(payload)) return;
  FUZZ_CHECK(payload.size() <= CExtendedHandshake::kMaxLength);
  FUZZ_CHECK(h.client.size() <= 64 * 4);
  CExtendedHandshake back;
  FUZZ_CHECK(back.Decode(h.Encode()));
  FUZZ_CHECK(back.utMetadata == h.utMetadata && back.utPex == h.utPex && back.listenPort == h.listenPort &&
             back.requestQueue == h.requestQueue && back.metadataSize == h.metadataSize && back.hasYourIP == h.hasYourIP);
}

void Metadata(std::string_view payload) {
  CMetadataMessage m;
  if (!m.Decode(payload)) return;
  FUZZ_CHECK(m.type >= 0 && m.type <= 2);
  if (m.type == CMetadataMessage::kData) {
    FUZZ_CHECK(m.data.data() >= payload.data() && m.data.data() + m.data.size() == payload.data() + payload.size());
    // A collection of the announced size takes the piece or refuses it, never more than its size.
    SHA1Hash hash{};
    CMetadataAssembly fetch(hash);
    if (fetch.SetSize(m.totalSize, 1 << 20)) {
      uint32_t index = 0;
      bool asked = false;
      while (fetch.NextRequest(1, 0, index))
        if (index == m.piece) {
          asked = true;
          break;
        }
      CMetadataAssembly::Result r = fetch.Take(1, m.piece, m.totalSize, m.data.data(), m.data.size());
      if (!asked) FUZZ_CHECK(r == CMetadataAssembly::Result::kUnasked);
      if (r == CMetadataAssembly::Result::kTaken || r == CMetadataAssembly::Result::kMismatch)
        FUZZ_CHECK(m.data.size() == fetch.PieceLength(m.piece));
      FUZZ_CHECK(fetch.Bytes().size() == static_cast<uint64_t>(m.totalSize) || r == CMetadataAssembly::Result::kUnasked);
    }
  }
  CMetadataMessage back;
  const std::string encoded = m.Encode();  // back.data points into it
  FUZZ_CHECK(back.Decode(encoded));
  FUZZ_CHECK(back.type == m.type && back.piece == m.piece && back.data == m.data);
}

void Pex(std::string_view payload) {
  CPexMessage p;
  if (!p.Decode(payload)) return;
  FUZZ_CHECK(p.added.size() <= CPexMessage::kMaxPeers && p.dropped.size() <= CPexMessage::kMaxPeers);
  for (const CPexMessage::Peer& peer : p.added) FUZZ_CHECK(peer.port != 0);
  CPexMessage back;
  FUZZ_CHECK(back.Decode(p.Encode()));
  FUZZ_CHECK(back.added.size() == p.added.size() && back.dropped.size() == p.dropped.size());
  for (size_t i = 0; i < p.added.size(); ++i) FUZZ_CHECK(back.added[i] == p.added[i] && back.added[i].flags == p.added[i].flags);
}

void Magnet(std::string_view text) {
  CMagnetLink link;
  if (!link.Parse(text)) {
    FUZZ_CHECK(!link.GetError().empty());
    return;
  }
  FUZZ_CHECK(link.m_trackers.size() <= CMagnetLink::kMaxTrackers && link.m_peers.size() <= CMagnetLink::kMaxPeers);
  FUZZ_CHECK(CMagnetLink::LooksLikeMagnet(text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Handshake(payload); break;
    case 1: Metadata(payload); break;
    case 2: Pex(payload); break;
    default: Magnet(payload); break;
  }
  return 0;
}
