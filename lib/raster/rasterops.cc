/*
 * Fills, copies, raster-operation fills and copies, and 1-bit bitmap expansion over
 * frame buffers in ordinary memory, with the pixel-layout queries beside them.
 *
 * Every inner loop is instantiated per pixel size and per raster operation, so that
 * the per-pixel work carries no switch.
 */
#define ZV_SOURCE_FILE "lib/raster/rasterops"

#include "raster.h"
#include "rasterInt.h"

#include "log.h"
#include "vm_assert.h"

#include <string.h>
#include <wchar.h>

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
// Selects the SSE2 loops in FillPattern, the streaming stores in WideCopyRow and the fence in
// Raster_CopyRect; without it the same bytes are written by plain C loops and memcpy.
#define RASTER_HAVE_STREAM 1
#endif

extern "C" {
// While this is zero, Raster_CopyRect does every copy with memcpy or memmove. A nonzero value lets
// large copies without overlap go through WideCopyRow.
int rasterops_mmx = 0;
}

namespace {

// R is itself the truth table of the operation: bit 0 is the result for s=1 d=1, bit 1 for s=1
// d=0, bit 2 for s=0 d=1 and bit 3 for s=0 d=0. For example 6 is binary 0110, true where the bits
// differ, so it is s ^ d. It follows that 15 - R is the complement of R.
template <int R>
inline uint32
Rop(uint32 s, uint32 d)
{
   switch (R) {   // resolved at compile time
   case 0: return 0;
   case 1: return s & d;
   case 2: return s & ~d;
   case 3: return s;
   case 4: return ~s & d;
   case 5: return d;
   case 6: return s ^ d;
   case 7: return s | d;
   case 8: return ~(s | d);
   case 9: return ~s ^ d;
   case 10: return ~d;
   case 11: return s | ~d;
   case 12: return ~s;
   case 13: return ~s | d;
   case 14: return ~(s & d);
   default: return ~0u;
   }
}

// The callers go straight on after this call, so they rely on Panic not returning; a bpp of 0
// would otherwise reach the tables as index bpp - 1.
void
UnsupportedDepth(int line)
{
   Warning("Raster: Unsupported frame buffer depth\n");
   Panic("NOT_IMPLEMENTED %s:%d\n", ZV_SOURCE_FILE, line);
}

/* ---- fills ---- */

/* Stores a repeating 4-byte pattern over n bytes: memset when its bytes are all equal. */
void
FillPattern(uint8 *p, size_t n, uint32 pattern)
{
   if (pattern == (pattern & 0xFF) * 0x01010101u) {
      memset(p, (int)(pattern & 0xFF), n);
      return;
   }
   // wmemset needs a pointer aligned for wchar_t, and matches the pattern only where wchar_t has 4
   // bytes. It writes whole groups of four, which leaves at most 3 bytes for the last loop, and
   // the loops in between then do nothing.
   if ((uintptr_t)p % sizeof(wchar_t) == 0 && sizeof(wchar_t) == 4) {
      /* The C library's wide fill is the 4-byte memset, with its widest stores. */
      wmemset((wchar_t *)p, (wchar_t)pattern, n / 4);
      p += n & ~(size_t)3;
      n &= 3;
   }
#ifdef RASTER_HAVE_STREAM
   // The full length arrives here when the start is not 4-byte aligned, as with a 16-bit row that
   // begins on an odd pixel, hence the unaligned stores.
   const __m128i v = _mm_set1_epi32((int)pattern);
   for (; n >= 64; n -= 64, p += 64) {
      _mm_storeu_si128((__m128i *)p, v);
      _mm_storeu_si128((__m128i *)(p + 16), v);
      _mm_storeu_si128((__m128i *)(p + 32), v);
      _mm_storeu_si128((__m128i *)(p + 48), v);
   }
   for (; n >= 16; n -= 16, p += 16) {
      _mm_storeu_si128((__m128i *)p, v);
   }
#endif
   for (; n >= 4; n -= 4, p += 4) {
      *(RasterU32 *)p = pattern;
   }
   // All the stores above advance by multiples of 4, so the tail starts at the lowest byte of the
   // pattern. A 16-bit pixel 0x1234 with w = 3 gives n = 6: four bytes from the pattern
   // 0x12341234, then 0x34 and 0x12, which is the third pixel.
   for (uint32 k = 0; n > 0; n--, k++) {
      *p++ = (uint8)(pattern >> (8 * k));
   }
}

template <int B>
void
FillRows(uint8 *row, size_t step, uint32 pixel, uint32 w, uint32 h)
{
   for (uint32 y = 0; y < h; y++, row += step) {
      if constexpr (B == 1) {
         memset(row, (uint8)pixel, w);
      } else if constexpr (B == 2) {
         // Puts the pixel in both halves, so 0xF800 becomes 0xF800F800. The mask drops stray high
         // bits that would otherwise spill into the upper copy.
         FillPattern(row, (size_t)w * 2, (pixel & 0xFFFF) * 0x10001u);
      } else if constexpr (B == 3) {
         // A 3-byte pixel does not repeat evenly in a 4-byte pattern, so it is written byte by
         // byte, lowest byte first.
         uint8 b0 = (uint8)pixel, b1 = (uint8)(pixel >> 8), b2 = (uint8)(pixel >> 16);
         uint8 *p = row;
         for (uint32 x = 0; x < w; x++, p += 3) {
            p[0] = b0;
            p[1] = b1;
            p[2] = b2;
         }
      } else {
         FillPattern(row, (size_t)w * 4, pixel);
      }
   }
}

typedef void (*RopFillFn)(uint8 *row, size_t step, uint32 pixel, uint32 w, uint32 h);

template <int B, int R>
void
RopFillRows(uint8 *row, size_t step, uint32 pixel, uint32 w, uint32 h)
{
   for (uint32 y = 0; y < h; y++, row += step) {
      uint8 *p = row;
      for (uint32 x = 0; x < w; x++, p += B) {
         // Operations 0, 3, 12 and 15 do not depend on the destination, so the read from the frame
         // buffer is left out and the 0 has no effect on the result.
         uint32 d = (R == 0 || R == 3 || R == 12 || R == 15) ? 0 : Load<B>(p);
         Store<B>(p, Rop<R>(pixel, d));
      }
   }
}

/* ---- raster-operation copies ---- */

typedef void (*RopCopyFn)(uint8 *d, ptrdiff_t dStep, const uint8 *s, ptrdiff_t sStep,
                          ptrdiff_t pixStep, uint32 w, uint32 h);

// The steps are signed, so the caller chooses the direction of both rows and pixels. Each source
// pixel is loaded before its destination is stored, but an overlapping copy comes out right only
// if the walk reaches source pixels before they are overwritten.
template <int B, int R>
void
RopCopyRows(uint8 *d, ptrdiff_t dStep, const uint8 *s, ptrdiff_t sStep,
            ptrdiff_t pixStep, uint32 w, uint32 h)
{
   for (uint32 y = 0; y < h; y++, d += dStep, s += sStep) {
      uint8 *dp = d;
      const uint8 *sp = s;
      for (uint32 x = 0; x < w; x++, dp += pixStep, sp += pixStep) {
         uint32 dv = (R == 0 || R == 3 || R == 12 || R == 15) ? 0 : Load<B>(dp);
         Store<B>(dp, Rop<R>(Load<B>(sp), dv));
      }
   }
}

template <int B, int... R>
constexpr RopFillFn kRopFill[] = {&RopFillRows<B, R>...};
template <int B, int... R>
constexpr RopCopyFn kRopCopy[] = {&RopCopyRows<B, R>...};

// Must stay in ascending order without gaps, because the position in the list becomes the table
// index and has to equal the operation number.
#define RASTER_ROPS 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
// Indexed by bytes per pixel minus 1, then by operation; both must be range checked before the
// lookup.
const RopFillFn *const ropFillTable[4] = {
   kRopFill<1, RASTER_ROPS>, kRopFill<2, RASTER_ROPS>,
   kRopFill<3, RASTER_ROPS>, kRopFill<4, RASTER_ROPS>,
};
const RopCopyFn *const ropCopyTable[4] = {
   kRopCopy<1, RASTER_ROPS>, kRopCopy<2, RASTER_ROPS>,
   kRopCopy<3, RASTER_ROPS>, kRopCopy<4, RASTER_ROPS>,
};

/* ---- the wide copy path ---- */

void
WideCopyRow(uint8 *d, const uint8 *s, uint32 n)
{
   // The split depends on the destination address and the length alone. Head, 8-byte units,
   // 32-byte blocks and tail follow one another along the row and together must cover n bytes.
   RasterWidePlan p = RasterWideRowPlan((uintptr_t)d, n);
   memcpy(d, s, p.head);
   d += p.head;
   s += p.head;
#ifdef RASTER_HAVE_STREAM
   // Streaming stores are weakly ordered; Raster_CopyRect issues one fence after its last row
   // instead of one here for each row.
   for (uint32 i = 0; i < p.units; i++, d += 8, s += 8) {
      _mm_stream_si64((long long *)d, (long long)*(const RasterU64 *)s);
   }
   for (uint32 i = 0; i < p.blocks; i++, d += 32, s += 32) {
      /* The whole block is loaded before any of it is stored. */
      long long a = (long long)((const RasterU64 *)s)[0];
      long long b = (long long)((const RasterU64 *)s)[1];
      long long c = (long long)((const RasterU64 *)s)[2];
      long long e = (long long)((const RasterU64 *)s)[3];
      _mm_stream_si64((long long *)d, a);
      _mm_stream_si64((long long *)(d + 8), b);
      _mm_stream_si64((long long *)(d + 16), c);
      _mm_stream_si64((long long *)(d + 24), e);
   }
#else
   uint32 body = p.units * 8 + p.blocks * 32;
   memcpy(d, s, body);
   d += body;
   s += body;
#endif
   memcpy(d, s, p.tail);
}

/* One row of a non-overlapping copy: glibc's memcpy picks the widest moves the
 * processor has. */
inline void
CopyRow(uint8 *d, const uint8 *s, size_t n)
{
   memcpy(d, s, n);
}

// The pointers address the first row to be visited, which is the bottom row of the rectangle when
// the steps are negative.
struct CopyGeometry {
   uint8 *d;
   const uint8 *s;
   ptrdiff_t dStep, sStep;
   size_t n;
};

// Picks the row order so that a copy within one buffer reads each row before overwriting it. With
// height 3, srcY 0 and dstY 1 it starts at source row 2 and goes 2 to 3, 1 to 2, 0 to 1. The
// height must be at least 1 for the result to be used, since height - 1 would wrap.
CopyGeometry
CopyRows(uint8 *dst, uint32 dstPitch, const uint8 *src, uint32 srcPitch, uint32 bpp,
         uint32 srcX, uint32 srcY, uint32 dstX, uint32 dstY, uint32 height)
{
   CopyGeometry g;
   g.dStep = (ptrdiff_t)RasterRowStep(dstPitch, bpp);
   g.sStep = (ptrdiff_t)RasterRowStep(srcPitch, bpp);
   if (dstY > srcY) {
      srcY += height - 1;
      dstY += height - 1;
      g.dStep = -g.dStep;
      g.sStep = -g.sStep;
   }
   // The step is computed afresh here because g.dStep and g.sStep may already be negated. Widening
   // to size_t before multiplying keeps large offsets from wrapping at 32 bits.
   g.d = dst + (size_t)dstY * RasterRowStep(dstPitch, bpp) + (size_t)dstX * bpp;
   g.s = src + (size_t)srcY * RasterRowStep(srcPitch, bpp) + (size_t)srcX * bpp;
   return g;
}

// Compares the first pair of rows as half-open ranges: with n = 100 and s at 1000, d at 1099
// overlaps and d at 1100 does not. When both steps are equal, the other pairs lie the same
// distance apart, so one test answers for all.
bool
SameRowOverlap(const CopyGeometry &g, size_t n)
{
   uintptr_t s = (uintptr_t)g.s, d = (uintptr_t)g.d;
   return d + n > s && d < s + n;
}

} // namespace

