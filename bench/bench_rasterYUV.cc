// Raster_YUVtoRGB of a 1080p frame, YV12 and YUY2 into 32 and 16 bits, against swscale
// (point sampling, the same formats) and against a plain per-pixel loop in the same run.
//
// bench-target: BM_YUVtoRGBAgainstSwscale/* speed_ratio >= 1.0 -- YUV conversion against swscale
// bench-target: BM_YUVtoRGBAgainstPlainLoop/* speed_ratio report -- YUV conversion against a plain loop
#include "bench_ratio.h"

#include "raster.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <random>
#include <vector>

namespace {

// Converts one frame of random samples over and over, with the library and a baseline taking
// turns. A Case holds everything a run needs: the frame, one output buffer that both sides
// overwrite, and the swscale context with its plane pointers. It is built before RunPair starts,
// so its setup is not timed. RasterComputeVideoAttributes supplies the frame size and plane
// layout.
constexpr int kW = 1920, kH = 1080;

std::vector<uint8_t>
Frame(uint32_t format)
{
   uint32_t size = 0;
   RasterComputeVideoAttributes(format, kW, kH, &size, nullptr, nullptr);
   std::mt19937 rng(3);
   std::vector<uint8_t> v(size);
   for (auto &b : v) {
      // Gives 16 to 235, the nominal range of luma.
      b = (uint8_t)(16 + rng() % 220);
   }
   return v;
}

// Fixed-point conversion scaled by 256, with 128 added for rounding. For y 235 and neutral chroma
// 128, 298 * 219 + 128 = 65390, and shifting by 8 gives 255: white.
inline uint32_t
Pixel(int y, int u, int v, int depth)
{
   int c = y - 16, d = u - 128, e = v - 128;
   auto clamp = [](int s) { s >>= 8; return s < 0 ? 0 : s > 255 ? 255 : s; };
   uint32_t r = clamp(298 * c + 409 * e + 128), g = clamp(298 * c - 100 * d - 208 * e + 128);
   uint32_t b = clamp(298 * c + 516 * d + 128);
   return depth == 16 ? (r >> 3) << 11 | (g >> 2) << 5 | b >> 3 : r << 16 | g << 8 | b;
}

// The plain loop: every pixel finds its own samples and computes all its terms.
void
Plain(const uint8_t *src, uint8_t *dst, uint32_t format, int depth)
{
   uint32_t size, pitch[3], offset[3];
   RasterComputeVideoAttributes(format, kW, kH, &size, pitch, offset);
   for (int y = 0; y < kH; y++) {
      for (int x = 0; x < kW; x++) {
         int Y, U, V;
         if (format == RASTER_VIDEO_YUY2) {
            // Two pixels share four bytes, Y0 U Y1 V. For x = 5 the pair starts at byte 8 of the
            // row, and its luma is p[2].
            const uint8_t *p = src + ((size_t)y * kW + x / 2 * 2) * 2;
            Y = p[(x & 1) * 2];
            U = p[1];
            V = p[3];
         } else {
            Y = src[(size_t)y * pitch[0] + x];
            // One chroma sample covers a 2 by 2 block: pixel (5, 3) reads column 2 of row 1.
            V = src[offset[1] + (size_t)(y / 2) * pitch[1] + x / 2];
            U = src[offset[2] + (size_t)(y / 2) * pitch[2] + x / 2];
         }
         uint32_t px = Pixel(Y, U, V, depth);
         if (depth == 16) {
            ((uint16_t *)dst)[(size_t)y * kW + x] = (uint16_t)px;
         } else {
            ((uint32_t *)dst)[(size_t)y * kW + x] = px;
         }
      }
   }
}

// Owns sws, and planes points into src, so a Case must not be copied nor src resized after
// construction.
struct Case {
   uint32_t format;
   int depth;
   std::vector<uint8_t> src, dst;
   SwsContext *sws;
   const uint8_t *planes[3];
   int strides[3];

   Case(int f, int d) : format(f ? RASTER_VIDEO_YUY2 : RASTER_VIDEO_YV12), depth(d)
   {
      src = Frame(format);
      // Sized for 32-bit output; 16-bit runs use the first half.
      dst.resize((size_t)kW * kH * 4);
      AVPixelFormat in = f ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_YUV420P;
      AVPixelFormat out = d == 16 ? AV_PIX_FMT_RGB565LE : AV_PIX_FMT_BGRA;
      // Equal input and output sizes mean no scaling, only conversion.
      sws = sws_getContext(kW, kH, in, kW, kH, out, SWS_POINT, nullptr, nullptr, nullptr);
      uint32_t size, pitch[3], offset[3];
      RasterComputeVideoAttributes(format, kW, kH, &size, pitch, offset);
      if (f) {
         planes[0] = src.data();
         strides[0] = kW * 2;
      } else {
         // YV12 holds V before U; swscale takes the planes by pointer.
         planes[0] = src.data();
         planes[1] = src.data() + offset[2];
         planes[2] = src.data() + offset[1];
         strides[0] = pitch[0];
         // Relies on both chroma planes having the same pitch.
         strides[1] = strides[2] = pitch[1];
      }
   }
   ~Case() { sws_freeContext(sws); }
   void Ours() { Raster_YUVtoRGB(src.data(), dst.data(), kW, kH, format, depth); }
   void Sws()
   {
      uint8_t *out[1] = {dst.data()};
      // Strides are in bytes: 3840 for 16 bits, 7680 for 32.
      int outStride[1] = {kW * (depth == 16 ? 2 : 4)};
      sws_scale(sws, planes, strides, 0, kH, out, outStride);
   }
};

void
BM_YUVtoRGBAgainstSwscale(benchmark::State &state)
{
   Case c((int)state.range(0), (int)state.range(1));
   RunPair(state, [&] { c.Ours(); }, [&] { c.Sws(); });
}
// Runs all four pairs of format and depth; the first argument is 1 for YUY2 and 0 for YV12.
BENCHMARK(BM_YUVtoRGBAgainstSwscale)
   ->ArgNames({"yuy2", "depth"})
   ->ArgsProduct({{0, 1}, {32, 16}})
   ->Unit(benchmark::kMillisecond);

void
BM_YUVtoRGBAgainstPlainLoop(benchmark::State &state)
{
   Case c((int)state.range(0), (int)state.range(1));
   RunPair(state, [&] { c.Ours(); }, [&] { Plain(c.src.data(), c.dst.data(), c.format, c.depth); });
}
BENCHMARK(BM_YUVtoRGBAgainstPlainLoop)
   ->ArgNames({"yuy2", "depth"})
   ->ArgsProduct({{0, 1}, {32, 16}})
   ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
