/*
 * Rectangle encoders: Raw, SharedFBRect, ROPFillRect, Hextile, ZRLE and SeekableZRLE,
 * and the choice between them for one box. Each reserves its worst case once and
 * writes in place; Hextile and ZRLE never send more than Raw would.
 */
#define ZV_SOURCE_FILE "lib/vnc/vncEncodeZRLERect"

#include "vncEncodeInt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#define ZV_VNC_ENC_SSE2 1
#endif

#include "config.h"
#include "vm_assert.h"

thread_local bool vncEncodeAppendFailed = false;

namespace {

inline uint32 ReadPixel(const uint8 *p, uint32 n)
{
   switch (n) {
   case 1: return p[0];
   case 2: return uint32(p[0]) | (uint32(p[1]) << 8);
   case 3: return uint32(p[0]) | (uint32(p[1]) << 8) | (uint32(p[2]) << 16);
   default: return uint32(p[0]) | (uint32(p[1]) << 8) | (uint32(p[2]) << 16) |
                   (uint32(p[3]) << 24);
   }
}

inline uint8 *WritePixel(uint8 *p, uint32 v, uint32 n)
{
   switch (n) {
   case 1: p[0] = uint8(v); break;
   case 2: p[0] = uint8(v); p[1] = uint8(v >> 8); break;
   case 3: p[0] = uint8(v); p[1] = uint8(v >> 8); p[2] = uint8(v >> 16); break;
   default: p[0] = uint8(v); p[1] = uint8(v >> 8); p[2] = uint8(v >> 16); p[3] = uint8(v >> 24); break;
   }
   return p + n;
}

inline const uint8 *PixelAt(const VNCEncoder *e, int32 x, int32 y)
{
   return e->fb.address + size_t(y) * e->mode.bytesPerLine + size_t(x) * (e->mode.bpp / 8);
}

/*
 * A whole-frame Raw rectangle is several megabytes of memory the allocator maps afresh,
 * and each of its small pages costs a fault on first write: that costs ten times the
 * copy itself. Large pages for it take the faults from thousands to a handful; where the
 * kernel has none to give, small pages are used as before. Only Raw asks: it writes all
 * it reserves, while the other encoders reserve their worst case and mostly write little
 * of it, for which a large page would be zeroed whole for nothing.
 */
constexpr size_t kLargePage = size_t(2) << 20;

void AskLargePages(uint8 *from, size_t n)
{
   uintptr_t a = (reinterpret_cast<uintptr_t>(from) + kLargePage - 1) & ~(kLargePage - 1);
   uintptr_t end = (reinterpret_cast<uintptr_t>(from) + n) & ~(kLargePage - 1);
   if (end > a) {
      (void)madvise(reinterpret_cast<void *>(a), end - a, MADV_HUGEPAGE);
   }
}

inline uint8 *Reserve(GrowBuf *out, size_t n)
{
   if (out->allocated - out->size < n && !GrowBuf_Enlarge(out, out->size + n)) {
      return nullptr;
   }
   return static_cast<uint8 *>(out->data) + out->size;
}

inline uint8 *Header(uint8 *p, const miRegionBox *b, int32 enc)
{
   VNC_Put16(p, uint32(b->x1));
   VNC_Put16(p + 2, uint32(b->y1));
   VNC_Put16(p + 4, uint32(b->x2 - b->x1));
   VNC_Put16(p + 6, uint32(b->y2 - b->y1));
   VNC_Put32(p + 8, uint32(enc));
   return p + 12;
}

/* ---- Hextile ---- */

struct Tile {
   uint32 px[256];
   uint32 w, h;
};

/* The largest same-valued rectangle starting at (x, y), within uncovered pixels. */
void BestSubrect(const Tile &t, const uint8 *covered, uint32 x, uint32 y, uint32 *bw,
                 uint32 *bh)
{
   uint32 v = t.px[y * 16 + x];
   uint32 run = 0;
   while (x + run < t.w && t.px[y * 16 + x + run] == v) {
      run++;
   }
   uint32 bestArea = run, bestW = run, bestH = 1;
   uint32 limit = run;
   for (uint32 yy = y + 1; yy < t.h; yy++) {
      if (t.px[yy * 16 + x] != v) {
         break;
      }
      uint32 r = 0;
      while (r < limit && t.px[yy * 16 + x + r] == v) {
         r++;
      }
      limit = r;
      uint32 rows = yy - y + 1;
      if (limit * rows > bestArea) {
         bestArea = limit * rows;
         bestW = limit;
         bestH = rows;
      }
   }
   (void)covered;
   *bw = bestW;
   *bh = bestH;
}

/*
 * The subrectangles of a two-coloured tile, as BestSubrect and the row-order walk find
 * them, on one bit mask per row: bit x of fgRows[y] is set where the foreground is.
 * Writes them at *p and counts them at *count; true when the tile must be raw instead.
 */
bool MonoSubrects(const Tile &t, uint32 fg, const uint8 *tileStart, size_t rawSize, uint8 **p,
                  uint8 *count)
{
   uint32 fgRows[16], covered[16];
   for (uint32 y = 0; y < t.h; y++) {
      const uint32 *row = t.px + y * 16;
      uint32 m = 0;
      for (uint32 x = 0; x < t.w; x++) {
         m |= uint32(row[x] == fg) << x;
      }
      fgRows[y] = m;
      covered[y] = 0;
   }
   uint8 *q = *p;
   for (uint32 y = 0; y < t.h; y++) {
      uint32 open;
      while ((open = fgRows[y] & ~covered[y]) != 0) {
         if (size_t(q - tileStart) + 2 >= rawSize) {
            *p = q;
            return true;
         }
         uint32 x = uint32(__builtin_ctz(open));
         /* The run of foreground from x in each row: the trailing ones from bit x. */
         uint32 run = uint32(__builtin_ctz(~(fgRows[y] >> x)));
         uint32 bestArea = run, bestW = run, bestH = 1, limit = run;
         for (uint32 yy = y + 1; yy < t.h; yy++) {
            uint32 r = uint32(__builtin_ctz(~(fgRows[yy] >> x)));
            if (r == 0) {
               break;
            }
            limit = std::min(limit, r);
            uint32 rows = yy - y + 1;
            if (limit * rows > bestArea) {
               bestArea = limit * rows;
               bestW = limit;
               bestH = rows;
            }
         }
         uint32 bits = ((1u << bestW) - 1) << x;
         for (uint32 yy = y; yy < y + bestH; yy++) {
            covered[yy] |= bits;
         }
         *q++ = uint8((x << 4) | y);
         *q++ = uint8(((bestW - 1) << 4) | (bestH - 1));
         (*count)++;
      }
   }
   *p = q;
   return false;
}

/* Bit x of the result is set where row y of the tile differs from v. */
inline uint32 RowNotEqual(const Tile &t, uint32 y, uint32 v)
{
   const uint32 *row = t.px + y * 16;
   uint32 m = 0;
   for (uint32 x = 0; x < t.w; x++) {
      m |= uint32(row[x] != v) << x;
   }
   return m;
}

/*
 * The coloured subrectangles of a tile over background bg: the same walk in row order
 * and the same BestSubrect choices, with the uncovered pixels kept as one bit mask per
 * row. Writes them at *p and counts them at *count; true when the tile must be raw.
 */
bool ColouredSubrects(const Tile &t, uint32 bg, uint32 bpp, const uint8 *tileStart,
                      size_t rawSize, uint8 **p, uint8 *count)
{
   uint32 open[16];
   for (uint32 y = 0; y < t.h; y++) {
      open[y] = RowNotEqual(t, y, bg);
   }
   uint8 *q = *p;
   for (uint32 y = 0; y < t.h; y++) {
      while (open[y] != 0) {
         if (size_t(q - tileStart) + bpp + 2 >= rawSize) {
            *p = q;
            return true;
         }
         uint32 x = uint32(__builtin_ctz(open[y]));
         uint32 sw, sh;
         BestSubrect(t, nullptr, x, y, &sw, &sh);
         uint32 bits = ((1u << sw) - 1) << x;
         for (uint32 yy = y; yy < y + sh; yy++) {
            open[yy] &= ~bits;
         }
         q = WritePixel(q, t.px[y * 16 + x], bpp);
         *q++ = uint8((x << 4) | y);
         *q++ = uint8(((sw - 1) << 4) | (sh - 1));
         (*count)++;
      }
   }
   *p = q;
   return false;
}

/*
 * The pixels of a tile whose left and upper neighbours (inside the tile) differ from
 * them, as one bit mask per row: each starts a subrectangle of its own. Returns their
 * number.
 */
uint32 CornerMasks(const Tile &t, uint32 masks[16])
{
   uint32 total = 0;
#ifdef ZV_VNC_ENC_SSE2
   if (t.w == 16) {
      /* Four pixels a step: equal to the left neighbour, equal to the upper one. */
      for (uint32 y = 0; y < t.h; y++) {
         const uint32 *row = t.px + y * 16;
         uint32 same = 0;
         for (uint32 j = 0; j < 4; j++) {
            __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 4 * j));
            __m128i left = j == 0 ? _mm_slli_si128(cur, 4)
                                  : _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 4 * j - 1));
            __m128i eq = _mm_cmpeq_epi32(cur, left);
            if (y > 0) {
               __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row - 16 + 4 * j));
               eq = _mm_or_si128(eq, _mm_cmpeq_epi32(cur, up));
            }
            same |= uint32(_mm_movemask_ps(_mm_castsi128_ps(eq))) << (4 * j);
         }
         masks[y] = (~same & 0xffffu) | 1u;
         if (y > 0 && row[0] == (row - 16)[0]) {
            masks[y] &= ~1u;
         }
         total += uint32(__builtin_popcount(masks[y]));
      }
      return total;
   }
