/*
 * The software primary: the root of the chain. It owns the guest frame-buffer store,
 * draws every operation into it with the raster library and passes the operation on
 * through its saved forwarding slots.
 *
 * The store is guest-facing: every drawing is checked against its size before a byte is
 * written, and a store handed over read-only (the VM's own segment) is never written.
 * Refused drawings are logged once per kind and reach no child.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <vector>

#include "err.h"
#include "log.h"
#include "mksHostOpsInt.h"
#include "msg.h"
#include "primaryHostOpsImpl.h"
#include "raster.h"
#include "vm_assert.h"

namespace {

// Puts drawing hooks in front of the forwarding slots of a backend. MKSHostOps_ConstructPrimary
// lets PrimaryHostOpsImpl_Init fill the slots, saves them in p->saved and then installs the Prim
// functions over them. A drawing hook checks the store, calls sync, changes the pixels and then
// calls the saved slot, so that children find the finished pixels in the store. The Prim cast
// relies on the backend record lying at the start of MKSHostOpsPrimary. Stores come from
// MKSHostOpsAllocStore and can be exchanged later through MKSHostOps_SetSharedFB.
MKSHostOpsPrimary *
Prim(MKSHostOpsBackend *b)
{
   return reinterpret_cast<MKSHostOpsPrimary *>(b);
}

// REFUSE_COUNT sizes gRefusalLogged, so a new kind has to go before it.
enum RefusalKind { REFUSE_FILL, REFUSE_COPY, REFUSE_IMAGE, REFUSE_BLEND, REFUSE_MONO,
                   REFUSE_READONLY, REFUSE_COUNT };
// Shared by the whole process and not reset here, so a second primary stays quiet about a kind
// that the first one has already logged.
Bool gRefusalLogged[REFUSE_COUNT];

void
LogRefusal(RefusalKind kind, const char *what)
{
   if (!gRefusalLogged[kind]) {
      gRefusalLogged[kind] = TRUE;
      Log("HOSTOPS primary: %s refused: it does not fit the frame-buffer store\n", what);
   }
}

/*
 * Whether a rectangle at offset with pitch lies inside the store. A pitch shorter than
 * the rectangle's rows describes no rectangle (its rows would overlap, and a pitch of 0
 * would let a small area be written thousands of times over): refused as well.
 */
Bool
Fits(const MKSHostOpsBackingStore *s, uint32 offset, uint32 pitch, uint32 bpp, uint32 x,
     uint32 y, uint32 w, uint32 h)
{
   // An empty rectangle fits even when there is no store, so callers test width and height again
   // before they touch the pixels.
   if (w == 0 || h == 0) {
      return TRUE;
   }
   // A single row never uses the pitch to reach another row, so the pitch is compared with the row
   // length just for heights above 1.
   if (s->base == nullptr || (h > 1 && (uint64)pitch < (uint64)w * bpp)) {
      return FALSE;
   }
   // The offset just past the last pixel; the last row counts up to its right edge, not to its
   // full pitch. With offset 0, pitch 4096, 4 bytes per pixel, x 10, y 5 and size 100x20 it is 24
   // * 4096 + 110 * 4 = 98744.
   uint64 end = (uint64)offset + ((uint64)y + h - 1) * pitch + ((uint64)x + w) * bpp;
   return end <= s->size;
}

/*
 * Whether source and destination share bytes while being different views of the store
 * (another offset or pitch), which the raster copy's own overlap handling cannot order.
 */
