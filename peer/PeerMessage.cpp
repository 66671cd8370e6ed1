/*
 * Turns peer messages into wire bytes and back, and builds the standard ones. New takes a message
 * from the pool, the writers append to its payload, ToBuffer copies it out as a frame and Release
 * gives it back. On the way in, ReadFromBuffer fills a message and the readers walk its payload
 * from a position that Reset rewinds. The 68-byte handshake carries no length field, so separate
 * functions write and parse it in steps of 48 and 20 bytes.
 */
#include "peer/PeerMessage.h"

#include <algorithm>
#include <cstring>

#include "dht/DhtService.h"
#include "meta/TorrentMeta.h"
#include "net/ByteBuffer.h"
#include "net/NetLink.h"
#include "peer/PeerMessagePool.h"
#include "platform/ByteOrder.h"
#include "platform/Text.h"

// The leading 19 is the length of the text after it; the array has no terminating zero, so compare
// it by length.
const uint8_t CPeerMessage::kProtocolHeader[kProtocolHeaderLength] = {
    19, 'B', 'i', 't', 'T', 'o', 'r', 'r', 'e', 'n', 't', ' ', 'p', 'r', 'o', 't', 'o', 'c', 'o', 'l'};

static_assert(CPeerMessage::kMaxFrameLength >= 9 + 524288 + (CTorrentMeta::kMaxPieces + 7) / 8,
              "a default-size piece message and the largest bitfield must both fit");
// If a link stopped buffering below this size, the largest frame could never complete and would
// stay kIncomplete. The 4 is the length field, which kMaxFrameLength does not count.
static_assert(CNetLink::kInputLimit >= CPeerMessage::kMaxFrameLength + 4,
              "a link's input must be able to hold a whole frame");

using platform::GetLong;
using platform::PutLong;

CPeerMessage* CPeerMessage::New(uint8_t type) {
  CPeerMessage* message = CPeerMessagePool::Instance().New();
  message->m_type = type;
  return message;
}

// The loop decrements without ever passing zero; a failed exchange reloads the count and tries
// again. Afterwards references holds the value before the decrement, so 1 means this call dropped
// the last reference.
void CPeerMessage::Release() {
  uint32_t references = m_references.load();
  do {
    if (references == 0) return;  // already back in the pool
  } while (!m_references.compare_exchange_weak(references, references - 1));
  if (references == 1) CPeerMessagePool::Instance().Release(this);
}

void CPeerMessage::Reset() {
  m_next = nullptr;
  m_length = 0;
  m_position = 0;
}

std::string CPeerMessage::GetTypeText() const { return platform::Format("%i", int(m_type)); }

void CPeerMessage::WriteBytes(const void* bytes, size_t count) {
  if (count == 0) return;
  // A first write of 4 bytes makes a block of 128; with those 128 full, a write of 1000 makes one
  // of 1128. Either way the new block holds the old payload and the write.
  if (m_length + count > m_capacity) {
    // Grow by the write or by 128 bytes, whichever is larger.
    size_t capacity = m_capacity + std::max<size_t>(count, 128);
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
    if (m_length) std::memcpy(block.get(), m_payload.get(), m_length);
    m_payload = std::move(block);
    m_capacity = static_cast<uint32_t>(capacity);
  }
  std::memcpy(m_payload.get() + m_length, bytes, count);
  m_length += static_cast<uint32_t>(count);
}

void CPeerMessage::WriteByte(uint8_t value) { WriteBytes(&value, 1); }

void CPeerMessage::WriteLong(uint32_t value) {
  uint8_t bytes[4];
  PutLong(bytes, value);
  WriteBytes(bytes, 4);
}

uint8_t CPeerMessage::ReadByte() {
  if (Remaining() < 1) throw CPeerMessageError();
  return m_payload[m_position++];
}

// The check comes before the position moves, so a throw leaves the message as it was.
uint32_t CPeerMessage::ReadLong() {
  if (Remaining() < 4) throw CPeerMessageError();
  uint32_t value = GetLong(m_payload.get() + m_position);
  m_position += 4;
  return value;
}

void CPeerMessage::ToBuffer(CByteBuffer& buffer) const {
  uint8_t head[5];
  if (m_type == BT_KEEPALIVE) {
    PutLong(head, 0);
    buffer.Add(head, 4);
    return;
  }
  // The length counts the type byte: a have message with its 4-byte payload is framed with length
  // 5.
  PutLong(head, m_length + 1);
  head[4] = m_type;
  buffer.Add(head, 5);
  if (m_length) buffer.Add(m_payload.get(), m_length);
}

