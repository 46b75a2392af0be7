// The scaling library: each mode against Pillow (nearest against a numpy model, exactly)
// over the factors and source layouts the console uses; shrinking bilinear against pixman's
// convolution with the same tent; partial areas against whole
// frames; the SIMD loops against the scalar ones byte for byte; premultiplied alpha;
// palette indices; narrowing by the raster library's rules; refusals; the export list.
#include "raster.h"
#include "../../raster/test/rasterTestUtil.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pixman.h>

#include <string>
#include <vector>

// The portable version is linked straight into the test, while pixops_scale is fetched from the
// built shared library. Both take the same arguments in the same order, so Scale below can drive
// either one through a RasterPixopsScaleFn.
extern "C" int32_t pixops_scale_scalar(uint8_t *, int32_t, int32_t, int32_t, int32_t,
                                       int32_t, int32_t, int32_t, int32_t, const uint8_t *,
                                       int32_t, int32_t, int32_t, int32_t, int32_t,
                                       const uint32_t *, int32_t, double, double, int32_t);

using rastertest::ScratchDir;

namespace {

// This one path serves both the loader and the export check, so the tests and nm look at the same
// built file.
const std::string kLib =
   std::string(ZV_BINARY_DIR) + "/pixops/lib/libpixops.so.2.0.4/libpixops.so.2.0.4";

RasterPixopsScaleFn
Scaler()
{
   // The static runs the lambda once, on first use, and caches its result, null included. The
   // handle is never closed, which keeps the function pointer valid for the whole process.
   static RasterPixopsScaleFn fn = [] {
      void *h = dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
      return h ? (RasterPixopsScaleFn)dlsym(h, "pixops_scale") : nullptr;
   }();
   return fn;
}

// An image in one of the scaler's layouts; depth 8 is colour-mapped.
struct Image {
   int w = 0, h = 0, depth = 32, bytes = 4, pitch = 0;
   std::vector<uint8_t> px;
   std::vector<uint32_t> palette;

