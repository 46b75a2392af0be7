/*
 * Box arithmetic, image copies and box transfers of the 3D layer.
 */
#include "svga3d_util.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "svga3d_int.h"
#include "vm_assert.h"

namespace {

// The limit used for a side without an extent. Clipping against it also keeps position + size
// within 32 bits.
const uint64 kNoLimit = 0xFFFFFFFFu;

// The sum is formed in 64 bits: 0xFFFFFFFF pixels in blocks of 4 give 0x40000000 blocks, where a
// 32-bit sum would wrap to almost nothing.
uint32
CeilDiv32(uint32 a, uint32 b)
{
   return static_cast<uint32>((static_cast<uint64>(a) + b - 1) / b);
}

// Sticks at the largest value instead of wrapping, so that an overlong box still looks overlong to
// the clipping and size checks that follow.
uint32
Saturate(uint64 v)
{
   return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32>(v);
}

/* One axis of a region clip: position inside both limits, size shortened to both. */
bool
ClipAxis(uint32 pos, uint32 srcPos, uint32 size, uint64 dstLimit, uint64 srcLimit,
         uint32 *out)
{
   // A position equal to the limit is already outside. Past this test both subtractions below are
   // at least 1 and cannot wrap.
   if (pos >= dstLimit || srcPos >= srcLimit) {
      return false;
   }
   uint64 s = std::min<uint64>(size, dstLimit - pos);
   s = std::min<uint64>(s, srcLimit - srcPos);
   *out = static_cast<uint32>(s);
   // A size of zero still returns true; Svga3dUtil_ClipRegion rejects it at its end. Position 10,
   // size 20 and a limit of 16 give size 6.
   return true;
}

/* --- pixel conversion --- */

inline uint64
ReadPacked(const uint8 *p, uint32 bytes)
{
   switch (bytes) {
   case 1: return p[0];
   case 2: return p[0] | (uint32)p[1] << 8;
   case 3: return p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16; /* little-endian */
   // The casts matter: as a plain int, p[3] << 24 could reach the sign bit and then be
   // sign-extended into the 64-bit result.
   case 4: return p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
   // Zero bytes give 0, and a block of more than 8 bytes yields only its first 8.
   default: {
      uint64 v = 0;
      for (uint32 i = 0; i < bytes && i < 8; i++) {
         v |= (uint64)p[i] << (8 * i);
      }
      return v;
   }
   }
}

inline void
WritePacked(uint8 *p, uint32 bytes, uint64 v)
{
   // memcpy stores 2 and 4 bytes at once without requiring an aligned pointer; other sizes go byte
   // by byte in the same little-endian order.
   if (bytes == 2) {
      uint16 x = static_cast<uint16>(v);
      memcpy(p, &x, 2);  /* little-endian hosts only, as the rest of the layer */
      return;
   }
   if (bytes == 4) {
      uint32 x = static_cast<uint32>(v);
      memcpy(p, &x, 4);
      return;
   }
   for (uint32 i = 0; i < bytes && i < 8; i++) {
      p[i] = static_cast<uint8>(v >> (8 * i));
   }
}

bool
IsFloat(const Svga3dFormatDesc *d)
{
   return (d->flags & SVGA3D_FMT_FLOAT) != 0;
}

// Unpacks a pixel into blue, green, red, alpha as real numbers, the common ground between two
// layouts. Integer channels are scaled to 0.0 to 1.0, while float channels keep their value and
// may lie outside that range.
void
ReadPixel(const Svga3dFormatDesc *d, const uint8 *p, double c[4])
{
   if (IsFloat(d)) {
      for (int i = 0; i < 4; i++) {
         // The shift must leave room for four whole bytes inside the block. For ARGB_S23E8 the
         // alpha shift of 96 gives byte 12, and 12 + 4 = 16 just fits.
         if (d->channelBits[i] == 32 && d->channelShift[i] / 8u + 4u <= d->bytesPerBlock) {
            float f;
            memcpy(&f, p + d->channelShift[i] / 8, 4);
            c[i] = f;
         } else {
            c[i] = i == 3 ? 1.0 : 0.0;
         }
      }
      return;
   }
   uint64 v = ReadPacked(p, d->bytesPerBlock);
   for (int i = 0; i < 4; i++) {
      uint32 n = d->channelBits[i];
      // An absent channel reads as 0.0, but as 1.0 for alpha, so that a source without alpha comes
      // out opaque. Widths above 32 are left out, which also keeps the mask shift below 64.
      if (n == 0 || n > 32) {
         c[i] = i == 3 && n == 0 ? 1.0 : 0.0;
         continue;
      }
      uint64 m = (CONST64U(1) << n) - 1;
      // Dividing by the mask rather than by 1 << n makes the all-ones value exactly 1.0.
      c[i] = static_cast<double>((v >> d->channelShift[i]) & m) / static_cast<double>(m);
   }
}

void
WritePixel(const Svga3dFormatDesc *d, uint8 *p, const double c[4])
{
   if (IsFloat(d)) {
      for (int i = 0; i < 4; i++) {
         if (d->channelBits[i] == 32 && d->channelShift[i] / 8u + 4u <= d->bytesPerBlock) {
            float f = static_cast<float>(c[i]);
            memcpy(p + d->channelShift[i] / 8, &f, 4);
         }
      }
      return;
   }
   uint64 v = 0;
   for (int i = 0; i < 4; i++) {
      uint32 n = d->channelBits[i];
      if (n == 0 || n > 32) {
         continue;
      }
      uint64 m = (CONST64U(1) << n) - 1;
      uint64 part;
      // Values outside the range, which a float source can deliver, are clamped first: otherwise
      // they would spill into the bits of the neighbouring channels.
      if (c[i] >= 1.0) {
         part = m;
      } else if (c[i] <= 0.0) {
         part = 0;
      } else {
         // Truncates instead of rounding. 128 of 255 going to 5 bits is 0.50196 * 31 = 15.56 and
         // becomes 15; IntConverter has to reproduce exactly this.
         part = static_cast<uint64>(c[i] * static_cast<double>(m));
      }
      v |= part << d->channelShift[i];
   }
   WritePacked(p, d->bytesPerBlock, v);
}

// Skip copies nothing, Verbatim moves the bytes of a row unchanged, and Convert goes pixel by
// pixel through one of the converters.
enum class RowMode { Skip, Verbatim, Convert };

RowMode
ChooseRowMode(const Svga3dFormatDesc *s, const Svga3dFormatDesc *d)
{
   // The descriptor is six 32-bit words and eight bytes, without padding, so comparing memory
   // compares the fields. Formats with different numbers but equal rows, such as DXT2 and DXT3,
   // also match here.
   if (memcmp(s, d, sizeof *s) == 0) {
      return RowMode::Verbatim;
   }
   // Nothing here decodes blocks, so a compressed format can be copied only to an identical
   // layout.
   if ((s->flags | d->flags) & SVGA3D_FMT_COMPRESSED) {
      return RowMode::Skip;
   }
   if (s->bytesPerBlock != d->bytesPerBlock || IsFloat(s) != IsFloat(d)) {
      return RowMode::Convert;
   }
   // Only the channels that the destination declares have to agree. A8R8G8B8 to X8R8G8B8 is
   // therefore copied verbatim, while X8R8G8B8 to A8R8G8B8 differs in its alpha width and is
   // converted, which fills alpha with ones.
   for (int i = 0; i < 4; i++) {
      if ((d->flags & (1u << i)) &&
          (s->channelShift[i] != d->channelShift[i] || s->channelBits[i] != d->channelBits[i])) {
         return RowMode::Convert;
      }
   }
   return RowMode::Verbatim;
}

/* A row converter for the common integer pairs: per-channel tables built once per copy
 * give the same truncated result as the real-number formula, without its divisions. */
struct IntConverter {
   // Set only when every table has been built. While it is false Row must not be called, and
   // Svga3dUtil_CopyImage uses ConvertRow instead.
   bool usable = false;
   // Left without values until Build has accepted the pair of formats.
   uint32 srcMask[4], dstShift[4], srcShift[4];
   uint32 alphaConst = 0;  /* destination alpha contribution when the source has none */
   uint32 *table[4] = {};
   /*
    * Where every table entry equals (v * mul[i]) >> 24 << dstShift[i] (checked when the
    * tables are built), rows are converted by that arithmetic instead, which the compiler
    * turns into vector code; the tables stay the definition of the result.
    */
   bool arithmetic = false;
   // Fixed-point factors with 24 fraction bits; they stay 0 for channels without a table.
   uint32 mul[4] = {};

