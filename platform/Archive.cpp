/*
 * Turns integers, doubles, counts and strings into little-endian bytes and back. The writer
 * appends to one string, and the reader's typed reads all draw their bytes through Take, which
 * advances the position and sets a lasting failure flag. Values must be read in the order they
 * were written, because only strings carry a marker that tells what they are.
 */
#include "platform/Archive.h"

#include <cstring>

#include "platform/Text.h"

namespace platform {

namespace {

template <typename T>
void PutLittle(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
}

constexpr uint16_t kUnicodeMarker = 0xFFFE;

} // namespace

void ArchiveWriter::U8(uint8_t v) { m_data += static_cast<char>(v); }
void ArchiveWriter::U16(uint16_t v) { PutLittle(m_data, v); }
void ArchiveWriter::U32(uint32_t v) { PutLittle(m_data, v); }

void ArchiveWriter::F64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutLittle(m_data, bits);
}

void ArchiveWriter::Bytes(const void* data, size_t length) {
  m_data.append(static_cast<const char*>(data), length);
}

// From 65535 on, 0xFFFF escapes to a u32, so 65535 itself becomes FF FF FF FF 00 00.
void ArchiveWriter::Count(uint32_t n) {
  if (n < 0xFFFF) {
    U16(static_cast<uint16_t>(n));
  } else {
    U16(0xFFFF);
    U32(n);
  }
}

// The length counts UTF-16 units, not bytes, and the top value of each length size escapes to the
// next. "abc" becomes FF FE FF 03 61 00 62 00 63 00.
void ArchiveWriter::String(std::string_view utf8) {
  std::u16string text = Utf8ToUtf16(utf8);
  size_t n = text.size();
  U8(0xFF);
  U16(kUnicodeMarker);
  if (n < 0xFF) {
    U8(static_cast<uint8_t>(n));
  } else if (n < 0xFFFE) {
    U8(0xFF);
    U16(static_cast<uint16_t>(n));
  } else {
    U8(0xFF);
    U16(0xFFFF);
    U32(static_cast<uint32_t>(n));
  }
  for (char16_t c : text) U16(static_cast<uint16_t>(c));
}

bool ArchiveReader::Take(void* out, size_t length) {
  // The position never passes the size, so this subtraction cannot wrap, while m_pos + length
  // could.
  if (m_failed || length > m_data.size() - m_pos) {
    m_failed = true;
    // Callers assemble their value from these bytes even after a failure, so they must be defined.
    std::memset(out, 0, length);
    return false;
  }
  std::memcpy(out, m_data.data() + m_pos, length);
  m_pos += length;
  return true;
}

bool ArchiveReader::U8(uint8_t& v) { return Take(&v, 1); }

bool ArchiveReader::U16(uint16_t& v) {
  uint8_t b[2];
  bool ok = Take(b, 2);
  v = static_cast<uint16_t>(b[0] | (b[1] << 8));
  return ok;
}

bool ArchiveReader::U32(uint32_t& v) {
  uint8_t b[4];
  bool ok = Take(b, 4);
  v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
      (static_cast<uint32_t>(b[3]) << 24);
  return ok;
}

bool ArchiveReader::F64(double& v) {
  uint8_t b[8];
  bool ok = Take(b, 8);
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
  std::memcpy(&v, &bits, sizeof v);
  return ok;
}

bool ArchiveReader::Bytes(void* out, size_t length) { return Take(out, length); }

bool ArchiveReader::Count(uint32_t& n) {
  uint16_t small;
  if (!U16(small)) return (n = 0, false);
  if (small != 0xFFFF) return (n = small, true);
  return U32(n);
}

bool ArchiveReader::String(std::string& utf8) {
  utf8.clear();
  uint8_t first;
  uint16_t marker;
  if (!U8(first) || !U16(marker)) return false;
  if (first != 0xFF || marker != kUnicodeMarker) {
    // Both reads succeeded, so the flag must be set by hand to make later reads fail too.
    m_failed = true;
    return false;
  }
  uint8_t shortLength;
  if (!U8(shortLength)) return false;
  uint32_t n = shortLength;
  if (shortLength == 0xFF) {
    uint16_t mid;
    if (!U16(mid)) return false;
    n = mid;
    if (mid == 0xFFFF && !U32(n)) return false;
  }
  // Refuses a corrupt length before the string is allocated for it.
  if (!CountFits(n, 2)) return false;
  std::u16string text(n, u'\0');
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t c;
    U16(c);
    text[i] = static_cast<char16_t>(c);
  }
  utf8 = Utf16ToUtf8(text);
  return Ok();
}

bool ArchiveReader::CountFits(uint64_t count, uint64_t bytesEach) {
  if (m_failed) return false;
  uint64_t left = m_data.size() - m_pos;
  // Dividing avoids an overflow in count * bytesEach: with 11 bytes left and 2 each, 5 fit and 6
  // fail.
  if (bytesEach != 0 && count > left / bytesEach) {
    m_failed = true;
    return false;
  }
  return true;
}

} // namespace platform
