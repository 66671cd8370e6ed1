#include "meta/Bencode.h"

#include <charconv>
#include <cstring>

#include "meta/SHA1.h"
#include "net/ByteBuffer.h"
#include "platform/Text.h"

// Parses one value into a node, or only checks it when the node is null (the pass that decides
// whether a tree is built at all). The cursor only moves forward and every loop consumes input,
// so any input ends in linear time; depth and node count are bounded, so no input exhausts stack
// or memory.
class CBencDecoder {
 public:
  CBencDecoder(const uint8_t* data, size_t length) : m_begin(data), m_at(data), m_end(data + length) {}

  bool Parse(CBencNode* node, int depth) {
    if (m_at == m_end) return false;
    if (++m_nodes > CBencNode::kMaxNodes) return OverBounds();
    switch (*m_at) {
      case 'i':
        ++m_at;
        return ParseInteger(node);
      case 'l':
      case 'd': {
        if (depth >= CBencNode::kMaxDepth) return OverBounds();
        const bool dict = *m_at == 'd';
        ++m_at;
        if (node != nullptr) node->m_type = dict ? CBencNode::beDict : CBencNode::beList;
        for (;;) {
          if (m_at == m_end) return false;
          if (*m_at == 'e') {
            ++m_at;
            return true;
          }
          CBencNode* child = nullptr;
          if (dict) {
            size_t keyLength;
            if (!ParseLength(keyLength)) return false;
            if (node != nullptr) child = node->Add(m_at, keyLength);
            m_at += keyLength;
          } else if (node != nullptr) {
            child = node->Add();
          }
          if (!Parse(child, depth + 1)) return false;
        }
      }
      default:
        if (*m_at < '0' || *m_at > '9') return false;
        size_t length;
        if (!ParseLength(length)) return false;
        if (node != nullptr) {
          node->m_type = CBencNode::beString;
          node->m_bytes.assign(reinterpret_cast<const char*>(m_at), length);
        }
        m_at += length;
        return true;
    }
  }

  size_t Offset() const { return static_cast<size_t>(m_at - m_begin); }
  bool WasOverBounds() const { return m_overBounds; }

