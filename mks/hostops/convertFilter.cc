/*
 * The convert filter. Every operation arrives in guest coordinates and guest pixels;
 * the filter updates its own store from the parent's (Raster_CopyRect, _ConvertPixels
 * or _Scale) and passes the operation on through its saved forwarding table, in target
 * coordinates and pixel values. Fills, copies, images and mono bitmaps are passed on
 * only when they translate exactly (never while scaling); otherwise the answer is FALSE
 * and the parent sends the area as an update.
 *
 * Rectangles and frames come from the VM: an unscaled rectangle outside the target is
 * clipped and logged once rather than trusted, an update arriving while the pending
 * region holds areas joins it, and a store for a new mode that can't be allocated
 * leaves the previous mode and store in place.
 */
#include "convertFilter.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bitVector.h"
#include "log.h"
#include "mksHostOps.h"
#include "mksHostOpsInt.h"
#include "preference.h"
#include "primaryHostOpsImpl.h"
#include "raster.h"
#include "region.h"
#include "vm_assert.h"

namespace {

// One record holds a filter's whole state. ConvertFilter_Create callocs it, the Cf slots reach it
// through Cf(), and CfDestroy frees what it owns and zeroes the part after node. The first
// successful CfSetMode fills in guest, sourceDepth and the store; until then HaveStores keeps
// pixel work from running.
struct ConvertFilter {
   MKSHostOpsBackend node;         // first: the chain frees the record as a backend
   // The slots as PrimaryHostOpsImpl_Init set them, copied before the filter puts in its own.
   // Calls through here go on to the children; calls through node come back to the filter.
   MKSHostOpsSavedOps saved;
   // The parent's store, borrowed: CfDestroy frees the filter's own store but not this one.
   MKSHostOpsBackingStore source;
   int32 sourceDepth;
   MKSModeInfo guest;
   // The target's layout, fixed at creation. A mode change alters the target's size and pitch but
   // not these.
   uint32 depth, bpp;
   int32 targetDepth;
   uint8 colorMapped;
   // Target pixels per guest pixel. Both are 1.0 until CfSetMode works them out from scale and the
   // guest's size.
   double sx, sy;
   MKSScaleParams scale;
   // Guest colour map as 0xRRGGBB values, indexed by guest pixel.
   uint32 *palette;
   uint32 paletteCapacity;
   // The last cursor passed on. Its image pointers may point into the buffers below, so those must
   // outlive it.
   SVGACursorData cursor;
   uint8 *andBuf, *xorBuf, *alphaBuf;
   uint32 cursorCapacity, alphaCapacity;
   // Watermark size and position in guest terms, kept so that CfSetMode can scale them afresh for
   // new factors.
   uint32 wmReserved, wmWidth, wmHeight;
   int32 wmX, wmY;
   float wmAlpha;
   // The caller's pixels, not a copy. CfSetMode reads them again, so they must stay valid until
   // another watermark replaces them or the filter goes.
   const uint32 *wmPixels;
   uint32 *wmScaled;
   // Guest areas held back until the next flush. CfDrawMonoBitmap starts the region while scaling,
   // CfUpdateRect adds to it once it holds something, and CfFlush converts and empties it.
   miRegion pending;
   MKSVideoOverlay *overlays;      // 32 copies as the children get them
   BitVector *softwareOverlays;    // bit n: stream n drawn in software
   struct OverlayCache *cache;     // newest first; entries are reused
   // The filter's own: a filter made after a settings change scales as they now say.
   bool scalerLoaded;
   int32 scaleMode;                // "mks.scaleMode" as read
   int32 overlayScaleMode;         // "mks.overlayScaleMode" as read
};

/* A stream drawn in software: where it shows and its last converted frame. */
struct OverlayCache {
   OverlayCache *next;
   uint32 id;
   // Zero marks an entry that ReleaseEntry has emptied. It stays in the list and DrawSoftware
   // takes it up again for the same stream.
   uint32 active;
   miBox box;                 // guest coordinates, clipped to the guest screen
   miRegion visible;          // guest coordinates
   MKSVideoOverlay placement; // the last one received from the parent (a copy)
   // Set when the guest has drawn under the video since it was last drawn; CfFlush then draws it
   // again.
   bool dirty;
   // The whole frame, not just its shown part, already in the target's pixel format, so a redraw
   // needs no new frame from the guest.
   uint8 *rgb;
   uint32 rgbSize;
};

constexpr uint32 kOverlays = 32;
// Bounds the region work for a colour-keyed overlay, where every run of key pixels in a row can
// add a rectangle.
constexpr int32 kMaxVisibleRects = 1000;

// These three flags belong to the process, not to a filter: each message is logged once however
// many filters exist.
bool loggedOutOfBound;
bool loggedUnknownBpp;
bool loggedShortFrame;

// Declared early because DrawVisible may need the scaler even when the filter itself does not
// scale.
bool LoadScaler(ConvertFilter *f);

// The cast holds only while node is the first member of ConvertFilter.
ConvertFilter *
Cf(MKSHostOpsBackend *b)
{
   return reinterpret_cast<ConvertFilter *>(b);
}

// The comparison is exact: a factor of 1.001 counts as scaling, and fills, copies, images and mono
// bitmaps are then refused.
bool
Scaling(const ConvertFilter *f)
{
   return f->sx != 1.0 || f->sy != 1.0;
}

// True when a guest pixel can be copied byte for byte. Pitches may still differ, so copies pass
// both of them.
bool
SameLayout(const ConvertFilter *f)
{
   /* By conversion depth: 24 bits stored in 32 is the 32-bit layout. */
   return f->targetDepth == f->sourceDepth && f->bpp == f->guest.bpp &&
          (f->colorMapped != 0) == (f->guest.kind == MKS_MODE_KIND_COLORMAPPED);
}

bool
GuestColorMapped(const ConvertFilter *f)
{
   return f->guest.kind == MKS_MODE_KIND_COLORMAPPED;
}

const MKSModeInfo &
Target(ConvertFilter *f)
{
   return f->node.u.fwd.mode;
}

// Meaningful only when the store has a base; callers check that before they use the pointer.
uint8 *
OwnBase(ConvertFilter *f)
{
   return f->node.u.fwd.store.base + Target(f).fbOffset;
}

const uint8 *
GuestBase(ConvertFilter *f)
{
   return f->source.base + f->guest.fbOffset;
}

/* Truncations of products with values from the VM saturate instead of wrapping. */
int32
SatI32(double v)
{
   // NaN is the one value that differs from itself, and it becomes 0. The range tests must come
   // before the cast, because casting an out-of-range double to int32 is undefined: 3e9 gives
   // 2147483647 instead.
   return !(v == v) ? 0 : v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN
                                                                             : (int32)v;
}

uint32
SatU32(double v)
{
   // Written as !(v > 0) so that NaN gives 0 along with negative values: -2.5 gives 0, 7.9 gives
   // 7, 5e9 gives 4294967295.
   return !(v > 0) ? 0 : v >= 4294967295.0 ? UINT32_MAX : (uint32)v;
}

int32
Scaled(double v, double factor)
{
   return SatI32(v * factor);
}

// A side never shrinks to nothing: 3 pixels at 0.25 make 0.75, which becomes 1. Buffers and modes
// sized from it therefore have at least one pixel each way.
uint32
ScaledSide(uint32 side, double factor)
{
   double p = side * factor;
   return p > 1.0 ? SatU32(p) : 1;
}

/* The own store and the guest screen both hold the area they are asked for. */
bool
HaveStores(ConvertFilter *f)
{
   // False before the first mode and before the parent's store is set, so an early operation does
   // no pixel work.
   return f->source.base != nullptr && f->node.u.fwd.store.base != nullptr &&
          Target(f).width != 0 && f->guest.width != 0;
}

// Converts a single colour value, such as a fill, a colour key or a mono foreground. Whole areas
// go through Prepare.
uint32
ConvertPixel(ConvertFilter *f, uint32 pixel)
{
   if (SameLayout(f)) {
      return pixel;
   }
   return Raster_ConvertOnePixel(pixel, f->sourceDepth, f->targetDepth,
                                 GuestColorMapped(f), f->palette);
}

// Takes target coordinates and uses the saved slot; the filter's own updateRect would take them
// for guest coordinates and convert the area again.
void
PassUpdate(ConvertFilter *f, int32 x1, int32 y1, int32 x2, int32 y2)
{
   f->saved.updateRect(&f->node, x1, y1, x2, y2);
}

/* ---- the pixels ---- */

void
Prepare(ConvertFilter *f, int32 x1, int32 y1, int32 x2, int32 y2, bool inTarget)
{
   if (!HaveStores(f)) {
      return;
   }
   // Without scaling, ScaledSide gives back the guest's own size, so clipping to the target also
   // bounds the reads from the guest's store.
   const MKSModeInfo &t = Target(f);
   if (!Scaling(f)) {
      /* Areas reach us from the VM: clip what lies outside rather than trust it. */
      int32 cx1 = x1 < 0 ? 0 : x1, cy1 = y1 < 0 ? 0 : y1;
      int32 cx2 = (uint32)x2 > t.width ? (int32)t.width : x2;
      int32 cy2 = (uint32)y2 > t.height ? (int32)t.height : y2;
      if (cx1 != x1 || cy1 != y1 || cx2 != x2 || cy2 != y2) {
         if (!loggedOutOfBound) {
            loggedOutOfBound = true;
            Log("ConvertFilterPrepareUpdateRect out of bound (x1 %d x2 %d, y1 %d y2 %d)"
                "(mode.width %d, mode.height %d)\n",
                x1, x2, y1, y2, t.width, t.height);
         }
      }
      // Must come before the widths are taken: they are unsigned, and an inverted box would wrap
      // to a huge size.
      if (cx1 >= cx2 || cy1 >= cy2) {
         return;
      }
      uint32 w = cx2 - cx1, h = cy2 - cy1;
      if (SameLayout(f)) {
         Raster_CopyRect(OwnBase(f), t.bytesPerLine, GuestBase(f), f->guest.bytesPerLine,
                         f->guest.bpp / 8, cx1, cy1, cx1, cy1, w, h);
      } else {
         Raster_ConvertPixels(OwnBase(f), t.bytesPerLine, f->targetDepth, GuestBase(f),
                              f->guest.bytesPerLine, f->sourceDepth, GuestColorMapped(f),
                              f->palette, cx1, cy1, cx1, cy1, w, h);
      }
      return;
   }
   // Raster_Scale wants its area in target coordinates. A guest box is turned into one in place; a
   // box that came with inTarget set is used as it is.
   miBox box = {x1, y1, x2, y2};
   if (!inTarget) {
      Raster_ScaleDirtyRect(&box, f->guest.width, f->guest.height, f->sx, f->sy);
   }
   /* Raster_Scale refuses (and logs) an area outside the target. */
   Raster_Scale(OwnBase(f), t.bytesPerLine, t.bpp, f->targetDepth, t.width, t.height, FALSE,
                box.x1, box.y1, box.x2, box.y2, GuestBase(f), f->guest.bytesPerLine,
                f->guest.bpp, f->sourceDepth, GuestColorMapped(f) ? f->palette : nullptr,
                f->guest.width, f->guest.height, FALSE, f->sx, f->sy, f->scaleMode);
}

// The palette only grows. New entries are zeroed, so a guest pixel beyond the loaded colours reads
// as black rather than as stray memory.
void
EnsurePalette(ConvertFilter *f, uint32 count)
{
   if (f->paletteCapacity >= count) {
      return;
   }
   uint32 *p = static_cast<uint32 *>(realloc(f->palette, count * sizeof(uint32)));
   if (p == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   memset(p + f->paletteCapacity, 0, (count - f->paletteCapacity) * sizeof(uint32));
   f->palette = p;
   f->paletteCapacity = count;
}


/* ---- software video overlays ---- */

bool
BoxesMeet(const miBox &a, int32 x1, int32 y1, int32 x2, int32 y2)
{
   // Boxes are half-open, so ones that merely touch don't meet: x2 = 10 against x1 = 10 fails the
   // test 10 < 10.
   return a.x1 < x2 && x1 < a.x2 && a.y1 < y2 && y1 < a.y2;
}

// The sums are made in 64 bits because a position near the top of int32 plus a width would
// overflow; the far edge stops at INT32_MAX instead.
miBox
PlacementBox(const MKSVideoOverlay &o)
{
   int64 x2 = (int64)o.dstX + o.dstWidth, y2 = (int64)o.dstY + o.dstHeight;
   miBox b = {o.dstX, o.dstY, (int32)(x2 > INT32_MAX ? INT32_MAX : x2),
              (int32)(y2 > INT32_MAX ? INT32_MAX : y2)};
   return b;
}

/* The destination limited to the guest screen: the VM places overlays anywhere. */
miBox
ClippedToGuest(const ConvertFilter *f, miBox b)
{
   b.x1 = b.x1 < 0 ? 0 : b.x1;
   b.y1 = b.y1 < 0 ? 0 : b.y1;
   b.x2 = b.x2 > (int32)f->guest.width ? (int32)f->guest.width : b.x2;
   b.y2 = b.y2 > (int32)f->guest.height ? (int32)f->guest.height : b.y2;
   // A box wholly past the edge comes out inverted: 700..800 on a 640 wide screen gives x2 = 640.
   // Setting x2 back to 700 makes it empty, which loops and region calls can take.
   if (b.x2 < b.x1) {
      b.x2 = b.x1;
   }
   if (b.y2 < b.y1) {
      b.y2 = b.y1;
   }
   return b;
}

// Tests the whole placement, not just the visible region. Fills and copies use it to refuse, so
// that the area comes as an update, where CfUpdateRect can leave the video out.
bool
ActiveMeets(ConvertFilter *f, int32 x1, int32 y1, int32 x2, int32 y2)
{
   for (OverlayCache *e = f->cache; e != nullptr; e = e->next) {
      if (e->active && BoxesMeet(PlacementBox(e->placement), x1, y1, x2, y2)) {
         return true;
      }
   }
   return false;
}

// Returns the raw guest value for comparison with a colour key, with no conversion. It checks no
// bounds: the caller must keep x and y on the guest screen.
uint32
GuestPixel(ConvertFilter *f, int32 x, int32 y)
{
   const uint8 *p = GuestBase(f) + (size_t)y * f->guest.bytesPerLine;
   switch (f->guest.bpp) {
   case 8: return p[x];
   case 15:
   // Low byte first: bytes 0x1F, 0xF8 give 0xF81F.
   case 16: return p[2 * x] | (uint32)p[2 * x + 1] << 8;
   case 24:
   case 32: {
      const uint8 *q = p + (size_t)x * (f->guest.bpp / 8);
      // The fourth byte of a 32-bit pixel is left out, so whatever the guest keeps there can't
      // spoil a match with the key.
      return (uint32)q[2] << 16 | (uint32)q[1] << 8 | q[0];
   }
   default:
      if (!loggedUnknownBpp) {
         loggedUnknownBpp = true;
         Log("ConvertFilterGetPixelColor: Unknown bpp %d\n", f->guest.bpp);
      }
      return 0;
   }
}

void
RegionOp(miRegion *r, int32 x1, int32 y1, int32 x2, int32 y2, miRegionOpFunc op)
{
   miRegionBox box = {x1, y1, x2, y2, 0, 0, 0, 0};
   miRegionOpRect(r, r, &box, op);
}

// Brings e->visible up to date for the area b; no colour is returned. With reset the region starts
// as all of b. Without a colour key the whole area counts as visible; with one, the scan adds the
// key-coloured pixels and takes out the others.
void
GetPixelColor(ConvertFilter *f, OverlayCache *e, miBox b, bool reset, bool scan)
{
   // Clipping comes first because GuestPixel reads wherever it is told.
   b = ClippedToGuest(f, b);
   if (reset) {
      miRegionBox box = {b.x1, b.y1, b.x2, b.y2, 0, 0, 0, 0};
      miRegionResetToBox(&e->visible, &box);
   }
   // No colour key. After a reset the region already is b, so the union is needed only when b
   // extends an older region.
   if (!(e->placement.flags & 1)) {
      if (!reset && b.x1 < b.x2 && b.y1 < b.y2) {
         RegionOp(&e->visible, b.x1, b.y1, b.x2, b.y2, miUnion);
      }
      return;
   }
   if (!scan || f->source.base == nullptr) {
      return;
   }
   uint32 key = (uint32)e->placement.colorKey;
   for (int32 y = b.y1; y < b.y2; y++) {
      int32 x = b.x1;
      while (x < b.x2) {
         // Each row is cut into runs so that there is one region call per run, not per pixel. With
         // key pixels at 10..19 of a row 0..30, the calls subtract 0..10, add 10..20 and subtract
         // 20..30.
         bool isKey = GuestPixel(f, x, y) == key;
         int32 end = x + 1;
         while (end < b.x2 && (GuestPixel(f, end, y) == key) == isKey) {
            end++;
         }
         if (miRegionNumBoxes(&e->visible) >= kMaxVisibleRects) {
            return;   // a noisy background: the region stops growing here
         }
         RegionOp(&e->visible, x, y, end, y + 1, isKey ? miUnion : miSubtract);
         x = end;
      }
   }
}

// Frees what an active entry holds but leaves it in the list. Null and inactive entries are
// accepted, so callers needn't check.
void
ReleaseEntry(OverlayCache *e)
{
   if (e == nullptr || !e->active) {
      return;
   }
   miRegionFreeData(&e->visible);
   // The region is made empty again, not just freed, because CfDestroy frees it once more for
   // entries still in the list.
   miRegionInitWithBox(&e->visible, nullptr, 0);
   free(e->rgb);
   e->rgb = nullptr;
   e->rgbSize = 0;
   e->active = 0;
}

// May return an inactive entry; callers that need a live stream must test active as well.
OverlayCache *
EntryOf(ConvertFilter *f, uint32 id)
{
   for (OverlayCache *e = f->cache; e != nullptr; e = e->next) {
      if (e->id == id) {
         return e;
      }
   }
   return nullptr;
}

void
GrowRgb(OverlayCache *e, uint64 size)
{
   // The buffer never shrinks while the stream is active, so frames of the same size cost no
   // allocation.
   if (size <= e->rgbSize) {
      return;
   }
   uint8 *p = static_cast<uint8 *>(realloc(e->rgb, size));
   if (p == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   memset(p + e->rgbSize, 0, size - e->rgbSize);
   e->rgb = p;
   e->rgbSize = (uint32)size;
}

/* Copies or scales the converted frame into every visible rectangle and passes them on. */
void
DrawVisible(ConvertFilter *f, OverlayCache *e)
{
   // o is the placement in guest coordinates, cut to the frame; c is the copy the children get, in
   // target coordinates. Visible rectangles are relative to o, while the scaled drawing below
   // starts at c.
   const MKSVideoOverlay &o = e->placement;
   const MKSVideoOverlay &c = f->overlays[e->id];
   const MKSModeInfo &t = Target(f);
   if (e->rgb == nullptr || f->node.u.fwd.store.base == nullptr || o.srcWidth == 0 ||
       o.srcHeight == 0) {
      return;
   }
   uint32 bytes = t.bpp / 8;
   // Skips to the first shown pixel. With srcX 8, srcY 2, a 320 wide frame and 4 bytes a pixel,
   // that is (2 * 320 + 8) * 4 = 2592 bytes in.
   const uint8 *src = e->rgb + ((size_t)o.srcY * o.width + o.srcX) * bytes;
   uint32 pitch = o.width * bytes;
   // The overlay's own stretch and the filter's scale combined: 320 frame pixels shown 640 wide
   // with sx 1.5 give u = 3.0, so the frame is resampled once, not twice.
   double u = (double)o.dstWidth / o.srcWidth * f->sx;
   double v = (double)o.dstHeight / o.srcHeight * f->sy;
   int32 n = miRegionHasRects(&e->visible) ? miRegionNumBoxes(&e->visible) : 0;
   const miRegionBox *boxes = miRegionBoxes(&e->visible);
   for (int32 i = 0; i < n; i++) {
      const miRegionBox &r = boxes[i];
      if (u == 1.0 && v == 1.0) {
         miBox d = {r.x1, r.y1, r.x2, r.y2};
         if (Scaling(f)) {
            Raster_ScaleDirtyRect(&d, f->guest.width, f->guest.height, f->sx, f->sy);
         }
         int32 sx0 = d.x1 - o.dstX > 0 ? d.x1 - o.dstX : 0;
         int32 sy0 = d.y1 - o.dstY > 0 ? d.y1 - o.dstY : 0;
         // Signed 64-bit, so a box beyond the target gives a negative width that the test below
         // catches before the cast to uint32.
         int64 w = (d.x2 < (int32)t.width ? d.x2 : (int32)t.width) - (int64)d.x1;
         int64 h = (d.y2 < (int32)t.height ? d.y2 : (int32)t.height) - (int64)d.y1;
         /* Never past the shown part of the frame. */
         w = w < (int64)o.srcWidth - sx0 ? w : (int64)o.srcWidth - sx0;
         h = h < (int64)o.srcHeight - sy0 ? h : (int64)o.srcHeight - sy0;
         if (w <= 0 || h <= 0 || d.x1 < 0 || d.y1 < 0) {
            continue;
         }
         Raster_CopyRect(OwnBase(f), t.bytesPerLine, src, pitch, bytes, sx0, sy0, d.x1, d.y1,
                         (uint32)w, (uint32)h);
         PassUpdate(f, d.x1, d.y1, d.x1 + (int32)w, d.y1 + (int32)h);
      } else {
         // The box is taken relative to the overlay's corner, because Raster_Scale is given that
         // corner as the origin of its destination.
         miBox l = {r.x1 - o.dstX > 0 ? r.x1 - o.dstX : 0, r.y1 - o.dstY > 0 ? r.y1 - o.dstY : 0,
                    r.x2 - o.dstX - 1 > 0 ? r.x2 - o.dstX - 1 : 0,
                    r.y2 - o.dstY - 1 > 0 ? r.y2 - o.dstY - 1 : 0};
         Raster_ScaleDirtyRect(&l, f->guest.width, f->guest.height, f->sx, f->sy);
         // A filter that doesn't scale may not have loaded the scaler yet, so the first stretched
         // overlay loads it. The corner must lie inside the target: it forms the destination
         // pointer, and dw and dh are unsigned differences that would wrap.
         if (!LoadScaler(f) || c.dstX < 0 || c.dstY < 0 || (uint32)c.dstX >= t.width ||
             (uint32)c.dstY >= t.height) {
            continue;
         }
         /* The destination starts at the overlay: its far edges are the target's. */
         uint32 dw = t.width - c.dstX, dh = t.height - c.dstY;
         l.x2 = l.x2 > (int32)dw ? (int32)dw : l.x2;
         l.y2 = l.y2 > (int32)dh ? (int32)dh : l.y2;
         if (l.x1 >= l.x2 || l.y1 >= l.y2) {
            continue;
         }
         // Both sides are in the target's format, since the frame was converted beforehand; hence
         // no palette.
         Raster_Scale(OwnBase(f) + (size_t)c.dstY * t.bytesPerLine + (size_t)c.dstX * bytes,
                      t.bytesPerLine, t.bpp, f->targetDepth, dw, dh, FALSE, l.x1, l.y1, l.x2,
                      l.y2, src, pitch, t.bpp, f->targetDepth, nullptr, o.srcWidth,
                      o.srcHeight, FALSE, u, v, f->overlayScaleMode);
         // Adding the corner turns the overlay-relative box back into target coordinates for the
         // children.
         PassUpdate(f, l.x1 + c.dstX, l.y1 + c.dstY, l.x2 + c.dstX, l.y2 + c.dstY);
      }
   }
}

/* The frame is drawn only when it holds what its format and size need. */
bool
FrameUsable(const MKSVideoOverlay &o, const uint8 *data)
{
   // The bytes needed come from the frame's own format and size, not from the guest's dataSize,
   // since the conversion reads as many bytes as the format asks for.
   uint32 size = 0;
   if (data == nullptr || o.width == 0 || o.height == 0 ||
       !RasterComputeVideoAttributes(o.format, o.width, o.height, &size, nullptr, nullptr) ||
       o.dataSize < size) {
      if (!loggedShortFrame) {
         loggedShortFrame = true;
         Log("ConvertFilter: video frame %ux%u of format 0x%x holds %u bytes, too few; "
             "not drawn\n", o.width, o.height, o.format, o.dataSize);
      }
      return false;
   }
   return true;
}

void
DrawSoftware(ConvertFilter *f, uint32 n, const MKSVideoOverlay &given, const uint8 *data)
{
   if (!FrameUsable(given, data) || f->source.base == nullptr || !HaveStores(f)) {
      return;
   }
   // A copy, because the shown part is cut down here while the caller's placement stays as the
   // children know it.
   MKSVideoOverlay o = given;
   /* The shown part never reaches past the frame. */
   if (o.srcX >= o.width || o.srcY >= o.height) {
      return;
   }
   // The test above keeps these subtractions from wrapping. A 320 wide frame with srcX 300 and
   // srcWidth 64 shows 20 pixels.
   o.srcWidth = o.srcWidth < o.width - o.srcX ? o.srcWidth : o.width - o.srcX;
   o.srcHeight = o.srcHeight < o.height - o.srcY ? o.srcHeight : o.height - o.srcY;
   miBox nb = ClippedToGuest(f, PlacementBox(o));
   OverlayCache *e = EntryOf(f, n);
   // A running stream keeps its visible region, and only the parts by which its box changed are
   // worked on. Scanning the whole box for the key on every frame would be far dearer.
   if (e != nullptr && e->active) {
      // Stored before any scan, since GetPixelColor takes the flags and the colour key from the
      // placement.
      e->placement = o;
      if (memcmp(&e->box, &nb, sizeof nb) != 0) {
         // fresh is the new box less the old one, gone the old less the new. A box 0..100 moved to
         // 10..110 gives fresh 100..110 and gone 0..10.
         miRegion fresh, gone;
         miRegionBox nbox = {nb.x1, nb.y1, nb.x2, nb.y2, 0, 0, 0, 0};
         miRegionBox obox = {e->box.x1, e->box.y1, e->box.x2, e->box.y2, 0, 0, 0, 0};
         miRegionInitWithBox(&fresh, &nbox, 0);
         miRegionOpRect(&fresh, &fresh, &obox, miSubtract);
         miRegionInitWithBox(&gone, &obox, 0);
         miRegionOpRect(&gone, &gone, &nbox, miSubtract);
         e->box = nb;
         if (miRegionHasRects(&fresh)) {
            int32 k = miRegionNumBoxes(&fresh);
            const miRegionBox *b = miRegionBoxes(&fresh);
            for (int32 i = 0; i < k; i++) {
               GetPixelColor(f, e, {b[i].x1, b[i].y1, b[i].x2, b[i].y2}, false, true);
            }
         }
         if (miRegionHasRects(&gone)) {
            int32 k = miRegionNumBoxes(&gone);
            const miRegionBox *b = miRegionBoxes(&gone);
            // The backend whose area must be drawn again; with no chain node there is none to ask.
            MKSHostOpsBackend *leaf =
               f->node.u.fwd.node != nullptr ? f->node.u.fwd.node->backend : nullptr;
            for (int32 i = 0; i < k; i++) {
               // Taken out of the visible region before the redraw is asked for, so the area no
               // longer counts as video when the guest's picture returns.
               miRegionOpRect(&e->visible, &e->visible, &b[i], miSubtract);
               if (leaf != nullptr) {
                  MKSHostOps_RedrawBackend(leaf, b[i].x1, b[i].y1, b[i].x2, b[i].y2, TRUE);
               }
            }
         }
         miRegionFreeData(&fresh);
         miRegionFreeData(&gone);
      }
   } else {
      // A stream seen for the first time gets a new entry at the head of the list. A stopped one
      // takes up its old entry, whose buffers ReleaseEntry has already freed.
      if (e == nullptr) {
         e = static_cast<OverlayCache *>(calloc(1, sizeof *e));
         if (e == nullptr) {
            Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
         }
         e->next = f->cache;
         f->cache = e;
      } else {
         // The link is saved across the memset; without it the entries behind this one would be
         // lost.
         OverlayCache *next = e->next;
         memset(e, 0, sizeof *e);
         e->next = next;
      }
      e->id = n;
      e->active = 1;
      e->placement = o;
      miRegionInitWithBox(&e->visible, nullptr, 0);
      // Starts from the whole box and, with a colour key, takes out what isn't the key.
      GetPixelColor(f, e, nb, true, true);
      e->box = nb;
   }
   // The frame is converted in full, so DrawVisible can later redraw any part of it from CfFlush
   // without the guest's data.
   uint32 bytes = Target(f).bpp / 8;
   GrowRgb(e, (uint64)o.width * o.height * bytes);
   Raster_YUVtoRGB(data, e->rgb, o.width, o.height, o.format, f->targetDepth);
   DrawVisible(f, e);
}

// Offers the frame to every child in target terms and draws it in software when one refuses. The
// answer is TRUE on every path, since the filter deals with a refusal itself.
Bool
CfVideoFlush(MKSHostOpsBackend *b, const MKSVideoFrame *frame)
{
   ConvertFilter *f = Cf(b);
   // The stream number indexes overlays and the bit vector, both made for 32 streams, so a larger
   // one must stop here.
   if (frame == nullptr || frame->overlay == nullptr || frame->streamId >= kOverlays) {
      return TRUE;
   }
   const uint32 n = frame->streamId;
   const MKSVideoOverlay o = *frame->overlay;
   MKSVideoOverlay &c = f->overlays[n];
   // Kept in the filter rather than on the stack because DrawVisible needs the target placement
   // again at a later flush.
   c = o;
   if (Scaling(f)) {
      c.dstX = Scaled(o.dstX, f->sx);
      c.dstWidth = SatU32(o.dstWidth * f->sx);
      c.dstY = Scaled(o.dstY, f->sy);
      c.dstHeight = SatU32(o.dstHeight * f->sy);
   }
   // The children find the key in pixels the filter has converted, so the key must go through the
   // same conversion.
   if (!SameLayout(f) && (c.flags & 1)) {
      c.colorKey = (int32)ConvertPixel(f, (uint32)o.colorKey);
   }
   MKSVideoFrame mine = {n, frame->data, &c};
   bool needed = false, drawn = false;
   MKSHostOpsForwarding *fw = &f->node.u.fwd;
   if (fw->chain != nullptr) {
      MKSHostOpsChainIterator it;
      MKSHostOpsChainPushNode(fw->chain, &it, fw->node);
      while (MKSHostOpsBackend *child = MKSHostOpsChainPopBackend(fw->chain, &it)) {
         if (child->videoFlush != nullptr && child->videoFlush(child, &mine)) {
            continue;
         }
         // Set even for a stream being switched off, so that the clean-up below still runs.
         BitVector_Set(f->softwareOverlays, n);
         needed = true;
         if (!o.enabled) {
            continue;
         }
         // The children share the filter's store, so the frame is drawn into it once however many
         // of them refuse it.
         if (!drawn) {
            drawn = true;
            DrawSoftware(f, n, o, frame->data);
         }
         if (child->flush != nullptr) {
            child->flush(child);
         }
      }
      MKSHostOpsChainRemoveIterator(fw->chain, &it);
   }
   if (!BitVector_Test(f->softwareOverlays, n)) {
      return TRUE;
   }
   // The stream has ended, or every child now takes it: either way the software copy is no longer
   // needed.
   if (!o.enabled || !needed) {
      OverlayCache *e = EntryOf(f, n);
      bool ended = !o.enabled && e != nullptr && e->active;
      miBox was = ended ? e->box : miBox{};
      if (!o.enabled) {
         c.enabled = 0;
      }
      BitVector_Clear(f->softwareOverlays, n);
      // Released before the redraw is asked for. An entry still active would make CfUpdateRect
      // leave its visible part out and the last frame would stay.
      ReleaseEntry(e);
      /*
       * The stream ended: the last frame drawn into this filter's pixels gives way to the
       * guest's picture, which no later update brings while the guest keeps it.
       */
      MKSHostOpsBackend *leaf =
         f->node.u.fwd.node != nullptr ? f->node.u.fwd.node->backend : nullptr;
      if (ended && leaf != nullptr) {
         MKSHostOps_RedrawBackend(leaf, was.x1, was.y1, was.x2, was.y2, TRUE);
      }
   }
   return TRUE;
}

/* ---- slots ---- */

void
CfDestroy(MKSHostOpsBackend *b)
{
   ConvertFilter *f = Cf(b);
   // Runs first, while the store, cursor buffers and scaled watermark that were passed down still
   // exist.
   if (f->saved.destroy != nullptr) {
      f->saved.destroy(b);
   }
   MKSHostOpsFreeStore(&f->node.u.fwd.store);
   free(f->andBuf);
   free(f->xorBuf);
   free(f->alphaBuf);
   free(f->wmScaled);
   free(f->palette);
   miRegionFreeData(&f->pending);
   // ReleaseEntry skips inactive entries, so the region is freed here for every one; it is valid
   // in both cases because a release makes it empty again.
   while (OverlayCache *e = f->cache) {
      f->cache = e->next;
      ReleaseEntry(e);
      miRegionFreeData(&e->visible);
      free(e);
   }
   BitVector_Free(f->softwareOverlays);
   free(f->overlays);
   // The chain frees the record itself; leave it zeroed as it was made.
   memset(reinterpret_cast<uint8 *>(f) + sizeof(MKSHostOpsBackend), 0,
          sizeof(ConvertFilter) - sizeof(MKSHostOpsBackend));
}

void CfSetWatermark(MKSHostOpsBackend *b, uint32 reserved, uint32 width, uint32 height,
                    const uint32 *pixels);
void CfDrawWatermark(MKSHostOpsBackend *b, uint32 reserved, int32 x, int32 y, float alpha);

void
CfSetMode(MKSHostOpsBackend *b, const MKSModeInfo *mode)
{
   ConvertFilter *f = Cf(b);
   MKSModeInfo m = *mode;
   // Areas waiting from the old mode mean nothing on the new screen.
   miRegionSetEmpty(&f->pending);
   double sx, sy;
   MKSHostOps_ScaleFactors(&f->scale, m.width, m.height, &sx, &sy);

   MKSModeInfo t;
   memset(&t, 0, sizeof t);
   t.width = ScaledSide(m.width, sx);
   t.height = ScaledSide(m.height, sy);
   t.depth = f->depth;
   t.bpp = f->bpp;
   // Rows are padded to 32 bytes: 101 pixels at 24 bits take 303 bytes, which becomes 320.
   t.bytesPerLine = (t.width * f->bpp / 8 + 31) & ~31u;
   if (f->bpp == 8 && f->colorMapped) {
      t.kind = MKS_MODE_KIND_COLORMAPPED;
      t.redMask = t.greenMask = t.blueMask = 255;
   } else {
      t.kind = MKS_MODE_KIND_TRUECOLOR;
      Raster_GetChannelMasks(f->targetDepth, &t.redMask, &t.greenMask, &t.blueMask);
   }
   /*
    * The new store first: when it can't be had the filter keeps its mode and store,
    * so no child ever sees a store smaller than its mode.
    */
   MKSHostOpsBackingStore store;
   memset(&store, 0, sizeof store);
   // Multiplied in 64 bits so that a huge mode shows up as too large instead of wrapping to a
   // small store.
   uint64 size = (uint64)t.height * t.bytesPerLine;
   if (size == 0 || size > 0xFFFFFFFFu || !MKSHostOpsAllocStore((uint32)size, &store)) {
      Log("ConvertFilter: no store for a %ux%u target; keeping the previous mode\n",
          t.width, t.height);
      return;
   }
   // The factors are set before the watermark calls, which scale by them.
   f->sx = sx;
   f->sy = sy;
   if (f->wmPixels != nullptr) {
      CfSetWatermark(b, f->wmReserved, f->wmWidth, f->wmHeight, f->wmPixels);
      if (f->wmAlpha > 0) {
         CfDrawWatermark(b, f->wmReserved, f->wmX, f->wmY, f->wmAlpha);
      }
   }
   f->sourceDepth = Raster_ConversionDepth(m.depth, m.bpp);
   f->guest = m;
   // The store goes in ahead of the mode, so the children don't learn of a size the store can't
   // hold.
   f->node.u.fwd.setBackingStore(b, &store);
   f->saved.setMode(b, &t);
}

// Records the guest's colours, then either passes them on or converts the screen again. Calls
// without the store flag change nothing.
void
CfSetColormap(MKSHostOpsBackend *b, const MKSHostOpsColor *entries, uint32 count,
              uint32 *flags)
{
   ConvertFilter *f = Cf(b);
   if (!(*flags & MKSHOSTOPS_CMAP_STORE)) {
      return;
   }
   if (count > 256) {
      count = 256;
   }
   EnsurePalette(f, count > 0 ? count : 1);
   // Packed as 0xRRGGBB: red 0x12, green 0x34 and blue 0x56 give 0x123456.
   for (uint32 i = 0; i < count && entries != nullptr; i++) {
      /* The components hold 8-bit values, as the decoders and the primary have them. */
      f->palette[i] = (uint32)(entries[i].red & 0xFF) << 16 |
                      (uint32)(entries[i].green & 0xFF) << 8 | (entries[i].blue & 0xFF);
   }
   // A colour-mapped target holds indexes, so new colours are enough. Any other target holds
   // colours already looked up in the old palette, so the whole guest screen must be converted
   // again.
   if (f->colorMapped && f->targetDepth <= 8) {
      f->saved.setColormap(b, entries, count, flags);
   } else if (f->guest.width != 0 && f->guest.height != 0) {
      b->updateRect(b, 0, 0, f->guest.width, f->guest.height);
   }
}

void
CfUpdateRect(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   ConvertFilter *f = Cf(b);
   if (miRegionHasRects(&f->pending)) {
      /* Converted with the rest at the next flush, never dropped. */
      miRegionBox box = {x1, y1, x2, y2, 0, 0, 0, 0};
      miRegionOpRect(&f->pending, &f->pending, &box, miUnion);
      return;
   }
   /* Video drawn in software keeps its pixels: its visible parts are left out. */
   miRegionBox whole = {x1, y1, x2, y2, 0, 0, 0, 0};
   miRegion todo;
   miRegionInitWithBox(&todo, &whole, 0);
   for (OverlayCache *e = f->cache; e != nullptr; e = e->next) {
      if (!e->active || !BoxesMeet(PlacementBox(e->placement), x1, y1, x2, y2)) {
         continue;
      }
      miBox p = PlacementBox(e->placement);
      miBox meet = {x1 > p.x1 ? x1 : p.x1, y1 > p.y1 ? y1 : p.y1, x2 < p.x2 ? x2 : p.x2,
                    y2 < p.y2 ? y2 : p.y2};
      // The guest has just drawn here and may have added or removed key pixels, so the visible
      // region is brought up to date before it is taken out of the update.
      GetPixelColor(f, e, meet, false, true);
      miSubtract(&todo, &todo, &e->visible);
      e->dirty = true;
   }
   int32 n = miRegionHasRects(&todo) ? miRegionNumBoxes(&todo) : 0;
   const miRegionBox *boxes = miRegionBoxes(&todo);
   for (int32 i = 0; i < n; i++) {
      miBox r = {boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2};
      // The store is filled before the children hear of the area, because they read its pixels
      // from there. Only then is the box turned into target coordinates.
      Prepare(f, r.x1, r.y1, r.x2, r.y2, false);
      if (Scaling(f)) {
         Raster_ScaleDirtyRect(&r, f->guest.width, f->guest.height, f->sx, f->sy);
      }
      PassUpdate(f, r.x1, r.y1, r.x2, r.y2);
   }
   miRegionFreeData(&todo);
}

void
CfFlush(MKSHostOpsBackend *b)
{
   ConvertFilter *f = Cf(b);
   int32 n = miRegionNumBoxes(&f->pending);
   if (miRegionHasRects(&f->pending)) {
      const miRegionBox *boxes = miRegionBoxes(&f->pending);
      for (int32 i = 0; i < n; i++) {
         // The extra pixel on each side makes up for truncation in Scaled. At 0.5 a box 3..11
         // would map to 1..5 and miss guest pixel 10; grown to 2..12 it maps to 1..6.
         int32 x1 = boxes[i].x1 - 1, y1 = boxes[i].y1 - 1;
         int32 x2 = boxes[i].x2 + 1, y2 = boxes[i].y2 + 1;
         x1 = x1 < 0 ? 0 : x1;
         y1 = y1 < 0 ? 0 : y1;
         x2 = x2 > (int32)f->guest.width ? (int32)f->guest.width : x2;
         y2 = y2 > (int32)f->guest.height ? (int32)f->guest.height : y2;
         Prepare(f, x1, y1, x2, y2, false);
         PassUpdate(f, Scaled(x1, f->sx), Scaled(y1, f->sy), Scaled(x2, f->sx),
                    Scaled(y2, f->sy));
      }
   }
   // Emptied after the loop, since boxes points into the region.
   miRegionSetEmpty(&f->pending);
   /* Video under guest drawing since its last frame is drawn again from that frame. */
   for (OverlayCache *e = f->cache; e != nullptr; e = e->next) {
      if (e->active && e->dirty) {
         DrawVisible(f, e);
         e->dirty = false;
      }
   }
   // Comes last, so the children flush with the pending areas and the redrawn video already passed
   // on.
   f->saved.flush(b);
}

Bool
CfFillRect(MKSHostOpsBackend *b, uint32 dstOffset, uint32 dstPitch, uint32 pixel, uint32 rop,
           uint32 x, uint32 y, uint32 width, uint32 height)
{
   ConvertFilter *f = Cf(b);
   // The fill goes on only if it hits the guest's screen, at the same size, and clear of software
   // video. A refusal comes before anything is changed.
   if (dstOffset != f->guest.fbOffset || y >= f->guest.height || Scaling(f) ||
       ActiveMeets(f, x, y, x + width, y + height)) {
      return FALSE;
   }
   uint32 p = ConvertPixel(f, pixel);
   // Converts the area from the parent's store, so the fill must already have been done there. The
   // children then get the same fill in target pixels.
   Prepare(f, x, y, x + width, y + height, false);
   if (f->saved.fillRect == nullptr) {
      return TRUE;
   }
   // The guest's offset and pitch give way to the target's; x and y stay, as the two sizes are
   // equal here.
   return f->saved.fillRect(b, Target(f).fbOffset, Target(f).bytesPerLine, p, rop, x, y,
                            width, height);
}

Bool
CfCopyRect(MKSHostOpsBackend *b, uint32 srcOffset, uint32 srcPitch, uint32 srcX, uint32 srcY,
           uint32 rop, uint32 dstOffset, uint32 dstPitch, uint32 dstX, uint32 dstY,
           uint32 width, uint32 height)
{
   ConvertFilter *f = Cf(b);
   if (srcOffset != f->guest.fbOffset || dstOffset != f->guest.fbOffset ||
       srcY >= f->guest.height || dstY >= f->guest.height || Scaling(f) ||
       ActiveMeets(f, dstX, dstY, dstX + width, dstY + height)) {
      return FALSE;
   }
   // The destination is converted from the parent's store, where the copy has already taken place,
   // not copied inside the filter's own.
   Prepare(f, dstX, dstY, dstX + width, dstY + height, false);
   if (f->saved.copyRect == nullptr) {
      return TRUE;
   }
   const MKSModeInfo &t = Target(f);
   return f->saved.copyRect(b, t.fbOffset, t.bytesPerLine, srcX, srcY, rop, t.fbOffset,
                            t.bytesPerLine, dstX, dstY, width, height);
}

Bool
CfDrawImage(MKSHostOpsBackend *b, uint8 *pixels, uint32 pitch, uint32 depth, uint32 bpp,
            uint32 x, uint32 y, uint32 width, uint32 height, uint32 clipX, uint32 clipY,
            uint32 clipWidth, uint32 clipHeight, const uint32 *palette, uint32 paletteSize)
{
   ConvertFilter *f = Cf(b);
   if (Scaling(f)) {
      return FALSE;
   }
   if (f->saved.drawImage == nullptr) {
      return TRUE;
   }
   uint32 *converted = nullptr;
   // The image keeps its own depth and pixels; its palette entries are what must be in target
   // form. A filter with the same layout passes the palette untouched.
   if (!SameLayout(f) && palette != nullptr && paletteSize != 0) {
      converted = static_cast<uint32 *>(malloc(paletteSize * sizeof(uint32)));
      if (converted == nullptr) {
         return FALSE;
      }
      for (uint32 i = 0; i < paletteSize; i++) {
         // 0xFFFFFFFF passes through unconverted, as the background does in CfDrawMonoBitmap.
         converted[i] = palette[i] == 0xFFFFFFFFu ? palette[i] : ConvertPixel(f, palette[i]);
      }
   }
   Bool r = f->saved.drawImage(b, pixels, pitch, depth, bpp, x, y, width, height, clipX,
                               clipY, clipWidth, clipHeight, converted ? converted : palette,
                               paletteSize);
   // Freed as soon as the call returns, so the palette is valid for the children only during that
   // call.
   free(converted);
   return r;
}

Bool
CfAlphaBlend(MKSHostOpsBackend *, uint32, uint32, uint32, uint32, uint32, uint32, uint32,
             uint32, uint32, uint32, uint32, uint32, uint32, uint32)
{
   // Blending isn't translated at all; the parent sends the result as an update instead.
   return FALSE;
}

Bool
CfDrawMonoBitmap(MKSHostOpsBackend *b, uint32 srcX, uint32 srcY, uint32 dstX, uint32 dstY,
                 uint32 width, uint32 height, uint32 fg, uint32 bg)
{
   ConvertFilter *f = Cf(b);
   if (Scaling(f)) {
      miRegionBox box = {(int32)dstX, (int32)dstY, (int32)(dstX + width),
                         (int32)(dstY + height), 0, 0, 0, 0};
      // Joining the pending region makes the update that follows the refusal wait for the flush,
      // so a line of text is scaled once and not glyph by glyph.
      miRegionOpRect(&f->pending, &f->pending, &box, miUnion);
      return FALSE;
   }
   fg = ConvertPixel(f, fg);
   // 0xFFFFFFFF as background isn't a colour and must reach the children unchanged.
   if (bg != 0xFFFFFFFFu) {
      bg = ConvertPixel(f, bg);
   }
   if (f->saved.drawMonoBitmap == nullptr) {
      return TRUE;
   }
   return f->saved.drawMonoBitmap(b, srcX, srcY, dstX, dstY, width, height, fg, bg);
}

// Expands mono bits straight into the filter's store. The colours are used as given, so they must
// already be target pixels, as CfDrawMonoBitmap makes them.
void
CfDrawMonoArea(MKSHostOpsBackend *b, uint32 srcX, uint32 srcY, uint32 dstX, uint32 dstY,
               uint32 width, uint32 height, uint32 fg, uint32 bg)
{
   ConvertFilter *f = Cf(b);
   MKSHostOpsForwarding *fw = &f->node.u.fwd;
   if (fw->monoBits == nullptr || fw->store.base == nullptr) {
      return;
   }
   // Rows of bits are padded to whole bytes: 13 pixels take 2.
   uint32 rowBytes = (fw->monoWidth + 7) / 8;
   const MKSModeInfo &t = Target(f);
   Raster_ExpandMonoBitmap(fw->monoBits + (size_t)srcY * rowBytes + srcX / 8, rowBytes,
                           OwnBase(f) + (size_t)dstY * t.bytesPerLine +
                              (size_t)dstX * (t.bpp / 8),
                           t.bytesPerLine, t.bpp / 8, width, height, fg, bg);
}

void
CfDefineCursor(MKSHostOpsBackend *b, const SVGACursorData *c)
{
   ConvertFilter *f = Cf(b);
   if (c == nullptr) {
      f->saved.defineCursor(b, nullptr);
      return;
   }
   // The masks are read with the guest's layout in mind, so a cursor in another one is dropped and
   // the previous cursor stays.
   if (c->type == 0 && (c->u.color.depth != f->guest.depth || c->u.color.bpp != f->guest.bpp)) {
      Log("Hit bug 267299 where the cursor bpp is different from mode bpp.\n");
      return;
   }
   uint32 w = c->width, h = c->height;
   uint32 w2 = ScaledSide(w, f->sx), h2 = ScaledSide(h, f->sy);
   SVGACursorData out = *c;
   out.hotspotX = SatU32(c->hotspotX * f->sx);
   out.hotspotY = SatU32(c->hotspotY * f->sy);
   // An alpha cursor is 32 bits a pixel whatever the target is, so only scaling calls for a new
   // image.
   if (c->type == 1) {
      if (Scaling(f)) {
         uint64 need = (uint64)w2 * h2 * 4;
         if (need > f->alphaCapacity) {
            uint8 *p = static_cast<uint8 *>(realloc(f->alphaBuf, need));
            if (p == nullptr) {
               Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
            }
            f->alphaBuf = p;
            f->alphaCapacity = (uint32)need;
         }
         Raster_Scale(f->alphaBuf, w2 * 4, 32, 32, w2, h2, TRUE, 0, 0, w2, h2,
                      (const uint8 *)c->u.alpha.image, w * 4, 32, 32,
                      GuestColorMapped(f) ? f->palette : nullptr, w, h, TRUE, f->sx, f->sy,
                      f->scaleMode);
         out.width = w2;
         out.height = h2;
         out.u.alpha.image = (const uint32 *)f->alphaBuf;
      }
   } else if (c->type == 0) {
      if (Scaling(f) || !SameLayout(f)) {
         // Mask rows are padded to 4 bytes: 33 pixels at 24 bits are 792 bits, or 99 bytes, and
         // take 100.
         uint32 rowOut = (uint32)(((uint64)SatU32(w * f->sx) * f->bpp + 31) / 32 * 4);
         uint32 rowIn = (w * c->u.color.bpp + 31) / 32 * 4;
         // Two sizes are worked out and the larger is used, because ScaledSide raises a tiny side
         // to 1 where plain truncation gives 0.
         uint64 need = SatU32(f->sy * rowOut * h);
         uint64 rowsNeed = (uint64)rowOut * (Scaling(f) ? h2 : h);
         need = need > rowsNeed ? need : rowsNeed;
         // Both masks are replaced together, so one capacity serves for the two. Their old
         // contents aren't needed, hence no realloc.
         if (f->andBuf == nullptr || f->xorBuf == nullptr || f->cursorCapacity < need) {
            free(f->andBuf);
            free(f->xorBuf);
            f->andBuf = static_cast<uint8 *>(calloc(1, need ? need : 1));
            f->xorBuf = static_cast<uint8 *>(calloc(1, need ? need : 1));
            if (f->andBuf == nullptr || f->xorBuf == nullptr) {
               Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
            }
            f->cursorCapacity = (uint32)need;
         }
         int32 cursorDepth = Raster_ConversionDepth(c->u.color.depth, c->u.color.bpp);
         if (!Scaling(f)) {
            Raster_ConvertPixels(f->andBuf, rowOut, f->targetDepth, c->u.color.andMask, rowIn,
                                 cursorDepth, GuestColorMapped(f), f->palette, 0, 0, 0, 0, w, h);
            Raster_ConvertPixels(f->xorBuf, rowOut, f->targetDepth, c->u.color.xorMask, rowIn,
                                 cursorDepth, GuestColorMapped(f), f->palette, 0, 0, 0, 0, w, h);
         } else {
            uint32 rowScaled = (w2 * f->bpp + 31) / 32 * 4;
            const uint32 *pal = GuestColorMapped(f) ? f->palette : nullptr;
            Raster_Scale(f->andBuf, rowScaled, f->bpp, f->targetDepth, w2, h2, FALSE, 0, 0, w2,
                         h2, c->u.color.andMask, rowIn, c->u.color.bpp, cursorDepth, pal, w, h,
                         FALSE, f->sx, f->sy, f->scaleMode);
            Raster_Scale(f->xorBuf, rowScaled, f->bpp, f->targetDepth, w2, h2, FALSE, 0, 0, w2,
                         h2, c->u.color.xorMask, rowIn, c->u.color.bpp, cursorDepth, pal, w, h,
                         FALSE, f->sx, f->sy, f->scaleMode);
         }
         out.width = w2;
         out.height = h2;
         out.u.color.depth = f->depth;
         out.u.color.bpp = f->bpp;
         out.u.color.andMask = f->andBuf;
         out.u.color.xorMask = f->xorBuf;
      }
   } else {
      NOT_IMPLEMENTED();
   }
   // Kept in the filter, so the structure handed to the children lives on after this call.
   f->cursor = out;
   f->saved.defineCursor(b, &f->cursor);
}

void
ScaleCursorValues(ConvertFilter *f, int32 *x, int32 *y, int32 *w, int32 *h, int32 *sx,
                  int32 *sy)
{
   // All values are worked out before any is written back, as the parameters are both input and
   // output.
   uint32 X = SatU32((uint32)*x * f->sx), Y = SatU32((uint32)*y * f->sy);
   uint32 W = SatU32((uint32)*w * f->sx), H = SatU32((uint32)*h * f->sy);
   const MKSModeInfo &t = Target(f);
   // The sum is 64-bit so that a saturated X can't wrap past the test. On an 800 wide target, X
   // 790 and W 48 leave 10.
   if ((uint64)X + W > t.width) {
      W = t.width > X ? t.width - X : 0;
   }
   if ((uint64)Y + H > t.height) {
      H = t.height > Y ? t.height - Y : 0;
   }
   *x = X;
   *y = Y;
   *w = W;
   *h = H;
   *sx = (int32)SatU32((uint32)*sx * f->sx);
   *sy = (int32)SatU32((uint32)*sy * f->sy);
}

void
CfShowCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 w, int32 h, int32 sx, int32 sy)
{
   ScaleCursorValues(Cf(b), &x, &y, &w, &h, &sx, &sy);
   Cf(b)->saved.showCursor(b, x, y, w, h, sx, sy);
}

// Scales exactly as CfShowCursor does, so the area hidden is the one that was shown.
void
CfHideCursor(MKSHostOpsBackend *b, int32 x, int32 y, int32 w, int32 h, int32 sx, int32 sy)
{
   ScaleCursorValues(Cf(b), &x, &y, &w, &h, &sx, &sy);
   Cf(b)->saved.hideCursor(b, x, y, w, h, sx, sy);
}

void
CfSetWatermark(MKSHostOpsBackend *b, uint32 reserved, uint32 width, uint32 height,
               const uint32 *pixels)
{
   ConvertFilter *f = Cf(b);
   free(f->wmScaled);
   // Cleared at once: when the new watermark needs no scaling, the pointer would otherwise be
   // freed again later.
   f->wmScaled = nullptr;
   f->wmReserved = reserved;
   f->wmWidth = width;
   f->wmHeight = height;
   f->wmPixels = pixels;
   // With no pixels, an empty size or no scaling, the call goes on unchanged, which also lets a
   // null watermark reach the children.
   if (pixels != nullptr && width != 0 && height != 0 && Scaling(f)) {
      uint32 w2 = ScaledSide(width, f->sx), h2 = ScaledSide(height, f->sy);
      f->wmScaled = static_cast<uint32 *>(malloc((size_t)w2 * h2 * 4));
      if (f->wmScaled == nullptr) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
      }
      Raster_Scale((uint8 *)f->wmScaled, w2 * 4, 32, 32, w2, h2, TRUE, 0, 0, w2, h2,
                   (const uint8 *)pixels, width * 4, 32, 32, nullptr, width, height, TRUE,
                   f->sx, f->sy, 0);
      f->saved.setWatermark(b, reserved, w2, h2, f->wmScaled);
      return;
   }
   f->saved.setWatermark(b, reserved, width, height, pixels);
}

void
CfDrawWatermark(MKSHostOpsBackend *b, uint32 reserved, int32 x, int32 y, float alpha)
{
   ConvertFilter *f = Cf(b);
   // Remembered in guest coordinates. CfSetMode repeats the draw with them when the alpha is above
   // zero.
   f->wmX = x;
   f->wmY = y;
   f->wmAlpha = alpha;
   f->saved.drawWatermark(b, reserved, Scaled(x, f->sx), Scaled(y, f->sy), alpha);
}

void
CfSetScale(MKSHostOpsBackend *b, const MKSScaleParams *scale, uint32 flags)
{
   ConvertFilter *f = Cf(b);
   MKSScaleParams next;
   memset(&next, 0, sizeof next);
   // When the receiver scales for itself, the filter works with zeroed parameters and passes the
   // real ones on at the end.
   if (!(flags & MKSHOSTOPS_SCALES_ITSELF)) {
      next = *scale;
   }
   // Compares just the value the mode uses, so leftovers in the other fields don't bring on a
   // needless mode change.
   bool changed = next.mode != f->scale.mode ||
                  (next.mode == MKSSCALE_FACTOR && next.value.factor != f->scale.value.factor) ||
                  ((next.mode == MKSSCALE_TARGET_WIDTH || next.mode == MKSSCALE_TARGET_HEIGHT) &&
                   next.value.t.target != f->scale.value.t.target);
   if (changed && next.mode != MKSSCALE_NONE && !LoadScaler(f)) {
      changed = false;   // without its scaler a filter can't start scaling
   }
   if (changed) {
      f->scale = next;
      // Before the first mode there is nothing to resize; the stored parameters take effect when
      // CfSetMode runs.
      if (f->guest.width != 0) {
         // A copy, because CfSetMode assigns to f->guest while it still has the mode it was given.
         MKSModeInfo m = f->guest;
         b->setMode(b, &m);
         // The resized store is new and holds no picture, so the whole screen is converted before
         // the children are told to show it.
         ConvertFilterPrepareUpdateRect(b, 0, 0, f->guest.width, f->guest.height, FALSE);
         const MKSModeInfo &t = Target(f);
         PassUpdate(f, 0, 0, t.width, t.height);
         miRegionSetEmpty(&f->pending);
      }
   }
   if (flags & MKSHOSTOPS_SCALES_ITSELF) {
      f->saved.setScale(b, scale, flags);
   }
}

// Loads the scaler and its settings once per filter. A failure isn't remembered, so a later call
// tries again.
bool
LoadScaler(ConvertFilter *f)
{
   if (f->scalerLoaded) {
      return true;
   }
   char *libdir = Preference_GetString((char *)"/usr/lib/zorvik", "libdir");
   bool ok = Raster_ScaleInit(libdir);
   free(libdir);
   if (!ok) {
      return false;
   }
   f->scalerLoaded = true;
   f->scaleMode = Preference_GetLong(1, "mks.scaleMode");
   f->overlayScaleMode = Preference_GetLong(0, "mks.overlayScaleMode");
   if (f->scaleMode < 0 || f->scaleMode > 3) {
      Log("MKS ConvertFilter unknown scaling mode specified, defaulting to TILES\n");
      f->scaleMode = 1;
   }
   return true;
}

void
CfPrepareRect(MKSHostOpsBackend *b, int32 x, int32 y, int32 width, int32 height)
{
   Prepare(Cf(b), x, y, x + width, y + height, false);
}

void
CfDrawCursorArea(MKSHostOpsBackend *b, int32 x, int32 y, int32 width, int32 height)
{
   // The area comes in target coordinates, unlike that of CfPrepareRect, so it must not be scaled
   // a second time.
   Prepare(Cf(b), x, y, x + width, y + height, true);
}

const MKSHostOpsFilterFactory kFactory = {ConvertFilter_Create, ConvertFilter_SetSourceStore};

} // namespace

