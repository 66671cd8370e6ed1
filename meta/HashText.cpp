/*
 * Converts 20-byte digests to and from base32 text and writes them as hexadecimal. Encoder and
 * decoder walk the same 32 groups of 5 bits, so decoding undoes encoding for every digest but the
 * all-zero one, which is refused. ParseHashUrn matches the prefix and leaves the digits to
 * Base32ToHash.
 */
#include "meta/HashText.h"

#include <cstring>

#include "platform/Text.h"

namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

} // namespace

std::string HashToBase32(const uint8_t hash[20], bool urnPrefix) {
  std::string out = urnPrefix ? "urn:sha1:" : "";
  // 160 bits in 32 groups of 5, most significant first.
  for (int group = 0; group < 32; ++group) {
    // A group can straddle two bytes, so both go into a 16-bit window. Group 1 has byte 0 and
    // shift 5; moving right by 6 leaves the last 3 bits of byte 0 and the first 2 of byte 1.
    int bit = group * 5, byte = bit / 8, shift = bit % 8;
    unsigned window = unsigned{hash[byte]} << 8 | (byte + 1 < 20 ? hash[byte + 1] : 0);
    out += kBase32[(window >> (11 - shift)) & 31];
  }
  return out;
}

bool Base32ToHash(std::string_view text, uint8_t hash[20]) {
  if (text.size() < 32) return false;
  // Collected locally, so a bad character found late leaves hash untouched.
  uint8_t out[20] = {};
  bool allZero = true;
  for (int group = 0; group < 32; ++group) {
    int value = Base32Value(text[group]);
    if (value < 0) return false;
    if (value != 0) allZero = false;
    int bit = group * 5, byte = bit / 8, shift = bit % 8;
    unsigned window = static_cast<unsigned>(value) << (11 - shift);
    out[byte] |= static_cast<uint8_t>(window >> 8);
    if (byte + 1 < 20) out[byte + 1] |= static_cast<uint8_t>(window);
  }
  if (allZero) return false;
  std::memcpy(hash, out, 20);
  return true;
}

bool ParseHashUrn(std::string_view text, uint8_t hash[20]) {
  // The minimum includes the prefix: 9 + 32 = 41, but 13 + 72 = 85 for "urn:bitprint:", where only
  // the first 32 of the 72 are decoded.
  static const struct {
    std::string_view prefix;
    size_t minimum;
  } kForms[] = {{"urn:sha1:", 41}, {"sha1:", 37}, {"urn:bitprint:", 85}, {"bitprint:", 81}};
  for (const auto& form : kForms) {
    if (text.size() >= form.prefix.size() && platform::EqualsNoCase(text.substr(0, form.prefix.size()), form.prefix))
      return text.size() >= form.minimum && Base32ToHash(text.substr(form.prefix.size()), hash);
  }
  return false;
}

std::string HashToHex(const uint8_t hash[20]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(40, '0');
  for (int i = 0; i < 20; ++i) {
    out[2 * i] = kHex[hash[i] >> 4];
    out[2 * i + 1] = kHex[hash[i] & 15];
  }
  return out;
}

bool IsZeroHash(const uint8_t hash[20]) {
  for (int i = 0; i < 20; ++i)
    if (hash[i] != 0) return false;
  return true;
}
