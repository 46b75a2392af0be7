/*
 * The raster library of the remote console: pixel primitives over frame buffers in
 * ordinary memory. Fills, copies and the sixteen raster operations, 1-bit bitmap
 * expansion, pixel-layout queries and conversion, alpha blending, rectangle compression
 * (raw, RLE, hextile), cursor clipping and drawing with the shared rectangle helpers,
 * the compressed whole-image block, YUV video frames, and scaling through the
 * pixel-scaling library loaded at run time.
 *
 * No routine keeps state but the scaler's process-wide load and the once-only log
 * flags, and none clips: callers pass rectangles that lie inside their
 * buffers (the clipping helpers below are there for them to do so). Memory is the
 * caller's, except the blocks and pixel buffers that Raster_CompressImage and
 * Raster_UncompressImage allocate, which the caller frees with free(). Internal errors
 * (a layout no supported mode has) end the process through Panic.
 */
#ifndef RASTER_H
#define RASTER_H

#include "vm_basic_types.h"
#include "mksModeInfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------
 * Raster operations. Pixel (x, y) is at base + y * pitch + x * bytes per pixel; for 2-
 * and 4-byte pixels rows step by the pitch rounded down to a multiple of the pixel
 * size. A pixel value keeps its low 8 * bytes-per-pixel bits, stored low byte first.
 */

/* Raster operation codes, numbered as X graphics-context functions. */
enum {
   RASTER_ROP_CLEAR = 0, RASTER_ROP_AND, RASTER_ROP_AND_REVERSE, RASTER_ROP_COPY,
   RASTER_ROP_AND_INVERTED, RASTER_ROP_NOOP, RASTER_ROP_XOR, RASTER_ROP_OR,
   RASTER_ROP_NOR, RASTER_ROP_EQUIV, RASTER_ROP_INVERT, RASTER_ROP_OR_REVERSE,
   RASTER_ROP_COPY_INVERTED, RASTER_ROP_OR_INVERTED, RASTER_ROP_NAND, RASTER_ROP_SET,
};

/* Set to 1 once, before any drawing, when the processor has streaming stores. */
extern int rasterops_mmx;

void Raster_FillRect(uint8 *dst, uint32 pitch, uint32 bytesPerPixel, uint32 pixel,
                     uint32 x, uint32 y, uint32 width, uint32 height);
void Raster_ROPFillRect(uint8 *dst, uint32 pitch, uint32 bytesPerPixel, uint32 pixel,
                        uint32 rop, uint32 x, uint32 y, uint32 width, uint32 height);
/* Source and destination may be the same buffer; any overlap is handled. */
void Raster_CopyRect(uint8 *dst, uint32 dstPitch, const uint8 *src, uint32 srcPitch,
                     uint32 bytesPerPixel, uint32 srcX, uint32 srcY, uint32 dstX,
                     uint32 dstY, uint32 width, uint32 height);
void Raster_ROPCopyRect(uint8 *dst, uint32 dstPitch, const uint8 *src, uint32 srcPitch,
                        uint32 bytesPerPixel, uint32 srcX, uint32 srcY, uint32 rop,
                        uint32 dstX, uint32 dstY, uint32 width, uint32 height);
/* bitmap and dst point at the first bitmap byte and the first destination pixel. */
void Raster_ExpandMonoBitmap(const uint8 *bitmap, uint32 bitmapPitch, uint8 *dst,
                             uint32 dstPitch, uint32 bytesPerPixel, uint32 width,
                             uint32 height, uint32 foreground, uint32 background);
void Raster_ExpandMonoBitmapTransparent(const uint8 *bitmap, uint32 bitmapPitch,
                                        uint8 *dst, uint32 dstPitch,
                                        uint32 bytesPerPixel, uint32 width,
                                        uint32 height, uint32 color);

/* ---------------------------------------------------------------------------------
 * Pixel layouts. A layout is named by its conversion depth: 3, 6 and 8 (one byte,
 * reduced true colour), 15, 16, 24 (three bytes), 32 (24-bit colour in 32 bits); a
 * colour-mapped source is an 8-bit index into a palette of 0x00RRGGBB entries.
 */
