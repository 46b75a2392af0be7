/*
 * The VNC encoder: pending state, copy composition and the update pump.
 */
#define ZV_SOURCE_FILE "lib/vnc/vncEncodeTuvex"

#include "vncEncodeInt.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config.h"
#include "log.h"
#include "raster.h"
#include "vm_assert.h"

namespace {

// Create pre-increments this, so ids start at 1. It is atomic so that encoders created on
// different threads still get distinct ids; VNCEncode_SetID may replace the id afterwards.
std::atomic<int32> gEncoderCounter{0};
// One operations table shared by all encoders, borrowed rather than copied. While it is null no
// window tracker is created or called, so each use tests it first.
const VNCWindowTrackerOps *gTracker = nullptr;


/* Region helpers over one-box operands. */
struct Reg {
   // A region tied to a scope: it starts empty or as one box and its data is released on every
   // return path, which the early error returns in UpdateRegion depend on.
   miRegion r;
   Reg() { miRegionInitWithBox(&r, nullptr, 0); }
   explicit Reg(const miRegionBox &b) { miRegionInitWithBox(&r, &b, 0); }
   ~Reg() { miRegionFreeData(&r); }
   // Copying is barred because both destructors would free the same region data.
   Reg(const Reg &) = delete;
   Reg &operator=(const Reg &) = delete;
};

// Boxes are half-open: x 10 with w 5 gives x1 10 and x2 15, so x2 - x1 is again the width. The
// remaining fields are zero, which marks a plain box until a caller sets kind.
miRegionBox MakeBox(int32 x, int32 y, int32 w, int32 h)
{
   return {x, y, x + w, y + h, 0, 0, 0, 0};
}

// The sums are made in 64 bits because a 32-bit x + w could wrap and pass. On a mode 1024 wide, x
// 1000 with w 24 is accepted and w 25 is not. Empty rectangles are refused, and a negative
// coordinate cast to uint32 becomes too large to fit.
bool InsideScreen(const VNCEncoder *e, uint32 x, uint32 y, uint32 w, uint32 h)
{
   return w > 0 && h > 0 && uint64(x) + w <= e->mode.width && uint64(y) + h <= e->mode.height;
}

// The Put helpers are mostly called without looking at a result. PumpUpdates clears
// vncEncodeAppendFailed before it builds a message and tests it once before writing, so a lost
// append stops the whole block.
void Put8(GrowBuf *out, uint8 v) { VNCEncodeAppend(out, &v, 1); }

bool Put16(GrowBuf *out, uint32 v)
{
   uint8 b[2];
   VNC_Put16(b, v);
   return VNCEncodeAppend(out, b, 2);
}

bool Put32(GrowBuf *out, uint32 v)
{
   uint8 b[4];
   VNC_Put32(b, v);
   return VNCEncodeAppend(out, b, 4);
}

// Chooses who draws the cursor. The client does so only when it can be told both the state and the
// shape; otherwise the encoder paints it into the pixels. The answer depends on the capabilities,
// the mode, the cursor and the absolute flag, so this must run again after a change to any of
// them.
void RecomputeSoftwareCursor(VNCEncoder *e)
{
   bool stateOk = VNCEncodeHas(e, VNC_IDX_CURSOR_STATE) || e->cursorAbsolute;
   bool defOk = VNCEncodeHas(e, VNC_IDX_DEFINE_CURSOR);
   // The plain cursor encoding sends pixels in the screen's own format plus a one-bit mask. It
   // therefore serves only cursors that match the mode: a 16 bpp colour cursor on a 32 bpp screen
   // falls back to software drawing, and so does an alpha cursor on anything but 32 bpp.
   if (!defOk && VNCEncodeHas(e, VNC_IDX_CURSOR) && e->cursor) {
      const SVGACursorData *c = e->cursor;
      bool shows = c->type == SVGA_CURSOR_TYPE_ALPHA
                      ? e->mode.bpp == 32
                      : c->type == SVGA_CURSOR_TYPE_COLOR && c->u.color.bpp == e->mode.bpp &&
                           c->u.color.depth == e->mode.depth;
      defOk = shows && VNC_CursorIsMaskable(c);
   }
   e->cursorSoftware = !(stateOk && defOk);
}

/* ---- pseudo-rectangles ---- */

bool PutModeChange(VNCEncoder *e, GrowBuf *out, uint32 *n, VNCError *err)
{
   VNCPixelFormat pf;
   const MKSModeInfo &m = e->mode;
   if (!VNC_ModeToPixelFormat(&m, &pf)) {
      *err = VNC_INVALID_MODE;
      return false;
   }
   uint8 w[16];
   VNC_PixelFormatToWire(&pf, w);
   if (VNCEncodeHas(e, VNC_IDX_MODE_CHANGE2)) {
      Log("VNCENCODE %d encoding mode change: (%dx%dx%ddepth,%dbpp,%dbytes/line)\n", e->id,
          m.width, m.height, m.depth, m.bpp, m.bytesPerLine);
      // The line length travels in the otherwise unused position: the high 16 bits as x, the low
      // 16 as y. For 70000 bytes that is x 1 and y 4464.
      VNCEncodeHeader(out, m.bytesPerLine >> 16, m.bytesPerLine & 0xffff, m.width, m.height,
                      VNC_ENC_MODE_CHANGE2);
      VNCEncodeAppend(out, w, 16);
   } else if (VNCEncodeHas(e, VNC_IDX_MODE_CHANGE) && !e->lineLengthChanged) {
      Log("VNCENCODE %d encoding mode change: (%dx%dx%ddepth,%dbpp,%dbytes/line)\n", e->id,
          m.width, m.height, m.depth, m.bpp, m.bytesPerLine);
      // This form has no place for the line length, hence the lineLengthChanged test in its
      // condition.
      VNCEncodeHeader(out, 0, 0, m.width, m.height, VNC_ENC_MODE_CHANGE);
      VNCEncodeAppend(out, w, 16);
   } else if (e->pixelFormatUnchanged && VNCEncodeHas(e, VNC_IDX_DESKTOP_SIZE)) {
      Log("VNCENCODE %d encoding desktop size: (%dx%dx%ddepth,%dbpp)\n", e->id, m.width,
          m.height, m.depth, m.bpp);
      // Only the size is sent here, so the branch requires that depth, bpp and mode kind stayed
      // the same.
      VNCEncodeHeader(out, 0, 0, m.width, m.height, VNC_ENC_DESKTOP_SIZE);
   } else {
      *err = VNC_UNSUPPORTED_MODE_CHANGE;
      return false;
   }
   (*n)++;
   return true;
}

// Sends the shape in the richer encoding if the client has it, else in the plain one. A client
// with neither gets nothing and the rectangle count stays as it was.
void PutCursorDefinition(VNCEncoder *e, GrowBuf *out, uint32 *n)
{
   // With a software cursor the client is sent an empty shape; otherwise it would draw a second
   // cursor over the one already in the pixels.
   const SVGACursorData *c = e->cursorSoftware ? nullptr : e->cursor;
   if (VNCEncodeHas(e, VNC_IDX_DEFINE_CURSOR)) {
      if (!c) {
         VNCEncodeHeader(out, 0, 0, 0, 0, VNC_ENC_DEFINE_CURSOR);
         Put8(out, 0);
         Put8(out, 0);
      } else {
         VNCEncodeHeader(out, c->hotspotX, c->hotspotY, c->width, c->height,
                         VNC_ENC_DEFINE_CURSOR);
         Put8(out, uint8(c->type));
         Put8(out, 0);
         if (c->type == SVGA_CURSOR_TYPE_COLOR) {
            // Each mask row is padded to a whole 32-bit word. A cursor 10 pixels wide at 16 bpp
            // has 160 bits, which round up to 5 words or 20 bytes per row. The AND and XOR planes
            // have the same size.
            size_t plane = size_t((uint64(c->width) * c->u.color.bpp + 31) / 32) * 4 * c->height;
            VNCEncodeAppend(out, c->u.color.andMask, plane);
            VNCEncodeAppend(out, c->u.color.xorMask, plane);
         } else {
            VNCEncodeAppend(out, c->u.alpha.image, size_t(c->width) * c->height * 4);
         }
      }
      (*n)++;
   } else if (VNCEncodeHas(e, VNC_IDX_CURSOR)) {
      if (!c) {
         VNCEncodeHeader(out, 0, 0, 0, 0, VNC_ENC_CURSOR);
      } else {
         VNCEncodeHeader(out, c->hotspotX, c->hotspotY, c->width, c->height, VNC_ENC_CURSOR);
         // The mask has one bit per pixel with rows padded to a byte, so 10 pixels take 2 bytes.
         // It is gathered while the pixels are written because it has to follow them in the
         // message.
         uint32 maskPitch = (c->width + 7) / 8;
         std::vector<uint8> mask(size_t(maskPitch) * c->height, 0);
         if (c->type == SVGA_CURSOR_TYPE_ALPHA) {
            for (uint32 y = 0; y < c->height; y++) {
               for (uint32 x = 0; x < c->width; x++) {
                  uint32 v = c->u.alpha.image[size_t(y) * c->width + x];
                  // The bytes are spelled out low byte first so that the result does not depend on
                  // the host's byte order.
                  uint8 le[4] = {uint8(v), uint8(v >> 8), uint8(v >> 16), uint8(v >> 24)};
                  VNCEncodeAppend(out, le, 4);
                  // One bit cannot express partial transparency, so only fully opaque pixels, with
                  // alpha 255, are marked as shown.
                  if ((v >> 24) == 255) {
                     // The leftmost pixel is the highest bit: x 10 lands in byte 1 as 0x80 >> 2,
                     // which is 0x20.
                     mask[size_t(y) * maskPitch + x / 8] |= uint8(0x80 >> (x % 8));
                  }
               }
            }
         } else {
            uint32 bpp = c->u.color.bpp / 8;
            size_t pitch = size_t((uint64(c->width) * c->u.color.bpp + 31) / 32) * 4;
            for (uint32 y = 0; y < c->height; y++) {
               // Rows go out without their padding. At 16 bpp a cursor 5 pixels wide is stored in
               // 12 bytes per row, but 10 are sent.
               VNCEncodeAppend(out, c->u.color.xorMask + y * pitch, size_t(c->width) * bpp);
               for (uint32 x = 0; x < c->width; x++) {
                  // An AND value of zero clears the screen pixel, leaving just the XOR colour, so
                  // the pixel counts as opaque. The test reads the last byte of the pixel.
                  if (c->u.color.andMask[y * pitch + size_t(x) * bpp + bpp - 1] == 0) {
                     mask[size_t(y) * maskPitch + x / 8] |= uint8(0x80 >> (x % 8));
                  }
               }
            }
         }
         VNCEncodeAppend(out, mask.data(), mask.size());
      }
      (*n)++;
   }
}

/* ---- screen contents ---- */

void PutCopyRects(VNCEncoder *e, const miRegion *p, GrowBuf *out, uint32 *n)
{
   int32 count = miRegionNumBoxes(p);
   const miRegionBox *b = miRegionBoxes(p);
   /* Bands: start indexes. */
   std::vector<int32> bands;
   // Boxes that share a top edge form a band; boxes arrive sorted by band, so a change of y1
   // starts the next one.
   for (int32 i = 0; i < count; i++) {
      if (i == 0 || b[i].y1 != b[i - 1].y1) {
         bands.push_back(i);
      }
   }
   // The closing entry lets band k be read as bands[k] up to bands[k + 1], the last band included.
   bands.push_back(count);
   int32 nb = int32(bands.size()) - 1;
   for (int32 k = 0; k < nb; k++) {
      // When content moves down, the lowest band goes first. With copyDy 10, the band at y 10 to
      // 20 reads y 0 to 10, which the band above it would already have overwritten.
      int32 band = e->copyDy > 0 ? nb - 1 - k : k;
      int32 s = bands[band], t = bands[band + 1];
      for (int32 j = 0; j < t - s; j++) {
         // The same rule sideways: for a move to the right, the boxes of a band go from right to
         // left.
         const miRegionBox &c = b[e->copyDx > 0 ? t - 1 - j : s + j];
         VNCEncodeHeader(out, c.x1, c.y1, c.x2 - c.x1, c.y2 - c.y1, VNC_ENC_COPYRECT);
         // Boxes are destinations; the source lies one copy offset back.
         Put16(out, uint32(c.x1 - e->copyDx));
         Put16(out, uint32(c.y1 - e->copyDy));
         (*n)++;
      }
   }
}

// Writes what the request box needs: copies, then pixels, then the software cursor. The pending
// regions are reduced only at the end, after every rectangle was written, so an error on the way
// leaves the areas pending. Whatever lies outside the box also waits for a later request.
VNCError UpdateRegion(VNCEncoder *e, const miRegionBox &R, bool incremental, GrowBuf *out,
                      uint32 *n)
{
   if (!InsideScreen(e, R.x1, R.y1, R.x2 - R.x1, R.y2 - R.y1)) {
      return VNC_INVALID_BOUNDS;
   }
   Reg K;
   RasterCursorClip clip = {};
   bool haveK = false;
   if (e->cursorSoftware && e->cursorVisible && e->cursor &&
       RasterCursor_ClipToScreen(&e->mode, e->cursor, e->cursorX, e->cursorY, &clip)) {
      miRegionBox kb = MakeBox(clip.dstX, clip.dstY, clip.width, clip.height);
      miRegionResetToBox(&K.r, &kb);
      haveK = true;
   }
   // The client's screen still shows the cursor painted by an earlier pump, so that area has to be
   // sent again to wipe it.
   miUnion(&e->update, &e->update, &e->cursorArea);
   // A pending copy would also carry the painted cursor along. With a cursor box at y 100 and
   // copyDy -20, a stray image appears at y 80, so the shifted box is refreshed as well.
   if (!miRegionIsEmpty(&e->copy)) {
      Reg moved;
      miRegionAssign(&moved.r, &e->cursorArea);
      miRegionTranslate(&moved.r, e->copyDx, e->copyDy);
      miUnion(&e->update, &e->update, &moved.r);
   }
   Reg Rr(R);
   if (haveK) {
      // Only the part of the cursor inside the request is painted now.
      miIntersect(&K.r, &K.r, &Rr.r);
   }
   // Remembers what this call is about to paint, so that the next one can wipe it. The old area
   // was merged into the update above, so nothing is lost by overwriting it.
   miRegionAssign(&e->cursorArea, &K.r);

   Reg P, Q;
   bool sendP = false;
   if (incremental) {
      // P is the part of the request to be sent as copies and Q the part to be sent as pixels.
      miIntersect(&P.r, &Rr.r, &e->copy);
      miIntersect(&Q.r, &Rr.r, &e->update);
      // The update header has a 16-bit rectangle count, and cursor, window and state records need
      // some of it. Beyond this limit the request collapses into a single pixel box. P is then set
      // to the whole request, not to send it, but so that the pending copy is cleared there at the
      // end.
      if (int64(miRegionNumBoxes(&Q.r)) + miRegionNumBoxes(&P.r) > 65435) {
         miRegionResetToBox(&Q.r, &R);
         miRegionAssign(&P.r, &Rr.r);
      } else {
         sendP = !miRegionIsEmpty(&P.r);
      }
   } else {
      // A full request takes everything as pixels. sendP stays false, and the two full boxes clear
      // both pending regions inside the request.
      miRegionResetToBox(&P.r, &R);
      miRegionResetToBox(&Q.r, &R);
   }
   // Region operations report lack of memory by leaving a broken region, so their results are
   // tested together here, before any output relies on them.
   if (miRegionIsBroken(&P.r) || miRegionIsBroken(&Q.r) || miRegionIsBroken(&e->update)) {
      return VNC_OUT_OF_MEMORY;
   }
   // Copies must come first because they read the client's screen as it was before this update.
   // Sent after the pixels, they would move content that is already current.
   if (sendP) {
      PutCopyRects(e, &P.r, out, n);
   }
   int32 nq = miRegionIsEmpty(&Q.r) ? 0 : miRegionNumBoxes(&Q.r);
   const miRegionBox *qb = miRegionBoxes(&Q.r);
   for (int32 i = 0; i < nq; i++) {
      VNCError err = VNCEncodeRect(e, &qb[i], out);
      if (err != VNC_SUCCESS) {
         return err;
      }
      (*n)++;
   }
   // The cursor goes last, as a raw rectangle of its own on top of the fresh pixels.
   if (!miRegionIsEmpty(&K.r)) {
      const miRegionBox &k = *miRegionGetExtents(&K.r);
      /* The clip shrinks with the request. */
      clip.srcX += k.x1 - clip.dstX;
      clip.srcY += k.y1 - clip.dstY;
      clip.dstX = k.x1;
      clip.dstY = k.y1;
      clip.width = k.x2 - k.x1;
      clip.height = k.y2 - k.y1;
      uint32 bpp = e->mode.bpp / 8;
      size_t pitch = size_t(clip.width) * bpp;
      if (!VNCEncodeHeader(out, k.x1, k.y1, clip.width, clip.height, VNC_ENC_RAW) ||
          !GrowBuf_Enlarge(out, out->size + pitch * clip.height)) {
         return VNC_OUT_OF_MEMORY;
      }
      // Taken after the enlargement, which may move the buffer.
      uint8 *dst = static_cast<uint8 *>(out->data) + out->size;
      /* The raster code reads the frame at the mode's frame offset. */
      uint8 *frame = e->fb.address - e->mode.fbOffset;
      Raster_DrawCursor(frame, &e->mode, dst, uint32(pitch), e->cursor, &clip);
      // The raster code wrote straight into the reserved space, so the size has to be advanced by
      // hand.
      out->size += pitch * clip.height;
      (*n)++;
   }
   // The cursor box also leaves the update region, but it stays in cursorArea, which brings it
   // back on the next call.
   miSubtract(&e->update, &e->update, &K.r);
   miSubtract(&e->update, &e->update, &Q.r);
   miSubtract(&e->copy, &e->copy, &P.r);
   return miRegionIsBroken(&e->update) ? VNC_OUT_OF_MEMORY : VNC_SUCCESS;
}

/* ---- video ---- */

VNCError PutVideo(VNCEncoder *e, bool incremental, GrowBuf *out, uint32 *n)
{
   for (VNCVideoStream *s = e->streams; s; s = s->next) {
      // A full request cannot rely on earlier compressed data, so each stream's next compressed
      // frame restarts the deflate state.
      if (!incremental) {
         s->reset = true;
      }
   }
   VNCVideoStream **link = &e->streams;
   while (*link) {
      VNCVideoStream *s = *link;
      if (!s->pending && !s->removed) {
         link = &s->next;
         continue;
      }
      // An ended stream is written once more with length 0, which tells the client that it is
      // over, and is freed below.
      if (s->removed) {
         free(s->data);
         s->data = nullptr;
         s->dataLength = 0;
      }
      int32 enc = VNCEncodeHas(e, VNC_IDX_ZYUV_OVERLAY) ? VNC_ENC_ZYUV_OVERLAY
                                                        : VNC_ENC_YUV_OVERLAY;
      VNCEncodeHeader(out, s->x1, s->y1, s->x2 - s->x1, s->y2 - s->y1, enc);
      Put32(out, s->id);
      Put32(out, s->colorKey);
      // Length and compression byte are filled in after compressing. Offsets are kept instead of
      // pointers because the buffer may move when it grows.
      size_t lenAt = out->size;
      Put32(out, s->dataLength);
      size_t compAt = out->size;
      // The value 1 stays in place for data sent uncompressed or for an empty frame.
      Put8(out, 1);
      Put8(out, uint8(s->format));
      Put16(out, s->width);
      Put16(out, s->height);
      if (s->dataLength > 0 && e->videoLevel != 0) {
         // 2 marks data that continues the running deflate stream; 130, which is 2 with the top
         // bit set, marks data that begins from a fresh state.
         uint8 comp = 2;
         if (!e->videoInit) {
            memset(&e->video, 0, sizeof e->video);
            // Huffman-only coding skips the search for repeated strings, which costs little time
            // per frame at the price of larger output.
            int r = deflateInit2(&e->video, e->videoLevel, 8, 15, 9, Z_HUFFMAN_ONLY);
            if (r != Z_OK) {
               Log("VNCENCODE %d video deflateInit2 error %d\n", e->id, r);
               return VNC_OUT_OF_MEMORY;
            }
            e->videoInit = true;
            comp = 130;
         }
         if (s->reset) {
            deflateReset(&e->video);
            s->reset = false;
            comp = 130;
         }
         // Reserves more than the input size, since data that does not compress grows slightly.
         // For 100000 bytes this is 100000 + 3 * 5 + 5 + 64, or 100084.
         size_t room = size_t(s->dataLength) + (s->dataLength >> 15) * 5 + 5 + 64;
         if (!GrowBuf_Enlarge(out, out->size + room)) {
            return VNC_OUT_OF_MEMORY;
         }
         e->video.next_in = s->data;
         e->video.avail_in = s->dataLength;
         e->video.next_out = static_cast<uint8 *>(out->data) + out->size;
         e->video.avail_out = uInt(room);
         // The sync flush pushes out all of this frame on a byte boundary, so that the client can
         // decode it now, and keeps the history for the next frame. Input left over would mean
         // that the room ran out.
         int r = deflate(&e->video, Z_SYNC_FLUSH);
         if (r != Z_OK || e->video.avail_in != 0) {
            Log("VNCENCODE %d video deflate error %d\n", e->id, r);
            return VNC_OUT_OF_MEMORY;
         }
         size_t produced = room - e->video.avail_out;
         out->size += produced;
         // The length field is overwritten with the compressed size.
         VNC_Put32(static_cast<uint8 *>(out->data) + lenAt, uint32(produced));
         static_cast<uint8 *>(out->data)[compAt] = comp;
      } else if (s->dataLength > 0) {
         VNCEncodeAppend(out, s->data, s->dataLength);
      }
      (*n)++;
      // Cleared only once the frame is in the buffer, so a frame whose compression failed stays
      // pending.
      s->pending = false;
      if (s->removed) {
         *link = s->next;
         free(s);
      } else {
         link = &s->next;
      }
   }
   return VNC_SUCCESS;
}

void TrackerCallback(void *clientData, const TuvexWindowChange *c);

// Drops the pending marks after a successful pump, including those for which the client has no
// encoding. A keyboard-only pump keeps the screen and cursor marks because it did not send them.
void ClearPump(VNCEncoder *e, uint32 kind)
{
   if (kind != VNC_PUMP_KEYBOARD_ONLY) {
      e->cursorPositionPending = e->cursorDefinitionPending = e->cursorStatePending = false;
      // The warp bit is a one-time notice, so it goes out with one cursor state and is then
      // forgotten.
      e->cursorWarped = false;
      e->palettePending = false;
      e->modeChangePending = e->pixelFormatUnchanged = e->lineLengthChanged = false;
      e->sharedFBInfoPending = false;
   }
   e->typematicPending = e->ledPending = e->vmStatePending = false;
   e->bellPending = false;
   if (e->cutTextPending) {
      free(e->cutText);
      e->cutText = nullptr;
      e->cutTextPending = false;
   }
}

} // namespace