Bool
OverlapsElsewhere(uint32 srcOffset, uint32 srcPitch, uint32 srcX, uint32 srcY,
                  uint32 dstOffset, uint32 dstPitch, uint32 dstX, uint32 dstY, uint32 w,
                  uint32 h, uint32 Bpp)
{
   // With the same offset and pitch both rectangles lie in one view, where the raster copy can
   // order its rows itself.
   if (srcOffset == dstOffset && srcPitch == dstPitch) {
      return FALSE;
   }
   // Compares the byte spans from first to last pixel, so h must be at least 1. Rectangles side by
   // side in the same rows also count as overlapping, which merely costs a temporary copy. With
   // pitch 4096, 4 bytes per pixel and size 100x4, a source at offset 0 spans 0 to 12688 and so
   // meets a destination at offset 8192.
   uint64 sLo = (uint64)srcOffset + (uint64)srcY * srcPitch + (uint64)srcX * Bpp;
   uint64 sHi = sLo + (uint64)(h - 1) * srcPitch + (uint64)w * Bpp;
   uint64 dLo = (uint64)dstOffset + (uint64)dstY * dstPitch + (uint64)dstX * Bpp;
   uint64 dHi = dLo + (uint64)(h - 1) * dstPitch + (uint64)w * Bpp;
   return sLo < dHi && dLo < sHi;
}

Bool
Writable(MKSHostOpsBackend *b)
{
   if ((b->u.fwd.store.flags & MKSHOSTOPS_STORE_READONLY) != 0) {
      // Logged here rather than through LogRefusal, whose text speaks of a drawing that does not
      // fit.
      if (!gRefusalLogged[REFUSE_READONLY]) {
         gRefusalLogged[REFUSE_READONLY] = TRUE;
         Log("HOSTOPS primary: drawing into a read-only frame-buffer store refused\n");
      }
      return FALSE;
   }
   return TRUE;
}

// Releases the store before passing the destroy on to the saved slot. The record itself is not
// freed here, and its destroy slot is cleared last.
void
PrimDestroy(MKSHostOpsBackend *b)
{
   MKSHostOpsPrimary *p = Prim(b);
   PrimaryHostOpsImpl_FreeStore(&b->u.fwd.store);
   if (p->saved.destroy != nullptr) {
      p->saved.destroy(b);
   }
   b->destroy = nullptr;
}

Bool
PrimFillRect(MKSHostOpsBackend *b, uint32 dstOffset, uint32 dstPitch, uint32 pixel,
             uint32 rop, uint32 x, uint32 y, uint32 width, uint32 height)
{
   MKSHostOpsForwarding *f = &b->u.fwd;
   uint32 Bpp = f->bytesPerPixel;
   if (!Writable(b)) {
      return FALSE;
   }
   // A zero Bpp means that no usable pixel size is known, and the size check would then count no
   // bytes per pixel, so it is refused separately.
   if (Bpp == 0 || !Fits(&f->store, dstOffset, dstPitch, Bpp, x, y, width, height)) {
      LogRefusal(REFUSE_FILL, "fill");
      return FALSE;
   }
   // Called once the checks have passed and before the processor writes to the store, so a refused
   // fill does not cause a sync.
   b->sync(b);
   if (width != 0 && height != 0) {
      Raster_ROPFillRect(f->store.base + dstOffset, dstPitch, Bpp, pixel, rop, x, y, width,
                         height);
   }
   MKSHostOpsPrimary *p = Prim(b);
   // An empty fill gets here too and is still passed on. With no saved slot the result is TRUE,
   // since the store has already been handled.
   return p->saved.fillRect == nullptr ||
          p->saved.fillRect(b, dstOffset, dstPitch, pixel, rop, x, y, width, height);
}

