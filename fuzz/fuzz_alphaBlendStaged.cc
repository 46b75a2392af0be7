// The staged blending kernels touch the frame buffer only through pieces of at most
// 3072 bytes; for any format, operator, flags, alphas and pixels their bytes equal the
// direct kernels', over rows long enough to need several pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 8) {
      return 0;
   }
   static const int depth[6] = {6, 8, 15, 16, 24, 24}, bits[6] = {8, 8, 16, 16, 24, 32};
   static const int bytes[6] = {1, 1, 2, 2, 3, 4};
   const int row = data[0] % 6, op = data[1] % 14;
   const uint32_t flags = data[2], ca = data[3] * 2u, cd = data[4] * 2u;   // some above 255
   const uint32_t w = 1 + ((uint32_t)data[5] << 3 | data[6] % 8) % 1400, h = 1 + data[7] % 3;
   data += 8;
   size -= 8;
   const int b = bytes[row];
   std::vector<uint8_t> src((size_t)w * h * 4), dst((size_t)w * h * b);
   for (size_t i = 0; i < src.size(); i++) {
      src[i] = size ? data[i % size] : 0;
   }
   for (size_t i = 0; i < dst.size(); i++) {
      dst[i] = size ? (uint8_t)(data[(i * 7 + 3) % size] ^ 0x5A) : 0;
   }
   std::vector<uint8_t> direct = dst, staged = dst;
   Raster_AlphaBlend(direct.data(), 0, 0, (int32_t)(w * b), src.data(), 0, 0,
                     (int32_t)(w * 4), w, h, depth[row], bits[row], op, flags, ca, cd, 0);
   Raster_AlphaBlend(staged.data(), 0, 0, (int32_t)(w * b), src.data(), 0, 0,
                     (int32_t)(w * 4), w, h, depth[row], bits[row], op, flags, ca, cd, 1);
   if (direct != staged) {
      abort();
   }
   return 0;
}
