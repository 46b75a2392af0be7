/*
 * The pixel-scaling library: one entry point, pixops_scale, that writes an area of a
 * destination image from a whole source image under a horizontal and a vertical factor
 * (destination size / source size).
 *
 * Modes: 0 nearest neighbour; 1 tiles, the average of the source pixels whose centres
 * fall in the destination pixel's footprint; 2 bilinear and 3 bicubic (a = -0.5), both
 * widened to the footprint when shrinking. The filtered modes are separable: each source
 * row the area needs is filtered horizontally into 8-bit channels, then the rows are
 * combined vertically, with 14-bit integer weights in both passes. Every destination
 * pixel depends only on its own position, so any part of an area comes out exactly as
 * the same part of a whole-frame scale.
 *
 * Pixels are widened to 8-bit channels and narrowed back by the raster library's
 * rules (top bits repeated when widening, low bits dropped when narrowing). A
 * colour-mapped source (1 byte a pixel with a palette of 0x00RRGGBB entries) into a
 * 1-byte depth-8 destination gives palette indices, always sampled as nearest; into true
 * colour its palette colours are filtered. 32-bit images with alpha are premultiplied:
 * no colour channel comes out above its alpha.
 *
 * The SSE2 and AVX2 loops compute the very sums of the scalar loops, so all give the same
 * bytes.
 */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#if (defined(__x86_64__) || defined(__SSE2__)) && !defined(PIXOPS_NO_SIMD)
#include <emmintrin.h>
#define PIXOPS_SSE2 1
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PIXOPS_AVX2 1   /* compiled for, chosen at run time */
#endif
#endif

#ifndef PIXOPS_ENTRY
#define PIXOPS_ENTRY pixops_scale
#endif

namespace {

constexpr int kBits = 14;
constexpr int32_t kOne = 1 << kBits;
constexpr int32_t kHalf = 1 << (kBits - 1);

enum Mode { NEAREST = 0, TILES = 1, BILINEAR = 2, BICUBIC = 3 };

/* ------------------------------------------------------------------ pixel layouts */

struct Layout {
   int depth;   // conversion depth: 3, 6, 8, 15, 16, 24, 32
   int bytes;
   bool palette;
};

inline uint32_t W5(uint32_t c) { return (c << 3) | (c >> 2); }
inline uint32_t W6(uint32_t c) { return (c << 2) | (c >> 4); }

inline uint32_t
LoadPixel(const uint8_t *p, int bytes)
{
   switch (bytes) {
   case 1: return p[0];
   case 2: return p[0] | (uint32_t)p[1] << 8;
   case 3: return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
   default: {
      uint32_t v;
      memcpy(&v, p, 4);
      return v;
   }
   }
}

inline void
StorePixel(uint8_t *p, int bytes, uint32_t v)
{
   switch (bytes) {
   case 1: p[0] = (uint8_t)v; break;
   case 2: p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); break;
   case 3: p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); break;
   default: memcpy(p, &v, 4); break;
   }
}

/* The widened colour of every 16-bit value of one layout. */
template <int Depth>
const uint32_t *
WideTable()
{
   static const std::vector<uint32_t> table = [] {
      std::vector<uint32_t> t(65536);
      for (uint32_t v = 0; v < 65536; v++) {
         t[v] = Depth == 15 ? W5((v >> 10) & 0x1F) << 16 | W5((v >> 5) & 0x1F) << 8 |
                                 W5(v & 0x1F)
                            : W5((v >> 11) & 0x1F) << 16 | W6((v >> 5) & 0x3F) << 8 |
                                 W5(v & 0x1F);
      }
      return t;
   }();
   return table.data();
}

/* A source pixel as 0xAARRGGBB (A from the top byte of 32-bit pixels, else 0). */
inline uint32_t
Widen(uint32_t v, const Layout &l, const uint32_t *palette)
{
   if (l.palette) {
      return palette[v & 0xFF];
   }
   switch (l.depth) {
   case 15: return W5((v >> 10) & 0x1F) << 16 | W5((v >> 5) & 0x1F) << 8 | W5(v & 0x1F);
   case 16: return W5((v >> 11) & 0x1F) << 16 | W6((v >> 5) & 0x3F) << 8 | W5(v & 0x1F);
   case 24: return v & 0xFFFFFF;
   default: return v;
   }
}

/* Each field of a reduced layout takes the top bits of its channel. */
inline uint32_t
Reduce(uint32_t v, int depth)
{
   uint32_t r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
   switch (depth) {
   case 3: return (r >> 7) << 2 | (g >> 7) << 5 | (b >> 7) << 7;
   case 6: return (r >> 6) << 4 | (g >> 6) << 2 | (b >> 6);
   default: return (r >> 5) | (g >> 5) << 3 | (b >> 6) << 6;
   }
}

inline uint32_t
Narrow(uint32_t v, const Layout &l)
{
   switch (l.depth) {
   case 15: return ((v >> 9) & 0x7C00) | ((v >> 6) & 0x3E0) | ((v >> 3) & 0x1F);
   case 16: return ((v >> 8) & 0xF800) | ((v >> 5) & 0x7E0) | ((v >> 3) & 0x1F);
   case 24: return v & 0xFFFFFF;
   case 32: return v;
   default: return Reduce(v, l.depth);
   }
}

bool
SourceLayout(int bytes, int depth, const uint32_t *palette, Layout *l)
{
   if (palette) {
      *l = {8, 1, true};
      return bytes == 1;
   }
   if (depth == 24 && bytes == 4) {
      depth = 32;
   }
   *l = {depth, bytes, false};
   switch (depth) {
   case 15:
   case 16: return bytes == 2;
   case 24: return bytes == 3;
   case 32: return bytes == 4;
   default: return false;
   }
}

