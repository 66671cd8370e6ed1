#pragma once
// Bencoded text written by hand for tests, independent of the codec under test. Dictionary
// entries are written in the order given.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace benc {

inline std::string Str(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
inline std::string Int(int64_t v) { return "i" + std::to_string(v) + "e"; }

inline std::string List(std::initializer_list<std::string> items) {
  std::string out = "l";
  for (const std::string& item : items) out += item;
  return out + "e";
}

inline std::string Dict(std::initializer_list<std::pair<std::string_view, std::string>> entries) {
  std::string out = "d";
  for (const auto& [key, value] : entries) out += Str(key) + value;
  return out + "e";
}

// n piece hashes whose bytes differ from piece to piece.
inline std::string Pieces(size_t n) {
  std::string out(n * 20, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 31 + i / 20);
  return out;
}

// A torrent around an info dictionary.
inline std::string Torrent(const std::string& info, std::string_view announce = "http://127.0.0.1:6969/announce") {
  return "d" + Str("announce") + Str(announce) + Str("info") + info + "e";
}

} // namespace benc
