// KRPC datagrams: what we send decodes to what we meant, and foreign or broken datagrams are
// refused or cut to their bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "dht/KrpcMessage.h"

using namespace dht;

namespace {

// An ID of twenty equal bytes: Id(2) goes on the wire as std::string(20, '\x02'), which keeps the
// expected text below readable.
DhtId Id(uint8_t fill) {
  DhtId id;
  id.fill(fill);
  return id;
}

// The address keeps the network byte order that inet_pton writes, while the port is an ordinary
// host number such as 7000.
Endpoint Ep(const char* address, uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, address, &a);
  return {a.s_addr, port};
}

// The length is passed along because datagrams hold zero bytes, which would end a C string early.
bool Decode(const std::string& bytes, KrpcMessage& m) { return DecodeKrpc(bytes.data(), bytes.size(), m); }

} // namespace

TEST(KrpcMessage, QueriesRoundTripWithSortedKeys) {
  KrpcMessage q;
  q.kind = KrpcMessage::Kind::Query;
  q.transaction = "aa";
  q.id = Id(1);
  // An announce fills target, port and token as well, so one message exercises all the fields a
  // query has here.
  q.method = KrpcMessage::Method::AnnouncePeer;
  q.target = Id(2);
  q.port = 6881;
  q.token = "tok";
  std::string wire = EncodeKrpc(q);
  // The announce from the protocol's own example, key for key (our "v" added).
  EXPECT_EQ(wire, std::string("d1:ad2:id20:") + std::string(20, '\x01') + "12:implied_porti0e9:info_hash20:" +
                     std::string(20, '\x02') + "4:porti6881e5:token3:toke1:q13:announce_peer1:t2:aa1:v4:BR\x01\x02" +
                     "1:y1:qe");
  KrpcMessage back;
  ASSERT_TRUE(Decode(wire, back));
  EXPECT_EQ(back.kind, KrpcMessage::Kind::Query);
  EXPECT_EQ(back.method, KrpcMessage::Method::AnnouncePeer);
  EXPECT_EQ(back.transaction, "aa");
  EXPECT_EQ(back.id, Id(1));
  EXPECT_EQ(back.target, Id(2));
  EXPECT_EQ(back.port, 6881);
  EXPECT_EQ(back.token, "tok");

  for (auto method : {KrpcMessage::Method::Ping, KrpcMessage::Method::FindNode, KrpcMessage::Method::GetPeers}) {
    // The kind stays at its default, which has to encode as a query for the method to come back.
    KrpcMessage m;
    m.transaction = "t";
    m.method = method;
    m.id = Id(3);
    // Unlike the Id(2) that the announce left in back, so a target that was not decoded anew shows
    // up.
    m.target = Id(4);
    ASSERT_TRUE(Decode(EncodeKrpc(m), back)) << MethodName(method);
    EXPECT_EQ(back.method, method);
    // A ping carries no target, so there is nothing to compare.
    if (method != KrpcMessage::Method::Ping) EXPECT_EQ(back.target, Id(4));
  }
}

TEST(KrpcMessage, ResponsesCarryNodesValuesAndToken) {
  KrpcMessage r;
  r.kind = KrpcMessage::Kind::Response;
  r.transaction = "xy";
  r.id = Id(9);
  r.token = "secret";
  // Two entries, because the second proves the step between them: 20 bytes of ID, 4 of address and
  // 2 of port put it at byte 26.
  r.nodes = {{Id(5), Ep("127.0.0.5", 7000)}, {Id(6), Ep("127.0.0.6", 7001)}};
  // This port is above 32767, so reading it as a signed 16-bit number would fail: 51413 is 0xc8d5,
  // sent as c8 d5.
  r.values = {Ep("10.1.2.3", 51413)};
  KrpcMessage back;
  ASSERT_TRUE(Decode(EncodeKrpc(r), back));
  EXPECT_EQ(back.kind, KrpcMessage::Kind::Response);
  EXPECT_EQ(back.token, "secret");
  ASSERT_EQ(back.nodes.size(), 2u);
  EXPECT_EQ(back.nodes[1].id, Id(6));
  EXPECT_EQ(back.nodes[1].endpoint, Ep("127.0.0.6", 7001));
  ASSERT_EQ(back.values.size(), 1u);
  EXPECT_EQ(back.values[0], Ep("10.1.2.3", 51413));

  // No ID is set here: an error is matched by its transaction and carries a code and a text.
  KrpcMessage e;
  e.kind = KrpcMessage::Kind::Error;
  e.transaction = "e1";
  e.errorCode = 203;
  e.errorText = "bad token";
  ASSERT_TRUE(Decode(EncodeKrpc(e), back));
  EXPECT_EQ(back.kind, KrpcMessage::Kind::Error);
  EXPECT_EQ(back.errorCode, 203);
  EXPECT_EQ(back.errorText, "bad token");
}

