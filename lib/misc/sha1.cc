/*
 * SHA-1 block processing: the processor's SHA extensions where present, else portable
 * code. The choice is made once; both paths produce the same digests.
 */
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SHA1_HAVE_X86 1
#endif

#include "safeAlloc.h"
#include "sha1.h"
#include "sha1Int.h"
#include "sha1LanesInt.h"

namespace {

inline uint32
Rol(uint32 x, int n)
{
   return (x << n) | (x >> (32 - n));
}

inline uint32
LoadBE32(const unsigned char *p)
{
   return static_cast<uint32>(p[0]) << 24 | static_cast<uint32>(p[1]) << 16 |
          static_cast<uint32>(p[2]) << 8 | p[3];
}

void
Sha1BlocksPortable(uint32 state[5], const unsigned char *data, size_t blocks)
{
   uint32 w[80];

   for (; blocks > 0; blocks--, data += 64) {
      for (int t = 0; t < 16; t++) {
         w[t] = LoadBE32(data + 4 * t);
      }
      for (int t = 16; t < 80; t++) {
         w[t] = Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
      }
      uint32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
      for (int t = 0; t < 80; t++) {
         uint32 f, k;
         if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
         } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
         } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
         } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
         }
         uint32 tmp = Rol(a, 5) + f + e + k + w[t];
         e = d;
         d = c;
         c = Rol(b, 30);
         b = a;
         a = tmp;
      }
      state[0] += a;
      state[1] += b;
      state[2] += c;
      state[3] += d;
      state[4] += e;
   }
   // The schedule is derived from the data, which for the crypto library's keyed
   // hashes is key material: leave none of it on the stack.
   memset(w, 0, sizeof w);
   __asm__ __volatile__("" : : "r"(w) : "memory");
}

#ifdef SHA1_HAVE_X86

SHA1_LANES_TARGET void
Sha1BlocksShaNi(uint32 state[5], const unsigned char *data, size_t blocks)
{
   sha1lanes::Blocks<1>(reinterpret_cast<uint32 (*)[5]>(state), &data, blocks);
}

bool
CpuHasShaNi()
{
   unsigned a, b, c, d;
   if (!__get_cpuid(1, &a, &b, &c, &d)) {
      return false;
   }
   bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
   if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
      return false;
   }
   return ssse3 && sse41 && ((b >> 29) & 1);
}

#endif

using BlockFn = void (*)(uint32 *, const unsigned char *, size_t);

std::atomic<BlockFn> chosen{nullptr};

BlockFn
Sha1Blocks()
{
   BlockFn fn = chosen.load(std::memory_order_acquire);
   if (fn == nullptr) {
      fn = Sha1BlocksPortable;
#ifdef SHA1_HAVE_X86
      if (CpuHasShaNi()) {
         fn = Sha1BlocksShaNi;
      }
#endif
      chosen.store(fn, std::memory_order_release);  // every thread picks the same
   }
   return fn;
}

} // namespace

void
Sha1ForcePortable(Bool portable)
{
   chosen.store(portable ? Sha1BlocksPortable : nullptr, std::memory_order_release);
}

Bool
Sha1UsesProcessorInstructions(void)
{
   return Sha1Blocks() != Sha1BlocksPortable;
}

extern "C" void
Sha1_Init(Sha1Context *ctx)
{
   ctx->state[0] = 0x67452301;
   ctx->state[1] = 0xEFCDAB89;
   ctx->state[2] = 0x98BADCFE;
   ctx->state[3] = 0x10325476;
   ctx->state[4] = 0xC3D2E1F0;
   ctx->count[0] = 0;
   ctx->count[1] = 0;
}

extern "C" void
Sha1_Update(Sha1Context *ctx, const void *data, size_t length)
{
   const unsigned char *p = static_cast<const unsigned char *>(data);
   uint64 bits = (static_cast<uint64>(ctx->count[1]) << 32) | ctx->count[0];
   size_t used = static_cast<size_t>((bits >> 3) & 63);

   bits += static_cast<uint64>(length) << 3;
   ctx->count[0] = static_cast<uint32>(bits);
   ctx->count[1] = static_cast<uint32>(bits >> 32);
   if (length == 0) {
      return;
   }
   BlockFn blocks = Sha1Blocks();
   if (used > 0) {
      size_t take = 64 - used < length ? 64 - used : length;
      memcpy(ctx->buffer + used, p, take);
      p += take;
      length -= take;
      if (used + take < 64) {
         return;
      }
      blocks(ctx->state, ctx->buffer, 1);
   }
   if (length >= 64) {
      blocks(ctx->state, p, length / 64);
      p += length / 64 * 64;
      length %= 64;
   }
   if (length > 0) {
      memcpy(ctx->buffer, p, length);
   }
}

extern "C" void
Sha1_Final(unsigned char digest[SHA1_HASH_LEN], Sha1Context *ctx)
{
   unsigned char tail[8];
   uint32 hi = ctx->count[1], lo = ctx->count[0];
   for (int i = 0; i < 4; i++) {
      tail[i] = static_cast<unsigned char>(hi >> (24 - 8 * i));
      tail[4 + i] = static_cast<unsigned char>(lo >> (24 - 8 * i));
   }
   static const unsigned char pad[64] = {0x80};
   size_t used = (lo >> 3) & 63;
   Sha1_Update(ctx, pad, used < 56 ? 56 - used : 120 - used);
   Sha1_Update(ctx, tail, 8);
   for (int i = 0; i < 5; i++) {
      digest[4 * i] = static_cast<unsigned char>(ctx->state[i] >> 24);
      digest[4 * i + 1] = static_cast<unsigned char>(ctx->state[i] >> 16);
      digest[4 * i + 2] = static_cast<unsigned char>(ctx->state[i] >> 8);
      digest[4 * i + 3] = static_cast<unsigned char>(ctx->state[i]);
   }
   Util_Zero(ctx, sizeof *ctx);
}
