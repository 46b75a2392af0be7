// Rectangle compression: the format's vectors, a python codec written from the format
// tables agreeing byte for byte, clipped decoding, the capacity limits, and hostile
// streams.
#include "raster.h"
#include "rasterTestUtil.h"

#include <string>
#include <vector>

using rastertest::RandomBytes;
using rastertest::ScratchDir;
using rastertest::WarningCatcher;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes
Encode(const Bytes &pix, int bpp, int type, int w, int h, int32_t *result = nullptr)
{
   Bytes out(1 + (size_t)w * h * bpp * 2 + 4096);
   int32_t n = Raster_CmpRect(pix.data(), w * bpp, bpp, type, 0, 0, w, h, out.data(),
                              (uint32_t)out.size());
   if (result != nullptr) {
      *result = n;
   }
   out.resize(n < 0 ? 0 : n);
   return out;
}

// A frame buffer with a border of guard bytes around the w x h area at (gx, gy).
struct Frame {
   int bpp, pitch, rows;
   Bytes buf;
   static constexpr int gx = 3, gy = 2;
   Frame(int bpp_, int w, int h) : bpp(bpp_), pitch((w + 2 * gx) * bpp_), rows(h + 2 * gy)
   {
      buf.assign((size_t)pitch * rows, 0xA5);
   }
   uint32_t Decode(const Bytes &data, int type, int encW, int encH, int w, int h,
                   size_t len = (size_t)-1)
   {
      return Raster_UncmpRect(buf.data(), pitch, data.data(), encW, encH, bpp, type, gx, gy,
                              w, h, (uint32_t)(len == (size_t)-1 ? data.size() : len));
   }
   // The visible w x h pixels, and whether every byte outside them is untouched.
   Bytes Area(int w, int h) const
   {
      Bytes v;
      for (int y = 0; y < h; y++) {
         auto row = buf.begin() + (size_t)(gy + y) * pitch + gx * bpp;
         v.insert(v.end(), row, row + (size_t)w * bpp);
      }
      return v;
   }
   bool OutsideUntouched(int w, int h) const
   {
      for (int y = 0; y < rows; y++) {
         for (int x = 0; x < pitch / bpp; x++) {
            bool inside = y >= gy && y < gy + h && x >= gx && x < gx + w;
            for (int k = 0; k < bpp && !inside; k++) {
               if (buf[(size_t)y * pitch + x * bpp + k] != 0xA5) {
                  return false;
               }
            }
         }
      }
      return true;
   }
};

Bytes
Crop(const Bytes &pix, int bpp, int w, int cw, int ch)
{
   Bytes v;
   for (int y = 0; y < ch; y++) {
      v.insert(v.end(), pix.begin() + (size_t)y * w * bpp,
               pix.begin() + ((size_t)y * w + cw) * bpp);
   }
   return v;
}

} // namespace

TEST(RasterCmp, RleVectors)
{
   struct {
      Bytes pixels, stream;
   } const cases[] = {
      {{5, 5, 5, 1, 2, 2, 2, 2, 9}, {0x82, 5, 0x00, 1, 0x83, 2, 0x00, 9}},
      {{1, 2, 2, 3}, {0x03, 1, 2, 2, 3}},
      {{1, 2, 2, 2, 3}, {0x00, 1, 0x82, 2, 0x00, 3}},
      {{7}, {0x00, 7}},
      {{7, 7}, {0x01, 7, 7}},
      {{1, 2, 3, 3, 3}, {0x01, 1, 2, 0x82, 3}},
   };
   for (auto &c : cases) {
      EXPECT_EQ(Encode(c.pixels, 1, RASTER_CMP_RLE, (int)c.pixels.size(), 1), c.stream);
   }
   // 128 equal pixels are one run; 130 a run of 128 and a literal of two.
   Bytes same(130, 4);
   EXPECT_EQ(Encode(Bytes(128, 4), 1, RASTER_CMP_RLE, 128, 1), (Bytes{0xFF, 4}));
   EXPECT_EQ(Encode(same, 1, RASTER_CMP_RLE, 130, 1), (Bytes{0xFF, 4, 0x01, 4, 4}));
   // 129 pixels with no two equal neighbours: literals of 128 and of 1.
   Bytes distinct(129);
   for (int i = 0; i < 129; i++) {
      distinct[i] = (uint8_t)i;
   }
   Bytes s = Encode(distinct, 1, RASTER_CMP_RLE, 129, 1);
   ASSERT_EQ(s.size(), 1 + 128 + 1 + 1u);
   EXPECT_EQ(s[0], 0x7F);
   EXPECT_EQ(s[129], 0x00);
   EXPECT_EQ(s[130], 128);
   // A run across the end of a row stays one packet, and a decoder with a narrower
   // visible width skips the hidden pixels without losing the packet state.
   Bytes rows = {1, 2, 6, 6, 6, 6, 6, 6, 3, 4};   // 5 x 2
   Bytes rs = Encode(rows, 1, RASTER_CMP_RLE, 5, 2);
   EXPECT_EQ(rs, (Bytes{0x01, 1, 2, 0x85, 6, 0x01, 3, 4}));
   Frame f(1, 3, 2);
   EXPECT_EQ(f.Decode(rs, RASTER_CMP_RLE, 5, 2, 3, 2), 0u);
   EXPECT_EQ(f.Area(3, 2), (Bytes{1, 2, 6, 6, 6, 6}));
   EXPECT_TRUE(f.OutsideUntouched(3, 2));
}