#endif
   for (uint32 y = 0; y < t.h; y++) {
      const uint32 *row = t.px + y * 16;
      uint32 m = 1;   /* the first pixel of a row has no left neighbour */
      for (uint32 x = 1; x < t.w; x++) {
         m |= uint32(row[x] != row[x - 1]) << x;
      }
      if (y > 0) {
         uint32 up = 0;
         for (uint32 x = 0; x < t.w; x++) {
            up |= uint32(row[x] != (row - 16)[x]) << x;
         }
         m &= up;
      }
      masks[y] = m;
      total += uint32(__builtin_popcount(m));
   }
   return total;
}

/* How many of the tile's subrectangle starts (bits of masks) are of colour v. */
uint32 StartsOf(const Tile &t, const uint32 masks[16], uint32 v)
{
   uint32 n = 0;
   for (uint32 y = 0; y < t.h; y++) {
      for (uint32 m = masks[y]; m; m &= m - 1) {
         n += t.px[y * 16 + uint32(__builtin_ctz(m))] == v;
      }
   }
   return n;
}

} // namespace

bool VNCEncodeHeader(GrowBuf *out, uint32 x, uint32 y, uint32 w, uint32 h, int32 enc);

VNCError VNCEncodeRawRect(VNCEncoder *e, const miRegionBox *box, GrowBuf *out)
{
   uint32 bpp = e->mode.bpp / 8;
   uint32 w = uint32(box->x2 - box->x1), h = uint32(box->y2 - box->y1);
   size_t row = size_t(w) * bpp;
   uint8 *p = Reserve(out, 12 + row * h);
   if (!p) {
      return VNC_OUT_OF_MEMORY;
   }
   if (row * h >= 2 * kLargePage) {
      AskLargePages(p, 12 + row * h);
   }
   p = Header(p, box, VNC_ENC_RAW);
   if (row == e->mode.bytesPerLine) {
      /* Whole lines lie back to back: one copy, which takes the copy's fastest path
       * (copies of a few kilobytes each run several times slower on some machines). */
      memcpy(p, PixelAt(e, box->x1, box->y1), row * h);
   } else {
      for (uint32 y = 0; y < h; y++) {
         memcpy(p, PixelAt(e, box->x1, box->y1 + int32(y)), row);
         p += row;
      }
   }
   out->size += 12 + row * h;
   return VNC_SUCCESS;
}