Bool Raster_IsModeSupported(uint32 depth, uint32 bpp, Bool colorMapped);
int32 Raster_ConversionDepth(uint32 depth, uint32 bpp);
Bool Raster_GetChannelMasks(uint32 depth, uint32 *red, uint32 *green, uint32 *blue);
uint32 Raster_ConvertOnePixel(uint32 value, int32 srcDepth, int32 dstDepth,
                              Bool colorMapped, const uint32 *palette);
void Raster_ConvertPixels(uint8 *dst, uint32 dstPitch, int32 dstDepth, const uint8 *src,
                          uint32 srcPitch, int32 srcDepth, Bool colorMapped,
                          const uint32 *palette, uint32 srcX, uint32 srcY, uint32 dstX,
                          uint32 dstY, uint32 width, uint32 height);

/* ---------------------------------------------------------------------------------
 * Alpha blending of premultiplied 32-bit source pixels (0xAARRGGBB) onto a destination
 * of depth 6, 8, 15, 16 or 24 (at 24 or 32 bits per pixel), with the fourteen
 * Porter-Duff operators numbered as in the X Rendering Extension.
 */
enum {
   RASTER_BLEND_CLEAR = 0, RASTER_BLEND_SRC, RASTER_BLEND_DST, RASTER_BLEND_OVER,
   RASTER_BLEND_OVER_REVERSE, RASTER_BLEND_IN, RASTER_BLEND_IN_REVERSE,
   RASTER_BLEND_OUT, RASTER_BLEND_OUT_REVERSE, RASTER_BLEND_ATOP,
   RASTER_BLEND_ATOP_REVERSE, RASTER_BLEND_XOR, RASTER_BLEND_ADD,
   RASTER_BLEND_SATURATE, RASTER_BLEND_NUM_OPS
};
#define RASTER_BLEND_CONST_SRC_ALPHA 0x1   /* scale every source byte first */
#define RASTER_BLEND_CONST_DST_ALPHA 0x2   /* destination alpha is a constant */

typedef void (*AlphaBlendKernel)(uint8 *dst, int32 dstX, int32 dstY, int32 dstPitch,
                                 const uint8 *src, int32 srcX, int32 srcY,
                                 int32 srcPitch, uint32 width, uint32 height,
                                 uint32 flags, uint32 srcAlpha, uint32 dstAlpha);
/* Row per destination format; entry 2 * operator + staged. */
extern const AlphaBlendKernel alphaBlendTable[6][28];

/* staged: the frame buffer is only touched by block copies of at most 3072 bytes. */
void Raster_AlphaBlend(uint8 *dst, int32 dstX, int32 dstY, int32 dstPitch,
                       const uint8 *src, int32 srcX, int32 srcY, int32 srcPitch,
                       uint32 width, uint32 height, int32 depth, int32 bpp, int32 op,
                       uint32 flags, uint32 srcAlpha, uint32 dstAlpha, Bool staged);
void Raster_AlphaBlendOver(uint8 *dst, int32 dstX, int32 dstY, int32 dstPitch,
                           const uint8 *src, int32 srcX, int32 srcY, int32 srcPitch,
                           uint32 width, uint32 height, int32 depth, int32 bpp,
                           Bool staged);

/* ---------------------------------------------------------------------------------
 * Rectangle compression. Pixels travel as their frame-buffer bytes.
 */
#define RASTER_CMP_RAW     0
#define RASTER_CMP_RLE     1
#define RASTER_CMP_HEXTILE 2
#define RASTER_UNCMP_FAILED 0xFFFFFFFFu

/*
 * Bytes written to out, or -1: unknown type, unsupported bytes per pixel (RLE and
 * hextile), or a stream that does not fit the capacity (nothing is ever written at or
 * past it).
 */
int32 Raster_CmpRect(const uint8 *src, int32 pitch, uint32 bytesPerPixel, int32 type,
                     uint32 x, uint32 y, uint32 width, uint32 height, uint8 *out,
                     uint32 capacity);
