/*
 * CRC-32 and XOR checksums.
 *
 * The CRC runs eight table lookups per 8 bytes (tables built at compile time from the
 * one-byte table); on processors with carry-less multiplication, long buffers are folded
 * 64 bytes at a time and only the tail goes through the tables.
 */
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define CRC_HAVE_X86 1
#endif

#include "checksum.h"

namespace {

constexpr uint32 kPoly = 0xEDB88320u;

struct CrcTables {
   uint32 t[8][256];
   constexpr CrcTables() : t()
   {
      for (uint32 b = 0; b < 256; b++) {
         uint32 c = b;
         for (int k = 0; k < 8; k++) {
            c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
         }
         t[0][b] = c;
      }
      for (int s = 1; s < 8; s++) {
         for (uint32 b = 0; b < 256; b++) {
            t[s][b] = (t[s - 1][b] >> 8) ^ t[0][t[s - 1][b] & 0xFF];
         }
      }
   }
};
constexpr CrcTables kCrc;

inline uint64
Load64LE(const unsigned char *p)
{
   uint64 v;
   memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
   v = __builtin_bswap64(v);
#endif
   return v;
}

uint32
CrcTable(uint32 crc, const unsigned char *p, size_t n)
{
   while (n >= 8) {
      uint64 v = Load64LE(p) ^ crc;
      crc = kCrc.t[7][v & 0xFF] ^ kCrc.t[6][(v >> 8) & 0xFF] ^ kCrc.t[5][(v >> 16) & 0xFF] ^
            kCrc.t[4][(v >> 24) & 0xFF] ^ kCrc.t[3][(v >> 32) & 0xFF] ^
            kCrc.t[2][(v >> 40) & 0xFF] ^ kCrc.t[1][(v >> 48) & 0xFF] ^ kCrc.t[0][v >> 56];
      p += 8;
      n -= 8;
   }
   while (n-- > 0) {
      crc = kCrc.t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
   }
   return crc;
}

#ifdef CRC_HAVE_X86

/*
 * Folding with carry-less multiplication over the bit-reflected domain. The constants
 * are x^k mod P (shifted for reflection) for the folding distances 4 x 128 + 32 and
 * 4 x 128 - 32 (four lanes), 128 + 32 and 128 - 32 (one lane), 64 (to 64 bits), and
 * the Barrett pair P' and mu for the last reduction to 32 bits. n >= 64, multiple of 16.
 */
__attribute__((target("pclmul,sse4.1"))) inline __m128i
CrcLoad(const unsigned char *q)
{
   return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
}

/* x folded forward by the distance k stands for, plus the next 128 bits. */
__attribute__((target("pclmul,sse4.1"))) inline __m128i
CrcFold1(__m128i x, __m128i k, __m128i next)
{
   __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
   __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
   return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32
CrcFold(uint32 crc, const unsigned char *p, size_t n)
{
   const __m128i k1k2 = _mm_set_epi64x(0x01C6E41596LL, 0x0154442BD4LL);
   const __m128i k3k4 = _mm_set_epi64x(0x00CCAA009ELL, 0x01751997D0LL);
   const __m128i k5 = _mm_set_epi64x(0, 0x0163CD6124LL);
   const __m128i poly = _mm_set_epi64x(0x01F7011641LL, 0x01DB710641LL);
   const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);

   __m128i x1 = _mm_xor_si128(CrcLoad(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
   __m128i x2 = CrcLoad(p + 16);
   __m128i x3 = CrcLoad(p + 32);
   __m128i x4 = CrcLoad(p + 48);
   p += 64;
   n -= 64;
   while (n >= 64) {
      x1 = CrcFold1(x1, k1k2, CrcLoad(p));
      x2 = CrcFold1(x2, k1k2, CrcLoad(p + 16));
      x3 = CrcFold1(x3, k1k2, CrcLoad(p + 32));
      x4 = CrcFold1(x4, k1k2, CrcLoad(p + 48));
      p += 64;
      n -= 64;
   }
   x1 = CrcFold1(x1, k3k4, x2);
   x1 = CrcFold1(x1, k3k4, x3);
   x1 = CrcFold1(x1, k3k4, x4);
   while (n >= 16) {
      x1 = CrcFold1(x1, k3k4, CrcLoad(p));
      p += 16;
      n -= 16;
   }

   // 128 bits to 64.
   __m128i t = _mm_clmulepi64_si128(x1, k3k4, 0x10);
   x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
   // 64 bits to 32 plus a remainder.
   t = _mm_srli_si128(x1, 4);
   x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00);
   x1 = _mm_xor_si128(x1, t);
   // Barrett reduction.
   t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
   t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
   x1 = _mm_xor_si128(x1, t);
   return static_cast<uint32>(_mm_extract_epi32(x1, 1));
}

bool
CpuHasClmul()
{
   unsigned a, b, c, d;
   if (!__get_cpuid(1, &a, &b, &c, &d)) {
      return false;
   }
   return ((c >> 1) & 1) && ((c >> 19) & 1);  // PCLMULQDQ and SSE4.1
}

const bool kHaveClmul = CpuHasClmul();

#endif

} // namespace

extern "C" uint32
Util_Crc32(const void *data, size_t length)
{
   const unsigned char *p = static_cast<const unsigned char *>(data);
   uint32 crc = 0xFFFFFFFFu;
#ifdef CRC_HAVE_X86
   if (kHaveClmul && length >= 64) {
      size_t bulk = length & ~static_cast<size_t>(15);
      crc = CrcFold(crc, p, bulk);
      p += bulk;
      length -= bulk;
   }
#endif
   return ~CrcTable(crc, p, length);
}

extern "C" uint32
Util_Checksum(const void *buf, size_t length)
{
   const unsigned char *p = static_cast<const unsigned char *>(buf);
   uint64 acc = 0;
   size_t i = 0;
   for (; i + 8 <= length; i += 8) {
      acc ^= Load64LE(p + i);
   }
   uint32 sum = static_cast<uint32>(acc) ^ static_cast<uint32>(acc >> 32);
   if (i + 4 <= length) {
      sum ^= static_cast<uint32>(p[i]) | static_cast<uint32>(p[i + 1]) << 8 |
             static_cast<uint32>(p[i + 2]) << 16 | static_cast<uint32>(p[i + 3]) << 24;
      i += 4;
   }
   for (int k = 0; i < length; i++, k++) {
      sum ^= static_cast<uint32>(p[i]) << (8 * k);
   }
   return sum;
}

extern "C" uint32
Util_ChecksumIov(const struct iovec *entries, int count)
{
   uint32 sum = 0;
   size_t offset = 0;  // bytes of all earlier entries
   for (int i = 0; i < count; i++) {
      uint32 c = Util_Checksum(entries[i].iov_base, entries[i].iov_len);
      unsigned r = 8 * (offset % 4);
      sum ^= r == 0 ? c : (c << r) | (c >> (32 - r));
      offset += entries[i].iov_len;
   }
   return sum;
}
