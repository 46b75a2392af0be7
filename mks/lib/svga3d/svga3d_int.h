/*
 * Internals shared by the two modules of the 3D box arithmetic.
 */
#ifndef SVGA3D_INT_H
#define SVGA3D_INT_H

#include "svga3d_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The block box of a region clipped against the image, kept inside the image's blocks:
 * the same box for the guest mapping and the row walk. */
void Svga3dUtilImageBlockBox(const Svga3dFormatDesc *desc, const Svga3dExtent *extent,
                             const Svga3dCopyRegion *clipped, Svga3dCopyRegion *out);

#ifdef __cplusplus
}
#endif

#endif
