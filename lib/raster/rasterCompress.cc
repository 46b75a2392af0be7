/*
 * Whole images in a small self-describing block: a header of five little-endian 32-bit
 * words (width, height, pitch, bits per pixel, count of folded words) followed by the
 * pixels, with runs of equal 32-bit pixels folded when that makes the block smaller.
 *
 * A run of k >= 2 equal pixels folds to the pixel twice and then k - 2; the word after
 * a count is never compared with the pixel before it.
 */
#define ZV_SOURCE_FILE "lib/raster/rasterCompress"

#include "raster.h"

#include "vm_assert.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32 kHeaderBytes = 20;

void
Put32(uint8 *p, uint32 v)
{
   p[0] = (uint8)v;
   p[1] = (uint8)(v >> 8);
   p[2] = (uint8)(v >> 16);
   p[3] = (uint8)(v >> 24);
}

uint32
Get32(const uint8 *p)
{
   return p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

/* Folds g 32-bit slots into out (room for g + 3 words); stops once g words are out. */
uint32
Fold(const uint8 *pixels, uint32 g, uint8 *out)
{
   uint32 n = 0;
   auto put = [&](uint32 w) {
      if (n < g + 3) {
         Put32(out + 4 * n, w);
      }
      n++;
   };
   if (g == 0) {
      return 0;
   }
   uint32 last = Get32(pixels);
   put(last);
   bool inRun = false;
   uint32 extra = 0;
   for (uint32 i = 1; i < g && n < g; i++) {
      uint32 v = Get32(pixels + 4 * (size_t)i);
      if (!inRun) {
         put(v);
         if (v == last) {
            inRun = true;
            extra = 0;
         } else {
            last = v;
         }
      } else if (v == last) {
         extra++;
      } else {
         put(extra);
         put(v);
         last = v;
         inRun = false;
      }
   }
   if (inRun && n < g) {
      put(extra);
   }
   return n;
}

/* Unfolds count words into g slots, never writing past the slots nor reading past count. */
void
Unfold(const uint8 *words, uint32 count, uint8 *out, uint32 g)
{
   uint32 i = 0, o = 0;
   while (i < count && o < g) {
      uint32 last = Get32(words + 4 * (size_t)i++);
      Put32(out + 4 * (size_t)o++, last);
      while (i < count && o < g) {
         uint32 v = Get32(words + 4 * (size_t)i++);
         Put32(out + 4 * (size_t)o++, v);
         if (v != last) {
            last = v;
            continue;
         }
         if (i >= count) {
            return;
         }
         uint32 n = Get32(words + 4 * (size_t)i++);
         if (n > g - o) {
            n = g - o;
         }
         for (uint32 k = 0; k < n; k++) {
            Put32(out + 4 * (size_t)o++, last);
         }
         break;   // the word after a count starts afresh
      }
   }
}

} // namespace

extern "C" {

uint32
Raster_CompressImage(const uint8 *pixels, uint32 pitch, uint32 bpp, uint32 width,
                     uint32 height, uint8 **block, uint32 *length)
{
   if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
      NOT_IMPLEMENTED();
   }
   uint32 bytes = bpp / 8;
   if (pitch == 0) {
      pitch = width * bytes;
   }
   size_t imageBytes = (size_t)height * pitch;
   uint32 g = (uint32)(imageBytes / bytes);
   uint8 *b = (uint8 *)malloc(imageBytes + 32);
   ASSERT_MEM_ALLOC(b);
   Put32(b, width);
   Put32(b + 4, height);
   Put32(b + 8, pitch);
   Put32(b + 12, bpp);

   uint32 count = 0;
   if (bpp == 32) {
      uint32 n = Fold(pixels, g, b + kHeaderBytes);
      if (n < g) {
         count = n;
      }
   }
   uint32 len;
   if (count > 0) {
      len = kHeaderBytes + 4 * count;
   } else {
      memcpy(b + kHeaderBytes, pixels, imageBytes);
      len = (uint32)(kHeaderBytes + imageBytes);
   }
   Put32(b + 16, count);
   *block = b;
   if (length != nullptr) {
      *length = len;
   }
   return len;
}

void
Raster_UncompressImage(const uint8 *block, uint8 **pixels, uint32 *pitch, uint32 *bpp,
                       uint32 *width, uint32 *height)
{
   *width = Get32(block);
   *height = Get32(block + 4);
   *pitch = Get32(block + 8);
   *bpp = Get32(block + 12);
   uint32 count = Get32(block + 16);
   size_t imageBytes = (size_t)*height * *pitch;
   uint8 *p = (uint8 *)calloc(imageBytes ? imageBytes : 1, 1);
   ASSERT_MEM_ALLOC(p);
   if (count == 0) {
      memcpy(p, block + kHeaderBytes, imageBytes);
   } else if (*bpp == 32) {
      Unfold(block + kHeaderBytes, count, p, (uint32)(imageBytes / 4));
   } else if (*bpp == 8 || *bpp == 16 || *bpp == 24) {
      NOT_IMPLEMENTED();
   }
   *pixels = p;
}

} // extern "C"
