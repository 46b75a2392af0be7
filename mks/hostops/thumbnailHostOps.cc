/*
 * The thumbnail backend: a scaled picture of the guest screen kept in a PNG file,
 * rewritten at most once per update period while the screen changes.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file.h"
#include "growBuf.h"
#include "imageUtil.h"
#include "log.h"
#include "mksHostOpsInt.h"
#include "mksRole.h"
#include "thumbnailHostOps.h"
#include "preference.h"
#include "vm_assert.h"

namespace {

const int32 kMaxPeriodSecs = 604800;
const char kDefaultLibDir[] = "/usr/lib/zorvik";

// Two flags pace the writes. A flush sets changed, and the next tick writes the file and clears
// it. A tick that finds nothing changed sets armed, and the next flush then writes at once instead
// of waiting out a period. The remaining fields are copies of what the chain last announced, read
// when a picture is made.
struct Thumb {
   MKSHostOpsBackend base;   /* first: the chain frees the record by this address */
   MKSHostOpsBackingStore store;
   MKSModeInfo mode;
   Bool haveMode;
   uint32 paletteCount;
   uint32 palette[256];
   GrowBuf out;
   Bool changed, armed, timerOn;
   char *fileName;
   int32 periodSecs;
   MKSScaleParams scale;
   int32 interpolation;
};

Thumb *
Of(MKSHostOpsBackend *b)
{
   return reinterpret_cast<Thumb *>(b);
}

