/*
 * Conversion of single pixel values and of rectangles between the layouts the remote
 * console draws in. Widening repeats a channel's top bits, narrowing truncates; nothing
 * rounds. Every conversion into a reduced one-byte layout (3, 6, 8) goes through the
 * one table of channel masks below.
 */
#define ZV_SOURCE_FILE "lib/raster/rasterConv"

#include "raster.h"
#include "rasterInt.h"

#include "log.h"
#include "vm_assert.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#define RASTER_HAVE_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define RASTER_HAVE_AVX2 1   /* compiled for, chosen at run time */
#endif

namespace {

/* Red, green and blue masks of the reduced layouts, by conversion depth. */
struct ReducedMasks {
   uint8 m[3];
};
const ReducedMasks *
ReducedLayout(int32 depth)
{
   static const ReducedMasks d3 = {{0x04, 0x20, 0x80}};
   static const ReducedMasks d6 = {{0x30, 0x0C, 0x03}};
   static const ReducedMasks d8 = {{0x07, 0x38, 0xC0}};
   switch (depth) {
   case 3: return &d3;
   case 6: return &d6;
   case 8: return &d8;
   default: return nullptr;
   }
}

bool
ValidDest(int32 d)
{
   return d == 3 || d == 6 || d == 8 || d == 15 || d == 16 || d == 24 || d == 32;
}

bool
ValidSource(int32 d)
{
   return d == 15 || d == 16 || d == 24 || d == 32;
}

/*
 * The reduced-layout rule, with the shifts fixed once per call: each field takes as
 * many top bits of its source channel as the mask is wide.
 */
struct Reducer {
   uint32 mask[3];
   int shift[3];   // right shift; negative shifts left