extern "C" {

// Here bpp counts bytes per pixel, 1 to 4, and is checked before the empty rectangle is, so a bad
// value stops even when nothing would be drawn. The rectangle is not clipped; the caller must keep
// it inside the buffer.
void
Raster_FillRect(uint8 *dst, uint32 pitch, uint32 bpp, uint32 pixel, uint32 x, uint32 y,
                uint32 w, uint32 h)
{
   if (bpp < 1 || bpp > 4) {
      UnsupportedDepth(__LINE__);
   }
   if (w == 0 || h == 0) {
      return;
   }
   size_t step = RasterRowStep(pitch, bpp);
   uint8 *row = dst + (size_t)y * step + (size_t)x * bpp;
   switch (bpp) {
   case 1: FillRows<1>(row, step, pixel, w, h); break;
   case 2: FillRows<2>(row, step, pixel, w, h); break;
   case 3: FillRows<3>(row, step, pixel, w, h); break;
   default: FillRows<4>(row, step, pixel, w, h); break;
   }
}

void
Raster_ROPFillRect(uint8 *dst, uint32 pitch, uint32 bpp, uint32 pixel, uint32 rop,
                   uint32 x, uint32 y, uint32 w, uint32 h)
{
   if (rop == RASTER_ROP_COPY) {
      Raster_FillRect(dst, pitch, bpp, pixel, x, y, w, h);
      return;
   }
   if (bpp < 1 || bpp > 4) {
      UnsupportedDepth(__LINE__);
   }
   // An operation above 15 has no table entry and draws nothing, whereas a bad pixel size stops
   // the program.
   if (rop > 15 || w == 0 || h == 0) {
      return;
   }
   size_t step = RasterRowStep(pitch, bpp);
   ropFillTable[bpp - 1][rop](dst + (size_t)y * step + (size_t)x * bpp, step, pixel, w, h);
}

// Repeats the tests of Raster_CopyRect without copying, so the conditions and limits in the two
// must change together. An empty rectangle gives FALSE through the size limits.
Bool
RasterCopyTakesWidePath(const uint8 *dst, uint32 dstPitch, const uint8 *src,
                        uint32 srcPitch, uint32 bpp, uint32 srcX, uint32 srcY,
                        uint32 dstX, uint32 dstY, uint32 w, uint32 h)
{
   CopyGeometry g = CopyRows((uint8 *)dst, dstPitch, src, srcPitch, bpp, srcX, srcY, dstX,
                             dstY, h);
   size_t n = (size_t)w * bpp;
   return !SameRowOverlap(g, n) && rasterops_mmx && n >= 32 && h >= 16;
}

void
Raster_CopyRect(uint8 *dst, uint32 dstPitch, const uint8 *src, uint32 srcPitch,
                uint32 bpp, uint32 srcX, uint32 srcY, uint32 dstX, uint32 dstY, uint32 w,
                uint32 h)
{
   if (w == 0 || h == 0) {
      return;
   }
   CopyGeometry g = CopyRows(dst, dstPitch, src, srcPitch, bpp, srcX, srcY, dstX, dstY, h);
   size_t n = (size_t)w * bpp;
   uint8 *d = g.d;
   const uint8 *s = g.s;
   // Row order alone cannot protect a row that overlaps its own destination, as in a sideways
   // move, so memmove handles it. This test must come first, since the other two branches assume
   // separate rows.
   if (SameRowOverlap(g, n)) {
      for (uint32 i = 0; i < h; i++, d += g.dStep, s += g.sStep) {
         memmove(d, s, n);
      }
   } else if (rasterops_mmx && n >= 32 && h >= 16) {
      for (uint32 i = 0; i < h; i++, d += g.dStep, s += g.sStep) {
         WideCopyRow(d, s, (uint32)n);
      }
#ifdef RASTER_HAVE_STREAM
      // Makes the streamed stores visible before any store that follows the copy.
      _mm_sfence();
#endif
   } else {
      for (uint32 i = 0; i < h; i++, d += g.dStep, s += g.sStep) {
         CopyRow(d, s, n);
      }
   }
}

void
Raster_ROPCopyRect(uint8 *dst, uint32 dstPitch, const uint8 *src, uint32 srcPitch,
                   uint32 bpp, uint32 srcX, uint32 srcY, uint32 rop, uint32 dstX,
                   uint32 dstY, uint32 w, uint32 h)
{
   if (rop == RASTER_ROP_COPY) {
      Raster_CopyRect(dst, dstPitch, src, srcPitch, bpp, srcX, srcY, dstX, dstY, w, h);
      return;
   }
   if (bpp < 1 || bpp > 4) {
      UnsupportedDepth(__LINE__);
   }
   if (rop > 15 || w == 0 || h == 0) {
      return;
   }
   ptrdiff_t pixStep = bpp;
   // With srcX 0, dstX 2 and w 5, a walk from the left would overwrite pixel 2 before reading it.
   // Starting at source 4 and destination 6 and stepping back avoids that. When the rows differ,
   // the row order from CopyRows is enough.
   if (srcY == dstY && dstX > srcX) {
      /* Moving right on the same rows: walk each row from its last pixel. */
      srcX += w - 1;
      dstX += w - 1;
      pixStep = -pixStep;
   }
   CopyGeometry g = CopyRows(dst, dstPitch, src, srcPitch, bpp, srcX, srcY, dstX, dstY, h);
   ropCopyTable[bpp - 1][rop](g.d, g.dStep, g.s, g.sStep, pixStep, w, h);
}

} // extern "C"