/* Whole-buffer write through a descriptor we own. */
bool
WriteAll(int fd, const uint8 *data, size_t length)
{
   // A write may take only part of the data: if 4096 of 10000 bytes go out, the loop continues
   // with the other 5904. An interrupted call is repeated, while a zero return counts as failure
   // so the loop cannot spin.
   while (length > 0) {
      ssize_t n = write(fd, data, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      data += n;
      length -= (size_t)n;
   }
   return true;
}

void
WriteFile(Thumb *t)
{
   // A flush or tick may come before the chain has given a mode or store. There is no picture yet,
   // so an existing file stays as it is.
   if (!t->haveMode || t->store.base == nullptr || t->mode.width == 0 ||
       t->mode.height == 0) {
      return;
   }
   const MKSModeInfo &m = t->mode;
   // One factor serves both axes, which keeps the aspect ratio. A target width of 320 on a 1280
   // pixel wide screen gives 0.25, so 1280x1024 becomes 320x256.
   double f = 1.0;
   switch (t->scale.mode) {
   case MKSSCALE_FACTOR: f = t->scale.value.factor; break;
   case MKSSCALE_TARGET_WIDTH: f = (double)t->scale.value.t.target / m.width; break;
   case MKSSCALE_TARGET_HEIGHT: f = (double)t->scale.value.t.target / m.height; break;
   default: break;
   }
   miBox box;
   memset(&box, 0, sizeof box);
   box.x2 = (decltype(box.x2))m.width;
   box.y2 = (decltype(box.y2))m.height;
   // The box goes in as the whole screen and comes back scaled; its far corner is the size of the
   // picture. A tiny factor can round a side to zero, which ends the attempt.
   Raster_ScaleDirtyRect(&box, (int32)m.width, (int32)m.height, f, f);
   uint32 w = (uint32)box.x2, h = (uint32)box.y2;
   if (w == 0 || h == 0) {
      return;
   }
   // Rows are padded to a multiple of four bytes: 101 pixels at 24 bits take 303 bytes, rounded up
   // to 304.
   uint32 rowBytes = (w * m.bpp / 8 + 3) & ~3u;
   size_t need = (size_t)rowBytes * h;
   // The buffer is reused between pictures, but one more than four times too large is dropped, so
   // a short spell in a big mode does not hold its memory. For a need of 1 MB, 3 MB is kept and 5
   // MB is released.
   if (GrowBuf_GetAllocatedSize(&t->out) > 4 * need) {
      GrowBuf_Destroy(&t->out);
      GrowBuf_Init(&t->out);
   }
   if (!GrowBuf_Enlarge(&t->out, need)) {
      Warning("THUMB scaling operation failed\n");
      return;
   }
   GrowBuf_SetSize(&t->out, need);
   uint8 *dst = static_cast<uint8 *>(GrowBuf_Get(&t->out));
   // The picture keeps the depth and pixel size of the screen. A colour-mapped one therefore holds
   // indexes, and needs the palette both for scaling and in the PNG.
   bool mapped = m.kind == MKS_MODE_KIND_COLORMAPPED;
   if (!Raster_Scale(dst, (int32)rowBytes, m.bpp, (int32)m.depth, w, h, FALSE, box.x1,
                     box.y1, box.x2, box.y2, t->store.base + m.fbOffset,
                     (int32)m.bytesPerLine, m.bpp, (int32)m.depth,
                     mapped ? t->palette : nullptr, (int32)m.width, (int32)m.height, FALSE,
                     f, f, t->interpolation)) {
      /* Nothing half-scaled reaches the file. */
      Warning("THUMB scaling operation failed\n");
      return;
   }
   ImageInfo img;
   memset(&img, 0, sizeof img);
   img.width = w;
   img.height = h;
   img.depth = m.depth;
   img.bpp = m.bpp;
   img.bytesPerLine = rowBytes;
   img.data = dst;
   if (mapped) {
      img.numColors = t->paletteCount;
      for (uint32 i = 0; i < t->paletteCount; i++) {
         img.palette[i].red = (uint8)(t->palette[i] >> 16);
         img.palette[i].green = (uint8)(t->palette[i] >> 8);
         img.palette[i].blue = (uint8)t->palette[i];
      }
   }
   /*
    * Encoded in memory and written through the descriptor that made the temporary file
    * exclusively beside the target; then renamed over it, so readers see the old or the
    * new picture whole, and no name is opened twice.
    */
   GrowBuf png;
   GrowBuf_Init(&png);
   ImageUtilPngOptions opts = {-1, TRUE};
   if (!ImageUtil_ConstructPNGBuffer(&img, &opts, &png)) {
      Warning("THUMB failed to write temp image\n");
      return;
   }
   char *tmp = nullptr;
   int fd = File_MakeTemp(t->fileName, &tmp);
   if (fd < 0) {
      Warning("THUMB failed to open temp file\n");
      GrowBuf_Destroy(&png);
      return;
   }
   bool wrote = WriteAll(fd, static_cast<const uint8 *>(GrowBuf_Get(&png)),
                         GrowBuf_GetSize(&png));
   GrowBuf_Destroy(&png);
   // The close comes first in the test so the descriptor is released even after a failed write.
   // Either failure removes the temporary file and leaves the previous picture in place.
   if (close(fd) != 0 || !wrote) {
      Warning(wrote ? "THUMB failed to close temp file\n" : "THUMB failed to write temp image\n");
      if (unlink(tmp) != 0) {
         Warning("THUMB failed to unlink %s\n", tmp);
      }
      free(tmp);
      return;
   }
   if (rename(tmp, t->fileName) != 0) {
      Warning("THUMB failed to rename %s to %s\n", tmp, t->fileName);
      if (unlink(tmp) != 0) {
         Warning("THUMB failed to unlink %s\n", tmp);
      }
   }
   free(tmp);
}

// Runs once per period. The changed flag is cleared whether or not a file was written, so after a
// failure the next attempt waits for another flush.
void
Tick(void *data)
{
   Thumb *t = static_cast<Thumb *>(data);
   if (t->changed) {
      WriteFile(t);
      t->changed = FALSE;
   } else {
      t->armed = TRUE;
   }
}

// Only the contents are released here. The record itself belongs to the chain, which still needs
// the base part, so the wipe starts just behind it. The closing call balances the scaler
// initialisation in the constructor.
void
Destroy(MKSHostOpsBackend *b)
{
   Thumb *t = Of(b);
   if (!t->timerOn ||
       !MKSRole_PollCallbackRemove(POLL_FLAG_PERIODIC, Tick, t, POLL_REALTIME)) {
      Warning("THUMB Failed to remove poll callback\n");
   }
   free(t->fileName);
   GrowBuf_Destroy(&t->out);
   memset(reinterpret_cast<uint8 *>(t) + sizeof t->base, 0, sizeof *t - sizeof t->base);
   Raster_ScaleExit();
}

void
SetMode(MKSHostOpsBackend *b, const MKSModeInfo *mode)
{
   Of(b)->mode = *mode;
   Of(b)->haveMode = TRUE;
}

void
SetColormap(MKSHostOpsBackend *b, const MKSHostOpsColor *entries, uint32 count,
            uint32 *flags)
{
   Thumb *t = Of(b);
   if (!(*flags & MKSHOSTOPS_CMAP_STORE)) {
      return;
   }
   // The palette array has 256 entries, so a larger count would write past its end.
   if (count > 256) {
      Panic("NOT_REACHED %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
   t->paletteCount = count;
   for (uint32 i = 0; i < count; i++) {
      /* The 16-bit components as given, one byte each. */
      t->palette[i] = (uint32)(entries[i].red & 0xFF) << 16 |
                      (uint32)(entries[i].green & 0xFF) << 8 | (entries[i].blue & 0xFF);
   }
}

void
UpdateRect(MKSHostOpsBackend *, int32, int32, int32, int32)
{
}

// Writes at once only if a whole tick has passed without a change; otherwise it leaves the work to
// the next tick, so a burst of flushes costs one write.
void
Flush(MKSHostOpsBackend *b)
{
   Thumb *t = Of(b);
   if (t->armed) {
      WriteFile(t);
      t->armed = FALSE;
   } else {
      t->changed = TRUE;
   }
}

void
CursorNothing(MKSHostOpsBackend *, int32, int32, int32, int32, int32, int32)
{
}

void
BackingStore(MKSHostOpsBackend *b, MKSHostOpsBackingStore *store)
{
   // Only the descriptor is copied. The pixels are read through its base when a picture is
   // written, so that memory must stay mapped until another store is given.
   Of(b)->store = *store;
}

}  // namespace

void
ThumbnailBackend_Tick(MKSHostOpsBackend *backend)
{
   Tick(backend);
}

MKSHostOpsBackend *
ThumbnailBackendConstruct(const MKSThumbnailParams *params)
{
   // The scaler is initialised before the parameters are checked, so every failing path from here
   // on has to shut it down again.
   char *libdir = Preference_GetString(kDefaultLibDir, "libdir");
   Bool scaler = Raster_ScaleInit(libdir);
   free(libdir);
   if (!scaler) {
      Warning("THUMB Failed to initialize Raster scaling\n");
      return nullptr;
   }
   const char *error = nullptr;
   const MKSScaleParams &s = params->scale;
   if (params->fileName == nullptr || params->fileName[0] == '\0') {
      Warning("THUMB Failed to construct thumbnail backend: invalid filename\n");
      error = "";
   } else if (params->updatePeriodSecs <= 0 || params->updatePeriodSecs > kMaxPeriodSecs) {
      Warning("THUMB Failed to construct thumbnail backend: invalid update period %d\n",
              params->updatePeriodSecs);
      // A factor must lie above 0 and at most 2, a target width in 1 to 2360 and a target height
      // in 1 to 1770. The tests state what is accepted, so a NaN factor fails them and is refused.
      error = "";
   } else if (!(s.mode == MKSSCALE_NONE ||
                (s.mode == MKSSCALE_FACTOR && s.value.factor > 0.0 && s.value.factor <= 2.0) ||
                (s.mode == MKSSCALE_TARGET_WIDTH && s.value.t.target >= 1 &&
                 s.value.t.target <= 2360) ||
                (s.mode == MKSSCALE_TARGET_HEIGHT && s.value.t.target >= 1 &&
                 s.value.t.target <= 1770))) {
      Warning("THUMB Failed to construct thumbnail backend, invalid scale parameters\n");
      error = "";
   } else if (params->scaleMode < 0 || params->scaleMode > 3) {
      Warning("THUMB Failed to construct thumbnail backend, invalid scaling type\n");
      error = "";
   }
   if (error != nullptr) {
      Raster_ScaleExit();
      return nullptr;
   }
   Thumb *t = static_cast<Thumb *>(calloc(1, sizeof *t));
   if (t == nullptr) {
      Raster_ScaleExit();
      return nullptr;
   }
   t->fileName = strdup(params->fileName);
   t->periodSecs = params->updatePeriodSecs;
   t->scale = s;
   t->interpolation = params->scaleMode;
   GrowBuf_Init(&t->out);
   // The period is passed in microseconds: 5 seconds becomes 5000000. The cast comes before the
   // multiplication because the longest period, 604800 seconds, gives a product far beyond 32
   // bits.
   if (t->fileName == nullptr ||
       MKSRole_PollCallbackAdd(POLL_FLAG_PERIODIC, Tick, t, POLL_REALTIME,
                               (intptr_t)t->periodSecs * 1000000, nullptr) != 0) {
      Warning("THUMB Failed to register poll callback\n");
      free(t->fileName);
      free(t);
      Raster_ScaleExit();
      return nullptr;
   }
   t->timerOn = TRUE;
   MKSHostOpsBackend &b = t->base;
   b.u.leaf.flags = MKSHOSTOPS_ANY_FORMAT | MKSHOSTOPS_DRAWS_CURSOR |
                    MKSHOSTOPS_SCALES_ITSELF | MKSHOSTOPS_COLORMAP_OK;
   b.destroy = Destroy;
   b.setMode = SetMode;
   b.setColormap = SetColormap;
   b.updateRect = UpdateRect;
   b.flush = Flush;
   b.showCursor = CursorNothing;
   b.hideCursor = CursorNothing;
   b.backingStore = BackingStore;
   return &t->base;
}
