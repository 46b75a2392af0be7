// Pixel conversion: the 15/16/24/32 pairs against pixman's SRC composites, the reduced
// layouts and palettes against a numpy model, the worked examples and the stops.
#include "raster.h"
#include "rasterTestUtil.h"

#include <pixman.h>

#include <random>
#include <string>
#include <vector>

using rastertest::ScratchDir;

namespace {

// Depths 3, 6 and 8 fall through to one byte per pixel. An unlisted depth also gives 1, so a new
// multi-byte layout has to be added here before Pack and Unpack can handle it.
int
BytesOf(int depth)
{
   return depth == 15 || depth == 16 ? 2 : depth == 24 ? 3 : depth == 32 ? 4 : 1;
}

// The default case stands for depth 32. Its x8 byte carries no meaning to pixman, which is why the
// comparison with pixman masks the top byte off.
pixman_format_code_t
PixmanFormat(int depth)
{
   switch (depth) {
   case 15: return PIXMAN_x1r5g5b5;
   case 16: return PIXMAN_r5g6b5;
   case 24: return PIXMAN_r8g8b8;
   default: return PIXMAN_x8r8g8b8;
   }
}

// values as pixels of a layout (low bytes first), w x h with pitch rounded up to 4.
std::vector<uint8_t>
Pack(const std::vector<uint32_t> &values, int depth, int w, int *pitch)
{
   // The length of values has to be a multiple of w: h rounds down, so a partial last row would be
   // written past the end of buf. For w = 27 at depth 24 a row is 81 bytes and the pitch 84.
   // Pixman also needs the multiple of 4, since it takes its row stride in whole 32-bit words.
   int b = BytesOf(depth);
   *pitch = (w * b + 3) & ~3;
   int h = (int)values.size() / w;
   std::vector<uint8_t> buf((size_t)*pitch * h, 0);
   for (size_t i = 0; i < values.size(); i++) {
      // Copies the b low bytes of the value, which relies on a little-endian host; the bits above
      // the layout's size are dropped.
      memcpy(&buf[(i / w) * *pitch + (i % w) * b], &values[i], b);
   }
   return buf;
}

std::vector<uint32_t>
Unpack(const std::vector<uint8_t> &buf, int depth, int w, int h, int pitch)
{
   int b = BytesOf(depth);
   std::vector<uint32_t> v;
   for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
         // Starts at 0 because memcpy fills just b bytes; a 24-bit pixel therefore comes back with
         // a clear top byte. Stepping by pitch skips the row padding, so stray writes there go
         // unnoticed.
         uint32_t p = 0;
         memcpy(&p, &buf[y * pitch + x * b], b);
         v.push_back(p);
      }
   }
   return v;
}

// Converts a whole image through Raster_ConvertPixels and hands back plain values, so that results
// compare index by index with Pixman's for the same arguments.
std::vector<uint32_t>
Ours(const std::vector<uint32_t> &values, int src, int dst, int w)
{
   int sp, dp;
   std::vector<uint8_t> in = Pack(values, src, w, &sp);
   int h = (int)values.size() / w;
   // Packing zeros is a way to get a destination of the right size together with its pitch dp.
   std::vector<uint8_t> out = Pack(std::vector<uint32_t>(values.size(), 0), dst, w, &dp);
   Raster_ConvertPixels(out.data(), dp, dst, in.data(), sp, src, FALSE, nullptr, 0, 0, 0,
                        0, w, h);
   return Unpack(out, dst, w, h, dp);
}

std::vector<uint32_t>
Pixman(const std::vector<uint32_t> &values, int src, int dst, int w)
{
   int sp, dp;
   std::vector<uint8_t> in = Pack(values, src, w, &sp);
   int h = (int)values.size() / w;
   std::vector<uint8_t> out = Pack(std::vector<uint32_t>(values.size(), 0), dst, w, &dp);
   // The image wraps the vector's memory without copying it, so in and out must outlive the
   // composite. Unreferencing the images frees the wrappers, not the pixels, and out can still be
   // read afterwards.
   pixman_image_t *s = pixman_image_create_bits(PixmanFormat(src), w, h,
                                                (uint32_t *)in.data(), sp);
   pixman_image_t *d = pixman_image_create_bits(PixmanFormat(dst), w, h,
                                                (uint32_t *)out.data(), dp);
   pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, w, h);
   pixman_image_unref(s);
   pixman_image_unref(d);
   return Unpack(out, dst, w, h, dp);
}

