/*
 * Image utilities: BMP encoding, writing encoded images to files and reading PNG files.
 */
#define ZV_SOURCE_FILE "lib/image/imageUtil"

#include "imageUtilInt.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fileIO.h"
#include "log.h"
#include "raster.h"
#include "vm_assert.h"

namespace {

// Stores the low 16 bits of v with the low byte first, the order BMP fields use whatever the
// host's own byte order is. A v of 24 becomes the bytes 24, 0.
void Put16(uint8 *p, uint32 v) { p[0] = v & 0xFF; p[1] = (v >> 8) & 0xFF; }
void Put32(uint8 *p, uint32 v) { for (int i = 0; i < 4; i++) p[i] = (v >> (8 * i)) & 0xFF; }

} // namespace

extern "C" {

// All 256 entries are translated whatever numColors says, so every word the converter may index
// has been set. Red 1, green 2, blue 3 become 0x00010203.
void
ImageUtilPaletteWords(const ImageInfo *image, uint32 words[256])
{
   for (int i = 0; i < 256; i++) {
      words[i] = uint32(image->palette[i].red) << 16 | uint32(image->palette[i].green) << 8 |
                 image->palette[i].blue;
   }
}

void
ImageUtilRowTo24(const ImageInfo *image, uint32 srcRow, uint8 *dst, const uint32 palette[256])
{
   Bool mapped = image->bpp <= 8;
   // Only pixels above 8 bits need their depth worked out, because 16-bit pixels can be 5-5-5 or
   // 5-6-5. Palette indices are passed as depth 8 together with the mapped flag.
   int32 srcDepth = mapped ? 8 : Raster_ConversionDepth(image->depth, image->bpp);
   Raster_ConvertPixels(dst, image->width * 3, 24,
                        image->data + size_t(srcRow) * image->bytesPerLine,
                        image->bytesPerLine, srcDepth, mapped, palette, 0, 0, 0, 0,
                        image->width, 1);
}

Bool
ImageUtil_ConstructBMPBuffer(const ImageInfo *image, GrowBuf *out)
{
   if (image == nullptr || image->data == nullptr || out == nullptr || image->width == 0 ||
       image->height == 0) {
      return FALSE;
   }
   // Images of 8 bits or fewer keep their depth and palette. Everything else is written as 24
   // bits.
   uint32 bpp = image->bpp <= 8 ? image->bpp : 24;
   uint64 rowBits = uint64(bpp) * image->width;
   // Rounds a row up to whole 32-bit words, as BMP requires. 19 pixels at 24 bits are 456 bits,
   // which gives 15 words or 60 bytes.
   uint64 stride64 = ((rowBits + 31) / 32) * 4;
   uint64 pixelBytes64 = stride64 * image->height;
   // The sizes are 64-bit so that this test sees the real total. 40000 x 40000 at 24 bits needs
   // 4,800,000,000 bytes, which would wrap in 32 bits to a value that passes.
   if (pixelBytes64 > 0x7FFFFFFF) {
      return FALSE;  // beyond what a BMP header can describe
   }
   uint32 stride = static_cast<uint32>(stride64);
   uint32 pixelBytes = static_cast<uint32>(pixelBytes64);
   uint32 colors = image->bpp <= 8 ? image->numColors : 0;
   uint32 headerBytes = 14 + 40 + 4 * colors;

   uint8 header[54];
   memset(header, 0, sizeof header);
   header[0] = 'B';
   header[1] = 'M';
   Put32(header + 2, headerBytes + pixelBytes);
   Put32(header + 10, headerBytes);
   Put32(header + 14, 40);
   Put32(header + 18, image->width);
   // A positive height tells BMP readers that the rows run bottom-up, which the row loop below
   // relies on.
   Put32(header + 22, image->height);
   Put16(header + 26, 1);
   Put16(header + 28, bpp);
   Put32(header + 34, pixelBytes);
   Put32(header + 46, colors);

   /* The rows are made in place at the end of the buffer, sized once for the file. */
   GrowBuf_SetSize(out, 0);
   // The palette can be appended as it is because its entries already have BMP's blue, green, red,
   // reserved order.
   if (!GrowBuf_Enlarge(out, size_t(headerBytes) + pixelBytes) ||
       !GrowBuf_Append(out, header, sizeof header) ||
       (colors != 0 && !GrowBuf_Append(out, image->palette, 4 * colors))) {
      GrowBuf_Destroy(out);
      return FALSE;
   }
   // The rows are written past the buffer's current size, which so far counts just the header and
   // palette. The GrowBuf_SetSize after the loop makes them part of the contents.
   uint8 *pixels = static_cast<uint8 *>(GrowBuf_Get(out)) + headerBytes;
   uint32 palette[256];
   ImageUtilPaletteWords(image, palette);
   bool copy = image->bpp <= 8 || image->bpp == 24;
   // Bytes of a row that carry pixels, rounded up for packed depths: 10 pixels at 1 bit take 2
   // bytes of a 4-byte stride.
   uint32 copyBytes = static_cast<uint32>((rowBits + 7) / 8);
   for (uint32 h = 0; h < image->height; h++) {
      /* BMP rows go bottom-up: output row 0 is the picture's last row. */
      uint32 src = (image->flags & IMAGE_FLAG_BOTTOM_UP) ? h : image->height - 1 - h;
      uint8 *dst = pixels + size_t(h) * stride;
      if (copy) {
         memcpy(dst, image->data + size_t(src) * image->bytesPerLine, copyBytes);
      } else {
         ImageUtilRowTo24(image, src, dst, palette);
      }
      // Clears the row's padding so that no leftover memory ends up in the file. A 19-pixel row at
      // 24 bits has 57 pixel bytes and 3 zeros.
      memset(dst + (copy ? copyBytes : 3 * image->width), 0,
             stride - (copy ? copyBytes : 3 * image->width));
   }
   GrowBuf_SetSize(out, size_t(headerBytes) + pixelBytes);
   return TRUE;
}

Bool
ImageUtil_ConstructBuffer(const ImageInfo *image, ImageUtilFormat format, GrowBuf *out)
{
   switch (format) {
   case IMAGE_FORMAT_PNG:
      return ImageUtil_ConstructPNGBufferDefault(image, out);
   case IMAGE_FORMAT_BMP:
      return ImageUtil_ConstructBMPBuffer(image, out);
   default:
      NOT_IMPLEMENTED();
   }
   return FALSE;
}

Bool
ImageUtil_WriteImage(const ImageInfo *image, const char *path, ImageUtilFormat format)
{
   GrowBuf buf;
   GrowBuf_Init(&buf);
   // Encoding comes before the file is created, so an image that cannot be encoded leaves an
   // existing file at path untouched.
   if (!ImageUtil_ConstructBuffer(image, format, &buf)) {
      return FALSE;
   }
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult res = FileIO_Create(&fd, path, FILEIO_OPEN_ACCESS_WRITE,
                                    FILEIO_OPEN_CREATE_EMPTY, 0600);
   Bool ok = FALSE;
   if (res != FILEIO_SUCCESS) {
      Log("ImageUtil_WriteImage: Failed open file '%s': %s (%d)\n", path,
          FileIO_ErrorEnglish(res), (int)res);
   } else {
      size_t written = 0;
      res = FileIO_Write(&fd, GrowBuf_Get(&buf), GrowBuf_GetSize(&buf), &written);
      if (res != FILEIO_SUCCESS) {
         Log("ImageUtil_WriteImage: Failed to write file '%s': %s (%d)\n", path,
             FileIO_ErrorEnglish(res), (int)res);
      } else if (written != GrowBuf_GetSize(&buf)) {
         Log("ImageUtil_WriteImage: Wrong number of image bytes written to '%s': %s (%d)\n",
             path, FileIO_ErrorEnglish(res), 0);
      } else {
         ok = TRUE;
      }
      FileIO_Close(&fd);
   }
   GrowBuf_Destroy(&buf);
   return ok;
}

Bool
ImageUtil_ReadImageFile(ImageInfo *image, const char *path)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   if (image == nullptr || path == nullptr ||
       FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
      return FALSE;
   }
   int64 size = FileIO_GetSize(&fd);
   Bool ok = FALSE;
   if (size >= 0) {
      // The vector lives here and not in the PNG reader, whose error jumps land inside its own
      // frame and so do not skip this destructor.
      std::vector<uint8> data;
      try {
         data.resize(static_cast<size_t>(size));
      } catch (const std::bad_alloc &) {
         ASSERT_MEM_ALLOC(nullptr);
      }
      size_t got = 0;
      // The byte count must match the size asked for earlier, so a file that shrank in between is
      // refused.
      if (FileIO_Read(&fd, data.data(), data.size(), &got) == FILEIO_SUCCESS &&
          got == data.size()) {
         ok = ImageUtil_ReadPNGBuffer(image, data.data(), data.size());
      }
   }
   FileIO_Close(&fd);
   return ok;
}

void
ImageUtil_FreeImageData(ImageInfo *image)
{
   if (image != nullptr) {
      free(image->data);
      // Clearing the pointer makes a second call harmless, as free accepts null. The other fields
      // keep their values.
      image->data = nullptr;
   }
}

} // extern "C"
