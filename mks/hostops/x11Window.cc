/*
 * The local console's leaf when it draws without OpenGL: a child window of the UI's
 * window showing the guest frame buffer. Changed rectangles go into the window through
 * the X image canvas (shared memory when the server allows it); fills and copies inside
 * the visible frame are left to the server; an 8-bit colour-mapped display gets a
 * private colormap; colour cursors are drawn with two pixmaps (AND, then XOR), alpha
 * cursors by compositing into a small canvas; 1-bit bitmaps go through XCopyPlane; the
 * watermark is composited in software over each update it touches.
 *
 * Reached only through its backend record; main thread; the display of xinfo. Every X
 * request is skipped once the display is lost, so tearing down after an I/O error never
 * re-enters Xlib.
 */
#include "mksXlib.h"
#include <stdlib.h>
#include <string.h>

#include <initializer_list>


#include "log.h"
#include "mksHostOpsInt.h"
#include "mksMouse.h"
#include "mksX.h"
#include "preference.h"
#include "raster.h"
#include "region.h"
#include "vm_assert.h"
#include "xcanvas.h"
#include "x11Video.h"
#include "xinfo.h"

namespace {

// One slot of the GC cache that CachedGC searches and recycles. A null gc marks a free slot, which
// is the state calloc leaves; the other fields record the values the GC was last given, so a
// request can be matched without asking the server.
struct GCEntry {
   int function;
   uint8 clip;
   long pixel;       /* -1: none given */
   int lineWidth;    /* -1: none given */
   GC gc;
   uint64 lastUse;
};

// State of one child window. base has to stay the first member: Self casts a base pointer straight
// back to this struct, and Destroy clears the bytes that follow it. frameCanvas draws from the
// backing store and is freed without that memory, while alphaCanvas and wmCanvas own theirs.
// cursor and wmPixels are the caller's pointers, kept without a copy, so the data behind them must
// last until they are replaced.
struct X11Backend {
   MKSHostOpsBackend base;
   Window window;
   GC gc;
   XCanvas *frameCanvas;
   MKSHostOpsBackingStore store;
   MKSModeInfo mode;
   // Set after a put whose pixels the server may still be reading from shared memory; Sync waits
   // for the server and clears it.
   uint8 syncNeeded;
   GCEntry gcCache[4];
   uint64 gcCounter;
   Colormap colormap;
   RasterChannelScale channelScale;
   uint32 colormapSize;
   Pixmap monoBitmap;
   uint32 monoWidth, monoHeight;
   GC monoGC;
   GC copyPlaneGC;
   // Colours currently set in copyPlaneGC, so that DrawMonoBitmap sends a change request just when
   // one differs. They must follow the GC exactly, from its creation on.
   unsigned long planeFg, planeBg;
   XImage bitmapImage;
   const SVGACursorData *cursor;
   uint32 cursorWidth, cursorHeight;
   Pixmap andPixmap, xorPixmap;
   uint32 pixmapWidth, pixmapHeight;
   GC andUploadGC, xorUploadGC;
   GC andGC, xorGC;
   XImage cursorImage;
   XCanvas *alphaCanvas;
   int32 wmX, wmY;
   float wmAlpha;
   uint32 wmWidth, wmHeight;
   const uint32 *wmPixels;
   XCanvas *wmCanvas;
   uint8 debugBoxes;
   GC debugGC;
   X11VideoOverlays *overlays;
   // A store no canvas allocation made (the VM's shared frame buffer, attached by the
   // remote console) described in place; never freed through it.
   XCanvasMemory foreignStore;
};

X11Backend *
Self(MKSHostOpsBackend *b)
{
   return reinterpret_cast<X11Backend *>(b);
}

// Gives nullptr once the display can't be used. Callers test the result before issuing requests,
// and ask again after anything that may have lost the display in between.
Display *
Dpy(void)
{
   return XInfo_Usable() ? gXInfo.display : nullptr;
}

// An alpha of 0 counts as hidden even with pixels set: UpdateRect then takes its short path, and
// fills, copies and bitmaps may go to the server again.
bool
WatermarkVisible(const X11Backend *x)
{
   return x->wmPixels != nullptr && x->wmAlpha > 0.0f;
}

// Returns a GC with the wanted function, reusing a cached one where possible, then filling a free
// slot, then changing the least recently used GC. Negative pixel or lineWidth means the caller
// doesn't care. The display is not tested here, so the caller must have done it. The cache owns
// the GC; it may be changed by a later call, so it should be used at once and not kept.
GC
CachedGC(X11Backend *x, int function, long pixel, int lineWidth, bool noClip)
{
   Display *d = Dpy();
   GCEntry *hit = nullptr;
   for (GCEntry &e : x->gcCache) {
      // A request without a pixel matches an entry of any colour, but an entry recorded with -1
      // doesn't match a request for a given colour. A plain copy can thus reuse the GC of a fill
      // with the same function.
      if (e.gc != nullptr && e.function == function && (pixel < 0 || e.pixel == pixel) &&
          (lineWidth < 0 || e.lineWidth == lineWidth) && (!noClip || !e.clip)) {
         hit = &e;
         break;
      }
   }
   if (hit == nullptr) {
      GCEntry *empty = nullptr;
      for (GCEntry &e : x->gcCache) {
         if (e.gc == nullptr) {
            empty = &e;
         }
      }
      XGCValues v = {};
      unsigned long mask = GCFunction;
      v.function = function;
      if (pixel >= 0) {
         v.foreground = v.background = (unsigned long)pixel;
         mask |= GCForeground | GCBackground;
      }
      if (lineWidth >= 0) {
         v.line_width = lineWidth;
         mask |= GCLineWidth;
      }
      if (noClip) {
         v.clip_mask = None;
         mask |= GCClipMask;
      }
      if (empty != nullptr) {
         hit = empty;
         // Given at creation alone: the XChangeGC below leaves it untouched, so a recycled GC
         // still causes no GraphicsExpose or NoExpose events on copies.
         v.graphics_exposures = False;
         hit->gc = XCreateGC(d, x->window, mask | GCGraphicsExposures, &v);
      } else {
         hit = &x->gcCache[0];
         for (GCEntry &e : x->gcCache) {
            // Compares ages, not stamps: with the counter at 10, an entry used at 3 has age 7 and
            // goes before one used at 8, whose age is 2.
            if (x->gcCounter - e.lastUse > x->gcCounter - hit->lastUse) {
               hit = &e;
            }
         }
         XChangeGC(d, hit->gc, mask, &v);
      }
      hit->function = function;
      // May record -1 while a recycled GC still holds its former colour. That is harmless, since a
      // later request for a given colour won't match -1 and sets the colour anew.
      hit->pixel = pixel;
      hit->lineWidth = lineWidth;
      hit->clip = 0;
   }
   hit->lastUse = x->gcCounter++;
   return hit->gc;
}

// Prepares a 1x1 header without data, used as a template: DefineCursor and DefineMonoBitmap copy
// it, fill in the real size and pitch, and run XInitImage again. Depth 1 gives an XY bitmap whose
// leftmost pixel is the high bit of each byte; other depths give packed pixels, low byte first.
void
InitHeader(XImage *img, int depth, int bpp)
{
   memset(img, 0, sizeof *img);
   img->format = depth == 1 ? XYPixmap : ZPixmap;
   img->depth = depth;
   img->bits_per_pixel = bpp;
   img->bitmap_unit = 8;
   img->bitmap_pad = 8;
   img->bitmap_bit_order = MSBFirst;
   img->byte_order = LSBFirst;
   img->width = 1;
   img->height = 1;
   img->bytes_per_line = 0;
   XInitImage(img);
}

// Clears the ids and sizes even when the display is lost and nothing can be freed on the server,
// so DefineCursor sees no pixmaps and creates new ones. The upload GCs go too, since they were
// made for these pixmaps.
void
FreeCursorPixmaps(X11Backend *x, Display *d)
{
   if (d) {
      if (x->andPixmap) {
         XFreePixmap(d, x->andPixmap);
      }
      if (x->xorPixmap) {
         XFreePixmap(d, x->xorPixmap);
      }
      if (x->andUploadGC) {
         XFreeGC(d, x->andUploadGC);
      }
      if (x->xorUploadGC) {
         XFreeGC(d, x->xorUploadGC);
      }
   }
   x->andPixmap = x->xorPixmap = 0;
   x->andUploadGC = x->xorUploadGC = nullptr;
   x->pixmapWidth = x->pixmapHeight = 0;
}

// Releases what the backend holds but not the record itself; X11Backend_New frees that separately
// after calling this. It also copes with a half-built backend, because each handle is tested
// before it is freed.
void
Destroy(MKSHostOpsBackend *b)
{
   X11Backend *x = Self(b);
   Display *d = Dpy();
   // Tests the pointer rather than Dpy(): XCanvas_Free asserts a non-null display but handles a
   // lost one itself, so the client-side memory is released even after an I/O error.
   if (gXInfo.display != nullptr) {
      XCanvas_Free(x->frameCanvas, FALSE);
      XCanvas_Free(x->alphaCanvas, TRUE);
      XCanvas_Free(x->wmCanvas, TRUE);
   }
   FreeCursorPixmaps(x, d);
   X11Video_Free(&x->overlays);
   if (d) {
      XUnmapWindow(d, x->window);
      XDestroyWindow(d, x->window);
      for (GCEntry &e : x->gcCache) {
         if (e.gc) {
            XFreeGC(d, e.gc);
         }
      }
      for (GC g : {x->gc, x->monoGC, x->copyPlaneGC, x->andGC, x->xorGC, x->debugGC}) {
         if (g) {
            XFreeGC(d, g);
         }
      }
      if (x->colormap) {
         XFreeColormap(d, x->colormap);
      }
      if (x->monoBitmap) {
         XFreePixmap(d, x->monoBitmap);
      }
      XFlush(d);
   }
   // Leaves the method table in base intact and zeroes the rest, so no freed handle stays behind.
   memset(reinterpret_cast<uint8 *>(x) + sizeof(MKSHostOpsBackend), 0,
          sizeof *x - sizeof(MKSHostOpsBackend));
}

// Rebuilds the frame canvas over the current backing store for a new mode. BackingStore must have
// run first: a store handed over later reaches the canvas at the next mode set. Without a store,
// or with an empty mode, there is no canvas and UpdateRect does nothing.
void
SetMode(MKSHostOpsBackend *b, const MKSModeInfo *mode)
{
   X11Backend *x = Self(b);
   Display *d = Dpy();
   if (d == nullptr) {
      return;
   }
   if (x->frameCanvas) {
      XCanvas_Free(x->frameCanvas, FALSE);
      x->frameCanvas = nullptr;
   }
   x->mode = *mode;
   auto *mem = static_cast<XCanvasMemory *>(x->store.segment);
   // A store without a segment record gets one built in place. A valid shmId marks it as System V
   // memory, which lets the canvas try shared puts; any other store is described as anonymous and
   // sent through plain puts.
   if (mem == nullptr && x->store.base != nullptr && x->store.size != 0) {
      x->foreignStore = XCanvasMemory{};
      x->foreignStore.kind = x->store.shmId != -1 ? XCANVAS_MEM_SYSV : XCANVAS_MEM_ANON;
      x->foreignStore.addr = x->store.base;
      x->foreignStore.size = x->store.size;
      x->foreignStore.shmId = x->store.shmId;
      mem = &x->foreignStore;
   }
   if (mem != nullptr && mode->width > 0 && mode->height > 0) {
      x->frameCanvas = XCanvas_CreateForStore(mode->width, mode->height, mode->bytesPerLine,
                                              mode->fbOffset, mem, x->window);
   }
   // X refuses a window of width or height 0, so an empty mode becomes 1x1.
   XResizeWindow(d, x->window, mode->width ? mode->width : 1,
                 mode->height ? mode->height : 1);
   XSync(d, False);
}

// Loads the guest palette into the private colormap. It does nothing unless the caller asks for a
// store and the display is PseudoColor, since X11Backend_New creates a colormap in that case
// alone.
void
SetColormap(MKSHostOpsBackend *b, const MKSHostOpsColor *entries, uint32 count,
            uint32 *flags)
{
   X11Backend *x = Self(b);
   Display *d = Dpy();
   if (d == nullptr || !(*flags & MKSHOSTOPS_CMAP_STORE) || x->colormap == 0) {
      return;
   }
   /* Never more cells than the colormap has. */
   count = count < x->colormapSize ? count : x->colormapSize;
   XColor cells[256];
   // Second bound, for the local array: a colormap may have more than 256 cells.
   count = count < 256 ? count : 256;
   const RasterChannelScale &s = x->channelScale;
   for (uint32 i = 0; i < count; i++) {
      // The colormap was created with AllocAll, so each cell is writable and its pixel value is
      // simply its index.
      cells[i].pixel = i;
      cells[i].red = ((entries[i].red * s.multiplier) >> s.shift) & s.mask;
      cells[i].green = ((entries[i].green * s.multiplier) >> s.shift) & s.mask;
      cells[i].blue = ((entries[i].blue * s.multiplier) >> s.shift) & s.mask;
      cells[i].flags = DoRed | DoGreen | DoBlue;
   }
   XStoreColors(d, x->colormap, cells, (int)count);
   MKSX_SetShellColormap(x->colormap);
}

// Call before overwriting memory that an earlier shared put drew from: the server reads it when it
// gets to the request, not when the request is made. The round trip is skipped when no such put is
// pending, and the flag is cleared even if the display is gone.
void
Sync(MKSHostOpsBackend *b)
{
   X11Backend *x = Self(b);
   if (x->syncNeeded) {
      if (Display *d = Dpy()) {
         XSync(d, False);
      }
      x->syncNeeded = 0;
   }
}

// Shows the box from x1,y1 up to but not including x2,y2. A visible watermark splits the work: the
// part outside it goes straight from the frame buffer to the window, the part under it is blended
// off screen and put once, so the bare guest pixels never appear there.
void
UpdateRect(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   X11Backend *x = Self(b);
   if (Dpy() == nullptr || x->frameCanvas == nullptr || x2 <= x1 || y2 <= y1) {
      return;
   }
   bool wm = WatermarkVisible(x);
   if (!wm) {
      /* The region of one box is the box: no region work on the common path. */
      if (XCanvas_Put(x->frameCanvas, x->window, x->gc, x1, y1, x1, y1, x2 - x1, y2 - y1)) {
         if (x->debugBoxes) {
            XDrawRectangle(gXInfo.display, x->window, x->debugGC, x1, y1, x2 - x1, y2 - y1);
         }
         // XCanvas_Put returned TRUE, so the server reads the frame buffer itself and a later Sync
         // has to wait for it.
         x->syncNeeded = 1;
      }
      return;
   }
   miRegionBox box = {x1, y1, x2, y2, 0, 0, 0, 0};
   miRegion reg;
   miRegionInitWithBox(&reg, &box, 0);
   {
      miRegionBox w = {x->wmX, x->wmY, x->wmX + (int32)x->wmWidth, x->wmY + (int32)x->wmHeight,
                       0, 0, 0, 0};
      // Cuts the watermark out of the update. An update of 0,0 to 100,100 with a 40x40 watermark
      // at 80,80 leaves two boxes: 0,0 to 100,80 and 0,80 to 80,100.
      miRegionOpRect(&reg, &reg, &w, miSubtract);
   }
   // A region of a single box has no data block and keeps the box in extents; an empty one has no
   // box to draw.
   int32 n = reg.data ? reg.data->numRects : (miRegionIsEmpty(&reg) ? 0 : 1);
   const miRegionBox *rects = reg.data ? MI_REGION_BOXES(reg.data) : &reg.extents;
   bool shm = false;
   for (int32 i = 0; i < n; i++) {
      const miRegionBox &r = rects[i];
      shm |= XCanvas_Put(x->frameCanvas, x->window, x->gc, r.x1, r.y1, r.x1, r.y1,
                         r.x2 - r.x1, r.y2 - r.y1) != FALSE;
   }
   miRegionFreeData(&reg);
   if (shm) {
      if (x->debugBoxes) {
         XDrawRectangle(gXInfo.display, x->window, x->debugGC, x1, y1, x2 - x1, y2 - y1);
      }
      x->syncNeeded = 1;
   }
   if (wm && x->wmCanvas != nullptr && x->store.base != nullptr) {
      int32 cx = x->wmX, cy = x->wmY, cw = x->wmWidth, ch = x->wmHeight, sx = 0, sy = 0;
      if (Rect_ClipCopy(&cx, &cy, &cw, &ch, &sx, &sy, x1, y1, x2 - x1, y2 - y1) && cw > 0 &&
          ch > 0) {
         // The watermark canvas may be shared memory that the server is still reading for the
         // previous put. Writing into it before that is done would alter the earlier picture.
         Sync(b);
         uint32 bytesPP = x->mode.bpp / 8;
         uint8 *canvas = x->wmCanvas->memory->addr;
         uint32 pitch = x->wmCanvas->bytesPerLine;
         // Guest pixels are copied to the top left corner of the canvas first, because the blend
         // mixes the watermark into what is already there; the frame buffer itself stays unmarked.
         Raster_CopyRect(canvas, pitch, x->store.base + x->mode.fbOffset,
                         x->mode.bytesPerLine, bytesPP, cx, cy, 0, 0, cw, ch);
         // The blend takes opacity as an integer up to 255, rounded to nearest: an alpha of 0.5
         // gives 127.5 + 0.5 = 128, and 1.0 gives 255.
         Raster_AlphaBlend(canvas, 0, 0, pitch,
                           reinterpret_cast<const uint8 *>(x->wmPixels), sx, sy,
                           x->wmWidth * 4, cw, ch, x->mode.depth, x->mode.bpp, 3, 1,
                           (uint32)(x->wmAlpha * 255 + 0.5f), 0, FALSE);
         XCanvas_Put(x->wmCanvas, x->window, x->gc, 0, 0, cx, cy, cw, ch);
         x->syncNeeded = 1;
      }
   }
}

void
Flush(MKSHostOpsBackend *)
{
   if (Display *d = Dpy()) {
      XFlush(d);
   }
}

// FALSE means nothing was drawn and the caller has to get the fill on screen another way. Fills
// outside the visible frame are declined, and so are fills under a visible watermark, which they
// would paint over. X knows 16 raster functions, 0 to 15, so a larger rop can't be passed on.
Bool
FillRect(MKSHostOpsBackend *b, uint32 dstOffset, uint32, uint32 pixel, uint32 rop,
         uint32 fx, uint32 fy, uint32 width, uint32 height)
{
   X11Backend *x = Self(b);
   Display *d = Dpy();
   if (d == nullptr || dstOffset != x->mode.fbOffset || fy >= x->mode.height ||
       WatermarkVisible(x) || rop > 15) {
      return FALSE;
   }
   XFillRectangle(d, x->window, CachedGC(x, (int)rop, pixel, -1, false), fx, fy, width,
                  height);
   return TRUE;
}

// Copies within the window under the same conditions as FillRect, with both source and destination
// in the visible frame. A watermark rules it out because its blended pixels would be moved along
// with the guest's.
Bool
CopyRect(MKSHostOpsBackend *b, uint32 srcOffset, uint32, uint32 srcX, uint32 srcY,
         uint32 rop, uint32 dstOffset, uint32, uint32 dstX, uint32 dstY, uint32 width,
         uint32 height)
{
   X11Backend *x = Self(b);
   if (Dpy() == nullptr || srcOffset != x->mode.fbOffset || dstOffset != x->mode.fbOffset ||
       srcY >= x->mode.height || dstY >= x->mode.height || WatermarkVisible(x) || rop > 15) {
      return FALSE;
   }
   /* Exposures queued before the copy must be redrawn before the copy moves them. */
   MKSX_ProcessEvents();
   // Handling events talks to the server and may find the connection lost, so the display is
   // looked up again.
   Display *d = Dpy();
   if (d == nullptr) {
      return FALSE;
   }
   XCopyArea(d, x->window, x->window, CachedGC(x, (int)rop, -1, -1, false), srcX, srcY,
             width, height, dstX, dstY);
   return TRUE;
}

// Remembers the cursor and prepares its server-side or canvas storage; drawing is left to
// ShowCursor. A null cursor is accepted and makes ShowCursor return at once. Storage is kept while
// the size stays the same, which saves requests when a cursor merely changes its image.
void
DefineCursor(MKSHostOpsBackend *b, const SVGACursorData *cursor)
{
   X11Backend *x = Self(b);
   Display *d = Dpy();
   x->cursor = cursor;
   x->cursorWidth = cursor ? cursor->width : 1;
   x->cursorHeight = cursor ? cursor->height : 1;
   if (d != nullptr && cursor != nullptr && cursor->width > 0 && cursor->height > 0) {
      if (cursor->type == SVGA_CURSOR_TYPE_ALPHA) {
         if (x->alphaCanvas == nullptr || x->alphaCanvas->width != cursor->width ||
             x->alphaCanvas->height != cursor->height) {
            XCanvas_Free(x->alphaCanvas, TRUE);
            x->alphaCanvas =
               XCanvas_CreateForImage(cursor->width, cursor->height, 0, 0, TRUE, x->window);
         }
      } else if (cursor->type == SVGA_CURSOR_TYPE_COLOR) {
         int depth = (int)cursor->u.color.depth;
         if (x->andPixmap == 0 || x->pixmapWidth != cursor->width ||
             x->pixmapHeight != cursor->height) {
            FreeCursorPixmaps(x, d);
            x->andPixmap = XCreatePixmap(d, x->window, cursor->width, cursor->height, depth);
            x->xorPixmap = XCreatePixmap(d, x->window, cursor->width, cursor->height, depth);
            x->andUploadGC = XCreateGC(d, x->andPixmap, 0, nullptr);
            x->xorUploadGC = XCreateGC(d, x->xorPixmap, 0, nullptr);
            x->pixmapWidth = cursor->width;
            x->pixmapHeight = cursor->height;
         }
         // A copy on the stack that borrows the mask data. It is never given to XDestroyImage, so
         // the masks stay the cursor's.
         XImage img = x->cursorImage;
         img.width = cursor->width;
         img.height = cursor->height;
         img.depth = depth;
         img.bits_per_pixel = cursor->u.color.bpp;
         // Mask rows are padded to 32 bits: 10 pixels at 24 bits are 240 bits, (240 + 31) >> 5 is
         // 8 words, so 32 bytes a row.
         img.bytes_per_line = ((cursor->u.color.bpp * cursor->width + 31) >> 5) << 2;
         img.red_mask = x->mode.redMask;
         img.green_mask = x->mode.greenMask;
         img.blue_mask = x->mode.blueMask;
         // Has to follow the changes above, as Xlib picks the image's pixel access functions from
         // the depth, bits per pixel and layout in the header.
         XInitImage(&img);
         img.data = const_cast<char *>(reinterpret_cast<const char *>(cursor->u.color.andMask));
         XPutImage(d, x->andPixmap, x->andUploadGC, &img, 0, 0, 0, 0, cursor->width,
                   cursor->height);
         img.data = const_cast<char *>(reinterpret_cast<const char *>(cursor->u.color.xorMask));
         XPutImage(d, x->xorPixmap, x->xorUploadGC, &img, 0, 0, 0, 0, cursor->width,
                   cursor->height);
      }
   }
   MKSHostOps_SetScaledCursor(cursor);
}

// Draws part of the current cursor at cx, cy, with the source rectangle cut to the cursor's size.
// For a cursor 32 wide, srcX 20 and width 32 leave 12 columns; srcX 40 is brought back to 32,
// which leaves none, and nothing is drawn.
void
ShowCursor(MKSHostOpsBackend *b, int32 cx, int32 cy, int32 width, int32 height, int32 srcX,
           int32 srcY)
{
   X11Backend *x = Self(b);
   Display *d = Dpy();
   if (d == nullptr || x->cursor == nullptr || !MKSMouse_ShouldShowCursor()) {
      return;
   }
   int32 cw = (int32)x->cursorWidth, ch = (int32)x->cursorHeight;
   srcX = srcX < 0 ? 0 : (srcX > cw ? cw : srcX);
   srcY = srcY < 0 ? 0 : (srcY > ch ? ch : srcY);
   width = width < cw - srcX ? width : cw - srcX;
   height = height < ch - srcY ? height : ch - srcY;
   if (width <= 0 || height <= 0) {
      return;
   }
   if (x->cursor->type == SVGA_CURSOR_TYPE_COLOR && x->andPixmap) {
      // The order matters: the window becomes (window AND mask) XOR image. Where the first mask is
      // all ones and the second is 0 the screen stays as it was; where the first is 0 the second
      // gives the colour outright.
      XCopyArea(d, x->andPixmap, x->window, x->andGC, srcX, srcY, width, height, cx, cy);
      XCopyArea(d, x->xorPixmap, x->window, x->xorGC, srcX, srcY, width, height, cx, cy);
   } else if (x->cursor->type == SVGA_CURSOR_TYPE_ALPHA && x->alphaCanvas &&
              x->store.base != nullptr) {
      RasterCursorClip clip = {cx, cy, width, height, srcX, srcY};
      // Alpha cursors are blended from the frame buffer, not from the window, so the result
      // doesn't depend on what was drawn there before. The clipped piece lands at the canvas
      // origin, hence the 0, 0 source in the put.
      Raster_DrawCursor(x->store.base + x->mode.fbOffset, &x->mode,
                        x->alphaCanvas->memory->addr, x->alphaCanvas->bytesPerLine,
                        x->cursor, &clip);
      XCanvas_Put(x->alphaCanvas, x->window, x->gc, 0, 0, cx, cy, width, height);
      XFlush(d);
   }
}

// Uploads a 1-bit image into a pixmap that DrawMonoBitmap later draws from, any number of times.
// The pixmap needs a GC of its own because a GC works just with drawables of the depth it was made
// for.
void
DefineMonoBitmap(MKSHostOpsBackend *b, const uint8 *bits, uint32 width, uint32 height)
{
   X11Backend *x = Self(b);
   Display *d = Dpy();
   if (d == nullptr || width == 0 || height == 0) {
      return;
   }
   if (x->monoBitmap && (x->monoWidth != width || x->monoHeight != height)) {
      XFreePixmap(d, x->monoBitmap);
      XFreeGC(d, x->monoGC);
      x->monoBitmap = 0;
      x->monoGC = nullptr;
   }
   if (x->monoBitmap == 0) {
      x->monoBitmap = XCreatePixmap(d, x->window, width, height, 1);
      x->monoGC = XCreateGC(d, x->monoBitmap, 0, nullptr);
      x->monoWidth = width;
      x->monoHeight = height;
   }
   XImage img = x->bitmapImage;
   img.width = width;
   img.height = height;
   // Rows are padded to whole bytes: 10 pixels take (10 + 7) >> 3 = 2 bytes.
   img.bytes_per_line = (width + 7) >> 3;
   XInitImage(&img);
   img.data = const_cast<char *>(reinterpret_cast<const char *>(bits));
   XPutImage(d, x->monoBitmap, x->monoGC, &img, 0, 0, 0, 0, width, height);
}

// Paints fg for set bits and bg for clear ones, from the bitmap last given to DefineMonoBitmap.
// Returns FALSE without drawing if there is none, or if a visible watermark would be painted over.
Bool
DrawMonoBitmap(MKSHostOpsBackend *b, uint32 srcX, uint32 srcY, uint32 dstX, uint32 dstY,
               uint32 width, uint32 height, uint32 fg, uint32 bg)
{
   X11Backend *x = Self(b);
   Display *d = Dpy();
   if (d == nullptr || x->monoBitmap == 0 || x->copyPlaneGC == nullptr ||
       WatermarkVisible(x)) {
      return FALSE;
   }
   XGCValues v = {};
   unsigned long mask = 0;
   if (fg != x->planeFg) {
      v.foreground = fg;
      mask |= GCForeground;
      x->planeFg = fg;
   }
   if (bg != x->planeBg) {
      v.background = bg;
      mask |= GCBackground;
      x->planeBg = bg;
   }
   if (mask) {
      XChangeGC(d, x->copyPlaneGC, mask, &v);
   }
   XCopyPlane(d, x->monoBitmap, x->window, x->copyPlaneGC, srcX, srcY, width, height, dstX,
              dstY, 1);
   return TRUE;
}

// Keeps the pixel pointer and makes a canvas of the same size for blending. The window doesn't
// change here; the watermark appears as UpdateRect passes over its area. Null pixels hide it, even
// where a canvas of that size is kept for reuse.
void
SetWatermark(MKSHostOpsBackend *b, uint32, uint32 width, uint32 height, const uint32 *pixels)
{
   X11Backend *x = Self(b);
   if (gXInfo.display == nullptr) {
      return;
   }
   if (!(x->wmCanvas && x->wmWidth == width && x->wmHeight == height)) {
      XCanvas_Free(x->wmCanvas, TRUE);
      x->wmCanvas = nullptr;
      if (pixels != nullptr && width > 0 && height > 0 && XInfo_Usable()) {
         x->wmCanvas = XCanvas_CreateForImage(width, height, 0, 0, TRUE, x->window);
      }
   }
   x->wmWidth = width;
   x->wmHeight = height;
   x->wmPixels = pixels;
}

// Just records position and opacity for the next updates. The old and the new place have to be
// sent through UpdateRect for the change to be seen.
void
DrawWatermark(MKSHostOpsBackend *b, uint32, int32 wx, int32 wy, float alpha)
{
   X11Backend *x = Self(b);
   x->wmX = wx;
   x->wmY = wy;
   x->wmAlpha = alpha;
}

Bool
Probe(MKSHostOpsBackend *, uint32, uint32, uint32, uint32)
{
   return FALSE;
}

void
BackingStore(MKSHostOpsBackend *b, MKSHostOpsBackingStore *store)
{
   Self(b)->store = *store;
}

/* A frame the ports cannot show asks the chain for a convert filter above this leaf. */
Bool
VideoFlush(MKSHostOpsBackend *b, const MKSVideoFrame *frame)
{
   X11Backend *x = Self(b);
   if (X11Video_Flush(&x->overlays, x->window, x->gc, frame)) {
      return TRUE;
   }
   b->u.leaf.needsConversion = 1;
   return FALSE;
}

}  // namespace