Bool
PrimCopyRect(MKSHostOpsBackend *b, uint32 srcOffset, uint32 srcPitch, uint32 srcX,
             uint32 srcY, uint32 rop, uint32 dstOffset, uint32 dstPitch, uint32 dstX,
             uint32 dstY, uint32 width, uint32 height)
{
   MKSHostOpsForwarding *f = &b->u.fwd;
   uint32 Bpp = f->bytesPerPixel;
   if (!Writable(b)) {
      return FALSE;
   }
   // Both rectangles must fit, because the source is read from the same store that the destination
   // is written to.
   if (Bpp == 0 || !Fits(&f->store, srcOffset, srcPitch, Bpp, srcX, srcY, width, height) ||
       !Fits(&f->store, dstOffset, dstPitch, Bpp, dstX, dstY, width, height)) {
      LogRefusal(REFUSE_COPY, "copy");
      return FALSE;
   }
   b->sync(b);
   if (width != 0 && height != 0) {
      uint8 *dst = f->store.base + dstOffset;
      const uint8 *src = f->store.base + srcOffset;
      if (OverlapsElsewhere(srcOffset, srcPitch, srcX, srcY, dstOffset, dstPitch, dstX, dstY,
                            width, height, Bpp)) {
         // The raster copy orders its rows for one frame buffer with one pitch: two
         // views of the store that overlap otherwise go through a copy of the source.
         std::vector<uint8> tmp((size_t)width * Bpp * height);
         // This first step is a plain copy into tightly packed rows. The rop is applied once, in
         // the second step, where the real destination pixels are combined with the saved source.
         Raster_CopyRect(tmp.data(), width * Bpp, src, srcPitch, Bpp, srcX, srcY, 0, 0,
                         width, height);
         Raster_ROPCopyRect(dst, dstPitch, tmp.data(), width * Bpp, Bpp, 0, 0, rop, dstX,
                            dstY, width, height);
      } else {
         Raster_ROPCopyRect(dst, dstPitch, src, srcPitch, Bpp, srcX, srcY, rop, dstX, dstY,
                            width, height);
      }
   }
   MKSHostOpsPrimary *p = Prim(b);
   // The children receive the original offsets and coordinates, also when the copy went through
   // the temporary buffer.
   return p->saved.copyRect == nullptr ||
          p->saved.copyRect(b, srcOffset, srcPitch, srcX, srcY, rop, dstOffset, dstPitch,
                            dstX, dstY, width, height);
}

Bool
PrimAlphaBlend(MKSHostOpsBackend *b, uint32 srcOffset, uint32 srcPitch, uint32 srcX,
               uint32 srcY, uint32 op, uint32 flags, uint32 srcAlpha, uint32 dstAlpha,
               uint32 dstOffset, uint32 dstPitch, uint32 dstX, uint32 dstY, uint32 width,
               uint32 height)
{
   MKSHostOpsForwarding *f = &b->u.fwd;
   uint32 Bpp = f->bytesPerPixel;
   if (!Writable(b)) {
      return FALSE;
   }
   // The source is premultiplied 32-bit pixels; the destination has the mode's layout.
   if (Bpp == 0 || op >= RASTER_BLEND_NUM_OPS ||
       !Fits(&f->store, srcOffset, srcPitch, 4, srcX, srcY, width, height) ||
       !Fits(&f->store, dstOffset, dstPitch, Bpp, dstX, dstY, width, height) ||
       srcPitch > 0x7FFFFFFF || dstPitch > 0x7FFFFFFF) {
      LogRefusal(REFUSE_BLEND, "blend");
      return FALSE;
   }
   b->sync(b);
   if (width != 0 && height != 0) {
      Raster_AlphaBlend(f->store.base + dstOffset, (int32)dstX, (int32)dstY, (int32)dstPitch,
                        f->store.base + srcOffset, (int32)srcX, (int32)srcY,
                        (int32)srcPitch, width, height, (int32)f->mode.depth,
                        (int32)f->mode.bpp, (int32)op, flags, srcAlpha, dstAlpha, FALSE);
   }
   MKSHostOpsPrimary *p = Prim(b);
   return p->saved.alphaBlend == nullptr ||
          p->saved.alphaBlend(b, srcOffset, srcPitch, srcX, srcY, op, flags, srcAlpha,
                              dstAlpha, dstOffset, dstPitch, dstX, dstY, width, height);
}

/* Clears the bits of columns [from, to) of one bitmap row, most significant bit first. */
void
ClearBits(uint8 *row, uint32 from, uint32 to)
{
   // For from 3 and to 5 the masks are 0x10 and 0x08, so the first byte loses the bits 0x18. With
   // from equal to to nothing changes.
   for (uint32 c = from; c < to; c++) {
      row[c / 8] &= (uint8)~(0x80u >> (c % 8));
   }
}

