/*
 * Guest surface formats and the sizes of guest images: the format table, the layouts of
 * 2D frame-buffer depths, image-size validation, host image buffers and the mapping of
 * the guest memory a DMA touches. Descriptors are constant tables owned here; a host
 * image's buffer belongs to the caller.
 */
#ifndef SVGA3D_SURFACE_H
#define SVGA3D_SURFACE_H

#include "svga3d_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The row of a format number; row 0 ("INVALID") for any number above 38. */
const Svga3dFormatDesc *Svga3dSurface_GetFormatDesc(uint32 format);
const char *Svga3dSurface_GetFormatName(uint32 format);

/* The layout of a 2D frame-buffer depth (3, 6, 8, 15, 16, 24, 32); NULL for others. */
const Svga3dFormatDesc *Svga3dSurface_DescForDepth(uint32 depth);

/* Whether the image is non-empty and pitch * block rows * block slices fits in 256 MiB
 * (pitch 0: packed rows). */
Bool Svga3dSurface_ImageSizeValid(const Svga3dFormatDesc *desc, const Svga3dExtent *extent,
                                  uint32 pitch);

/* A packed image buffer of the extent into *out; the data pointer, NULL on failure. */
uint8 *Svga3dSurface_AllocImage(const Svga3dFormatDesc *desc, const Svga3dExtent *extent,
                                Svga3dHostImage *out);

/*
 * Maps the guest memory that a DMA of the regions between the guest image and a surface
 * image of `extent` touches: transfer type 1 reads it, 2 writes it. The length is the
 * end of the last byte the transfer or the row walk reaches (slices as many block rows
 * apart as the surface image has). NULL for another type, an empty list, an invalid or
 * oversized range, or when the role cannot map it.
 */
void *Svga3dSurface_MapGuestRange(const Svga3dFormatDesc *desc, const Svga3dExtent *extent,
                                  uint32 count, const Svga3dCopyRegion *regions,
                                  const Svga3dGuestImageRef *guestImage,
                                  uint32 transferType, uint64 *lengthOut);

/* The role's guest-memory service (a weak default that maps nothing until the remote
 * console's role provides it). access: 1 read, 2 write. */
void *MKSRole_MapGuestMemory(const Svga3dGuestImageRef *guest, uint64 length, int access);

#ifdef __cplusplus
}
#endif

#endif