   Reducer(const ReducedMasks &m, int eRed, int eGreen, int eBlue)
   {
      const int e[3] = {eRed, eGreen, eBlue};
      for (int c = 0; c < 3; c++) {
         mask[c] = m.m[c];
         int len = 32 - __builtin_clz(mask[c]);
         shift[c] = e[c] - len;
      }
   }
   uint32 operator()(uint32 v) const
   {
      uint32 out = 0;
      for (int c = 0; c < 3; c++) {
         out |= (shift[c] >= 0 ? v >> shift[c] : v << -shift[c]) & mask[c];
      }
      return out;
   }
};

inline uint32 W5(uint32 c) { return (c << 3) | (c >> 2); }
inline uint32 W6(uint32 c) { return (c << 2) | (c >> 4); }

inline uint32
From15To888(uint32 v)
{
   return W5((v >> 10) & 0x1F) << 16 | W5((v >> 5) & 0x1F) << 8 | W5(v & 0x1F);
}

inline uint32
From16To888(uint32 v)
{
   return W5((v >> 11) & 0x1F) << 16 | W6((v >> 5) & 0x3F) << 8 | W5(v & 0x1F);
}

inline uint32
From888To15(uint32 v)
{
   return ((v >> 9) & 0x7C00) | ((v >> 6) & 0x3E0) | ((v >> 3) & 0x1F);
}

inline uint32
From888To16(uint32 v)
{
   return ((v >> 8) & 0xF800) | ((v >> 5) & 0x7E0) | ((v >> 3) & 0x1F);
}

inline uint32
From15To16(uint32 v)
{
   return ((v & 0x7FE0) << 1) | (v & 0x1F) | ((v & 0x200) >> 4);
}

inline uint32
From16To15(uint32 v)
{
   return ((v >> 1) & 0x7FE0) | (v & 0x1F);
}

/* Source position of a channel's top bit plus one, for the reduced-layout rule. */
void
ChannelTops(int32 srcDepth, int *r, int *g, int *b)
{
   if (srcDepth == 15) {
      *r = 15; *g = 10; *b = 5;
   } else if (srcDepth == 16) {
      *r = 16; *g = 11; *b = 5;
   } else {
      *r = 24; *g = 16; *b = 8;
   }
}

template <int SB, int DB, class F>
void
Loop(uint8 *d, size_t dStep, const uint8 *s, size_t sStep, uint32 w, uint32 h, F f)
{
   for (uint32 y = 0; y < h; y++, d += dStep, s += sStep) {
      uint8 *dp = d;
      const uint8 *sp = s;
      for (uint32 x = 0; x < w; x++, dp += DB, sp += SB) {
         Store<DB>(dp, f(Load<SB>(sp)));
      }
   }
}

int
BytesOf(int32 depth)
{
   switch (depth) {
   case 15:
   case 16: return 2;
   case 24: return 3;
   case 32: return 4;
   default: return 1;
   }
}

#ifdef RASTER_HAVE_SSE2
/*
 * 32 to 16 or 15 bits, eight pixels a step, with the same truncation as the scalar
 * rule: red and blue are moved into place by one multiply-add of their 16-bit halves
 * (blue x 1 plus red x 2^11 or 2^10, then down by 3), green by a shift and a mask.
 */
template <bool To15>
__m128i
Narrow4(__m128i v)
{
   const __m128i rb = _mm_srli_epi32(
      _mm_madd_epi16(_mm_and_si128(v, _mm_set1_epi32(0x00F800F8)),
                     _mm_set1_epi32((To15 ? 1024 : 2048) << 16 | 1)),
      3);
   const __m128i g = _mm_and_si128(_mm_srli_epi32(v, To15 ? 6 : 5),
                                   _mm_set1_epi32(To15 ? 0x3E0 : 0x7E0));
   /* Biased by 0x8000 so that the signed pack keeps every 16-bit value exactly. */
   return _mm_sub_epi32(_mm_or_si128(rb, g), _mm_set1_epi32(0x8000));
}

template <bool To15>
void
Rows32To16(uint8 *d, size_t dStep, const uint8 *s, size_t sStep, uint32 w, uint32 h)
{
   const __m128i bias = _mm_set1_epi16((short)0x8000);
   for (uint32 y = 0; y < h; y++, d += dStep, s += sStep) {
      uint32 x = 0;
      for (; x + 16 <= w; x += 16) {
         const uint8 *sp = s + 4 * (size_t)x;
         __m128i a = _mm_loadu_si128((const __m128i *)sp);
         __m128i b = _mm_loadu_si128((const __m128i *)(sp + 16));
         __m128i c = _mm_loadu_si128((const __m128i *)(sp + 32));
         __m128i e = _mm_loadu_si128((const __m128i *)(sp + 48));
         __m128i p0 = _mm_packs_epi32(Narrow4<To15>(a), Narrow4<To15>(b));
         __m128i p1 = _mm_packs_epi32(Narrow4<To15>(c), Narrow4<To15>(e));
         _mm_storeu_si128((__m128i *)(d + 2 * (size_t)x), _mm_add_epi16(p0, bias));
         _mm_storeu_si128((__m128i *)(d + 2 * (size_t)x + 16), _mm_add_epi16(p1, bias));
      }
      for (; x + 8 <= w; x += 8) {
         __m128i a = _mm_loadu_si128((const __m128i *)(s + 4 * (size_t)x));
         __m128i b = _mm_loadu_si128((const __m128i *)(s + 4 * (size_t)x + 16));
         __m128i packed = _mm_packs_epi32(Narrow4<To15>(a), Narrow4<To15>(b));
         _mm_storeu_si128((__m128i *)(d + 2 * (size_t)x), _mm_add_epi16(packed, bias));
      }
      for (; x < w; x++) {
         uint32 v = Load<4>(s + 4 * (size_t)x);
         Store<2>(d + 2 * (size_t)x, To15 ? From888To15(v) : From888To16(v));
      }
   }
}

#ifdef RASTER_HAVE_AVX2
/*
 * The same rule sixteen pixels a step on processors that have AVX2: the unsigned pack
 * needs no bias, and a lane shuffle puts its two halves back in pixel order.
 */
template <bool To15>
__attribute__((target("avx2"))) inline __m256i
Narrow8(__m256i v)
{
   const __m256i rb = _mm256_srli_epi32(
      _mm256_madd_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x00F800F8)),
                        _mm256_set1_epi32((To15 ? 1024 : 2048) << 16 | 1)),
      3);
   const __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, To15 ? 6 : 5),
                                      _mm256_set1_epi32(To15 ? 0x3E0 : 0x7E0));
   return _mm256_or_si256(rb, g);
}

