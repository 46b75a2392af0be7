// Guest DMA boxes through the 3D layer's box arithmetic: random formats, extents,
// pitches and region lists are clipped, split into blocks and measured; then the
// transfers and the row walk touch guest memory of exactly the mapped length, the way
// the GL calls and the DMA copies would.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "svga3d_surface.h"
#include "svga3d_util.h"

namespace {

uint8 *gGuest;
uint64 gGuestLength;

struct Reader {
   const uint8 *p;
   size_t n;
   uint32 U32()
   {
      uint32 v = 0;
      size_t k = n < 4 ? n : 4;
      memcpy(&v, p, k);
      p += k;
      n -= k;
      return v;
   }
   // Mostly small numbers, now and then a hostile one.
   uint32 Coord()
   {
      uint32 v = U32();
      return (v & 0xF0000000) == 0xF0000000 ? v : v % 80;
   }
};

void
Touch(const uint8 *p, uint64 len, uint8 *sink)
{
   for (uint64 i = 0; i < len; i++) {
      *sink ^= p[i];
   }
}

} // namespace

extern "C" void *
MKSRole_MapGuestMemory(const Svga3dGuestImageRef *, uint64 length, int)
{
   if (length > (8u << 20)) {
      return nullptr;
   }
   gGuestLength = length;
   gGuest = static_cast<uint8 *>(malloc(length));
   if (gGuest != nullptr) {
      memset(gGuest, 0x11, length);
   }
   return gGuest;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Reader in = {data, size};
   uint32 format = in.U32() % 41;
   const Svga3dFormatDesc *desc = Svga3dSurface_GetFormatDesc(format);
   Svga3dExtent image = {in.U32() % 64 + 1, in.U32() % 64 + 1, in.U32() % 4 + 1};
   uint32 pitchSel = in.U32();
   uint32 packed = ((image.width + desc->blockWidth - 1) / desc->blockWidth) * desc->bytesPerBlock;
   uint32 pitch = pitchSel % 3 == 0 ? 0 : pitchSel % 3 == 1 ? packed : (pitchSel >> 2) % 4096;
   uint32 flags = in.U32() & 1;
   uint32 count = in.U32() % 5;
   std::vector<Svga3dCopyRegion> regions(count);
   for (auto &r : regions) {
      r = {in.Coord(), in.Coord(), in.Coord() % 5, in.Coord(), in.Coord(), in.Coord() % 5,
           in.Coord(), in.Coord(), in.Coord() % 5};
   }
   uint32 direction = in.U32() % 2 + 1;

   Svga3dGuestImageRef ref = {1, 0, pitch};
   uint64 length = 0;
   gGuest = nullptr;
   void *mapped = Svga3dSurface_MapGuestRange(desc, &image, count, regions.data(), &ref,
                                              direction, &length);
   if (mapped == nullptr) {
      free(gGuest);
      return 0;
   }
   uint8 sink = 0;

   // The row walk of a DMA through host memory.
   Svga3dHostImage surface;
   if (Svga3dSurface_AllocImage(desc, &image, &surface) == nullptr) {
      free(gGuest);
      return 0;
   }
   uint64 surfaceBytes = (uint64)surface.pitch *
                         ((image.height + desc->blockHeight - 1) / desc->blockHeight) *
                         ((image.depth + desc->blockDepth - 1) / desc->blockDepth);
   memset(surface.data, 0x22, surfaceBytes);
   Svga3dRowIterator it = {};
   it.guest = &ref;
   it.desc = desc;
   it.extent = &image;
   it.numRegions = count;
   it.regions = regions.data();
   for (int rows = 0; rows < 100000 && Svga3dUtil_NextRow(&it); rows++) {
      if (it.guestOffset + it.rowBytes > length ||
          it.imageOffset + it.rowBytes > surfaceBytes) {
         abort();  // the mapping or the image is shorter than the walk
      }
      memcpy(surface.data + it.imageOffset, gGuest + it.guestOffset, it.rowBytes);
   }

   // Box transfers as the GL utilities run them.
   for (const auto &r : regions) {
      Svga3dTransfer t = {};
      if (!Svga3dUtil_ClipRegion(nullptr, &image, &r, &t.region)) {
         continue;
      }
      t.flags = flags;
      t.direction = direction;
      t.guest = {desc, &image, pitch, gGuest};
      Svga3dUtil_BeginTransfer(&t);
      if (!(desc->flags & SVGA3D_FMT_COMPRESSED) && t.host.data != nullptr &&
          desc->bytesPerBlock != 0) {
         // One 2D image of aligned.w x aligned.h pixels, rows host.pitch apart.
         for (uint32 y = 0; y < t.aligned.h; y++) {
            uint8 *row = t.host.data + (uint64)y * t.host.pitch;
            if (direction == SVGA3D_TRANSFER_UPLOAD) {
               Touch(row, (uint64)t.aligned.w * desc->bytesPerBlock, &sink);
            } else {
               memset(row, 0x33, (uint64)t.aligned.w * desc->bytesPerBlock);
            }
         }
      }
      Svga3dUtil_EndTransfer(&t);
   }

   // A copy with conversion between the guest image and the surface.
   Svga3dHostImage guestImage = {desc, &image, pitch != 0 ? pitch : packed, gGuest};
   const Svga3dFormatDesc *other = Svga3dSurface_GetFormatDesc(format ^ 1);
   Svga3dHostImage converted;
   if (pitch != 0 && Svga3dSurface_AllocImage(other, &image, &converted) != nullptr) {
      // Only whole-image regions reach here within the mapped guest memory: clip to it.
      std::vector<Svga3dCopyRegion> fit;
      for (const auto &r : regions) {
         Svga3dCopyRegion c;
         if (Svga3dUtil_ClipRegion(&image, &image, &r, &c) && c.srcz == 0 && c.d == 1 &&
             (uint64)(c.srcy + c.h - 1) * pitch + (uint64)(c.srcx + c.w) * desc->bytesPerBlock <= length &&
             desc->blockWidth == 1 && desc->blockHeight == 1) {
            fit.push_back(c);
         }
      }
      Svga3dUtil_CopyImage(&guestImage, &converted, fit.size(), fit.data());
      free(converted.data);
   }
   free(surface.data);
   free(gGuest);
   gGuest = nullptr;
   (void)sink;
   return 0;
}