extern "C" {

MKSHostOpsBackend *
ConvertFilter_Create(uint32 depth, uint32 bpp, Bool colorMapped, const MKSScaleParams *scale)
{
   auto *f = static_cast<ConvertFilter *>(calloc(1, sizeof(ConvertFilter)));
   if (f == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   MKSHostOpsBackend *b = &f->node;
   PrimaryHostOpsImpl_Init(b);
   // Must come after the Init and before the slots are replaced; otherwise the saved calls would
   // lead back into the filter without end. The copy relies on the backend beginning with the same
   // slots as the saved table.
   memcpy(&f->saved, b, sizeof f->saved);
   b->destroy = CfDestroy;
   b->setMode = CfSetMode;
   b->setColormap = CfSetColormap;
   b->updateRect = CfUpdateRect;
   b->flush = CfFlush;
   b->fillRect = CfFillRect;
   b->copyRect = CfCopyRect;
   b->drawImage = CfDrawImage;
   b->alphaBlend = CfAlphaBlend;
   b->defineCursor = CfDefineCursor;
   b->showCursor = CfShowCursor;
   b->hideCursor = CfHideCursor;
   b->drawMonoBitmap = CfDrawMonoBitmap;
   b->setWatermark = CfSetWatermark;
   b->drawWatermark = CfDrawWatermark;
   b->setScale = CfSetScale;
   b->videoFlush = CfVideoFlush;
   b->u.fwd.prepareRect = CfPrepareRect;
   b->u.fwd.drawCursorArea = CfDrawCursorArea;
   b->u.fwd.drawMonoArea = CfDrawMonoArea;
   f->depth = depth;
   f->bpp = bpp;
   f->targetDepth = Raster_ConversionDepth(depth, bpp);
   f->colorMapped = colorMapped ? 1 : 0;
   f->scale = *scale;
   // No guest size is known yet, so the factors stay at 1.0 even when scaling is asked for.
   f->sx = f->sy = 1.0;
   miRegionInitWithBox(&f->pending, nullptr, 0);
   f->overlays = static_cast<MKSVideoOverlay *>(calloc(kOverlays, sizeof(MKSVideoOverlay)));
   if (f->overlays == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   // Room for every 8-bit index from the start, so pixels can be looked up before a colour map
   // arrives.
   EnsurePalette(f, 256);
   f->softwareOverlays = BitVector_Alloc(kOverlays);
   if (f->softwareOverlays == nullptr) {
      free(f->overlays);
      free(f->palette);
      free(f);
      return nullptr;
   }
   // A filter that can't do the scaling asked of it isn't made. No chain has the record yet, so
   // everything is freed by hand.
   if (scale->mode != MKSSCALE_NONE && !LoadScaler(f)) {
      miRegionFreeData(&f->pending);
      BitVector_Free(f->softwareOverlays);
      free(f->overlays);
      free(f->palette);
      free(f);
      return nullptr;
   }
   return b;
}

void
ConvertFilter_SetSourceStore(MKSHostOpsBackend *b, const MKSHostOpsBackingStore *store)
{
   // Copies the description, not the pixels: the memory stays the parent's, and a store that moves
   // must be announced again.
   Cf(b)->source = *store;
}

void
ConvertFilterPrepareUpdateRect(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2,
                               int32 y2, Bool targetCoordinates)
{
   Prepare(Cf(b), x1, y1, x2, y2, targetCoordinates != FALSE);
}

const MKSHostOpsFilterFactory *
ConvertFilter_Register(void)
{
   return MKSHostOpsChain_SetFilterFactory(&kFactory);
}

} // extern "C"
