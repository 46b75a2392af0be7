// The scaling library on a 1920 x 1080 frame at 0.5 and 1.5, 32 and 16 bits, against
// pixman in the same run (a scale transform with the matching filter; for tiles the
// separable box convolution) and against a plain per-pixel loop.
//
// bench-target: BM_AgainstPixman/mode:0/* time_ratio <= 1.0 -- nearest scaling against pixman
// bench-target: BM_AgainstPixman/mode:1/* time_ratio <= 1.0 -- tiles against pixman's box convolution
// bench-target: BM_AgainstPixman/mode:2/* time_ratio <= 1.0 -- bilinear scaling against pixman
// bench-target: BM_BilinearFootprint/* time_ratio report -- bilinear at 50% against pixman with the same taps
// bench-target: BM_AgainstPlainLoop/* time_ratio report -- scaling against a plain per-pixel loop
#include "bench_ratio.h"

#include <pixman.h>

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

extern "C" int32_t pixops_scale_bench(uint8_t *, int32_t, int32_t, int32_t, int32_t,
                                      int32_t, int32_t, int32_t, int32_t, const uint8_t *,
                                      int32_t, int32_t, int32_t, int32_t, int32_t,
                                      const uint32_t *, int32_t, double, double, int32_t);

namespace {

constexpr int kW = 1920, kH = 1080;

struct Frames {
   int bytes, depth, dw, dh;
   double factor;
   std::vector<uint8_t> src, dst, ref;
   pixman_image_t *pSrc, *pDst;

