// PNG encoding of a 1920 x 1080 x 32 screenshot against libpng called directly with the
// same settings (time_ratio: target <= 1.1), and BMP encoding against a memcpy of the
// image (speed_ratio: target >= 0.5).
//
// bench-target: BM_PngScreenshot* time_ratio <= 1.1 -- PNG encoding against libpng directly
// bench-target: BM_BmpScreenshot* speed_ratio >= 0.5 -- BMP encoding against a memcpy of the image
#include <png.h>
#include <string.h>

#include <random>
#include <vector>

#include "bench_ratio.h"
#include "growBuf.h"
#include "imageUtil.h"

namespace {

struct Screen {
   ImageInfo info;
   std::vector<uint8> pixels;
   Screen() {
      memset(&info, 0, sizeof info);
      info.width = 1920;
      info.height = 1080;
      info.depth = 24;
      info.bpp = 32;
      info.bytesPerLine = 1920 * 4;
      pixels.resize(size_t(info.bytesPerLine) * info.height);
      // A desktop-like picture: flat areas, gradients and some noise.
      std::mt19937 rng(7);
      for (uint32 y = 0; y < info.height; y++) {
         for (uint32 x = 0; x < info.width; x++) {
            uint8 *p = &pixels[y * info.bytesPerLine + 4 * x];
            bool noisy = (x / 64 + y / 64) % 5 == 0;
            p[0] = noisy ? rng() : uint8(x / 8);
            p[1] = noisy ? rng() : uint8(y / 5);
            p[2] = uint8((x + y) / 16);
            p[3] = 0;
         }
      }
      info.data = pixels.data();
   }
};

void
AppendPng(png_structp png, png_bytep data, png_size_t len)
{
   GrowBuf_Append(static_cast<GrowBuf *>(png_get_io_ptr(png)), data, len);
}

// libpng with the settings the image utilities use by default: RGB with the fourth byte
// dropped, blue-green-red input order, the library's default compression level.
void
DirectPng(const Screen &s, GrowBuf *out)
{
   GrowBuf_SetSize(out, 0);
   png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   png_infop info = png_create_info_struct(png);
   png_set_write_fn(png, out, AppendPng, nullptr);
   png_set_IHDR(png, info, s.info.width, s.info.height, 8, PNG_COLOR_TYPE_RGB,
                PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
   png_set_bgr(png);
   png_write_info(png, info);
   png_set_filler(png, 0, PNG_FILLER_AFTER);
   std::vector<png_bytep> rows(s.info.height);
   for (uint32 y = 0; y < s.info.height; y++) {
      rows[y] = const_cast<png_bytep>(&s.pixels[y * s.info.bytesPerLine]);
   }
   png_write_image(png, rows.data());
   png_write_end(png, nullptr);
   png_destroy_write_struct(&png, &info);
}

} // namespace

static void
BM_PngScreenshot(benchmark::State &state)
{
   Screen s;
   GrowBuf ours, base;
   GrowBuf_Init(&ours);
   GrowBuf_Init(&base);
   RunPair(state, [&] { ImageUtil_ConstructPNGBufferDefault(&s.info, &ours); },
           [&] { DirectPng(s, &base); }, s.pixels.size());
   state.counters["png_bytes"] = GrowBuf_GetSize(&ours);
   GrowBuf_Destroy(&ours);
   GrowBuf_Destroy(&base);
}
BENCHMARK(BM_PngScreenshot)->Unit(benchmark::kMillisecond)->MinTime(2);

static void
BM_BmpScreenshot(benchmark::State &state)
{
   Screen s;
   GrowBuf ours;
   GrowBuf_Init(&ours);
   std::vector<uint8> copy(s.pixels.size());
   RunPair(state, [&] { ImageUtil_ConstructBMPBuffer(&s.info, &ours); },
           [&] {
              memcpy(copy.data(), s.pixels.data(), s.pixels.size());
              benchmark::DoNotOptimize(copy.data());
           },
           s.pixels.size());
   GrowBuf_Destroy(&ours);
}
BENCHMARK(BM_BmpScreenshot)->Unit(benchmark::kMillisecond)->MinTime(1);

BENCHMARK_MAIN();
