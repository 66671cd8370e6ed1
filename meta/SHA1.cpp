/*
 * Hashes a byte stream in 64-byte blocks. Add tops up a partly filled m_block, compresses whole
 * blocks directly from the input and keeps the rest; GetHash pads what is left and writes the
 * state out with the high bytes first. Both get their block function from ChooseBlocks. The low
 * six bits of m_count are the number of bytes waiting in m_block, so no separate fill level is
 * kept.
 */
#include "meta/SHA1.h"

#include <atomic>
#include <cstring>

namespace {

// Relaxed order is enough: the flag guards no other data, and both block functions compute the
// same state.
std::atomic<bool> g_forcePortable{false};

using BlockFunction = void (*)(uint32_t*, const uint8_t*, size_t);

BlockFunction ChooseBlocks() {
  // The CPU is asked on the first call only, while the flag is read at each call, so ForcePortable
  // also affects contexts already in use.
  static const bool hasExtensions = sha1_detail::ShaExtensionsAvailable();
  return hasExtensions && !g_forcePortable.load(std::memory_order_relaxed) ? sha1_detail::BlocksShaExtensions
                                                                           : sha1_detail::BlocksPortable;
}

// n must be 1 to 31; with 0 the right shift by 32 would be undefined.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBig32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

} // namespace

namespace sha1_detail {

// Eighty steps fully unrolled: each step renames the five working variables instead of moving
// them, and the schedule lives in a 16-word ring, so everything stays in registers.
#define SHA1_W(i) (w[(i) & 15] = Rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define SHA1_STEP(a, b, c, d, e, f, k, word) \
  e += Rol(a, 5) + (f) + (k) + (word);       \
  b = Rol(b, 30);
// Picks the bit of c where b has a 1 and the bit of d elsewhere, without a complement.
#define SHA1_F1(b, c, d) (d ^ (b & (c ^ d)))
#define SHA1_F2(b, c, d) (b ^ c ^ d)
#define SHA1_F3(b, c, d) ((b & c) | (d & (b | c)))
// After five steps each variable has its first role back, so groups can follow one another with
// the same names.
#define SHA1_FIVE(i, F, k, W)                      \
  SHA1_STEP(a, b, c, d, e, F(b, c, d), k, W(i))     \
  SHA1_STEP(e, a, b, c, d, F(a, b, c), k, W(i + 1)) \
  SHA1_STEP(d, e, a, b, c, F(e, a, b), k, W(i + 2)) \
  SHA1_STEP(c, d, e, a, b, F(d, e, a), k, W(i + 3)) \
  SHA1_STEP(b, c, d, e, a, F(c, d, e), k, W(i + 4))
#define SHA1_W0(i) w[i]

void BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    // Steps 0 to 15 take the loaded words and the schedule starts at 16, inside a group of five,
    // so steps 15 to 19 are written out one by one.
    SHA1_FIVE(0, SHA1_F1, 0x5A827999u, SHA1_W0)
    SHA1_FIVE(5, SHA1_F1, 0x5A827999u, SHA1_W0)
    SHA1_FIVE(10, SHA1_F1, 0x5A827999u, SHA1_W0)
    SHA1_STEP(a, b, c, d, e, SHA1_F1(b, c, d), 0x5A827999u, w[15])
    SHA1_STEP(e, a, b, c, d, SHA1_F1(a, b, c), 0x5A827999u, SHA1_W(16))
    SHA1_STEP(d, e, a, b, c, SHA1_F1(e, a, b), 0x5A827999u, SHA1_W(17))
    SHA1_STEP(c, d, e, a, b, SHA1_F1(d, e, a), 0x5A827999u, SHA1_W(18))
    SHA1_STEP(b, c, d, e, a, SHA1_F1(c, d, e), 0x5A827999u, SHA1_W(19))
    SHA1_FIVE(20, SHA1_F2, 0x6ED9EBA1u, SHA1_W)
    SHA1_FIVE(25, SHA1_F2, 0x6ED9EBA1u, SHA1_W)
    SHA1_FIVE(30, SHA1_F2, 0x6ED9EBA1u, SHA1_W)
    SHA1_FIVE(35, SHA1_F2, 0x6ED9EBA1u, SHA1_W)
    SHA1_FIVE(40, SHA1_F3, 0x8F1BBCDCu, SHA1_W)
    SHA1_FIVE(45, SHA1_F3, 0x8F1BBCDCu, SHA1_W)
    SHA1_FIVE(50, SHA1_F3, 0x8F1BBCDCu, SHA1_W)
    SHA1_FIVE(55, SHA1_F3, 0x8F1BBCDCu, SHA1_W)
    SHA1_FIVE(60, SHA1_F2, 0xCA62C1D6u, SHA1_W)
    SHA1_FIVE(65, SHA1_F2, 0xCA62C1D6u, SHA1_W)
    SHA1_FIVE(70, SHA1_F2, 0xCA62C1D6u, SHA1_W)
    SHA1_FIVE(75, SHA1_F2, 0xCA62C1D6u, SHA1_W)

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#undef SHA1_W
#undef SHA1_W0
#undef SHA1_STEP
#undef SHA1_F1
#undef SHA1_F2
#undef SHA1_F3
#undef SHA1_FIVE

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
  const uint8_t* in = static_cast<const uint8_t*>(data);
  size_t used = static_cast<size_t>(m_count & 63);
  m_count += count;
  if (count < 64 - used) {  // small additions (an encoder's tokens) only fill the block
    if (count != 0) std::memcpy(m_block + used, in, count);
    return;
  }

  BlockFunction blocks = ChooseBlocks();
  if (used != 0) {
    // With 60 bytes waiting and 100 added, 4 complete the block, 64 of the other 96 are compressed
    // directly and 32 stay in m_block.
    size_t take = 64 - used;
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
  // There is room for the marker byte, as Add never leaves a full block waiting.
  m_block[used++] = 0x80;
  BlockFunction blocks = ChooseBlocks();
  // The last 8 bytes are for the length in bits. 55 waiting bytes and the marker make 56 and just
  // fit; 56 make 57, so this block is filled with zeros and the length goes into another.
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
