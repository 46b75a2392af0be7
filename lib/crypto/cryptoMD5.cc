/*
 * MD5 (RFC 1321): 64-byte blocks, four rounds of sixteen steps, little-endian words.
 */
#include <string.h>

#include <utility>

#include "cryptoMD5.h"
#include "safeAlloc.h"

namespace {

constexpr uint32 md5K[64] = {
   0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
   0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
   0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
   0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
   0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
   0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
   0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
   0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
   0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
   0xeb86d391,
};

constexpr uint8 md5S[64] = {
   7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
   5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

inline uint32
Rotl(uint32 x, unsigned n)
{
   return (x << n) | (x >> (32 - n));
}

/*
 * Step i of the 64, its roles in v turned by one slot a step (a, b, c, d becomes d, b', b,
 * c), so that with i, its word, constant and shift known when compiling, the whole block
 * unrolls into straight register code: the loop chose the function, word and shift at
 * run time, at two and a half times the instructions.
 */
template <int i>
inline void
Step(uint32 v[4], const uint32 m[16])
{
   constexpr int ia = (64 - i) & 3, ib = (65 - i) & 3, ic = (66 - i) & 3, id = (67 - i) & 3;
   uint32 b = v[ib], c = v[ic], d = v[id];
   uint32 f;
   int g;
   if constexpr (i < 16) {
      f = d ^ (b & (c ^ d));
      g = i;
   } else if constexpr (i < 32) {
      f = c ^ (d & (b ^ c));
      g = (5 * i + 1) & 15;
   } else if constexpr (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
   } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
   }
   v[ia] = b + Rotl(v[ia] + f + md5K[i] + m[g], md5S[i]);
}

template <int... i>
inline void
Steps(uint32 v[4], const uint32 m[16], std::integer_sequence<int, i...>)
{
   (Step<i>(v, m), ...);
}

void
MD5Block(uint32 st[4], const uint8 *p)
{
   uint32 m[16];
   for (int i = 0; i < 16; i++) {
      m[i] = (uint32)p[4 * i] | ((uint32)p[4 * i + 1] << 8) | ((uint32)p[4 * i + 2] << 16) |
             ((uint32)p[4 * i + 3] << 24);
   }
   uint32 v[4] = { st[0], st[1], st[2], st[3] };
   Steps(v, m, std::make_integer_sequence<int, 64>());
   st[0] += v[0];
   st[1] += v[1];
   st[2] += v[2];
   st[3] += v[3];
}

} // namespace

extern "C" void
CryptoMD5_Init(CryptoMD5Context *ctx)
{
   ctx->state[0] = 0x67452301;
   ctx->state[1] = 0xefcdab89;
   ctx->state[2] = 0x98badcfe;
   ctx->state[3] = 0x10325476;
   ctx->length = 0;
}

extern "C" void
CryptoMD5_Update(CryptoMD5Context *ctx, const void *data, size_t length)
{
   const uint8 *p = static_cast<const uint8 *>(data);
   size_t used = (size_t)(ctx->length & 63);
   ctx->length += length;
   if (used > 0) {
      size_t take = 64 - used < length ? 64 - used : length;
      memcpy(ctx->buffer + used, p, take);
      used += take;
      p += take;
      length -= take;
      if (used < 64) {
         return;
      }
      MD5Block(ctx->state, ctx->buffer);
   }
   for (; length >= 64; p += 64, length -= 64) {
      MD5Block(ctx->state, p);
   }
   if (length > 0) {
      memcpy(ctx->buffer, p, length);
   }
}

extern "C" void
CryptoMD5_Final(CryptoMD5Context *ctx, uint8 digest[CRYPTO_MD5_SIZE])
{
   uint64 bits = ctx->length << 3;
   size_t used = (size_t)(ctx->length & 63);
   ctx->buffer[used++] = 0x80;
   if (used > 56) {
      memset(ctx->buffer + used, 0, 64 - used);
      MD5Block(ctx->state, ctx->buffer);
      used = 0;
   }
   memset(ctx->buffer + used, 0, 56 - used);
   for (int i = 0; i < 8; i++) {
      ctx->buffer[56 + i] = (uint8)(bits >> (8 * i));
   }
   MD5Block(ctx->state, ctx->buffer);
   for (int i = 0; i < 4; i++) {
      for (int j = 0; j < 4; j++) {
         digest[4 * i + j] = (uint8)(ctx->state[i] >> (8 * j));
      }
   }
   Util_Zero(ctx, sizeof *ctx);
}

extern "C" void
CryptoMD5_Compute(const void *data, size_t length, uint8 digest[CRYPTO_MD5_SIZE])
{
   CryptoMD5Context ctx;
   CryptoMD5_Init(&ctx);
   CryptoMD5_Update(&ctx, data, length);
   CryptoMD5_Final(&ctx, digest);
}
