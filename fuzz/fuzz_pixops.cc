// The scaler with arguments as a filter derives them from what the VM sends: image
// sizes, pitches, layouts, factors, modes and areas, over buffers exactly as large as
// the arguments say, so that ASan sees any read or write outside them.
#include <stdint.h>
#include <string.h>

#include <vector>

extern "C" int32_t pixops_scale_fuzz(uint8_t *, int32_t, int32_t, int32_t, int32_t,
                                     int32_t, int32_t, int32_t, int32_t, const uint8_t *,
                                     int32_t, int32_t, int32_t, int32_t, int32_t,
                                     const uint32_t *, int32_t, double, double, int32_t);

namespace {

struct Reader {
   const uint8_t *p;
   size_t n;
   uint32_t U8() { return n ? (n--, *p++) : 0; }
   uint32_t U16() { return U8() | U8() << 8; }
};

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const int layouts[][2] = {{1, 8}, {2, 15}, {2, 16}, {3, 24}, {4, 32}, {4, 24},
                                    {1, 3},  {1, 6},  {2, 32}, {4, 12}};
   static const double factors[] = {0.25, 0.5, 0.78125, 1.0, 1.5, 2.0, 0.1, 3.7,
                                    0.0,  -1.0, 1e-7, 1e9};
   Reader in{data, size};
   const int *s = layouts[in.U8() % 10];
   const int *d = layouts[in.U8() % 10];
   int32_t sw = in.U8() % 200, sh = in.U8() % 200;
   int32_t sp = sw * s[0] + (int32_t)(in.U8() % 8);
   double fx = factors[in.U8() % 12], fy = factors[in.U8() % 12];
   int32_t mode = (int32_t)(in.U8() % 5);
   bool palette = in.U8() & 1, alpha = in.U8() & 1;
   int32_t x1 = in.U16() % 600, y1 = in.U16() % 600;
   int32_t x2 = x1 + (int32_t)(in.U16() % 600), y2 = y1 + (int32_t)(in.U16() % 600);
   int32_t dp = (x2 - x1) * d[0] + (int32_t)(in.U8() % 8);
   std::vector<uint8_t> src((size_t)sp * sh + 1);
   for (auto &b : src) {
      b = (uint8_t)in.U8();
   }
   std::vector<uint32_t> pal(256);
   for (auto &e : pal) {
      e = in.U8() * 0x010101u;
   }
   // The area's own rows only: the entry point gets the address of its first pixel.
   std::vector<uint8_t> dst((size_t)dp * (y2 - y1) + 1);
   pixops_scale_fuzz(dst.data(), x1, y1, x2, y2, dp, d[0], d[1], alpha, src.data(), sw, sh,
                     sp, s[0], s[1], palette ? pal.data() : nullptr, alpha, fx, fy, mode);
   return 0;
}
