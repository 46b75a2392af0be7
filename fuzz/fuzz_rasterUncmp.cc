// Compressed rectangles arrive from the VM process: decoding any bytes, of any type and
// size, must read nothing past the given length (the stream sits at the very end of its
// allocation) and write nothing outside the visible rectangle (guard bytes around it in
// an exactly sized frame buffer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 6) {
      return 0;
   }
   const int32_t type = data[0] % 4 == 3 ? -1 : data[0] % 4;   // 3: an unknown type
   const uint32_t bpp = 1 + data[1] % 5;                      // 5: unsupported
   const uint32_t encW = data[2] % 70, encH = data[3] % 70;
   const uint32_t w = encW ? data[4] % (encW + 2) : 0;        // now and then too wide
   const uint32_t h = encH ? data[5] % (encH + 2) : 0;
   data += 6;
   size -= 6;

   const uint32_t gx = 2, gy = 1;
   const uint32_t pitch = (w + 2 * gx) * bpp, rows = h + 2 * gy;
   std::vector<uint8_t> fb((size_t)pitch * rows, 0xA5);
   uint8_t *stream = (uint8_t *)malloc(size ? size : 1);
   memcpy(stream, data, size);
   Raster_UncmpRect(fb.data(), (int32_t)pitch, stream, encW, encH, bpp, type, gx, gy, w, h,
                    (uint32_t)size);
   free(stream);
   for (uint32_t y = 0; y < rows; y++) {
      for (uint32_t x = 0; x < pitch; x++) {
         bool inside = y >= gy && y < gy + h && x >= gx * bpp && x < (gx + w) * bpp;
         if (!inside && fb[(size_t)y * pitch + x] != 0xA5) {
            abort();   // a write outside the visible rectangle
         }
      }
   }
   return 0;
}
