/*
 * Guest surface formats, image sizes and guest-memory ranges.
 */
#include "svga3d_surface.h"

#include <stdlib.h>

#include <algorithm>

#include "svga3d_int.h"
#include "svga3d_util.h"

namespace {

// The last eight arguments are the channel widths and then the channel shifts, both in blue,
// green, red, alpha order.
#define ROW(flags, bw, bh, bd, bytes, bits, b0, b1, b2, b3, s0, s1, s2, s3) \
   {flags, bw, bh, bd, bytes, bits, {b0, b1, b2, b3}, {s0, s1, s2, s3}}

// Indexed directly by the guest's format number, so a row inserted in the middle would change the
// meaning of each later number. R5G6B5 is row 3: 2 bytes, with blue in bits 0 to 4, green in 5 to
// 10 and red in 11 to 15. Row 0 has zero bytes per block, which the size check and the mapping
// below use to refuse invalid formats.
const Svga3dFormatDesc kFormats[SVGA3D_NUM_FORMATS] = {
   ROW(0x00, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),           /* INVALID */
   ROW(0x07, 1, 1, 1, 4, 24, 8, 8, 8, 0, 0, 8, 16, 24),        /* X8R8G8B8 */
   ROW(0x0F, 1, 1, 1, 4, 32, 8, 8, 8, 8, 0, 8, 16, 24),        /* A8R8G8B8 */
   ROW(0x07, 1, 1, 1, 2, 16, 5, 6, 5, 0, 0, 5, 11, 0),         /* R5G6B5 */
   ROW(0x07, 1, 1, 1, 2, 15, 5, 5, 5, 0, 0, 5, 10, 0),         /* X1R5G5B5 */
   ROW(0x0F, 1, 1, 1, 2, 16, 5, 5, 5, 1, 0, 5, 10, 15),        /* A1R5G5B5 */
   ROW(0x0F, 1, 1, 1, 2, 16, 4, 4, 4, 4, 0, 4, 8, 12),         /* A4R4G4B4 */
   ROW(0x04, 1, 1, 1, 4, 32, 0, 0, 32, 0, 0, 0, 0, 0),         /* Z_D32 */
   ROW(0x04, 1, 1, 1, 2, 16, 0, 0, 16, 0, 0, 0, 0, 0),         /* Z_D16 */
   ROW(0x06, 1, 1, 1, 4, 32, 0, 8, 24, 0, 0, 24, 0, 0),        /* Z_D24S8 */
   ROW(0x06, 1, 1, 1, 2, 16, 0, 1, 15, 0, 0, 15, 0, 0),        /* Z_D15S1 */
   ROW(0x04, 1, 1, 1, 1, 8, 0, 0, 8, 0, 0, 0, 0, 0),           /* LUMINANCE8 */
   ROW(0x0C, 1, 1, 1, 1, 8, 0, 0, 4, 4, 0, 0, 0, 4),           /* LUMINANCE4_ALPHA4 */
   ROW(0x04, 1, 1, 1, 2, 16, 0, 0, 16, 0, 0, 0, 0, 0),         /* LUMINANCE16 */
   ROW(0x0C, 1, 1, 1, 2, 16, 0, 0, 8, 8, 0, 0, 0, 8),          /* LUMINANCE8_ALPHA8 */
   ROW(0x20, 4, 4, 1, 8, 64, 0, 0, 64, 0, 0, 0, 0, 0),         /* DXT1 */
   ROW(0x20, 4, 4, 1, 16, 128, 0, 0, 128, 0, 0, 0, 0, 0),      /* DXT2 */
   ROW(0x20, 4, 4, 1, 16, 128, 0, 0, 128, 0, 0, 0, 0, 0),      /* DXT3 */
   ROW(0x20, 4, 4, 1, 16, 128, 0, 0, 128, 0, 0, 0, 0, 0),      /* DXT4 */
   ROW(0x20, 4, 4, 1, 16, 128, 0, 0, 128, 0, 0, 0, 0, 0),      /* DXT5 */
   ROW(0x03, 1, 1, 1, 2, 16, 0, 0, 8, 8, 0, 0, 0, 8),          /* BUMPU8V8 */
   ROW(0x07, 1, 1, 1, 2, 16, 5, 5, 6, 0, 11, 6, 0, 0),         /* BUMPL6V5U5 */
   ROW(0x07, 1, 1, 1, 4, 32, 8, 8, 8, 0, 16, 8, 0, 0),         /* BUMPX8L8V8U8 */
   ROW(0x07, 1, 1, 1, 3, 24, 8, 8, 8, 0, 16, 8, 0, 0),         /* BUMPL8V8U8 */
   ROW(0x4F, 1, 1, 1, 8, 64, 16, 16, 16, 16, 32, 16, 0, 48),   /* ARGB_S10E5 */
   ROW(0x4F, 1, 1, 1, 16, 128, 32, 32, 32, 32, 64, 32, 0, 96), /* ARGB_S23E8 */
   ROW(0x0F, 1, 1, 1, 4, 32, 10, 10, 10, 2, 0, 10, 20, 30),    /* A2R10G10B10 */
   ROW(0x03, 1, 1, 1, 2, 16, 8, 8, 0, 0, 8, 0, 0, 0),          /* V8U8 */
   ROW(0x0F, 1, 1, 1, 4, 32, 8, 8, 8, 8, 24, 16, 8, 0),        /* Q8W8V8L8 */
   ROW(0x03, 1, 1, 1, 2, 16, 8, 8, 0, 0, 8, 0, 0, 0),          /* CxV8U8 */
   ROW(0x07, 1, 1, 1, 4, 24, 8, 8, 8, 0, 16, 8, 0, 0),         /* X8L8V8U8 */
   ROW(0x0F, 1, 1, 1, 4, 32, 10, 10, 10, 2, 0, 10, 20, 30),    /* A2W10V10U10 */
   ROW(0x08, 1, 1, 1, 1, 8, 0, 0, 0, 8, 0, 0, 0, 0),           /* ALPHA8 */
   ROW(0x44, 1, 1, 1, 2, 16, 0, 0, 16, 0, 0, 0, 0, 0),         /* R_S10E5 */
   ROW(0x44, 1, 1, 1, 4, 32, 0, 0, 32, 0, 0, 0, 0, 0),         /* R_S23E8 */
   ROW(0x46, 1, 1, 1, 4, 32, 0, 16, 16, 0, 0, 16, 0, 0),       /* RG_S10E5 */
   ROW(0x46, 1, 1, 1, 8, 64, 0, 32, 32, 0, 0, 32, 0, 0),       /* RG_S23E8 */
   ROW(0x10, 1, 1, 1, 1, 8, 0, 0, 8, 0, 0, 0, 0, 0),           /* BUFFER */
   ROW(0x06, 1, 1, 1, 4, 32, 0, 0, 24, 0, 0, 24, 0, 0),        /* Z_D24X8 */
};

// Must stay in the same order as kFormats, since both tables are indexed by the same number.
const char *const kFormatNames[SVGA3D_NUM_FORMATS] = {
   "INVALID", "X8R8G8B8", "A8R8G8B8", "R5G6B5", "X1R5G5B5", "A1R5G5B5", "A4R4G4B4",
   "Z_D32", "Z_D16", "Z_D24S8", "Z_D15S1", "LUMINANCE8", "LUMINANCE4_ALPHA4",
   "LUMINANCE16", "LUMINANCE8_ALPHA8", "DXT1", "DXT2", "DXT3", "DXT4", "DXT5", "BUMPU8V8",
   "BUMPL6V5U5", "BUMPX8L8V8U8", "BUMPL8V8U8", "ARGB_S10E5", "ARGB_S23E8", "A2R10G10B10",
   "V8U8", "Q8W8V8L8", "CxV8U8", "X8L8V8U8", "A2W10V10U10", "ALPHA8", "R_S10E5",
   "R_S23E8", "RG_S10E5", "RG_S23E8", "BUFFER", "Z_D24X8",
};

struct DepthRow {
   uint32 depth;
   Svga3dFormatDesc desc;
};

// Depths 32 and 24 both carry 24 colour bits and differ in the bytes per pixel, 4 against 3. Depth
// 8 is a packed layout with 3 bits of blue at the bottom, then 3 of green and 2 of red.
const DepthRow kDepths[] = {
   {32, ROW(0x07, 1, 1, 1, 4, 24, 8, 8, 8, 0, 0, 8, 16, 0)},
   {24, ROW(0x07, 1, 1, 1, 3, 24, 8, 8, 8, 0, 0, 8, 16, 0)},
   {16, ROW(0x07, 1, 1, 1, 2, 16, 5, 6, 5, 0, 0, 5, 11, 0)},
   {15, ROW(0x07, 1, 1, 1, 2, 15, 5, 5, 5, 0, 0, 5, 10, 0)},
   {8, ROW(0x07, 1, 1, 1, 1, 8, 3, 3, 2, 0, 0, 3, 6, 0)},
   {6, ROW(0x07, 1, 1, 1, 1, 6, 2, 2, 2, 0, 0, 2, 4, 0)},
   {3, ROW(0x07, 1, 1, 1, 1, 3, 1, 1, 1, 0, 0, 1, 2, 0)},
};

#undef ROW

const uint64 kMaxImageBytes = 0x10000000;

uint64
CeilDiv(uint64 a, uint64 b)
{
   // b must not be zero. The callers pass 32-bit values widened to 64 bits, so the sum cannot
   // wrap; 5 pixels in blocks of 4 give (5 + 3) / 4 = 2 blocks.
   return (a + b - 1) / b;
}

} // namespace