TEST(RasterCmp, HextileVectors)
{
   // One colour: header 2 and the background.
   Bytes solid(16 * 16 * 2, 0x11);
   EXPECT_EQ(Encode(solid, 2, RASTER_CMP_HEXTILE, 16, 16), (Bytes{2, 0x11, 0x11}));
   // One pixel of a second colour at column 5, row 7.
   Bytes one(256, 1);
   one[7 * 16 + 5] = 9;
   EXPECT_EQ(Encode(one, 1, RASTER_CMP_HEXTILE, 16, 16), (Bytes{14, 1, 9, 1, 0x57, 0x57}));
   // A bar two columns wide and 16 rows high is one subrectangle.
   Bytes bar(256, 1);
   for (int y = 0; y < 16; y++) {
      bar[y * 16 + 3] = bar[y * 16 + 4] = 9;
   }
   EXPECT_EQ(Encode(bar, 1, RASTER_CMP_HEXTILE, 16, 16), (Bytes{14, 1, 9, 1, 0x30, 0x4F}));
   // Many colours carry each subrectangle's pixel.
   Bytes three(256, 1);
   three[0 * 16 + 1] = 7;
   three[2 * 16 + 2] = 8;
   EXPECT_EQ(Encode(three, 1, RASTER_CMP_HEXTILE, 16, 16),
             (Bytes{26, 1, 2, 7, 0x10, 0x10, 8, 0x22, 0x22}));
   // A checkerboard needs more than its raw size: header 1 and the raw pixels.
   Bytes check(256);
   for (int i = 0; i < 256; i++) {
      check[i] = (uint8_t)((i + i / 16) % 2);
   }
   Bytes raw = Encode(check, 1, RASTER_CMP_HEXTILE, 16, 16);
   ASSERT_EQ(raw.size(), 257u);
   EXPECT_EQ(raw[0], 1);
   // 20 x 20: tiles of 16 x 16, 4 x 16, 16 x 4 and 4 x 4 (four solid tiles here).
   Bytes big(400, 3);
   EXPECT_EQ(Encode(big, 1, RASTER_CMP_HEXTILE, 20, 20), (Bytes{2, 3, 2, 3, 2, 3, 2, 3}));

   // Decoding 10 of 20 columns writes the first tile's 10 columns, parses the second,
   // and the result counts the bytes of both.
   Bytes two(20 * 16, 5);
   two[2 * 20 + 15] = 6;
   two[3 * 20 + 17] = 6;
   Bytes st = Encode(two, 1, RASTER_CMP_HEXTILE, 20, 16);
   Frame f(1, 10, 16);
   EXPECT_EQ(f.Decode(st, RASTER_CMP_HEXTILE, 20, 16, 10, 16), st.size());
   EXPECT_EQ(f.Area(10, 16), Crop(two, 1, 20, 10, 16));
   EXPECT_TRUE(f.OutsideUntouched(10, 16));
}