/* ---- bitmap expansion ---- */

namespace {

// Bits are taken from the highest down, one pixel each. With w = 6 and the byte 0xB0, the high
// nibble 1011 gives fg, bg, fg, fg and the low nibble gives two bg pixels; its last two bits are
// ignored. Each row starts on a fresh byte, and no byte beyond the last one needed is read.
template <int B, bool Transparent>
void
ExpandRows(const uint8 *bitmap, uint32 bitmapPitch, uint8 *dst, uint32 dstPitch,
           uint32 w, uint32 h, uint32 fg, uint32 bg)
{
   for (uint32 y = 0; y < h; y++, bitmap += bitmapPitch, dst += dstPitch) {
      uint8 *p = dst;
      uint32 x = 0;
      for (const uint8 *b = bitmap; x < w; b++) {
         for (int half = 1; half >= 0 && x < w; half--) {
            uint32 nibble = (*b >> (4 * half)) & 0xF;
            uint32 count = w - x < 4 ? w - x : 4;
            for (uint32 i = 0; i < count; i++, p += B) {
               if (nibble & (8 >> i)) {
                  Store<B>(p, fg);
               } else if (!Transparent) {
                  Store<B>(p, bg);
               }
            }
            x += count;
         }
      }
   }
}

template <bool Transparent>
void
Expand(const uint8 *bitmap, uint32 bitmapPitch, uint8 *dst, uint32 dstPitch, uint32 bpp,
       uint32 w, uint32 h, uint32 fg, uint32 bg)
{
   switch (bpp) {
   case 1: ExpandRows<1, Transparent>(bitmap, bitmapPitch, dst, dstPitch, w, h, fg, bg); break;
   case 2: ExpandRows<2, Transparent>(bitmap, bitmapPitch, dst, dstPitch, w, h, fg, bg); break;
   case 3: ExpandRows<3, Transparent>(bitmap, bitmapPitch, dst, dstPitch, w, h, fg, bg); break;
   case 4: ExpandRows<4, Transparent>(bitmap, bitmapPitch, dst, dstPitch, w, h, fg, bg); break;
   default: break;   // no such frame buffer: nothing is drawn
   }
}

} // namespace