bool
DestLayout(int bytes, int depth, Layout *l)
{
   if (depth == 24 && bytes == 4) {
      depth = 32;
   }
   *l = {depth, bytes, false};
   switch (depth) {
   case 3:
   case 6:
   case 8: return bytes == 1;
   case 15:
   case 16: return bytes == 2;
   case 24: return bytes == 3;
   case 32: return bytes == 4;
   default: return false;
   }
}

/* ------------------------------------------------------------------ filter weights */

double
Filter(int mode, double x)
{
   switch (mode) {
   case TILES: return x > -0.5 && x <= 0.5 ? 1.0 : 0.0;
   case BILINEAR:
      x = fabs(x);
      return x < 1.0 ? 1.0 - x : 0.0;
   default: {
      const double a = -0.5;
      x = fabs(x);
      if (x < 1.0) {
         return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
      }
      if (x < 2.0) {
         return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
      }
      return 0.0;
   }
   }
}

double
Support(int mode)
{
   return mode == TILES ? 0.5 : mode == BILINEAR ? 1.0 : 2.0;
}

/* Source window and weights of each destination position in [first, last). */
struct Taps {
   int n = 0;                   // taps per position (windows shorter are zero-padded)
   std::vector<int32_t> start;  // first source index per position
   std::vector<int16_t> w;      // n weights per position
};

bool
MakeTaps(int mode, double factor, int inSize, int first, int last, Taps *t)
{
   double scale = 1.0 / factor;
   double filterScale = scale < 1.0 ? 1.0 : scale;
   double support = Support(mode) * filterScale;
   int count = last - first;
   int most = (int)ceil(support) * 2 + 1;
   /* A request whose weight table alone would take hundreds of megabytes is refused. */
   if ((double)count * most > (double)(1 << 24)) {
      return false;
   }
   std::vector<int32_t> los(count), lens(count);
   std::vector<double> ks((size_t)count * most);
   int n = 1;
   for (int i = 0; i < count; i++) {
      double *k = &ks[(size_t)i * most];
      double center = (first + i + 0.5) * scale;
      int lo = (int)(center - support + 0.5);
      if (lo < 0) {
         lo = 0;
      }
      int hi = (int)(center + support + 0.5);
      if (hi > inSize) {
         hi = inSize;
      }
      if (lo > inSize - 1) {
         lo = inSize - 1;
      }
      int len = hi - lo;
      len = len > most ? most : len < 1 ? 1 : len;
      double sum = 0;
      for (int j = 0; j < len; j++) {
         k[j] = Filter(mode, (j + lo - center + 0.5) / filterScale);
         sum += k[j];
      }
      /* A footprint that catches no centre keeps the nearest pixel. */
      if (sum == 0) {
         int nearest = (int)center;
         lo = nearest < inSize ? nearest : inSize - 1;
         len = 1;
         k[0] = sum = 1;
      }
      /* Zero weights at the ends of a window are not taps. */
      while (len > 1 && k[len - 1] == 0) {
         len--;
      }
      int skip = 0;
      while (skip < len - 1 && k[skip] == 0) {
         skip++;
      }
      for (int j = skip; j < len; j++) {
         k[j - skip] = k[j] / sum;
      }
      lo += skip;
      len -= skip;
      los[i] = lo;
      lens[i] = len;
      n = len > n ? len : n;
   }
   /* Every position gets n taps, its window moved left where it would pass the end. */
   t->n = n;
   t->start.assign(count, 0);
   t->w.assign((size_t)count * n, 0);
   for (int i = 0; i < count; i++) {
      int start = los[i] + n > inSize ? inSize - n : los[i];
      t->start[i] = start;
      for (int j = 0; j < lens[i]; j++) {
         double q = ks[(size_t)i * most + j] * kOne;
         /* A window whose weights nearly cancel can't scale them past 16 bits. */
         q = q > 32767 ? 32767 : q < -32767 ? -32767 : q;
         t->w[(size_t)i * n + los[i] - start + j] = (int16_t)(q < 0 ? q - 0.5 : q + 0.5);
      }
   }
   return true;
}

inline uint32_t
Clip8(int32_t s)
{
   s >>= kBits;
   return s < 0 ? 0 : s > 255 ? 255 : (uint32_t)s;
}

/*
 * The horizontal weights laid out for the AVX2 pass. Output pixels go in blocks of eight;
 * within a block, step q (0 to 3) filters pixel q in the low 128-bit lane and pixel q + 4
 * in the high one, so that two packs leave the eight in order. Each step has one 256-bit
 * vector per pair of taps: the pair's two weights repeated for the four channels, in
 * each lane for its own pixel. Windows are read four pixels at a time (two for windows
 * of one or two taps), the weights past a window's end zero; only the leading pixels
 * whose reads stay inside the row, in whole blocks, take this pass.
 */
struct WideTaps {
   int groups = 0;   // 0: windows of two taps read as two pixels; else reads of four
   int pairs = 0;    // tap pairs per pixel
   int limit = 0;    // pixels [0, limit) take the AVX2 pass
   std::vector<int16_t> w;
};

/* ------------------------------------------------------------------ the two passes */

#ifdef PIXOPS_AVX2
bool
HaveAvx2()
{
   static const bool have = __builtin_cpu_supports("avx2");
   return have;
}

