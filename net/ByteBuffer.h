#pragma once
// The growable byte queue behind every connection's input and output, message framing, bencode
// output and HTTP bodies. Bytes are appended at the tail and consumed from the head; the content
// always starts at the beginning of the block (no read offset).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Code pages for the text operations. Text inside the program is UTF-8 in std::string.
constexpr unsigned CP_SYSTEM = 0;     // valid UTF-8 as it is, anything else read as Windows-1252
constexpr unsigned CP_UTF8 = 65001;   // UTF-8; malformed sequences become U+FFFD

class CByteBuffer {
 public:
  static constexpr uint32_t kAll = 0xFFFFFFFFu;

  CByteBuffer() = default;
  ~CByteBuffer();
  CByteBuffer(CByteBuffer&& other) noexcept;
  CByteBuffer& operator=(CByteBuffer&& other) noexcept;
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  const uint8_t* Data() const { return m_data; }
  uint8_t* Data() { return m_data; }
  uint32_t Length() const { return m_length; }
  uint32_t Capacity() const { return m_capacity; }
  bool IsEmpty() const { return m_length == 0; }
  std::string_view View() const { return {reinterpret_cast<const char*>(m_data), m_length}; }

  // Appends count bytes and returns the new length. When the block cannot grow (no memory, or
  // more than 4 GiB in all) nothing is appended and the old length is returned.
  uint32_t Add(const void* data, size_t count);
  uint32_t Add(std::string_view bytes) { return Add(bytes.data(), bytes.size()); }
  // Moves up to count bytes from the head of source to the tail of this buffer; returns how many.
  uint32_t AddBuffer(CByteBuffer& source, uint32_t count = kAll);
  // Appends the text without its terminator; null appends nothing.
  void AddText(const char* text);
  // Appends UTF-8 text converted to the code page. Both code pages write UTF-8 here.
  void AddWideText(const char* text, unsigned codePage = CP_SYSTEM);

  // Makes room for at least count more bytes; false when the block cannot grow. Never shrinks.
  bool EnsureFree(uint32_t count);
  // The free space behind the content, and the way to claim bytes written there (after
  // EnsureFree), so a reader can fill the buffer without an intermediate copy.
  uint8_t* Tail() { return m_data + m_length; }
  void Extend(uint32_t count);

  void Clear() { m_length = 0; }
  // Consumes count bytes from the head; 0 or more than the length changes nothing.
  void Remove(uint32_t count);

  // Takes one line ending in LF from the head (cut at its first CR). False, with the buffer
  // unchanged, while no complete line is buffered. With peek the line stays in the buffer.
  bool ReadLine(std::string& line, bool peek = false, unsigned codePage = CP_SYSTEM);
  // The first min(maxCount, length) bytes as text; the buffer is unchanged.
  std::string ReadText(uint32_t maxCount, unsigned codePage = CP_SYSTEM) const;

  // Replaces the content by its zlib-inflated form. outputSize bounds the result (0: six times
  // the current length). False, with the content unchanged, for bad data or a larger result.
  bool Uncompress(uint32_t outputSize = 0);

 private:
  bool Reallocate(uint32_t capacity);

  uint8_t* m_data = nullptr;
  uint32_t m_length = 0;
  uint32_t m_capacity = 0;
};