// The python codec, written from the format tables, agrees byte for byte on random,
// text and photo rectangles made with Pillow; our decoder restores them, also clipped.
TEST(RasterCmp, AgreesWithThePythonCodecAndDecodesClipped)
{
   ScratchDir dir;
   ASSERT_TRUE(dir.Model("codec"));
   for (int bpp = 1; bpp <= 4; bpp++) {
      for (const char *kind : {"random", "text", "photo"}) {
         std::string base = kind + std::to_string(bpp);
         Bytes pix = dir.Read(base + ".pix");
         const int w = 53, h = 37;
         ASSERT_EQ(pix.size(), (size_t)w * h * bpp) << base;
         for (int type : {RASTER_CMP_RAW, RASTER_CMP_RLE, RASTER_CMP_HEXTILE}) {
            SCOPED_TRACE(base + " type " + std::to_string(type));
            Bytes ours = Encode(pix, bpp, type, w, h);
            if (type == RASTER_CMP_RLE) {
               EXPECT_EQ(ours, dir.Read(base + ".rle"));
            } else if (type == RASTER_CMP_HEXTILE) {
               EXPECT_EQ(ours, dir.Read(base + ".hex"));
            } else {
               EXPECT_EQ(ours, pix);
            }
            // Full size, then visible sizes below the encoded ones.
            const int sizes[][2] = {{w, h}, {20, h}, {w, 9}, {17, 30}, {1, 1}, {0, 5}};
            for (auto &s : sizes) {
               Frame f(bpp, s[0], s[1]);
               uint32_t r = f.Decode(ours, type, w, h, s[0], s[1]);
               EXPECT_EQ(r, type == RASTER_CMP_HEXTILE ? (uint32_t)ours.size() : 0u)
                  << s[0] << "x" << s[1];
               EXPECT_EQ(f.Area(s[0], s[1]), Crop(pix, bpp, w, s[0], s[1]))
                  << s[0] << "x" << s[1];
               EXPECT_TRUE(f.OutsideUntouched(s[0], s[1])) << s[0] << "x" << s[1];
            }
         }
      }
   }
}

TEST(RasterCmp, EncodersNeverWritePastTheirCapacity)
{
   for (int bpp = 1; bpp <= 4; bpp++) {
      Bytes pix = RandomBytes((size_t)40 * 20 * bpp, bpp);
      for (int type : {RASTER_CMP_RAW, RASTER_CMP_RLE, RASTER_CMP_HEXTILE}) {
         SCOPED_TRACE("bpp " + std::to_string(bpp) + " type " + std::to_string(type));
         Bytes full = Encode(pix, bpp, type, 40, 20);
         ASSERT_FALSE(full.empty());
         for (size_t cap : {full.size(), full.size() - 1, full.size() / 2, (size_t)1, (size_t)0}) {
            Bytes out(full.size() + 64, 0xEE);
            WarningCatcher w;
            int32_t n = Raster_CmpRect(pix.data(), 40 * bpp, bpp, type, 0, 0, 40, 20,
                                       out.data(), (uint32_t)cap);
            for (size_t i = cap; i < out.size(); i++) {
               ASSERT_EQ(out[i], 0xEE) << "byte " << i << " of capacity " << cap;
            }
            if (cap == full.size()) {
               EXPECT_EQ(n, (int32_t)full.size());
               EXPECT_TRUE(std::equal(full.begin(), full.end(), out.begin()));
            } else {
               EXPECT_EQ(n, -1) << cap;
               EXPECT_NE(w.Text().find("buffer full"), std::string::npos) << w.Text();
            }
         }
      }
   }
   WarningCatcher w;
   uint8_t out[8];
   Raster_CmpRect(RandomBytes(400, 1).data(), 20, 1, RASTER_CMP_RLE, 0, 0, 20, 20, out, 8);
   EXPECT_EQ(w.Text(), "Raster compression RLE1 buffer full\n");
}

TEST(RasterCmp, RefusedTypesAndPixelSizes)
{
   Bytes pix = RandomBytes(100, 5), out(400, 0xEE);
   WarningCatcher w;
   EXPECT_EQ(Raster_CmpRect(pix.data(), 10, 1, 3, 0, 0, 10, 10, out.data(), 400), -1);
   EXPECT_EQ(Raster_CmpRect(pix.data(), 10, 5, RASTER_CMP_RLE, 0, 0, 2, 2, out.data(), 400), -1);
   EXPECT_EQ(w.Text(), "Raster_CmpRect invalid bytes_per_pixel (5)\n");
   EXPECT_EQ(out, Bytes(400, 0xEE));
   // Raw still copies bytes per pixel x width a row.
   EXPECT_EQ(Raster_CmpRect(pix.data(), 10, 5, RASTER_CMP_RAW, 0, 0, 2, 2, out.data(), 400), 20);
   EXPECT_TRUE(std::equal(pix.begin(), pix.begin() + 10, out.begin()));
   EXPECT_TRUE(std::equal(pix.begin() + 10, pix.begin() + 20, out.begin() + 10));

   Frame f(1, 4, 4);
   EXPECT_EQ(f.Decode(pix, -1, 4, 4, 4, 4), RASTER_UNCMP_FAILED);
   EXPECT_EQ(f.Decode(pix, RASTER_CMP_HEXTILE, 4, 4, 5, 4), RASTER_UNCMP_FAILED);
   EXPECT_EQ(f.Decode(pix, RASTER_CMP_RLE, 4, 4, 4, 5), RASTER_UNCMP_FAILED);
   EXPECT_TRUE(f.OutsideUntouched(0, 0));
   WarningCatcher w2;
   EXPECT_EQ(Raster_UncmpRect(f.buf.data(), f.pitch, pix.data(), 2, 2, 0, RASTER_CMP_RLE, 0,
                              0, 2, 2, 100),
             RASTER_UNCMP_FAILED);
   EXPECT_EQ(w2.Text(), "Raster_UncmpRect invalid bytes_per_pixel (0)\n");
}

