/*
 * SHA-256 block transform: the portable form and, where the processor has the SHA
 * instructions, a form built on them (identical results; the choice is made once per
 * process from cpuid). The SHA-1 transform is the base runtime's SHA-1 code (sha1.h),
 * which makes the same choice for itself.
 */
#include <string.h>

#include "cryptoInt.h"
#include "cryptoSHA.h"
#include "safeAlloc.h"
#include "sha1.h"
#include "sha1Int.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define CRYPTO_SHA_X86 1
#endif

static inline uint32
Ror(uint32 x, int n)
{
   return (x >> n) | (x << (32 - n));
}

static const uint32 sha256K[64] = {
   0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
   0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
   0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
   0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
   0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
   0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
   0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
   0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
   0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
   0xc67178f2,
};

static void
SHA256TransformPortable(uint32 st[8], const uint8 *data, size_t count)
{
   uint32 w[64];

   for (; count > 0; count--, data += 64) {
      uint32 a = st[0], b = st[1], c = st[2], d = st[3];
      uint32 e = st[4], f = st[5], g = st[6], h = st[7];

      for (int i = 0; i < 16; i++) {
         w[i] = CryptoGetBE32(data + 4 * i);
      }
      for (int i = 16; i < 64; i++) {
         uint32 s0 = Ror(w[i - 15], 7) ^ Ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
         uint32 s1 = Ror(w[i - 2], 17) ^ Ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
         w[i] = w[i - 16] + s0 + w[i - 7] + s1;
      }
      for (int i = 0; i < 64; i++) {
         uint32 S1 = Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25);
         uint32 ch = (e & f) ^ (~e & g);
         uint32 t1 = h + S1 + ch + sha256K[i] + w[i];
         uint32 S0 = Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22);
         uint32 maj = (a & b) ^ (a & c) ^ (b & c);
         uint32 t2 = S0 + maj;
         h = g;
         g = f;
         f = e;
         e = d + t1;
         d = c;
         c = b;
         b = a;
         a = t1 + t2;
      }
      st[0] += a;
      st[1] += b;
      st[2] += c;
      st[3] += d;
      st[4] += e;
      st[5] += f;
      st[6] += g;
      st[7] += h;
   }
   memset(w, 0, sizeof w);
   __asm__ __volatile__("" : : "r"(w) : "memory");
}

#ifdef CRYPTO_SHA_X86

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

SHA_TARGET static void
SHA256TransformNI(uint32 st[8], const uint8 *data, size_t count)
{
   const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
   __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)&st[0]), 0xB1);
   __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)&st[4]), 0x1B);
   __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);   /* ABEF */
   state1 = _mm_blend_epi16(state1, tmp, 0xF0);        /* CDGH */

   for (; count > 0; count--, data += 64) {
      __m128i abefSave = state0, cdghSave = state1;
      __m128i w[4];

      for (int i = 0; i < 16; i++) {
         __m128i wi;
         if (i < 4) {
            wi = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), mask);
         } else {
            /* Schedule words of groups i-4 .. i-1 sit in w[i % 4] .. w[(i + 3) % 4]. */
            __m128i t = _mm_sha256msg1_epu32(w[i % 4], w[(i + 1) % 4]);
            t = _mm_add_epi32(t, _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4));
            wi = _mm_sha256msg2_epu32(t, w[(i + 3) % 4]);
         }
         w[i % 4] = wi;
         __m128i msg = _mm_add_epi32(wi, _mm_loadu_si128((const __m128i *)&sha256K[4 * i]));
         state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
         msg = _mm_shuffle_epi32(msg, 0x0E);
         state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      }
      state0 = _mm_add_epi32(state0, abefSave);
      state1 = _mm_add_epi32(state1, cdghSave);
   }
   tmp = _mm_shuffle_epi32(state0, 0x1B);              /* FEBA */
   state1 = _mm_shuffle_epi32(state1, 0xB1);           /* DCHG */
   state0 = _mm_blend_epi16(tmp, state1, 0xF0);        /* DCBA */
   state1 = _mm_alignr_epi8(state1, tmp, 8);           /* HGFE */
   _mm_storeu_si128((__m128i *)&st[0], state0);
   _mm_storeu_si128((__m128i *)&st[4], state1);
}

static int
SHAHaveInstructions(void)
{
   static int have = -1;
   if (have < 0) {
      unsigned a, b, c, d;
      bool sse = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 19)) && (c & (1u << 9));
      bool sha = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
      have = sse && sha;
   }
   return have;
}

#endif /* CRYPTO_SHA_X86 */

/* -1: follow the processor; 0: portable only; 1: instructions when present. */
static int shaImplChoice = -1;

extern "C" void
CryptoSHASelectImpl(int choice)
{
   shaImplChoice = choice;
   Sha1ForcePortable(choice == 0);
}

static inline bool
SHAUseInstructions(void)
{
#ifdef CRYPTO_SHA_X86
   return shaImplChoice != 0 && SHAHaveInstructions();
#else
   return false;
#endif
}

extern "C" Bool
CryptoSHAAccelerated(void)
{
   return SHAUseInstructions();
}

/*
 * Whole blocks fed to an empty context continue from its chaining words and stop at the
 * block boundary, which is exactly the bare compression the callers (hash, HMAC,
 * PBKDF2's precomputed pads, the generator's G function) need.
 */
extern "C" void
CryptoSHA1Transform(uint32 state[5], const uint8 *blocks, size_t count)
{
   Sha1Context ctx;

   memcpy(ctx.state, state, sizeof ctx.state);
   ctx.count[0] = 0;
   ctx.count[1] = 0;
   Sha1_Update(&ctx, blocks, count * 64);
   memcpy(state, ctx.state, sizeof ctx.state);
   Util_Zero(ctx.state, sizeof ctx.state);
}

extern "C" void
CryptoSHA256Transform(uint32 state[8], const uint8 *blocks, size_t count)
{
#ifdef CRYPTO_SHA_X86
   if (SHAUseInstructions()) {
      SHA256TransformNI(state, blocks, count);
      return;
   }
#endif
   SHA256TransformPortable(state, blocks, count);
}
