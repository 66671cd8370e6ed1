#pragma once
// One bencoded value with owned children. Dictionaries keep their entries in the order they were
// decoded or added (never sorted, duplicates kept), so re-encoding a decoded dictionary gives
// back its order; the info hash is taken over that re-encoding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CByteBuffer;

class CBencNode {
 public:
  enum Type : int { beEmpty = 0, beString = 1, beInteger = 2, beList = 3, beDict = 4 };

  // Bounds of the decoder: nesting depth and the number of values in one tree. A value costs
  // about 150 bytes in memory against 2 in the input, so the count, not the input's size, bounds
  // what a tree takes (40 MB at most). The largest torrent this program takes (8192 files, a
  // dozen values each with their UTF-8 twins and a hybrid file tree) needs well under a fifth of it.
  static constexpr int kMaxDepth = 256;
  static constexpr size_t kMaxNodes = size_t{1} << 18;

  // Why a decode failed: where, and whether it was only the bounds above that the input broke.
  struct DecodeError {
    size_t offset = 0;
    bool overBounds = false;
  };

  CBencNode() = default;
  ~CBencNode() = default;
  CBencNode(const CBencNode&) = delete;
  CBencNode& operator=(const CBencNode&) = delete;

  // Parses one value at the start of the bytes; later bytes are ignored. Null for malformed
  // input or input beyond the bounds; error (when given) then says where and why. The input is
  // checked whole before anything is built, so refused input costs no memory.
  static std::unique_ptr<CBencNode> Decode(const CByteBuffer& buffer, DecodeError* error = nullptr);
  static std::unique_ptr<CBencNode> Decode(const void* data, size_t length, DecodeError* error = nullptr);
  // Like Decode, and tells how many bytes the value took (messages that carry raw bytes behind a
  // bencoded header).
  static std::unique_ptr<CBencNode> DecodePrefix(const void* data, size_t length, size_t& consumed);

  // Appends the encoding (nothing for an empty node).
  void Encode(CByteBuffer& out) const;
  // Appends an empty child. An empty node becomes a dictionary when a key of length > 0 is
  // given and a list otherwise; a list ignores the key.
  CBencNode* Add(const void* key = nullptr, size_t keyLength = 0);
  CBencNode* Add(std::string_view key) { return Add(key.data(), key.size()); }
  // The first entry whose key, read up to its first zero byte, equals the text.
  CBencNode* Find(std::string_view key) const;
  // The first entry whose key holds at least count bytes and starts with these bytes.
  CBencNode* FindBytes(const void* key, size_t count) const;

  // A string's bytes up to the first zero byte as UTF-8 text (system code page); else empty.
  std::string GetText() const;
  // Makes the node a string holding the UTF-8 text (the system code page here).
  void SetText(std::string_view text);
  void SetBytes(const void* data, size_t count);
  void SetInteger(int64_t value);
  void Clear();
  // SHA-1 of the encoding.
  void GetSHA1(uint8_t hash[20]) const;

  Type GetType() const { return m_type; }
  bool IsString() const { return m_type == beString; }
  bool IsInteger() const { return m_type == beInteger; }
  bool IsList() const { return m_type == beList; }
  bool IsDict() const { return m_type == beDict; }
  // Integer: its value; string: its byte length; list and dictionary: the number of children.
  int64_t GetValue() const;
  // A string's bytes (all of them, zero bytes included).
  std::string_view GetBytes() const { return m_bytes; }
  size_t GetCount() const { return m_children.size(); }
  CBencNode* GetChild(size_t index) const { return index < m_children.size() ? m_children[index].node.get() : nullptr; }
  // A dictionary entry's key bytes.
  std::string_view GetKey(size_t index) const {
    return index < m_children.size() ? std::string_view(m_children[index].key) : std::string_view();
  }

 private:
  struct Entry {
    std::string key;  // dictionaries only
    std::unique_ptr<CBencNode> node;
  };
  friend class CBencDecoder;

  Type m_type = beEmpty;
  int64_t m_integer = 0;
  std::string m_bytes;           // string value
  std::vector<Entry> m_children; // list or dictionary
};