void
MakeWideTaps(const Taps &t, int cols, WideTaps *wt)
{
   const int groups = t.n <= 2 ? 0 : (t.n + 3) / 4;
   const int span = groups == 0 ? 2 : 4 * groups;
   int count = (int)t.start.size(), limit = 0;
   if (groups > 4 || cols < span) {
      return;
   }
   while (limit < count && t.start[limit] + span <= cols) {
      limit++;
   }
   limit &= ~7;
   wt->groups = groups;
   wt->pairs = groups == 0 ? 1 : 2 * groups;
   wt->limit = limit;
   wt->w.assign((size_t)limit * wt->pairs * 8, 0);
   int16_t *v = wt->w.data();
   for (int b = 0; b < limit; b += 8) {
      for (int q = 0; q < 4; q++) {
         for (int k = 0; k < wt->pairs; k++, v += 16) {
            for (int lane = 0; lane < 2; lane++) {
               const int i = b + q + 4 * lane;
               for (int j = 0; j < 2; j++) {
                  const int tap = 2 * k + j;
                  const int16_t x = tap < t.n ? t.w[(size_t)i * t.n + tap] : 0;
                  for (int c = 0; c < 4; c++) {
                     v[8 * lane + 2 * c + j] = x;
                  }
               }
            }
         }
      }
   }
}

/*
 * Pixels [0, wt.limit) of Rows rows at once, which share each window's start and weights:
 * the very sums of the loops below.
 */
template <int Groups, int Rows>
__attribute__((target("avx2"))) void
HorizontalAvx2(const uint32_t *const *in, uint32_t *const *out, const Taps &t,
               const WideTaps &wt)
{
   constexpr int kPairs = Groups == 0 ? 1 : 2 * Groups;
   const int8_t z = -1;
   // A lane's bytes p0..p3 (four channels each) as words: taps 0 and 1 of each channel
   // side by side, then taps 2 and 3.
   const __m256i pair0 = _mm256_setr_epi8(0, z, 4, z, 1, z, 5, z, 2, z, 6, z, 3, z, 7, z,
                                          0, z, 4, z, 1, z, 5, z, 2, z, 6, z, 3, z, 7, z);
   const __m256i pair1 = _mm256_setr_epi8(8, z, 12, z, 9, z, 13, z, 10, z, 14, z, 11, z,
                                          15, z, 8, z, 12, z, 9, z, 13, z, 10, z, 14, z,
                                          11, z, 15, z);
   const __m256i half = _mm256_set1_epi32(kHalf);
   const __m256i *w = (const __m256i *)wt.w.data();
   const int32_t *start = t.start.data();
   for (int b = 0; b < wt.limit; b += 8, start += 8) {
      __m256i r[Rows][4];
      for (int q = 0; q < 4; q++, w += kPairs) {
         const int sa = start[q], sb = start[q + 4];
         __m256i acc[Rows];
         for (int k = 0; k < Rows; k++) {
            acc[k] = half;
         }
         if (Groups == 0) {
            const __m256i w0 = _mm256_loadu_si256(w);
            for (int k = 0; k < Rows; k++) {
               __m256i px = _mm256_inserti128_si256(
                  _mm256_castsi128_si256(_mm_loadl_epi64((const __m128i *)(in[k] + sa))),
                  _mm_loadl_epi64((const __m128i *)(in[k] + sb)), 1);
               acc[k] = _mm256_add_epi32(acc[k],
                                         _mm256_madd_epi16(_mm256_shuffle_epi8(px, pair0), w0));
            }
         }
         for (int g = 0; g < Groups; g++) {
            const __m256i w0 = _mm256_loadu_si256(w + 2 * g);
            const __m256i w1 = _mm256_loadu_si256(w + 2 * g + 1);
            for (int k = 0; k < Rows; k++) {
               const uint32_t *pa = in[k] + sa + 4 * g, *pb = in[k] + sb + 4 * g;
               __m256i px = _mm256_inserti128_si256(
                  _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)pa)),
                  _mm_loadu_si128((const __m128i *)pb), 1);
               acc[k] = _mm256_add_epi32(acc[k],
                                         _mm256_madd_epi16(_mm256_shuffle_epi8(px, pair0), w0));
               acc[k] = _mm256_add_epi32(acc[k],
                                         _mm256_madd_epi16(_mm256_shuffle_epi8(px, pair1), w1));
            }
         }
         for (int k = 0; k < Rows; k++) {
            r[k][q] = _mm256_srai_epi32(acc[k], kBits);
         }
      }
      for (int k = 0; k < Rows; k++) {
         __m256i lo = _mm256_packs_epi32(r[k][0], r[k][1]);
         __m256i hi = _mm256_packs_epi32(r[k][2], r[k][3]);
         _mm256_storeu_si256((__m256i *)(out[k] + b), _mm256_packus_epi16(lo, hi));
      }
   }
}

template <int Rows>
int
HorizontalWide(const uint32_t *const *in, uint32_t *const *out, const Taps &t,
               const WideTaps &wt)
{
   switch (wt.groups) {
   case 0: HorizontalAvx2<0, Rows>(in, out, t, wt); break;
   case 1: HorizontalAvx2<1, Rows>(in, out, t, wt); break;
   case 2: HorizontalAvx2<2, Rows>(in, out, t, wt); break;
   case 3: HorizontalAvx2<3, Rows>(in, out, t, wt); break;
   case 4: HorizontalAvx2<4, Rows>(in, out, t, wt); break;
   default: return 0;
   }
   return wt.limit;
}
#endif

#ifdef PIXOPS_SSE2
/* The sum of N taps of one output pixel, four channels in 32-bit lanes. */
template <int N>
inline __m128i
TapSum(const uint32_t *p, const int16_t *w)
{
   const __m128i zero = _mm_setzero_si128();
   __m128i acc = _mm_set1_epi32(kHalf);
   int j = 0;
   for (; j + 2 <= N; j += 2) {
      __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(p + j)), zero);
      __m128i pair = _mm_unpacklo_epi16(px, _mm_srli_si128(px, 8));
      __m128i ww = _mm_set1_epi32((int32_t)((uint32_t)(uint16_t)w[j + 1] << 16 |
                                            (uint16_t)w[j]));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(pair, ww));
   }
   if (N % 2) {
      __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128((int32_t)p[N - 1]), zero);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(px, zero),
                                              _mm_set1_epi32((uint16_t)w[N - 1])));
   }
   return _mm_srai_epi32(acc, kBits);
}