template <bool To15>
__attribute__((target("avx2"))) void
Rows32To16Avx2(uint8 *d, size_t dStep, const uint8 *s, size_t sStep, uint32 w, uint32 h)
{
   for (uint32 y = 0; y < h; y++, d += dStep, s += sStep) {
      uint32 x = 0;
      for (; x + 16 <= w; x += 16) {
         const uint8 *sp = s + 4 * (size_t)x;
         __m256i a = Narrow8<To15>(_mm256_loadu_si256((const __m256i *)sp));
         __m256i b = Narrow8<To15>(_mm256_loadu_si256((const __m256i *)(sp + 32)));
         __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
         _mm256_storeu_si256((__m256i *)(d + 2 * (size_t)x), p);
      }
      for (; x < w; x++) {
         uint32 v = Load<4>(s + 4 * (size_t)x);
         Store<2>(d + 2 * (size_t)x, To15 ? From888To15(v) : From888To16(v));
      }
   }
}

bool
HaveAvx2()
{
   static const bool have = __builtin_cpu_supports("avx2");
   return have;
}
#endif

/*
 * 16 to 32 bits, eight pixels a step: blue and green widened in one 16-bit lane, red in
 * another, then interleaved into 0x00RRGGBB.
 */
void
Rows16To32(uint8 *d, size_t dStep, const uint8 *s, size_t sStep, uint32 w, uint32 h)
{
   const __m128i m5lo = _mm_set1_epi16(0xF8), m3 = _mm_set1_epi16(0x07);
   const __m128i mg = _mm_set1_epi16((short)0xFC00), mg2 = _mm_set1_epi16(0x0300);
   for (uint32 y = 0; y < h; y++, d += dStep, s += sStep) {
      uint32 x = 0;
      for (; x + 8 <= w; x += 8) {
         __m128i v = _mm_loadu_si128((const __m128i *)(s + 2 * (size_t)x));
         __m128i b = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 3), m5lo),
                                  _mm_and_si128(_mm_srli_epi16(v, 2), m3));
         __m128i g = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 5), mg),
                                  _mm_and_si128(_mm_srli_epi16(v, 1), mg2));
         __m128i r = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 8), m5lo),
                                  _mm_srli_epi16(v, 13));
         __m128i gb = _mm_or_si128(g, b);
         _mm_storeu_si128((__m128i *)(d + 4 * (size_t)x), _mm_unpacklo_epi16(gb, r));
         _mm_storeu_si128((__m128i *)(d + 4 * (size_t)x + 16), _mm_unpackhi_epi16(gb, r));
      }
      for (; x < w; x++) {
         Store<4>(d + 4 * (size_t)x, From16To888(Load<2>(s + 2 * (size_t)x)));
      }
   }
}
#endif

/*
 * 32 to 24 bits, four pixels a step: the three low bytes of each, packed into twelve
 * bytes with two 64-bit loads and one 64-bit and one 32-bit store.
 */