   // The tables belong to this object, and entries never allocated are null, so a half-finished
   // Build is released too. A copied object would free the same tables twice.
   ~IntConverter()
   {
      for (auto *t : table) {
         free(t);
      }
   }

   // Tabulates, for each channel present on both sides, the destination bits of every possible
   // source value, already shifted into place. A pixel then needs one lookup per channel and an
   // OR. Meant to run once per object, since a second run would overwrite the table pointers.
   void Build(const Svga3dFormatDesc *s, const Svga3dFormatDesc *d)
   {
      // Both pixels have to fit in a uint32, which holds them in the row loops.
      if (IsFloat(s) || IsFloat(d) || s->bytesPerBlock > 4 || d->bytesPerBlock > 4) {
         return;
      }
      for (int i = 0; i < 4; i++) {
         // The source width decides the table size: 12 bits make 4096 entries of 4 bytes, or 16
         // KiB. Wider channels, such as a 24-bit depth, stay with ConvertRow.
         if (s->channelBits[i] > 12 || d->channelBits[i] > 32) {
            return;
         }
      }
      for (int i = 0; i < 4; i++) {
         uint32 ns = s->channelBits[i], nd = d->channelBits[i];
         srcShift[i] = s->channelShift[i];
         dstShift[i] = d->channelShift[i];
         srcMask[i] = ns == 0 ? 0 : (1u << ns) - 1;
         if (nd == 0) {
            continue;
         }
         uint64 md = (CONST64U(1) << nd) - 1;
         if (ns == 0) {
            /* No source channel: 0.0, or 1.0 for alpha. */
            if (i == 3) {
               // For an 8-bit alpha at shift 24 this is 255 << 24 = 0xFF000000, which is then ORed
               // into each pixel.
               alphaConst |= static_cast<uint32>(md << dstShift[i]);
            }
            continue;
         }
         uint32 entries = 1u << ns;
         table[i] = static_cast<uint32 *>(malloc(entries * sizeof(uint32)));
         if (table[i] == nullptr) {
            return;
         }
         for (uint32 v = 0; v < entries; v++) {
            double c = static_cast<double>(v) / static_cast<double>(srcMask[i]);
            // The same steps in the same order as ReadPixel and WritePixel, so that truncation
            // agrees for every value. For 5 bits to 8 bits, v = 16 gives 16 / 31 * 255 = 131.6,
            // stored as 131.
            uint64 part = c >= 1.0 ? md : c <= 0.0 ? 0 : static_cast<uint64>(c * md);
            table[i][v] = static_cast<uint32>(part << dstShift[i]);
         }
      }
      usable = true;
      arithmetic = ArithmeticMatches(d);
   }

