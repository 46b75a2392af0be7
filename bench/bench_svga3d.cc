// Image copies of the 3D layer against their baselines: a verbatim 2048x2048 copy
// against memcpy of the same rows, and the X8R8G8B8 to R5G6B5 conversion against a
// hand-written loop doing the same truncating conversion.
//
// bench-target: BM_CopyVerbatim speed_ratio >= 0.8 -- CopyImage against memcpy
// bench-target: BM_ConvertX8ToR5G6B5 time_ratio <= 3 -- R5G6B5 conversion against a hand-written loop
#include <string.h>

#include <vector>

#include "bench_ratio.h"
#include "svga3d_surface.h"
#include "svga3d_util.h"

namespace {

const uint32 kSide = 2048;

void
BM_CopyVerbatim(benchmark::State &state)
{
   const Svga3dFormatDesc *x8 = Svga3dSurface_GetFormatDesc(1);
   Svga3dExtent e = {kSide, kSide, 1};
   std::vector<uint8> src(kSide * kSide * 4, 7), dst(kSide * kSide * 4), base(kSide * kSide * 4);
   Svga3dHostImage s = {x8, &e, kSide * 4, src.data()}, d = {x8, &e, kSide * 4, dst.data()};
   Svga3dCopyRegion r = {0, 0, 0, kSide, kSide, 1, 0, 0, 0};
   // glibc's memcpy itself, not a copy the compiler expands in line for a constant size.
   void *(*volatile copy)(void *, const void *, size_t) = memcpy;
   RunPair(
      state, [&] { Svga3dUtil_CopyImage(&s, &d, 1, &r); benchmark::DoNotOptimize(dst.data()); },
      [&] {
         for (uint32 y = 0; y < kSide; y++) {
            copy(base.data() + y * kSide * 4, src.data() + y * kSide * 4, kSide * 4);
         }
         benchmark::DoNotOptimize(base.data());
      },
      double(src.size()));
}
BENCHMARK(BM_CopyVerbatim)->Unit(benchmark::kMillisecond);

void
BM_ConvertX8ToR5G6B5(benchmark::State &state)
{
   Svga3dExtent e = {kSide, kSide, 1};
   std::vector<uint32> src(kSide * kSide);
   for (size_t i = 0; i < src.size(); i++) {
      src[i] = uint32(i * 2654435761u);
   }
   std::vector<uint16> dst(kSide * kSide), base(kSide * kSide);
   Svga3dHostImage s = {Svga3dSurface_GetFormatDesc(1), &e, kSide * 4,
                        reinterpret_cast<uint8 *>(src.data())};
   Svga3dHostImage d = {Svga3dSurface_GetFormatDesc(3), &e, kSide * 2,
                        reinterpret_cast<uint8 *>(dst.data())};
   Svga3dCopyRegion r = {0, 0, 0, kSide, kSide, 1, 0, 0, 0};
   RunPair(
      state, [&] { Svga3dUtil_CopyImage(&s, &d, 1, &r); benchmark::DoNotOptimize(dst.data()); },
      [&] {
         for (size_t i = 0; i < src.size(); i++) {
            uint32 p = src[i];
            uint32 rr = ((p >> 16) & 0xFF) * 31 / 255, g = ((p >> 8) & 0xFF) * 63 / 255,
                   b = (p & 0xFF) * 31 / 255;
            base[i] = uint16(rr << 11 | g << 5 | b);
         }
         benchmark::DoNotOptimize(base.data());
      },
      double(src.size() * 4));
}
BENCHMARK(BM_ConvertX8ToR5G6B5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
