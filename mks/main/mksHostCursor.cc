/*
 * Host cursor installation and the display layer's cursor creation.
 */
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#undef Bool

#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "mks.h"
#include "mksHostCursor.h"
#include "msg.h"
#include "raster.h"

namespace {

Display *gDpy = nullptr;
Window gWin = None;
Cursor gBlank = None;
Cursor gCurrent = None;
long gGrabMask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                 EnterWindowMask | LeaveWindowMask;
Bool (*gGrabbed)(void) = nullptr;
Bool gShowCursor = FALSE;
int gLastError = 0;

/* Guest cursors are untrusted: sizes beyond this are not shown as host cursors. */
constexpr uint32 kMaxSide = 1024;

int
CursorErrorHandler(Display *, XErrorEvent *e)
{
   gLastError = e->error_code;
   return 0;
}

Cursor
MakeBlank()
{
   static const char empty[1] = {0};
   Pixmap p = XCreateBitmapFromData(gDpy, gWin, empty, 1, 1);
   XColor black = {};
   Cursor c = XCreatePixmapCursor(gDpy, p, p, &black, &black, 0, 0);
   XFreePixmap(gDpy, p);
   return c;
}

void
FreeCurrent()
{
   if (gCurrent != None && gCurrent != gBlank) {
      XFreeCursor(gDpy, gCurrent);
   }
   gCurrent = None;
}

/* One bit of a row padded to 32 bits, first pixel in the high bit of each byte. */
inline Bool
Bit(const uint8 *plane, uint32 pitch, uint32 x, uint32 y)
{
   return (plane[y * pitch + x / 8] >> (7 - x % 8)) & 1;
}

}  // namespace

void
MKSHostCursor_Attach(Display *display, unsigned long window)
{
   if (gDpy != nullptr) {
      FreeCurrent();
      if (gBlank != None) {
         XFreeCursor(gDpy, gBlank);
      }
      gBlank = None;
   }
   gDpy = window != None ? display : nullptr;
   gWin = gDpy != nullptr ? window : None;
   if (gDpy != nullptr) {
      gShowCursor = MKS_ShowCursor();
      gBlank = MakeBlank();
      gCurrent = gBlank;
   }
}

unsigned long
MKSHostCursor_Current(void)
{
   return gCurrent;
}

unsigned long
MKSHostCursor_Blank(void)
{
   return gBlank;
}

void
MKSHostCursor_SetGrabEventMask(long mask)
{
   gGrabMask = mask;
}

void
MKSHostCursor_SetShowCursor(Bool show)
{
   gShowCursor = show;
}

void
MKSHostCursor_SetGrabbedQuery(Bool (*grabbed)(void))
{
   gGrabbed = grabbed;
}

Bool
XInfo_SupportsARGBCursor(void)
{
   return gDpy != nullptr && XcursorSupportsARGB(gDpy);
}

