/*
 * Image utilities: a screen image held in memory (ImageInfo) encoded as a PNG or BMP file
 * image, written to a file, and PNG data read back into memory. The screenshot manager
 * and the thumbnail backend of the remote console use them.
 *
 * An ImageInfo's pixel data belongs to whoever filled the record; the readers fill it
 * with a new heap block that ImageUtil_FreeImageData frees. Encoders write into a GrowBuf
 * that the caller owns; on failure they return FALSE and leave it destroyed. No call
 * shares state with another, so calls may run on worker threads.
 */
#ifndef IMAGE_UTIL_H
#define IMAGE_UTIL_H

#include "growBuf.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rows are stored bottom-up: the picture's last row first. */
#define IMAGE_FLAG_BOTTOM_UP 0x1

typedef struct ImageInfo {
   uint32 width;
   uint32 height;
   uint32 depth;          /* colour depth: 15 for 16-bit 5-5-5 pixels, 24 for 32-bit pixels */
   uint32 bpp;            /* bits per pixel: 8, 16, 24 or 32 in practice */
   uint32 bytesPerLine;
   uint32 flags;
   uint32 numColors;      /* palette entries in use (8 bits per pixel or fewer) */
   struct {
      uint8 blue, green, red, reserved;
   } palette[256];
   uint8 *data;           /* pixels of 24 and 32 bits are blue, green, red (, fourth) */
} ImageInfo;

typedef enum ImageUtilFormat {
   IMAGE_FORMAT_PNG = 0,
   IMAGE_FORMAT_BMP = 1,
} ImageUtilFormat;

typedef struct ImageUtilPngOptions {
   int zlibCompressLevel;  /* 0..9; any other value keeps libpng's default */
   Bool stripAlpha;        /* 32-bit images: write RGB, dropping the fourth byte */
} ImageUtilPngOptions;

Bool ImageUtil_WriteImage(const ImageInfo *image, const char *path, ImageUtilFormat format);
Bool ImageUtil_ConstructBuffer(const ImageInfo *image, ImageUtilFormat format,
                               GrowBuf *outputBuffer);
Bool ImageUtil_ConstructPNGBuffer(const ImageInfo *image, const ImageUtilPngOptions *options,
                                  GrowBuf *outputBuffer);
Bool ImageUtil_ConstructPNGBufferDefault(const ImageInfo *image, GrowBuf *outputBuffer);
Bool ImageUtil_ConstructBMPBuffer(const ImageInfo *image, GrowBuf *outputBuffer);

Bool ImageUtil_ReadImageFile(ImageInfo *image, const char *path);
Bool ImageUtil_ReadPNGBuffer(ImageInfo *image, const uint8 *data, size_t dataLen);
void ImageUtil_FreeImageData(ImageInfo *image);

#ifdef __cplusplus
}
#endif

#endif /* IMAGE_UTIL_H */