// Every truncation of a valid stream fails with -1, reads nothing past the length (the
// stream sits at the very end of its allocation, for ASan) and writes nothing outside
// the visible rectangle.
TEST(RasterCmp, TruncatedStreamsFailWithoutStrayWrites)
{
   for (int bpp : {1, 3}) {
      Bytes pix = RandomBytes((size_t)37 * 21 * bpp, 7);
      for (size_t i = 0; i < pix.size(); i += 5 * bpp) {
         memset(&pix[i], 0x22, bpp);   // some runs and repeated colours
      }
      for (int type : {RASTER_CMP_RAW, RASTER_CMP_RLE, RASTER_CMP_HEXTILE}) {
         Bytes full = Encode(pix, bpp, type, 37, 21);
         for (size_t len = 0; len < full.size(); len += 1 + len / 16) {
            Bytes cut(full.begin(), full.begin() + len);
            Frame f(bpp, 30, 21);
            EXPECT_EQ(f.Decode(cut, type, 37, 21, 30, 21), RASTER_UNCMP_FAILED)
               << "type " << type << " length " << len;
            ASSERT_TRUE(f.OutsideUntouched(30, 21));
         }
      }
   }
}

TEST(RasterCmp, HostileHextileTiles)
{
   // A subrectangle whose second corner lies before its first is empty; corners past
   // a small tile are cut to it; background and foreground default to 0.
   Bytes tile = {8 | 4, 7, 3, 0x55, 0x33, 0x00, 0xFF, 0x21, 0x21};
   Frame f(1, 4, 4);
   EXPECT_EQ(f.Decode(tile, RASTER_CMP_HEXTILE, 4, 4, 4, 4), tile.size());
   Bytes want(16, 0);
   for (int y = 0; y < 4; y++) {
      for (int x = 0; x < 4; x++) {
         want[y * 4 + x] = 7;   // 0x00..0xFF cut to the tile
      }
   }
   EXPECT_EQ(f.Area(4, 4), want);
   EXPECT_TRUE(f.OutsideUntouched(4, 4));
   // Header 3 is a background-only tile, not raw.
   Bytes bgOnly = {3, 9};
   Frame g(1, 4, 4);
   EXPECT_EQ(g.Decode(bgOnly, RASTER_CMP_HEXTILE, 4, 4, 4, 4), 2u);
   EXPECT_EQ(g.Area(4, 4), Bytes(16, 9));
}

// Rows below the visible height are parsed, not written: tiles take their heights from
// the encoded height, so a bottom-clipped rectangle still finds every tile.
TEST(RasterCmp, BottomClippedHextileParsesTheEncodedHeight)
{
   const int w = 20, h = 21;
   Bytes pix = RandomBytes((size_t)w * h * 2, 11);
   for (size_t i = 0; i < pix.size(); i += 2) {
      pix[i] &= 3;
      pix[i + 1] = 0;
   }
   Bytes st = Encode(pix, 2, RASTER_CMP_HEXTILE, w, h);
   for (int vh : {21, 17, 16, 5}) {
      Frame f(2, w, vh);
      EXPECT_EQ(f.Decode(st, RASTER_CMP_HEXTILE, w, h, w, vh), st.size()) << vh;
      EXPECT_EQ(f.Area(w, vh), Crop(pix, 2, w, w, vh)) << vh;
      EXPECT_TRUE(f.OutsideUntouched(w, vh));
   }
}