/* Two output pixels a step for a window of N taps known at compile time. */
template <int N>
int
HorizontalN(const uint32_t *in, uint32_t *out, int i, int count, const Taps &t)
{
   for (; i + 2 <= count; i += 2) {
      __m128i a = TapSum<N>(in + t.start[i], &t.w[(size_t)i * N]);
      __m128i b = TapSum<N>(in + t.start[i + 1], &t.w[(size_t)(i + 1) * N]);
      __m128i packed = _mm_packs_epi32(a, b);
      _mm_storel_epi64((__m128i *)(out + i), _mm_packus_epi16(packed, packed));
   }
   return i;
}
#endif

/* Pixels [i, count) of one source row (widened to 0xAARRGGBB) filtered horizontally. */
void
HorizontalFrom(const uint32_t *in, uint32_t *out, int i, int count, const Taps &t)
{
   const int n = t.n;
#ifdef PIXOPS_SSE2
   switch (n) {
   case 1: i = HorizontalN<1>(in, out, i, count, t); break;
   case 2: i = HorizontalN<2>(in, out, i, count, t); break;
   case 3: i = HorizontalN<3>(in, out, i, count, t); break;
   case 4: i = HorizontalN<4>(in, out, i, count, t); break;
   case 5: i = HorizontalN<5>(in, out, i, count, t); break;
   case 6: i = HorizontalN<6>(in, out, i, count, t); break;
   default: break;
   }
   const __m128i zero = _mm_setzero_si128();
   for (; i < count; i++) {
      const uint32_t *p = in + t.start[i];
      const int16_t *w = &t.w[(size_t)i * n];
      __m128i acc = _mm_set1_epi32(kHalf);
      int j = 0;
      for (; j + 2 <= n; j += 2) {
         __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(p + j)), zero);
         // px: a0 channels in the low four lanes, a1 in the high four.
         __m128i pair = _mm_unpacklo_epi16(px, _mm_srli_si128(px, 8));
         __m128i ww = _mm_set1_epi32((int32_t)((uint32_t)(uint16_t)w[j + 1] << 16 |
                                               (uint16_t)w[j]));
         acc = _mm_add_epi32(acc, _mm_madd_epi16(pair, ww));
      }
      if (j < n) {
         __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128((int32_t)p[j]), zero);
         __m128i pair = _mm_unpacklo_epi16(px, zero);
         __m128i ww = _mm_set1_epi32((uint16_t)w[j]);
         acc = _mm_add_epi32(acc, _mm_madd_epi16(pair, ww));
      }
      acc = _mm_srai_epi32(acc, kBits);
      acc = _mm_packs_epi32(acc, acc);
      out[i] = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(acc, acc));
   }
#endif
   for (; i < count; i++) {
      const uint32_t *p = in + t.start[i];
      const int16_t *w = &t.w[(size_t)i * n];
      int32_t s[4] = {kHalf, kHalf, kHalf, kHalf};
      for (int j = 0; j < n; j++) {
         for (int c = 0; c < 4; c++) {
            s[c] += (int32_t)((p[j] >> (8 * c)) & 0xFF) * w[j];
         }
      }
      out[i] = Clip8(s[0]) | Clip8(s[1]) << 8 | Clip8(s[2]) << 16 | Clip8(s[3]) << 24;
   }
}

/* rows (1 or 2) source rows filtered horizontally, the second sharing the first's loads
 * of window starts and weights. */
void
Horizontal(const uint32_t *const *in, uint32_t *const *out, int rows, int count,
           const Taps &t, const WideTaps *wide)
{
   int i = 0;
#ifdef PIXOPS_AVX2
   if (wide) {
      i = rows == 2 ? HorizontalWide<2>(in, out, t, *wide) : HorizontalWide<1>(in, out, t, *wide);
   }
#endif
   for (int k = 0; k < rows; k++) {
      HorizontalFrom(in[k], out[k], i, count, t);
   }
}

#ifdef PIXOPS_AVX2
/*
 * The vertical pass eight pixels a step where AVX2 is there: the SSE2 step below in both
 * 128-bit lanes at once (every unpack and pack stays inside its lane, so each lane's four
 * pixels come out in place), the very same sums. Returns the pixels done.
 */
__attribute__((target("avx2"))) int
VerticalAvx2(const uint32_t *const *rows, const int16_t *w, int n, uint32_t *out, int count)
{
   const __m256i zero = _mm256_setzero_si256();
   int i = 0;
   for (; i + 8 <= count; i += 8) {
      __m256i lo = _mm256_set1_epi32(kHalf), hi = lo, lo2 = lo, hi2 = lo;
      int j = 0;
      for (; j + 2 <= n; j += 2) {
         __m256i a = _mm256_loadu_si256((const __m256i *)(rows[j] + i));
         __m256i b = _mm256_loadu_si256((const __m256i *)(rows[j + 1] + i));
         __m256i ww = _mm256_set1_epi32((int32_t)((uint32_t)(uint16_t)w[j + 1] << 16 |
                                                  (uint16_t)w[j]));
         __m256i a0 = _mm256_unpacklo_epi8(a, zero), a1 = _mm256_unpackhi_epi8(a, zero);
         __m256i b0 = _mm256_unpacklo_epi8(b, zero), b1 = _mm256_unpackhi_epi8(b, zero);
         lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), ww));
         hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), ww));
         lo2 = _mm256_add_epi32(lo2, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), ww));
         hi2 = _mm256_add_epi32(hi2, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), ww));
      }
      if (j < n) {
         __m256i a = _mm256_loadu_si256((const __m256i *)(rows[j] + i));
         __m256i ww = _mm256_set1_epi32((uint16_t)w[j]);
         __m256i a0 = _mm256_unpacklo_epi8(a, zero), a1 = _mm256_unpackhi_epi8(a, zero);
         lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, zero), ww));
         hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, zero), ww));
         lo2 = _mm256_add_epi32(lo2, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, zero), ww));
         hi2 = _mm256_add_epi32(hi2, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, zero), ww));
      }
      __m256i p0 = _mm256_packs_epi32(_mm256_srai_epi32(lo, kBits), _mm256_srai_epi32(hi, kBits));
      __m256i p1 =
         _mm256_packs_epi32(_mm256_srai_epi32(lo2, kBits), _mm256_srai_epi32(hi2, kBits));
      _mm256_storeu_si256((__m256i *)(out + i), _mm256_packus_epi16(p0, p1));
   }
   return i;
}

