#include "meta/SHA1.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<bool> g_forcePortable{false};

using BlockFunction = void (*)(uint32_t*, const uint8_t*, size_t);

BlockFunction ChooseBlocks() {
  static const bool hasExtensions = sha1_detail::ShaExtensionsAvailable();
  return hasExtensions && !g_forcePortable.load(std::memory_order_relaxed) ? sha1_detail::BlocksShaExtensions
                                                                           : sha1_detail::BlocksPortable;
}

inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBig32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

} // namespace

namespace sha1_detail {

void BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    // The schedule is kept in a 16-word ring, so the block needs no 80-word array.
    auto next = [&w](int i) {
      uint32_t x = Rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
      w[i & 15] = x;
      return x;
    };
    auto step = [&](uint32_t f, uint32_t k, uint32_t word) {
      uint32_t t = Rol(a, 5) + f + e + k + word;
      e = d;
      d = c;
      c = Rol(b, 30);
      b = a;
      a = t;
    };
    for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), 0x5A827999, w[i]);
    for (int i = 16; i < 20; ++i) step((b & c) | (~b & d), 0x5A827999, next(i));
    for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ED9EBA1, next(i));
    for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8F1BBCDC, next(i));
    for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xCA62C1D6, next(i));

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

} // namespace sha1_detail

void CSHA1::Reset() {
  m_state[0] = 0x67452301;
  m_state[1] = 0xEFCDAB89;
  m_state[2] = 0x98BADCFE;
  m_state[3] = 0x10325476;
  m_state[4] = 0xC3D2E1F0;
  m_count = 0;
}

void CSHA1::Add(const void* data, size_t count) {
  if (count == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  BlockFunction blocks = ChooseBlocks();
  size_t used = static_cast<size_t>(m_count & 63);
  m_count += count;

  if (used != 0) {
    size_t take = 64 - used;
    if (count < take) {
      std::memcpy(m_block + used, in, count);
      return;
    }
    std::memcpy(m_block + used, in, take);
    blocks(m_state, m_block, 1);
    in += take;
    count -= take;
  }
  // Whole blocks straight from the caller's memory.
  if (count >= 64) {
    blocks(m_state, in, count / 64);
    in += count & ~size_t{63};
    count &= 63;
  }
  if (count != 0) std::memcpy(m_block, in, count);
}

void CSHA1::GetHash(uint8_t hash[20]) {
  uint64_t bits = m_count * 8;
  size_t used = static_cast<size_t>(m_count & 63);
  m_block[used++] = 0x80;
  BlockFunction blocks = ChooseBlocks();
  if (used > 56) {
    std::memset(m_block + used, 0, 64 - used);
    blocks(m_state, m_block, 1);
    used = 0;
  }
  std::memset(m_block + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) m_block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  blocks(m_state, m_block, 1);
  for (int i = 0; i < 5; ++i) {
    hash[4 * i] = static_cast<uint8_t>(m_state[i] >> 24);
    hash[4 * i + 1] = static_cast<uint8_t>(m_state[i] >> 16);
    hash[4 * i + 2] = static_cast<uint8_t>(m_state[i] >> 8);
    hash[4 * i + 3] = static_cast<uint8_t>(m_state[i]);
  }
}

void CSHA1::ForcePortable(bool force) { g_forcePortable.store(force, std::memory_order_relaxed); }

bool CSHA1::Accelerated() { return ChooseBlocks() == sha1_detail::BlocksShaExtensions; }