Bool
PrimDrawImage(MKSHostOpsBackend *b, uint8 *pixels, uint32 pitch, uint32 depth, uint32 bpp,
              uint32 x, uint32 y, uint32 width, uint32 height, uint32 clipX, uint32 clipY,
              uint32 clipWidth, uint32 clipHeight, const uint32 *palette,
              uint32 paletteSize)
{
   MKSHostOpsForwarding *f = &b->u.fwd;
   MKSHostOpsPrimary *p = Prim(b);
   uint32 Bpp = f->bytesPerPixel;
   // Intersects the image with the clip in 64 bits, so that x + width cannot wrap. Without a
   // common area the drawing is skipped, but the call still goes on to the saved slot.
   uint64 l = std::max<uint64>(x, clipX), t = std::max<uint64>(y, clipY);
   uint64 r = std::min<uint64>((uint64)x + width, (uint64)clipX + clipWidth);
   uint64 bt = std::min<uint64>((uint64)y + height, (uint64)clipY + clipHeight);
   if (l < r && t < bt) {
      uint32 cw = (uint32)(r - l), ch = (uint32)(bt - t);
      uint32 offset = f->mode.fbOffset, dpitch = f->mode.bytesPerLine;
      if (!Writable(b)) {
         return FALSE;
      }
      // A bitmap of depth 1 needs two palette entries, and its full unclipped width must fit as
      // well, because the expansion below works on whole rows starting at x.
      if (Bpp == 0 || pixels == nullptr || r > 0xFFFFFFFFull || bt > 0xFFFFFFFFull ||
          !Fits(&f->store, offset, dpitch, Bpp, (uint32)l, (uint32)t, cw, ch) ||
          (depth == 1 && (palette == nullptr || paletteSize < 2 ||
                          !Fits(&f->store, offset, dpitch, Bpp, x, (uint32)t, width, ch)))) {
         LogRefusal(REFUSE_IMAGE, "image");
         return FALSE;
      }
      uint8 *dst = f->store.base + offset;
      b->sync(b);
      if (depth == 1) {
         // palette[0] is the color behind the clear bits. The value 0xFFFFFFFF skips the fill, so
         // the pixels there keep what the store already holds.
         if (palette[0] != 0xFFFFFFFFu) {
            Raster_ROPFillRect(dst, dpitch, Bpp, palette[0], RASTER_ROP_COPY, (uint32)l,
                               (uint32)t, cw, ch);
         }
         uint8 *firstRow = pixels + (t - y) * pitch;
         // The expansion has no column clip, so clipped columns are made transparent by clearing
         // their bits in the caller's own bitmap. With x 10, width 16 and a clip from 12 to 20,
         // columns 0 to 1 and 10 to 15 are cleared. The saved slot later receives the bitmap in
         // this state.
         if (l > x || r < (uint64)x + width) {
            for (uint32 row = 0; row < ch; row++) {
               uint8 *bits = firstRow + (uint64)row * pitch;
               ClearBits(bits, 0, (uint32)(l - x));
               ClearBits(bits, (uint32)(r - x), width);
            }
         }
         Raster_ExpandMonoBitmapTransparent(firstRow, pitch,
                                            dst + t * dpitch + (uint64)x * Bpp, dpitch, Bpp,
                                            width, ch, palette[1]);
      } else if (depth == f->mode.depth && bpp == f->mode.bpp) {
         Raster_CopyRect(dst, dpitch, pixels, pitch, Bpp, (uint32)(l - x), (uint32)(t - y),
                         (uint32)l, (uint32)t, cw, ch);
      } else {
         int32 srcDepth = Raster_ConversionDepth(depth, bpp);
         int32 dstDepth = Raster_ConversionDepth(f->mode.depth, f->mode.bpp);
         // A negative depth means that there is no conversion for the format. Nothing has been
         // written yet, so the image can still be refused.
         if (srcDepth < 0 || dstDepth < 0) {
            LogRefusal(REFUSE_IMAGE, "image");
            return FALSE;
         }
         // Sizes up to 256 are taken as a color map, which also keeps the memcpy within pal.
         // Entries beyond paletteSize stay 0, and a larger size is treated as an image without a
         // color map.
         Bool cmapped = paletteSize <= 256;
         uint32 pal[256] = {0};
         if (cmapped && palette != nullptr) {
            memcpy(pal, palette, paletteSize * sizeof(uint32));
         }
         Raster_ConvertPixels(dst, dpitch, dstDepth, pixels, pitch, srcDepth, cmapped, pal,
                              (uint32)(l - x), (uint32)(t - y), (uint32)l, (uint32)t, cw,
                              ch);
      }
   }
   return p->saved.drawImage == nullptr ||
          p->saved.drawImage(b, pixels, pitch, depth, bpp, x, y, width, height, clipX,
                             clipY, clipWidth, clipHeight, palette, paletteSize);
}