#endif

#ifdef PIXOPS_AVX2
/*
 * The same for windows of up to four rows, with the row pointers and weight pairs held in
 * registers; each pair of rows is interleaved byte by byte first, so one unpack with zero
 * gives the word pairs the multiply-add takes.
 */
template <int N>
__attribute__((target("avx2"))) int
VerticalAvx2N(const uint32_t *const *rows, const int16_t *w, uint32_t *out, int count)
{
   constexpr int kPairs = (N + 1) / 2;
   const __m256i zero = _mm256_setzero_si256(), half = _mm256_set1_epi32(kHalf);
   const uint32_t *r[2 * kPairs];
   __m256i ww[kPairs];
   for (int k = 0; k < kPairs; k++) {
      r[2 * k] = rows[2 * k];
      r[2 * k + 1] = 2 * k + 1 < N ? rows[2 * k + 1] : nullptr;
      uint16_t w1 = 2 * k + 1 < N ? (uint16_t)w[2 * k + 1] : 0;
      ww[k] = _mm256_set1_epi32((int32_t)((uint32_t)w1 << 16 | (uint16_t)w[2 * k]));
   }
   int i = 0;
   for (; i + 8 <= count; i += 8) {
      __m256i lo = half, hi = half, lo2 = half, hi2 = half;
      for (int k = 0; k < kPairs; k++) {
         __m256i a = _mm256_loadu_si256((const __m256i *)(r[2 * k] + i));
         __m256i b = 2 * k + 1 < N ? _mm256_loadu_si256((const __m256i *)(r[2 * k + 1] + i))
                                   : zero;
         __m256i x0 = _mm256_unpacklo_epi8(a, b), x1 = _mm256_unpackhi_epi8(a, b);
         lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi8(x0, zero), ww[k]));
         hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi8(x0, zero), ww[k]));
         lo2 = _mm256_add_epi32(lo2, _mm256_madd_epi16(_mm256_unpacklo_epi8(x1, zero), ww[k]));
         hi2 = _mm256_add_epi32(hi2, _mm256_madd_epi16(_mm256_unpackhi_epi8(x1, zero), ww[k]));
      }
      __m256i p0 = _mm256_packs_epi32(_mm256_srai_epi32(lo, kBits), _mm256_srai_epi32(hi, kBits));
      __m256i p1 =
         _mm256_packs_epi32(_mm256_srai_epi32(lo2, kBits), _mm256_srai_epi32(hi2, kBits));
      _mm256_storeu_si256((__m256i *)(out + i), _mm256_packus_epi16(p0, p1));
   }
   return i;
}
#endif

/* n filtered rows combined with n weights into count pixels. */
void
Vertical(const uint32_t *const *rows, const int16_t *w, int n, uint32_t *out, int count)
{
   int i = 0;
#ifdef PIXOPS_AVX2
   if (HaveAvx2()) {
      switch (n) {
      case 1: i = VerticalAvx2N<1>(rows, w, out, count); break;
      case 2: i = VerticalAvx2N<2>(rows, w, out, count); break;
      case 3: i = VerticalAvx2N<3>(rows, w, out, count); break;
      case 4: i = VerticalAvx2N<4>(rows, w, out, count); break;
      default: i = VerticalAvx2(rows, w, n, out, count); break;
      }
   }
#endif
#ifdef PIXOPS_SSE2
   const __m128i zero = _mm_setzero_si128();
   for (; i + 4 <= count; i += 4) {
      __m128i lo = _mm_set1_epi32(kHalf), hi = lo, lo2 = lo, hi2 = lo;
      int j = 0;
      for (; j + 2 <= n; j += 2) {
         __m128i a = _mm_loadu_si128((const __m128i *)(rows[j] + i));
         __m128i b = _mm_loadu_si128((const __m128i *)(rows[j + 1] + i));
         __m128i ww = _mm_set1_epi32((int32_t)((uint32_t)(uint16_t)w[j + 1] << 16 |
                                               (uint16_t)w[j]));
         __m128i a0 = _mm_unpacklo_epi8(a, zero), a1 = _mm_unpackhi_epi8(a, zero);
         __m128i b0 = _mm_unpacklo_epi8(b, zero), b1 = _mm_unpackhi_epi8(b, zero);
         lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a0, b0), ww));
         hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a0, b0), ww));
         lo2 = _mm_add_epi32(lo2, _mm_madd_epi16(_mm_unpacklo_epi16(a1, b1), ww));
         hi2 = _mm_add_epi32(hi2, _mm_madd_epi16(_mm_unpackhi_epi16(a1, b1), ww));
      }
      if (j < n) {
         __m128i a = _mm_loadu_si128((const __m128i *)(rows[j] + i));
         __m128i ww = _mm_set1_epi32((uint16_t)w[j]);
         __m128i a0 = _mm_unpacklo_epi8(a, zero), a1 = _mm_unpackhi_epi8(a, zero);
         lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a0, zero), ww));
         hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a0, zero), ww));
         lo2 = _mm_add_epi32(lo2, _mm_madd_epi16(_mm_unpacklo_epi16(a1, zero), ww));
         hi2 = _mm_add_epi32(hi2, _mm_madd_epi16(_mm_unpackhi_epi16(a1, zero), ww));
      }
      __m128i p0 = _mm_packs_epi32(_mm_srai_epi32(lo, kBits), _mm_srai_epi32(hi, kBits));
      __m128i p1 = _mm_packs_epi32(_mm_srai_epi32(lo2, kBits), _mm_srai_epi32(hi2, kBits));
      _mm_storeu_si128((__m128i *)(out + i), _mm_packus_epi16(p0, p1));
   }