   // The padding makes the pitch differ from the visible row: 64 pixels at depth 16 give 64 * 2 +
   // 12 = 140 bytes. A scaler that took rows to be packed would drift by 12 bytes a row and fail.
   // Twelve also keeps 32-bit rows a multiple of four bytes, which pixman requires of a stride.
   Image(int w_, int h_, int depth_, uint32_t seed, int padding = 12)
      : w(w_), h(h_), depth(depth_)
   {
      // Depths 15 and 16 share two bytes per pixel, and depths other than those up to 16 or
      // exactly 24 take four.
      bytes = depth <= 8 ? 1 : depth <= 16 ? 2 : depth == 24 ? 3 : 4;
      pitch = w * bytes + padding;
      px = rastertest::RandomBytes((size_t)pitch * h, seed);
      if (depth == 32) {
         for (int y = 0; y < h; y++) {   // frame buffers: the top byte is clear
            for (int x = 0; x < w; x++) {
               px[(size_t)y * pitch + 4 * x + 3] = 0;
            }
         }
      }
      // The palette gets its own seed so that its colours do not repeat the pixel bytes. It has
      // all 256 entries because a random index byte can take any value, and the top byte of an
      // entry is cleared as in a 32-bit pixel.
      if (depth == 8) {
         std::vector<uint8_t> p = rastertest::RandomBytes(256 * 4, seed + 1);
         palette.resize(256);
         memcpy(palette.data(), p.data(), 1024);
         for (auto &e : palette) {
            e &= 0xFFFFFF;
         }
      }
   }
   const uint32_t *Palette() const { return depth == 8 ? palette.data() : nullptr; }
   uint8_t *At(int x, int y) { return px.data() + (size_t)y * pitch + (size_t)x * bytes; }
};

// The destination starts with a known fill in its pixels and its row padding, so a test can tell
// bytes the scaler wrote from bytes it left alone.
struct Target {
   int w, h, depth, bytes, pitch;
   std::vector<uint8_t> px;
   Target(int w_, int h_, int depth_, uint8_t fill = 0xA5)
      : w(w_), h(h_), depth(depth_)
   {
      bytes = depth <= 8 ? 1 : depth <= 16 ? 2 : depth == 24 ? 3 : 4;
      pitch = w * bytes + 8;
      px.assign((size_t)pitch * h, fill);
   }
   uint8_t *At(int x, int y) { return px.data() + (size_t)y * pitch + (size_t)x * bytes; }
};

// Coordinates are those of the whole scaled frame, with x2 and y2 exclusive, but the pointer
// passed is the area's first pixel and not the frame's origin. For an area at (3, 5) in a
// 40-pixel-wide 32-bit target, the pitch is 168 and the pointer is 5 * 168 + 3 * 4 = 852 bytes in.
// A result of 0 means success.
int32_t
Scale(RasterPixopsScaleFn fn, Target &t, int x1, int y1, int x2, int y2, const Image &s,
      double sx, double sy, int mode, bool dstAlpha = false, bool srcAlpha = false)
{
   return fn(t.At(x1, y1), x1, y1, x2, y2, t.pitch, t.bytes, t.depth, dstAlpha,
             s.px.data(), s.w, s.h, s.pitch, s.bytes, s.depth, s.Palette(), srcAlpha, sx, sy,
             mode);
}

struct Factors {
   double sx, sy;
};
// The last two pairs shrink one axis while enlarging the other, so the axes must be handled
// independently. These values are exact in binary and have at most six decimals, so std::to_string
// hands the Python model the very same factors.
const Factors kFactors[] = {{0.25, 0.25}, {0.5, 0.5},  {0.78125, 0.78125}, {1.5, 1.5},
                            {2, 2},       {0.5, 1.5},  {2, 0.78125}};

// The scaler runs on all combinations first, then one Python process computes the references for
// the whole batch, and the comparison comes last.
TEST(Pixops, EveryModeAgreesWithPillow)
{
   ASSERT_NE(Scaler(), nullptr) << dlerror();
   // Indexed by mode: the largest allowed difference in a colour channel, from an exact match for
   // mode 0 to three levels for mode 3.
   const int kTolerance[] = {0, 1, 2, 3};
   struct Run {
      int mode, depth;
      Factors f;
      std::vector<uint8_t> ours;   // RGB
      int dw, dh;
   };
   std::vector<Run> runs;
   ScratchDir dir;
   std::string json = "[";
   for (int depth : {32, 24, 16, 15, 8}) {
      Image src(64, 32, depth, 7 + depth);
      std::string n = std::to_string(depth);
      dir.Write("src" + n, src.px);
      // Cases of the other depths name this file too. It is there when the model starts, because
      // that happens after the loop has gone through depth 8.
      if (depth == 8) {
         dir.Write("pal", src.palette);
      }
      // The model reads unpadded rows.
      std::vector<uint8_t> tight;
      for (int y = 0; y < src.h; y++) {
         tight.insert(tight.end(), src.At(0, y), src.At(0, y) + src.w * src.bytes);
      }
      dir.Write("src" + n, tight);
      for (int mode = 0; mode < 4; mode++) {
         for (const Factors &f : kFactors) {
            // A 64 x 32 source gives whole sizes at these factors, such as 50 x 25 at 0.78125, so
            // the cast drops no fraction here.
            Run r{mode, depth, f, {}, (int)(64 * f.sx), (int)(32 * f.sy)};
            Target t(r.dw, r.dh, 32);
            ASSERT_EQ(Scale(Scaler(), t, 0, 0, r.dw, r.dh, src, f.sx, f.sy, mode), 0);
            for (int y = 0; y < r.dh; y++) {
               for (int x = 0; x < r.dw; x++) {
                  const uint8_t *p = t.At(x, y);
                  // A 32-bit pixel lies in memory as blue, green, red and an unused byte; the
                  // reference is in RGB order, so the channels are swapped and the fourth is
                  // dropped.
                  r.ours.insert(r.ours.end(), {p[2], p[1], p[0]});
               }
            }
            // Taken before the push_back below, the size is the index this run will get, so file
            // "out5" belongs to runs[5] when the results are read back.
            std::string id = std::to_string(runs.size());
            json += (runs.empty() ? "" : ",") + std::string("{\"in\":\"src") + n +
                    "\",\"palette\":\"pal\",\"sw\":64,\"sh\":32,\"depth\":" + n +
                    ",\"mode\":" + std::to_string(mode) + ",\"sx\":" + std::to_string(f.sx) +
                    ",\"sy\":" + std::to_string(f.sy) + ",\"dw\":" + std::to_string(r.dw) +
                    ",\"dh\":" + std::to_string(r.dh) + ",\"out\":\"out" + id + "\"}";
            runs.push_back(std::move(r));
         }
      }
   }
   dir.WriteText("cases.json", json + "]");
   std::string out;
   ASSERT_TRUE(oracle::Run({"/usr/bin/python3", std::string(ZV_TEST_DIR) + "/pixopsModel.py",
                            "scale", dir.Path()},
                           &out))
      << out;
   for (size_t i = 0; i < runs.size(); i++) {
      const Run &r = runs[i];
      std::vector<uint8_t> ref = dir.Read("out" + std::to_string(i));
      // The sizes must agree before the loop indexes both buffers with the same k.
      ASSERT_EQ(ref.size(), r.ours.size());
      int worst = 0;
      for (size_t k = 0; k < ref.size(); k++) {
         worst = std::max(worst, std::abs((int)ref[k] - (int)r.ours[k]));
      }
      EXPECT_LE(worst, kTolerance[r.mode])
         << "mode " << r.mode << " depth " << r.depth << " factors " << r.f.sx << " x "
         << r.f.sy;
   }
}

TEST(Pixops, BilinearShrinkingIsPixmansTentConvolution)
{
   // Shrinking, the bilinear tent widens to the destination pixel's footprint: pixman's
   // separable convolution with a linear sample filter scaled by the same factor (256
   // phases) gives the same pixels, within a rounding, away from the edges, where its
   // padding and the scaler's shortened windows part.
   Image src(96, 64, 32, 21);
   // pixman uses the pixels in place, so src has to outlive this image. The one source image
   // serves all factors, with its transform and filter replaced on each pass.
   pixman_image_t *pSrc = pixman_image_create_bits(PIXMAN_x8r8g8b8, src.w, src.h,
                                                   (uint32_t *)src.px.data(), src.pitch);
   pixman_image_set_repeat(pSrc, PIXMAN_REPEAT_PAD);
   // 0.3 has no exact binary form and leaves fractional sizes: 96 x 64 becomes 28 x 19 after
   // truncation.
   for (double f : {0.5, 0.3, 0.25, 0.78125}) {
      // Three pixels on each side are left out of the comparison; at 0.25 the 24 x 16 result still
      // has 18 x 10 pixels checked.
      const int dw = (int)(src.w * f), dh = (int)(src.h * f), margin = 3;
      Target ours(dw, dh, 32), theirs(dw, dh, 32);
      ASSERT_EQ(Scale(Scaler(), ours, 0, 0, dw, dh, src, f, f, 2), 0);
      pixman_transform_t t;
      // A pixman transform maps destination coordinates to source ones, hence the reciprocal:
      // shrinking by 0.25 needs a scale of 4.
      pixman_transform_init_scale(&t, pixman_double_to_fixed(1 / f), pixman_double_to_fixed(1 / f));
      pixman_image_set_transform(pSrc, &t);
      int n = 0;
      pixman_fixed_t *params = pixman_filter_create_separable_convolution(
         &n, pixman_double_to_fixed(1 / f), pixman_double_to_fixed(1 / f), PIXMAN_KERNEL_IMPULSE,
         PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LINEAR, PIXMAN_KERNEL_LINEAR, 8, 8);
      ASSERT_TRUE(pixman_image_set_filter(pSrc, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n));
      // pixman_image_set_filter keeps its own copy of the parameters, so the array can go at once.
      free(params);
      pixman_image_t *pDst = pixman_image_create_bits(PIXMAN_x8r8g8b8, dw, dh,
                                                      (uint32_t *)theirs.px.data(), theirs.pitch);
      pixman_image_composite32(PIXMAN_OP_SRC, pSrc, nullptr, pDst, 0, 0, 0, 0, 0, 0, dw, dh);
      pixman_image_unref(pDst);
      int worst = 0;
      for (int y = margin; y < dh - margin; y++) {
         for (int x = margin; x < dw - margin; x++) {
            // Byte 3 is skipped because the x8r8g8b8 format gives it no meaning.
            for (int c = 0; c < 3; c++) {
               worst = std::max(worst, std::abs((int)ours.At(x, y)[c] - (int)theirs.At(x, y)[c]));
            }
         }
      }
      EXPECT_LE(worst, 1) << "factor " << f;
   }
   pixman_image_unref(pSrc);
}

// Sampling positions must come from frame coordinates. A scaler that restarted its phase at the
// area's corner would pass for whole frames and fail here.
TEST(Pixops, PartialAreasEqualTheWholeFrame)
{
   struct Case {
      int srcDepth, dstDepth;
   } layouts[] = {{32, 32}, {16, 16}, {24, 15}, {8, 32}, {15, 24}, {32, 8}};
   const struct {
      int x1, y1, x2, y2;
   } areas[] = {{0, 0, 1, 1}, {3, 5, 17, 9}, {1, 0, 31, 2}, {10, 10, 25, 24}};
   for (const Case &l : layouts) {
      Image src(40, 30, l.srcDepth, 3);
      for (int mode = 0; mode < 4; mode++) {
         for (const Factors &f : kFactors) {
            int dw = (int)(40 * f.sx), dh = (int)(30 * f.sy);
            Target whole(dw, dh, l.dstDepth);
            ASSERT_EQ(Scale(Scaler(), whole, 0, 0, dw, dh, src, f.sx, f.sy, mode), 0);
            for (const auto &a : areas) {
               // Small results cannot hold the larger areas. At 0.25 the frame is 10 x 7 and just
               // the single-pixel area fits; at 0.78125 it is 31 x 23, and the area ending at
               // column 31 touches the right edge exactly.
               if (a.x2 > dw || a.y2 > dh) {
                  continue;
               }
               Target part(dw, dh, l.dstDepth);
               ASSERT_EQ(Scale(Scaler(), part, a.x1, a.y1, a.x2, a.y2, src, f.sx, f.sy, mode),
                         0);
               // Inside the area the whole frame's pixels; outside the untouched fill.
               const uint8_t untouched[4] = {0xA5, 0xA5, 0xA5, 0xA5};
               for (int y = 0; y < dh; y++) {
                  for (int x = 0; x < dw; x++) {
                     bool inside = x >= a.x1 && x < a.x2 && y >= a.y1 && y < a.y2;
                     ASSERT_EQ(memcmp(part.At(x, y), inside ? whole.At(x, y) : untouched,
                                      part.bytes),
                               0)
                        << "pixel " << x << "," << y << " mode " << mode << " layout "
                        << l.srcDepth << "->" << l.dstDepth << " factors " << f.sx << "x"
                        << f.sy;
                  }
               }
            }
         }
      }
   }
}

TEST(Pixops, SimdAndScalarGiveTheSameBytes)
{
   for (int depth : {32, 16}) {
      // The odd sizes give row lengths that vector loops cannot split evenly: 83 * 0.5 is 41, one
      // more than a multiple of four, so the handling of leftover pixels is compared too.
      Image src(83, 47, depth, 11);
      for (int mode = 0; mode < 4; mode++) {
         for (const Factors &f : kFactors) {
            int dw = (int)(83 * f.sx), dh = (int)(47 * f.sy);
            for (bool alpha : {false, true}) {
               Target a(dw, dh, depth), b(dw, dh, depth);
               ASSERT_EQ(Scale(Scaler(), a, 0, 0, dw, dh, src, f.sx, f.sy, mode, alpha, alpha), 0);
               ASSERT_EQ(Scale(pixops_scale_scalar, b, 0, 0, dw, dh, src, f.sx, f.sy, mode, alpha,
                               alpha),
                         0);
               // The whole buffers are compared, row padding included, so a write past the end of
               // a row by one version alone also fails.
               EXPECT_EQ(a.px, b.px) << "depth " << depth << " mode " << mode << " factors "
                                     << f.sx << "x" << f.sy;
            }
         }
      }
   }
}

TEST(Pixops, PremultipliedAlphaNeverBelowAChannel)
{
   // Opaque and clear blocks side by side: bicubic rings at their edges.
   Image src(32, 32, 32, 5);
   for (int y = 0; y < 32; y++) {
      for (int x = 0; x < 32; x++) {
         // The blocks are 4 x 4. In the clear ones, columns divisible by three get alpha 60: pixel
         // (0, 0) has 60, (1, 0) has 0 and (4, 0), in the next block, has 255.
         uint8_t a = ((x / 4 + y / 4) % 2) ? 255 : (x % 3 ? 0 : 60);
         uint8_t *p = src.At(x, y);
         for (int c = 0; c < 3; c++) {
            // Multiplying by alpha and rounding down keeps a channel at or below its alpha, so the
            // source obeys the rule tested: 200 at alpha 60 becomes 12000 / 255 = 47.
            p[c] = (uint8_t)(p[c] * a / 255);
         }
         p[3] = a;
      }
   }
   for (int mode = 0; mode < 4; mode++) {
      for (const Factors &f : kFactors) {
         int dw = (int)(32 * f.sx), dh = (int)(32 * f.sy);
         Target t(dw, dh, 32);
         ASSERT_EQ(Scale(Scaler(), t, 0, 0, dw, dh, src, f.sx, f.sy, mode, true, true), 0);
         for (int y = 0; y < dh; y++) {
            for (int x = 0; x < dw; x++) {
               const uint8_t *p = t.At(x, y);
               // A premultiplied channel above its alpha is not a valid colour, and blending it
               // over a bright background could pass 255. Filters with negative weights can
               // overshoot colour and alpha by different amounts, so the relation has to hold
               // after clamping as well.
               ASSERT_LE(std::max({p[0], p[1], p[2]}), p[3])
                  << x << "," << y << " mode " << mode << " factors " << f.sx;
            }
         }
      }
   }
}

// An index is a name for a colour and not an intensity: averaging indices 10 and 200 would give
// 105, an unrelated entry. So with depth 8 on both sides the mode must make no difference.
TEST(Pixops, PaletteIndicesAreSampledAsNearestInEveryMode)
{
   Image src(40, 30, 8, 9);
   for (int mode = 0; mode < 4; mode++) {
      for (const Factors &f : kFactors) {
         int dw = (int)(40 * f.sx), dh = (int)(30 * f.sy);
         Target t(dw, dh, 8);
         ASSERT_EQ(Scale(Scaler(), t, 0, 0, dw, dh, src, f.sx, f.sy, mode), 0);
         for (int y = 0; y < dh; y++) {
            // The destination pixel's centre is mapped back to the source and rounded down: at
            // factor 0.5 row 0 reads row 1, and at 0.78125 row 22 gives 22.5 / 0.78125 = 28.8, so
            // row 28.
            int sy = std::min(29, (int)floor((y + 0.5) / f.sy));
            for (int x = 0; x < dw; x++) {
               int sx = std::min(39, (int)floor((x + 0.5) / f.sx));
               ASSERT_EQ(*t.At(x, y), *src.At(sx, sy)) << x << "," << y << " mode " << mode;
            }
         }
      }
   }
}

TEST(Pixops, NarrowingFollowsTheRasterLibrary)
{
   // Any destination layout equals the 32-bit result narrowed by Raster_ConvertPixels.
   Image src(50, 40, 32, 13);
   // Depths 3 and 6 use one byte per pixel, like depth 8.
   for (int depth : {3, 6, 8, 15, 16, 24}) {
      for (int mode = 0; mode < 4; mode++) {
         Target wide(75, 60, 32), narrow(75, 60, depth), want(75, 60, depth);
         ASSERT_EQ(Scale(Scaler(), wide, 0, 0, 75, 60, src, 1.5, 1.5, mode), 0);
         ASSERT_EQ(Scale(Scaler(), narrow, 0, 0, 75, 60, src, 1.5, 1.5, mode), 0);
         Raster_ConvertPixels(want.px.data(), want.pitch, depth, wide.px.data(), wide.pitch,
                              32, FALSE, nullptr, 0, 0, 0, 0, 75, 60);
         // Rows are compared without their padding, which is no part of the image.
         for (int y = 0; y < 60; y++) {
            ASSERT_EQ(memcmp(narrow.At(0, y), want.At(0, y), 75 * want.bytes), 0)
               << "depth " << depth << " mode " << mode << " row " << y;
         }
      }
   }
}

TEST(Pixops, RequestsItCannotServeAreRefused)
{
   Image src(8, 8, 32, 1);
   // The rows are variations on a plain 8 x 8 copy at factor 1. The last one supplies a palette,
   // so that its refusal comes from four-byte pixels at depth 8 and not from a missing palette.
   struct Case {
      const char *what;
      int dstBytes, dstDepth, srcW, srcH, srcBytes, srcDepth, mode;
      double sx;
      int x1, x2;
      bool palette;
   } cases[] = {
      {"unknown destination depth", 4, 12, 8, 8, 4, 32, 1, 1, 0, 8, false},
      {"depth and pixel size disagree", 2, 32, 8, 8, 4, 32, 1, 1, 0, 8, false},
      {"unknown source depth", 4, 32, 8, 8, 4, 7, 1, 1, 0, 8, false},
      {"reduced source without palette", 4, 32, 8, 8, 1, 8, 1, 1, 0, 8, false},
      {"zero source width", 4, 32, 0, 8, 4, 32, 1, 1, 0, 8, false},
      {"zero source height", 4, 32, 8, 0, 4, 32, 1, 1, 0, 8, false},
      {"unknown mode", 4, 32, 8, 8, 4, 32, 4, 1, 0, 8, false},
      {"zero factor", 4, 32, 8, 8, 4, 32, 1, 0, 0, 8, false},
      {"negative factor", 4, 32, 8, 8, 4, 32, 1, -2, 0, 8, false},
      {"empty area", 4, 32, 8, 8, 4, 32, 1, 1, 3, 3, false},
      {"palette with wide pixels", 4, 32, 8, 8, 4, 8, 1, 1, 0, 8, true},
   };
   const uint32_t palette[256] = {};
   for (const Case &c : cases) {
      std::vector<uint8_t> dst(8 * 8 * 4, 0x5A);
      // The function is called directly because Image and Target derive the pixel size from the
      // depth and so could not express a mismatch between them.
      int32_t r = Scaler()(dst.data() + c.x1 * c.dstBytes, c.x1, 0, c.x2, 8, 8 * c.dstBytes,
                           c.dstBytes, c.dstDepth, 0, src.px.data(), c.srcW, c.srcH,
                           src.pitch, c.srcBytes, c.srcDepth, c.palette ? palette : nullptr,
                           0, c.sx, 1.0, c.mode);
      EXPECT_NE(r, 0) << c.what;
      // Refusing is not enough: the decision must come before the first write, so the destination
      // still holds its fill throughout.
      EXPECT_EQ(dst, std::vector<uint8_t>(8 * 8 * 4, 0x5A)) << c.what;
   }
}

TEST(Pixops, ExportsOnlyItsEntryPoint)
{
   std::string out;
   ASSERT_TRUE(oracle::Run({"nm", "-D", "--defined-only", kLib}, &out));
   std::vector<std::string> symbols;
   for (const std::string &line : oracle::Lines(out)) {
      size_t sp = line.rfind(' ');
      // nm prints an address, a type letter and a name; T marks a global function, and the name is
      // what follows the last space.
      if (sp != std::string::npos && line.find(" T ") != std::string::npos) {
         symbols.push_back(line.substr(sp + 1));
      }
   }
   // The list must match exactly, so an extra exported function fails, and so does a listing in
   // which none was found.
   EXPECT_EQ(symbols, std::vector<std::string>{"pixops_scale"}) << out;
}

} // namespace