VNCError VNCEncodeSharedFBRect(VNCEncoder *, const miRegionBox *box, GrowBuf *out)
{
   uint8 *p = Reserve(out, 12);
   if (!p) {
      return VNC_OUT_OF_MEMORY;
   }
   Header(p, box, VNC_ENC_SHARED_FB);
   out->size += 12;
   return VNC_SUCCESS;
}

VNCError VNCEncodeROPFillRect(VNCEncoder *, const miRegionBox *box, GrowBuf *out)
{
   uint8 *p = Reserve(out, 20);
   if (!p) {
      return VNC_OUT_OF_MEMORY;
   }
   p = Header(p, box, VNC_ENC_ROP_FILL);
   VNC_Put32(p, uint32(box->p2));
   VNC_Put32(p + 4, uint32(box->p1));
   out->size += 20;
   return VNC_SUCCESS;
}

VNCError VNCEncodeHextileRect(VNCEncoder *e, const miRegionBox *box, GrowBuf *out)
{
   uint32 bpp = e->mode.bpp / 8;
   uint32 w = uint32(box->x2 - box->x1), h = uint32(box->y2 - box->y1);
   uint64 tiles = uint64((w + 15) / 16) * ((h + 15) / 16);
   size_t worst = 12 + 1 + tiles + size_t(bpp) * (uint64(w) * h + 1);
   uint8 *start = Reserve(out, worst);
   if (!start) {
      return VNC_OUT_OF_MEMORY;
   }
   uint8 *p = Header(start, box, VNC_ENC_HEXTILE);
   uint8 *dataStart = p;
   e->hextileBgValid = false;
   Tile t;
   bool leadingRaw = true;
   uint32 leadingRawTiles = 0;
   for (uint32 ty = 0; ty < h; ty += 16) {
      for (uint32 tx = 0; tx < w; tx += 16) {
         t.w = std::min<uint32>(16, w - tx);
         t.h = std::min<uint32>(16, h - ty);
         uint32 c0 = 0, c1 = 0, n0 = 0, n1 = 0;
         bool two = false, many = false;
         // The pixels first, in one loop per pixel size; then the classes over them.
         for (uint32 y = 0; y < t.h; y++) {
            const uint8 *src = PixelAt(e, box->x1 + int32(tx), box->y1 + int32(ty + y));
            uint32 *dst = t.px + y * 16;
            if (bpp == 4) {
               memcpy(dst, src, size_t(t.w) * 4);
            } else {
               for (uint32 x = 0; x < t.w; x++, src += bpp) {
                  dst[x] = ReadPixel(src, bpp);
               }
            }
         }
         c0 = t.px[0];
         for (uint32 y = 0; y < t.h && !many; y++) {
            const uint32 *row = t.px + y * 16;
            for (uint32 x = 0; x < t.w; x++) {
               uint32 v = row[x];
               if (v == c0) {
                  n0++;
               } else if (!two) {
                  two = true;
                  c1 = v;
                  n1 = 1;
               } else if (v == c1) {
                  n1++;
               } else {
                  many = true;
               }
            }
         }
         uint8 *tileStart = p;
         size_t rawSize = 1 + size_t(t.w) * t.h * bpp;
         uint32 bg, fg = 0;
         uint8 sub = 0;
         bool raw = false;
         if (!two) {
            bg = c0;
         } else if (!many) {
            bg = n0 > n1 ? c0 : c1;
            fg = bg == c0 ? c1 : c0;
            sub = 8 | 4;
         } else {
            /* The background is pixel value 0. Every other colour needs a subrectangle
             * per pixel whose left and upper neighbours differ from it: when those cannot
             * fit, the walk below would fall back to raw, so the tile is raw at once. */
            /* rest subrectangles are too many when the tile's header (subencoding,
             * background unless cached, count) and rest * (bpp + 2) reach rawSize. */
            size_t header = 2 + (e->hextileBgValid && e->hextileBg == 0 ? 0 : bpp);
            uint32 need = uint32((rawSize - header + bpp + 1) / (bpp + 2));
            sub = 8 | 16;
            bg = 0;
            uint32 masks[16];
            uint32 total = CornerMasks(t, masks);
            if (total - StartsOf(t, masks, 0) >= need) {
               raw = true;
            }
         }
         if (!raw) {
            if (!(e->hextileBgValid && e->hextileBg == bg)) {
               sub |= 2;
            }
            *p++ = sub;
            if (sub & 2) {
               p = WritePixel(p, bg, bpp);
            }
            if (sub & 4) {
               p = WritePixel(p, fg, bpp);
            }
            e->hextileBg = bg;
            e->hextileBgValid = true;
            if (sub & 8) {
               uint8 *countAt = p++;
               *countAt = 0;
               if (sub & 16) {
                  raw = ColouredSubrects(t, bg, bpp, tileStart, rawSize, &p, countAt);
               } else {
                  raw = MonoSubrects(t, fg, tileStart, rawSize, &p, countAt);
               }
            }
         }
         if (raw && leadingRaw) {
            /* Written at the end: a rectangle of raw tiles only goes out as Raw. */
            p = tileStart + rawSize;
            leadingRawTiles++;
            e->hextileBgValid = false;
            continue;
         }
         leadingRaw = false;
         if (raw) {
            p = tileStart;
            *p++ = 1;
            if (bpp == 4) {
               for (uint32 y = 0; y < t.h; y++, p += t.w * 4) {
                  memcpy(p, t.px + y * 16, t.w * 4);
               }
            } else {
               for (uint32 y = 0; y < t.h; y++) {
                  for (uint32 x = 0; x < t.w; x++) {
                     p = WritePixel(p, t.px[y * 16 + x], bpp);
                  }
               }
            }
            e->hextileBgValid = false;
         }
      }
   }
   if (size_t(p - dataStart) > size_t(w) * h * bpp) {
      return VNCEncodeRawRect(e, box, out);
   }
   uint8 *q = dataStart;
   uint32 across = (w + 15) / 16;
   for (uint32 i = 0; i < leadingRawTiles; i++) {
      uint32 tx = (i % across) * 16, ty = (i / across) * 16;
      uint32 tw = std::min<uint32>(16, w - tx), th = std::min<uint32>(16, h - ty);
      *q++ = 1;
      for (uint32 y = 0; y < th; y++, q += size_t(tw) * bpp) {
         memcpy(q, PixelAt(e, box->x1 + int32(tx), box->y1 + int32(ty + y)), size_t(tw) * bpp);
      }
   }
   out->size += size_t(p - start);
   return VNC_SUCCESS;
}

