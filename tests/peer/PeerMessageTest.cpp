/*
 * Checks how peer messages become bytes and come back from them, with no engine or socket
 * involved. Builders make a message, ToBuffer frames it into a CByteBuffer as a four-byte
 * big-endian length, a type byte and the payload, and ReadFromBuffer takes whole frames off the
 * front of such a buffer. Messages come from one pool shared by the process and are reference
 * counted, so a test either wraps them in CPeerMessagePtr or calls Release itself. The pool tests
 * compare counts with values read beforehand, because earlier tests leave messages in it.
 * Handshakes have no length prefix and go through separate readers and writers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/ByteBuffer.h"
#include "peer/PeerMessage.h"
#include "peer/PeerMessagePool.h"

namespace {

// Takes ints so that values above 127, such as 0x81, can be listed without a narrowing error.
// Appending one char at a time keeps zero bytes, which a C string would end at.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Only borrows the message, so the caller still has to release it. The result is a copy because
// the buffer ends with this function.
std::string Framed(CPeerMessage* message) {
  CByteBuffer buffer;
  message->ToBuffer(buffer);
  return std::string(buffer.View());
}

// Takes one frame and hands its reference to the returned pointer. If no frame is complete, the
// message stays null, the expectation fails and the caller gets a null pointer, which is why
// callers assert on it.
CPeerMessagePtr Take(CByteBuffer& buffer, CPeerMessage::Frame expected = CPeerMessage::Frame::kMessage) {
  CPeerMessage* message = nullptr;
  EXPECT_EQ(CPeerMessage::ReadFromBuffer(buffer, message), expected);
  return CPeerMessagePtr(message);
}

// The message is stored as a function that builds it, so each one is made inside the loop and
// owned there by a CPeerMessagePtr.
struct RoundTrip {
  const char* name;
  std::function<CPeerMessage*()> build;
  std::string wire;
};

// 69 bytes of bencoding, so the frame length is 70 with the type byte. The expected frames write
// that length into their last length byte alone, so this text must stay below 255 bytes.
const std::string kExtensionHandshake = "d8:nickname5:Alice15:source-exchangei2e10:user-agent13:Brindle 1.201e";
// 40 bytes, hence a frame length of 41. Of the four closing letters the first ends the port
// number, the others the entry, the list and the outer dictionary.
const std::string kSourceResponse = "d5:peersld2:ip9:127.0.0.24:porti6881eeee";

} // namespace

// Goes both ways for each type: the built message must give the exact wire bytes, and those bytes
// must give back an equal message.
TEST(PeerMessage, EveryTypeIsFramedAndReadBack) {
  // In the bitfield, piece 0 is the highest bit of the first byte: 0x81 holds pieces 0 and 7, 0xC0
  // holds 8 and 9. The cancel's offset of 2^32 + 7 with pieces of 2^20 bytes gives piece 4096
  // (0x1000) and begin 7, which a 32-bit offset would turn into piece 0.
  const RoundTrip cases[] = {
      {"choke", [] { return CPeerMessage::New(BT_CHOKE); }, Bytes({0, 0, 0, 1, 0})},
      {"unchoke", [] { return CPeerMessage::New(BT_UNCHOKE); }, Bytes({0, 0, 0, 1, 1})},
      {"interested", [] { return CPeerMessage::New(BT_INTERESTED); }, Bytes({0, 0, 0, 1, 2})},
      {"not interested", [] { return CPeerMessage::New(BT_NOT_INTERESTED); }, Bytes({0, 0, 0, 1, 3})},
      {"have", [] { return CPeerMessage::NewHave(0x01020304); }, Bytes({0, 0, 0, 5, 4, 1, 2, 3, 4})},
      {"bitfield of 10 pieces, 0, 7, 8 and 9 verified",
       [] { return CPeerMessage::NewBitfield(10, [](uint32_t i) { return i == 0 || i >= 7; }); },
       Bytes({0, 0, 0, 3, 5, 0x81, 0xC0})},
      // offset 5 * 32768 + 100 with 32 KiB pieces: piece 5, begin 100
      {"request", [] { return CPeerMessage::NewBlock(BT_REQUEST, 5 * 32768 + 100, 16384, 32768); },
       Bytes({0, 0, 0, 13, 6, 0, 0, 0, 5, 0, 0, 0, 100, 0, 0, 0x40, 0})},
      {"cancel beyond 4 GiB", [] { return CPeerMessage::NewBlock(BT_CANCEL, (uint64_t(1) << 32) + 7, 1, 1 << 20); },
       Bytes({0, 0, 0, 13, 8, 0, 0, 0x10, 0, 0, 0, 0, 7, 0, 0, 0, 1})},
      {"piece", [] {
         // Built field by field: piece index, offset in the piece, then the data. The length is 1
         // + 4 + 4 + 3 = 12.
         CPeerMessage* m = CPeerMessage::New(BT_PIECE);
         m->WriteLong(2);
         m->WriteLong(16384);
         m->WriteBytes("abc", 3);
         return m;
       }, Bytes({0, 0, 0, 12, 7, 0, 0, 0, 2, 0, 0, 0x40, 0}) + "abc"},
      {"extension handshake", [] { return CPeerMessage::NewPayload(BT_EXTENSION_HANDSHAKE, kExtensionHandshake); },
       Bytes({0, 0, 0, int(kExtensionHandshake.size() + 1), 128}) + kExtensionHandshake},
      {"source request", [] { return CPeerMessage::New(BT_SOURCE_REQUEST); }, Bytes({0, 0, 0, 1, 129})},
      {"source response", [] { return CPeerMessage::NewPayload(BT_SOURCE_RESPONSE, kSourceResponse); },
       Bytes({0, 0, 0, int(kSourceResponse.size() + 1), 130}) + kSourceResponse},
      {"keep-alive", [] { return CPeerMessage::New(BT_KEEPALIVE); }, Bytes({0, 0, 0, 0})},
      {"a type we do not know is carried all the same", [] { return CPeerMessage::NewPayload(20, "xy"); },
       Bytes({0, 0, 0, 3, 20, 'x', 'y'})},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    CPeerMessagePtr built(c.build());
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(Framed(built.get()), c.wire);

    CByteBuffer buffer;
    buffer.Add(c.wire);
    CPeerMessagePtr read = Take(buffer);
    ASSERT_NE(read, nullptr);
    // A keep-alive has no type byte on the wire, so the reader has to supply BT_KEEPALIVE itself
    // when the length is 0.
    EXPECT_EQ(read->Type(), built->Type());
    EXPECT_EQ(read->PayloadView(), built->PayloadView());
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_EQ(Framed(read.get()), c.wire) << "framing what was read gives the same bytes";
  }
}

// Several frames may sit in one buffer and the last may be cut anywhere; what is incomplete must
// stay in the buffer untouched until more bytes come.
TEST(PeerMessage, ReadFromBufferTakesOnlyCompleteFrames) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<int> types;  // the messages taken, in order
    size_t left;
  };
  // In the last case the second length, 1, is fully there but its type byte is not, so those 4
  // bytes stay behind.
  const Case cases[] = {
      {"keep-alive", Bytes({0, 0, 0, 0}), {BT_KEEPALIVE}, 0},
      {"8 bytes of a 9-byte have", Bytes({0, 0, 0, 5, 4, 0, 0, 0}), {}, 8},
      {"3 bytes of a length", Bytes({0, 0, 0}), {}, 3},
      {"an empty buffer", "", {}, 0},
      {"interested without payload", Bytes({0, 0, 0, 1, 2}), {BT_INTERESTED}, 0},
      {"two frames in one read", Bytes({0, 0, 0, 1, 1, 0, 0, 0, 5, 4, 0, 0, 0, 9}), {BT_UNCHOKE, BT_HAVE}, 0},
      {"a frame and the start of the next", Bytes({0, 0, 0, 0, 0, 0, 0, 1}), {BT_KEEPALIVE}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CByteBuffer buffer;
    buffer.Add(c.input);
    std::vector<int> types;
    // Takes frames until the reader reports something other than a message, as a receive loop has
    // to after each read.
    for (;;) {
      CPeerMessage* message = nullptr;
      if (CPeerMessage::ReadFromBuffer(buffer, message) != CPeerMessage::Frame::kMessage) break;
      types.push_back(message->Type());
      // Length counts the payload without the type byte: a have with frame length 5 has 4 bytes,
      // the other types used here have none.
      EXPECT_EQ(message->Type() == BT_HAVE ? 4u : 0u, message->Length());
      message->Release();
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(buffer.Length(), c.left);
  }
}

// The length field alone decides: an oversized frame must be refused from its first bytes, before
// anything is buffered for it.
TEST(PeerMessage, AFrameLongerThanTheBoundIsRejectedAtOnce) {
  struct Case {
    uint32_t length;
    CPeerMessage::Frame expected;
  };
  const Case cases[] = {
      {CPeerMessage::kMaxFrameLength, CPeerMessage::Frame::kIncomplete},  // legal: waits for its bytes
      {CPeerMessage::kMaxBlockLength + 9, CPeerMessage::Frame::kIncomplete},
      {CPeerMessage::kMaxFrameLength + 1, CPeerMessage::Frame::kOversized},
      {0x7FFFFFFFu, CPeerMessage::Frame::kOversized},
      {0xFFFFFFFCu, CPeerMessage::Frame::kOversized},  // length + 4 would not fit 32 bits
      {0xFFFFFFFFu, CPeerMessage::Frame::kOversized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    CByteBuffer buffer;
    // The length in big-endian order and a type byte, 7. For 0xFFFFFFFC, adding the 4 length bytes
    // in 32 bits would wrap to 0 and make these five bytes look like a complete frame.
    uint8_t head[5] = {uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8), uint8_t(c.length), 7};
    buffer.Add(head, 5);
    CPeerMessage* message = nullptr;
    EXPECT_EQ(CPeerMessage::ReadFromBuffer(buffer, message), c.expected);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(buffer.Length(), 5u) << "nothing is consumed";
  }

  // The largest legal frame is taken whole once it has arrived.
  CByteBuffer buffer;
  // 0x00400000 is 4194304, the bound itself. It includes the type byte, so the payload is one byte
  // shorter.
  std::string frame = Bytes({0, 0x40, 0, 0, 7}) + std::string(CPeerMessage::kMaxFrameLength - 1, 'd');
  buffer.Add(frame);
  CPeerMessagePtr piece = Take(buffer);
  ASSERT_NE(piece, nullptr);
  EXPECT_EQ(piece->Length(), CPeerMessage::kMaxFrameLength - 1);
  EXPECT_EQ(buffer.Length(), 0u);
}

// Payload lengths come from the peer, so a reader must throw when its field does not fit instead
// of reading beyond the data.
TEST(PeerMessage, ReadersRefuseToReadPastThePayload) {
  CByteBuffer buffer;
  buffer.Add(Bytes({0, 0, 0, 4, 4, 0, 0, 1}));  // a have with a 3-byte payload
  CPeerMessagePtr have = Take(buffer);
  ASSERT_NE(have, nullptr);
  EXPECT_THROW(have->ReadLong(), CPeerMessageError);
  EXPECT_EQ(have->Remaining(), 3u) << "a failed read consumes nothing";
  // The three bytes can still be read singly, which shows that the failed ReadLong left the read
  // position where it was.
  EXPECT_EQ(have->ReadByte(), 0);
  EXPECT_EQ(have->ReadByte(), 0);
  EXPECT_EQ(have->ReadByte(), 1);
  EXPECT_THROW(have->ReadByte(), CPeerMessageError);

  // Offset 70000 with pieces of 65536 bytes is piece 1, begin 70000 - 65536 = 4464.
  CPeerMessagePtr request(CPeerMessage::NewBlock(BT_REQUEST, 70000, 1000, 65536));
  EXPECT_EQ(request->ReadLong(), 1u);
  EXPECT_EQ(request->ReadLong(), 4464u);
  EXPECT_EQ(request->ReadLong(), 1000u);
  EXPECT_EQ(request->Remaining(), 0u);
  EXPECT_THROW(request->ReadLong(), CPeerMessageError);
}

// Builders answer with a null pointer when there is nothing valid to send, so a caller has to
// check the result before using it.
TEST(PeerMessage, BuildersRefuseWhatCannotBeSent) {
  EXPECT_EQ(CPeerMessage::NewBitfield(20, [](uint32_t) { return false; }), nullptr) << "no verified piece";
  EXPECT_EQ(CPeerMessage::NewBitfield(0, [](uint32_t) { return true; }), nullptr);
  EXPECT_EQ(CPeerMessage::NewBlock(BT_REQUEST, 0, 16384, 0), nullptr) << "no piece length";

  // Nine pieces need two bytes: eight bits fill 0xFF, and the ninth is the top bit of 0x80.
  CPeerMessagePtr all(CPeerMessage::NewBitfield(9, [](uint32_t) { return true; }));
  EXPECT_EQ(all->PayloadView(), Bytes({0xFF, 0x80})) << "the last byte is padded with zero bits";
}

TEST(PeerMessage, PayloadGrowsByTheWriteOrBy128Bytes) {
  // Pooled messages keep their blocks, so look for one that never had a payload.
  std::vector<CPeerMessagePtr> used;
  CPeerMessagePtr message(CPeerMessage::New(BT_PIECE));
  // Messages already tried are held in the vector, otherwise the pool would hand out the same one
  // again. The count limit keeps the search from running on without end.
  while (message->Capacity() != 0 && used.size() < 100000) {
    used.push_back(std::move(message));
    message.reset(CPeerMessage::New(BT_PIECE));
  }
  ASSERT_EQ(message->Capacity(), 0u);
  used.clear();

  message->WriteByte(0);
  EXPECT_EQ(message->Capacity(), 128u);
  for (int i = 1; i < 128; ++i) message->WriteByte(uint8_t(i));
  EXPECT_EQ(message->Capacity(), 128u);
  // The block of 128 is full, and one more byte asks for less than the minimum step, so the
  // capacity grows by 128.
  message->WriteByte(128);  // the 129th byte
  EXPECT_EQ(message->Capacity(), 256u);
  std::string block(1000, 'b');
  // 129 + 1000 bytes do not fit into 256. The write is larger than 128, so the capacity grows by
  // the write: 256 + 1000 = 1256.
  message->WriteBytes(block.data(), block.size());
  EXPECT_EQ(message->Capacity(), 1256u);
  EXPECT_EQ(message->Length(), 1129u);
  // The bytes written first must have survived both growths in order.
  for (int i = 0; i < 129; ++i) ASSERT_EQ(message->ReadByte(), uint8_t(i));
}

TEST(PeerMessagePool, MessagesAreReusedWithTheirBlocksAndCounted) {
  CPeerMessagePool& pool = CPeerMessagePool::Instance();
  CPeerMessage* first = CPeerMessage::New(BT_PIECE);
  std::string block(5000, 'x');
  first->WriteBytes(block.data(), block.size());
  uint32_t capacity = first->Capacity();
  // Moves the read position off the start, so that the check of Remaining below shows that reuse
  // resets the position as well as the length.
  first->ReadByte();
  // With a second reference held, the first Release must not give the message back; the free count
  // is read after it to prove that.
  first->AddRef();
  first->Release();
  size_t free = pool.FreeCount();
  first->Release();  // the last reference
  EXPECT_EQ(pool.FreeCount(), free + 1);

  CPeerMessage* again = CPeerMessage::New(BT_HAVE);
  EXPECT_EQ(again, first) << "the message just released is the next one handed out";
  EXPECT_EQ(again->Type(), BT_HAVE);
  EXPECT_EQ(again->Length(), 0u);
  EXPECT_EQ(again->Remaining(), 0u);
  EXPECT_EQ(again->Capacity(), capacity) << "its payload block is kept";
  again->Release();

  // Holding one message more than the pool has makes it grow by a block of 256.
  size_t allocated = pool.Allocated();
  size_t available = pool.FreeCount();
  std::vector<CPeerMessage*> held;
  // Empties the pool without making it grow, so that exactly the next request needs a new block.
  for (size_t i = 0; i < available; ++i) held.push_back(CPeerMessage::New(BT_CHOKE));
  EXPECT_EQ(pool.FreeCount(), 0u);
  EXPECT_EQ(pool.Allocated(), allocated);
  held.push_back(CPeerMessage::New(BT_CHOKE));
  EXPECT_EQ(pool.Allocated(), allocated + CPeerMessagePool::kBlockSize);
  // One message of the new block has just been handed out, which leaves 255 free.
  EXPECT_EQ(pool.FreeCount(), CPeerMessagePool::kBlockSize - 1);
  for (CPeerMessage* m : held) m->Release();
  EXPECT_EQ(pool.FreeCount(), available + CPeerMessagePool::kBlockSize);
}

TEST(PeerMessage, HandshakeHasItsFixedLayout) {
  uint8_t hash[20], id[20];
  for (int i = 0; i < 20; ++i) {
    // The two fields hold different, rising values, so swapped fields or a shifted offset would
    // show.
    hash[i] = uint8_t(0xA0 + i);
    id[i] = uint8_t(i);
  }
  CByteBuffer wire;
  CPeerMessage::WriteHandshakeHeader(wire, hash);
  EXPECT_EQ(wire.Length(), CPeerMessage::kHandshakeHeaderLength);
  CPeerMessage::WriteHandshakePeerId(wire, id);
  ASSERT_EQ(wire.Length(), CPeerMessage::kHandshakeLength);
  std::string bytes(wire.View());
  // The length byte is a literal of its own because a hex escape takes in following hex digits:
  // written together, the B would become part of it.
  EXPECT_EQ(bytes.substr(0, 20), std::string("\x13") + "BitTorrent protocol");
  // All reserved bits zero but the one that offers the extension protocol.
  EXPECT_EQ(bytes.substr(20, 8), std::string("\0\0\0\0\0\x10\0\0", 8));
  EXPECT_EQ(bytes.substr(28, 20), std::string(reinterpret_cast<char*>(hash), 20));
  EXPECT_EQ(bytes.substr(48, 20), std::string(reinterpret_cast<char*>(id), 20));

  uint8_t gotHash[20] = {}, gotId[20] = {};
  // Takes 48 bytes (1 + 19 + 8 + 20) and leaves the 20 of the peer ID, which may arrive later.
  ASSERT_TRUE(CPeerMessage::ReadHandshakeHeader(wire, gotHash));
  EXPECT_EQ(std::memcmp(gotHash, hash, 20), 0);
  EXPECT_EQ(wire.Length(), 20u);
  ASSERT_TRUE(CPeerMessage::ReadHandshakePeerId(wire, gotId));
  EXPECT_EQ(std::memcmp(gotId, id, 20), 0);
  EXPECT_EQ(wire.Length(), 0u);
  EXPECT_FALSE(CPeerMessage::ReadHandshakePeerId(wire, gotId));
}

// A refused header stays in the buffer whole, so the bytes can still be examined as something
// else.
TEST(PeerMessage, ForeignHandshakesAreRefusedWithoutConsuming) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // 48 bytes with zeros for the reserved bytes and the hash: exactly a header, so each changed
  // copy fails for its one difference. The HTTP request has 49 bytes and is refused by its
  // content, not for being short.
  std::string good = std::string("\x13") + "BitTorrent protocol" + std::string(28, '\0');
  std::string wrongLetter = good;
  wrongLetter[5] = 't';
  std::string wrongLength = good;
  wrongLength[0] = 18;
  const Case cases[] = {
      {"47 bytes", good.substr(0, 47)},
      {"a different protocol string", wrongLetter},
      {"a different length byte", wrongLength},
      {"an HTTP request", "GET /announce?info_hash=abc HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CByteBuffer buffer;
    buffer.Add(c.bytes);
    uint8_t hash[20];
    EXPECT_FALSE(CPeerMessage::ReadHandshakeHeader(buffer, hash));
    EXPECT_EQ(buffer.Length(), c.bytes.size());
  }
  EXPECT_TRUE(CPeerMessage::IsProtocolHeader(reinterpret_cast<const uint8_t*>(good.data()), 20));
  // One byte short of the length byte and the 19 letters is not yet a protocol header.
  EXPECT_FALSE(CPeerMessage::IsProtocolHeader(reinterpret_cast<const uint8_t*>(good.data()), 19));
}

TEST(PeerMessage, GarbageNeverYieldsMoreThanWasSent) {
  // Random streams cut into random reads: every frame taken is whole and within the bound, the
  // bytes taken plus those left add up, and handlers reading any field only ever get an error.
  std::mt19937 random(1234);
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    size_t size = random() % 4000;
    for (size_t i = 0; i < size; ++i) {
      // Mostly small lengths so that many frames complete, now and then anything at all.
      stream += static_cast<char>(random() % 4 ? random() % 3 : random() & 0xFF);
    }
    CByteBuffer buffer;
    size_t fed = 0, taken = 0;
    bool oversized = false;
    while (fed < stream.size() && !oversized) {
      // Reads of 1 to 64 bytes cut frames at any point, also inside a length.
      size_t chunk = std::min(stream.size() - fed, size_t(1 + random() % 64));
      buffer.Add(stream.data() + fed, chunk);
      fed += chunk;
      for (;;) {
        CPeerMessage* message = nullptr;
        CPeerMessage::Frame frame = CPeerMessage::ReadFromBuffer(buffer, message);
        // An oversized frame ends this stream for good. Its bytes stay in the buffer, so the sum
        // below still holds.
        if (frame == CPeerMessage::Frame::kOversized) oversized = true;
        if (frame != CPeerMessage::Frame::kMessage) break;
        ASSERT_LT(message->Length(), CPeerMessage::kMaxFrameLength);
        // What the frame took on the wire: 4 length bytes, and for all but keep-alives a type byte
        // and the payload.
        taken += message->Type() == BT_KEEPALIVE ? 4 : 5 + message->Length();
        try {
          // Only the exception ends this loop, and it must come with fewer than 4 bytes left.
          for (;;) message->ReadLong();
        } catch (const CPeerMessageError&) {
        }
        EXPECT_LT(message->Remaining(), 4u);
        message->Release();
      }
    }
    ASSERT_EQ(taken + buffer.Length(), fed);
    if (!oversized) {
      ASSERT_EQ(fed, stream.size());
    }
  }
}
