// PNG data from outside (screenshots and thumbnails read back): any bytes either decode
// to a picture whose rows lie inside its pixel block or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imageUtil.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   ImageInfo img;
   memset(&img, 0, sizeof img);
   if (ImageUtil_ReadPNGBuffer(&img, data, size)) {
      volatile uint8_t sink = 0;
      size_t rowBytes = img.bpp == 8 ? img.width : 3 * size_t(img.width);
      if (img.height > 0 && rowBytes > 0) {
         // Touch the last byte of the last row: the block must hold every row.
         sink ^= img.data[size_t(img.height - 1) * img.bytesPerLine + rowBytes - 1];
      }
      (void)sink;
      ImageUtil_FreeImageData(&img);
   }
   return 0;
}
