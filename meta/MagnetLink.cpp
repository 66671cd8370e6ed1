/*
 * Reads a magnet link in one pass over its "&"-separated pairs. Parse starts from an empty object,
 * takes each pair's key, percent-decodes the value and sorts it into the hash, the name, the
 * trackers or the peers; whether a usable hash was given is judged once the pairs are used up. The
 * local helpers compare without regard to case and turn hex text into bytes. A failed Parse can
 * leave some fields filled, so callers go by its result.
 */
#include "meta/MagnetLink.h"

#include <algorithm>
#include <cctype>

#include "meta/HashText.h"

namespace {

// The digit's value, 0 to 15, or -1 for anything else; callers test for that before they combine
// two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" become bytes and "+" a space; a "%" without two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the "%" has one character after it and is
    // copied as it is, while "%41" gives 4 * 16 + 1 = 65, an "A".
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first so that std::equal never reads past b. The casts matter because
  // tolower is undefined for the negative values a signed char can hold.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool HexToHash(std::string_view text, uint8_t hash[20]) {
  if (text.size() != 40) return false;
  // Decoded into a local array first, so a bad digit halfway leaves the caller's hash untouched.
  uint8_t out[20];
  for (size_t i = 0; i < 20; ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  std::copy(out, out + 20, hash);
  return true;
}

} // namespace

bool CMagnetLink::LooksLikeMagnet(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return StartsNoCase(text, "magnet:");
}

bool CMagnetLink::Fail(std::string reason) {
  m_error = std::move(reason);
  return false;
}

bool CMagnetLink::Parse(std::string_view text) {
  *this = CMagnetLink();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!StartsNoCase(text, "magnet:")) return Fail("is not a magnet link");
  if (text.size() > kMaxLength) return Fail("is a magnet link longer than 1 MiB");
  text.remove_prefix(7);
  if (!text.empty() && text.front() == '?') text.remove_prefix(1);

  bool haveHash = false;
  bool sawOtherTopic = false;
  bool haveName = false;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // For the last pair find gives npos; amp + 1 would then wrap to 0 and the loop would never
    // end.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = pair.substr(0, eq);
    // Decoded only after the split, so an encoded "&" inside a value does not end it.
    std::string value = PercentDecode(pair.substr(eq + 1));

    if (EqualsNoCase(key, "xt")) {
      if (!StartsNoCase(value, "urn:btih:")) {
        // Not an error yet, since a later "xt" may still carry the BitTorrent hash.
        sawOtherTopic = true;
        continue;
      }
      std::string_view hashText = std::string_view(value).substr(9);
      SHA1Hash hash;
      bool ok = hashText.size() == 40   ? HexToHash(hashText, hash.data())
                : hashText.size() == 32 ? Base32ToHash(hashText, hash.data())
                                        : false;
      if (!ok)
        return Fail("has an info hash that is neither 40 hexadecimal nor 32 Base32 characters");
      // The bytes are compared, so the same hash given once in hex and once in Base32 passes.
      if (haveHash && hash != m_infoHash) return Fail("names two different info hashes");
      m_infoHash = hash;
      haveHash = true;
    } else if (EqualsNoCase(key, "dn")) {
      if (!haveName) m_displayName = value.substr(0, 1024);  // the first name counts
      haveName = true;
    } else if (EqualsNoCase(key, "tr")) {
      if (m_trackers.size() < kMaxTrackers && !value.empty() && value.size() <= 2048 &&
          std::find(m_trackers.begin(), m_trackers.end(), value) == m_trackers.end())
        m_trackers.push_back(value);
    } else if (EqualsNoCase(key, "x.pe")) {
      if (m_peers.size() < kMaxPeers && !value.empty() && value.size() <= 300 &&
          value.find(':') != std::string::npos)
        m_peers.push_back(value);
    }
  }
  if (!haveHash) {
    if (sawOtherTopic) return Fail("has no BitTorrent info hash (\"xt=urn:btih:\"); other kinds of link are not supported");
    return Fail("has no \"xt\" (exact topic)");
  }
  if (IsZeroHash(m_infoHash.data())) return Fail("has an info hash of all zeros");
  return true;
}