   // Tries every source value of every table. The tables come from rounded doubles, so agreement
   // with the integer formula cannot be assumed; one mismatch sends the rows back to table lookup.
   bool ArithmeticMatches(const Svga3dFormatDesc *d)
   {
      for (int i = 0; i < 4; i++) {
         if (table[i] == nullptr) {
            continue;
         }
         uint32 nd = d->channelBits[i];
         // These limits let ArithmeticRow multiply in 32 bits: with a source mask and a top entry
         // of at most 255, v * mul is at most (255 << 24) + 255, which is below 1 << 32.
         if (srcMask[i] > 0xFF || nd > 8 || dstShift[i] + nd > 32) {
            return false;
         }
         /* The smallest multiplier that reaches the top entry, rounded up. */
         uint32 top = table[i][srcMask[i]] >> dstShift[i];
         // For 8 bits to 5 bits, top is 31 and the multiplier (31 << 24) / 255 + 1 = 2039584. For
         // v = 128 the product shifted right by 24 is 15, the truncated 15.56. Without the + 1,
         // the largest source value would fall just short of the top entry.
         mul[i] = static_cast<uint32>(((uint64)top << 24) / srcMask[i] + 1);
         for (uint32 v = 0; v <= srcMask[i]; v++) {
            if ((((uint64)v * mul[i]) >> 24) << dstShift[i] != table[i][v]) {
               return false;
            }
         }
      }
      return true;
   }

   /* FourthChannel false: the fourth channel has no table (an X8 source, say), which
    * leaves a quarter of the per-pixel work out of the vector loop. */
   template <uint32 SB, uint32 DB, bool FourthChannel = true>
   void ArithmeticRow(const uint8 *src, uint8 *dst, uint32 w) const
   {
      const uint32 m0 = table[0] ? srcMask[0] : 0, m1 = table[1] ? srcMask[1] : 0,
                   m2 = table[2] ? srcMask[2] : 0, m3 = table[3] ? srcMask[3] : 0;
      const uint32 s0 = srcShift[0], s1 = srcShift[1], s2 = srcShift[2], s3 = srcShift[3];
      const uint32 d0 = dstShift[0], d1 = dstShift[1], d2 = dstShift[2], d3 = dstShift[3];
      const uint32 k0 = mul[0], k1 = mul[1], k2 = mul[2], k3 = mul[3];
      const uint32 alpha = alphaConst;
      using In = std::conditional_t<SB == 4, uint32, uint16>;
      using Out = std::conditional_t<DB == 4, uint32, uint16>;
      for (uint32 x = 0; x < w; x++) {
         In in;
         // Rows need not be aligned, so pixels are loaded and stored through memcpy.
         memcpy(&in, src + SB * (size_t)x, SB);
         uint32 v = in;
         // Multiplication binds tighter than the shift, so each term is (channel * k) >> 24, then
         // moved into place. X8R8G8B8 0x00FF8000 to R5G6B5 has red 31 << 11, green 31 << 5 and
         // blue 0, together 0xFBE0.
         uint32 out = alpha | (((v >> s0) & m0) * k0 >> 24) << d0 |
                      (((v >> s1) & m1) * k1 >> 24) << d1 | (((v >> s2) & m2) * k2 >> 24) << d2;
         if constexpr (FourthChannel) {
            out |= (((v >> s3) & m3) * k3 >> 24) << d3;
         }
         Out o = static_cast<Out>(out);
         memcpy(dst + DB * (size_t)x, &o, DB);
      }
   }

