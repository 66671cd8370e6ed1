// The SHA-1 block function on the x86 SHA extensions. Compiled for those instructions through
// function attributes only, so the rest of the program runs on any x86-64; callers check
// ShaExtensionsAvailable() first.
#include "meta/SHA1.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace sha1_detail {

bool ShaExtensionsAvailable() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = ecx & (1u << 9), sse41 = ecx & (1u << 19);
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = ebx & (1u << 29);
  return ssse3 && sse41 && sha;
}

// One group of four rounds, k = 0..19, on the message words held in m[k % 4]. The message
// schedule runs three groups ahead in the other three registers:
//   W[k+4] = sha1msg2(sha1msg1(W[k], W[k+1]) ^ W[k+2], W[k+3]).
#define SHA1_GROUP(k, ecur, enext)                                                            \
  ecur = _mm_sha1nexte_epu32(ecur, m[(k) % 4]);                                               \
  enext = abcd;                                                                               \
  if ((k) >= 3 && (k) <= 18) m[((k) + 1) % 4] = _mm_sha1msg2_epu32(m[((k) + 1) % 4], m[(k) % 4]); \
  abcd = _mm_sha1rnds4_epu32(abcd, ecur, (k) / 5);                                            \
  if ((k) >= 1 && (k) <= 16) m[((k) + 3) % 4] = _mm_sha1msg1_epu32(m[((k) + 3) % 4], m[(k) % 4]); \
  if ((k) >= 2 && (k) <= 17) m[((k) + 2) % 4] = _mm_xor_si128(m[((k) + 2) % 4], m[(k) % 4]);

__attribute__((target("sha,sse4.1,ssse3")))
void BlocksShaExtensions(uint32_t state[5], const uint8_t* data, size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcdSaved = abcd, eSaved = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);

    e0 = _mm_add_epi32(e0, m[0]);
    __m128i e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    SHA1_GROUP(1, e1, e0)
    SHA1_GROUP(2, e0, e1)
    SHA1_GROUP(3, e1, e0)
    SHA1_GROUP(4, e0, e1)
    SHA1_GROUP(5, e1, e0)
    SHA1_GROUP(6, e0, e1)
    SHA1_GROUP(7, e1, e0)
    SHA1_GROUP(8, e0, e1)
    SHA1_GROUP(9, e1, e0)
    SHA1_GROUP(10, e0, e1)
    SHA1_GROUP(11, e1, e0)
    SHA1_GROUP(12, e0, e1)
    SHA1_GROUP(13, e1, e0)
    SHA1_GROUP(14, e0, e1)
    SHA1_GROUP(15, e1, e0)
    SHA1_GROUP(16, e0, e1)
    SHA1_GROUP(17, e1, e0)
    SHA1_GROUP(18, e0, e1)
    SHA1_GROUP(19, e1, e0)

    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1_GROUP

} // namespace sha1_detail

#else

namespace sha1_detail {
bool ShaExtensionsAvailable() { return false; }
void BlocksShaExtensions(uint32_t state[5], const uint8_t* data, size_t blocks) { BlocksPortable(state, data, blocks); }
} // namespace sha1_detail

#endif
