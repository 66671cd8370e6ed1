/*
 * Makes and checks salted password hashes. MakePasswordHash draws a salt, derives the hash and
 * writes both with the iteration count into one text; CheckPasswordHash parses such a text,
 * repeats the derivation with the values found in it and compares. Since the count travels with
 * each hash, kIterations can change while hashes stored earlier still match.
 */
#include "app/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdint>
#include <vector>

namespace {

const char kPrefix[] = "pbkdf2-sha256$";
constexpr uint32_t kIterations = 100000;
constexpr uint32_t kMaxIterations = 10000000;  // a stored hash cannot make a check take minutes
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

bool FromHex(std::string_view text, std::vector<uint8_t>& bytes) {
  // Two digits make a byte, so 256 characters allow 128 bytes. Refusing empty text matters to
  // CheckPasswordHash: a comparison of zero bytes would match every password.
  if (text.empty() || text.size() % 2 != 0 || text.size() > 256) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // The end pointer is checked because from_chars stops quietly at a bad digit: "4g" would
    // otherwise pass as 4.
    if (ec != std::errc() || ptr != text.data() + i + 2) return false;
    bytes.push_back(value);
  }
  return true;
}

bool Derive(std::string_view password, const std::vector<uint8_t>& salt, uint32_t iterations, size_t length,
            std::vector<uint8_t>& out) {
  out.assign(length, 0);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(length), out.data()) == 1;
}

struct Parsed {
  uint32_t iterations = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};

bool Parse(std::string_view text, Parsed& parsed) {
  std::string_view prefix = kPrefix;
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  size_t first = text.find('$');
  if (first == std::string_view::npos) return false;
  size_t second = text.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  // The count must fill the whole field up to the '$'; "1000x" is refused.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + first, parsed.iterations);
  if (ec != std::errc() || ptr != text.data() + first) return false;
  if (parsed.iterations == 0 || parsed.iterations > kMaxIterations) return false;
  return FromHex(text.substr(first + 1, second - first - 1), parsed.salt) &&
         FromHex(text.substr(second + 1), parsed.hash);
}

} // namespace

std::string MakePasswordHash(std::string_view password) {
  if (password.empty()) return std::string();
  std::vector<uint8_t> salt(kSaltBytes);
  std::vector<uint8_t> hash;
  // A failed random source or derivation gives an empty string, the same result as an empty
  // password.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::string();
  if (!Derive(password, salt, kIterations, kHashBytes, hash)) return std::string();
  return kPrefix + std::to_string(kIterations) + "$" + ToHex(salt) + "$" + ToHex(hash);
}

bool CheckPasswordHash(std::string_view password, std::string_view stored) {
  Parsed parsed;
  if (!Parse(stored, parsed)) return false;
  std::vector<uint8_t> hash;
  // The length comes from the stored hash, so both buffers compared below have the same size.
  if (!Derive(password, parsed.salt, parsed.iterations, parsed.hash.size(), hash)) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
  return CRYPTO_memcmp(hash.data(), parsed.hash.data(), hash.size()) == 0;
}

bool IsPasswordHash(std::string_view text) {
  Parsed parsed;
  return Parse(text, parsed);
}