 private:
  static bool IsBlank(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  // Reads [sign] digits after optional blanks; trailing characters are ignored. Values outside
  // the signed 64-bit range are refused.
  static bool ReadNumber(const uint8_t* p, const uint8_t* end, bool allowMinus, int64_t& value) {
    while (p < end && IsBlank(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || (allowMinus && *p == '-'))) negative = *p++ == '-';
    if (p == end || *p < '0' || *p > '9') return false;
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      unsigned digit = *p - '0';
      if (magnitude > (limit - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
  }

  // After "i": the "e" lies at positions 1 to 39 from here.
  bool OverBounds() {
    m_overBounds = true;
    return false;
  }

  bool ParseInteger(CBencNode* node) {
    size_t remaining = static_cast<size_t>(m_end - m_at);
    for (size_t pos = 1; pos <= 39 && pos < remaining; ++pos) {
      if (m_at[pos] != 'e') continue;
      int64_t value;
      if (!ReadNumber(m_at, m_at + pos, true, value)) return false;
      if (node != nullptr) {
        node->m_type = CBencNode::beInteger;
        node->m_integer = value;
      }
      m_at += pos + 1;
      return true;
    }
    return false;
  }

  // A string length: the ":" lies at positions 1 to 31, and the length fits the bytes behind it.
  bool ParseLength(size_t& length) {
    size_t remaining = static_cast<size_t>(m_end - m_at);
    for (size_t pos = 1; pos <= 31 && pos < remaining; ++pos) {
      if (m_at[pos] != ':') continue;
      int64_t value;
      if (!ReadNumber(m_at, m_at + pos, false, value)) return false;
      if (static_cast<uint64_t>(value) > remaining - pos - 1) return false;
      length = static_cast<size_t>(value);
      m_at += pos + 1;
      return true;
    }
    return false;
  }

  const uint8_t* m_begin;
  const uint8_t* m_at;
  const uint8_t* m_end;
  size_t m_nodes = 0;
  bool m_overBounds = false;
};

namespace {

// Writes the encoding of a node to any byte sink; used for buffers and for hashing in place.
template <class Sink>
void EncodeTo(const CBencNode& node, Sink& sink) {
  auto number = [&sink](auto value) {
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    sink(text, static_cast<size_t>(result.ptr - text));
  };
  switch (node.GetType()) {
    case CBencNode::beEmpty:
      break;
    case CBencNode::beString:
      number(node.GetBytes().size());
      sink(":", 1);
      sink(node.GetBytes().data(), node.GetBytes().size());
      break;
    case CBencNode::beInteger:
      sink("i", 1);
      number(node.GetValue());
      sink("e", 1);
      break;
    case CBencNode::beList:
    case CBencNode::beDict: {
      const bool dict = node.IsDict();
      sink(dict ? "d" : "l", 1);
      for (size_t i = 0; i < node.GetCount(); ++i) {
        if (dict) {
          // A key is written as text: up to its first zero byte.
          std::string_view key = node.GetKey(i);
          key = key.substr(0, key.find('\0'));
          number(key.size());
          sink(":", 1);
          sink(key.data(), key.size());
        }
        EncodeTo(*node.GetChild(i), sink);
      }
      sink("e", 1);
      break;
    }
  }
}

} // namespace

namespace {

// Checks the whole value first and builds the tree only when it is sound and within the bounds:
// a refused input, however many values it holds, never costs more than its own bytes.
std::unique_ptr<CBencNode> CheckThenBuild(const void* data, size_t length, CBencNode::DecodeError* error, size_t& consumed) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  CBencDecoder check(bytes, length);
  consumed = 0;
  if (!check.Parse(nullptr, 0)) {
    if (error != nullptr) *error = {check.Offset(), check.WasOverBounds()};
    return nullptr;
  }
  auto root = std::make_unique<CBencNode>();
  CBencDecoder build(bytes, length);
  if (!build.Parse(root.get(), 0)) return nullptr;  // cannot happen after the check
  consumed = build.Offset();
  return root;
}

} // namespace

std::unique_ptr<CBencNode> CBencNode::Decode(const CByteBuffer& buffer, DecodeError* error) {
  return Decode(buffer.Data(), buffer.Length(), error);
}

std::unique_ptr<CBencNode> CBencNode::Decode(const void* data, size_t length, DecodeError* error) {
  size_t consumed;
  return CheckThenBuild(data, length, error, consumed);
}

std::unique_ptr<CBencNode> CBencNode::DecodePrefix(const void* data, size_t length, size_t& consumed) {
  return CheckThenBuild(data, length, nullptr, consumed);
}

void CBencNode::Encode(CByteBuffer& out) const {
  auto sink = [&out](const void* bytes, size_t count) { out.Add(bytes, count); };
  EncodeTo(*this, sink);
}

void CBencNode::GetSHA1(uint8_t hash[20]) const {
  CSHA1 sha;
  auto sink = [&sha](const void* bytes, size_t count) { sha.Add(bytes, count); };
  EncodeTo(*this, sink);
  sha.GetHash(hash);
}

CBencNode* CBencNode::Add(const void* key, size_t keyLength) {
  if (m_type == beEmpty) m_type = key != nullptr && keyLength > 0 ? beDict : beList;
  if (m_type != beList && m_type != beDict) return nullptr;
  Entry entry;
  if (m_type == beDict && keyLength > 0) entry.key.assign(static_cast<const char*>(key), keyLength);
  entry.node = std::make_unique<CBencNode>();
  m_children.push_back(std::move(entry));
  return m_children.back().node.get();
}

CBencNode* CBencNode::Find(std::string_view key) const {
  if (m_type != beDict) return nullptr;
  for (const Entry& entry : m_children) {
    std::string_view text(entry.key.c_str());  // up to the first zero byte
    if (text == key) return entry.node.get();
  }
  return nullptr;
}

CBencNode* CBencNode::FindBytes(const void* key, size_t count) const {
  if (m_type != beDict) return nullptr;
  for (const Entry& entry : m_children)
    if (entry.key.size() >= count && std::memcmp(entry.key.data(), key, count) == 0) return entry.node.get();
  return nullptr;
}

std::string CBencNode::GetText() const {
  if (m_type != beString) return std::string();
  return platform::SystemBytesToUtf8(std::string_view(m_bytes.c_str()));
}

void CBencNode::SetText(std::string_view text) {
  Clear();
  m_type = beString;
  m_bytes.assign(text);
}

void CBencNode::SetBytes(const void* data, size_t count) {
  Clear();
  m_type = beString;
  m_bytes.assign(static_cast<const char*>(data), count);
}

void CBencNode::SetInteger(int64_t value) {
  Clear();
  m_type = beInteger;
  m_integer = value;
}

void CBencNode::Clear() {
  m_type = beEmpty;
  m_integer = 0;
  m_bytes.clear();
  m_children.clear();
}

int64_t CBencNode::GetValue() const {
  switch (m_type) {
    case beInteger:
      return m_integer;
    case beString:
      return static_cast<int64_t>(m_bytes.size());
    case beList:
    case beDict:
      return static_cast<int64_t>(m_children.size());
    default:
      return 0;
  }
}