// Returns nothing, so a refusal shows up just in the log, and PrimDrawMonoBitmap goes on to the
// children either way.
void
PrimDrawMonoArea(MKSHostOpsBackend *b, uint32 srcX, uint32 srcY, uint32 dstX, uint32 dstY,
                 uint32 width, uint32 height, uint32 fg, uint32 bg)
{
   MKSHostOpsForwarding *f = &b->u.fwd;
   uint32 Bpp = f->bytesPerPixel;
   // Bitmap rows are padded to whole bytes: a monoWidth of 33 gives (33 + 7) / 8 = 5.
   uint64 bmPitch = (f->monoWidth + 7ull) / 8;
   if (width == 0 || height == 0) {
      return;
   }
   if (!Writable(b)) {
      return;
   }
   // The source must lie inside the kept bitmap as well as the destination inside the store.
   // Columns are checked in bytes: with a row of 5 bytes, srcX 8 and width 20 need 1 + 3 = 4,
   // which fits.
   if (f->monoBits == nullptr || Bpp == 0 || (uint64)srcY + height > f->monoHeight ||
       srcX / 8 + (width + 7ull) / 8 > bmPitch ||
       !Fits(&f->store, f->mode.fbOffset, f->mode.bytesPerLine, Bpp, dstX, dstY, width,
             height)) {
      LogRefusal(REFUSE_MONO, "mono bitmap");
      return;
   }
   b->sync(b);
   Raster_ExpandMonoBitmap(f->monoBits + srcY * bmPitch + srcX / 8, (uint32)bmPitch,
                           f->store.base + f->mode.fbOffset +
                              (uint64)dstY * f->mode.bytesPerLine + (uint64)dstX * Bpp,
                           f->mode.bytesPerLine, Bpp, width, height, fg, bg);
}

/*
 * The store is the guest's frame buffer: the bitmap goes into it whatever the children
 * do, as fills and copies do. Passed on with the hook out of the way, so that children
 * that cannot draw it are sent an update of what is already in the store.
 */
Bool
PrimDrawMonoBitmap(MKSHostOpsBackend *b, uint32 srcX, uint32 srcY, uint32 dstX,
                   uint32 dstY, uint32 width, uint32 height, uint32 fg, uint32 bg)
{
   MKSHostOpsPrimary *p = Prim(b);
   PrimDrawMonoArea(b, srcX, srcY, dstX, dstY, width, height, fg, bg);
   // The slot is saved as found and put back after the call, so whatever hook was installed stays
   // in force for later drawings. A new return between these lines would leave it null.
   auto hook = b->u.fwd.drawMonoArea;
   b->u.fwd.drawMonoArea = nullptr;
   Bool handled = p->saved.drawMonoBitmap == nullptr ||
                  p->saved.drawMonoBitmap(b, srcX, srcY, dstX, dstY, width, height, fg, bg);
   b->u.fwd.drawMonoArea = hook;
   return handled;
}

