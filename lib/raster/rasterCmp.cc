/*
 * Rectangle compression: raw, RLE and this system's hextile, both directions.
 *
 * The decoder faces data from the VM process, so it treats every byte as hostile: it
 * reads nothing at or past the length it is given and writes nothing outside the
 * visible rectangle. The encoders never store at or past their capacity; a stream that
 * does not fit is refused with -1.
 */
#define ZV_SOURCE_FILE "lib/raster/rasterCmp"

#include "raster.h"
#include "rasterInt.h"

#include "log.h"

#include <string.h>

namespace {

/* Output that counts every byte but stores only below the capacity. */
struct Out {
   uint8 *buf;
   size_t cap;
   // Counts every byte asked for, so it can pass cap; comparing it with the capacity at the end
   // tells whether the stream fit. RleEncode also moves it back, and later bytes then overwrite
   // what lay there.
   size_t pos = 0;

   void Put(uint8 b)
   {
      if (pos < cap) {
         buf[pos] = b;
      }
      pos++;
   }
   // Fills in a header byte whose place was reserved earlier, and leaves pos alone.
   void At(size_t p, uint8 b)
   {
      if (p < cap) {
         buf[p] = b;
      }
   }
   template <int B>
   void Pix(uint32 v)
   {
      // Near the end the pixel goes out byte by byte, so that pos still grows by B: with cap 10
      // and pos 8, a 4-byte pixel stores its two low bytes and leaves pos at 12.
      if (pos + B <= cap) {
         Store<B>(buf + pos, v);
         pos += B;
      } else {
         for (int i = 0; i < B; i++) {
            Put((uint8)(v >> (8 * i)));
         }
      }
   }
};

/* ---- RLE ---- */

template <int B>
size_t
RleEncode(const uint8 *src, ptrdiff_t pitch, uint32 w, uint32 h, Out &o)
{
   // A packet's header holds the pixel count less one in its low seven bits; the top bit marks a
   // run, which carries a single pixel. The state outlives each row, so packets may span rows.
   // With 1-byte pixels, A B B B C becomes 00 A 82 B 00 C.
   const size_t none = (size_t)-1;
   // p is the previous pixel and len the number of pixels in the current packet, p included.
   // Outside a run, rep counts the equal pixels that end at p within that packet.
   uint32 p = 0, len = 0, rep = 0;
   bool run = false, first = true;
   // Position of the open literal packet's header. It is none while p is the only pixel of its
   // packet; p is then still unwritten, and the next pixel or the end of the input settles how it
   // goes out.
   size_t lit = none;

   for (uint32 y = 0; y < h; y++) {
      const uint8 *row = src + (ptrdiff_t)y * pitch;
      for (uint32 x = 0; x < w; x++) {
         uint32 c = Load<B>(row + (size_t)x * B);
         if (first) {
            p = c;
            len = rep = 1;
            first = false;
            continue;
         }
         if (run) {
            // A run is split at 128, the most its header can hold: 130 equal pixels give one run
            // of 128 and a literal of two.
            if (c == p && len < 128) {
               len++;
            } else {
               o.Put((uint8)(0x80 | (len - 1)));
               o.Pix<B>(p);
               p = c;
               len = rep = 1;
               run = false;
               lit = none;
            }
            continue;
         }
         rep = c == p ? rep + 1 : 1;
         if (rep == 3) {
            /* The two pixels before c, equal to it, go back out of the literal packet. */
            o.pos -= 2 * B;
            // len still counts the two pixels taken back, so len - 2 remain and the header stores
            // one less. With len 2 nothing remains, and the header byte is dropped as well.
            if (len > 2) {
               o.At(lit, (uint8)(len - 3));
            } else {
               o.pos = lit;
            }
            lit = none;
            run = true;
            len = 3;
         } else if (len < 128) {
            if (lit == none) {
               lit = o.pos;
               o.Put(0);
               o.Pix<B>(p);
            }
            o.Pix<B>(c);
            len++;
         } else {
            // The literal is full at 128 pixels, and c starts the next packet unwritten. rep
            // restarts too, or a run could reach back into the closed packet.
            o.At(lit, 127);
            len = rep = 1;
            lit = none;
         }
         p = c;
      }
   }
   if (first) {
      return 0;
   }
   if (run) {
      o.Put((uint8)(0x80 | (len - 1)));
      o.Pix<B>(p);
   } else if (lit != none) {
      o.At(lit, (uint8)(len - 1));
   } else {
      // Only p is pending, as when the last pixel differs from the run before it, so it becomes a
      // literal of one.
      o.Put(0);
      o.Pix<B>(p);
   }
   return o.pos;
}

/* ---- hextile encoding ---- */

struct TileRun {
   // First column, last column (inclusive) and first row, relative to the tile, so each fits in
   // four bits.
   uint8 sc, ec, sr;
   uint32 px;
};

/* Room for a raw tile and the subrectangles of one row past the raw size. */
constexpr size_t kTileRoom = 1 + 16 * 16 * 4 + 16 * (4 + 2) + 16;

// Writes header 1 and then the rows without pitch padding, 1 + w * h * B bytes in all. It starts
// at buf[0], replacing whatever HextileTile had built there.
template <int B>
size_t
RawTile(const uint8 *tile, ptrdiff_t pitch, uint32 w, uint32 h, uint8 *buf)
{
   buf[0] = 1;
   size_t pos = 1;
   for (uint32 r = 0; r < h; r++) {
      memcpy(buf + pos, tile + (ptrdiff_t)r * pitch, (size_t)w * B);
      pos += (size_t)w * B;
   }
   return pos;
}

// Takes the top left pixel as background and covers the rest with rectangles. Header bits: 2
// background, 4 foreground, 8 rectangle count, 16 a pixel in front of each rectangle. A tile of
// one colour takes 1 + B bytes; two colours give header 14, more give 26.
template <int B>
size_t
HextileTile(const uint8 *tile, ptrdiff_t pitch, uint32 w, uint32 h, uint8 *buf)
{
   auto pix = [&](uint32 r, uint32 c) {
      return Load<B>(tile + (ptrdiff_t)r * pitch + (size_t)c * B);
   };
   const uint32 bg = pix(0, 0);
   uint32 fg = 0;
   bool haveFg = false, many = false;
   for (uint32 r = 0; r < h && !many; r++) {
      for (uint32 c = 0; c < w; c++) {
         uint32 v = pix(r, c);
         if (v == bg) {
            continue;
         }
         if (!haveFg) {
            fg = v;
            haveFg = true;
         } else if (v != fg) {
            many = true;
            break;
         }
      }
   }
   size_t pos = 0;
   if (!haveFg) {
      buf[pos++] = 2;
      Store<B>(buf + pos, bg);
      return pos + B;
   }
   buf[pos++] = many ? 26 : 14;
   Store<B>(buf + pos, bg);
   pos += B;
   if (!many) {
      Store<B>(buf + pos, fg);
      pos += B;
   }
   // The count is known only at the end, so its byte is reserved here.
   const size_t countPos = pos++;
   const size_t rawSize = (size_t)w * h * B;
   uint32 count = 0;

   auto emit = [&](const TileRun &t, uint32 endRow) {
      if (many) {
         Store<B>(buf + pos, t.px);
         pos += B;
      }
      // Columns 4 to 7 in rows 2 to 5 pack as 0x42, 0x75.
      buf[pos++] = (uint8)(t.sc << 4 | t.sr);
      buf[pos++] = (uint8)(t.ec << 4 | endRow);
      count++;
   };

   // open holds the rectangles that reach the previous row, runs those of the current row. A tile
   // is at most 16 wide, so 16 entries are enough.
   TileRun open[16], runs[16];
   uint32 nOpen = 0;
   for (uint32 r = 0; r < h; r++) {
      uint32 nRuns = 0;
      for (uint32 c = 0; c < w; c++) {
         uint32 v = pix(r, c);
         if (nRuns > 0 && runs[nRuns - 1].ec + 1u == c && runs[nRuns - 1].px == v) {
            runs[nRuns - 1].ec = (uint8)c;
         } else if (v != bg) {
            runs[nRuns++] = TileRun{(uint8)c, (uint8)c, (uint8)r, v};
         }
      }
      uint32 i = 0, j = 0;
      // Both lists are in column order, so one merge pass pairs them. A run with the same columns
      // and pixel inherits the start row; any other open rectangle ends on the row above. Row 0
      // has nothing open, so r - 1 cannot wrap.
      while (i < nOpen || j < nRuns) {
         if (i < nOpen && j < nRuns && open[i].sc == runs[j].sc) {
            if (open[i].ec == runs[j].ec && open[i].px == runs[j].px) {
               runs[j].sr = open[i].sr;
            } else {
               emit(open[i], r - 1);
            }
            i++;
            j++;
         } else if (i < nOpen && (j >= nRuns || open[i].sc < runs[j].sc)) {
            emit(open[i], r - 1);
            i++;
         } else {
            j++;
         }
      }
      memcpy(open, runs, nRuns * sizeof runs[0]);
      nOpen = nRuns;
      // Must be tested after each row, since kTileRoom leaves room for one row's rectangles past
      // the raw size. With 4-byte pixels, 255 separate one-pixel rectangles would take 1530 bytes,
      // more than buf holds.
      if (pos > rawSize) {
         return RawTile<B>(tile, pitch, w, h, buf);
      }
   }
   for (uint32 i = 0; i < nOpen; i++) {
      emit(open[i], h - 1);
   }
   // A tile equal to rawSize is kept, because the raw form needs one header byte more.
   if (pos > rawSize || count > 255) {
      return RawTile<B>(tile, pitch, w, h, buf);
   }
   buf[countPos] = (uint8)count;
   return pos;
}

template <int B>
bool
HextileEncode(const uint8 *src, ptrdiff_t pitch, uint32 w, uint32 h, Out &o)
{
   uint8 buf[kTileRoom];
   for (uint32 ty = 0; ty < h; ty += 16) {
      uint32 th = h - ty < 16 ? h - ty : 16;
      for (uint32 tx = 0; tx < w; tx += 16) {
         uint32 tw = w - tx < 16 ? w - tx : 16;
         size_t n = HextileTile<B>(src + (ptrdiff_t)ty * pitch + (size_t)tx * B, pitch, tw,
                                   th, buf);
         // Only whole tiles are copied, so pos never passes cap here. After a refusal the earlier
         // tiles remain in the output.
         if (o.pos + n > o.cap) {
            return false;
         }
         memcpy(o.buf + o.pos, buf, n);
         o.pos += n;
      }
   }
   return true;
}

/* ---- decoding ---- */

struct In {
   const uint8 *data;
   size_t len;
   size_t pos = 0;

