/*
 * YUV video frames: their memory layout and their conversion into the RGB layouts the
 * remote console draws in. Integer arithmetic only; the chroma terms are computed once
 * per pixel pair (packed formats) or 2 x 2 block (planar) and shared by the Y samples
 * that use them. The SSE2 rows compute the very same sums in 32-bit lanes, so both
 * paths give the same bytes.
 */
#define ZV_SOURCE_FILE "lib/raster/rasterVideo"

#include "raster.h"
#include "rasterInt.h"

#include "log.h"

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#define RASTER_VIDEO_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define RASTER_VIDEO_AVX2 1   /* compiled for, chosen at run time */
#endif

namespace {

bool loggedDepth, loggedFormat, loggedAttributes;

/* The red, green and blue terms that a pixel pair or block shares. */
struct Chroma {
   int32 r, g, b;
};

inline Chroma
ChromaOf(uint32 u, uint32 v)
{
   int32 d = (int32)u - 128, e = (int32)v - 128;
   return {409 * e + 128, -100 * d - 208 * e + 128, 516 * d + 128};
}

inline uint32
Clamp8(int32 s)
{
   s >>= 8;
   return s < 0 ? 0 : s > 255 ? 255 : (uint32)s;
}

template <int Depth>
inline uint32
Pack(uint32 r, uint32 g, uint32 b)
{
   if constexpr (Depth == 15) {
      return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
   } else if constexpr (Depth == 16) {
      return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
   } else {
      return r << 16 | g << 8 | b;
   }
}

constexpr int
BytesOfDepth(int depth)
{
   return depth == 24 ? 3 : depth == 32 ? 4 : 2;
}

template <int Depth>
inline void
PutPixel(uint8 *out, uint32 y, const Chroma &c)
{
   int32 l = 298 * ((int32)y - 16);
   Store<BytesOfDepth(Depth)>(out, Pack<Depth>(Clamp8(l + c.r), Clamp8(l + c.g),
                                                Clamp8(l + c.b)));
}

#ifdef RASTER_VIDEO_SSE2
/*
 * Eight pixels in 16-bit lanes, exactly the scalar sums: with 298 = 256 + 42,
 * 409 = 256 + 153, -208 = -256 + 48 and 516 = 512 + 4, each sum splits into a whole
 * multiple of 256 and a remainder that fits in 16 bits, so
 *    R = C + E + ((42C + 153E + 128) >> 8)
 *    G = C - E + ((42C - 100D + 48E + 128) >> 8)
 *    B = C + 2D + ((42C + 4D + 128) >> 8)
 * The chroma parts are made once for the pixels that share them; the saturating pack
 * does the clamping.
 */
struct Rgb8 {
   __m128i r, g, b;   // 8 bytes each in the low half
};

struct Chroma8 {
   __m128i rFine, gFine, bFine;   // the chroma terms of the remainders, with the 128
   __m128i rWhole, gWhole, bWhole;
};

inline Chroma8
ChromaOf8(__m128i u, __m128i v)
{
   const __m128i d = _mm_sub_epi16(u, _mm_set1_epi16(128));
   const __m128i e = _mm_sub_epi16(v, _mm_set1_epi16(128));
   const __m128i round = _mm_set1_epi16(128);
   Chroma8 c;
   c.rFine = _mm_add_epi16(_mm_mullo_epi16(e, _mm_set1_epi16(153)), round);
   c.gFine = _mm_add_epi16(_mm_sub_epi16(_mm_mullo_epi16(e, _mm_set1_epi16(48)),
                                         _mm_mullo_epi16(d, _mm_set1_epi16(100))),
                           round);
   c.bFine = _mm_add_epi16(_mm_slli_epi16(d, 2), round);
   c.rWhole = e;
   c.gWhole = _mm_sub_epi16(_mm_setzero_si128(), e);
   c.bWhole = _mm_add_epi16(d, d);
   return c;
}

inline Rgb8
Convert8(__m128i y, const Chroma8 &k)
{
   const __m128i c = _mm_sub_epi16(y, _mm_set1_epi16(16));
   const __m128i c42 = _mm_mullo_epi16(c, _mm_set1_epi16(42));
   const __m128i zero = _mm_setzero_si128();
   Rgb8 o;
   o.r = _mm_packus_epi16(_mm_add_epi16(_mm_add_epi16(c, k.rWhole),
                                        _mm_srai_epi16(_mm_add_epi16(c42, k.rFine), 8)),
                          zero);
   o.g = _mm_packus_epi16(_mm_add_epi16(_mm_add_epi16(c, k.gWhole),
                                        _mm_srai_epi16(_mm_add_epi16(c42, k.gFine), 8)),
                          zero);
   o.b = _mm_packus_epi16(_mm_add_epi16(_mm_add_epi16(c, k.bWhole),
                                        _mm_srai_epi16(_mm_add_epi16(c42, k.bFine), 8)),
                          zero);
   return o;
}

template <int Depth>
inline void
Store8(uint8 *out, const Rgb8 &p)
{
   const __m128i zero = _mm_setzero_si128();
   if constexpr (Depth == 32) {
      __m128i bg = _mm_unpacklo_epi8(p.b, p.g);
      __m128i r0 = _mm_unpacklo_epi8(p.r, zero);
      _mm_storeu_si128((__m128i *)out, _mm_unpacklo_epi16(bg, r0));
      _mm_storeu_si128((__m128i *)(out + 16), _mm_unpackhi_epi16(bg, r0));
   } else if constexpr (Depth == 24) {
      alignas(16) uint8 r[16], g[16], b[16];
      _mm_store_si128((__m128i *)r, p.r);
      _mm_store_si128((__m128i *)g, p.g);
      _mm_store_si128((__m128i *)b, p.b);
      for (int i = 0; i < 8; i++) {
         out[3 * i] = b[i];
         out[3 * i + 1] = g[i];
         out[3 * i + 2] = r[i];
      }
   } else {
      __m128i r = _mm_unpacklo_epi8(p.r, zero), g = _mm_unpacklo_epi8(p.g, zero);
      __m128i b = _mm_unpacklo_epi8(p.b, zero);
      const __m128i m5 = _mm_set1_epi16(0xF8);
      __m128i v;
      if constexpr (Depth == 16) {
         v = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, m5), 8),
                                       _mm_slli_epi16(_mm_and_si128(g, _mm_set1_epi16(0xFC)), 3)),
                          _mm_srli_epi16(b, 3));
      } else {
         v = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, m5), 7),
                                       _mm_slli_epi16(_mm_and_si128(g, m5), 2)),
                          _mm_srli_epi16(b, 3));
      }
      _mm_storeu_si128((__m128i *)out, v);
   }
}
#endif

