/*
 * PNG encoding and decoding of in-memory images through libpng (1.6 here).
 *
 * libpng reports errors by jumping back to the setjmp point of the call; the error and
 * warning hooks only log, so a damaged file or a full buffer ends as a clean failure.
 * No C++ object with a destructor may live across a setjmp point here.
 */
#define ZV_SOURCE_FILE "lib/image/imageUtilPng"

#include "imageUtilInt.h"

#include <png.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "vm_assert.h"

namespace {

/* Decoded images above this many pixels are refused before anything is allocated. */
constexpr uint64 kMaxPixels = 16384ULL * 16384ULL;

// libpng requires that an error hook does not return. The jump lands at the setjmp of the encoder
// or decoder that was running, which releases its resources and returns FALSE.
void
PngError(png_structp png, png_const_charp msg)
{
   Log("ImageUtil: PNG error: %s\n", msg);
   png_longjmp(png, 1);
}

void
PngWarning(png_structp png, png_const_charp msg)
{
   Log("ImageUtil: PNG warning: %s\n", msg);
}

/*
 * libpng allocates a chunk's declared length before it reads the chunk's bytes: a header
 * that claims gigabytes in a buffer of a hundred bytes would get them. Every chunk up to
 * the end (or IEND) must lie inside the buffer.
 */
bool
PngChunksFit(const uint8 *data, size_t dataLen)
{
   size_t at = 8;
   // The caller guarantees more than 8 bytes, and each step below stays within dataLen, so this
   // subtraction cannot wrap.
   while (dataLen - at >= 8) {
      uint32 length = (uint32(data[at]) << 24) | (uint32(data[at + 1]) << 16) |
                      (uint32(data[at + 2]) << 8) | uint32(data[at + 3]);
      // A chunk is 4 length bytes, 4 type bytes, the data and a 4-byte CRC. With 92 bytes left a
      // length of 80 just fits, while 81 leaves 3 bytes for the CRC and fails. The first test must
      // come first, as it keeps the second subtraction from wrapping.
      if (length > dataLen - at - 8 || dataLen - at - 8 - length < 4) {
         return false;
      }
      if (memcmp(data + at + 4, "IEND", 4) == 0) {
         return true;
      }
      // Moves to the next length field. A 13-byte IHDR at offset 8 leads to offset 33.
      at += 12 + size_t(length);
   }
   // Data that stops without an IEND, or with under 8 bytes left, passes here. The read callback
   // raises the error when libpng asks for more than there is.
   return true;
}

// Read cursor over the caller's bytes, which it does not own. position never exceeds length,
// because the read callback checks before it advances.
struct PngReader {
   const uint8 *data;
   size_t length;
   size_t position;
};

} // namespace