#endif
   for (; i < count; i++) {
      int32_t s[4] = {kHalf, kHalf, kHalf, kHalf};
      for (int j = 0; j < n; j++) {
         uint32_t v = rows[j][i];
         for (int c = 0; c < 4; c++) {
            s[c] += (int32_t)((v >> (8 * c)) & 0xFF) * w[j];
         }
      }
      out[i] = Clip8(s[0]) | Clip8(s[1]) << 8 | Clip8(s[2]) << 16 | Clip8(s[3]) << 24;
   }
}

/* ------------------------------------------------------------------ a request */

struct Request {
   uint8_t *dst;
   int x1, y1, x2, y2;
   long dstPitch;
   Layout dl;
   bool dstAlpha;
   const uint8_t *src;
   int sw, sh;
   long srcPitch;
   Layout sl;
   const uint32_t *palette;
   bool srcAlpha;
   double sx, sy;
};

inline int
NearestIndex(int d, double factor, int inSize)
{
   double s = floor((d + 0.5) / factor);
   return s < 0 ? 0 : s >= inSize ? inSize - 1 : (int)s;
}

/* A widened, filtered pixel as the destination stores it. */
inline uint32_t
Out(uint32_t v, const Request &r)
{
   if (r.dl.depth == 32) {
      if (r.dstAlpha) {
         uint32_t a = v >> 24;
         if (!r.srcAlpha) {
            return v | 0xFF000000u;
         }
         /* Premultiplied: a colour above its alpha (bicubic's overshoot) is cut. */
         uint32_t c0 = v & 0xFF, c1 = (v >> 8) & 0xFF, c2 = (v >> 16) & 0xFF;
         return a << 24 | (c2 > a ? a : c2) << 16 | (c1 > a ? a : c1) << 8 |
                (c0 > a ? a : c0);
      }
      return r.srcAlpha ? v & 0xFFFFFF : v;
   }
   return Narrow(v, r.dl);
}

#ifdef PIXOPS_AVX2
/*
 * Enlarging 16-bit rows: eight destination pixels whose sources lie within eight
 * neighbouring pixels come from one 16-byte load and a byte shuffle. The shuffles
 * depend only on the columns, so they are made once for all rows; a group whose
 * sources spread wider, or that would read past the row, keeps the plain loop.
 */
struct Gather16 {
   std::vector<uint8_t> masks;   /* 16 bytes a group of eight */
   std::vector<int32_t> base;    /* a group's first source pixel, -1: the plain loop */
};

void
MakeGather16(const std::vector<int32_t> &xs, int w, int sw, Gather16 *g)
{
   const int groups = w / 8;
   g->masks.assign((size_t)groups * 16, 0);
   g->base.assign((size_t)groups, -1);
   for (int k = 0; k < groups; k++) {
      const int32_t b = xs[(size_t)k * 8];
      bool ok = b >= 0 && b + 8 <= sw;
      for (int j = 0; j < 8 && ok; j++) {
         const int32_t d = xs[(size_t)k * 8 + j] - b;
         ok = d >= 0 && d < 8;
         g->masks[(size_t)k * 16 + 2 * j] = (uint8_t)(2 * d);
         g->masks[(size_t)k * 16 + 2 * j + 1] = (uint8_t)(2 * d + 1);
      }
      if (ok) {
         g->base[(size_t)k] = b;
      }
   }
}

__attribute__((target("avx2"))) void
Gather16Row(const uint8_t *s, uint8_t *d, const int32_t *ix, int w, const Gather16 &g)
{
   typedef uint16_t U16 __attribute__((aligned(1), may_alias));
   const U16 *sp = (const U16 *)s;
   U16 *dp = (U16 *)d;
   const int groups = w / 8;
   for (int k = 0; k < groups; k++) {
      if (g.base[(size_t)k] >= 0) {
         __m128i v = _mm_loadu_si128((const __m128i *)(sp + g.base[(size_t)k]));
         __m128i m = _mm_loadu_si128((const __m128i *)(g.masks.data() + (size_t)k * 16));
         _mm_storeu_si128((__m128i *)(dp + (size_t)k * 8), _mm_shuffle_epi8(v, m));
      } else {
         for (int j = k * 8; j < k * 8 + 8; j++) {
            dp[j] = sp[ix[j]];
         }
      }
   }
   for (int j = groups * 8; j < w; j++) {
      dp[j] = sp[ix[j]];
   }
}
#endif