#ifdef RASTER_VIDEO_AVX2
/*
 * The same sums sixteen pixels a step on processors that have AVX2, in 16-bit lanes
 * in pixel order.
 */
struct Rgb16 {
   __m256i r, g, b;   // unclamped sums in 16-bit lanes
};

struct Chroma16 {
   __m256i rFine, gFine, bFine, rWhole, gWhole, bWhole;
};

__attribute__((target("avx2"))) inline Chroma16
ChromaOf16(__m256i u, __m256i v)
{
   const __m256i round = _mm256_set1_epi16(128);
   const __m256i d = _mm256_sub_epi16(u, round);
   const __m256i e = _mm256_sub_epi16(v, round);
   Chroma16 c;
   c.rFine = _mm256_add_epi16(_mm256_mullo_epi16(e, _mm256_set1_epi16(153)), round);
   c.gFine = _mm256_add_epi16(_mm256_sub_epi16(_mm256_mullo_epi16(e, _mm256_set1_epi16(48)),
                                               _mm256_mullo_epi16(d, _mm256_set1_epi16(100))),
                              round);
   c.bFine = _mm256_add_epi16(_mm256_slli_epi16(d, 2), round);
   c.rWhole = e;
   c.gWhole = _mm256_sub_epi16(_mm256_setzero_si256(), e);
   c.bWhole = _mm256_add_epi16(d, d);
   return c;
}

__attribute__((target("avx2"))) inline Rgb16
Convert16(__m256i y, const Chroma16 &k)
{
   const __m256i c = _mm256_sub_epi16(y, _mm256_set1_epi16(16));
   const __m256i c42 = _mm256_mullo_epi16(c, _mm256_set1_epi16(42));
   Rgb16 o;
   o.r = _mm256_add_epi16(_mm256_add_epi16(c, k.rWhole),
                          _mm256_srai_epi16(_mm256_add_epi16(c42, k.rFine), 8));
   o.g = _mm256_add_epi16(_mm256_add_epi16(c, k.gWhole),
                          _mm256_srai_epi16(_mm256_add_epi16(c42, k.gFine), 8));
   o.b = _mm256_add_epi16(_mm256_add_epi16(c, k.bWhole),
                          _mm256_srai_epi16(_mm256_add_epi16(c42, k.bFine), 8));
   return o;
}