TEST(KrpcMessage, BrokenOrForeignDatagramsAreRefused) {
  // A well-formed ID, so the cases that use it are refused for something other than the ID.
  const std::string id20(20, 'i');
  const struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not bencode", "hello"},
      {"a list", "l1:ae"},
      {"no transaction", "d1:y1:qe"},
      {"unknown type", "d1:t2:aa1:y1:ze"},
      {"query without arguments", "d1:q4:ping1:t2:aa1:y1:qe"},
      {"short node ID", "d1:ad2:id3:abce1:q4:ping1:t2:aa1:y1:qe"},
      {"find_node without target", "d1:ad2:id20:" + id20 + "e1:q9:find_node1:t2:aa1:y1:qe"},
      {"announce without token", "d1:ad2:id20:" + id20 + "9:info_hash20:" + id20 + "4:porti1ee1:q13:announce_peer1:t2:aa1:y1:qe"},
      {"announce with port 0", "d1:ad2:id20:" + id20 + "9:info_hash20:" + id20 + "4:porti0e5:token1:xe1:q13:announce_peer1:t2:aa1:y1:qe"},
      {"response without ID", "d1:rd5:nodes0:e1:t2:aa1:y1:re"},
      {"error without code", "d1:el1:xe1:t2:aa1:y1:ee"},
      {"long transaction", "d1:t40:" + std::string(40, 't') + "1:y1:re"},
      {"nesting bomb", std::string(5000, 'l')},
      {"oversized", "d1:t2:aa1:y1:r1:rd2:id20:" + id20 + "5:nodes5000:" + std::string(5000, 'n') + "ee"},
  };
  for (const auto& c : cases) {
    KrpcMessage m;
    EXPECT_FALSE(Decode(c.bytes, m)) << c.why;
  }
  // An unknown method still decodes, so that it can be answered with an error.
  KrpcMessage m;
  // Only the method name is foreign; transaction and ID are well formed, and no method-specific
  // argument is demanded.
  ASSERT_TRUE(Decode("d1:ad2:id20:" + id20 + "e1:q4:vote1:t2:aa1:y1:qe", m));
  EXPECT_EQ(m.method, KrpcMessage::Method::Unknown);
}

TEST(KrpcMessage, AnswerListsAreCutToTheirBounds) {
  std::string nodes;
  for (int i = 0; i < 40; ++i) nodes += std::string(20, static_cast<char>(i)) + std::string("\x7f\0\0\x01\x1a\xe1", 6);
  std::string values = "l";
  for (int i = 0; i < 120; ++i) values += "6:" + std::string("\x0a\0\0", 3) + static_cast<char>(i % 250 + 1) + "\x1a\xe1";
  values += "3:bade";  // a value of the wrong size is skipped
  std::string wire = "d1:rd2:id20:" + std::string(20, 'r') + "5:nodes" + std::to_string(nodes.size()) + ":" + nodes +
                     "6:values" + values + "e1:t2:aa1:y1:re";
  // A datagram above this size may be refused as a whole, and then the cutting of the lists would
  // go untested. The 40 nodes take 1040 bytes and the 120 values 960.
  ASSERT_LE(wire.size(), KrpcMessage::kMaxDatagram);
  KrpcMessage m;
  ASSERT_TRUE(Decode(wire, m));
  EXPECT_EQ(m.nodes.size(), KrpcMessage::kMaxNodes);
  EXPECT_EQ(m.values.size(), KrpcMessage::kMaxValues);
}
