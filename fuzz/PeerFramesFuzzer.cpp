// The peer wire reader on arbitrary bytes arriving in arbitrary pieces: the handshake, then
// message frames. Every frame taken is exactly the bytes it consumed (writing it again gives them
// back), an incomplete frame leaves the buffer alone, a frame longer than the limit is reported
// before any of it is buffered, and the payload readers stop at the payload's end.
//
// Input: byte 0 says whether a handshake (header, then peer ID) comes first; each later chunk is a length byte and up to
// that many bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "net/ByteBuffer.h"
#include "peer/PeerMessage.h"

namespace {

uint32_t BigEndian(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Reads the payload to its end with the typed readers; they must refuse to read past it and
// then leave the read position where it was.
void ReadPayload(CPeerMessage& message) {
  uint32_t read = 0;
  for (;;) {
    const uint32_t left = message.Remaining();
    FUZZ_CHECK(read + left == message.Length());
    if (left > 0 && left < 4) {
      try {
        message.ReadLong();
        FUZZ_CHECK(!"a long read past the payload");
      } catch (const CPeerMessageError&) {
        FUZZ_CHECK(message.Remaining() == left);
      }
    }
    try {
      if (left >= 4 && read % 8 == 0) {
        message.ReadLong();
        read += 4;
      } else {
        message.ReadByte();
        read += 1;
      }
    } catch (const CPeerMessageError&) {
      FUZZ_CHECK(left == 0 && message.Remaining() == 0);
      return;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  enum { kHeader, kPeerId, kFrames } stage = (data[0] & 1) ? kHeader : kFrames;
  CByteBuffer input;
  size_t at = 1;
  while (at < size) {
    const size_t chunk = std::min<size_t>(data[at], size - at - 1);
    input.Add(data + at + 1, chunk);
    at += 1 + chunk;

    if (stage == kHeader) {
      const std::string before(input.View());
      uint8_t infoHash[20];
      if (!CPeerMessage::ReadHandshakeHeader(input, infoHash)) {
        FUZZ_CHECK(input.View() == before);
        if (before.size() >= CPeerMessage::kHandshakeHeaderLength) return 0;  // not our protocol: dropped
        continue;
      }
      FUZZ_CHECK(std::memcmp(infoHash, before.data() + 28, 20) == 0);
      FUZZ_CHECK(input.View() == std::string_view(before).substr(CPeerMessage::kHandshakeHeaderLength));
      stage = kPeerId;
    }
    if (stage == kPeerId) {
      const std::string before(input.View());
      uint8_t peerId[20];
      if (!CPeerMessage::ReadHandshakePeerId(input, peerId)) {
        FUZZ_CHECK(before.size() < 20 && input.View() == before);
        continue;
      }
      FUZZ_CHECK(std::memcmp(peerId, before.data(), 20) == 0 && input.View() == std::string_view(before).substr(20));
      stage = kFrames;
    }

    for (;;) {
      const std::string before(input.View());
      CPeerMessage* raw = nullptr;
      const CPeerMessage::Frame frame = CPeerMessage::ReadFromBuffer(input, raw);
      CPeerMessagePtr message(raw);
      if (frame == CPeerMessage::Frame::kIncomplete) {
        FUZZ_CHECK(!message && input.View() == before);
        FUZZ_CHECK(before.size() < 4 ||
                   before.size() - 4 < BigEndian(reinterpret_cast<const uint8_t*>(before.data())));
        break;
      }
      if (frame == CPeerMessage::Frame::kOversized) {
        FUZZ_CHECK(!message && before.size() >= 4);
        FUZZ_CHECK(BigEndian(reinterpret_cast<const uint8_t*>(before.data())) > CPeerMessage::kMaxFrameLength);
        return 0;  // the connection ends here
      }
      FUZZ_CHECK(message != nullptr);
      const size_t consumed = before.size() - input.Length();
      FUZZ_CHECK(input.View() == std::string_view(before).substr(consumed));
      // The type value 255 stands for the keep-alive inside the program, so such a frame cannot be
      // written back as it came; every other frame can.
      if (message->Type() != BT_KEEPALIVE || consumed == 4) {
        CByteBuffer written;
        message->ToBuffer(written);
        FUZZ_CHECK(written.View() == std::string_view(before).substr(0, consumed));
      }
      ReadPayload(*message);
    }
  }
  return 0;
}