__attribute__((target("avx2"))) inline __m256i
Clamp16(__m256i v)
{
   return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()),
                           _mm256_set1_epi16(255));
}

/*
 * Sixteen pixels out. For 32 bits the unsigned packs clamp and the byte interleaves
 * build each 128-bit half's pixels (0-3 and 8-11, 4-7 and 12-15); a lane shuffle puts
 * the halves in order.
 */
template <int Depth>
__attribute__((target("avx2"))) inline void
Store16(uint8 *out, const Rgb16 &p)
{
   if constexpr (Depth == 32) {
      __m256i bg = _mm256_packus_epi16(p.b, p.g);   // b0-7 g0-7 | b8-15 g8-15
      __m256i r0 = _mm256_packus_epi16(p.r, _mm256_setzero_si256());
      __m256i br = _mm256_unpacklo_epi8(bg, r0);     // b r pairs
      __m256i g0 = _mm256_unpackhi_epi8(bg, r0);     // g 0 pairs
      __m256i lo = _mm256_unpacklo_epi8(br, g0);     // pixels 0-3 | 8-11
      __m256i hi = _mm256_unpackhi_epi8(br, g0);     // pixels 4-7 | 12-15
      _mm256_storeu_si256((__m256i *)out, _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256((__m256i *)(out + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
   } else if constexpr (Depth == 16) {
      // The packs clamp; unpacked again, red lands in the high byte of its word.
      const __m256i zero = _mm256_setzero_si256();
      __m256i rg = _mm256_packus_epi16(p.r, p.g);                     // r0-7 g0-7 | ...
      __m256i bb = _mm256_packus_epi16(p.b, p.b);
      __m256i r = _mm256_unpacklo_epi8(zero, rg);                      // r << 8
      __m256i g = _mm256_unpackhi_epi8(rg, zero);
      __m256i b = _mm256_unpacklo_epi8(bb, zero);
      __m256i v = _mm256_or_si256(
         _mm256_or_si256(_mm256_and_si256(r, _mm256_set1_epi16((short)0xF800)),
                         _mm256_slli_epi16(_mm256_and_si256(g, _mm256_set1_epi16(0xFC)), 3)),
         _mm256_srli_epi16(b, 3));
      _mm256_storeu_si256((__m256i *)out, v);
   } else {
      const __m256i m5 = _mm256_set1_epi16(0xF8);
      __m256i r = Clamp16(p.r), g = Clamp16(p.g), b = Clamp16(p.b);
      __m256i v = _mm256_or_si256(
         _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(r, m5), 7),
                         _mm256_slli_epi16(_mm256_and_si256(g, m5), 2)),
         _mm256_srli_epi16(b, 3));
      _mm256_storeu_si256((__m256i *)out, v);
   }
}

/*
 * Two output rows of a planar frame from their shared chroma row, sixteen columns a
 * step; answers the first column left undone.
 */
template <int Depth>
__attribute__((target("avx2"))) uint32
PlanarPairAvx2(const uint8 *y0, const uint8 *y1, const uint8 *u, const uint8 *v, uint8 *o0,
               uint8 *o1, uint32 cols)
{
   constexpr int B = BytesOfDepth(Depth);
   uint32 x = 0;
   for (; x + 16 <= cols; x += 16) {
      __m128i u8 = _mm_loadl_epi64((const __m128i *)(u + x / 2));
      __m128i v8 = _mm_loadl_epi64((const __m128i *)(v + x / 2));
      // Each chroma sample serves two columns.
      __m256i uu = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u8, u8));
      __m256i vv = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(v8, v8));
      Chroma16 k = ChromaOf16(uu, vv);
      __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(y0 + x)));
      __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(y1 + x)));
      Store16<Depth>(o0 + (size_t)x * B, Convert16(a, k));
      Store16<Depth>(o1 + (size_t)x * B, Convert16(b, k));
   }
   return x;
}

bool
HaveAvx2()
{
   static const bool have = __builtin_cpu_supports("avx2");
   return have;
}
#endif

/*
 * One row of a packed frame: pairs of 4 bytes, the Y samples at yOff and yOff + 2 and
 * the chroma at uOff and vOff; width pixels out (the last pair gives one when odd).
 */