   template <uint32 SB, uint32 DB>
   void RowOf(const uint8 *src, uint8 *dst, uint32 w) const
   {
      /* Channels without a table read a zero mask and contribute nothing. */
      static const uint32 kZero[1] = {0};
      const uint32 *t[4];
      for (int i = 0; i < 4; i++) {
         t[i] = table[i] != nullptr ? table[i] : kZero;
      }
      // srcMask is set even when the destination lacks the channel and no table exists. Using it
      // there would index past the single entry of kZero, hence the mask of 0.
      const uint32 m0 = table[0] ? srcMask[0] : 0, m1 = table[1] ? srcMask[1] : 0,
                   m2 = table[2] ? srcMask[2] : 0, m3 = table[3] ? srcMask[3] : 0;
      /* Locals: the byte stores below may alias any member, which the compiler would
       * otherwise read again for every pixel. */
      const uint32 s0 = srcShift[0], s1 = srcShift[1], s2 = srcShift[2], s3 = srcShift[3];
      const uint32 *const t0 = t[0], *const t1 = t[1], *const t2 = t[2], *const t3 = t[3];
      const uint32 alpha = alphaConst;
      for (uint32 x = 0; x < w; x++, src += SB, dst += DB) {
         uint32 v = static_cast<uint32>(ReadPacked(src, SB));
         uint32 out = alpha | t0[(v >> s0) & m0] | t1[(v >> s1) & m1] | t2[(v >> s2) & m2] |
                      t3[(v >> s3) & m3];
         WritePacked(dst, DB, out);
      }
   }

   // Picks the loop for the pixel sizes. The common sizes are template arguments, which gives the
   // loops constant strides. sb and db must be the block sizes of the formats passed to Build.
   void Row(const uint8 *src, uint32 sb, uint8 *dst, uint32 db, uint32 w) const
   {
      if (arithmetic && (sb == 4 || sb == 2) && (db == 4 || db == 2)) {
         // Without a fourth table the alpha bits come from alphaConst alone.
         if (sb == 4 && db == 2 && table[3] == nullptr) {
            ArithmeticRow<4, 2, false>(src, dst, w);
         } else if (sb == 4 && db == 2) {
            ArithmeticRow<4, 2>(src, dst, w);
         } else if (sb == 4) {
            ArithmeticRow<4, 4>(src, dst, w);
         } else if (db == 2) {
            ArithmeticRow<2, 2>(src, dst, w);
         } else {
            ArithmeticRow<2, 4>(src, dst, w);
         }
         return;
      }
      if (sb == 4 && db == 2) {
         RowOf<4, 2>(src, dst, w);
      } else if (sb == 2 && db == 4) {
         RowOf<2, 4>(src, dst, w);
      } else if (sb == 4 && db == 4) {
         RowOf<4, 4>(src, dst, w);
      } else if (sb == 2 && db == 2) {
         RowOf<2, 2>(src, dst, w);
      } else {
         // The remaining sizes, with 1 or 3 bytes on either side, use the tables even when the
         // arithmetic form would match.
         for (uint32 x = 0; x < w; x++, src += sb, dst += db) {
            uint32 v = static_cast<uint32>(ReadPacked(src, sb));
            uint32 out = alphaConst;
            for (int i = 0; i < 4; i++) {
               if (table[i] != nullptr) {
                  out |= table[i][(v >> srcShift[i]) & srcMask[i]];
               }
            }
            WritePacked(dst, db, out);
         }
      }
   }
};

// The general path, through real numbers. It serves float formats, pixels wider than 4 bytes, wide
// channels and copies too small to be worth tables.
void
ConvertRow(const Svga3dFormatDesc *s, const uint8 *src, const Svga3dFormatDesc *d, uint8 *dst,
           uint32 w)
{
   for (uint32 x = 0; x < w; x++) {
      double c[4];
      ReadPixel(s, src, c);
      WritePixel(d, dst, c);
      src += s->bytesPerBlock;
      dst += d->bytesPerBlock;
   }
}

/*
 * A region that starts inside a block on one side only is widened on the less aligned
 * side, which can reach one block past the edge of the other image; guest boxes never
 * get to write or read past either image.
 */
void
ClampBlocks(Svga3dCopyRegion *b, uint64 dstW, uint64 dstH, uint64 dstD, uint64 srcW,
            uint64 srcH, uint64 srcD)
{
   // A position at or past a limit gives size 0 before the subtraction could wrap. Two blocks from
   // block 0 become one when the image is a single block wide.
   auto clamp = [](uint32 *size, uint32 pos, uint32 srcPos, uint64 dLimit, uint64 sLimit) {
      uint64 s = *size;
      s = pos >= dLimit ? 0 : std::min<uint64>(s, dLimit - pos);
      s = srcPos >= sLimit ? 0 : std::min<uint64>(s, sLimit - srcPos);
      *size = static_cast<uint32>(s);
   };
   clamp(&b->w, b->x, b->srcx, dstW, srcW);
   clamp(&b->h, b->y, b->srcy, dstH, srcH);
   clamp(&b->d, b->z, b->srcz, dstD, srcD);
}

} // namespace