// Every rectangle starts with these 12 bytes: four 16-bit fields and the encoding number.
// Pseudo-rectangles reuse the position and size fields for other values or leave them zero.
bool VNCEncodeHeader(GrowBuf *out, uint32 x, uint32 y, uint32 w, uint32 h, int32 enc)
{
   uint8 b[12];
   VNC_Put16(b, x);
   VNC_Put16(b + 2, y);
   VNC_Put16(b + 4, w);
   VNC_Put16(b + 6, h);
   VNC_Put32(b + 8, uint32(enc));
   return VNCEncodeAppend(out, b, 12);
}

namespace {

// Called by the tracker during requestUpdates and turns each change into one pseudo-rectangle.
// PumpUpdates sets trackerOut only around that call, so a change reported at another time is
// ignored here.
void TrackerCallback(void *clientData, const TuvexWindowChange *c)
{
   auto *e = static_cast<VNCEncoder *>(clientData);
   GrowBuf *out = e->trackerOut;
   if (!out) {
      return;
   }
   switch (c->type) {
   // Returns instead of breaking, because nothing was written and the change must not be counted.
   case 0: return;
   case 1:
      VNCEncodeHeader(out, uint32(c->u.rect.x1), uint32(c->u.rect.y1),
                      uint32(c->u.rect.x2 - c->u.rect.x1), uint32(c->u.rect.y2 - c->u.rect.y1),
                      VNC_ENC_TUVEX_WINDOW_RECT);
      Put32(out, c->id);
      break;
   case 2:
      // The same encoding as a window rectangle but with zero position and size; just the id
      // follows.
      VNCEncodeHeader(out, 0, 0, 0, 0, VNC_ENC_TUVEX_WINDOW_RECT);
      Put32(out, c->id);
      break;
   case 3: {
      VNCEncodeHeader(out, 0, 0, 0, 0, VNC_ENC_TUVEX_WINDOW_REGION);
      Put32(out, c->id);
      // A null or empty region is sent as a count of zero with no boxes.
      int32 nb = c->u.region && !miRegionIsEmpty(c->u.region) ? miRegionNumBoxes(c->u.region) : 0;
      Put16(out, uint32(nb));
      Put16(out, 0);
      const miRegionBox *b = nb ? miRegionBoxes(c->u.region) : nullptr;
      for (int32 i = 0; i < nb; i++) {
         Put16(out, uint32(b[i].x1));
         Put16(out, uint32(b[i].y1));
         Put16(out, uint32(b[i].x2 - b[i].x1));
         Put16(out, uint32(b[i].y2 - b[i].y1));
      }
      break;
   }
   case 4: {
      VNCEncodeHeader(out, 0, 0, 0, 0, VNC_ENC_TUVEX_WINDOW_TITLE);
      Put32(out, c->id);
      size_t len = c->u.title ? GrowBuf_GetSize(c->u.title) : 0;
      Put16(out, uint32(len));
      Put16(out, 0);
      if (len) {
         VNCEncodeAppend(out, GrowBuf_Get(c->u.title), len);
      }
      break;
   }
   case 5:
      // For this change id holds the number of windows, not a window: with id 3, three entries of
      // ids follow.
      VNCEncodeHeader(out, 0, 0, 0, 0, VNC_ENC_TUVEX_ZORDER);
      Put32(out, c->id);
      for (uint32 i = 0; i < c->id; i++) {
         Put32(out, c->u.ids[i]);
      }
      break;
   case 6: case 8: case 9: case 10: {
      // Indexed by type - 6. The zero in the second place belongs to type 7, which has its own
      // case below and never reads it.
      static const int32 enc[] = {VNC_ENC_TUVEX_WINDOW_STATE, 0, VNC_ENC_TUVEX_WINDOW_TYPE,
                                  VNC_ENC_TUVEX_WINDOW_ICON, VNC_ENC_TUVEX_WINDOW_DESKTOP};
      VNCEncodeHeader(out, 0, 0, 0, 0, enc[c->type - 6]);
      Put32(out, c->id);
      Put32(out, c->u.value);
      break;
   }
   case 7:
      VNCEncodeHeader(out, 0, 0, 0, 0, VNC_ENC_TUVEX_WINDOW_ATTR);
      Put32(out, c->id);
      Put32(out, c->u.attr.attribute);
      Put32(out, c->u.attr.value);
      break;
   case 11:
      VNCEncodeHeader(out, 0, 0, 0, 0, VNC_ENC_TUVEX_ACTIVE_DESKTOP);
      Put32(out, c->id);
      break;
   default:
      NOT_IMPLEMENTED();
   }
   // Added to the rectangle count of the update by PumpUpdates; a wrong count here would make the
   // client lose its place in the stream.
   e->trackerCount++;
}

} // namespace

