#pragma once
// The binary archive form of the program's own stored files (download state files, the upload
// queue file): little-endian integers, counts as a u16 with an escape to a u32, and strings as
// UTF-16LE with a length prefix behind a 0xFF 0xFFFE marker.
//
// The reader works on bytes held in memory and never throws: the first read past the end, or a
// malformed string, makes it fail, and every later read fails too. Callers check Ok() (or the
// result of each read) and refuse the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class ArchiveWriter {
 public:
  void U8(uint8_t v);
  void U16(uint16_t v);
  void U32(uint32_t v);
  void F64(double v);
  void Bytes(const void* data, size_t length);
  void Count(uint32_t n);
  void String(std::string_view utf8);

  const std::string& Data() const { return m_data; }
  std::string& Data() { return m_data; }

 private:
  std::string m_data;
};

class ArchiveReader {
 public:
  explicit ArchiveReader(std::string_view data) : m_data(data) {}

  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U32(uint32_t& v);
  bool F64(double& v);
  bool Bytes(void* out, size_t length);
  bool Count(uint32_t& n);
  bool String(std::string& utf8);

  // False (and the reader fails) unless count items of at least bytesEach bytes could still
  // follow. Check a count with this before allocating anything for it.
  bool CountFits(uint64_t count, uint64_t bytesEach);

  bool Ok() const { return !m_failed; }
  size_t Remaining() const { return m_failed ? 0 : m_data.size() - m_pos; }
  void Fail() { m_failed = true; }

 private:
  bool Take(void* out, size_t length);

  std::string_view m_data;
  size_t m_pos = 0;
  bool m_failed = false;
};

} // namespace platform
