// The byte queue under arbitrary use, checked against a plain string that models it, and its
// inflate checked against zlib driven directly.
//
// Input: the first byte picks the mode.
//   even: inflate. Bytes 1-4 are the output bound (little-endian, 0 = automatic), the rest is the
//         compressed data.
//   odd:  a program of operations on two buffers (see RunOperations).
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "net/ByteBuffer.h"
#include "platform/Text.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_at(data), m_end(data + size) {}
  bool Empty() const { return m_at == m_end; }
  uint8_t Byte() { return m_at == m_end ? 0 : *m_at++; }
  std::string_view Bytes(size_t count) {
    count = std::min<size_t>(count, static_cast<size_t>(m_end - m_at));
    std::string_view out(reinterpret_cast<const char*>(m_at), count);
    m_at += count;
    return out;
  }

 private:
  const uint8_t* m_at;
  const uint8_t* m_end;
};

// zlib's own verdict: the whole inflated stream, or nothing when the data is not one complete
// stream or inflates to more than `cap` bytes.
bool ReferenceInflate(std::string_view packed, uint64_t cap, std::string& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  char chunk[16384];
  while (rc == Z_OK && out.size() <= cap) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END && out.size() <= cap;
}

void RunInflate(Reader& in) {
  uint32_t bound = 0;
  for (int i = 0; i < 4; ++i) bound |= uint32_t{in.Byte()} << (8 * i);
  std::string_view packed = in.Bytes(SIZE_MAX);

  CByteBuffer buffer;
  buffer.Add(packed);
  const bool ok = buffer.Uncompress(bound);

  uint64_t cap = bound != 0 ? bound : uint64_t{packed.size()} * 6;
  std::string expected;
  const bool expectOk = !packed.empty() && ReferenceInflate(packed, cap, expected);
  FUZZ_CHECK(ok == expectOk);
  FUZZ_CHECK(buffer.View() == (ok ? std::string_view(expected) : packed));
}

void CheckText(const std::string& text, std::string_view raw) {
  FUZZ_CHECK(platform::IsValidUtf8(text));
  if (platform::IsValidUtf8(raw)) FUZZ_CHECK(text == raw);
}

// Cheap enough to run after every operation: the whole content while it is small, else its length
// and both ends. RunOperations compares everything once more at the end.
void CheckContent(const CByteBuffer& buffer, std::string_view model) {
  FUZZ_CHECK(buffer.Length() == model.size() && buffer.Length() <= buffer.Capacity());
  constexpr size_t kWindow = 1024;
  if (model.size() <= 16 * kWindow) {
    FUZZ_CHECK(buffer.View() == model);
  } else {
    FUZZ_CHECK(buffer.View().substr(0, kWindow) == model.substr(0, kWindow));
    FUZZ_CHECK(buffer.View().substr(model.size() - kWindow) == model.substr(model.size() - kWindow));
  }
}

// Operations, one byte each (low 4 bits pick it, the rest are its flags), with their arguments.
void RunOperations(Reader& in) {
  CByteBuffer buffers[2];
  std::string models[2];
  int largeAdds = 0;
  // Bounded so that a long program over large blocks stays far below the hang timeout.
  for (int step = 0; step < 1000 && !in.Empty(); ++step) {
    const uint8_t op = in.Byte();
    const int which = (op >> 4) & 1;
    CByteBuffer& buffer = buffers[which];
    std::string& model = models[which];
    CByteBuffer& other = buffers[1 - which];
    std::string& otherModel = models[1 - which];
    switch (op & 0x0F) {
      case 0: {  // Add up to 255 bytes of the input
        std::string_view bytes = in.Bytes(in.Byte());
        FUZZ_CHECK(buffer.Add(bytes) == model.size() + bytes.size());
        model += bytes;
        break;
      }
      case 1: {  // Add a large block (up to 640 KiB), so the block grows past its shrink threshold
        const size_t count = size_t{in.Byte() % 160u + 1} << 12;
        if (++largeAdds > 2) break;
        // Short lines, ASCII or not, so that reading lines from it stays cheap.
        std::string block(count, (op & 0x20) ? '\xE9' : 'L');
        for (size_t i = 63; i < count; i += 64) block[i] = '\n';
        buffer.Add(block);
        model += block;
        break;
      }
      case 2: {  // Remove: a count near the length, or any count
        uint8_t arg = in.Byte();
        uint32_t count = (op & 0x20) ? static_cast<uint32_t>(model.size()) + arg - 128 : arg;
        if (op & 0x40) count = CByteBuffer::kAll;
        buffer.Remove(count);
        if (count != 0 && count <= model.size()) model.erase(0, count);
        break;
      }
      case 3: {  // ReadLine
        const bool peek = op & 0x20;
        const unsigned codePage = (op & 0x40) ? CP_UTF8 : CP_SYSTEM;
        std::string line = "stale";
        const size_t lf = model.find('\n');
        FUZZ_CHECK(buffer.ReadLine(line, peek, codePage) == (lf != std::string::npos));
        if (lf == std::string::npos) {
          FUZZ_CHECK(line.empty());
          break;
        }
        std::string_view raw = std::string_view(model).substr(0, lf);
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
        if (platform::IsValidUtf8(raw)) FUZZ_CHECK(line == raw.substr(0, raw.find('\r')));
        FUZZ_CHECK(platform::IsValidUtf8(line));
        if (!peek) model.erase(0, lf + 1);
        break;
      }
      case 4: {  // ReadText (all of it only while small: decoding is the slow part of this target)
        const uint32_t count = (op & 0x20) && model.size() <= 4096 ? CByteBuffer::kAll : in.Byte();
        const unsigned codePage = (op & 0x40) ? CP_UTF8 : CP_SYSTEM;
        CheckText(buffer.ReadText(count, codePage), std::string_view(model).substr(0, count));
        break;
      }
      case 5: {  // AddBuffer from the other buffer
        const uint32_t count = (op & 0x20) ? CByteBuffer::kAll : in.Byte();
        const uint32_t moved = buffer.AddBuffer(other, count);
        FUZZ_CHECK(moved == std::min<size_t>(count, otherModel.size()));
        model += otherModel.substr(0, moved);
        otherModel.erase(0, moved);
        break;
      }
      case 6: {  // EnsureFree, write into the tail, Extend (possibly by more than is free)
        const uint32_t count = in.Byte();
        FUZZ_CHECK(buffer.EnsureFree(count));
        const uint32_t free = buffer.Capacity() - buffer.Length();
        FUZZ_CHECK(free >= count);
        if (free != 0) std::memset(buffer.Tail(), 'T', free);
        const uint32_t extend = (op & 0x20) ? count + in.Byte() : count;
        buffer.Extend(extend);
        model.append(std::min(extend, free), 'T');
        break;
      }
      case 7:
        buffer.Clear();
        model.clear();
        break;
      case 8: {  // AddBuffer with itself moves nothing
        FUZZ_CHECK(buffer.AddBuffer(buffer) == 0);
        break;
      }
      case 9: {  // move assignment
        buffer = std::move(other);
        model = std::move(otherModel);
        otherModel.clear();
        FUZZ_CHECK(other.Length() == 0 && other.IsEmpty());
        break;
      }
      default:
        break;
    }
    for (int i = 0; i < 2; ++i) CheckContent(buffers[i], models[i]);
  }
  for (int i = 0; i < 2; ++i) FUZZ_CHECK(buffers[i].View() == models[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  if (in.Byte() % 2 == 0)
    RunInflate(in);
  else
    RunOperations(in);
  return 0;
}