/* ---- ZRLE ---- */

namespace {

struct Palette {
   struct Slot {
      uint32 value;
      int32 index;
   } slot[256];
   uint32 colours[128];
   uint32 count;
   uint32 bpp;

   void Reset(uint32 b)
   {
      for (auto &s : slot) {
         s.index = -1;
      }
      count = 0;
      bpp = b;
   }
   uint32 Hash(uint32 v) const
   {
      if (bpp == 1) {
         return v & 255;
      }
      if (bpp == 2) {
         return (v ^ (v >> 8)) & 255;
      }
      return (v ^ (v >> 8) ^ (v >> 16)) & 255;
   }
   /* Index of v, adding it; -1 once the palette is past 127 colours. */
   int32 Lookup(uint32 v)
   {
      uint32 h = Hash(v);
      for (uint32 k = 0; k < 256; k++) {
         Slot &s = slot[(h + k) & 255];
         if (s.index < 0) {
            if (count >= 127) {
               return -1;
            }
            s.value = v;
            s.index = int32(count);
            colours[count++] = v;
            return s.index;
         }
         if (s.value == v) {
            return s.index;
         }
      }
      return -1;
   }
   int32 Find(uint32 v) const
   {
      uint32 h = Hash(v);
      for (uint32 k = 0; k < 256; k++) {
         const Slot &s = slot[(h + k) & 255];
         if (s.index < 0) {
            return -1;
         }
         if (s.value == v) {
            return s.index;
         }
      }
      return -1;
   }
};

inline uint8 *PutLength(uint8 *p, uint32 len)
{
   len -= 1;
   while (len >= 255) {
      *p++ = 255;
      len -= 255;
   }
   *p++ = uint8(len);
   return p;
}

uint8 *ZrleTile(const VNCEncoder *e, int32 x0, int32 y0, uint32 w, uint32 h, uint8 *p,
                uint32 *px, Palette &pal)
{
   uint32 bpp = e->mode.bpp / 8;
   uint32 W = bpp >= 3 ? 3 : bpp;
   uint32 n = w * h;
   // The pixel size is fixed for the tile: one loop per size, so the reads stay plain loads.
   for (uint32 y = 0; y < h; y++) {
      const uint8 *src = PixelAt(e, x0, y0 + int32(y));
      uint32 *dst = px + y * w;
      switch (bpp) {
      case 4:
         for (uint32 x = 0; x < w; x++, src += 4) {
            uint32 v;
            memcpy(&v, src, 4);
            dst[x] = v & 0xffffff;
         }
         break;
      case 2:
         for (uint32 x = 0; x < w; x++, src += 2) {
            dst[x] = uint32(src[0]) | (uint32(src[1]) << 8);
         }
         break;
      default:
         for (uint32 x = 0; x < w; x++, src += bpp) {
            uint32 v = ReadPixel(src, bpp);
            dst[x] = W == 3 ? (v & 0xffffff) : v;
         }
         break;
      }
   }
   uint32 runs = 0, plainLen = 0, palLen = 0;
   pal.Reset(W);
   bool palOk = true;
   // The last two colours looked up: runs of text and background alternate between them.
   uint32 seen[2] = {px[0], px[0]};
   bool seenValid = false;
   for (uint32 i = 0; i < n;) {
      uint32 v = px[i], j = i + 1;
      while (j < n && j < i + 8 && px[j] == v) {
         j++;
      }
#ifdef ZV_VNC_ENC_SSE2
      /* Long runs (flat areas, whole solid tiles) four pixels a step. */
      if (j == i + 8) {
         const __m128i vv = _mm_set1_epi32(int(v));
         while (j + 4 <= n) {
            __m128i eq =
               _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(px + j)), vv);
            uint32 m = uint32(_mm_movemask_ps(_mm_castsi128_ps(eq)));
            if (m != 15) {
               j += uint32(__builtin_ctz(~m));
               break;
            }
            j += 4;
         }
      }
#endif
      while (j < n && px[j] == v) {
         j++;
      }
      uint32 len = j - i;
      runs++;
      uint32 lb = (len - 1) / 255 + 1;
      plainLen += lb;
      if (len > 1) {
         palLen += lb;
      }
      if (palOk && !(seenValid && (v == seen[0] || v == seen[1]))) {
         if (pal.Lookup(v) < 0) {
            palOk = false;
         }
         seen[1] = seen[0];
         seen[0] = v;
         seenValid = true;
      }
      i = j;
   }
   if (runs == 1) {
      *p++ = 1;
      return WritePixel(p, px[0], W);
   }
   uint32 pn = palOk ? pal.count : 1000;
   enum { RAW, PACKED, PALRLE, PLAINRLE } choice = RAW;
   uint64 best = uint64(W) * n;
   uint32 bits = pn <= 2 ? 1 : pn <= 4 ? 2 : 4;
   if (pn <= 16) {
      uint64 c = uint64(W) * pn + uint64(h) * ((w * bits + 7) / 8);
      if (c < best) {
         best = c;
         choice = PACKED;
      }
   }
   if (pn <= 127) {
      uint64 c = uint64(runs) + palLen + uint64(W) * pn;
      if (c < best) {
         best = c;
         choice = PALRLE;
      }
   }
   uint64 c = plainLen + uint64(runs) * W;
   if (c < best) {
      choice = PLAINRLE;
   }
   switch (choice) {
   case RAW:
      *p++ = 0;
      for (uint32 i = 0; i < n; i++) {
         p = WritePixel(p, px[i], W);
      }
      break;
   case PACKED: {
      *p++ = uint8(pn);
      for (uint32 i = 0; i < pn; i++) {
         p = WritePixel(p, pal.colours[i], W);
      }
      // Neighbouring pixels mostly repeat: the last index found is tried first.
      uint32 lastV = px[0], lastIdx = uint32(pal.Find(px[0]));
      for (uint32 y = 0; y < h; y++) {
         uint32 acc = 0, nbits = 0;
         for (uint32 x = 0; x < w; x++) {
            uint32 v = px[y * w + x];
            if (v != lastV) {
               lastV = v;
               lastIdx = uint32(pal.Find(v));
            }
            acc = (acc << bits) | lastIdx;
            nbits += bits;
            if (nbits == 8) {
               *p++ = uint8(acc);
               acc = nbits = 0;
            }
         }
         if (nbits) {
            *p++ = uint8(acc << (8 - nbits));
         }
      }
      break;
   }
   case PALRLE:
      *p++ = uint8(128 + pn);
      for (uint32 i = 0; i < pn; i++) {
         p = WritePixel(p, pal.colours[i], W);
      }
      for (uint32 i = 0; i < n;) {
         uint32 v = px[i], j = i + 1;
         while (j < n && px[j] == v) {
            j++;
         }
         uint8 idx = uint8(pal.Find(v));
         if (j - i == 1) {
            *p++ = idx;
         } else {
            *p++ = uint8(idx | 128);
            p = PutLength(p, j - i);
         }
         i = j;
      }
      break;
   case PLAINRLE:
      *p++ = 128;
      for (uint32 i = 0; i < n;) {
         uint32 v = px[i], j = i + 1;
         while (j < n && px[j] == v) {
            j++;
         }
         p = WritePixel(p, v, W);
         p = PutLength(p, j - i);
         i = j;
      }
      break;
   }
   return p;
}

