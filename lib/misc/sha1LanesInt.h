/*
 * Internal to the core library (C++ only): the SHA-1 block rounds on the processor's SHA
 * extensions, for N independent states at once. With N = 1 this is the plain transform;
 * with more, the lanes' dependency chains interleave and fill each other's waits. The
 * caller checks the processor (SHA, SSE4.1, SSSE3) before calling.
 */
#ifndef SHA1_LANES_INT_H
#define SHA1_LANES_INT_H

#if defined(__cplusplus) && (defined(__x86_64__) || defined(__i386__))

#include <immintrin.h>

#include <utility>

#include "vm_basic_types.h"

#define SHA1_LANES_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace sha1lanes {

/*
 * Four rounds per sha1rnds4; the message schedule runs three groups ahead: sha1msg1
 * starts word group G + 3, an XOR adds group G + 2's term, sha1msg2 finishes G + 1.
 */
template <int N, int G>
SHA1_LANES_TARGET __attribute__((always_inline)) inline void
Group(__m128i (&abcd)[N], __m128i (&e0)[N], __m128i (&e1)[N], __m128i (&msg)[N][4])
{
   constexpr int f = G / 5;
   for (int l = 0; l < N; l++) {
      if constexpr ((G & 1) != 0) {
         e1[l] = _mm_sha1nexte_epu32(e1[l], msg[l][G & 3]);
         e0[l] = abcd[l];
         abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e1[l], f);
      } else {
         if constexpr (G == 0) {
            e0[l] = _mm_add_epi32(e0[l], msg[l][0]);
         } else {
            e0[l] = _mm_sha1nexte_epu32(e0[l], msg[l][G & 3]);
         }
         e1[l] = abcd[l];
         abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e0[l], f);
      }
      if constexpr (G >= 3 && G <= 18) {
         msg[l][(G + 1) & 3] = _mm_sha1msg2_epu32(msg[l][(G + 1) & 3], msg[l][G & 3]);
      }
      if constexpr (G >= 1 && G <= 16) {
         msg[l][(G + 3) & 3] = _mm_sha1msg1_epu32(msg[l][(G + 3) & 3], msg[l][G & 3]);
      }
      if constexpr (G >= 2 && G <= 17) {
         msg[l][(G + 2) & 3] = _mm_xor_si128(msg[l][(G + 2) & 3], msg[l][G & 3]);
      }
   }
}

template <int N, int... G>
SHA1_LANES_TARGET __attribute__((always_inline)) inline void
Rounds(__m128i (&abcd)[N], __m128i (&e0)[N], __m128i (&e1)[N], __m128i (&msg)[N][4],
       std::integer_sequence<int, G...>)
{
   (Group<N, G>(abcd, e0, e1, msg), ...);
}

/* N states, each over its own run of 64-byte blocks (all runs of the same length). */
template <int N>
SHA1_LANES_TARGET inline void
Blocks(uint32 (*state)[5], const uint8 *const *data, size_t blocks)
{
   const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
   __m128i abcd[N], e0[N], e1[N], msg[N][4];
   for (int l = 0; l < N; l++) {
      abcd[l] = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)state[l]), 0x1B);
      e0[l] = _mm_set_epi32((int)state[l][4], 0, 0, 0);
   }
   for (size_t b = 0; b < blocks; b++) {
      __m128i abcdSave[N], eSave[N];
      for (int l = 0; l < N; l++) {
         abcdSave[l] = abcd[l];
         eSave[l] = e0[l];
         const __m128i *p = (const __m128i *)(data[l] + 64 * b);
         for (int i = 0; i < 4; i++) {
            msg[l][i] = _mm_shuffle_epi8(_mm_loadu_si128(p + i), byteSwap);
         }
      }
      Rounds<N>(abcd, e0, e1, msg, std::make_integer_sequence<int, 20>());
      for (int l = 0; l < N; l++) {
         e0[l] = _mm_sha1nexte_epu32(e0[l], eSave[l]);
         abcd[l] = _mm_add_epi32(abcd[l], abcdSave[l]);
      }
   }
   for (int l = 0; l < N; l++) {
      _mm_storeu_si128((__m128i *)state[l], _mm_shuffle_epi32(abcd[l], 0x1B));
      state[l][4] = (uint32)_mm_extract_epi32(e0[l], 3);
   }
}

} // namespace sha1lanes

#endif /* C++ on x86 */

#endif /* SHA1_LANES_INT_H */