// Gives out the saved slots, through which a caller reaches the forwarding without drawing into
// the store. The cast needs p->saved to begin with the same layout as MKSHostOpsOps.
const MKSHostOpsOps *
PrimGetOverlayOps(MKSHostOpsBackend *b)
{
   return reinterpret_cast<const MKSHostOpsOps *>(&Prim(b)->saved);
}

// The frame describes the live store: pixels points into it and is not a copy, so it must not be
// used after the store is replaced or freed.
MKSHostOpsFrame
PrimGetFrame(MKSHostOpsBackend *b)
{
   MKSHostOpsForwarding *f = &b->u.fwd;
   MKSHostOpsFrame frame;
   memset(&frame, 0, sizeof frame);
   frame.width = f->mode.width;
   frame.height = f->mode.height;
   frame.depth = f->mode.depth;
   frame.bpp = f->mode.bpp;
   frame.bytesPerLine = f->mode.bytesPerLine;
   if (f->mode.kind == MKS_MODE_KIND_COLORMAPPED) {
      frame.numColors = f->paletteCount;
      for (uint32 i = 0; i < f->paletteCount; i++) {
         const MKSHostOpsColor &c = f->palette[i];
         // Packs the low byte of each component with blue lowest: red 0x12, green 0x34 and blue
         // 0x56 become 0x123456.
         frame.palette[i] = (uint32)(c.blue & 0xFF) | (uint32)(c.green & 0xFF) << 8 |
                            (uint32)(c.red & 0xFF) << 16;
      }
   } else {
      // Without a color map the same fields carry the channel masks: red in numColors, blue and
      // green in the first two palette entries. Readers have to know the mode's kind before they
      // take numColors as a count.
      frame.numColors = f->mode.redMask;
      frame.palette[0] = f->mode.blueMask;
      frame.palette[1] = f->mode.greenMask;
   }
   // Stays null without a store, rather than becoming a bare offset.
   frame.pixels = f->store.base != nullptr ? f->store.base + f->mode.fbOffset : nullptr;
   return frame;
}

}  // namespace

// Tries shared memory when it is enabled and falls back to anonymous memory. shmId stays -1 unless
// the memory really is shared, so it also tells the two apart. On failure just shmId and flags
// have been set, so callers zero the structure beforehand.
Bool
MKSHostOpsAllocStore(uint32 size, MKSHostOpsBackingStore *store)
{
   store->shmId = -1;
   store->flags = 0;
   XCanvasMemory *mem = nullptr;
   if (XCanvas_UseSharedMemory()) {
      mem = XCanvas_AllocMemory(3, "SVGAFB", size);
      if (mem == nullptr) {
         Log("MKSHostOps SHM Backing store failed, falling back\n");
      }
   }
   if (mem == nullptr) {
      mem = XCanvas_AllocMemory(1, "SVGAFB", size);
   }
   if (mem == nullptr) {
      // Saved at once, because the calls that build the message could change errno.
      int e = errno;
      Msg_Append(MSGID(mks.allocFBFailed)
                 "Could not create backing store for guest VRAM (error %d: %s).\n",
                 e, Err_Errno2String(e));
      return FALSE;
   }
   // The allocation record is kept beside the address, since XCanvas_FreeMemory takes the record
   // and not the bare pointer.
   store->segment = mem;
   store->size = size;
   store->base = mem->addr;
   if (mem->kind == 3) {
      store->shmId = mem->shmId;
   }
   return TRUE;
}

void
MKSHostOpsFreeStore(MKSHostOpsBackingStore *store)
{
   PrimaryHostOpsImpl_FreeStore(store);
}