extern "C" {

void
Svga3dUtilImageBlockBox(const Svga3dFormatDesc *desc, const Svga3dExtent *extent,
                        const Svga3dCopyRegion *clipped, Svga3dCopyRegion *out)
{
   const uint32 dims[3] = {desc->blockWidth, desc->blockHeight, desc->blockDepth};
   // The box is computed on whole blocks first and cut afterwards, because the rounding up in
   // Svga3dUtil_BlockBox is what can pass the edge. The source side stays unlimited, as the guest
   // image carries no extent.
   Svga3dUtil_BlockBox(dims, clipped, out);
   ClampBlocks(out, CeilDiv32(extent->width, dims[0]), CeilDiv32(extent->height, dims[1]),
               CeilDiv32(extent->depth, dims[2]), kNoLimit, kNoLimit, kNoLimit);
}


void
Svga3dUtil_BlockBox(const uint32 blockDims[3], const Svga3dCopyRegion *r,
                    Svga3dCopyRegion *out)
{
   // The block dimensions must not be zero. Positions are rounded down to the block that contains
   // them.
   uint32 bw = blockDims[0], bh = blockDims[1], bd = blockDims[2];
   Svga3dCopyRegion o;
   o.x = r->x / bw;
   o.y = r->y / bh;
   o.z = r->z / bd;
   o.srcx = r->srcx / bw;
   o.srcy = r->srcy / bh;
   o.srcz = r->srcz / bd;
   // One size serves both sides, so the larger offset inside a block decides. With blocks of 4, x
   // = 0, srcx = 3 and w = 4, this is (3 + 4 + 3) / 4 = 2 blocks, as the source pixels 3 to 6
   // touch two.
   o.w = Saturate((std::max(r->x % bw, r->srcx % bw) + (uint64)r->w + bw - 1) / bw);
   o.h = Saturate((std::max(r->y % bh, r->srcy % bh) + (uint64)r->h + bh - 1) / bh);
   o.d = Saturate((std::max(r->z % bd, r->srcz % bd) + (uint64)r->d + bd - 1) / bd);
   *out = o;
}


void
Svga3dUtil_RegionExtents(uint32 count, const Svga3dCopyRegion *regions, Svga3dExtent *srcOut,
                         Svga3dExtent *dstOut)
{
   // Starting from zero, an empty list gives empty extents, which Svga3dSurface_ImageSizeValid
   // then refuses.
   Svga3dExtent s = {0, 0, 0}, d = {0, 0, 0};
   for (uint32 i = 0; i < count; i++) {
      const Svga3dCopyRegion &r = regions[i];
      // The sum is saturated, not wrapped: a wrapped sum would turn a huge region into a small
      // extent that passes the size check.
      s.width = std::max(s.width, Saturate((uint64)r.srcx + r.w));
      s.height = std::max(s.height, Saturate((uint64)r.srcy + r.h));
      s.depth = std::max(s.depth, Saturate((uint64)r.srcz + r.d));
      d.width = std::max(d.width, Saturate((uint64)r.x + r.w));
      d.height = std::max(d.height, Saturate((uint64)r.y + r.h));
      d.depth = std::max(d.depth, Saturate((uint64)r.z + r.d));
   }
   if (srcOut != nullptr) {
      *srcOut = s;
   }
   if (dstOut != nullptr) {
      *dstOut = d;
   }
}


Bool
Svga3dUtil_ClipBox(const Svga3dExtent *e, const Svga3dImageBox *b, Svga3dImageBox *out)
{
   // Rejects boxes that start at or past an edge, so the subtractions below cannot wrap.
   if (b->x >= e->width || b->y >= e->height || b->z >= e->depth) {
      return FALSE;
   }
   out->x = b->x;
   out->y = b->y;
   out->z = b->z;
   out->w = std::min(b->w, e->width - b->x);
   out->h = std::min(b->h, e->height - b->y);
   out->d = std::min(b->d, e->depth - b->z);
   // For a box of zero size, out has been written although the result is FALSE.
   return out->w != 0 && out->h != 0 && out->d != 0;
}


Bool
Svga3dUtil_ClipRegion(const Svga3dExtent *srcExtent, const Svga3dExtent *dstExtent,
                      const Svga3dCopyRegion *r, Svga3dCopyRegion *out)
{
   // A NULL extent leaves that side unlimited, which callers use for the side whose size is
   // unknown.
   uint64 sw = srcExtent ? srcExtent->width : kNoLimit;
   uint64 sh = srcExtent ? srcExtent->height : kNoLimit;
   uint64 sd = srcExtent ? srcExtent->depth : kNoLimit;
   uint64 dw = dstExtent ? dstExtent->width : kNoLimit;
   uint64 dh = dstExtent ? dstExtent->height : kNoLimit;
   uint64 dd = dstExtent ? dstExtent->depth : kNoLimit;
   uint32 w, h, d;
   if (!ClipAxis(r->x, r->srcx, r->w, dw, sw, &w) || !ClipAxis(r->y, r->srcy, r->h, dh, sh, &h) ||
       !ClipAxis(r->z, r->srcz, r->d, dd, sd, &d)) {
      return FALSE;
   }
   // Only the sizes shrink: positions are unsigned, so nothing can lie before the image. out is
   // left untouched when a position is outside, but is written when a size is zero.
   Svga3dCopyRegion o = *r;
   o.w = w;
   o.h = h;
   o.d = d;
   *out = o;
   return w != 0 && h != 0 && d != 0;
}


/*
 * One axis of a stretch: the part of the destination that the clipped source maps to,
 * met with the clipped destination, then mapped back to the source, so that both boxes
 * keep the ratio of the unclipped pair.
 */
static bool
StretchAxis(uint64 s0, uint64 sl, uint64 d0, uint64 dl, uint32 *cs0, uint32 *csl,
            uint32 *cd0, uint32 *cdl)
{
   // Nothing was cut, so the pair is kept exactly, without any rounding. sl and dl are not zero,
   // because Svga3dUtil_ClipBox has rejected empty boxes.
   if (*csl == sl && *cdl == dl) {
      return true;
   }
   // Starts round down and ends round up, so that partly covered pixels stay in. With a source of
   // 100 cut to 60 and a destination of 50, a is 0 and b is (60 * 50 + 99) / 100 = 30; mapped
   // back, the source end is (30 * 100 + 49) / 50 = 60.
   uint64 a = d0 + (*cs0 - s0) * dl / sl;
   uint64 b = d0 + ((*cs0 + *csl - s0) * dl + sl - 1) / sl;
   uint64 lo = std::max<uint64>(a, *cd0), hi = std::min<uint64>(b, (uint64)*cd0 + *cdl);
   if (hi <= lo) {
      return false;
   }
   uint64 slo = s0 + (lo - d0) * sl / dl;
   uint64 shi = s0 + ((hi - d0) * sl + dl - 1) / dl;
   // Rounding outwards can step past the clipped source, so the result is cut to it once more.
   slo = std::max<uint64>(slo, *cs0);
   shi = std::min<uint64>(shi, (uint64)*cs0 + *csl);
   if (shi <= slo) {
      return false;
   }
   *cd0 = static_cast<uint32>(lo);
   *cdl = static_cast<uint32>(hi - lo);
   *cs0 = static_cast<uint32>(slo);
   *csl = static_cast<uint32>(shi - slo);
   return true;
}


Bool
Svga3dUtil_ClipStretch(const Svga3dExtent *srcExtent, const Svga3dExtent *dstExtent,
                       const Svga3dImageBox *srcBox, const Svga3dImageBox *dstBox,
                       Svga3dImageBox *srcOut, Svga3dImageBox *dstOut)
{
   // Work happens on local boxes, so the outputs are written only on success. StretchAxis also
   // needs the original boxes, since they define the ratio.
   Svga3dImageBox s, d;
   if (!Svga3dUtil_ClipBox(srcExtent, srcBox, &s) || !Svga3dUtil_ClipBox(dstExtent, dstBox, &d)) {
      return FALSE;
   }
   if (!StretchAxis(srcBox->x, srcBox->w, dstBox->x, dstBox->w, &s.x, &s.w, &d.x, &d.w) ||
       !StretchAxis(srcBox->y, srcBox->h, dstBox->y, dstBox->h, &s.y, &s.h, &d.y, &d.h) ||
       !StretchAxis(srcBox->z, srcBox->d, dstBox->z, dstBox->d, &s.z, &s.d, &d.z, &d.d)) {
      return FALSE;
   }
   *srcOut = s;
   *dstOut = d;
   return TRUE;
}


void
Svga3dUtil_CopyImage(const Svga3dHostImage *src, const Svga3dHostImage *dst, uint32 count,
                     const Svga3dCopyRegion *regions)
{
   if (count == 0) {
      return;
   }
   const Svga3dFormatDesc *sd = src->desc, *dd = dst->desc;
   RowMode mode = ChooseRowMode(sd, dd);
   if (mode == RowMode::Skip) {
      return;
   }
   IntConverter fast;
   bool triedFast = false;
   // Past the Skip test the formats are either identical or uncompressed, and the uncompressed
   // rows of the format tables have 1 x 1 x 1 blocks, so the destination's dimensions serve both
   // sides.
   const uint32 dims[3] = {dd->blockWidth, dd->blockHeight, dd->blockDepth};
   uint64 srcRows = CeilDiv32(src->extent->height, sd->blockHeight);
   uint64 dstRows = CeilDiv32(dst->extent->height, dd->blockHeight);
   for (uint32 i = 0; i < count; i++) {
      Svga3dCopyRegion c, b;
      if (!Svga3dUtil_ClipRegion(src->extent, dst->extent, &regions[i], &c)) {
         continue;
      }
      Svga3dUtil_BlockBox(dims, &c, &b);
      // Cuts the widened block box to both images; the pointer arithmetic below relies on it.
      ClampBlocks(&b, CeilDiv32(dst->extent->width, dd->blockWidth), dstRows,
                  CeilDiv32(dst->extent->depth, dd->blockDepth),
                  CeilDiv32(src->extent->width, sd->blockWidth), srcRows,
                  CeilDiv32(src->extent->depth, sd->blockDepth));
      if (b.w == 0 || b.h == 0 || b.d == 0) {
         continue;
      }
      // Tables are worth building only for a larger region, from 64 x 64 pixels for example. Once
      // built they serve later small regions as well, and triedFast prevents a second attempt
      // after a failed one.
      if (mode == RowMode::Convert && !triedFast && (uint64)b.w * b.h * b.d >= 4096) {
         fast.Build(sd, dd);
         triedFast = true;
      }
      // With srcz 1, 16 rows per slice, srcy 2, pitch 256, srcx 4 and 4 bytes per block, the
      // offset is (16 + 2) * 256 + 16 = 4624.
      const uint8 *sSlice = src->data + ((uint64)b.srcz * srcRows + b.srcy) * src->pitch +
                            (uint64)b.srcx * sd->bytesPerBlock;
      uint8 *dSlice = dst->data + ((uint64)b.z * dstRows + b.y) * dst->pitch +
                      (uint64)b.x * dd->bytesPerBlock;
      for (uint32 z = 0; z < b.d; z++) {
         const uint8 *s = sSlice;
         uint8 *d = dSlice;
         for (uint32 y = 0; y < b.h; y++) {
            if (mode == RowMode::Verbatim) {
               uint64 n = (uint64)b.w * sd->bytesPerBlock;
               // memcpy is undefined for overlapping ranges, so only rows that lie apart take it.
               if (s + n <= d || d + n <= s) {
                  memcpy(d, s, n);
               } else {
                  memmove(d, s, n);  /* a copy inside one image */
               }
            } else if (fast.usable) {
               fast.Row(s, sd->bytesPerBlock, d, dd->bytesPerBlock, b.w);
            } else {
               ConvertRow(sd, s, dd, d, b.w);
            }
            s += src->pitch;
            d += dst->pitch;
         }
         // Steps from the start of the slice, not from where the row loop stopped: the box may
         // cover fewer rows than a slice has.
         sSlice += srcRows * src->pitch;
         dSlice += dstRows * dst->pitch;
      }
   }
}


// Prepares t->host as the memory to work on, either a pointer straight into the guest image or a
// packed shadow buffer. The caller fills in guest, region, flags and direction first, and ends
// with Svga3dUtil_EndTransfer.
void
Svga3dUtil_BeginTransfer(Svga3dTransfer *t)
{
   const Svga3dFormatDesc *desc = t->guest.desc;
   const uint32 dims[3] = {desc->blockWidth, desc->blockHeight, desc->blockDepth};
   Svga3dUtil_BlockBox(dims, &t->region, &t->blockBox);
   const Svga3dCopyRegion &b = t->blockBox;
   // The block box turned back into pixels, so that it covers whole blocks. With blocks of 4, x =
   // 5 and w = 3 become x = 4 and w = 4.
   Svga3dCopyRegion scaled = {
      Saturate((uint64)b.x * dims[0]),    Saturate((uint64)b.y * dims[1]),
      Saturate((uint64)b.z * dims[2]),    Saturate((uint64)b.w * dims[0]),
      Saturate((uint64)b.h * dims[1]),    Saturate((uint64)b.d * dims[2]),
      Saturate((uint64)b.srcx * dims[0]), Saturate((uint64)b.srcy * dims[1]),
      Saturate((uint64)b.srcz * dims[2]),
   };
   // Clipping leaves its output untouched when the box lies outside the image; clearing it first
   // makes that an empty box.
   memset(&t->aligned, 0, sizeof t->aligned);
   Svga3dUtil_ClipRegion(nullptr, t->guest.extent, &scaled, &t->aligned);

   const Svga3dExtent *e = t->guest.extent;
   uint32 imageW = CeilDiv32(e->width, dims[0]);
   uint32 imageH = CeilDiv32(e->height, dims[1]);
   uint32 imageD = CeilDiv32(e->depth, dims[2]);
   t->needsShadow = (t->flags & SVGA3D_TRANSFER_SHADOW) != 0;
   // Compressed blocks are contiguous in the guest only for one block row or for rows of full
   // width, and over several slices only for the whole image. Other boxes get a packed copy.
   if (desc->flags & SVGA3D_FMT_COMPRESSED) {
      if (b.h > 1 && b.w != imageW) {
         t->needsShadow = TRUE;
      }
      if (b.d > 1 && !(b.w == imageW && b.h == imageH && b.d == imageD)) {
         t->needsShadow = TRUE;
      }
   }
   t->shadowExtent.width = t->aligned.w;
   t->shadowExtent.height = t->aligned.h;
   t->shadowExtent.depth = t->aligned.d;
   // Points into the transfer itself, so the structure must not be moved or copied before the
   // transfer ends.
   t->host.extent = &t->shadowExtent;
   t->host.desc = desc;
   if (t->needsShadow) {
      uint64 pitch = (uint64)desc->bytesPerBlock * b.w;
      uint64 bytes = pitch * b.h * b.d;
      t->host.pitch = static_cast<uint32>(pitch);
      t->host.data = pitch > UINT32_MAX ? nullptr
                                        : static_cast<uint8 *>(malloc(bytes != 0 ? bytes : 1));
      if (t->host.data == nullptr) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
      }
      // An upload needs the guest's data in the shadow now; a download fills the shadow and is
      // written back at the end.
      if (t->direction == SVGA3D_TRANSFER_UPLOAD) {
         Svga3dCopyRegion r = {0, 0, 0, t->aligned.w, t->aligned.h, t->aligned.d,
                               t->aligned.srcx, t->aligned.srcy, t->aligned.srcz};
         Svga3dUtil_CopyImage(&t->guest, &t->host, 1, &r);
      }
   } else {
      t->host.pitch = t->guest.pitch;
      // No memory is owned here: the pointer goes to the first block of the box inside the guest
      // image, whose slices are imageH block rows apart.
      t->host.data = t->guest.data + (uint64)b.srcx * desc->bytesPerBlock +
                     (uint64)t->guest.pitch * ((uint64)b.srcy + (uint64)imageH * b.srcz);
      // A single row has no next row to step to, so its pitch is given as just its own bytes.
      if (b.h == 1 && b.d == 1) {
         t->host.pitch = desc->bytesPerBlock * b.w;
      }
   }
}


