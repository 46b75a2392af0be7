/*
 * Boxes and the clipping helpers every display path shares, the software cursor (clip
 * against the screen, then AND/XOR or alpha drawing, optionally into a separate buffer
 * that receives the screen area under it), and the widening of colour-map components.
 */
#define ZV_SOURCE_FILE "lib/raster/rasterCursor"

#include "raster.h"

#include "log.h"

#include <atomic>

namespace {

// Holding coordinates and sizes to 0..65535 keeps the sums in ClipAxis at 131070 or less, well
// inside int32.
bool
InRange(int32 v)
{
   return v >= 0 && v <= 65535;
}

/* One axis of Rect_ClipCopy; src may be NULL. */
bool
ClipAxis(int32 *pos, int32 *size, int32 *src, int32 bPos, int32 bSize)
{
   // With pos 10, size 50 and a bound starting at 30, pos becomes 30, size 30 and src moves on by
   // 20. The size may go negative here; the next test rejects that.
   if (*pos < bPos) {
      int32 d = bPos - *pos;
      *pos = bPos;
      *size -= d;
      if (src != nullptr) {
         *src += d;
      }
   }
   // Both tests are strict, so a rectangle that merely touches the bound passes with size 0, and
   // Rect_ClipCopy turns it down at its end.
   if (*pos > bPos + bSize || *pos + *size < bPos) {
      return false;
   }
   if (*pos + *size > bPos + bSize) {
      *size = bPos + bSize - *pos;
   }
   return true;
}

/*
 * One axis of a cursor placed with its hot spot at the pointer. Computed in 64 bits: a
 * hot spot or size from the VM must not wrap round into a visible clip.
 */
bool
CursorAxis(int64 pointer, uint32 hotspot, uint32 size, uint32 screen, int32 *dst,
           int32 *len, int32 *src)
{
   // Pointer 5 with hot spot 8 and size 32 gives start -3: 29 pixels remain, read from source
   // offset 3 and drawn at 0.
   int64 start = pointer - (int64)hotspot;
   int64 n, s, d;
   if (start < 0) {
      n = (int64)size + start;
      s = -start;
      d = 0;
   } else {
      n = size;
      s = 0;
      d = start;
   }
   // A source offset above MAX_INT32 would not survive the cast below, so it counts as not
   // visible.
   if (n <= 0 || d >= (int64)screen || s > MAX_INT32) {
      return false;
   }
   if (d + n > (int64)screen) {
      n = (int64)screen - d;
   }
   *dst = (int32)d;
   *len = (int32)n;
   *src = (int32)s;
   return true;
}

// exchange(true) hands back the old value, so one caller at most logs each message per process,
// even if several draw at once.
std::atomic<bool> loggedFormat{false};
std::atomic<bool> loggedType{false};

} // namespace