// Gives 65536 values at each depth, a 256 x 256 image. Depth 16 is covered exhaustively and depth
// 15 twice over, as the mask folds the upper half onto the lower. Depths 24 and 32 are random
// samples seeded by the depth, so a failure repeats on the next run.
std::vector<uint32_t>
SourceValues(int depth)
{
   std::vector<uint32_t> v;
   if (depth == 15 || depth == 16) {
      for (uint32_t i = 0; i < 65536; i++) {
         v.push_back(depth == 15 ? i & 0x7FFF : i);
      }
   } else {
      std::mt19937 rng(depth);
      for (int i = 0; i < 65536; i++) {
         v.push_back(rng() & (depth == 24 ? 0xFFFFFF : 0xFFFFFFFF));
      }
   }
   return v;
}

} // namespace

// Pixman replicates on widening and truncates on narrowing as well: every 15/16/24/32
// pair agrees with its SRC composite exactly (the unused top bits aside).
TEST(RasterConv, TrueColourPairsEqualPixmanSrc)
{
   for (int src : {15, 16, 24, 32}) {
      std::vector<uint32_t> values = SourceValues(src);
      for (int dst : {15, 16, 24, 32}) {
         if (src == dst) {
            continue;
         }
         SCOPED_TRACE(std::to_string(src) + " to " + std::to_string(dst));
         std::vector<uint32_t> ours = Ours(values, src, dst, 256);
         std::vector<uint32_t> theirs = Pixman(values, src, dst, 256);
         // For both 24 and 32 the mask keeps the three colour bytes; the fourth byte of x8r8g8b8
         // is undefined in pixman's result.
         uint32_t mask = dst == 15 ? 0x7FFF : dst == 16 ? 0xFFFF : 0xFFFFFF;
         for (size_t i = 0; i < values.size(); i++) {
            ASSERT_EQ(ours[i] & mask, theirs[i] & mask) << std::hex << values[i];
            // Bit 15 of a 15-bit pixel and the fourth byte from 15/16/24 are 0.
            if (dst == 15 || src != 32) {
               // Source 32 is exempt except to depth 15, where bit 15 must be clear whatever the
               // source. For the 2-byte depth 16 and the 3-byte depth 24 Unpack already leaves
               // nothing above the mask, so the check matters for destinations 15 and 32.
               ASSERT_EQ(ours[i] & ~mask, 0u) << std::hex << values[i];
            }
         }
         // A width that leaves every partial step of the wide loops.
         std::vector<uint32_t> few(values.begin(), values.begin() + 27 * 40);
         // Rows of 27 pixels also carry padding at depths 15, 16 and 24 (54 bytes in 56, 81 in
         // 84), so stepping by width instead of pitch would shift the later rows. At 256 pixels
         // the rows have none.
         std::vector<uint32_t> a = Ours(few, src, dst, 27), b = Pixman(few, src, dst, 27);
         for (size_t i = 0; i < few.size(); i++) {
            ASSERT_EQ(a[i] & mask, b[i] & mask) << std::hex << few[i];
         }
      }
   }
}

