#pragma once
// Text forms of 20-byte SHA-1 digests: base32 (RFC 4648 alphabet, no padding), hash URNs and
// upper-case hexadecimal. Refusals write nothing to the output.
#include <cstdint>
#include <string>
#include <string_view>

// 32 base32 characters; with the prefix "urn:sha1:" in front (41 in all).
std::string HashToBase32(const uint8_t hash[20], bool urnPrefix = false);
// Decodes the first 32 characters (either case). Refuses shorter texts, other characters among
// those 32, and the all-zero hash.
bool Base32ToHash(std::string_view text, uint8_t hash[20]);
// "urn:sha1:", "sha1:", "urn:bitprint:" and "bitprint:" forms, prefix in any case.
bool ParseHashUrn(std::string_view text, uint8_t hash[20]);
// 40 upper-case hexadecimal digits.
std::string HashToHex(const uint8_t hash[20]);
bool IsZeroHash(const uint8_t hash[20]);