unsigned long
XInfo_CreateCursor(uint32 hotX, uint32 hotY, uint32 width, uint32 height, Bool alpha,
                   uint32 bpp, const uint8 *pixels, size_t pixelBytes, const uint8 *mask)
{
   (void)alpha;
   if (gDpy == nullptr || width == 0 || height == 0) {
      return 0;
   }
   if (bpp == 32) {
      if (pixelBytes < (size_t)width * height * 4) {
         return 0;
      }
      XcursorImage *img = XcursorImageCreate((int)width, (int)height);
      if (img == nullptr) {
         return 0;
      }
      img->xhot = hotX < width ? hotX : width - 1;
      img->yhot = hotY < height ? hotY : height - 1;
      memcpy(img->pixels, pixels, (size_t)width * height * 4);
      Cursor c = XcursorImageLoadCursor(gDpy, img);
      XcursorImageDestroy(img);
      return c;
   }
   if (bpp != 1 || mask == nullptr || pixelBytes < (size_t)(width + 7) / 8 * height) {
      return 0;
   }
   gLastError = 0;
   int (*old)(Display *, XErrorEvent *) = XSetErrorHandler(CursorErrorHandler);
   Window root = RootWindow(gDpy, DefaultScreen(gDpy));
   Pixmap src = XCreateBitmapFromData(gDpy, root, reinterpret_cast<const char *>(pixels),
                                      width, height);
   Pixmap msk = XCreateBitmapFromData(gDpy, root, reinterpret_cast<const char *>(mask),
                                      width, height);
   int screen = DefaultScreen(gDpy);
   XColor fg = {}, bg = {};
   fg.pixel = BlackPixel(gDpy, screen);
   bg.pixel = WhitePixel(gDpy, screen);
   XQueryColor(gDpy, DefaultColormap(gDpy, screen), &fg);
   XQueryColor(gDpy, DefaultColormap(gDpy, screen), &bg);
   Cursor c = XCreatePixmapCursor(gDpy, src, msk, &fg, &bg, hotX, hotY);
   XFreePixmap(gDpy, src);
   XFreePixmap(gDpy, msk);
   XSync(gDpy, False);
   XSetErrorHandler(old);
   if (gLastError != 0) {
      char text[512];
      XGetErrorText(gDpy, gLastError, text, sizeof text);
      Msg_Append(MSGID(xinfo.noHostCursorReason) "Cannot create monochrome cursor: %s\n",
                 text);
      c = None;
   }
   if (c == None) {
      Msg_Append(MSGID(xinfo.noHostCursor) "Cannot create monochrome cursor.\n");
   }
   return c;
}

MKSHostCursorImageKind
MKSHostCursor_BuildImage(const SVGACursorData *cursor, const MKSHostOpsColor *palette,
                         MKSHostCursorImage *image)
{
   memset(image, 0, sizeof *image);
   uint32 w = cursor->width, h = cursor->height;
   if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) {
      return MKS_HOSTCURSOR_REFUSED;
   }
   size_t count = (size_t)w * h;
   if (cursor->type == 1) {
      if (cursor->u.alpha.image == nullptr) {
         return MKS_HOSTCURSOR_REFUSED;
      }
      image->argb = static_cast<uint32 *>(malloc(count * 4));
      memcpy(image->argb, cursor->u.alpha.image, count * 4);
      image->bytes = count * 4;
      return MKS_HOSTCURSOR_ARGB;
   }
   if (cursor->type != 0 || cursor->u.color.andMask == nullptr ||
       cursor->u.color.xorMask == nullptr) {
      return MKS_HOSTCURSOR_REFUSED;
   }
   uint32 bpp = cursor->u.color.bpp;
   uint32 srcPitch = ((bpp * w + 31) >> 5) * 4;
   const uint8 *andPlane = cursor->u.color.andMask;
   const uint8 *xorPlane = cursor->u.color.xorMask;
   if (bpp == 1) {
      /*
       * X shows mask 1 and takes source 1 as the foreground (black), 0 as the background
       * (white): the mask is the inverted AND plane (AND 1 is transparent, as in the
       * colour path) and the source the inverted XOR plane (XOR 1 white, XOR 0 black),
       * repacked from rows padded to 32 bits, high bit first, to X bitmap rows.
       */
      uint32 dstPitch = (w + 7) / 8;
      image->bytes = (size_t)dstPitch * h;
      image->source = static_cast<uint8 *>(calloc(image->bytes, 1));
      image->mask = static_cast<uint8 *>(calloc(image->bytes, 1));
      for (uint32 y = 0; y < h; y++) {
         for (uint32 x = 0; x < w; x++) {
            Bool a = Bit(andPlane, srcPitch, x, y), xr = Bit(xorPlane, srcPitch, x, y);
            if (a && xr) {
               MKSHostCursor_FreeImage(image);
               return MKS_HOSTCURSOR_REFUSED;
            }
            uint8 bit = (uint8)(1 << (x % 8));
            if (!a) {
               image->mask[y * dstPitch + x / 8] |= bit;
            }
            if (!xr) {
               image->source[y * dstPitch + x / 8] |= bit;
            }
         }
      }
      return MKS_HOSTCURSOR_MONO;
   }
   uint32 *xorArgb = static_cast<uint32 *>(malloc(count * 4));
   uint32 *andArgb = static_cast<uint32 *>(malloc(count * 4));
   if (bpp == 32) {
      for (uint32 y = 0; y < h; y++) {
         memcpy(xorArgb + (size_t)y * w, xorPlane + (size_t)y * srcPitch, (size_t)w * 4);
         memcpy(andArgb + (size_t)y * w, andPlane + (size_t)y * srcPitch, (size_t)w * 4);
      }
   } else if (bpp == 8 || bpp == 16 || bpp == 24 || bpp == 15) {
      uint32 map[256] = {};
      Bool mapped = bpp == 8 && palette != nullptr;
      if (mapped) {
         for (int i = 0; i < 256; i++) {
            map[i] = (uint32)(palette[i].red & 0xFF) << 16 |
                     (uint32)(palette[i].green & 0xFF) << 8 | (palette[i].blue & 0xFF);
         }
      }
      Raster_ConvertPixels(reinterpret_cast<uint8 *>(xorArgb), w * 4, 32, xorPlane,
                           srcPitch, (int32)bpp, mapped, map, 0, 0, 0, 0, w, h);
      Raster_ConvertPixels(reinterpret_cast<uint8 *>(andArgb), w * 4, 32, andPlane,
                           srcPitch, (int32)bpp, mapped, map, 0, 0, 0, 0, w, h);
   } else {
      free(xorArgb);
      free(andArgb);
      return MKS_HOSTCURSOR_REFUSED;
   }
   for (size_t i = 0; i < count; i++) {
      uint32 x = xorArgb[i] & 0xFFFFFF, a = andArgb[i] & 0xFFFFFF;
      if (x != 0 && a != 0) {
         free(xorArgb);
         free(andArgb);
         return MKS_HOSTCURSOR_REFUSED;   // inverting: an X cursor cannot show it
      }
      xorArgb[i] = a != 0 ? x : (x | 0xFF000000u);
   }
   free(andArgb);
   image->argb = xorArgb;
   image->bytes = count * 4;
   return MKS_HOSTCURSOR_ARGB;
}

