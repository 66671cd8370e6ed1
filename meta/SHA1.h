#pragma once
// SHA-1 of a byte stream. The block function uses the CPU's SHA extensions when it has them
// (checked once at run time) and a portable one otherwise; neither allocates.
#include <array>
#include <cstddef>
#include <cstdint>

using SHA1Hash = std::array<uint8_t, 20>;

class CSHA1 {
 public:
  CSHA1() { Reset(); }

  void Reset();
  void Add(const void* data, size_t count);
  // Completes the computation and writes the digest; Reset before using the context again.
  void GetHash(uint8_t hash[20]);
  SHA1Hash GetHash() {
    SHA1Hash hash;
    GetHash(hash.data());
    return hash;
  }

  // Forces the portable block function even where the SHA extensions exist (tests, benchmarks).
  static void ForcePortable(bool force);
  // True when contexts hash with the SHA extensions right now.
  static bool Accelerated();

 private:
  uint32_t m_state[5];
  uint64_t m_count;  // bytes added so far
  uint8_t m_block[64];
};

namespace sha1_detail {
// Compresses `blocks` consecutive 64-byte blocks into the five chaining values.
void BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks);
// Only when ShaExtensionsAvailable().
void BlocksShaExtensions(uint32_t state[5], const uint8_t* data, size_t blocks);
bool ShaExtensionsAvailable();
} // namespace sha1_detail