   // pos grows only after a successful check and so never exceeds len; the subtraction cannot
   // wrap, whereas pos + n might.
   bool Has(size_t n) const { return n <= len - pos; }
};

template <int B>
bool
RleDecode(uint8 *dst, ptrdiff_t pitch, In &in, uint32 encW, uint32 visW, uint32 visH)
{
   // Packet state lives outside the row loop because a packet may continue on the next row.
   uint32 remaining = 0;
   bool isRun = false;
   const uint8 *runPix = nullptr;
   for (uint32 r = 0; r < visH; r++) {
      uint8 *row = dst + (ptrdiff_t)r * pitch;
      uint32 c = 0;
      while (c < encW) {
         if (remaining == 0) {
            if (!in.Has(1)) {
               return false;
            }
            uint8 hdr = in.data[in.pos++];
            remaining = (hdr & 0x7F) + 1u;
            isRun = (hdr & 0x80) != 0;
            if (isRun) {
               if (!in.Has(B)) {
                  return false;
               }
               runPix = in.data + in.pos;
               in.pos += B;
            }
         }
         // n is the packet's share of this encoded row, vis the part of it to be drawn. With encW
         // 10, visW 6, c 4 and remaining 9, n is 6 and vis 2, and three pixels carry over to the
         // next row.
         uint32 n = encW - c < remaining ? encW - c : remaining;
         uint32 vis = c < visW ? (visW - c < n ? visW - c : n) : 0;
         if (isRun) {
            uint32 v = Load<B>(runPix);
            uint8 *p = row + (size_t)c * B;
            for (uint32 i = 0; i < vis; i++, p += B) {
               Store<B>(p, v);
            }
         } else {
            // All n pixels must be present, even those not drawn, since pos has to step over them
            // to reach the next header.
            if (!in.Has((size_t)n * B)) {
               return false;
            }
            memcpy(row + (size_t)c * B, in.data + in.pos, (size_t)vis * B);
            in.pos += (size_t)n * B;
         }
         c += n;
         remaining -= n;
      }
   }
   return true;
}

// x2 and y2 are exclusive.
template <int B>
void
FillBox(uint8 *dst, ptrdiff_t pitch, uint32 x1, uint32 y1, uint32 x2, uint32 y2, uint32 v)
{
   for (uint32 r = y1; r < y2; r++) {
      uint8 *p = dst + (ptrdiff_t)r * pitch + (size_t)x1 * B;
      for (uint32 c = x1; c < x2; c++, p += B) {
         Store<B>(p, v);
      }
   }
}

template <int B>
bool
HextileDecode(uint8 *dst, ptrdiff_t pitch, In &in, uint32 encW, uint32 encH, uint32 visW,
              uint32 visH)
{
   for (uint32 ty = 0; ty < encH; ty += 16) {
      uint32 th = encH - ty < 16 ? encH - ty : 16;
      // Tiles wholly outside the visible part get vh or vw 0 but are still parsed, because a
      // tile's length is known only from its contents.
      uint32 vh = ty < visH ? (visH - ty < th ? visH - ty : th) : 0;
      for (uint32 tx = 0; tx < encW; tx += 16) {
         uint32 tw = encW - tx < 16 ? encW - tx : 16;
         uint32 vw = tx < visW ? (visW - tx < tw ? visW - tx : tw) : 0;
         uint8 *tile = dst + (ptrdiff_t)ty * pitch + (size_t)tx * B;
         if (!in.Has(1)) {
            return false;
         }
         uint8 hdr = in.data[in.pos++];
         // Only the exact value 1 means raw; any other header is read as flags.
         if (hdr == 1) {
            size_t rowBytes = (size_t)tw * B;
            if (!in.Has(rowBytes * th)) {
               return false;
            }
            for (uint32 r = 0; r < vh; r++) {
               memcpy(tile + (ptrdiff_t)r * pitch, in.data + in.pos + r * rowBytes,
                      (size_t)vw * B);
            }
            in.pos += rowBytes * th;
            continue;
         }
         // Nothing carries over from the tile before: a colour without its flag is 0.
         uint32 bg = 0, fg = 0, count = 0;
         if (hdr & 2) {
            if (!in.Has(B)) {
               return false;
            }
            bg = Load<B>(in.data + in.pos);
            in.pos += B;
         }
         if (hdr & 4) {
            if (!in.Has(B)) {
               return false;
            }
            fg = Load<B>(in.data + in.pos);
            in.pos += B;
         }
         if (hdr & 8) {
            if (!in.Has(1)) {
               return false;
            }
            count = in.data[in.pos++];
         }
         // The fill comes first so that the rectangles paint over it, later ones over earlier
         // ones.
         FillBox<B>(tile, pitch, 0, 0, vw, vh, bg);
         const bool ownPixel = (hdr & 16) != 0;
         for (uint32 i = 0; i < count; i++) {
            uint32 v = fg;
            if (ownPixel) {
               if (!in.Has(B)) {
                  return false;
               }
               v = Load<B>(in.data + in.pos);
               in.pos += B;
            }
            if (!in.Has(2)) {
               return false;
            }
            uint32 a = in.data[in.pos], b = in.data[in.pos + 1];
            in.pos += 2;
            uint32 x1 = a >> 4, y1 = a & 15, x2 = b >> 4, y2 = b & 15;
            if (x2 < x1 || y2 < y1) {
               continue;   // a second corner before the first covers nothing
            }
            /* Inclusive corners, cut to the tile and to the visible part. */
            x2 = x2 + 1 < vw ? x2 + 1 : vw;
            y2 = y2 + 1 < vh ? y2 + 1 : vh;
            if (x1 < x2 && y1 < y2) {
               FillBox<B>(tile, pitch, x1, y1, x2, y2, v);
            }
         }
      }
   }
   return true;
}

} // namespace