CPeerMessage::Frame CPeerMessage::ReadFromBuffer(CByteBuffer& buffer, CPeerMessage*& message) {
  message = nullptr;
  if (buffer.Length() < 4) return Frame::kIncomplete;
  uint32_t length = GetLong(buffer.Data());
  // Tested as soon as the length field is in, before waiting for the body, so an oversized frame
  // is refused on its first 4 bytes.
  if (length > kMaxFrameLength) return Frame::kOversized;
  if (buffer.Length() - 4 < length) return Frame::kIncomplete;
  if (length == 0) {
    buffer.Remove(4);
    message = New(BT_KEEPALIVE);
    return Frame::kMessage;
  }
  message = New(buffer.Data()[4]);
  message->WriteBytes(buffer.Data() + 5, length - 1);
  // Removed only after the copy, which reads straight from the buffer.
  buffer.Remove(length + 4);
  return Frame::kMessage;
}

CPeerMessage* CPeerMessage::NewHave(uint32_t index) {
  CPeerMessage* message = New(BT_HAVE);
  message->WriteLong(index);
  return message;
}

CPeerMessage* CPeerMessage::NewBitfield(uint32_t pieceCount, const std::function<bool(uint32_t)>& hasPiece) {
  // Rounded up to whole bytes: 10 pieces take 2 bytes, and piece 9 sets 0x40 in the second. The
  // spare low bits stay zero.
  std::string bits((pieceCount + 7) / 8, '\0');
  bool any = false;
  for (uint32_t i = 0; i < pieceCount; ++i) {
    if (hasPiece(i)) {
      bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
      any = true;
    }
  }
  return any ? NewPayload(BT_BITFIELD, bits) : nullptr;
}

CPeerMessage* CPeerMessage::NewBlock(uint8_t type, uint64_t offset, uint32_t length, uint32_t pieceLength) {
  if (pieceLength == 0) return nullptr;
  CPeerMessage* message = New(type);
  // The absolute offset splits into piece and position: offset 600000 with pieces of 262144 bytes
  // gives index 2, begin 75712.
  message->WriteLong(static_cast<uint32_t>(offset / pieceLength));
  message->WriteLong(static_cast<uint32_t>(offset % pieceLength));
  message->WriteLong(length);
  return message;
}

CPeerMessage* CPeerMessage::NewPayload(uint8_t type, std::string_view payload) {
  CPeerMessage* message = New(type);
  message->WriteBytes(payload.data(), payload.size());
  return message;
}

void CPeerMessage::WritePieceHeader(CByteBuffer& buffer, uint32_t index, uint32_t begin, uint32_t blockLength) {
  uint8_t head[13];
  // The 9 covers type, index and begin: a block of 16384 bytes is announced as 16393. The caller
  // must append exactly blockLength bytes, or the peer loses the frame boundaries.
  PutLong(head, blockLength + 9);
  head[4] = BT_PIECE;
  PutLong(head + 5, index);
  PutLong(head + 9, begin);
  buffer.Add(head, sizeof head);
}

void CPeerMessage::WriteHandshakeHeader(CByteBuffer& buffer, const uint8_t infoHash[20]) {
  uint8_t reserved[8] = {};
  reserved[kReservedExtensionByte] |= kReservedExtensionBit;
  if (Dht.IsRunning()) reserved[7] |= kReservedDhtBit;
  buffer.Add(kProtocolHeader, kProtocolHeaderLength);
  buffer.Add(reserved, sizeof reserved);
  buffer.Add(infoHash, 20);
}

void CPeerMessage::WriteHandshakePeerId(CByteBuffer& buffer, const uint8_t peerId[20]) { buffer.Add(peerId, 20); }

bool CPeerMessage::IsProtocolHeader(const uint8_t* bytes, size_t count) {
  return count >= kProtocolHeaderLength && std::memcmp(bytes, kProtocolHeader, kProtocolHeaderLength) == 0;
}

bool CPeerMessage::ReadHandshakeHeader(CByteBuffer& buffer, uint8_t infoHash[20], uint8_t* reserved) {
  if (buffer.Length() < kHandshakeHeaderLength || !IsProtocolHeader(buffer.Data(), buffer.Length())) return false;
  if (reserved) std::memcpy(reserved, buffer.Data() + kProtocolHeaderLength, 8);
  // The info hash starts at 28, after the 20 header bytes and the 8 reserved ones.
  std::memcpy(infoHash, buffer.Data() + 28, 20);
  buffer.Remove(kHandshakeHeaderLength);
  return true;
}

bool CPeerMessage::ReadHandshakePeerId(CByteBuffer& buffer, uint8_t peerId[20]) {
  if (buffer.Length() < kPeerIdLength) return false;
  std::memcpy(peerId, buffer.Data(), kPeerIdLength);
  buffer.Remove(kPeerIdLength);
  return true;
}