// The reduced layouts and colour-mapped sources against numpy tables.
TEST(RasterConv, ReducedLayoutsAndPalettesEqualTheNumpyModel)
{
   // With palette set, the source values are 8-bit indices. Depth 8 is a source in that form
   // alone, because Raster_ConvertPixels stops on it without a palette.
   struct Case {
      int src, dst;
      bool palette;
   };
   std::vector<Case> cases;
   for (int src : {15, 16, 24, 32}) {
      for (int dst : {3, 6, 8}) {
         cases.push_back({src, dst, false});
      }
   }
   for (int dst : {3, 6, 8, 24, 32}) {
      cases.push_back({8, dst, true});
   }
   std::mt19937 rng(6);
   std::vector<uint32_t> palette(256);
   for (auto &p : palette) {
      p = rng();   // the top byte too: it goes to a 32-bit destination unchanged
   }
   // The index i ties together a case's entry in cases.json and its in, pal and out files. All
   // inputs are written first, the model then runs once for the whole list, and the second loop
   // reads the results.
   ScratchDir dir;
   std::string json = "[";
   std::vector<std::vector<uint32_t>> inputs;
   for (size_t i = 0; i < cases.size(); i++) {
      const Case &c = cases[i];
      json += (i ? "," : "") + std::string("{\"src\":") + std::to_string(c.src) +
              ",\"dst\":" + std::to_string(c.dst) +
              ",\"palette\":" + (c.palette ? "true" : "false") + "}";
      std::vector<uint32_t> v;
      if (c.palette) {
         // Each index appears four times, giving four rows of 256.
         for (uint32_t k = 0; k < 4 * 256; k++) {
            v.push_back(k & 0xFF);
         }
         dir.Write("pal" + std::to_string(i) + ".bin", palette);
      } else {
         v = SourceValues(c.src);
      }
      dir.Write("in" + std::to_string(i) + ".bin", v);
      inputs.push_back(v);
   }
   dir.WriteText("cases.json", json + "]");
   ASSERT_TRUE(dir.Model("conv"));
   for (size_t i = 0; i < cases.size(); i++) {
      const Case &c = cases[i];
      SCOPED_TRACE(std::to_string(c.src) + " to " + std::to_string(c.dst) +
                   (c.palette ? " (palette)" : ""));
      auto expect = dir.Read<uint32_t>("out" + std::to_string(i) + ".bin");
      const std::vector<uint32_t> &v = inputs[i];
      ASSERT_EQ(expect.size(), v.size());
      const int w = 256, h = (int)v.size() / w;
      int sp, dp;
      std::vector<uint8_t> in = Pack(v, c.palette ? 8 : c.src, w, &sp);
      std::vector<uint8_t> out = Pack(std::vector<uint32_t>(v.size(), 0), c.dst, w, &dp);
      // The palette pointer is passed in true-colour cases too. The model gets no palette file for
      // those, so a table used despite the FALSE flag would show up as a mismatch.
      Raster_ConvertPixels(out.data(), dp, c.dst, in.data(), sp, c.palette ? 8 : c.src,
                           c.palette, palette.data(), 0, 0, 0, 0, w, h);
      std::vector<uint32_t> got = Unpack(out, c.dst, w, h, dp);
      for (size_t k = 0; k < v.size(); k++) {
         // Compared without a mask, unlike the pixman test, so the palette's top byte has to
         // arrive in a 32-bit destination.
         ASSERT_EQ(got[k], expect[k]) << std::hex << v[k];
         // The single-value conversion follows the same tables.
         uint32_t one = Raster_ConvertOnePixel(v[k], c.palette ? 8 : c.src, c.dst,
                                               c.palette, palette.data());
         // The single-value call returns a whole word, while a 24-bit expectation holds three
         // bytes; the top byte is masked off before comparing.
         uint32_t m = c.dst == 24 ? 0xFFFFFF : ~0u;
         ASSERT_EQ(one & m, expect[k]) << std::hex << v[k];
      }
   }
   // Colour-mapped to 15 and 16 converts the entry as a 32-bit pixel would.
   std::vector<uint32_t> idx(256), entries(256);
   for (uint32_t k = 0; k < 256; k++) {
      idx[k] = k;
      entries[k] = palette[k];
   }
   for (int dst : {15, 16}) {
      int sp, dp;
      std::vector<uint8_t> in = Pack(idx, 8, 16, &sp);
      std::vector<uint8_t> out = Pack(std::vector<uint32_t>(256, 0), dst, 16, &dp);
      Raster_ConvertPixels(out.data(), dp, dst, in.data(), sp, 8, TRUE, palette.data(), 0, 0,
                           0, 0, 16, 16);
      // The entries are listed in index order, so converting them directly as 32-bit pixels must
      // give the same image as looking them up through indices 0 to 255.
      EXPECT_EQ(Unpack(out, dst, 16, 16, dp), Ours(entries, 32, dst, 16));
   }
}