void
Rows32To24(uint8 *d, size_t dStep, const uint8 *s, size_t sStep, uint32 w, uint32 h)
{
   for (uint32 y = 0; y < h; y++, d += dStep, s += sStep) {
      uint32 x = 0;
      for (; x + 4 <= w; x += 4) {
         uint64 q0, q1;
         memcpy(&q0, s + 4 * (size_t)x, 8);
         memcpy(&q1, s + 4 * (size_t)x + 8, 8);
         uint64 a = (q0 & 0xFFFFFFull) | ((q0 >> 8) & 0xFFFFFF000000ull);
         uint64 b = (q1 & 0xFFFFFFull) | ((q1 >> 8) & 0xFFFFFF000000ull);
         uint64 lo = a | (b << 48);
         uint32 hi = (uint32)(b >> 16);
         memcpy(d + 3 * (size_t)x, &lo, 8);
         memcpy(d + 3 * (size_t)x + 8, &hi, 4);
      }
      for (; x < w; x++) {
         Store<3>(d + 3 * (size_t)x, Load<4>(s + 4 * (size_t)x));
      }
   }
}

/* Destination dispatch for one source reader; rd turns a loaded value into the pixel. */
template <int SB, class Rd>
void
ToDest(uint8 *d, size_t dStep, int32 dstDepth, int32 srcDepth, const uint8 *s,
       size_t sStep, uint32 w, uint32 h, Rd rd)
{
   int er, eg, eb;
   ChannelTops(srcDepth, &er, &eg, &eb);
   if (const ReducedMasks *m = ReducedLayout(dstDepth)) {
      Reducer red(*m, er, eg, eb);
      Loop<SB, 1>(d, dStep, s, sStep, w, h, [=](uint32 v) { return red(rd(v)); });
      return;
   }
   switch (srcDepth) {
   case 15:
      switch (dstDepth) {
      case 16: Loop<SB, 2>(d, dStep, s, sStep, w, h, [=](uint32 v) { return From15To16(rd(v)); }); break;
      case 24: Loop<SB, 3>(d, dStep, s, sStep, w, h, [=](uint32 v) { return From15To888(rd(v)); }); break;
      case 32: Loop<SB, 4>(d, dStep, s, sStep, w, h, [=](uint32 v) { return From15To888(rd(v)); }); break;
      }
      break;
   case 16:
#ifdef RASTER_HAVE_SSE2
      if (dstDepth == 32 && SB == 2) {
         Rows16To32(d, dStep, s, sStep, w, h);
         return;
      }
#endif
      switch (dstDepth) {
      case 15: Loop<SB, 2>(d, dStep, s, sStep, w, h, [=](uint32 v) { return From16To15(rd(v)); }); break;
      case 24: Loop<SB, 3>(d, dStep, s, sStep, w, h, [=](uint32 v) { return From16To888(rd(v)); }); break;
      case 32: Loop<SB, 4>(d, dStep, s, sStep, w, h, [=](uint32 v) { return From16To888(rd(v)); }); break;
      }
      break;
   default:   // 24, 32 and palette entries: 0xRRGGBB
      switch (dstDepth) {
      case 15: Loop<SB, 2>(d, dStep, s, sStep, w, h, [=](uint32 v) { return From888To15(rd(v)); }); break;
      case 16: Loop<SB, 2>(d, dStep, s, sStep, w, h, [=](uint32 v) { return From888To16(rd(v)); }); break;
      case 24: Loop<SB, 3>(d, dStep, s, sStep, w, h, rd); break;
      case 32:   // from 24 the top byte is 0; palette entries go out unchanged
         Loop<SB, 4>(d, dStep, s, sStep, w, h, rd);
         break;
      }
      break;
   }
}

} // namespace

