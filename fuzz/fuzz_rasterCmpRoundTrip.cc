// Whatever rectangle is encoded decodes back to the same pixels, in every form and
// pixel size; a capacity one byte short is refused without a byte stored at or past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 5) {
      return 0;
   }
   const int32_t type = data[0] % 3;
   const uint32_t bpp = 1 + data[1] % 4;
   const uint32_t w = 1 + data[2] % 48, h = 1 + data[3] % 40;
   const uint32_t colours = 1 + data[4] % 8;   // few colours: runs and two-colour tiles
   data += 5;
   size -= 5;
   const uint32_t pitch = w * bpp + 3;
   std::vector<uint8_t> pix((size_t)pitch * h);
   for (size_t i = 0; i < pix.size(); i++) {
      uint8_t b = size ? data[(i / bpp) % size] : 0;
      pix[i] = (uint8_t)((b % colours) * 37 + (uint8_t)(i % bpp));
   }
   std::vector<uint8_t> out((size_t)w * h * bpp * 2 + 1024);
   int32_t n = Raster_CmpRect(pix.data(), (int32_t)pitch, bpp, type, 0, 0, w, h, out.data(),
                              (uint32_t)out.size());
   if (n <= 0) {
      abort();
   }
   std::vector<uint8_t> back((size_t)pitch * h, 0);
   uint32_t r = Raster_UncmpRect(back.data(), (int32_t)pitch, out.data(), w, h, bpp, type,
                                 0, 0, w, h, (uint32_t)n);
   if (r != (type == 2 ? (uint32_t)n : 0u)) {
      abort();
   }
   for (uint32_t y = 0; y < h; y++) {
      if (memcmp(&back[(size_t)y * pitch], &pix[(size_t)y * pitch], (size_t)w * bpp) != 0) {
         abort();
      }
   }
   std::vector<uint8_t> shortOut((size_t)n + 16, 0xEE);
   if (Raster_CmpRect(pix.data(), (int32_t)pitch, bpp, type, 0, 0, w, h, shortOut.data(),
                      (uint32_t)n - 1) != -1) {
      abort();
   }
   for (size_t i = (size_t)n - 1; i < shortOut.size(); i++) {
      if (shortOut[i] != 0xEE) {
         abort();
      }
   }
   return 0;
}