   Frames(int depth_, double f) : depth(depth_), factor(f)
   {
      bytes = depth == 16 ? 2 : 4;
      dw = (int)(kW * f);
      dh = (int)(kH * f);
      std::mt19937 rng(5);
      src.resize((size_t)kW * kH * bytes);
      for (auto &b : src) {
         b = (uint8_t)rng();
      }
      dst.assign((size_t)dw * dh * bytes, 0);
      ref = dst;
      pixman_format_code_t fmt = depth == 16 ? PIXMAN_r5g6b5 : PIXMAN_x8r8g8b8;
      pSrc = pixman_image_create_bits(fmt, kW, kH, (uint32_t *)src.data(), kW * bytes);
      pDst = pixman_image_create_bits(fmt, dw, dh, (uint32_t *)dst.data(), dw * bytes);
      pixman_transform_t t;
      pixman_transform_init_scale(&t, pixman_double_to_fixed(1 / f),
                                  pixman_double_to_fixed(1 / f));
      pixman_image_set_transform(pSrc, &t);
      pixman_image_set_repeat(pSrc, PIXMAN_REPEAT_PAD);
   }
   ~Frames()
   {
      pixman_image_unref(pSrc);
      pixman_image_unref(pDst);
   }
   void Ours(int mode)
   {
      pixops_scale_bench(dst.data(), 0, 0, dw, dh, dw * bytes, bytes, depth, 0, src.data(),
                         kW, kH, kW * bytes, bytes, depth, nullptr, 0, factor, factor, mode);
   }
   void Pixman()
   {
      pixman_image_composite32(PIXMAN_OP_SRC, pSrc, nullptr, pDst, 0, 0, 0, 0, 0, 0, dw, dh);
   }
};

inline uint32_t
Widen(const uint8_t *p, int bytes)
{
   if (bytes == 4) {
      uint32_t v;
      memcpy(&v, p, 4);
      return v;
   }
   uint32_t v = p[0] | p[1] << 8;
   uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
   return ((r << 3) | (r >> 2)) << 16 | ((g << 2) | (g >> 4)) << 8 | ((b << 3) | (b >> 2));
}

inline void
Narrow(uint8_t *p, int bytes, uint32_t v)
{
   if (bytes == 4) {
      memcpy(p, &v, 4);
      return;
   }
   uint16_t o = ((v >> 8) & 0xF800) | ((v >> 5) & 0x7E0) | ((v >> 3) & 0x1F);
   memcpy(p, &o, 2);
}

// The plain loop: each destination pixel on its own, weights in doubles.
void
Reference(Frames &f, int mode)
{
   const double inv = 1 / f.factor, fs = inv < 1 ? 1 : inv;
   const double support = mode == 2 ? fs : 0.5 * fs;
   for (int y = 0; y < f.dh; y++) {
      for (int x = 0; x < f.dw; x++) {
         uint8_t *d = &f.ref[((size_t)y * f.dw + x) * f.bytes];
         if (mode == 0) {
            int sx = std::min(kW - 1, (int)floor((x + 0.5) * inv));
            int sy = std::min(kH - 1, (int)floor((y + 0.5) * inv));
            Narrow(d, f.bytes, Widen(&f.src[((size_t)sy * kW + sx) * f.bytes], f.bytes));
            continue;
         }
         double cx = (x + 0.5) * inv, cy = (y + 0.5) * inv, acc[4] = {}, sum = 0;
         for (int sy = std::max(0, (int)(cy - support)); sy < std::min(kH, (int)(cy + support) + 1); sy++) {
            for (int sx = std::max(0, (int)(cx - support)); sx < std::min(kW, (int)(cx + support) + 1); sx++) {
               double wx = (sx + 0.5 - cx) / fs, wy = (sy + 0.5 - cy) / fs, w;
               if (mode == 2) {
                  w = std::max(0.0, 1 - fabs(wx)) * std::max(0.0, 1 - fabs(wy));
               } else {
                  w = (wx > -0.5 && wx <= 0.5 && wy > -0.5 && wy <= 0.5) ? 1 : 0;
               }
               uint32_t v = Widen(&f.src[((size_t)sy * kW + sx) * f.bytes], f.bytes);
               for (int c = 0; c < 4; c++) {
                  acc[c] += w * ((v >> (8 * c)) & 255);
               }
               sum += w;
            }
         }
         uint32_t v = 0;
         for (int c = 0; c < 4; c++) {
            v |= (uint32_t)std::min(255.0, acc[c] / (sum ? sum : 1) + 0.5) << (8 * c);
         }
         Narrow(d, f.bytes, v);
      }
   }
}

void
BM_AgainstPixman(benchmark::State &state)
{
   const int mode = (int)state.range(0), depth = (int)state.range(1);
   Frames f(depth, state.range(2) / 100.0);
   if (mode == 1) {
      // Tiles against pixman's separable box convolution at the same factor.
      int n = 0;
      pixman_fixed_t *params = pixman_filter_create_separable_convolution(
         &n, pixman_double_to_fixed(1 / f.factor), pixman_double_to_fixed(1 / f.factor),
         PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX,
         0, 0);
      pixman_image_set_filter(f.pSrc, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
      free(params);
   } else {
      pixman_image_set_filter(f.pSrc, mode == 0 ? PIXMAN_FILTER_NEAREST : PIXMAN_FILTER_BILINEAR,
                              nullptr, 0);
   }
   RunPair(state, [&] { f.Ours(mode); }, [&] { f.Pixman(); });
}
BENCHMARK(BM_AgainstPixman)
   ->ArgNames({"mode", "depth", "factor%"})
   ->ArgsProduct({{0, 1, 2}, {32, 16}, {50, 150}})
   ->Unit(benchmark::kMillisecond);

// Shrinking, our bilinear widens its tent to the destination pixel's footprint (four taps
// a side at 50%) where pixman's BILINEAR keeps two; here pixman filters with that very tent
// (a point reconstruction under a linear sample scaled by the factor, 256 phases: the same
// pixels away from the edges, as the scaler's tests check), the like-for-like figure
// beside the mode:2 targets at 50%.
void
BM_BilinearFootprint(benchmark::State &state)
{
   Frames f((int)state.range(0), 0.5);
   int n = 0;
   pixman_fixed_t *params = pixman_filter_create_separable_convolution(
      &n, pixman_double_to_fixed(2), pixman_double_to_fixed(2), PIXMAN_KERNEL_IMPULSE,
      PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LINEAR, PIXMAN_KERNEL_LINEAR, 8, 8);
   pixman_image_set_filter(f.pSrc, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
   free(params);
   RunPair(state, [&] { f.Ours(2); }, [&] { f.Pixman(); });
}
BENCHMARK(BM_BilinearFootprint)
   ->ArgNames({"depth"})
   ->Arg(32)
   ->Arg(16)
   ->Unit(benchmark::kMillisecond);

void
BM_AgainstPlainLoop(benchmark::State &state)
{
   const int mode = (int)state.range(0), depth = (int)state.range(1);
   Frames f(depth, state.range(2) / 100.0);
   RunPair(state, [&] { f.Ours(mode); }, [&] { Reference(f, mode); });
}
BENCHMARK(BM_AgainstPlainLoop)
   ->ArgNames({"mode", "depth", "factor%"})
   ->ArgsProduct({{0, 2}, {32, 16}, {50, 150}})
   ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