extern "C" {

void
ImageUtilDataWriteCallback(png_structp png, png_bytep data, png_size_t length)
{
   GrowBuf *out = static_cast<GrowBuf *>(png_get_io_ptr(png));
   // png_error does not return. It unwinds to the encoder's setjmp, where the partly filled buffer
   // is destroyed.
   if (!GrowBuf_Append(out, data, length)) {
      png_error(png, "Unable to append data");
   }
}

void
ImageUtilReadPngCallback(png_structp png, png_bytep data, png_size_t length)
{
   PngReader *r = static_cast<PngReader *>(png_get_io_ptr(png));
   // Comparing with the remaining bytes avoids adding position and length, a sum that could
   // overflow.
   if (length > r->length - r->position) {
      png_error(png, "Read past the end of the PNG data");
   }
   memcpy(data, r->data + r->position, length);
   r->position += length;
}

Bool
ImageUtil_ConstructPNGBuffer(const ImageInfo *image, const ImageUtilPngOptions *options,
                             GrowBuf *out)
{
   if (image == nullptr || options == nullptr || out == nullptr || image->data == nullptr ||
       image->width == 0 || image->height == 0) {
      return FALSE;
   }
   int bitDepth = 8;
   if (image->bpp < 8) {
      if (image->bpp != 1 && image->bpp != 2 && image->bpp != 4) {
         return FALSE;
      }
      bitDepth = static_cast<int>(image->bpp);  // packed palette rows as they are
   }
   png_bytep *volatile rows =
      static_cast<png_bytep *>(calloc(image->height, sizeof(png_bytep)));
   if (rows == nullptr) {
      return FALSE;
   }
   // volatile because it changes after setjmp: without it the value would be indeterminate after a
   // jump, and the cleanup could free a wrong pointer. Null until the conversion buffer exists, so
   // freeing it early does nothing.
   uint8 *volatile converted = nullptr;
   GrowBuf_SetSize(out, 0);

   png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError,
                                             PngWarning);
   png_infop info = png ? png_create_info_struct(png) : nullptr;
   // info is also null when png could not be created, so one test covers both failures.
   if (info == nullptr) {
      png_destroy_write_struct(&png, nullptr);
      free(rows);
      GrowBuf_Destroy(out);
      return FALSE;
   }
   if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      free(converted);
      free(rows);
      GrowBuf_Destroy(out);
      return FALSE;
   }
   png_set_write_fn(png, out, ImageUtilDataWriteCallback, nullptr);

   bool strip = image->bpp == 32 && options->stripAlpha;
   int colorType = image->bpp <= 8 ? PNG_COLOR_TYPE_PALETTE
                   : image->bpp == 32 && !strip ? PNG_COLOR_TYPE_RGB_ALPHA
                   : PNG_COLOR_TYPE_RGB;
   // Must come before png_get_rowbytes below, which reads the row size this call works out from
   // the width and colour type.
   png_set_IHDR(png, info, image->width, image->height, bitDepth, colorType,
                PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
   if (options->zlibCompressLevel >= 0 && options->zlibCompressLevel <= 9) {
      png_set_compression_level(png, options->zlibCompressLevel);
   }
   // Stored pixels have blue first while PNG wants red first, so libpng swaps them as it writes.
   png_set_bgr(png);

   const uint8 *pixels = image->data;
   size_t stride = image->bytesPerLine;
   if (image->bpp <= 8) {
      png_color palette[256];
      int n = static_cast<int>(image->numColors > 256 ? 256 : image->numColors);
      for (int i = 0; i < n; i++) {
         palette[i].red = image->palette[i].red;
         palette[i].green = image->palette[i].green;
         palette[i].blue = image->palette[i].blue;
      }
      // libpng copies the entries, so the local array may go out of scope before png_write_info
      // writes them.
      png_set_PLTE(png, info, palette, n);
   } else if (image->bpp != 24 && image->bpp != 32) {
      /* Other layouts go out as 24-bit rows converted from the image. */
      stride = (png_get_rowbytes(png, info) + 3) & ~size_t(3);
      converted = static_cast<uint8 *>(malloc(stride * image->height));
      if (converted == nullptr) {
         png_error(png, "Out of memory for the converted image");
      }
      uint32 palette[256];
      ImageUtilPaletteWords(image, palette);
      // Rows keep their stored order here. The bottom-up flag is applied once, when the row
      // pointers are set below.
      for (uint32 y = 0; y < image->height; y++) {
         ImageUtilRowTo24(image, y, converted + y * stride, palette);
      }
      pixels = converted;
   }

   png_write_info(png, info);
   if (strip) {
      /* Declared RGB: the fourth byte of each stored pixel is dropped on the way out. */
      png_set_filler(png, 0, PNG_FILLER_AFTER);
   }
   bool bottomUp = image->flags & IMAGE_FLAG_BOTTOM_UP;
   // PNG rows run top to bottom. For a bottom-up image of height 3 the pointers go to stored rows
   // 2, 1, 0.
   for (uint32 i = 0; i < image->height; i++) {
      uint32 row = bottomUp ? image->height - 1 - i : i;
      rows[i] = const_cast<png_bytep>(pixels + row * stride);
   }
   png_write_image(png, rows);
   free(converted);
   // png_write_end can still fail and jump to the cleanup, which would otherwise free this block a
   // second time.
   converted = nullptr;
   png_write_end(png, nullptr);
   png_destroy_write_struct(&png, &info);
   free(rows);
   return TRUE;
}

Bool
ImageUtil_ConstructPNGBufferDefault(const ImageInfo *image, GrowBuf *out)
{
   // -1 lies outside 0..9 and so leaves libpng's compression level alone. TRUE drops the fourth
   // byte of 32-bit pixels.
   ImageUtilPngOptions options = {-1, TRUE};
   return ImageUtil_ConstructPNGBuffer(image, &options, out);
}