VNCError ZrleBody(VNCEncoder *e, const miRegionBox *box, GrowBuf *out, bool seekable)
{
   bool reset = false;
   if (!e->zrleInit) {
      int32 level = Config_GetLong(-1, "RemoteDisplay.vnc.zlibLevel");
      level = level < 0 ? -1 : std::min<int32>(level, 9);
      memset(&e->zrle, 0, sizeof e->zrle);
      /*
       * The default strategy: the filtered one drops the short matches that tile rows
       * of runs and palette indices are made of, and the stream came out half as large
       * again.
       */
      int r = deflateInit2(&e->zrle, level, 8, 15, 9, Z_DEFAULT_STRATEGY);
      if (r == Z_MEM_ERROR) {
         return VNC_OUT_OF_MEMORY;
      }
      if (r != Z_OK) {
         NOT_REACHED();
      }
      e->zrleInit = true;
      reset = true;
   }
   if (seekable && e->zrleReset) {
      e->zrleReset = false;
      deflateReset(&e->zrle);
      reset = true;
   }
   uint32 bpp = e->mode.bpp / 8;
   uint32 w = uint32(box->x2 - box->x1), h = uint32(box->y2 - box->y1);
   uint64 tiles = uint64((w + 63) / 64) * ((h + 63) / 64);
   size_t R = (size_t(w) * h * bpp + tiles + 3) & ~size_t(3);
   if (e->zrleWorkSize < R + 4096 * 4) {
      uint8 *nw = static_cast<uint8 *>(realloc(e->zrleWork, R + 4096 * 4));
      if (!nw) {
         return VNC_OUT_OF_MEMORY;
      }
      e->zrleWork = nw;
      e->zrleWorkSize = R + 4096 * 4;
   }
   uint32 *px = reinterpret_cast<uint32 *>(e->zrleWork + R);
   uint8 *p = e->zrleWork;
   Palette pal;
   for (uint32 ty = 0; ty < h; ty += 64) {
      for (uint32 tx = 0; tx < w; tx += 64) {
         p = ZrleTile(e, box->x1 + int32(tx), box->y1 + int32(ty),
                      std::min<uint32>(64, w - tx), std::min<uint32>(64, h - ty), p, px, pal);
      }
   }
   size_t len = size_t(p - e->zrleWork);
   size_t room = len + (len / 32768) * 5 + 1036;
   size_t start = out->size;
   if (!Reserve(out, 16 + room)) {
      return VNC_OUT_OF_MEMORY;
   }
   Header(static_cast<uint8 *>(out->data) + start, box,
          seekable ? VNC_ENC_SEEKABLE_ZRLE : VNC_ENC_ZRLE);
   size_t at = start + 16;
   e->zrle.next_in = e->zrleWork;
   e->zrle.avail_in = uInt(len);
   for (;;) {
      e->zrle.next_out = static_cast<uint8 *>(out->data) + at;
      e->zrle.avail_out = uInt(out->allocated - at);
      int r = deflate(&e->zrle, Z_SYNC_FLUSH);
      if (r != Z_OK && r != Z_BUF_ERROR) {
         NOT_REACHED();
      }
      at = out->allocated - e->zrle.avail_out;
      if (e->zrle.avail_in == 0 && e->zrle.avail_out > 0) {
         break;
      }
      if (!GrowBuf_Enlarge(out, out->allocated + 4096)) {
         return VNC_OUT_OF_MEMORY;
      }
   }
   uint32 clen = uint32(at - start - 16);
   VNC_Put32(static_cast<uint8 *>(out->data) + start + 12,
             clen | ((seekable && reset) ? 0x80000000u : 0));
   out->size = at;
   return VNC_SUCCESS;
}

} // namespace