void
Nearest(const Request &r)
{
   const int w = r.x2 - r.x1;
   std::vector<int32_t> xs(w);
   for (int i = 0; i < w; i++) {
      xs[i] = NearestIndex(r.x1 + i, r.sx, r.sw);
   }
   /* Indices stay indices; the same layout copies; anything else converts. */
   /* Whole shrink factors read the source at a constant step. */
   int32_t step = w > 1 ? xs[1] - xs[0] : 1;
   for (int i = 1; i < w && step > 0; i++) {
      if (xs[i] - xs[i - 1] != step) {
         step = 0;
      }
   }
   const bool raw = (r.sl.palette && r.dl.depth == 8 && r.dl.bytes == 1) ||
                    (!r.sl.palette && r.sl.depth == r.dl.depth && r.sl.bytes == r.dl.bytes &&
                     !(r.dl.depth == 32 && (r.dstAlpha || r.srcAlpha)));
#ifdef PIXOPS_AVX2
   Gather16 gather;
   const bool gather16 = raw && r.dl.bytes == 2 && step <= 0 && w >= 8 && HaveAvx2();
   if (gather16) {
      MakeGather16(xs, w, r.sw, &gather);
   }
#endif
   int lastRow = -1;
   for (int y = r.y1; y < r.y2; y++) {
      int row = NearestIndex(y, r.sy, r.sh);
      const uint8_t *s = r.src + (long)row * r.srcPitch;
      uint8_t *d = r.dst + (long)(y - r.y1) * r.dstPitch;
      if (row == lastRow) {
         /* Enlarged: this row repeats the one above it. */
         memcpy(d, d - r.dstPitch, (size_t)w * r.dl.bytes);
         continue;
      }
      lastRow = row;
      if (raw) {
         switch (r.dl.bytes) {
         case 4: {
            typedef uint32_t U32 __attribute__((aligned(1), may_alias));
            const U32 *sp = (const U32 *)s;
            U32 *dp = (U32 *)d;
            const int32_t *ix = xs.data();
            if (step > 0) {
               const U32 *p = sp + ix[0];
               int i = 0;
#ifdef PIXOPS_SSE2
               /* Halving: every other pixel, four a step, never reading past the row. */
               for (; step == 2 && i + 4 <= w && ix[0] + 2 * i + 8 <= r.sw; i += 4) {
                  __m128 a = _mm_castsi128_ps(_mm_loadu_si128((const __m128i *)(p + 2 * i)));
                  __m128 c = _mm_castsi128_ps(_mm_loadu_si128((const __m128i *)(p + 2 * i + 4)));
                  _mm_storeu_si128((__m128i *)(dp + i),
                                   _mm_castps_si128(_mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0))));
               }
#endif
               for (p += (long)i * step; i < w; i++, p += step) {
                  dp[i] = *p;
               }
               break;
            }
            for (int i = 0; i < w; i++) {
               dp[i] = sp[ix[i]];
            }
            break;
         }
         case 2: {
            typedef uint16_t U16 __attribute__((aligned(1), may_alias));
            const U16 *sp = (const U16 *)s;
            U16 *dp = (U16 *)d;
            const int32_t *ix = xs.data();
            if (step > 0) {
               const U16 *p = sp + ix[0];
               int i = 0;
#ifdef PIXOPS_SSE2
               /* Halving: the low half of each pair, eight a step, within the row. */
               for (; step == 2 && i + 8 <= w && ix[0] + 2 * i + 16 <= r.sw; i += 8) {
                  __m128i a = _mm_loadu_si128((const __m128i *)(p + 2 * i));
                  __m128i c = _mm_loadu_si128((const __m128i *)(p + 2 * i + 8));
                  a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
                  c = _mm_srai_epi32(_mm_slli_epi32(c, 16), 16);
                  _mm_storeu_si128((__m128i *)(dp + i), _mm_packs_epi32(a, c));
               }
#endif
               for (p += (long)i * step; i < w; i++, p += step) {
                  dp[i] = *p;
               }
               break;
            }
#ifdef PIXOPS_AVX2
            if (gather16) {
               Gather16Row(s, d, ix, w, gather);
               break;
            }
#endif
            for (int i = 0; i < w; i++) {
               dp[i] = sp[ix[i]];
            }
            break;
         }
         case 1:
            for (int i = 0; i < w; i++) {
               d[i] = s[xs[i]];
            }
            break;
         default:
            for (int i = 0; i < w; i++) {
               memcpy(d + 3 * i, s + 3 * (long)xs[i], 3);
            }
            break;
         }
         continue;
      }
      for (int i = 0; i < w; i++) {
         uint32_t v = Widen(LoadPixel(s + (long)xs[i] * r.sl.bytes, r.sl.bytes), r.sl,
                            r.palette);
         StorePixel(d + (long)i * r.dl.bytes, r.dl.bytes, Out(v, r));
      }
   }
}

