#include "net/ByteBuffer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/Text.h"

namespace {

constexpr uint32_t kGrowStep = 1024;
constexpr uint32_t kShrinkAbove = 524288;  // a block larger than this...
constexpr uint32_t kShrinkTo = 262144;     // ...goes back to this once the content fits

// Rounds up to the growth step; 0 when the result would not fit in 32 bits.
uint32_t RoundUp(uint64_t size) {
  uint64_t rounded = (size + kGrowStep - 1) / kGrowStep * kGrowStep;
  return rounded > UINT32_MAX ? 0 : static_cast<uint32_t>(rounded);
}

// UTF-8 with every malformed sequence replaced by U+FFFD, as a UTF-8 decoder would read it.
std::string RepairUtf8(std::string_view bytes) {
  if (platform::IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    // Take the longest well-formed sequence at i by checking growing prefixes.
    size_t len = 0;
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t want = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (want != 0 && i + want <= bytes.size() && platform::IsValidUtf8(bytes.substr(i, want))) len = want;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string Decode(std::string_view bytes, unsigned codePage) {
  return codePage == CP_UTF8 ? RepairUtf8(bytes) : platform::SystemBytesToUtf8(bytes);
}

} // namespace

CByteBuffer::~CByteBuffer() { std::free(m_data); }

CByteBuffer::CByteBuffer(CByteBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_length(std::exchange(other.m_length, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

CByteBuffer& CByteBuffer::operator=(CByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(m_data);
    m_data = std::exchange(other.m_data, nullptr);
    m_length = std::exchange(other.m_length, 0);
    m_capacity = std::exchange(other.m_capacity, 0);
  }
  return *this;
}

bool CByteBuffer::Reallocate(uint32_t capacity) {
  void* block = std::realloc(m_data, capacity);
  if (block == nullptr) return false;
  m_data = static_cast<uint8_t*>(block);
  m_capacity = capacity;
  return true;
}

uint32_t CByteBuffer::Add(const void* data, size_t count) {
  uint64_t needed = uint64_t{m_length} + count;
  if (needed > m_capacity) {
    uint32_t capacity = RoundUp(needed);
    if (capacity == 0 || !Reallocate(capacity)) return m_length;
  } else if (m_capacity > kShrinkAbove && needed < kShrinkTo) {
    Reallocate(kShrinkTo);  // a failed shrink keeps the larger block, which still fits
  }
  if (count != 0) std::memcpy(m_data + m_length, data, count);
  m_length = static_cast<uint32_t>(needed);
  return m_length;
}

uint32_t CByteBuffer::AddBuffer(CByteBuffer& source, uint32_t count) {
  if (&source == this) return 0;
  uint32_t moved = std::min(count, source.m_length);
  if (moved == 0) return 0;
  uint32_t before = m_length;
  if (Add(source.m_data, moved) == before) return 0;
  if (moved == source.m_length)
    source.m_length = 0;
  else
    source.Remove(moved);
  return moved;
}

void CByteBuffer::AddText(const char* text) {
  if (text != nullptr) Add(text, std::strlen(text));
}

void CByteBuffer::AddWideText(const char* text, unsigned codePage) {
  // The system code page is UTF-8 on this platform, so both code pages write the UTF-8 bytes.
  AddText(text);
}

bool CByteBuffer::EnsureFree(uint32_t count) {
  if (m_capacity - m_length >= count) return true;
  uint32_t capacity = RoundUp(uint64_t{m_length} + count);
  return capacity != 0 && Reallocate(capacity);
}

void CByteBuffer::Extend(uint32_t count) {
  m_length += std::min(count, m_capacity - m_length);
}

void CByteBuffer::Remove(uint32_t count) {
  if (count == 0 || count > m_length) return;
  std::memmove(m_data, m_data + count, m_length - count);
  m_length -= count;
}

bool CByteBuffer::ReadLine(std::string& line, bool peek, unsigned codePage) {
  line.clear();
  if (m_length == 0) return false;
  const void* lf = std::memchr(m_data, '\n', m_length);
  if (lf == nullptr) return false;
  uint32_t end = static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - m_data);
  line = Decode(std::string_view(reinterpret_cast<const char*>(m_data), end), codePage);
  size_t cr = line.find('\r');
  if (cr != std::string::npos) line.resize(cr);
  if (!peek) Remove(end + 1);
  return true;
}

std::string CByteBuffer::ReadText(uint32_t maxCount, unsigned codePage) const {
  return Decode(std::string_view(reinterpret_cast<const char*>(m_data), std::min(maxCount, m_length)),
                codePage);
}

bool CByteBuffer::Uncompress(uint32_t outputSize) {
  if (m_length == 0) return false;
  uint64_t limit = outputSize != 0 ? outputSize : uint64_t{m_length} * 6;
  limit = std::min<uint64_t>(limit, UINT32_MAX - kGrowStep);

  // Inflate in steps so memory follows the real output, never the bound alone.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = m_data;
  zs.avail_in = m_length;
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    size_t have = out.size();
    if (have >= limit) break;
    size_t step = static_cast<size_t>(std::min<uint64_t>(limit - have, std::max<size_t>(have, 65536)));
    out.resize(have + step);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(step);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(have + step - zs.avail_out);
    if (rc == Z_BUF_ERROR) break;  // input ended before the stream did
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;

  uint32_t compressed = m_length;
  m_length = 0;
  if (Add(out.data(), out.size()) != out.size()) {
    m_length = compressed;  // the block could not grow: it still holds the compressed bytes
    return false;
  }
  return true;
}