VNCError VNCEncodeZRLERect(VNCEncoder *e, const miRegionBox *box, GrowBuf *out)
{
   return ZrleBody(e, box, out, false);
}

VNCError VNCEncodeSeekableZRLERect(VNCEncoder *e, const miRegionBox *box, GrowBuf *out)
{
   return ZrleBody(e, box, out, true);
}

VNCError VNCEncodeRect(VNCEncoder *e, const miRegionBox *box, GrowBuf *out)
{
   if (box->kind == miRegionROPFillRect && VNCEncodeHas(e, VNC_IDX_ROP_FILL)) {
      return VNCEncodeROPFillRect(e, box, out);
   }
   static const uint32 order[] = {VNC_IDX_SHARED_FB, VNC_IDX_HEXTILE, VNC_IDX_SEEKABLE_ZRLE,
                                  VNC_IDX_ZRLE};
   uint32 choice = VNC_IDX_RAW;
   for (uint32 idx : order) {
      if (VNCEncodeHas(e, idx) && choice != e->preferred) {
         choice = idx;
      }
   }
   switch (choice) {
   case VNC_IDX_SHARED_FB: return VNCEncodeSharedFBRect(e, box, out);
   case VNC_IDX_HEXTILE: return VNCEncodeHextileRect(e, box, out);
   case VNC_IDX_SEEKABLE_ZRLE: return VNCEncodeSeekableZRLERect(e, box, out);
   case VNC_IDX_ZRLE: return VNCEncodeZRLERect(e, box, out);
   default: return VNCEncodeRawRect(e, box, out);
   }
}