Bool
ImageUtil_ReadPNGBuffer(ImageInfo *image, const uint8 *data, size_t dataLen)
{
   // The length test runs before png_sig_cmp, which reads 8 bytes.
   if (image == nullptr || data == nullptr || dataLen <= 8 || png_sig_cmp(data, 0, 8) != 0) {
      return FALSE;
   }
   if (!PngChunksFit(data, dataLen)) {
      Log("ImageUtil: PNG error: a chunk is longer than the data that holds it\n");
      return FALSE;
   }
   PngReader reader = {data, dataLen, 0};
   // Both pointers are assigned after setjmp and read by the cleanup after a jump, hence volatile.
   // Starting at null lets the cleanup free them at any stage.
   uint8 *volatile pixels = nullptr;
   png_bytep *volatile rows = nullptr;

   png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError,
                                            PngWarning);
   png_infop info = png ? png_create_info_struct(png) : nullptr;
   if (info == nullptr) {
      png_destroy_read_struct(&png, nullptr, nullptr);
      return FALSE;
   }
   if (setjmp(png_jmpbuf(png))) {
      png_destroy_read_struct(&png, &info, nullptr);
      free(pixels);
      free(rows);
      return FALSE;
   }
   png_set_read_fn(png, &reader, ImageUtilReadPngCallback);
   png_read_info(png, info);
   png_uint_32 width, height;
   int bitDepth, colorType;
   png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr,
                nullptr);

   uint32 bpp;
   if (colorType == PNG_COLOR_TYPE_RGB_ALPHA || colorType == PNG_COLOR_TYPE_RGB) {
      // png_error does not return, so bpp is set on every path that goes on.
      if (bitDepth != 8) {
         png_error(png, "16 bits per channel are not supported");
      }
      if (colorType == PNG_COLOR_TYPE_RGB_ALPHA) {
         png_set_strip_alpha(png);
      }
      bpp = 24;
   } else if (colorType == PNG_COLOR_TYPE_PALETTE) {
      if (bitDepth < 8) {
         // Spreads 1, 2 and 4-bit indices to one byte each, so that palette images always come out
         // as 8 bits per pixel.
         png_set_packing(png);
      }
      bpp = 8;
   } else {
      png_error(png, "Unsupported PNG colour type");
   }
   png_set_bgr(png);
   // Applies the transformations chosen above to info, so the row size read next is that of the
   // output pixels. 13 RGBA pixels give 39 bytes and a stride of 40.
   png_read_update_info(png, info);
   size_t rowBytes = png_get_rowbytes(png, info);
   size_t stride = (rowBytes + 3) & ~size_t(3);
   // The limit is on the product, 268,435,456 pixels: 20000 x 20000 is refused, 30000 x 5000 is
   // not. The other two tests catch a wrapped rounding and a stride times height beyond size_t.
   if (uint64(width) * height > kMaxPixels || stride < rowBytes ||
       (height != 0 && stride > SIZE_MAX / height)) {
      png_error(png, "Image too large");
   }

   // The caller's record is untouched up to here. After this, data stays null until decoding has
   // succeeded, so a failure cannot leave a pointer to freed pixels.
   memset(image, 0, sizeof *image);
   if (colorType == PNG_COLOR_TYPE_PALETTE) {
      png_colorp palette;
      int n = 0;
      if (png_get_PLTE(png, info, &palette, &n) != 0) {
         for (int i = 0; i < n && i < 256; i++) {
            image->palette[i].blue = palette[i].blue;
            image->palette[i].green = palette[i].green;
            image->palette[i].red = palette[i].red;
         }
         image->numColors = static_cast<uint32>(n);
      }
   }
   image->width = width;
   image->height = height;
   image->bytesPerLine = static_cast<uint32>(stride);
   image->flags = 0;
   image->depth = bpp;
   image->bpp = bpp;

   pixels = static_cast<uint8 *>(malloc(stride * height));
   rows = static_cast<png_bytep *>(malloc(height * sizeof(png_bytep)));
   ASSERT_MEM_ALLOC(pixels);
   ASSERT_MEM_ALLOC(rows);
   for (uint32 y = 0; y < height; y++) {
      rows[y] = pixels + y * stride;
   }
   png_read_image(png, rows);
   // Reads on to IEND, so data that is cut off after the last pixel row still fails.
   png_read_end(png, nullptr);
   png_destroy_read_struct(&png, &info, nullptr);
   free(rows);
   // No libpng call follows that could jump to the cleanup, so the block can now pass to the
   // caller, who releases it with ImageUtil_FreeImageData.
   image->data = pixels;
   return TRUE;
}

} // extern "C"
