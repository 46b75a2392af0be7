/*
 * The guest's 3D records as the remote console's 3D layer reads them, and the format
 * descriptors of guest surface formats. Guest records are arrays of 32-bit
 * little-endian words; nothing here owns memory.
 */
#ifndef SVGA3D_TYPES_H
#define SVGA3D_TYPES_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Svga3dExtent {
   uint32 width, height, depth;
} Svga3dExtent;

typedef struct Svga3dImageBox {
   uint32 x, y, z, w, h, d;
} Svga3dImageBox;

/* (x, y, z) in the destination, (srcx, srcy, srcz) in the source, (w, h, d) for both. */
typedef struct Svga3dCopyRegion {
   uint32 x, y, z, w, h, d;
   uint32 srcx, srcy, srcz;
} Svga3dCopyRegion;

typedef struct Svga3dImageId {
   uint32 sid, face, mipmap;
} Svga3dImageId;

/* pitch: bytes between block rows of the guest image; 0 for tightly packed rows. */
typedef struct Svga3dGuestImageRef {
   uint32 regionId, offset, pitch;
} Svga3dGuestImageRef;

#define SVGA3D_FMT_CHANNEL0   0x01  /* blue */
#define SVGA3D_FMT_CHANNEL1   0x02  /* green; stencil of depth formats */
#define SVGA3D_FMT_CHANNEL2   0x04  /* red; depth of depth formats; luminance */
#define SVGA3D_FMT_CHANNEL3   0x08  /* alpha */
#define SVGA3D_FMT_BUFFER     0x10
#define SVGA3D_FMT_COMPRESSED 0x20
#define SVGA3D_FMT_FLOAT      0x40

typedef struct Svga3dFormatDesc {
   uint32 flags;
   uint32 blockWidth, blockHeight, blockDepth;
   uint32 bytesPerBlock;
   uint32 bitsPerBlock;
   uint8 channelBits[4];   /* blue, green, red, alpha */
   uint8 channelShift[4];
} Svga3dFormatDesc;

#define SVGA3D_NUM_FORMATS 39

/* An image in host memory; its slices are pitch * ceil(height / blockHeight) apart. */
typedef struct Svga3dHostImage {
   const Svga3dFormatDesc *desc;
   const Svga3dExtent *extent;
   uint32 pitch;
   uint8 *data;
} Svga3dHostImage;

#ifdef __cplusplus
}
#endif

#endif