extern "C" {

uint32
Raster_ConvertOnePixel(uint32 value, int32 srcDepth, int32 dstDepth, Bool colorMapped,
                       const uint32 *palette)
{
   if (colorMapped) {
      if (srcDepth != 8) {
         Warning("Raster convert pixels invalid depth for pseudo color %d\n", srcDepth);
         NOT_IMPLEMENTED();
      }
      /* Colour keys arrive as 32-bit words: only the low byte is an index. */
      value = palette[value & 0xFF];
      srcDepth = 32;
   }
   if (!ValidDest(dstDepth)) {
      Warning("Raster convert one pixel invalid depth %d\n", dstDepth);
      NOT_IMPLEMENTED();
   }
   if (!ValidSource(srcDepth)) {
      Warning("Raster convert one pixel invalid source depth %d\n", srcDepth);
      NOT_IMPLEMENTED();
   }
   bool wide = srcDepth == 24 || srcDepth == 32;
   if (srcDepth == dstDepth || (wide && (dstDepth == 24 || dstDepth == 32))) {
      return value;
   }
   if (const ReducedMasks *m = ReducedLayout(dstDepth)) {
      int er, eg, eb;
      ChannelTops(srcDepth, &er, &eg, &eb);
      return Reducer(*m, er, eg, eb)(value);
   }
   switch (srcDepth) {
   case 15: return dstDepth == 16 ? From15To16(value) : From15To888(value);
   case 16: return dstDepth == 15 ? From16To15(value) : From16To888(value);
   default: return dstDepth == 15 ? From888To15(value) : From888To16(value);
   }
}

void
Raster_ConvertPixels(uint8 *dst, uint32 dstPitch, int32 dstDepth, const uint8 *src,
                     uint32 srcPitch, int32 srcDepth, Bool colorMapped,
                     const uint32 *palette, uint32 srcX, uint32 srcY, uint32 dstX,
                     uint32 dstY, uint32 w, uint32 h)
{
   if (colorMapped && srcDepth > 8) {
      Warning("Raster convert pixels invalid depth for pseudo color %d\n", srcDepth);
      NOT_IMPLEMENTED();
   }
   if (!ValidDest(dstDepth)) {
      Warning("Raster convert pixels invalid depth %d\n", dstDepth);
      NOT_IMPLEMENTED();
   }
   if (!colorMapped && !ValidSource(srcDepth)) {
      Warning("Raster convert pixels invalid source depth %d\n", srcDepth);
      Panic("NOT_IMPLEMENTED %s:%d bugNr=%d\n", ZV_SOURCE_FILE, __LINE__, 0);
   }
   if (!colorMapped && srcDepth == dstDepth) {
      Warning("Raster convert called when no conversion needed\n");
      NOT_IMPLEMENTED();
   }
   if (w == 0 || h == 0) {
      return;
   }
   int sb = colorMapped ? 1 : BytesOf(srcDepth);
   int db = BytesOf(dstDepth);
   size_t sStep = RasterRowStep(srcPitch, sb);
   size_t dStep = RasterRowStep(dstPitch, db);
   const uint8 *s = src + srcY * sStep + (size_t)srcX * sb;
   uint8 *d = dst + dstY * dStep + (size_t)dstX * db;
   auto same = [](uint32 v) { return v; };
   if (colorMapped) {
      ToDest<1>(d, dStep, dstDepth, 32, s, sStep, w, h,
                [palette](uint32 v) { return palette[v]; });
      return;
   }
   switch (srcDepth) {
   case 15:
   case 16: ToDest<2>(d, dStep, dstDepth, srcDepth, s, sStep, w, h, same); break;
   case 24: ToDest<3>(d, dStep, dstDepth, 24, s, sStep, w, h, same); break;
   default:
#ifdef RASTER_HAVE_AVX2
      if ((dstDepth == 16 || dstDepth == 15) && HaveAvx2()) {
         if (dstDepth == 16) {
            Rows32To16Avx2<false>(d, dStep, s, sStep, w, h);
         } else {
            Rows32To16Avx2<true>(d, dStep, s, sStep, w, h);
         }
         return;
      }
#endif
#ifdef RASTER_HAVE_SSE2
      if (dstDepth == 16) {
         Rows32To16<false>(d, dStep, s, sStep, w, h);
         return;
      }
      if (dstDepth == 15) {
         Rows32To16<true>(d, dStep, s, sStep, w, h);
         return;
      }
#endif
      /* 32 to 24 keeps the three low bytes. */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      if (dstDepth == 24) {
         Rows32To24(d, dStep, s, sStep, w, h);
         return;
      }
#endif
      ToDest<4>(d, dStep, dstDepth, 32, s, sStep, w, h, same);
      break;
   }
}

} // extern "C"