/*
 * Draws a compressed rectangle of encodedWidth x encodedHeight pixels at (x, y),
 * writing only its top-left width x height pixels (the caller's clip; the rest is
 * parsed). Reads nothing at or past length. Result: 0 for raw and RLE, the bytes
 * consumed for hextile, RASTER_UNCMP_FAILED for a bad type, size or stream (pixels
 * already written stay).
 */
uint32 Raster_UncmpRect(uint8 *dst, int32 pitch, const uint8 *data, uint32 encodedWidth,
                        uint32 encodedHeight, uint32 bytesPerPixel, int32 type,
                        uint32 x, uint32 y, uint32 width, uint32 height, uint32 length);

/* ---------------------------------------------------------------------------------
 * Boxes and clipping. A box's second corner is exclusive; the clipping helpers take
 * origin and size and accept only values in 0..65535.
 */
typedef struct miBox {
   int32 x1, y1, x2, y2;
} miBox;

void Rect_Set(miBox *box, int32 x1, int32 y1, int32 x2, int32 y2);
void Rect_SetEmpty(miBox *box);
Bool Rect_IsEmpty(const miBox *box);
void Rect_Union(miBox *box, const miBox *other);
Bool Rect_ClipCopy(int32 *x, int32 *y, int32 *width, int32 *height, int32 *srcX,
                   int32 *srcY, int32 boundsX, int32 boundsY, int32 boundsWidth,
                   int32 boundsHeight);
Bool Rect_ClipToBounds(int32 *x, int32 *y, int32 *width, int32 *height, int32 boundsX,
                       int32 boundsY, int32 boundsWidth, int32 boundsHeight);
Bool Rect_ClipRecordToBounds(int32 x, int32 y, int32 width, int32 height, int32 boundsX,
                             int32 boundsY, int32 boundsWidth, int32 boundsHeight);

/* The visible part of a placed cursor. */
typedef struct RasterCursorClip {
   int32 dstX, dstY;
   int32 width, height;
   int32 srcX, srcY;
} RasterCursorClip;

typedef struct RasterChannelScale {
   uint32 multiplier;
   uint32 shift;
   uint32 mask;
} RasterChannelScale;

Bool RasterCursor_ClipToScreen(const MKSModeInfo *mode, const SVGACursorData *cursor,
                               int32 pointerX, int32 pointerY, RasterCursorClip *clip);
/*
 * Draws the clipped cursor into fb (at the clip's position, with the mode's pitch), or,
 * with a separate buffer, copies the screen area under the cursor to that buffer's
 * origin and draws there, leaving fb untouched. A colour cursor of another format than
 * the mode's, and an unknown type, are not drawn.
 */
void Raster_DrawCursor(uint8 *fb, const MKSModeInfo *mode, uint8 *buffer,
                       uint32 bufferPitch, const SVGACursorData *cursor,
                       const RasterCursorClip *clip);
RasterChannelScale *Raster_InitChannelScale(RasterChannelScale *scale, uint32 bits,
                                            uint32 mask);

/* ---------------------------------------------------------------------------------
 * Compressed whole images: a 20-byte header (width, height, pitch, bits per pixel,
 * count of folded words) and the pixels, folded for 32 bits per pixel when that is
 * smaller.
 */
uint32 Raster_CompressImage(const uint8 *pixels, uint32 pitch, uint32 bpp, uint32 width,
                            uint32 height, uint8 **block, uint32 *length);
void Raster_UncompressImage(const uint8 *block, uint8 **pixels, uint32 *pitch,
                            uint32 *bpp, uint32 *width, uint32 *height);

/* The built-in watermark picture: a folded 300 x 81 image block of 32-bit pixels. */
extern const uint8 Raster_WatermarkImage[];
extern const uint32 Raster_WatermarkImageSize;

/* ---------------------------------------------------------------------------------
 * YUV video frames
 */