void
Svga3dUtil_EndTransfer(Svga3dTransfer *t)
{
   // Without a shadow the data went directly to or from the guest image, so there is nothing to
   // copy or free.
   if (!t->needsShadow) {
      return;
   }
   if (t->direction == SVGA3D_TRANSFER_DOWNLOAD) {
      // The reverse of the copy at the start: from the origin of the shadow to the box's place in
      // the guest image. It has to run before the shadow is freed.
      Svga3dCopyRegion r = {t->aligned.srcx, t->aligned.srcy, t->aligned.srcz,
                            t->aligned.w,    t->aligned.h,    t->aligned.d, 0, 0, 0};
      Svga3dUtil_CopyImage(&t->host, &t->guest, 1, &r);
   }
   free(t->host.data);
   t->host.data = nullptr;
}


// Each call yields the offsets of one block row, going through rows, then slices, then regions.
// The caller sets the inputs and clears started before the first call, and must leave the other
// fields alone between calls, as they hold the position.
Bool
Svga3dUtil_NextRow(Svga3dRowIterator *it)
{
   const Svga3dFormatDesc *desc = it->desc;
   const uint32 dims[3] = {desc->blockWidth, desc->blockHeight, desc->blockDepth};
   if (!it->started) {
      it->started = TRUE;
      it->imageBlocks.width = CeilDiv32(it->extent->width, dims[0]);
      it->imageBlocks.height = CeilDiv32(it->extent->height, dims[1]);
      it->imageBlocks.depth = CeilDiv32(it->extent->depth, dims[2]);
      it->imagePitch = it->imageBlocks.width * desc->bytesPerBlock;
      it->index = 0;
      it->row = 0;
      it->slice = 0;
   } else {
      it->row++;
      // Compares with the block box of the previous call, which still describes the current region
      // here. Running past the last row carries into the slice, and past the last slice into the
      // next region.
      if (it->row >= it->blockBox.h) {
         it->row = 0;
         it->slice++;
         if (it->slice >= it->blockBox.d) {
            it->slice = 0;
            it->index++;
         }
      }
   }
   /* A region that clips to nothing yields no rows. */
   for (; it->index < it->numRegions; it->index++, it->row = 0, it->slice = 0) {
      if (Svga3dUtil_ClipRegion(nullptr, it->extent, &it->regions[it->index], &it->clipped)) {
         break;
      }
   }
   if (it->index >= it->numRegions) {
      return FALSE;
   }
   Svga3dUtilImageBlockBox(desc, it->extent, &it->clipped, &it->blockBox);
   const Svga3dCopyRegion &b = it->blockBox;
   uint64 bh = it->imageBlocks.height;
   it->rowBytes = b.w * desc->bytesPerBlock;
   // Slices are spaced by the surface's block rows, as in Svga3dSurface_MapGuestRange; with the
   // same pitch, the rows therefore end within the length mapped there.
   it->guestOffset = (((uint64)it->row + b.srcy) + ((uint64)it->slice + b.srcz) * bh) *
                        it->guest->pitch +
                     (uint64)b.srcx * desc->bytesPerBlock;
   // For a 64 x 64 image of 4-byte pixels the pitch is 256; row 1 of a box at x 4, y 2, z 1 lies
   // at (1 + 2 + 64) * 256 + 16 = 17168.
   it->imageOffset = (((uint64)it->row + b.y) + ((uint64)it->slice + b.z) * bh) *
                        it->imagePitch +
                     (uint64)b.x * desc->bytesPerBlock;
   return TRUE;
}

} // extern "C"
