// KRPC datagrams of any bytes from any address, fed to a DHT node that has a lookup under way
// (so that answers can match its queries: its transaction IDs count up from 1). The input is a
// run of records: the sender's last address byte, a 2-byte length, the datagram. Besides
// surviving, the node must stay inside its bounds, and every datagram that decodes must encode
// to one that decodes to the same fields.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "dht/DhtNode.h"
#include "dht/KrpcMessage.h"

using namespace dht;

namespace {

void CheckRoundTrip(const uint8_t* data, size_t size) {
  KrpcMessage m;
  if (!DecodeKrpc(data, size, m)) return;
  FUZZ_CHECK(m.nodes.size() <= KrpcMessage::kMaxNodes && m.values.size() <= KrpcMessage::kMaxValues);
  if (m.kind == KrpcMessage::Kind::Query && m.method == KrpcMessage::Method::Unknown) return;
  std::string again = EncodeKrpc(m);
  KrpcMessage back;
  if (again.size() > KrpcMessage::kMaxDatagram) return;
  FUZZ_CHECK(DecodeKrpc(again.data(), again.size(), back));
  FUZZ_CHECK(back.kind == m.kind && back.transaction == m.transaction);
  if (m.kind == KrpcMessage::Kind::Error) return;
  FUZZ_CHECK(back.id == m.id && back.token == m.token);
  FUZZ_CHECK(back.nodes.size() == m.nodes.size() && back.values.size() == m.values.size());
  if (m.kind == KrpcMessage::Kind::Query) FUZZ_CHECK(back.method == m.method && back.target == m.target);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t sent = 0;
  DhtId own{};
  own[19] = 1;
  uint32_t now = 100000;
  CDhtNode node(own, [&](const Endpoint&, const std::string& datagram) {
    FUZZ_CHECK(datagram.size() <= KrpcMessage::kMaxDatagram);
    ++sent;
  }, now);
  node.SetTransactionCounter(0);
  DhtId peer{};
  peer[0] = 0x80;
  node.AddKnownNode({peer, {0x0200007f, 6881}}, now);  // 127.0.0.2
  DhtId hash{};
  hash[0] = 0x81;
  node.StartLookup(hash, 6881, now);

  size_t at = 0;
  for (int records = 0; records < 32 && size - at >= 3; ++records) {
    uint8_t last = data[at];
    size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    CheckRoundTrip(data + at, length);
    Endpoint from{static_cast<uint32_t>(0x7f) | static_cast<uint32_t>(last) << 24, 6881};
    node.OnDatagram(data + at, length, from, now);
    at += length;
    now += 1500;
    node.Tick(now);
    FUZZ_CHECK(node.PendingCount() <= CDhtNode::kMaxPending);
    FUZZ_CHECK(node.LookupCount() <= CDhtNode::kMaxLookups);
    FUZZ_CHECK(node.NodeCount() <= CRoutingTable::kBucketSize * CRoutingTable::kMaxBuckets);
  }
  return 0;
}