Bool
MKSHostOps_ConstructPrimary(MKSHostOpsPrimary *p, uint32 size)
{
   MKSHostOpsBackend *b = &p->base;
   PrimaryHostOpsImpl_Init(b);
   // Must happen after the init and before the hooks go in, or a hook would find itself in
   // p->saved and call itself without end. It copies the slots at the start of the record; the
   // three in u.fwd lie outside that range and are saved one by one.
   memcpy(&p->saved, b, sizeof(MKSHostOpsOps));
   p->saved.setBackingStore = b->u.fwd.setBackingStore;
   p->saved.getOverlayOps = b->u.fwd.getOverlayOps;
   p->saved.getFrame = b->u.fwd.getFrame;
   b->destroy = PrimDestroy;
   b->fillRect = PrimFillRect;
   b->copyRect = PrimCopyRect;
   b->drawImage = PrimDrawImage;
   b->alphaBlend = PrimAlphaBlend;
   b->drawMonoBitmap = PrimDrawMonoBitmap;
   b->u.fwd.getOverlayOps = PrimGetOverlayOps;
   b->u.fwd.getFrame = PrimGetFrame;
   b->u.fwd.drawMonoArea = PrimDrawMonoArea;
   MKSHostOpsBackingStore store;
   memset(&store, 0, sizeof store);
   // On failure the record keeps its hooks but has no store; MKSHostOps_AllocPrimary then frees
   // it.
   if (!MKSHostOpsAllocStore(size, &store)) {
      return FALSE;
   }
   b->u.fwd.setBackingStore(b, &store);
   return TRUE;
}

MKSHostOpsBackend *
MKSHostOps_AllocPrimary(uint32 size)
{
   // Zeroed memory, so that fields which the construction leaves alone start out as null or 0.
   auto *p = static_cast<MKSHostOpsPrimary *>(calloc(1, sizeof(MKSHostOpsPrimary)));
   if (p == nullptr) {
      return nullptr;
   }
   if (!MKSHostOps_ConstructPrimary(p, size)) {
      free(p);
      return nullptr;
   }
   return &p->base;
}

// Exchanges the store under a running primary. When it returns FALSE the store still belongs to
// the caller, as MKSHostOps_ResizeSharedFB relies on.
Bool
MKSHostOps_SetSharedFB(const MKSHostOpsBackingStore *store)
{
   if (!MKS_IsRemote()) {
      NOT_IMPLEMENTED();
   }
   MKSHostOpsBackend *primary = MKSHostOps_GetPrimary();
   if (primary == nullptr) {
      return FALSE;
   }
   MKSModeInfo mode;
   MKSHostOps_GetMode(&mode);
   // The new store must hold the current frame before it replaces the old one. A 1024x768 mode
   // with 4096 bytes per line and offset 0 needs 3145728 bytes.
   uint64 need = (uint64)mode.fbOffset + (uint64)mode.bytesPerLine * mode.height;
   if (store->base == nullptr || store->size < need) {
      Log("MKSHostOps_SetSharedFB: a store of %u bytes cannot hold the %ux%u frame "
          "(%llu bytes); kept the current one\n", store->size, mode.width, mode.height,
          (unsigned long long)need);
      return FALSE;
   }
   primary->u.fwd.setBackingStore(primary, store);
   // The unchanged mode is set again after the exchange, so that it is applied with the new store
   // in place.
   primary->setMode(primary, &mode);
   return TRUE;
}

Bool
MKSHostOps_ResizeSharedFB(void)
{
   if (!MKS_IsRemote()) {
      NOT_IMPLEMENTED();
   }
   MKSHostOpsBackingStore store;
   memset(&store, 0, sizeof store);
   if (!MKSHostOpsAllocStore(MKS_GetVideoMemSize(), &store)) {
      return FALSE;
   }
   // Until this call succeeds the new store belongs to this function, so a refusal frees it here.
   // After success the primary uses it and it must not be freed.
   if (!MKSHostOps_SetSharedFB(&store)) {
      MKSHostOpsFreeStore(&store);
      return FALSE;
   }
   return TRUE;
}