// Builds the backend and its mapped child window, or returns nullptr with everything undone.
// calloc matters: null handles mean "not created yet" throughout, and a videoFlush left null tells
// that no overlays are offered.
MKSHostOpsBackend *
X11Backend_New(uint32 parent, uint32 *childWindow)
{
   Display *d = Dpy();
   if (d == nullptr) {
      return nullptr;
   }
   auto *x = static_cast<X11Backend *>(calloc(1, sizeof(X11Backend)));
   if (x == nullptr) {
      return nullptr;
   }
   MKSHostOpsBackend *b = &x->base;
   b->destroy = Destroy;
   b->setMode = SetMode;
   b->setColormap = SetColormap;
   b->updateRect = UpdateRect;
   b->flush = Flush;
   b->sync = Sync;
   b->fillRect = FillRect;
   b->copyRect = CopyRect;
   b->defineCursor = DefineCursor;
   b->showCursor = ShowCursor;
   b->defineMonoBitmap = DefineMonoBitmap;
   b->drawMonoBitmap = DrawMonoBitmap;
   b->setWatermark = SetWatermark;
   b->drawWatermark = DrawWatermark;
   b->probe = Probe;
   b->backingStore = BackingStore;
   if (gXInfo.hasXv && !Preference_GetBool(FALSE, "mks.noHardwareOverlay")) {
      b->videoFlush = VideoFlush;
   }

   int screen = gXInfo.consoleWindow != 0 ? gXInfo.consoleScreen : gXInfo.defaultScreen;
   Window root = RootWindow(d, screen);
   XInfo_ClearLastError();
   x->window = XCreateSimpleWindow(d, parent, 0, 0, 640, 480, 0, BlackPixel(d, screen),
                                   BlackPixel(d, screen));
   // XCreateSimpleWindow returns an id before the server has seen the request, so a bad parent
   // shows up as an error only after this round trip. The error record was cleared beforehand, so
   // what it holds now belongs to this window.
   XSync(d, False);
   if (x->window == None || XInfo_LastError() != 0) {
      free(x);
      return nullptr;
   }
   XSelectInput(d, x->window, ExposureMask);
   if (gXInfo.visualInfo.c_class == PseudoColor) {
      x->colormap = XCreateColormap(d, root, gXInfo.visual, AllocAll);
      x->colormapSize = gXInfo.visualInfo.colormap_size;
      XSetWindowColormap(d, x->window, x->colormap);
      Raster_InitChannelScale(&x->channelScale, gXInfo.visualInfo.bits_per_rgb, 0xFFFF);
   }
   XGCValues v = {};
   v.graphics_exposures = False;
   x->gc = XCreateGC(d, x->window, GCGraphicsExposures, &v);
   // Must equal the foreground and background given to copyPlaneGC below, or DrawMonoBitmap would
   // skip a colour change it needs.
   x->planeFg = 0;
   x->planeBg = 1;
   v.foreground = 0;
   v.background = 1;
   x->copyPlaneGC = XCreateGC(d, x->window, GCGraphicsExposures | GCForeground | GCBackground,
                              &v);
   InitHeader(&x->bitmapImage, 1, 1);
   // v still holds the values set earlier; the mask of each XCreateGC call decides which of them
   // count.
   v.function = GXand;
   x->andGC = XCreateGC(d, x->window, GCGraphicsExposures | GCFunction, &v);
   v.function = GXxor;
   x->xorGC = XCreateGC(d, x->window, GCGraphicsExposures | GCFunction, &v);
   InitHeader(&x->cursorImage, gXInfo.visualInfo.depth, gXInfo.bitsPerPixel);
   x->debugBoxes = Preference_GetBool(FALSE, "mks.showDebugBoxes");
   if (x->debugBoxes) {
      v.foreground = 0xFF00;
      v.line_width = 1;
      v.function = GXcopy;
      x->debugGC = XCreateGC(d, x->window, GCForeground | GCLineWidth | GCFunction, &v);
   }
   b->u.leaf.flags = MKSHOSTOPS_COLORMAP_OK;
   b->u.leaf.depth = gXInfo.visualInfo.depth;
   b->u.leaf.bpp = gXInfo.bitsPerPixel;
   b->u.leaf.colorMapped = gXInfo.visualInfo.c_class == PseudoColor;
   XMapWindow(d, x->window);
   XSync(d, False);
   // Catches a failure of any request since the window check, such as a GC or the colormap;
   // Destroy then frees whatever did get created.
   if (XInfo_LastError() != 0) {
      Destroy(b);
      free(x);
      return nullptr;
   }
   if (childWindow) {
      *childWindow = (uint32)x->window;
   }
   return b;
}