extern "C" {

// Returns the number of bytes produced, or -1. pitch is signed, and the row offsets are computed
// signed to match.
int32
Raster_CmpRect(const uint8 *src, int32 pitch, uint32 bpp, int32 type, uint32 x, uint32 y,
               uint32 w, uint32 h, uint8 *out, uint32 capacity)
{
   bool bppOk = bpp >= 1 && bpp <= 4;
   if (!bppOk) {
      Warning("Raster_CmpRect invalid bytes_per_pixel (%d)\n", (int)bpp);
   }
   if (type != RASTER_CMP_RAW && type != RASTER_CMP_RLE && type != RASTER_CMP_HEXTILE) {
      return -1;
   }
   // Raw only copies bytes and goes on after the warning; the other encoders exist for 1 to 4
   // bytes per pixel.
   if (!bppOk && type != RASTER_CMP_RAW) {
      return -1;
   }
   const uint8 *origin = src + (ptrdiff_t)y * pitch + (size_t)x * bpp;
   Out o{out, capacity};

   if (type == RASTER_CMP_RAW) {
      uint64 rowBytes = (uint64)w * bpp;
      // Tested before the first copy, so a refusal leaves out untouched. The result must also fit
      // a signed 32-bit return value.
      if (rowBytes * h > capacity || rowBytes * h > MAX_INT32) {
         Warning("Raster compression raw%d buffer full\n", (int)bpp);
         return -1;
      }
      for (uint32 r = 0; r < h; r++) {
         memcpy(out + r * rowBytes, origin + (ptrdiff_t)r * pitch, rowBytes);
      }
      return (int32)(rowBytes * h);
   }
   if (type == RASTER_CMP_RLE) {
      size_t n = 0;
      switch (bpp) {
      case 1: n = RleEncode<1>(origin, pitch, w, h, o); break;
      case 2: n = RleEncode<2>(origin, pitch, w, h, o); break;
      case 3: n = RleEncode<3>(origin, pitch, w, h, o); break;
      default: n = RleEncode<4>(origin, pitch, w, h, o); break;
      }
      if (n > capacity || n > MAX_INT32) {
         /* What was stored below the capacity is no usable stream. */
         Warning("Raster compression RLE%d buffer full\n", (int)bpp);
         return -1;
      }
      return (int32)n;
   }
   bool ok = false;
   switch (bpp) {
   case 1: ok = HextileEncode<1>(origin, pitch, w, h, o); break;
   case 2: ok = HextileEncode<2>(origin, pitch, w, h, o); break;
   case 3: ok = HextileEncode<3>(origin, pitch, w, h, o); break;
   default: ok = HextileEncode<4>(origin, pitch, w, h, o); break;
   }
   if (!ok || o.pos > MAX_INT32) {
      Warning("Raster compression hextile%d buffer full\n", (int)bpp);
      return -1;
   }
   return (int32)o.pos;
}

// Raw and RLE return 0 on success, hextile the number of bytes consumed. On failure, rows or tiles
// decoded earlier stay in dst.
uint32
Raster_UncmpRect(uint8 *dst, int32 pitch, const uint8 *data, uint32 encW, uint32 encH,
                 uint32 bpp, int32 type, uint32 x, uint32 y, uint32 w, uint32 h,
                 uint32 length)
{
   bool bppOk = bpp >= 1 && bpp <= 4;
   if (!bppOk) {
      Warning("Raster_UncmpRect invalid bytes_per_pixel (%d)\n", (int)bpp);
   }
   if (type != RASTER_CMP_RAW && type != RASTER_CMP_RLE && type != RASTER_CMP_HEXTILE) {
      return RASTER_UNCMP_FAILED;
   }
   if ((!bppOk && type != RASTER_CMP_RAW) || w > encW || h > encH) {
      return RASTER_UNCMP_FAILED;
   }
   uint8 *origin = dst + (ptrdiff_t)y * pitch + (size_t)x * bpp;
   In in{data, length};

   if (type == RASTER_CMP_RAW) {
      uint64 stride = (uint64)encW * bpp;
      for (uint32 r = 0; r < h; r++) {
         // The last row needs only its visible bytes: with encW 10, w 6, bpp 4 and two rows, 40 +
         // 24 = 64 bytes are enough.
         if (r * stride + (uint64)w * bpp > length) {
            return RASTER_UNCMP_FAILED;
         }
         memcpy(origin + (ptrdiff_t)r * pitch, data + r * stride, (size_t)w * bpp);
      }
      return 0;
   }
   bool ok;
   if (type == RASTER_CMP_RLE) {
      switch (bpp) {
      case 1: ok = RleDecode<1>(origin, pitch, in, encW, w, h); break;
      case 2: ok = RleDecode<2>(origin, pitch, in, encW, w, h); break;
      case 3: ok = RleDecode<3>(origin, pitch, in, encW, w, h); break;
      default: ok = RleDecode<4>(origin, pitch, in, encW, w, h); break;
      }
      return ok ? 0 : RASTER_UNCMP_FAILED;
   }
   switch (bpp) {
   case 1: ok = HextileDecode<1>(origin, pitch, in, encW, encH, w, h); break;
   case 2: ok = HextileDecode<2>(origin, pitch, in, encW, encH, w, h); break;
   case 3: ok = HextileDecode<3>(origin, pitch, in, encW, encH, w, h); break;
   default: ok = HextileDecode<4>(origin, pitch, in, encW, encH, w, h); break;
   }
   // A byte count that reached the failure value could not be told from it, so it is reported as
   // failure.
   return ok && in.pos < RASTER_UNCMP_FAILED ? (uint32)in.pos : RASTER_UNCMP_FAILED;
}

} // extern "C"