extern "C" {

// The table must stay valid while encoders use it. It has to be set before VNCEncode_SetEncodings,
// where trackers are created.
void VNCEncode_SetWindowTracker(const VNCWindowTrackerOps *ops) { gTracker = ops; }

// The block is zeroed, so flags start clear and pointers null, and only the other defaults are set
// below. On failure nothing is left allocated and *out is not written.
VNCError VNCEncode_Create(VNCEncoder **out, const char *name, VNCEncodeWriteFn write,
                          void *data)
{
   auto *e = static_cast<VNCEncoder *>(calloc(1, sizeof(VNCEncoder)));
   if (!e) {
      return VNC_OUT_OF_MEMORY;
   }
   e->name = strdup(name ? name : "");
   if (!e->name) {
      free(e);
      return VNC_OUT_OF_MEMORY;
   }
   e->id = ++gEncoderCounter;
   e->write = write;
   e->writeData = data;
   e->preferred = VNC_IDX_UNKNOWN;
   // -1 means that there is no shared memory; SetEncodings tests it before it accepts the shared
   // frame buffer encoding.
   e->fb.shmId = -1;
   miRegionInitWithBox(&e->update, nullptr, 0);
   miRegionInitWithBox(&e->copy, nullptr, 0);
   miRegionInitWithBox(&e->cursorArea, nullptr, 0);
   // Makes the first pump report the cursor state even if nothing has changed since creation.
   e->cursorStatePending = true;
   e->cursorSoftware = true;
   *out = e;
   return VNC_SUCCESS;
}

// Accepts null. The cursor record is not freed because the encoder only borrows it. The deflate
// states are ended only if they were started, as both are set up on first use.
void VNCEncode_Destroy(VNCEncoder *e)
{
   if (!e) {
      return;
   }
   miRegionFreeData(&e->update);
   miRegionFreeData(&e->copy);
   miRegionFreeData(&e->cursorArea);
   free(e->name);
   free(e->cutText);
   free(e->zrleWork);
   if (e->zrleInit) {
      deflateEnd(&e->zrle);
   }
   if (e->videoInit) {
      deflateEnd(&e->video);
   }
   while (e->streams) {
      VNCVideoStream *s = e->streams;
      e->streams = s->next;
      free(s->data);
      free(s);
   }
   if (e->tracker && gTracker) {
      gTracker->destroy(e->tracker);
   }
   free(e);
}

void VNCEncode_SetID(VNCEncoder *e, int32 id) { e->id = id; }
int32 VNCEncode_GetID(const VNCEncoder *e) { return e->id; }

// Replaces the client's capabilities with a new list. The order of the list matters: the first
// entry that can carry screen contents becomes the preferred encoding. Unknown entries are logged
// and skipped.
VNCError VNCEncode_SetEncodings(VNCEncoder *e, const int32 *list, uint32 count)
{
   e->caps = 0;
   e->preferred = VNC_IDX_UNKNOWN;
   for (uint32 i = 0; i < count; i++) {
      int32 enc = list[i];
      // Without a shared memory id the capability is dropped, so VNCEncode_SetSharedFBInfo has to
      // come before the client's list to have an effect on it.
      if (enc == VNC_ENC_SHARED_FB && e->fb.shmId == -1) {
         continue;
      }
      uint32 idx = VNC_EncodingIndex(enc);
      if (idx == VNC_IDX_UNKNOWN) {
         Warning("VNCENCODE %d unknown encoding 0x%08x\n", e->id, uint32(enc));
         continue;
      }
      e->caps |= uint64(1) << idx;
      if (e->preferred == VNC_IDX_UNKNOWN && VNC_IsPreferableEncoding(enc)) {
         e->preferred = idx;
      }
   }
   // The tracker is rebuilt for each list, so window changes applied to the old one are gone and
   // have to be given again.
   if (e->tracker && gTracker) {
      gTracker->destroy(e->tracker);
      e->tracker = nullptr;
   }
   if (VNCEncode_ClientSupportsTuvex(e) && gTracker) {
      e->tracker = gTracker->create(TrackerCallback);
      ASSERT_MEM_ALLOC(e->tracker);
   }
   // Lets this client learn the line length, which the server init message does not contain.
   if (VNCEncodeHas(e, VNC_IDX_MODE_CHANGE2)) {
      e->modeChangePending = true;
   }
   e->videoLevel = 0;
   if (VNCEncodeHas(e, VNC_IDX_ZYUV_OVERLAY)) {
      // The level defaults to 0, which leaves video uncompressed. A negative setting becomes -1,
      // zlib's own default level, and a setting such as 12 is capped at 9.
      int32 level = Config_GetLong(0, "RemoteDisplay.vnc.zlibLevel");
      e->videoLevel = level < 0 ? -1 : std::min<int32>(level, 9);
   }
   RecomputeSoftwareCursor(e);
   return VNC_SUCCESS;
}

Bool VNCEncode_ClientSupports(const VNCEncoder *e, uint32 index) { return VNCEncodeHas(e, index); }
Bool VNCEncode_ClientSupportsVideoOverlay(const VNCEncoder *e)
{
   return VNCEncodeHas(e, VNC_IDX_YUV_OVERLAY) || VNCEncodeHas(e, VNC_IDX_ZYUV_OVERLAY);
}
Bool VNCEncode_ClientSupportsZYUVOverlay(const VNCEncoder *e)
{
   return VNCEncodeHas(e, VNC_IDX_ZYUV_OVERLAY);
}
Bool VNCEncode_ClientSupportsServerPush(const VNCEncoder *e)
{
   return VNCEncodeHas(e, VNC_IDX_SERVER_PUSH);
}
Bool VNCEncode_ClientSupportsModeChange(const VNCEncoder *e)
{
   return VNCEncodeHas(e, VNC_IDX_MODE_CHANGE) || VNCEncodeHas(e, VNC_IDX_MODE_CHANGE2);
}
Bool VNCEncode_ClientSupportsModeChange2(const VNCEncoder *e)
{
   return VNCEncodeHas(e, VNC_IDX_MODE_CHANGE2);
}
Bool VNCEncode_ClientSupportsPointerTypeChange(const VNCEncoder *e)
{
   return VNCEncodeHas(e, VNC_IDX_POINTER_TYPE_CHANGE);
}
// Both encodings are needed, because the tracker may report a window's rectangle as well as its
// region.
Bool VNCEncode_ClientSupportsTuvex(const VNCEncoder *e)
{
   return VNCEncodeHas(e, VNC_IDX_TUVEX_WINDOW_RECT) &&
          VNCEncodeHas(e, VNC_IDX_TUVEX_WINDOW_REGION);
}

// The first mode is stored without a notice, as VNCEncode_SendServerInit carries it. A later mode
// drops the pending regions, whose coordinates belong to the old screen, along with palette and
// cursor; the owner has to define the cursor again.
VNCError VNCEncode_SetMode(VNCEncoder *e, const MKSModeInfo *mode, Bool announce)
{
   if (e->mode.width != 0) {
      miRegionSetEmpty(&e->update);
      miRegionSetEmpty(&e->copy);
      miRegionSetEmpty(&e->cursorArea);
      e->palettePending = false;
      // A count of zero makes the next colormap that has entries differ in size, so it is sent
      // whole.
      e->paletteCount = 0;
      e->cursor = nullptr;
      e->cursorDefinitionPending = false;
      if (announce) {
         e->modeChangePending = true;
         // A client of the shared frame buffer must know the line length. Clearing
         // pixelFormatUnchanged as well keeps PutModeChange from using the size-only message,
         // which could not tell it.
         if (VNCEncodeHas(e, VNC_IDX_SHARED_FB) && mode->bytesPerLine != e->mode.bytesPerLine) {
            e->lineLengthChanged = true;
            e->pixelFormatUnchanged = false;
         } else {
            e->lineLengthChanged = false;
            e->pixelFormatUnchanged = mode->depth == e->mode.depth &&
                                      mode->bpp == e->mode.bpp && mode->kind == e->mode.kind;
         }
      }
   }
   // Stored last because the comparisons above need the old mode.
   e->mode = *mode;
   RecomputeSoftwareCursor(e);
   return VNC_SUCCESS;
}

// Besides what the client is told, this holds the frame buffer address that UpdateRegion reads to
// draw the software cursor.
VNCError VNCEncode_SetSharedFBInfo(VNCEncoder *e, const VNCSharedFBInfo *info)
{
   e->fb = *info;
   e->sharedFBInfoPending = true;
   return VNC_SUCCESS;
}

VNCError VNCEncode_SendServerInit(VNCEncoder *e)
{
   VNCPixelFormat pf;
   if (!VNC_ModeToPixelFormat(&e->mode, &pf)) {
      Warning("VNCENCODE %d could not convert current encoder mode to pixel format!\n", e->id);
      return VNC_INVALID_MODE;
   }
   size_t nameLen = strlen(e->name);
   // The fixed part is 24 bytes: width and height with 2 each, the pixel format with 16 and the
   // name length with 4. The name follows without a NUL.
   uint8 *b = static_cast<uint8 *>(malloc(24 + nameLen));
   if (!b) {
      return VNC_OUT_OF_MEMORY;
   }
   VNC_Put16(b, e->mode.width);
   VNC_Put16(b + 2, e->mode.height);
   VNC_PixelFormatToWire(&pf, b + 4);
   VNC_Put32(b + 20, uint32(nameLen));
   memcpy(b + 24, e->name, nameLen);
   // The block is not freed here; the write function takes it over, as it does in PumpUpdates.
   e->write(e->writeData, b, 24 + nameLen);
   return VNC_SUCCESS;
}

// Position and size are packed with the low half as x or width: an xy of 0x00640032 is x 50, y
// 100. The area is only recorded; pixels are read when a pump sends them.
VNCError VNCEncode_UpdateRect(VNCEncoder *e, uint32 xy, uint32 wh)
{
   uint32 x = xy & 0xffff, y = xy >> 16, w = wh & 0xffff, h = wh >> 16;
   if (!InsideScreen(e, x, y, w, h)) {
      return VNC_INVALID_BOUNDS;
   }
   miRegionBox b = MakeBox(int32(x), int32(y), int32(w), int32(h));
   return miRegionOpRect(&e->update, &e->update, &b, miUnion) ? VNC_SUCCESS
                                                              : VNC_OUT_OF_MEMORY;
}

VNCError VNCEncode_ROPFillRect(VNCEncoder *e, uint32 color, uint32 rop, uint32 xy, uint32 wh)
{
   uint32 x = xy & 0xffff, y = xy >> 16, w = wh & 0xffff, h = wh >> 16;
   // Small fills and other raster operations are refused, which tells the caller to report the
   // area as an ordinary update.
   if (!VNCEncodeHas(e, VNC_IDX_ROP_FILL) || w <= 16 || h <= 16 ||
       (rop != 0 && rop != 3 && rop != 12 && rop != 15)) {
      return VNC_FILL_UNSUPPORTED;
   }
   if (!InsideScreen(e, x, y, w, h)) {
      return VNC_INVALID_BOUNDS;
   }
   miRegionBox b = MakeBox(int32(x), int32(y), int32(w), int32(h));
   // The operation and the colour ride along in the box, so the update region remembers that this
   // area is a fill and not plain pixels.
   b.kind = miRegionROPFillRect;
   b.p1 = int32(rop);
   b.p2 = int32(color);
   return miRegionOpRect(&e->update, &e->update, &b, miUnion) ? VNC_SUCCESS
                                                              : VNC_OUT_OF_MEMORY;
}

// Records a copy instead of sending it. All pending copies share one offset, copyDx and copyDy, so
// a new copy is merged with the old one where possible and what does not fit becomes plain pixels.
// Copies are sent before pixels, so the update region always describes the screen after the
// pending copy.
VNCError VNCEncode_CopyRect(VNCEncoder *e, uint32 srcX, uint32 srcY, uint32 rop, uint32 xy,
                            uint32 wh)
{
   uint32 x = xy & 0xffff, y = xy >> 16, w = wh & 0xffff, h = wh >> 16;
   if (!VNCEncodeHas(e, VNC_IDX_COPYRECT) || rop != RASTER_ROP_COPY) {
      return VNC_COPY_UNSUPPORTED;
   }
   if (!InsideScreen(e, srcX, srcY, w, h) || !InsideScreen(e, x, y, w, h)) {
      return VNC_INVALID_BOUNDS;
   }
   miRegionBox sb = MakeBox(int32(srcX), int32(srcY), int32(w), int32(h));
   miRegionBox db = MakeBox(int32(x), int32(y), int32(w), int32(h));
   int32 dx = int32(x) - int32(srcX), dy = int32(y) - int32(srcY);
   Reg S(sb), D(db), T1, T2;
   miRegion *U = &e->update, *C = &e->copy;
   if (miRegionIsEmpty(C)) {
      miRegionResetToBox(C, &db);
      // Dirty parts of the source are dirty in the destination too. With dy 50, a dirty strip at y
      // 60 to 70 also marks y 110 to 120. This must be read before the destination is taken out of
      // the update region.
      miIntersect(&T2.r, &S.r, U);
      miRegionTranslate(&T2.r, dx, dy);
      // The copy overwrites its destination, so older updates there no longer matter; the dirty
      // parts carried over are added after this.
      miSubtract(U, U, C);
      miUnion(U, U, &T2.r);
      e->copyDx = dx;
      e->copyDy = dy;
   } else {
      miIntersect(&T1.r, C, &S.r);
      if (!miRegionIsEmpty(&T1.r)) {
         /* The source reads what the pending copy produces: compose the two. */
         miIntersect(&T2.r, &T1.r, U);
         miRegionTranslate(&T2.r, dx, dy);
         /*
          * The part of the old destination that the new copy reads but does not
          * overwrite still needs the old copy's pixels: the composed copy no longer
          * produces them, so they go as plain updates.
          */
         Reg readOnly;
         miSubtract(&readOnly.r, &T1.r, &D.r);
         miUnion(U, U, &readOnly.r);
         miSubtract(C, C, &T1.r);
         // What is left of the old copy does not fit the new offset and is sent as pixels.
         miUnion(U, U, C);
         // Two steps become one: a scroll by -10 on top of a pending -10 gives a copy by -20 from
         // the client's current screen.
         e->copyDx += dx;
         e->copyDy += dy;
         miRegionTranslate(&T1.r, dx, dy);
         // If the offsets cancel, as with 10 and then -10, these pixels are back where the client
         // still has them and need no copy.
         if (e->copyDx != 0 || e->copyDy != 0) {
            miRegionAssign(C, &T1.r);
         } else {
            miRegionSetEmpty(C);
         }
         Reg rest;
         // The part of the destination whose source did not come from the old copy has to go as
         // pixels.
         miRegionInvert(&rest.r, &T1.r, &db);
         miSubtract(U, U, &T1.r);
         miUnion(U, U, &T2.r);
         miUnion(U, U, &rest.r);
      } else {
         // The copies are unrelated and only one offset can be kept, so the larger saving wins.
         // clean is what the new copy can deliver from untouched source pixels; oldC is what the
         // old copy would still deliver.
         Reg UC, clean;
         miUnion(&UC.r, U, C);
         miRegionInvert(&clean.r, &UC.r, &sb);
         miRegionTranslate(&clean.r, dx, dy);
         miSubtract(&clean.r, &clean.r, U);
         miSubtract(&clean.r, &clean.r, C);
         Reg oldC;
         miSubtract(&oldC.r, C, U);
         miSubtract(&oldC.r, &oldC.r, &D.r);
         // On a tie the pending copy stays and the new destination is sent as pixels.
         if (miRegionArea(&oldC.r) < miRegionArea(&clean.r)) {
            miUnion(U, U, &oldC.r);
            miRegionAssign(C, &clean.r);
            Reg rest;
            miRegionInvert(&rest.r, &clean.r, &db);
            miUnion(U, U, &rest.r);
            e->copyDx = dx;
            e->copyDy = dy;
         } else {
            miUnion(U, U, &D.r);
         }
      }
   }
   return miRegionIsBroken(U) || miRegionIsBroken(C) ? VNC_OUT_OF_MEMORY : VNC_SUCCESS;
}

// Keeps one range of changed entries, so a small change does not resend the whole table. If
// entries 5 and 9 differ, 5 to 9 are sent.
VNCError VNCEncode_SetColormap(VNCEncoder *e, const uint16 *entries, uint32 count)
{
   if (count > 256) {
      return VNC_INVALID_COLORMAP;
   }
   if (count != e->paletteCount) {
      e->paletteCount = count;
      e->paletteFirst = 0;
      e->paletteLast = count ? count - 1 : 0;
      e->palettePending = true;
   } else {
      // Starts from the range still waiting, or from an empty one with first above last, so that
      // the minimum and maximum below work without a special case.
      uint32 first = e->palettePending ? e->paletteFirst : count;
      uint32 last = e->palettePending ? e->paletteLast : 0;
      bool any = false;
      for (uint32 i = 0; i < count; i++) {
         for (int c = 0; c < 3; c++) {
            if (uint16(entries[i * 3 + c] * 257) != e->palette[i][c]) {
               first = std::min(first, i);
               last = std::max(last, i);
               any = true;
               break;
            }
         }
      }
      if (!any) {
         return VNC_SUCCESS;
      }
      e->paletteFirst = first;
      e->paletteLast = last;
      e->palettePending = true;
   }
   // The test of count matters for an empty colormap: the range is then 0 to 0, and the loop would
   // read an entry that does not exist.
   for (uint32 i = e->paletteFirst; count && i <= e->paletteLast; i++) {
      for (int c = 0; c < 3; c++) {
         // Multiplying by 257 repeats the byte in both halves of the 16-bit value: 0x80 becomes
         // 0x8080 and 255 becomes 65535.
         e->palette[i][c] = uint16((entries[i * 3 + c] & 0xff) * 257);
      }
   }
   return VNC_SUCCESS;
}

VNCError VNCEncode_GetPendingArea(VNCEncoder *e, uint64 *area)
{
   Reg all;
   if (!miUnion(&all.r, &e->update, &e->copy)) {
      return VNC_OUT_OF_MEMORY;
   }
   *area = miRegionIsEmpty(&all.r) ? 0 : miRegionArea(&all.r);
   return VNC_SUCCESS;
}

// Only the pointer is kept, so the record must stay valid until another cursor is defined or a
// later mode change drops it. Null is accepted and means no cursor.
VNCError VNCEncode_DefineCursor(VNCEncoder *e, const SVGACursorData *cursor)
{
   e->cursor = cursor;
   e->cursorDefinitionPending = true;
   RecomputeSoftwareCursor(e);
   return VNC_SUCCESS;
}

VNCError VNCEncode_ShowCursor(VNCEncoder *e, int32 x, int32 y)
{
   if (!e->cursor) {
      Warning("VNCENCODE %d show cursor with invalid cursor definition (bug 51988)\n", e->id);
      return VNC_SUCCESS;
   }
   if (x != e->cursorX || y != e->cursorY) {
      e->cursorPositionPending = true;
   }
   if (!e->cursorVisible) {
      e->cursorStatePending = true;
   }
   e->cursorX = x;
   e->cursorY = y;
   e->cursorVisible = true;
   return VNC_SUCCESS;
}

VNCError VNCEncode_HideCursor(VNCEncoder *e)
{
   if (e->cursorVisible) {
      e->cursorStatePending = true;
   }
   e->cursorVisible = false;
   return VNC_SUCCESS;
}

VNCError VNCEncode_SetCursorPosition(VNCEncoder *e, int32 x, int32 y)
{
   if (x != e->cursorX || y != e->cursorY) {
      e->cursorPositionPending = true;
   }
   e->cursorX = x;
   e->cursorY = y;
   return VNC_SUCCESS;
}

// Unlike SetCursorPosition this reports the position even if it did not change, together with a
// state record that has the warp bit set.
VNCError VNCEncode_WarpCursor(VNCEncoder *e, int32 x, int32 y)
{
   e->cursorX = x;
   e->cursorY = y;
   e->cursorPositionPending = e->cursorStatePending = e->cursorWarped = true;
   return VNC_SUCCESS;
}

// An absolute pointer counts as cursor state support, so this can switch between software and
// client drawing. Positions are not sent while it is set.
VNCError VNCEncode_SetCursorFlag(VNCEncoder *e, Bool absolute)
{
   if (bool(absolute) != e->cursorAbsolute) {
      e->cursorStatePending = true;
   }
   e->cursorAbsolute = absolute;
   RecomputeSoftwareCursor(e);
   return VNC_SUCCESS;
}

VNCError VNCEncode_SetTypematicInfo(VNCEncoder *e, Bool enabled, uint32 delay, uint32 rate)
{
   if (bool(enabled) != e->typematicEnabled || delay != e->typematicDelay ||
       rate != e->typematicRate) {
      e->typematicPending = true;
   }
   e->typematicEnabled = enabled;
   e->typematicDelay = delay;
   e->typematicRate = rate;
   return VNC_SUCCESS;
}

VNCError VNCEncode_SetLEDState(VNCEncoder *e, uint32 state)
{
   if (state != e->ledState) {
      e->ledPending = true;
   }
   e->ledState = state;
   return VNC_SUCCESS;
}

VNCError VNCEncode_SetVMStateBits(VNCEncoder *e, uint32 bits, Bool on)
{
   // The state is 16 bits wide and compared after the cut, so higher bits cause no message. State
   // 5 with bits 4 switched off becomes 1.
   uint16 s = uint16(on ? (e->vmState | bits) : (e->vmState & ~bits));
   if (s != e->vmState) {
      e->vmStatePending = true;
   }
   e->vmState = s;
   return VNC_SUCCESS;
}

VNCError VNCEncode_Bell(VNCEncoder *e)
{
   e->bellPending = true;
   return VNC_SUCCESS;
}

// Builds the complete message in advance: type, three padding bytes, length, then a copy of the
// text. Only the newest text is kept, and the old one is gone even if the allocation fails.
VNCError VNCEncode_SetCutText(VNCEncoder *e, const char *text, uint32 length)
{
   free(e->cutText);
   e->cutText = nullptr;
   e->cutTextPending = false;
   uint8 *b = static_cast<uint8 *>(malloc(size_t(length) + 8));
   if (!b) {
      return VNC_OUT_OF_MEMORY;
   }
   b[0] = VNC_SRV_CUT_TEXT;
   b[1] = b[2] = b[3] = 0;
   VNC_Put32(b + 4, length);
   memcpy(b + 8, text, length);
   e->cutText = b;
   e->cutTextSize = length + 8;
   e->cutTextPending = true;
   return VNC_SUCCESS;
}

// Stores the newest frame of a stream for the next pump; an earlier one that was not sent yet is
// overwritten. The stream is created by its first valid frame.
VNCError VNCEncode_VideoFlush(VNCEncoder *e, const VNCVideoFrame *f)
{
   VNCVideoStream *s = e->streams;
   while (s && s->id != f->streamId) {
      s = s->next;
   }
   if (!f->enabled) {
      if (!s) {
         return VNC_NO_VIDEO_STREAM;
      }
      // Only marked here; PutVideo sends the end notice and frees the stream.
      s->removed = true;
      return VNC_SUCCESS;
   }
   uint32 format;
   if (f->format == VNC_FOURCC('Y', 'U', 'Y', '2')) {
      format = 1;
   } else if (f->format == VNC_FOURCC('Y', 'V', '1', '2')) {
      format = 2;
   } else if (f->format == VNC_FOURCC('U', 'Y', 'V', 'Y')) {
      format = 3;
   } else {
      return VNC_VIDEO_FORMAT_UNSUPPORTED;
   }
   // The sign tests come first so that the casts for the screen check do not change a value.
   if (f->dstX < 0 || f->dstY < 0 || f->dstWidth <= 0 || f->dstHeight <= 0 ||
       !InsideScreen(e, uint32(f->dstX), uint32(f->dstY), uint32(f->dstWidth),
                     uint32(f->dstHeight))) {
      return VNC_INVALID_BOUNDS;
   }
   bool whole = f->srcX == 0 && f->srcY == 0 && uint32(f->srcWidth) == f->width &&
                uint32(f->srcHeight) == f->height;
   if (f->srcX < 0 || f->srcY < 0 || f->srcWidth <= 0 || f->srcHeight <= 0 ||
       uint64(f->srcX) + uint32(f->srcWidth) > f->width ||
       uint64(f->srcY) + uint32(f->srcHeight) > f->height) {
      return VNC_INVALID_BOUNDS;
   }
   if (!s) {
      s = static_cast<VNCVideoStream *>(calloc(1, sizeof(VNCVideoStream)));
      if (!s) {
         return VNC_OUT_OF_MEMORY;
      }
      s->id = f->streamId;
      // Appended at the end, so streams are written in the order in which they were created.
      VNCVideoStream **link = &e->streams;
      while (*link) {
         link = &(*link)->next;
      }
      *link = s;
   }
   // The buffer never shrinks, so frames of a steady size reuse it.
   if (s->bufferSize < f->dataSize) {
      uint8 *nb = static_cast<uint8 *>(realloc(s->data, f->dataSize));
      if (!nb) {
         return VNC_OUT_OF_MEMORY;
      }
      s->data = nb;
      s->bufferSize = f->dataSize;
   }
   s->x1 = f->dstX;
   s->y1 = f->dstY;
   s->x2 = f->dstX + f->dstWidth;
   s->y2 = f->dstY + f->dstHeight;
   memset(s->words, 0, sizeof s->words);
   s->format = format;
   // Without flag bit 0 the frame has no colour key, and all ones is sent in its place.
   s->colorKey = (f->flags & 1) ? f->colorKey : 0xFFFFFFFFu;
   s->pending = true;
   s->removed = false;
   if (whole) {
      memcpy(s->data, f->data, f->dataSize);
      s->dataLength = f->dataSize;
      s->width = uint16(f->width);
      s->height = uint16(f->height);
      return VNC_SUCCESS;
   }
   /*
    * The source rectangle is cut from its own corner for its own width and height
    * (rows srcY .. srcY + srcHeight), widths rounded up to even.
    */
   uint32 w = (uint32(f->srcWidth) + 1) & ~1u, h = uint32(f->srcHeight);
   uint32 sx = uint32(f->srcX) & ~1u, sy = uint32(f->srcY);
   size_t at = 0;
   // Appends cropped rows to the stream's buffer. A row that runs past the source data is filled
   // up with zeros, and copying stops once the next row would not fit the buffer.
   auto copyRows = [&](const uint8 *base, uint32 pitch, uint32 x0, uint32 y0, uint32 rowBytes,
                       uint32 rows, uint32 outPitch) {
      for (uint32 r = 0; r < rows; r++) {
         const uint8 *src = base + size_t(y0 + r) * pitch + x0;
         size_t avail = f->dataSize - std::min<size_t>(f->dataSize, src - f->data);
         size_t n = std::min<size_t>(rowBytes, avail);
         if (at + outPitch > s->bufferSize) {
            return;
         }
         memset(s->data + at, 0, outPitch);
         memcpy(s->data + at, src, n);
         at += outPitch;
      }
   };
   if (format == 2) {
      uint32 pitchY = f->pitchY ? f->pitchY : f->width;
      uint32 pitchUV = f->pitchUV ? f->pitchUV : f->width / 2;
      // Plane rows are padded to 4 bytes: a width of 6 gives 8 bytes for each Y row, and the 3
      // chroma bytes become 4.
      uint32 outY = (w + 3) & ~3u, outUV = ((w / 2) + 3) & ~3u;
      // In this format the V plane lies directly after Y, with U behind it; the output keeps that
      // order.
      const uint8 *v = f->data + size_t(pitchY) * f->height;
      const uint8 *u = v + size_t(pitchUV) * (f->height / 2);
      copyRows(f->data, pitchY, sx, sy, w, h, outY);
      copyRows(v, pitchUV, sx / 2, sy / 2, w / 2, h / 2, outUV);
      copyRows(u, pitchUV, sx / 2, sy / 2, w / 2, h / 2, outUV);
   } else {
      // The packed formats use 2 bytes per pixel, so offsets and row sizes are doubled.
      uint32 pitch = f->pitchY ? f->pitchY : f->width * 2;
      copyRows(f->data, pitch, sx * 2, sy, w * 2, h, w * 2);
   }
   s->dataLength = uint32(at);
   s->width = uint16(f->srcWidth);
   s->height = uint16(f->srcHeight);
   return VNC_SUCCESS;
}

// Works only after VNCEncode_SetEncodings has created a tracker. The change reaches the client
// with the next pump that covers screen state.
VNCError VNCEncode_TuvexUpdate(VNCEncoder *e, const TuvexWindowChange *change)
{
   if (!VNCEncode_ClientSupportsTuvex(e) || !e->tracker || !gTracker) {
      return VNC_NO_TUVEX;
   }
   gTracker->applyUpdate(e->tracker, change);
   return VNC_SUCCESS;
}

// Gathers everything pending into one block and hands it to the write function: first one frame
// buffer update, then cut text, bell and colormap as messages of their own. A full-state pump
// sends state even if nothing changed; a keyboard-only pump leaves out screen, cursor, video and
// colormap. Pending marks are cleared only after the write.
VNCError VNCEncode_PumpUpdates(VNCEncoder *e, uint32 xy, uint32 wh, uint32 kind,
                               uint32 *rectCount, uint32 *byteCount)
{
   uint32 n = 0;
   VNCError err = VNC_SUCCESS;
   if (kind != VNC_PUMP_INCREMENTAL) {
      e->zrleReset = true;
   }
   GrowBuf out;
   GrowBuf_Init(&out);
   vncEncodeAppendFailed = false;
   // Holds the place of the update's header, which can be filled in only when the number of
   // rectangles is known.
   uint8 zero[4] = {0, 0, 0, 0};
   if (!VNCEncodeAppend(&out, zero, 4)) {
      return VNC_OUT_OF_MEMORY;
   }
   bool full = kind == VNC_PUMP_FULL_STATE;
   if (kind != VNC_PUMP_KEYBOARD_ONLY) {
      // The mode comes first because the client needs the new size and format to read the
      // rectangles behind it.
      if ((e->modeChangePending || full) && !PutModeChange(e, &out, &n, &err)) {
         goto failed;
      }
      if ((e->sharedFBInfoPending || full) && VNCEncodeHas(e, VNC_IDX_SHARED_FB_INFO)) {
         VNCEncodeHeader(&out, 0, 0, 0, 0, VNC_ENC_SHARED_FB_INFO);
         Put32(&out, e->fb.size);
         Put32(&out, 2);
         Put32(&out, 4);
         VNCEncodeAppend(&out, &e->fb.shmId, 4);
         n++;
      }
      // trackerOut points to a local buffer, so it is reset right after the call.
      if (e->tracker && gTracker && VNCEncode_ClientSupportsTuvex(e)) {
         e->trackerOut = &out;
         e->trackerCount = 0;
         gTracker->requestUpdates(e->tracker, kind == VNC_PUMP_INCREMENTAL ? 1 : 0, e);
         e->trackerOut = nullptr;
         n += e->trackerCount;
      }
      miRegionBox R = MakeBox(int32(xy & 0xffff), int32(xy >> 16), int32(wh & 0xffff),
                              int32(wh >> 16));
      err = UpdateRegion(e, R, kind == VNC_PUMP_INCREMENTAL, &out, &n);
      if (err != VNC_SUCCESS) {
         goto failed;
      }
      err = PutVideo(e, kind == VNC_PUMP_INCREMENTAL, &out, &n);
      if (err != VNC_SUCCESS) {
         goto failed;
      }
      if (e->cursorDefinitionPending || full) {
         PutCursorDefinition(e, &out, &n);
      }
      if ((e->cursorPositionPending || full) && !e->cursorAbsolute &&
          VNCEncodeHas(e, VNC_IDX_CURSOR_POSITION)) {
         VNCEncodeHeader(&out, uint32(e->cursorX), uint32(e->cursorY), 0, 0,
                         VNC_ENC_CURSOR_POSITION);
         n++;
      }
      if (e->cursorStatePending || full) {
         if (VNCEncodeHas(e, VNC_IDX_CURSOR_STATE)) {
            VNCEncodeHeader(&out, 0, 0, 0, 0, VNC_ENC_CURSOR_STATE);
            // The bits are 1 for visible, 2 for absolute and 4 for warped; a visible cursor that
            // was just warped gives 5.
            Put16(&out, (e->cursorVisible ? 1 : 0) | (e->cursorAbsolute ? 2 : 0) |
                           (e->cursorWarped ? 4 : 0));
            n++;
         }
         if (VNCEncodeHas(e, VNC_IDX_POINTER_TYPE_CHANGE)) {
            VNCEncodeHeader(&out, e->cursorAbsolute ? 1 : 0, 0, e->mode.width, e->mode.height,
                            VNC_ENC_POINTER_TYPE_CHANGE);
            n++;
         }
      }
   }
   // From here on the state is sent by every kind of pump, including the keyboard-only one.
   if ((e->typematicPending || full) && VNCEncodeHas(e, VNC_IDX_TYPEMATIC)) {
      VNCEncodeHeader(&out, 0, 0, 0, 0, VNC_ENC_TYPEMATIC);
      Put16(&out, e->typematicEnabled ? 1 : 0);
      Put32(&out, e->typematicRate);
      Put32(&out, e->typematicDelay);
      n++;
   }
   if ((e->ledPending || full) && VNCEncodeHas(e, VNC_IDX_LED_STATE)) {
      VNCEncodeHeader(&out, 0, 0, 0, 0, VNC_ENC_LED_STATE);
      Put32(&out, e->ledState);
      n++;
   }
   if ((e->vmStatePending || full) && VNCEncodeHas(e, VNC_IDX_VM_STATE)) {
      VNCEncodeHeader(&out, 0, 0, 0, 0, VNC_ENC_VM_STATE);
      Put16(&out, e->vmState);
      n++;
   }
   // Without rectangles there is no update message, so the placeholder is dropped and the next
   // message starts at the front of the block.
   if (n == 0) {
      out.size = 0;
   }
   if (e->cutTextPending) {
      VNCEncodeAppend(&out, e->cutText, e->cutTextSize);
   }
   if (e->bellPending) {
      Put8(&out, VNC_SRV_BELL);
   }
   if (kind != VNC_PUMP_KEYBOARD_ONLY) {
      // A full pump resends the whole palette, since pixels of a colormapped mode mean nothing to
      // a client without it.
      if ((kind == VNC_PUMP_FULL || kind == VNC_PUMP_FULL_STATE) &&
          e->mode.kind == MKS_MODE_KIND_COLORMAPPED && e->paletteCount >= 1 &&
          e->paletteCount <= 256) {
         e->palettePending = true;
         e->paletteFirst = 0;
         e->paletteLast = e->paletteCount - 1;
      }
      if (e->palettePending && e->paletteCount > 0) {
         uint32 count = e->paletteLast - e->paletteFirst + 1;
         Put8(&out, VNC_SRV_SET_COLORMAP);
         Put8(&out, 0);
         Put16(&out, e->paletteFirst);
         Put16(&out, count);
         for (uint32 i = e->paletteFirst; i <= e->paletteLast; i++) {
            Put16(&out, e->palette[i][0]);
            Put16(&out, e->palette[i][1]);
            Put16(&out, e->palette[i][2]);
         }
      }
   }
   // The one place where failed appends are noticed; a block with a gap in it must never be
   // written, as the client could not find the next message.
   if (vncEncodeAppendFailed) {
      err = VNC_OUT_OF_MEMORY;
      goto failed;
   }
   // With nothing to send, the write function is not called and byteCount is left untouched.
   if (out.size == 0) {
      GrowBuf_Destroy(&out);
   } else {
      if (n > 0) {
         uint8 *b = static_cast<uint8 *>(out.data);
         b[0] = VNC_SRV_FB_UPDATE;
         b[1] = 0;
         VNC_Put16(b + 2, n);
      }
      size_t len = out.size;
      if (byteCount) {
         *byteCount = uint32(len);
      }
      // The buffer's memory passes to the write function, so it is not destroyed on this path.
      void *block = GrowBuf_Detach(&out);
      e->write(e->writeData, block, len);
   }
   ClearPump(e, kind);
   if (rectCount) {
      *rectCount = n;
   }
   return VNC_SUCCESS;

// The partial block is discarded. ClearPump is skipped, so the pending marks stay set for the next
// attempt.
failed:
   GrowBuf_Destroy(&out);
   Warning("VNCENCODE %d pump failed, error %d: %s\n", e->id, err, VNC_ErrorString(err));
   return err;
}

} // extern "C"