extern "C" {

const Svga3dFormatDesc *
Svga3dSurface_GetFormatDesc(uint32 format)
{
   return &kFormats[format < SVGA3D_NUM_FORMATS ? format : 0];
}


const char *
Svga3dSurface_GetFormatName(uint32 format)
{
   return kFormatNames[format < SVGA3D_NUM_FORMATS ? format : 0];
}


const Svga3dFormatDesc *
Svga3dSurface_DescForDepth(uint32 depth)
{
   for (const DepthRow &r : kDepths) {
      if (r.depth == depth) {
         return &r.desc;
      }
   }
   return nullptr;
}


Bool
Svga3dSurface_ImageSizeValid(const Svga3dFormatDesc *desc, const Svga3dExtent *extent,
                             uint32 pitch)
{
   // A zero let through here could become a divisor further down.
   if (extent->width == 0 || extent->height == 0 || extent->depth == 0 ||
       desc->bytesPerBlock == 0) {
      return FALSE;
   }
   uint64 pitch64 = pitch;
   if (pitch == 0) {
      uint64 blocksWide = CeilDiv(extent->width, desc->blockWidth);
      if (kMaxImageBytes / desc->bytesPerBlock / blocksWide == 0) {
         return FALSE;
      }
      pitch64 = blocksWide * desc->bytesPerBlock;
   }
   // Dividing the limit step by step leaves a non-zero result exactly when the product fits,
   // without forming a product that could overflow. For 8192 x 8192 pixels of 4 bytes the pitch is
   // 32768: 0x10000000 / 32768 = 8192, then 8192 / 8192 = 1, which passes; a height of 8193 gives
   // 0 and fails.
   return kMaxImageBytes / pitch64 / CeilDiv(extent->height, desc->blockHeight) /
             CeilDiv(extent->depth, desc->blockDepth) != 0;
}


uint8 *
Svga3dSurface_AllocImage(const Svga3dFormatDesc *desc, const Svga3dExtent *extent,
                         Svga3dHostImage *out)
{
   uint64 pitch = CeilDiv(extent->width, desc->blockWidth) * desc->bytesPerBlock;
   uint64 bytes = pitch * CeilDiv(extent->height, desc->blockHeight) *
                  CeilDiv(extent->depth, desc->blockDepth);
   out->desc = desc;
   // Only the pointer is kept, so the caller's extent has to outlive the image.
   out->extent = extent;
   out->pitch = static_cast<uint32>(pitch);
   // A pitch too large for the 32-bit field counts as a failure, and an empty image still asks for
   // one byte, so that NULL means failure and nothing else. The buffer is not cleared.
   out->data = pitch > UINT32_MAX ? nullptr
                                  : static_cast<uint8 *>(malloc(bytes != 0 ? bytes : 1));
   return out->data;
}


__attribute__((weak)) void *
MKSRole_MapGuestMemory(const Svga3dGuestImageRef *, uint64, int)
{
   return nullptr;
}


// Finds the furthest byte that a region reaches and maps from the start of the guest image up to
// it. In the regions, the guest image is the source side and the surface image the destination
// side.
void *
Svga3dSurface_MapGuestRange(const Svga3dFormatDesc *desc, const Svga3dExtent *extent,
                            uint32 count, const Svga3dCopyRegion *regions,
                            const Svga3dGuestImageRef *guestImage, uint32 transferType,
                            uint64 *lengthOut)
{
   if (lengthOut != nullptr) {
      *lengthOut = 0;
   }
   int access;
   if (transferType == SVGA3D_TRANSFER_UPLOAD) {
      access = 1;
   } else if (transferType == SVGA3D_TRANSFER_DOWNLOAD) {
      access = 2;
   } else {
      return nullptr;
   }
   if (count == 0 || desc->bytesPerBlock == 0) {
      return nullptr;
   }
   Svga3dExtent srcExtent;
   Svga3dUtil_RegionExtents(count, regions, &srcExtent, nullptr);
   // The extents tested are those of the unclipped regions, so one region with an oversized source
   // fails the whole call even if clipping to the surface would have made it small.
   if (!Svga3dSurface_ImageSizeValid(desc, &srcExtent, guestImage->pitch)) {
      return nullptr;
   }
   uint64 pitch = guestImage->pitch;
   if (pitch == 0) {
      // Packed rows are as wide as the surface, or wider if a region reaches further: a surface
      // width of 64 and a region ending at 100 give 100 * 4 = 400 bytes at 4 bytes per pixel.
      pitch = CeilDiv(std::max(srcExtent.width, extent->width), desc->blockWidth) *
              desc->bytesPerBlock;
   }
   /*
    * The walk over the rows and the transfer both place guest slices as many block rows
    * apart as the surface image has, which for a box with z > 0 reaches further than
    * the regions' own extent: the mapping covers exactly what they touch.
    */
   uint64 rowsPerSlice = CeilDiv(extent->height, desc->blockHeight);
   uint64 end = 0;
   for (uint32 i = 0; i < count; i++) {
      Svga3dCopyRegion clipped, b;
      // The guest image has no extent of its own, so only the surface side limits the region.
      if (!Svga3dUtil_ClipRegion(nullptr, extent, &regions[i], &clipped)) {
         continue;
      }
      Svga3dUtilImageBlockBox(desc, extent, &clipped, &b);
      if (b.w == 0 || b.h == 0 || b.d == 0) {
         continue;
      }
      // The last row counts only up to the right edge of the box, not for a whole pitch. With srcy
      // 2, h 3, srcz 1, d 1 and 16 rows per slice, lastRow is 4 + 16 = 20; at pitch 256 and a row
      // of 256 bytes the region ends at 20 * 256 + 256 = 5376.
      uint64 lastRow = (uint64)b.srcy + b.h - 1 + ((uint64)b.srcz + b.d - 1) * rowsPerSlice;
      uint64 regionEnd = lastRow * pitch + ((uint64)b.srcx + b.w) * desc->bytesPerBlock;
      // lastRow is tested by itself because a huge one could wrap the product with the pitch and
      // make regionEnd look small.
      if (lastRow > kMaxImageBytes || regionEnd > kMaxImageBytes) {
         return nullptr;
      }
      end = std::max(end, regionEnd);
   }
   if (end == 0) {
      return nullptr;
   }
   // The length is stored before the mapping is tried, so it can be non-zero although the result
   // is NULL.
   if (lengthOut != nullptr) {
      *lengthOut = end;
   }
   return MKSRole_MapGuestMemory(guestImage, end, access);
}

} // extern "C"