extern "C" {

void
Raster_ExpandMonoBitmap(const uint8 *bitmap, uint32 bitmapPitch, uint8 *dst,
                        uint32 dstPitch, uint32 bpp, uint32 w, uint32 h, uint32 fg,
                        uint32 bg)
{
   Expand<false>(bitmap, bitmapPitch, dst, dstPitch, bpp, w, h, fg, bg);
}

void
Raster_ExpandMonoBitmapTransparent(const uint8 *bitmap, uint32 bitmapPitch, uint8 *dst,
                                   uint32 dstPitch, uint32 bpp, uint32 w, uint32 h,
                                   uint32 color)
{
   // The background 0 is a filler: with Transparent set, clear bits leave the destination pixel as
   // it was.
   Expand<true>(bitmap, bitmapPitch, dst, dstPitch, bpp, w, h, color, 0);
}

/* ---- layout queries ---- */

Bool
Raster_IsModeSupported(uint32 depth, uint32 bpp, Bool colorMapped)
{
   // In these queries bpp counts bits, not bytes as in the drawing functions. A colour-mapped mode
   // is judged by bpp alone and depth is ignored.
   if (colorMapped) {
      return bpp == 8;
   }
   switch (depth) {
   case 15:
   case 16: return bpp == 16;
   case 24: return bpp == 24 || bpp == 32;
   default: return FALSE;
   }
}

// Only depth 24 stored in 32 bits is told apart, as 32; packed 24-bit pixels stay 24, and other
// depths are returned unchanged and unchecked.
int32
Raster_ConversionDepth(uint32 depth, uint32 bpp)
{
   return depth == 24 && bpp == 32 ? 32 : (int32)depth;
}

Bool
Raster_GetChannelMasks(uint32 depth, uint32 *red, uint32 *green, uint32 *blue)
{
   // Depth 15 has five bits per channel, depth 16 gives green a sixth, and 24 and 32 share one
   // layout with eight each. For any other depth the outputs are left unwritten, so the caller
   // must test the result first.
   switch (depth) {
   case 15: *red = 0x7C00; *green = 0x3E0; *blue = 0x1F; return TRUE;
   case 16: *red = 0xF800; *green = 0x7E0; *blue = 0x1F; return TRUE;
   case 24:
   case 32: *red = 0xFF0000; *green = 0xFF00; *blue = 0xFF; return TRUE;
   default: return FALSE;
   }
}

} // extern "C"