int
Filtered(const Request &r, int mode)
{
   const int w = r.x2 - r.x1, h = r.y2 - r.y1;
   Taps tx, ty;
   if (!MakeTaps(mode, r.sx, r.sw, r.x1, r.x2, &tx) ||
       !MakeTaps(mode, r.sy, r.sh, r.y1, r.y2, &ty)) {
      return 1;
   }
   /* The source columns this area reads. */
   const int col0 = tx.start[0], cols = tx.start[w - 1] + tx.n - col0;
   for (auto &s : tx.start) {
      s -= col0;
   }
   const WideTaps *wide = nullptr;
   WideTaps wideTaps;
#ifdef PIXOPS_AVX2
   if (HaveAvx2()) {
      MakeWideTaps(tx, cols, &wideTaps);
      wide = wideTaps.limit ? &wideTaps : nullptr;
   }
#endif
   /*
    * Filtered rows live in a ring of n slots: windows only move down, so the n rows of
    * one window sit in distinct slots and each source row is filtered once. The rows a
    * window adds are filtered two at a time where it adds more than one.
    */
   std::vector<uint32_t> widened(2 * ((size_t)cols + 4)), ring((size_t)ty.n * w + 4);
   std::vector<int32_t> slotRow(ty.n, -1);
   auto sourceRow = [&](int row, int k) -> const uint32_t * {
      const uint8_t *s = r.src + (long)row * r.srcPitch + (long)col0 * r.sl.bytes;
      uint32_t *buf = &widened[(size_t)k * (cols + 4)];
      if (r.sl.bytes == 4 && !r.sl.palette && (uintptr_t)s % 4 == 0) {
         return (const uint32_t *)s;   // aligned 32-bit rows are read in place
      }
      if (r.sl.bytes == 4 && !r.sl.palette) {
         memcpy(buf, s, (size_t)cols * 4);
      } else if (r.sl.bytes == 2) {
         const uint32_t *table = r.sl.depth == 15 ? WideTable<15>() : WideTable<16>();
         for (int x = 0; x < cols; x++) {
            uint16_t v;
            memcpy(&v, s + 2 * (long)x, 2);
            buf[x] = table[v];
         }
      } else {
         for (int x = 0; x < cols; x++) {
            buf[x] = Widen(LoadPixel(s + (long)x * r.sl.bytes, r.sl.bytes), r.sl, r.palette);
         }
      }
      return buf;
   };
   /* rowPtr[j] becomes row first + j's slot; rows not yet in their slots are filtered. */
   std::vector<uint32_t *> rowPtr(ty.n);
   auto fillWindow = [&](int first) {
      int pending[2], count = 0;
      int slot = first % ty.n;
      for (int j = 0; j <= ty.n; j++) {
         const int row = first + j;
         if (j < ty.n) {
            rowPtr[j] = &ring[(size_t)slot * w];
            if (slotRow[slot] != row) {
               slotRow[slot] = row;
               pending[count++] = j;
            }
            slot = slot + 1 == ty.n ? 0 : slot + 1;
         }
         if (count == 2 || (j == ty.n && count)) {
            const uint32_t *in[2];
            uint32_t *out[2];
            for (int k = 0; k < count; k++) {
               in[k] = sourceRow(first + pending[k], k);
               out[k] = rowPtr[pending[k]];
            }
            Horizontal(in, out, count, w, tx, wide);
            count = 0;
         }
      }
   };
   std::vector<uint32_t> line((size_t)w + 4);
   for (int y = 0; y < h; y++) {
      fillWindow(ty.start[y]);
      uint8_t *d = r.dst + (long)y * r.dstPitch;
      uint32_t *target = r.dl.depth == 32 && !r.dstAlpha && !r.srcAlpha ? nullptr
                                                                         : line.data();
      if (target == nullptr) {
         /* 32 bits in and out with no alpha to mend: straight into the destination. */
         if ((uintptr_t)d % 4 == 0) {
            Vertical(rowPtr.data(), &ty.w[(size_t)y * ty.n], ty.n, (uint32_t *)d, w);
            continue;
         }
         Vertical(rowPtr.data(), &ty.w[(size_t)y * ty.n], ty.n, line.data(), w);
         memcpy(d, line.data(), (size_t)w * 4);
         continue;
      }
      Vertical(rowPtr.data(), &ty.w[(size_t)y * ty.n], ty.n, target, w);
      if (r.dl.depth == 16) {
         for (int i = 0; i < w; i++) {
            uint32_t v = target[i];
            uint16_t o = ((v >> 8) & 0xF800) | ((v >> 5) & 0x7E0) | ((v >> 3) & 0x1F);
            memcpy(d + 2 * (long)i, &o, 2);
         }
         continue;
      }
      for (int i = 0; i < w; i++) {
         StorePixel(d + (long)i * r.dl.bytes, r.dl.bytes, Out(target[i], r));
      }
   }
   return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t
PIXOPS_ENTRY(uint8_t *dst, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t dstPitch,
             int32_t dstBytes, int32_t dstDepth, int32_t dstHasAlpha, const uint8_t *src,
             int32_t srcWidth, int32_t srcHeight, int32_t srcPitch, int32_t srcBytes,
             int32_t srcDepth, const uint32_t *srcPalette, int32_t srcHasAlpha,
             double scaleX, double scaleY, int32_t mode)
{
   Request r;
   if (dst == nullptr || src == nullptr || srcWidth <= 0 || srcHeight <= 0 ||
       x1 < 0 || y1 < 0 || x2 <= x1 || y2 <= y1 || mode < 0 || mode > 3 ||
       !(scaleX > 0) || !(scaleY > 0) || !isfinite(scaleX) || !isfinite(scaleY) ||
       !SourceLayout(srcBytes, srcDepth, srcPalette, &r.sl) ||
       !DestLayout(dstBytes, dstDepth, &r.dl)) {
      return 1;
   }
   /* Pitches at least a row wide; the filtered modes' buffers stay bounded. */
   if ((long)srcPitch < (long)srcWidth * srcBytes || (long)dstPitch < (long)(x2 - x1) * dstBytes ||
       (double)(x2 - x1) > 65536.0 || (double)(y2 - y1) > 65536.0 ||
       1.0 / scaleX > 65536.0 || 1.0 / scaleY > 65536.0 || x2 / scaleX > 1073741824.0 ||
       y2 / scaleY > 1073741824.0) {
      return 1;
   }
   r.dst = dst;
   r.x1 = x1; r.y1 = y1; r.x2 = x2; r.y2 = y2;
   r.dstPitch = dstPitch;
   r.dstAlpha = dstHasAlpha != 0 && r.dl.depth == 32;
   r.src = src;
   r.sw = srcWidth;
   r.sh = srcHeight;
   r.srcPitch = srcPitch;
   r.palette = srcPalette;
   r.srcAlpha = srcHasAlpha != 0 && r.sl.depth == 32 && !r.sl.palette;
   r.sx = scaleX;
   r.sy = scaleY;
   if (mode == NEAREST || (r.sl.palette && r.dl.depth == 8)) {
      Nearest(r);
      return 0;
   }
   return Filtered(r, mode);
}
