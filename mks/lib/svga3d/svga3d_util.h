/*
 * Box arithmetic on guest 3D regions: whole-block boxes, clips, extents, image copies
 * with per-pixel conversion, box transfers between guest memory and a host GL image, and
 * the row walk of a region list. Regions are guest input: every sum is taken in 64 bits.
 * A transfer's shadow buffer is owned by the transfer until Svga3dUtil_EndTransfer.
 */
#ifndef SVGA3D_UTIL_H
#define SVGA3D_UTIL_H

#include "svga3d_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* blockDims: (blockWidth, blockHeight, blockDepth). */
void Svga3dUtil_BlockBox(const uint32 blockDims[3], const Svga3dCopyRegion *region,
                         Svga3dCopyRegion *out);
/* Per-axis maxima of source and destination ends (saturated at 0xFFFFFFFF). */
void Svga3dUtil_RegionExtents(uint32 count, const Svga3dCopyRegion *regions,
                              Svga3dExtent *srcOut, Svga3dExtent *dstOut);
Bool Svga3dUtil_ClipBox(const Svga3dExtent *extent, const Svga3dImageBox *box,
                        Svga3dImageBox *out);
/* Either extent may be NULL: no limit on that side. */
Bool Svga3dUtil_ClipRegion(const Svga3dExtent *srcExtent, const Svga3dExtent *dstExtent,
                           const Svga3dCopyRegion *region, Svga3dCopyRegion *out);
/* Clips both boxes of a stretch; where one was shortened the other is shortened in
 * proportion, so the two keep their ratio as far as whole pixels allow. */
Bool Svga3dUtil_ClipStretch(const Svga3dExtent *srcExtent, const Svga3dExtent *dstExtent,
                            const Svga3dImageBox *srcBox, const Svga3dImageBox *dstBox,
                            Svga3dImageBox *srcOut, Svga3dImageBox *dstOut);

void Svga3dUtil_CopyImage(const Svga3dHostImage *src, const Svga3dHostImage *dst,
                          uint32 count, const Svga3dCopyRegion *regions);

#define SVGA3D_TRANSFER_SHADOW 0x1
#define SVGA3D_TRANSFER_UPLOAD 1    /* guest to host */
#define SVGA3D_TRANSFER_DOWNLOAD 2  /* host to guest */

typedef struct Svga3dTransfer {
   uint32 flags;
   uint32 direction;
   Svga3dCopyRegion region;   /* clipped by the caller against the surface image */
   Svga3dHostImage guest;     /* format, surface image extent, guest pitch, guest memory */
   Svga3dCopyRegion blockBox;
   Svga3dCopyRegion aligned;
   Svga3dHostImage host;      /* what the GL call reads or writes */
   Bool needsShadow;
   Svga3dExtent shadowExtent;
} Svga3dTransfer;

void Svga3dUtil_BeginTransfer(Svga3dTransfer *transfer);
void Svga3dUtil_EndTransfer(Svga3dTransfer *transfer);

typedef struct Svga3dRowIterator {
   const Svga3dGuestImageRef *guest;
   const Svga3dFormatDesc *desc;
   const Svga3dExtent *extent;
   uint32 numRegions;
   const Svga3dCopyRegion *regions;
   /* outputs */
   uint32 rowBytes;
   uint64 guestOffset;
   uint64 imageOffset;
   /* state */
   Bool started;
   Svga3dExtent imageBlocks;
   uint32 imagePitch;
   Svga3dCopyRegion clipped, blockBox;
   uint32 index, row, slice;
} Svga3dRowIterator;

Bool Svga3dUtil_NextRow(Svga3dRowIterator *it);

#ifdef __cplusplus
}
#endif

#endif