void
MKSHostCursor_FreeImage(MKSHostCursorImage *image)
{
   free(image->argb);
   free(image->source);
   free(image->mask);
   memset(image, 0, sizeof *image);
}

Bool
MKSHostInstallHostCursor(Bool show, const SVGACursorData *cursor,
                         const MKSHostOpsColor *palette)
{
   if (gDpy == nullptr) {
      return FALSE;
   }
   Bool made = FALSE;
   static Bool loggedNoARGB = FALSE;
   if (!XInfo_SupportsARGBCursor()) {
      if (!loggedNoARGB) {
         Log("MKSHostInstallHostCursor - xcursor not supported\n");
         loggedNoARGB = TRUE;
      }
   } else if (show && cursor != nullptr) {
      MKSHostCursorImage img;
      MKSHostCursorImageKind kind = MKSHostCursor_BuildImage(cursor, palette, &img);
      Cursor c = None;
      if (kind == MKS_HOSTCURSOR_ARGB) {
         c = XInfo_CreateCursor(cursor->hotspotX, cursor->hotspotY, cursor->width,
                                cursor->height, TRUE, 32,
                                reinterpret_cast<const uint8 *>(img.argb), img.bytes,
                                nullptr);
      } else if (kind == MKS_HOSTCURSOR_MONO) {
         c = XInfo_CreateCursor(cursor->hotspotX, cursor->hotspotY, cursor->width,
                                cursor->height, FALSE, 1, img.source, img.bytes, img.mask);
      }
      MKSHostCursor_FreeImage(&img);
      if (c != None) {
         FreeCurrent();
         gCurrent = c;
         made = TRUE;
      }
   }
   if (!made) {
      FreeCurrent();
      gCurrent = gShowCursor ? None : gBlank;
   }
   if (gGrabbed != nullptr ? gGrabbed() : MKS_IsGrabbed()) {
      XChangeActivePointerGrab(gDpy, (unsigned int)gGrabMask, gCurrent, CurrentTime);
      XFlush(gDpy);
   }
   return made;
}