/* Four-character codes as little-endian 32-bit integers. */
#define RASTER_VIDEO_YUY2 0x32595559u   /* packed 4:2:2, Y0 U Y1 V */
#define RASTER_VIDEO_UYVY 0x59565955u   /* packed 4:2:2, U Y0 V Y1 */
#define RASTER_VIDEO_YV12 0x32315659u   /* planar 4:2:0: Y, then V, then U */

/*
 * Size of a frame of this format and size (width, and for YV12 height, rounded up to
 * even); for YV12 also the Y, V and U pitches and offsets. pitches and offsets may be
 * NULL. FALSE with *size 0 for another format or a size beyond 32 bits.
 */
Bool RasterComputeVideoAttributes(uint32 format, uint32 width, uint32 height,
                                  uint32 *size, uint32 *pitches, uint32 *offsets);
/*
 * Converts a frame (at least RasterComputeVideoAttributes' size) into width x height
 * pixels of conversion depth 15, 16, 24 or 32, rows packed with no padding. YV12 is
 * converted in whole 2 x 2 blocks, so an odd last row or column is left as it was.
 */
void Raster_YUVtoRGB(const uint8 *src, uint8 *dst, uint32 width, uint32 height,
                     uint32 format, int32 depth);

/* ---------------------------------------------------------------------------------
 * Scaling through the pixel-scaling library
 */

/*
 * Takes a reference on the scaling library, loading
 * "<libDir>/lib/libpixops.so.2.0.4/libpixops.so.2.0.4" the first time (libDir may be
 * NULL). FALSE, with a warning, when the library or its entry point is missing.
 * Each successful call is matched by one Raster_ScaleExit. Main thread only.
 */
Bool Raster_ScaleInit(const char *libDir);
void Raster_ScaleExit(void);
/*
 * Produces the area (x1, y1)-(x2, y2) of the destination (x2 and y2 exclusive) from the
 * whole source under the two factors (destination size / source size). mode: 0 nearest,
 * 1 tiles, 2 bilinear, 3 bicubic. FALSE for an area outside the destination, when no
 * library is loaded, or when the library fails.
 */
Bool Raster_Scale(uint8 *dst, int32 dstPitch, uint32 dstBpp, int32 dstDepth,
                  uint32 dstWidth, uint32 dstHeight, Bool dstHasAlpha, int32 x1, int32 y1,
                  int32 x2, int32 y2, const uint8 *src, int32 srcPitch, uint32 srcBpp,
                  int32 srcDepth, const uint32 *srcPalette, int32 srcWidth,
                  int32 srcHeight, Bool srcHasAlpha, double scaleX, double scaleY,
                  int32 mode);
Bool Raster_ScaleWithPixops(uint8 *dst, int32 dstPitch, uint32 dstBpp, int32 dstDepth,
                            uint32 dstWidth, uint32 dstHeight, Bool dstHasAlpha,
                            int32 x1, int32 y1, int32 x2, int32 y2, const uint8 *src,
                            int32 srcPitch, uint32 srcBpp, int32 srcDepth,
                            const uint32 *srcPalette, int32 srcWidth, int32 srcHeight,
                            Bool srcHasAlpha, double scaleX, double scaleY, int32 mode);
/* Turns a changed source box into the destination box that must be scaled again. */
void Raster_ScaleDirtyRect(miBox *box, int32 srcWidth, int32 srcHeight, double scaleX,
                           double scaleY);

/* The library's one entry point. */
typedef int32 (*RasterPixopsScaleFn)(uint8 *dst, int32 x1, int32 y1, int32 x2, int32 y2,
                                     int32 dstPitch, int32 dstBytesPerPixel,
                                     int32 dstDepth, int32 dstHasAlpha,
                                     const uint8 *src, int32 srcWidth, int32 srcHeight,
                                     int32 srcPitch, int32 srcBytesPerPixel,
                                     int32 srcDepth, const uint32 *srcPalette,
                                     int32 srcHasAlpha, double scaleX, double scaleY,
                                     int32 mode);

#ifdef __cplusplus
}
#endif

#endif /* RASTER_H */
