/*
 * Porter-Duff compositing of premultiplied 32-bit source pixels onto the six
 * destination formats of the display paths.
 *
 * One kernel per destination format, operator and variant (direct or staged) sits in
 * alphaBlendTable; the format and the operator are template parameters, and each kernel
 * picks one of four loops by the two flag bits, so the per-pixel work is plain integer
 * arithmetic the compiler can vectorise. Every product is divided by 255 with the exact
 * floor, before the sum is clamped.
 */
#define ZV_SOURCE_FILE "lib/raster/alphaBlend"

#include "raster.h"
#include "rasterInt.h"

#include "vm_assert.h"

#include <string.h>

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#define ZV_BLEND_SSE2 1
#endif

namespace {

constexpr uint32
Div255(uint32 x)
{
   return (x + 1 + (x >> 8)) >> 8;
}

constexpr bool
Div255IsExact()
{
   for (uint32 x = 0; x <= 255 * 255; x++) {
      if (Div255(x) != x / 255) {
         return false;
      }
   }
   return true;
}
static_assert(Div255IsExact(), "the fast division by 255 must be the exact floor");

constexpr uint32 kStageBytes = 3072;   // a multiple of 1, 2, 3 and 4

/* Reading, widening, narrowing and writing of one destination format. */
template <int Row>
struct Fmt;

inline uint32 Wide2(uint32 c) { return c * 85; }
inline uint32 Wide3(uint32 c) { return (c << 5) + (c << 2) + (c & 3); }
inline uint32 Wide5(uint32 c) { return (c << 3) + (c >> 2); }
inline uint32 Wide6(uint32 c) { return (c << 2) + (c >> 4); }

template <>
struct Fmt<0> {   // depth 6: red 5-4, green 3-2, blue 1-0
   static constexpr int B = 1;
   static void Read(const uint8 *p, uint32 &b, uint32 &g, uint32 &r)
   {
      uint32 v = *p;
      r = Wide2((v >> 4) & 3);
      g = Wide2((v >> 2) & 3);
      b = Wide2(v & 3);
   }
   static void Write(uint8 *p, uint32 b, uint32 g, uint32 r)
   {
      *p = (uint8)((r >> 6) << 4 | (g >> 6) << 2 | (b >> 6));
   }
   static void Clear(uint8 *p) { *p = 0; }
};

template <>
struct Fmt<1> {   // depth 8: blue 7-6, green 5-3, red 2-0 (colour, not an index)
   static constexpr int B = 1;
   static void Read(const uint8 *p, uint32 &b, uint32 &g, uint32 &r)
   {
      uint32 v = *p;
      b = Wide2(v >> 6);
      g = Wide3((v >> 3) & 7);
      r = Wide3(v & 7);
   }
   static void Write(uint8 *p, uint32 b, uint32 g, uint32 r)
   {
      *p = (uint8)((b >> 6) << 6 | (g >> 5) << 3 | (r >> 5));
   }
   static void Clear(uint8 *p) { *p = 0; }
};

template <>
struct Fmt<2> {   // depth 15; bit 15 is written 0
   static constexpr int B = 2;
   static void Read(const uint8 *p, uint32 &b, uint32 &g, uint32 &r)
   {
      uint32 v = *(const RasterU16 *)p;
      r = Wide5((v >> 10) & 31);
      g = Wide5((v >> 5) & 31);
      b = Wide5(v & 31);
   }
   static void Write(uint8 *p, uint32 b, uint32 g, uint32 r)
   {
      *(RasterU16 *)p = (uint16)((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
   }
   static void Clear(uint8 *p) { *(RasterU16 *)p = 0; }
};

template <>
struct Fmt<3> {   // depth 16
   static constexpr int B = 2;
   static void Read(const uint8 *p, uint32 &b, uint32 &g, uint32 &r)
   {
      uint32 v = *(const RasterU16 *)p;
      r = Wide5(v >> 11);
      g = Wide6((v >> 5) & 63);
      b = Wide5(v & 31);
   }
   static void Write(uint8 *p, uint32 b, uint32 g, uint32 r)
   {
      *(RasterU16 *)p = (uint16)((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
   }
   static void Clear(uint8 *p) { *(RasterU16 *)p = 0; }
};

template <>
struct Fmt<4> {   // depth 24 in 3 bytes
   static constexpr int B = 3;
   static void Read(const uint8 *p, uint32 &b, uint32 &g, uint32 &r)
   {
      b = p[0];
      g = p[1];
      r = p[2];
   }
   static void Write(uint8 *p, uint32 b, uint32 g, uint32 r)
   {
      p[0] = (uint8)b;
      p[1] = (uint8)g;
      p[2] = (uint8)r;
   }
   static void Clear(uint8 *p) { p[0] = p[1] = p[2] = 0; }
};

template <>
struct Fmt<5> : Fmt<4> {   // depth 24 in 4 bytes: the fourth byte keeps its value
   static constexpr int B = 4;
};

/* Source and destination factors of an operator, from the two alphas. */
template <int Op, int Flags>
inline void
Factors(uint32 as, uint32 ad, uint32 &fa, uint32 &fb)
{
   switch (Op) {
   case 1: fa = 255; fb = 0; break;
   case 2: fa = 0; fb = 255; break;
   case 3: fa = 255; fb = 255 - as; break;
   case 4: fa = 255 - ad; fb = 255; break;
   case 5: fa = ad; fb = 0; break;
   case 6: fa = 0; fb = as; break;
   case 7: fa = 255 - ad; fb = 0; break;
   case 8: fa = 0; fb = 255 - as; break;
   case 9: fa = ad; fb = 255 - as; break;
   case 10: fa = 255 - ad; fb = as; break;
   case 11: fa = 255 - ad; fb = 255 - as; break;
   case 12: fa = 255; fb = 255; break;
   default:   // 13, Saturate
      if (Flags & RASTER_BLEND_CONST_DST_ALPHA) {
         if (as == 0) {
            fa = 255;
         } else {
            uint32 q = 255 * (255 - ad) / as;
            fa = q < 255 ? q : 255;
         }
      } else {
         fa = 0;   // an opaque destination takes nothing more
      }
      fb = 255;
      break;
   }
}

inline uint32
Mix(uint32 s, uint32 fa, uint32 d, uint32 fb)
{
   uint32 v = Div255(s * fa) + Div255(d * fb);
   return v < 255 ? v : 255;
}

/* Blends n pixels at d (in the row's format) with n source pixels at s. */
template <int Row, int Op, int Flags>
void
BlendSpan(uint8 *d, const uint8 *s, uint32 n, uint32 ca, uint32 cd)
{
   using F = Fmt<Row>;
   if constexpr (Op == 0) {
      for (uint32 i = 0; i < n; i++, d += F::B) {
         F::Clear(d);
      }
      return;
   } else if constexpr (Op == 3 && Flags == 0 && Row == 5) {
      /*
       * Over onto 32-bit pixels, the common case: red and blue share one 32-bit word in
       * 16-bit lanes, green has its own, and the exact floor of x / 255 is taken per lane.
       * No branch, so the compiler can vectorise it; the fourth byte stays as it was.
       */
      uint32 i = 0;
#ifdef ZV_BLEND_SSE2
      /*
       * Four pixels a step in 16-bit lanes (the multiplies the baseline instruction set
       * has): the same exact floor per channel, the clamp by the saturating pack.
       */
      const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi8((char)0xFF);
      const __m128i div = _mm_set1_epi16((short)0x8081), keep = _mm_set1_epi32((int)0xFF000000);
      for (; i + 4 <= n; i += 4) {
         const __m128i sv = _mm_loadu_si128((const __m128i *)(s + 4 * i));
         const __m128i dv = _mm_loadu_si128((const __m128i *)(d + 4 * i));
         const __m128i iv = _mm_xor_si128(sv, ones);   // 255 - every byte: the inverse alphas
         /* x / 255 floored is (x * 0x8081) >> 23 for every product of two bytes. */
         auto half = [&](__m128i s16, __m128i i16, __m128i d16) {
            __m128i ia = _mm_shufflehi_epi16(_mm_shufflelo_epi16(i16, 0xFF), 0xFF);
            __m128i t = _mm_srli_epi16(_mm_mulhi_epu16(_mm_mullo_epi16(d16, ia), div), 7);
            return _mm_add_epi16(t, s16);
         };
         const __m128i lo = half(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(iv, zero),
                                 _mm_unpacklo_epi8(dv, zero));
         const __m128i hi = half(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(iv, zero),
                                 _mm_unpackhi_epi8(dv, zero));
         const __m128i out = _mm_packus_epi16(lo, hi);
         _mm_storeu_si128((__m128i *)(d + 4 * i),
                          _mm_or_si128(_mm_andnot_si128(keep, out), _mm_and_si128(keep, dv)));
      }
#endif
      for (; i < n; i++) {
         const uint32 sp = ((const RasterU32 *)s)[i], dp = ((RasterU32 *)d)[i];
         const uint32 ia = 255 - (sp >> 24);
         uint32 rb = (dp & 0x00FF00FF) * ia;
         rb = ((rb + 0x00010001 + ((rb >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
         uint32 g = ((dp >> 8) & 0xFF) * ia;
         g = (g + 1 + (g >> 8)) >> 8;
         rb += sp & 0x00FF00FF;
         g += (sp >> 8) & 0xFF;
         rb = (rb | ((rb >> 8) & 0x00010001) * 0xFF) & 0x00FF00FF;   // clamp at 255
         g = (g | (0 - (g >> 8))) & 0xFF;
         ((RasterU32 *)d)[i] = (dp & 0xFF000000) | rb | g << 8;
      }
      return;
   } else {
      const uint32 ad = (Flags & RASTER_BLEND_CONST_DST_ALPHA) ? cd : 255;
      for (uint32 i = 0; i < n; i++, d += F::B, s += 4) {
         uint32 sb = s[0], sg = s[1], sr = s[2], sa = s[3];
         if (Flags & RASTER_BLEND_CONST_SRC_ALPHA) {
            sb = Div255(sb * ca);
            sg = Div255(sg * ca);
            sr = Div255(sr * ca);
            sa = Div255(sa * ca);
         }
         uint32 db = 0, dg = 0, dr = 0;
         if (Op != 1) {
            F::Read(d, db, dg, dr);
            if (Flags & RASTER_BLEND_CONST_DST_ALPHA) {
               db = Div255(db * cd);
               dg = Div255(dg * cd);
               dr = Div255(dr * cd);
            }
         }
         if constexpr (Op == 3 && Flags == 0 && Row == 4) {
            /* Over of an opaque or empty pixel needs no arithmetic: the exact result is
               the source's colour, or the destination as it was. */
            if (sa == 0 && (sb | sg | sr) == 0) {
               continue;
            }
            if (sa == 255) {
               F::Write(d, sb, sg, sr);
               continue;
            }
         }
         uint32 fa, fb;
         Factors<Op, Flags>(sa, ad, fa, fb);
         F::Write(d, Mix(sb, fa, db, fb), Mix(sg, fa, dg, fb), Mix(sr, fa, dr, fb));
      }
   }
}

template <int Row, int Op, bool Staged, int Flags>
void
BlendRows(uint8 *d, int32 dPitch, const uint8 *s, int32 sPitch, uint32 w, uint32 h,
          uint32 ca, uint32 cd)
{
   constexpr uint32 B = Fmt<Row>::B;
   for (uint32 y = 0; y < h; y++, d += dPitch, s += sPitch) {
      if constexpr (!Staged) {
         BlendSpan<Row, Op, Flags>(d, s, w, ca, cd);
      } else {
         /* The frame buffer is only read and written by whole-piece copies. */
         uint8 stage[kStageBytes];
         uint32 bytes = w * B;
         for (uint32 off = 0; off < bytes; off += kStageBytes) {
            uint32 len = bytes - off < kStageBytes ? bytes - off : kStageBytes;
            memcpy(stage, d + off, len);
            BlendSpan<Row, Op, Flags>(stage, s + off / B * 4, len / B, ca, cd);
            memcpy(d + off, stage, len);
         }
      }
   }
}

template <int Row, int Op, bool Staged>
void
Kernel(uint8 *dst, int32 dstX, int32 dstY, int32 dstPitch, const uint8 *src, int32 srcX,
       int32 srcY, int32 srcPitch, uint32 w, uint32 h, uint32 flags, uint32 srcAlpha,
       uint32 dstAlpha)
{
   constexpr int B = Fmt<Row>::B;
   uint8 *d = dst + (ptrdiff_t)dstY * dstPitch + (ptrdiff_t)dstX * B;
   const uint8 *s = src + (ptrdiff_t)srcY * srcPitch + (ptrdiff_t)srcX * 4;
   uint32 ca = srcAlpha > 255 ? 255 : srcAlpha;
   uint32 cd = dstAlpha > 255 ? 255 : dstAlpha;
   switch (flags & 3) {
   case 0: BlendRows<Row, Op, Staged, 0>(d, dstPitch, s, srcPitch, w, h, ca, cd); break;
   case 1: BlendRows<Row, Op, Staged, 1>(d, dstPitch, s, srcPitch, w, h, ca, cd); break;
   case 2: BlendRows<Row, Op, Staged, 2>(d, dstPitch, s, srcPitch, w, h, ca, cd); break;
   default: BlendRows<Row, Op, Staged, 3>(d, dstPitch, s, srcPitch, w, h, ca, cd); break;
   }
}

} // namespace

extern "C" {

#define RASTER_KERNELS(r, op) &Kernel<r, op, false>, &Kernel<r, op, true>
#define RASTER_ROW(r)                                                                 \
   {                                                                                  \
      RASTER_KERNELS(r, 0), RASTER_KERNELS(r, 1), RASTER_KERNELS(r, 2),               \
      RASTER_KERNELS(r, 3), RASTER_KERNELS(r, 4), RASTER_KERNELS(r, 5),               \
      RASTER_KERNELS(r, 6), RASTER_KERNELS(r, 7), RASTER_KERNELS(r, 8),               \
      RASTER_KERNELS(r, 9), RASTER_KERNELS(r, 10), RASTER_KERNELS(r, 11),             \
      RASTER_KERNELS(r, 12), RASTER_KERNELS(r, 13)                                    \
   }

const AlphaBlendKernel alphaBlendTable[6][28] = {
   RASTER_ROW(0), RASTER_ROW(1), RASTER_ROW(2), RASTER_ROW(3), RASTER_ROW(4), RASTER_ROW(5),
};

void
Raster_AlphaBlend(uint8 *dst, int32 dstX, int32 dstY, int32 dstPitch, const uint8 *src,
                  int32 srcX, int32 srcY, int32 srcPitch, uint32 width, uint32 height,
                  int32 depth, int32 bpp, int32 op, uint32 flags, uint32 srcAlpha,
                  uint32 dstAlpha, Bool staged)
{
   int row;
   switch (depth) {
   case 6: row = 0; break;
   case 8: row = 1; break;
   case 15: row = 2; break;
   case 16: row = 3; break;
   case 24:
      if (bpp == 24) {
         row = 4;
         break;
      } else if (bpp == 32) {
         row = 5;
         break;
      }
      [[fallthrough]];
   default:
      /* The line and bug number are part of the message callers know. */
      Panic("ASSERT %s:%d bugNr=%d\n", ZV_SOURCE_FILE, 205, 19864);
   }
   /* An operator outside the table names no kernel: never read past a row. */
   ASSERT_BUG(19864, op >= 0 && op < RASTER_BLEND_NUM_OPS);
   alphaBlendTable[row][2 * op + ((uint8)staged ? 1 : 0)](
      dst, dstX, dstY, dstPitch, src, srcX, srcY, srcPitch, width, height, flags,
      srcAlpha, dstAlpha);
}

void
Raster_AlphaBlendOver(uint8 *dst, int32 dstX, int32 dstY, int32 dstPitch,
                      const uint8 *src, int32 srcX, int32 srcY, int32 srcPitch,
                      uint32 width, uint32 height, int32 depth, int32 bpp, Bool staged)
{
   Raster_AlphaBlend(dst, dstX, dstY, dstPitch, src, srcX, srcY, srcPitch, width, height,
                     depth, bpp, RASTER_BLEND_OVER, 0, 0, 0, staged);
}

} // extern "C"
