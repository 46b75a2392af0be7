/*
 * Scaling through the pixel-scaling library: one process-wide reference-counted load of
 * the library from the product's library directory, the check of each request, and the
 * rule that maps a changed source box to the destination area to redraw. Main thread
 * only; the state is unlocked.
 */
#define ZV_SOURCE_FILE "lib/raster/rasterScale"

#include "raster.h"

#include "log.h"
#include "str.h"
#include "util.h"

#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

// Same parameters, in the same order, as Raster_Scale and Raster_ScaleWithPixops, so a request can
// be passed on unchanged.
typedef Bool (*ScaleFn)(uint8 *, int32, uint32, int32, uint32, uint32, Bool, int32, int32,
                        int32, int32, const uint8 *, int32, uint32, int32, const uint32 *,
                        int32, int32, Bool, double, double, int32);

// The library handle and both function pointers are set together once loading has fully succeeded,
// and cleared together.
struct ScalerState {
   int32 refCount;
   void *library;
   RasterPixopsScaleFn pixopsScale;
   ScaleFn scaleFn;
};

ScalerState scaler;
bool loggedNoScaleFn;

} // namespace

extern "C" {

// Each successful call needs one Raster_ScaleExit. A failed call sets the count back to 0, so it
// needs none and the next call tries to load again.
Bool
Raster_ScaleInit(const char *libDir)
{
   // While the library is loaded, further calls just add a reference and ignore libDir.
   if (scaler.refCount++ > 0) {
      return TRUE;
   }
   char *path = Str_SafeAsprintf(NULL, "%s/lib/libpixops.so.2.0.4/libpixops.so.2.0.4",
                                 libDir ? libDir : "");
   void *lib = Util_Dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
   if (lib == NULL) {
      const char *err = dlerror();
      Warning("rasterScale: failed to load pixops library from %s: %s\n", path,
              err ? err : "");
      free(path);
      scaler = ScalerState();
      return FALSE;
   }
   // Drops any stale error, so that the text read after a failed dlsym belongs to that lookup.
   dlerror();
   void *sym = dlsym(lib, "pixops_scale");
   if (sym == NULL) {
      // Read before dlclose, which may replace the pending error text.
      const char *err = dlerror();
      Warning("rasterScale: failed to load pixops_scale function: %s\n", err ? err : "");
      dlclose(lib);
      free(path);
      scaler = ScalerState();
      return FALSE;
   }
   scaler.library = lib;
   scaler.pixopsScale = (RasterPixopsScaleFn)sym;
   scaler.scaleFn = Raster_ScaleWithPixops;
   free(path);
   return TRUE;
}

void
Raster_ScaleExit(void)
{
   // An unmatched call takes the count to -1, finds no library to close and is put back to 0 by
   // the reset.
   if (--scaler.refCount > 0) {
      return;
   }
   if (scaler.library) {
      dlclose(scaler.library);
   }
   // Clearing the pointers keeps Raster_Scale from calling into the unloaded library.
   scaler = ScalerState();
}

// Accepts a non-empty destination box inside the destination, with x2 and y2 exclusive: at width
// 100, x2 may be 100 but not 101. Returns FALSE if the box is refused, no scaler is loaded or
// scaling fails.
Bool
Raster_Scale(uint8 *dst, int32 dstPitch, uint32 dstBpp, int32 dstDepth, uint32 dstWidth,
             uint32 dstHeight, Bool dstHasAlpha, int32 x1, int32 y1, int32 x2, int32 y2,
             const uint8 *src, int32 srcPitch, uint32 srcBpp, int32 srcDepth,
             const uint32 *srcPalette, int32 srcWidth, int32 srcHeight, Bool srcHasAlpha,
             double scaleX, double scaleY, int32 mode)
{
   /* Compared in 64 bits: a width above 2^31 must not turn the checks around. */
   if (!(x1 >= 0 && (int64)x1 < (int64)dstWidth && y1 >= 0 &&
         (int64)y1 < (int64)dstHeight && x1 < x2 && (int64)x2 <= (int64)dstWidth &&
         y1 < y2 && (int64)y2 <= (int64)dstHeight)) {
      // The sizes are subtracted as unsigned because a refused box can hold values whose signed
      // difference overflows.
      Log("rasterScale: request with bogus dst_rect (%d, %d) [%d x %d]\n", x1, y1,
          (int32)((uint32)x2 - (uint32)x1), (int32)((uint32)y2 - (uint32)y1));
      return FALSE;
   }
   if (scaler.scaleFn) {
      return scaler.scaleFn(dst, dstPitch, dstBpp, dstDepth, dstWidth, dstHeight,
                            dstHasAlpha, x1, y1, x2, y2, src, srcPitch, srcBpp, srcDepth,
                            srcPalette, srcWidth, srcHeight, srcHasAlpha, scaleX, scaleY,
                            mode);
   }
   if (!loggedNoScaleFn) {
      loggedNoScaleFn = true;
      Log("rasterScale: failed scale, no scaleFn\n");
   }
   return FALSE;
}

Bool
Raster_ScaleWithPixops(uint8 *dst, int32 dstPitch, uint32 dstBpp, int32 dstDepth,
                       uint32 dstWidth, uint32 dstHeight, Bool dstHasAlpha, int32 x1,
                       int32 y1, int32 x2, int32 y2, const uint8 *src, int32 srcPitch,
                       uint32 srcBpp, int32 srcDepth, const uint32 *srcPalette,
                       int32 srcWidth, int32 srcHeight, Bool srcHasAlpha, double scaleX,
                       double scaleY, int32 mode)
{
   // Callers can also come here directly, without the check in Raster_Scale.
   if (scaler.pixopsScale == NULL) {
      return FALSE;
   }
   uint32 dstBytes = dstBpp / 8;
   // The library gets the address of the box's first pixel, not of the buffer: x1 3, y1 2, pitch
   // 400 and 4 bytes per pixel give offset 812. Widening first keeps the row product from
   // overflowing 32 bits.
   uint8 *first = dst + (intptr_t)y1 * dstPitch + (intptr_t)x1 * dstBytes;
   int32 r = scaler.pixopsScale(first, x1, y1, x2, y2, dstPitch, (int32)dstBytes, dstDepth,
                                (int32)dstHasAlpha, src, srcWidth, srcHeight, srcPitch,
                                (int32)(srcBpp / 8), srcDepth, srcPalette,
                                (int32)srcHasAlpha, scaleX, scaleY, mode);
   if (r != 0) {
      Warning("Pixops failed to scale pixel data!\n");
      return FALSE;
   }
   return TRUE;
}

// Scales the box in place and grows it on each side by the scale factor, or by one destination
// pixel when shrinking. At scale 2 with a source width of 100, columns 10 to 20 become 18 to 42.
void
Raster_ScaleDirtyRect(miBox *box, int32 srcWidth, int32 srcHeight, double scaleX,
                      double scaleY)
{
   /* Boxes come from the VM: products beyond 32 bits saturate instead of wrapping. */
   auto toInt = [](double v) -> int32 {
      // Only NaN differs from itself; converting it to an integer is undefined, so it becomes 0.
      if (!(v == v)) {
         return 0;
      }
      return v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : (int32)v;
   };
   double mx = scaleX > 1 ? scaleX : 1, my = scaleY > 1 ? scaleY : 1;
   int32 x1 = toInt(scaleX * box->x1 - mx), y1 = toInt(scaleY * box->y1 - my);
   // Only the low edges are held at 0 and only the high edges at the scaled size, so a box well
   // outside the source comes out with x1 >= x2 or y1 >= y2, which Rect_IsEmpty reports as empty.
   box->x1 = x1 < 0 ? 0 : x1;
   box->y1 = y1 < 0 ? 0 : y1;
   int32 x2 = toInt(ceil(scaleX * box->x2 + mx)), y2 = toInt(ceil(scaleY * box->y2 + my));
   // The scaled size is truncated: a source width of 101 at scale 0.5 limits x2 to 50.
   int32 w = toInt(scaleX * srcWidth), h = toInt(scaleY * srcHeight);
   box->x2 = x2 < w ? x2 : w;
   box->y2 = y2 < h ? y2 : h;
}

} // extern "C"