template <int Depth, int YOff, int UOff, int VOff>
void
PackedRow(const uint8 *s, uint8 *out, uint32 width)
{
   constexpr int B = BytesOfDepth(Depth);
   uint32 x = 0;
#ifdef RASTER_VIDEO_SSE2
   const __m128i lowBytes = _mm_set1_epi16(0xFF);
   for (; x + 8 <= width; x += 8) {
      __m128i v = _mm_loadu_si128((const __m128i *)(s + 2 * (size_t)x));
      __m128i y = YOff == 0 ? _mm_and_si128(v, lowBytes) : _mm_srli_epi16(v, 8);
      __m128i uv = YOff == 0 ? _mm_srli_epi16(v, 8) : _mm_and_si128(v, lowBytes);
      // uv holds u0 v0 u1 v1 ... (or v first when the chroma order says so).
      constexpr int first = UOff < VOff ? 0 : 1;
      __m128i u, w;
      if constexpr (first == 0) {
         u = _mm_shufflehi_epi16(_mm_shufflelo_epi16(uv, _MM_SHUFFLE(2, 2, 0, 0)),
                                 _MM_SHUFFLE(2, 2, 0, 0));
         w = _mm_shufflehi_epi16(_mm_shufflelo_epi16(uv, _MM_SHUFFLE(3, 3, 1, 1)),
                                 _MM_SHUFFLE(3, 3, 1, 1));
      } else {
         w = _mm_shufflehi_epi16(_mm_shufflelo_epi16(uv, _MM_SHUFFLE(2, 2, 0, 0)),
                                 _MM_SHUFFLE(2, 2, 0, 0));
         u = _mm_shufflehi_epi16(_mm_shufflelo_epi16(uv, _MM_SHUFFLE(3, 3, 1, 1)),
                                 _MM_SHUFFLE(3, 3, 1, 1));
      }
      Store8<Depth>(out + (size_t)x * B, Convert8(y, ChromaOf8(u, w)));
   }
#endif
   for (; x < width; x += 2) {
      const uint8 *p = s + 2 * (size_t)x;
      Chroma c = ChromaOf(p[UOff], p[VOff]);
      PutPixel<Depth>(out + (size_t)x * B, p[YOff], c);
      if (x + 1 < width) {
         PutPixel<Depth>(out + (size_t)(x + 1) * B, p[YOff + 2], c);
      }
   }
}

template <int Depth, int YOff, int UOff, int VOff>
void
Packed(const uint8 *src, uint8 *dst, uint32 width, uint32 height)
{
   constexpr int B = BytesOfDepth(Depth);
   /* Rows of the frame hold the even width; the output rows hold width pixels. */
   size_t inPitch = (size_t)((width + 1) & ~1u) * 2;
   size_t outPitch = (size_t)width * B;
   for (uint32 row = 0; row < height; row++) {
      PackedRow<Depth, YOff, UOff, VOff>(src + row * inPitch, dst + row * outPitch, width);
   }
}

template <int Depth>
void
Planar(const uint8 *src, uint8 *dst, uint32 width, uint32 height)
{
   constexpr int B = BytesOfDepth(Depth);
   uint32 size, pitch[3], offset[3];
   RasterComputeVideoAttributes(RASTER_VIDEO_YV12, width, height, &size, pitch, offset);
   const uint8 *yp = src, *vp = src + offset[1], *up = src + offset[2];
   size_t outPitch = (size_t)width * B;
   uint32 cols = width & ~1u;
   for (uint32 pair = 0; pair < height / 2; pair++) {
      const uint8 *y0 = yp + (size_t)2 * pair * pitch[0], *y1 = y0 + pitch[0];
      const uint8 *u = up + (size_t)pair * pitch[2], *v = vp + (size_t)pair * pitch[1];
      uint8 *o0 = dst + (size_t)2 * pair * outPitch, *o1 = o0 + outPitch;
      uint32 x = 0;
#ifdef RASTER_VIDEO_AVX2
      if constexpr (Depth != 24) {
         if (HaveAvx2()) {
            x = PlanarPairAvx2<Depth>(y0, y1, u, v, o0, o1, cols);
         }
      }
#endif
#ifdef RASTER_VIDEO_SSE2
      const __m128i zero = _mm_setzero_si128();
      for (; x + 8 <= cols; x += 8) {
         int32 u4, v4;
         memcpy(&u4, u + x / 2, 4);
         memcpy(&v4, v + x / 2, 4);
         __m128i uu = _mm_unpacklo_epi8(_mm_cvtsi32_si128(u4), zero);
         __m128i vv = _mm_unpacklo_epi8(_mm_cvtsi32_si128(v4), zero);
         uu = _mm_unpacklo_epi16(uu, uu);
         vv = _mm_unpacklo_epi16(vv, vv);
         __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(y0 + x)), zero);
         __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(y1 + x)), zero);
         Chroma8 k = ChromaOf8(uu, vv);
         Store8<Depth>(o0 + (size_t)x * B, Convert8(a, k));
         Store8<Depth>(o1 + (size_t)x * B, Convert8(b, k));
      }