TEST(RasterConv, WorkedExamples)
{
   // Widening repeats a channel's top bits below it: 0x0200 at depth 15 is green 10000, which
   // becomes 100001 in six bits, or 0x0420. Channel order differs between the reduced layouts: red
   // lands in the low bits at depth 8 (0x07) but in the high ones at depth 6 (0x30). At depth 3,
   // going from 0x80 to 0x7F in each channel takes 0xA4 to 0.
   struct {
      uint32_t in;
      int src, dst;
      uint32_t out;
   } const examples[] = {
      {0x7FFF, 15, 16, 0xFFFF},   {0x0200, 15, 16, 0x0420},   {0x8410, 16, 32, 0x848284},
      {0x848284, 32, 16, 0x8410}, {0xFFFFFF, 32, 8, 0xFF},    {0xFF0000, 32, 8, 0x07},
      {0x0000FF, 32, 8, 0xC0},    {0xFF0000, 32, 6, 0x30},    {0x00FF00, 32, 6, 0x0C},
      {0x0000FF, 32, 6, 0x03},    {0x808080, 32, 3, 0xA4},    {0x7F7F7F, 32, 3, 0x00},
      {0x7C00, 15, 8, 0x07},      {0x001F, 15, 8, 0xC0},      {0xABCD, 16, 16, 0xABCD},
      {0x123456, 24, 32, 0x123456},
   };
   for (auto &e : examples) {
      EXPECT_EQ(Raster_ConvertOnePixel(e.in, e.src, e.dst, FALSE, nullptr), e.out)
         << std::hex << e.in << " " << std::dec << e.src << " to " << e.dst;
      // Equal depths return the value unchanged from the single-value call but stop
      // Raster_ConvertPixels, so they cannot go through Ours. The 24 to 32 example is left to the
      // single-value check here; the pixman test covers that pair for images.
      if (e.src != e.dst && !(e.src >= 24 && e.dst >= 24)) {
         EXPECT_EQ(Ours({e.in}, e.src, e.dst, 1)[0], e.out)
            << std::hex << e.in << " " << std::dec << e.src << " to " << e.dst;
      }
   }
   uint32_t palette[256] = {0};
   palette[5] = 0x102030;
   uint8_t px = 5, out[4] = {0};
   Raster_ConvertPixels(out, 4, 32, &px, 1, 8, TRUE, palette, 0, 0, 0, 0, 1, 1);
   EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x30, 0x20, 0x10, 0}));
   // The 0xEE fill shows that a 24-bit destination gets three bytes and the fourth stays as it
   // was.
   memset(out, 0xEE, sizeof out);
   Raster_ConvertPixels(out, 4, 24, &px, 1, 8, TRUE, palette, 0, 0, 0, 0, 1, 1);
   EXPECT_EQ(std::vector<uint8_t>(out, out + 4),
             (std::vector<uint8_t>{0x30, 0x20, 0x10, 0xEE}));
   // A colour key arrives as a 32-bit word: only its low byte indexes the palette.
   EXPECT_EQ(Raster_ConvertOnePixel(0xABCDEF05, 8, 32, TRUE, palette), 0x102030u);
   // A width or height of 0 converts nothing.
   memset(out, 0xEE, sizeof out);
   Raster_ConvertPixels(out, 4, 32, &px, 1, 8, TRUE, palette, 0, 0, 0, 0, 0, 1);
   EXPECT_EQ(out[0], 0xEE);
}

TEST(RasterConvDeathTest, InternalErrorStops)
{
   uint8_t a[16] = {0}, b[16] = {0};
   uint32_t pal[256] = {0};
   // The leading group lets other output lines come between the specific message and the final
   // one. The line number is matched as digits, so edits to the converter don't break the test.
   const std::string ni = "(.|\n)*NOT_IMPLEMENTED lib/raster/rasterConv:[0-9]+\n";
   RASTER_EXPECT_STOP(
      Raster_ConvertPixels(a, 4, 16, b, 4, 16, FALSE, nullptr, 0, 0, 0, 0, 1, 1),
      "Raster convert called when no conversion needed\n" + ni);
   RASTER_EXPECT_STOP(Raster_ConvertPixels(a, 4, 32, b, 4, 15, TRUE, pal, 0, 0, 0, 0, 1, 1),
                      "Raster convert pixels invalid depth for pseudo color 15\n" + ni);
   // In colour-mapped mode the single-value call gives the same "convert pixels" wording as the
   // image call; its "convert one pixel" wording appears in the true-colour errors below.
   RASTER_EXPECT_STOP(Raster_ConvertOnePixel(1, 4, 32, TRUE, pal),
                      "Raster convert pixels invalid depth for pseudo color 4\n" + ni);
   RASTER_EXPECT_STOP(
      Raster_ConvertPixels(a, 4, 12, b, 4, 16, FALSE, nullptr, 0, 0, 0, 0, 1, 1),
      "Raster convert pixels invalid depth 12\n" + ni);
   RASTER_EXPECT_STOP(Raster_ConvertOnePixel(1, 16, 12, FALSE, nullptr),
                      "Raster convert one pixel invalid depth 12\n" + ni);
   // This stop appends a bugNr field after the line number, which ni would not match, so the
   // pattern is spelled out.
   RASTER_EXPECT_STOP(
      Raster_ConvertPixels(a, 4, 16, b, 4, 8, FALSE, nullptr, 0, 0, 0, 0, 1, 1),
      "Raster convert pixels invalid source depth 8\n(.|\n)*"
      "NOT_IMPLEMENTED lib/raster/rasterConv:[0-9]+ bugNr=[0-9]+\n");
   // Depth 6 is valid as a destination but refused as a source.
   RASTER_EXPECT_STOP(Raster_ConvertOnePixel(1, 6, 16, FALSE, nullptr),
                      "Raster convert one pixel invalid source depth 6\n" + ni);
}