// Parses one message from the start of d. On success *used is the number of bytes to drop; on
// VNC_IN_PROGRESS it is the length needed before calling again, which may rise once the header is
// known. Other results mean that the message was refused.
extern "C" VNCError VNCEncode_ParseClientMessage(VNCEncoder *e, const uint8 *d, size_t length,
                                                 size_t *used, VNCClientMessage *m)
{
   *used = 0;
   memset(m, 0, sizeof *m);
   if (length < 1) {
      return VNC_IN_PROGRESS;
   }
   m->type = d[0];
   auto need = [&](size_t n) {
      if (length < n) {
         *used = n;
         return false;
      }
      return true;
   };
   switch (d[0]) {
   case VNC_CLI_SET_PIXEL_FORMAT:
      if (!need(20)) {
         return VNC_IN_PROGRESS;
      }
      VNC_PixelFormatFromWire(d + 4, &m->pixelFormat);
      // Big-endian pixels are refused along with malformed formats.
      if (VNC_CheckPixelFormat(&m->pixelFormat) != VNC_SUCCESS || m->pixelFormat.bigEndian) {
         Warning("VNCENCODE %d client wants invalid pixel format!\n", e->id);
         return VNC_INVALID_PIXEL_FORMAT;
      }
      *used = 20;
      return VNC_SUCCESS;
   case VNC_CLI_FIX_COLORMAP:
      Warning("VNCENCODE %d deprecated FixColorMapEntries message received\n", e->id);
      return VNC_DEPRECATED_MESSAGE;
   case VNC_CLI_SET_ENCODINGS: {
      if (!need(4)) {
         return VNC_IN_PROGRESS;
      }
      uint32 count = VNC_Get16(d + 2);
      // Checked before waiting for the body, so an excessive count is refused at once.
      if (count > VNC_MAX_ENCODINGS) {
         Warning("VNCENCODE %d numEncodings is %d, too many!\n", e->id, count);
         return VNC_TOO_MANY_ENCODINGS;
      }
      // The length is now known: 3 encodings need 4 + 12, or 16 bytes.
      if (!need(4 + size_t(count) * 4)) {
         return VNC_IN_PROGRESS;
      }
      if (count == 0) {
         Log("VNCENCODE %d numEncodings is 0!\n", e->id);
      }
      std::vector<int32> list(count);
      for (uint32 i = 0; i < count; i++) {
         list[i] = int32(VNC_Get32(d + 4 + 4 * i));
      }
      // This message takes effect during parsing, while the others are just returned to the caller
      // in m.
      VNCEncode_SetEncodings(e, list.data(), count);
      *used = 4 + size_t(count) * 4;
      return VNC_SUCCESS;
   }
   case VNC_CLI_UPDATE_REQUEST:
      if (!need(10)) {
         return VNC_IN_PROGRESS;
      }
      m->incremental = d[1];
      m->x = uint16(VNC_Get16(d + 2));
      m->y = uint16(VNC_Get16(d + 4));
      m->width = uint16(VNC_Get16(d + 6));
      m->height = uint16(VNC_Get16(d + 8));
      *used = 10;
      return VNC_SUCCESS;
   case VNC_CLI_KEY_EVENT:
      if (!need(8)) {
         return VNC_IN_PROGRESS;
      }
      m->down = d[1];
      m->key = VNC_Get32(d + 4);
      *used = 8;
      return VNC_SUCCESS;
   case VNC_CLI_POINTER_EVENT:
      if (!need(6)) {
         return VNC_IN_PROGRESS;
      }
      m->buttons = d[1];
      m->px = int32(VNC_Get16(d + 2));
      m->py = int32(VNC_Get16(d + 4));
      *used = 6;
      return VNC_SUCCESS;
   case VNC_CLI_CUT_TEXT: {
      if (!need(8)) {
         return VNC_IN_PROGRESS;
      }
      uint32 len = VNC_Get32(d + 4);
      if (len > VNC_MAX_CUT_TEXT) {
         Warning("VNCENCODE %d cut text is too big, disconnecting client\n", e->id);
         return VNC_TOO_MUCH_CUT_TEXT;
      }
      if (len == 0) {
         Log("VNCENCODE %d received cut text header with length 0!\n", e->id);
      }
      if (!need(8 + size_t(len))) {
         return VNC_IN_PROGRESS;
      }
      // Points into the caller's buffer and has no NUL, so it must be used with textLength and
      // before the buffer is reused.
      m->text = reinterpret_cast<const char *>(d + 8);
      m->textLength = len;
      *used = 8 + size_t(len);
      return VNC_SUCCESS;
   }
   case VNC_CLI_ZRK: {
      if (!need(4)) {
         return VNC_IN_PROGRESS;
      }
      m->subtype = d[1];
      uint32 total = VNC_Get16(d + 2);
      // The length includes the 4 header bytes. A smaller value is refused, because a length of 0
      // would make the caller parse the same bytes forever.
      if (total < 4) {
         return VNC_UNSUPPORTED_MESSAGE;
      }
      if (!need(total)) {
         return VNC_IN_PROGRESS;
      }
      // Other combinations of subtype and length are consumed with just the subtype filled in, so
      // the stream stays in step.
      if (m->subtype == 0 && total == 8) {
         m->key = VNC_Get16(d + 4);
         m->down = d[6];
         // Only logged; the key is still returned, so the caller has to check the range.
         if (m->key >= 1024) {
            Log("VNCENCODE %d Receive the VSCAN code %d larger than VSCAN_VNC_MAX_CODES.\n",
                e->id, m->key);
         }
      } else if (m->subtype == 1 && total == 24) {
         m->px = int32(VNC_Get32(d + 4));
         m->py = int32(VNC_Get32(d + 8));
         m->pz = int32(VNC_Get32(d + 12));
         m->wheel = -int32(VNC_Get32(d + 16));
         m->buttonMask = uint16(VNC_Get16(d + 20));
         m->flags = uint16(VNC_Get16(d + 22));
      }
      *used = total;
      return VNC_SUCCESS;
   }
   default:
      // The length of an unknown message cannot be determined, so there is no way to skip it and
      // go on.
      return VNC_UNSUPPORTED_MESSAGE;
   }
}