#endif
      for (; x < cols; x += 2) {
         Chroma c = ChromaOf(u[x / 2], v[x / 2]);
         PutPixel<Depth>(o0 + (size_t)x * B, y0[x], c);
         PutPixel<Depth>(o0 + (size_t)(x + 1) * B, y0[x + 1], c);
         PutPixel<Depth>(o1 + (size_t)x * B, y1[x], c);
         PutPixel<Depth>(o1 + (size_t)(x + 1) * B, y1[x + 1], c);
      }
   }
}

template <int Depth>
void
Convert(const uint8 *src, uint8 *dst, uint32 width, uint32 height, uint32 format)
{
   switch (format) {
   case RASTER_VIDEO_YUY2: Packed<Depth, 0, 1, 3>(src, dst, width, height); break;
   case RASTER_VIDEO_UYVY: Packed<Depth, 1, 0, 2>(src, dst, width, height); break;
   default: Planar<Depth>(src, dst, width, height); break;
   }
}

} // namespace

extern "C" {

Bool
RasterComputeVideoAttributes(uint32 format, uint32 width, uint32 height, uint32 *size,
                             uint32 *pitches, uint32 *offsets)
{
   uint64 w = ((uint64)width + 1) & ~(uint64)1;
   uint64 total;
   switch (format) {
   case RASTER_VIDEO_YUY2:
   case RASTER_VIDEO_UYVY:
      total = w * height * 2;
      if (total > 0xFFFFFFFFu) {
         break;
      }
      *size = (uint32)total;
      if (offsets) {
         offsets[0] = 0;
      }
      return TRUE;
   case RASTER_VIDEO_YV12: {
      uint64 h = ((uint64)height + 1) & ~(uint64)1;
      uint64 yPitch = (w + 3) & ~(uint64)3;
      uint64 cPitch = (w / 2 + 3) & ~(uint64)3;
      uint64 ySize = h * yPitch, cSize = h / 2 * cPitch;
      total = ySize + 2 * cSize;
      if (total > 0xFFFFFFFFu) {
         break;
      }
      *size = (uint32)total;
      if (pitches) {
         pitches[0] = (uint32)yPitch;
         pitches[1] = pitches[2] = (uint32)cPitch;
      }
      if (offsets) {
         offsets[0] = 0;
         offsets[1] = (uint32)ySize;
         offsets[2] = (uint32)(ySize + cSize);
      }
      return TRUE;
   }
   default:
      if (!loggedAttributes) {
         loggedAttributes = true;
         Log("RasterComputeVideoAttributes: format :%u not supported.\n", format);
      }
      break;
   }
   /* An unknown format, or a frame whose size does not fit in 32 bits. */
   *size = 0;
   return FALSE;
}

void
Raster_YUVtoRGB(const uint8 *src, uint8 *dst, uint32 width, uint32 height,
                uint32 format, int32 depth)
{
   if (depth != 15 && depth != 16 && depth != 24 && depth != 32) {
      if (!loggedDepth) {
         loggedDepth = true;
         Log("Raster_YUVtoRGB: bppdepth:%d not supported.\n", depth);
      }
      return;
   }
   if (format != RASTER_VIDEO_YUY2 && format != RASTER_VIDEO_UYVY &&
       format != RASTER_VIDEO_YV12) {
      if (!loggedFormat) {
         loggedFormat = true;
         Log("Raster_YUVtoRGB: format:%u not supported.\n", format);
      }
      return;
   }
   switch (depth) {
   case 15: Convert<15>(src, dst, width, height, format); break;
   case 16: Convert<16>(src, dst, width, height, format); break;
   case 24: Convert<24>(src, dst, width, height, format); break;
   default: Convert<32>(src, dst, width, height, format); break;
   }
}

} // extern "C"