extern "C" {

void
Rect_Set(miBox *box, int32 x1, int32 y1, int32 x2, int32 y2)
{
   box->x1 = x1;
   box->y1 = y1;
   box->x2 = x2;
   box->y2 = y2;
}

void
Rect_SetEmpty(miBox *box)
{
   Rect_Set(box, 0, 0, 0, 0);
}

// x2 and y2 lie just outside the box, so equal edges mean empty, and so do reversed ones.
Bool
Rect_IsEmpty(const miBox *box)
{
   return box->x1 >= box->x2 || box->y1 >= box->y2;
}

void
Rect_Union(miBox *box, const miBox *other)
{
   // Empty boxes stay out of the minima: {0,0,0,0} joined with {100,100,120,110} must give the
   // second box, not one stretched to the origin.
   if (Rect_IsEmpty(box)) {
      *box = *other;
   } else if (!Rect_IsEmpty(other)) {
      box->x1 = MIN(box->x1, other->x1);
      box->y1 = MIN(box->y1, other->y1);
      box->x2 = MAX(box->x2, other->x2);
      box->y2 = MAX(box->y2, other->y2);
   }
}

// Moves srcX and srcY on by whatever is cut at the left and top. On FALSE the values may already
// be partly clipped, so a caller must not go on using them.
Bool
Rect_ClipCopy(int32 *x, int32 *y, int32 *w, int32 *h, int32 *srcX, int32 *srcY,
              int32 bx, int32 by, int32 bw, int32 bh)
{
   if (!InRange(*x) || !InRange(*y) || !InRange(*w) || !InRange(*h) || !InRange(bx) ||
       !InRange(by) || !InRange(bw) || !InRange(bh)) {
      return FALSE;
   }
   if (!ClipAxis(x, w, srcX, bx, bw) || !ClipAxis(y, h, srcY, by, bh)) {
      return FALSE;
   }
   return *w > 0 && *h > 0;
}

Bool
Rect_ClipToBounds(int32 *x, int32 *y, int32 *w, int32 *h, int32 bx, int32 by, int32 bw,
                  int32 bh)
{
   int32 sx = 0, sy = 0;
   return Rect_ClipCopy(x, y, w, h, &sx, &sy, bx, by, bw, bh);
}

// Takes the rectangle by value, so the caller's copy stays as it was and just the verdict comes
// back.
Bool
Rect_ClipRecordToBounds(int32 x, int32 y, int32 w, int32 h, int32 bx, int32 by, int32 bw,
                        int32 bh)
{
   return Rect_ClipToBounds(&x, &y, &w, &h, bx, by, bw, bh);
}

Bool
RasterCursor_ClipToScreen(const MKSModeInfo *mode, const SVGACursorData *cursor,
                          int32 pointerX, int32 pointerY, RasterCursorClip *clip)
{
   // Filled in locally so that *clip stays untouched unless both axes are visible.
   RasterCursorClip c;
   if (!CursorAxis(pointerX, cursor->hotspotX, cursor->width, mode->width, &c.dstX,
                   &c.width, &c.srcX) ||
       !CursorAxis(pointerY, cursor->hotspotY, cursor->height, mode->height, &c.dstY,
                   &c.height, &c.srcY)) {
      return FALSE;
   }
   *clip = c;
   return TRUE;
}

void
Raster_DrawCursor(uint8 *fb, const MKSModeInfo *mode, uint8 *buffer, uint32 bufferPitch,
                  const SVGACursorData *cursor, const RasterCursorClip *clip)
{
   if (cursor->type == SVGA_CURSOR_TYPE_COLOR) {
      if (cursor->u.color.depth != mode->depth || cursor->u.color.bpp != mode->bpp) {
         if (!loggedFormat.exchange(true)) {
            Log("Raster_DrawCursor: colour cursor of depth %u at %u bits per pixel on a "
                "frame buffer of %u at %u, not drawn\n", cursor->u.color.depth,
                cursor->u.color.bpp, mode->depth, mode->bpp);
         }
         return;
      }
   } else if (cursor->type != SVGA_CURSOR_TYPE_ALPHA) {
      if (!loggedType.exchange(true)) {
         Log("Raster_DrawCursor: cursor type %u unknown, not drawn\n", cursor->type);
      }
      return;
   }
   // The sizes are signed; a negative one would turn into a huge count in the unsigned casts
   // below.
   if (clip->width <= 0 || clip->height <= 0) {
      return;
   }

   uint32 bpp = mode->bpp / 8;
   uint8 *target = fb;
   uint32 pitch = mode->bytesPerLine;
   uint32 tx = (uint32)clip->dstX, ty = (uint32)clip->dstY;
   uint32 w = (uint32)clip->width, h = (uint32)clip->height;
   // With a buffer, the frame buffer is only read: the area under the cursor goes to the buffer's
   // origin and the drawing happens there, hence the switch of target, pitch and position.
   if (buffer != nullptr) {
      Raster_CopyRect(buffer, bufferPitch, fb, mode->bytesPerLine, bpp, tx, ty, 0, 0, w, h);
      target = buffer;
      pitch = bufferPitch;
      tx = ty = 0;
   }

   if (cursor->type == SVGA_CURSOR_TYPE_COLOR) {
      // Mask rows are padded to whole 32-bit words: 33 pixels at 16 bits are 66 bytes, so the
      // pitch is 68.
      uint32 imgPitch = (cursor->width * cursor->u.color.bpp + 31) / 32 * 4;
      // AND has to come first: it clears the pixels that XOR then fills. An AND mask of ones with
      // an XOR mask of zeros leaves the screen pixel as it is.
      Raster_ROPCopyRect(target, pitch, cursor->u.color.andMask, imgPitch, bpp,
                         (uint32)clip->srcX, (uint32)clip->srcY, RASTER_ROP_AND, tx, ty, w,
                         h);
      Raster_ROPCopyRect(target, pitch, cursor->u.color.xorMask, imgPitch, bpp,
                         (uint32)clip->srcX, (uint32)clip->srcY, RASTER_ROP_XOR, tx, ty, w,
                         h);
   } else {
      Raster_AlphaBlendOver(target, (int32)tx, (int32)ty, (int32)pitch,
                            (const uint8 *)cursor->u.alpha.image, clip->srcX, clip->srcY,
                            (int32)(cursor->width * 4), w, h, (int32)mode->depth,
                            (int32)mode->bpp, FALSE);
   }
}

// Finds a multiplier and right shift that repeat a bits-wide value across the mask's field. For 5
// bits into 0xFF they are 33 and 2: 31 * 33 >> 2 is 255. Unusable input leaves a multiplier of 0.
RasterChannelScale *
Raster_InitChannelScale(RasterChannelScale *scale, uint32 bits, uint32 mask)
{
   scale->multiplier = 0;
   scale->shift = 0;
   scale->mask = mask;
   if (mask == 0 || bits == 0 || bits >= 32) {
      return scale;   // no field to widen into
   }
   uint32 low = (uint32)__builtin_ctz(mask);
   // Finds the first clear bit above the field. The complement is taken in 64 bits so that a mask
   // of 0xFFFFFFFF still has one, as the count is undefined for 0.
   uint32 high = low + (uint32)__builtin_ctzll(~((uint64)mask >> low));
   uint32 width = high - low;
   // Rounded up to whole copies of the value: an 8-bit field fed from 5 bits needs two copies, so
   // d is 10.
   uint32 d = (width + bits - 1) / bits * bits;
   if (d >= 64) {
      return scale;
   }
   uint64 mult = ((CONST64U(1) << d) - 1) / ((CONST64U(1) << bits) - 1);
   int32 shift = (int32)d - (int32)high;
   // A field above bit d needs a left shift, which is folded into the multiplier: 5 bits into
   // 0xFF0000 give shift -14, so 33 becomes 33 << 14 and the shift 0.
   if (shift < 0) {
      mult <<= -shift;
      shift = 0;
   }
   scale->multiplier = (uint32)mult;
   scale->shift = (uint32)shift;
   return scale;
}

} // extern "C"
