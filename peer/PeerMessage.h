#pragma once
// One BitTorrent peer message: a type and a payload, framed on the wire as a 4-byte big-endian
// length (type byte plus payload), the type, the payload. A zero length is a keep-alive, which
// the program holds as type BT_KEEPALIVE. Messages come from a pool (PeerMessagePool.h) and are
// reference-counted; their payload blocks are kept across reuse.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

class CByteBuffer;
class CPeerMessagePool;

enum : uint8_t {
  BT_CHOKE = 0,
  BT_UNCHOKE = 1,
  BT_INTERESTED = 2,
  BT_NOT_INTERESTED = 3,
  BT_HAVE = 4,                  // piece index
  BT_BITFIELD = 5,              // one bit per piece, the first in the high bit of the first byte
  BT_REQUEST = 6,               // piece index, begin, length
  BT_PIECE = 7,                 // piece index, begin, block
  BT_CANCEL = 8,                // piece index, begin, length
  BT_PORT = 9,                  // the sender's DHT port (2 bytes), between peers that both set the DHT bit
  BT_EXTENDED = 20,             // the common extension protocol: extension number, then its payload
  BT_EXTENSION_HANDSHAKE = 128, // bencoded dictionary, between peers of our own kind
  BT_SOURCE_REQUEST = 129,
  BT_SOURCE_RESPONSE = 130,     // bencoded dictionary
  BT_KEEPALIVE = 255,           // the empty frame
};

// Raised by the readers when the payload is too short for the field asked for.
class CPeerMessageError : public std::runtime_error {
 public:
  CPeerMessageError() : std::runtime_error("peer message too short") {}
};

class CPeerMessage {
 public:
  // The longest frame accepted from a peer (the length field: type plus payload). The largest
  // message we can legitimately be sent is a piece message for the largest block we request
  // (capped by DOption.14, 512 KiB by default) or the bitfield of the largest torrent we open
  // (CTorrentMeta::kMaxPieces bits, 26 KB). 4 MiB holds both several times over; a block request
  // must never ask for more than kMaxBlockLength. A longer frame ends the connection at once
  // instead of being buffered.
  static constexpr uint32_t kMaxFrameLength = 4u << 20;
  static constexpr uint32_t kMaxBlockLength = kMaxFrameLength - 9;

  static constexpr size_t kProtocolHeaderLength = 20;
  static constexpr size_t kHandshakeHeaderLength = 48;  // header, 8 reserved bytes, info hash
  static constexpr size_t kPeerIdLength = 20;
  static constexpr size_t kHandshakeLength = kHandshakeHeaderLength + kPeerIdLength;
  static const uint8_t kProtocolHeader[kProtocolHeaderLength];  // 19, "BitTorrent protocol"

  // A message of the given type with an empty payload and one reference, from the pool.
  static CPeerMessage* New(uint8_t type);

  void AddRef() { ++m_references; }
  // Drops one reference; the last one returns the message to the pool.
  void Release();
  // Empties the payload (keeping its block) and the read position.
  void Reset();

  uint8_t Type() const { return m_type; }
  std::string GetTypeText() const;
  const uint8_t* Payload() const { return m_payload.get(); }
  uint32_t Length() const { return m_length; }
  uint32_t Capacity() const { return m_capacity; }
  uint32_t Remaining() const { return m_length - m_position; }
  std::string_view PayloadView() const { return {reinterpret_cast<const char*>(m_payload.get()), m_length}; }

  // Writers append to the payload; integers big-endian.
  void WriteByte(uint8_t value);
  void WriteLong(uint32_t value);
  void WriteBytes(const void* bytes, size_t count);
  // Readers advance the read position; they throw CPeerMessageError when too few bytes are left.
  uint8_t ReadByte();
  uint32_t ReadLong();

  // Appends the frame to a buffer.
  void ToBuffer(CByteBuffer& buffer) const;

  enum class Frame { kMessage, kIncomplete, kOversized };
  // Takes one complete frame from the head of the buffer into message (new, one reference).
  // kIncomplete leaves the buffer as it is until more bytes arrive; kOversized means the length
  // field exceeds kMaxFrameLength: the connection must end.
  static Frame ReadFromBuffer(CByteBuffer& buffer, CPeerMessage*& message);

  // The standard messages.
  static CPeerMessage* NewHave(uint32_t index);
  // One bit per piece, set where hasPiece says; null when no bit would be set.
  static CPeerMessage* NewBitfield(uint32_t pieceCount, const std::function<bool(uint32_t)>& hasPiece);
  // A request or cancel for the block at an absolute offset of the torrent's data; null when the
  // piece length is 0.
  static CPeerMessage* NewBlock(uint8_t type, uint64_t offset, uint32_t length, uint32_t pieceLength);
  // A message whose payload is given whole (the bencoded extension handshake, a source response).
  static CPeerMessage* NewPayload(uint8_t type, std::string_view payload);
  // A piece message's 13 bytes that precede its block; the block is appended by the caller.
  static void WritePieceHeader(CByteBuffer& buffer, uint32_t index, uint32_t begin, uint32_t blockLength);

  // The reserved byte and bit by which a handshake offers the common extension protocol.
  static constexpr size_t kReservedExtensionByte = 5;
  static constexpr uint8_t kReservedExtensionBit = 0x10;
  // The handshake, sent in two steps: the protocol header, 8 reserved bytes and the info hash
  // (48 bytes), then the peer ID (20 bytes). The reserved bytes are zero but for the extension
  // protocol's bit and, while our DHT node runs, the DHT bit (kReservedDhtBit of the last byte).
  static constexpr uint8_t kReservedDhtBit = 0x01;
  static void WriteHandshakeHeader(CByteBuffer& buffer, const uint8_t infoHash[20]);
  static void WriteHandshakePeerId(CByteBuffer& buffer, const uint8_t peerId[20]);
  static bool IsProtocolHeader(const uint8_t* bytes, size_t count);
  // Takes the remote's first 48 bytes and keeps the info hash. False, with nothing consumed,
  // while fewer are buffered or when they do not begin with the protocol header.
  // The peer's reserved bytes go to reserved when given.
  static bool ReadHandshakeHeader(CByteBuffer& buffer, uint8_t infoHash[20], uint8_t* reserved = nullptr);
  // Takes the remote's 20-byte peer ID; false while fewer than 20 bytes are buffered.
  static bool ReadHandshakePeerId(CByteBuffer& buffer, uint8_t peerId[20]);

 private:
  friend class CPeerMessagePool;
  CPeerMessage() = default;

  CPeerMessage* m_next = nullptr;  // free-list link while pooled
  std::atomic<uint32_t> m_references{0};
  std::unique_ptr<uint8_t[]> m_payload;
  uint32_t m_capacity = 0;
  uint32_t m_length = 0;
  uint32_t m_position = 0;
  uint8_t m_type = BT_KEEPALIVE;
};

// Releases a message when it goes out of scope.
struct CPeerMessageRelease {
  void operator()(CPeerMessage* message) const {
    if (message) message->Release();
  }
};
using CPeerMessagePtr = std::unique_ptr<CPeerMessage, CPeerMessageRelease>;
