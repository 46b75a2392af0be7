/*
 * The display-mode record and the guest cursor definition that the MKS core, the
 * host-operations layer, the display backends, the VNC codecs and the raster library
 * hand to one another.
 *
 * Both are plain records copied or passed by pointer; nothing here owns memory. The
 * cursor definition points at image data that its builder (the MKS client) keeps alive
 * until the next cursor is defined.
 */
#ifndef MKS_MODE_INFO_H
#define MKS_MODE_INFO_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MKS_MODE_KIND_COLORMAPPED 1
#define MKS_MODE_KIND_TRUECOLOR   2

/* Thirteen 32-bit words, copied by value (also onto the wire as 52 bytes). */
typedef struct MKSModeInfo {
   uint32 width;          /* pixels */
   uint32 height;         /* pixels */
   uint32 depth;          /* significant bits per pixel: 8, 15, 16 or 24 */
   uint32 bpp;            /* storage bits per pixel: 8, 16, 24 or 32 */
   uint32 bytesPerLine;   /* frame-buffer stride */
   int32 kind;            /* 1 colour-mapped (depth 8), 2 true colour, -1 unusable */
   uint32 redMask;
   uint32 greenMask;
   uint32 blueMask;
   uint32 fbOffset;       /* bytes from the frame-buffer memory to the first pixel */
   uint32 xOrigin;        /* fbOffset as a pixel position */
   uint32 yOrigin;
   uint32 reserved;       /* copied along, never interpreted */
} MKSModeInfo;

#ifdef __cplusplus
static_assert(sizeof(MKSModeInfo) == 52, "MKSModeInfo is thirteen 32-bit words");
#endif

#define SVGA_CURSOR_TYPE_COLOR 0   /* AND mask and XOR image in the frame buffer's format */
#define SVGA_CURSOR_TYPE_ALPHA 1   /* premultiplied 32-bit pixels with alpha */

/*
 * The guest cursor. A colour cursor carries the frame buffer's depth and bits per pixel
 * at definition time and two images of height rows of (width * bpp + 31) / 32 * 4 bytes;
 * an alpha cursor carries, in the place of the depth, width * height 32-bit pixels
 * (rows of width * 4 bytes).
 */
typedef struct SVGACursorData {
   uint32 type;
   uint32 hotspotX;
   uint32 hotspotY;
   uint32 width;
   uint32 height;
   union {
      struct {
         uint32 depth;
         uint32 bpp;
         const uint8 *andMask;
         const uint8 *xorMask;
      } color;
      struct {
         const uint32 *image;
      } alpha;
   } u;
} SVGACursorData;

#ifdef __cplusplus
}
#endif

#endif /* MKS_MODE_INFO_H */
