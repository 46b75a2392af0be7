/* Pieces the PNG and BMP halves of the image utilities share. */
#ifndef IMAGE_UTIL_INT_H
#define IMAGE_UTIL_INT_H

#include "imageUtil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The image's palette as 0x00RRGGBB words, the form the pixel converter takes. */
void ImageUtilPaletteWords(const ImageInfo *image, uint32 words[256]);
/* Converts stored row srcRow of the image to 24-bit blue-green-red pixels at dst. */
void ImageUtilRowTo24(const ImageInfo *image, uint32 srcRow, uint8 *dst,
                      const uint32 palette[256]);

#ifdef __cplusplus
}
#endif

#endif
