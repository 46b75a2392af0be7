// Alpha blending: every kernel against a numpy model, staged against direct, Over
// against pixman, the operator identities of an opaque destination, and the stops.
#include "raster.h"
#include "rasterTestUtil.h"

#include <pixman.h>

#include <random>
#include <string>
#include <vector>

using rastertest::RandomBytes;
using rastertest::ScratchDir;

namespace {

const int kBpp[6] = {1, 1, 2, 2, 3, 4};
const int kDepth[6] = {6, 8, 15, 16, 24, 24};
const int kBits[6] = {8, 8, 16, 16, 24, 32};

// Premultiplied source pixels: colour channels at most alpha, with the extremes.
std::vector<uint8_t>
Premultiplied(size_t n, uint32_t seed)
{
   std::mt19937 rng(seed);
   std::vector<uint8_t> v(4 * n);
   for (size_t i = 0; i < n; i++) {
      uint32_t a = i % 7 == 0 ? 0 : i % 7 == 1 ? 255 : rng() % 256;
      for (int c = 0; c < 3; c++) {
         v[4 * i + c] = (uint8_t)(a ? rng() % (a + 1) : 0);
      }
      v[4 * i + 3] = (uint8_t)a;
   }
   return v;
}

} // namespace

// All 168 kernels (every operator, both variants, both flags, constant alphas 0, 128,
// 255 and random, six formats) bit for bit against the numpy model.
TEST(RasterBlend, EveryKernelEqualsTheNumpyModel)
{
   struct Case {
      int row, op, flags;
      uint32_t ca, cd;
   };
   std::vector<Case> cases;
   std::mt19937 rng(117);
   for (int row = 0; row < 6; row++) {
      for (int op = 0; op < 14; op++) {
         for (int flags = 0; flags < 4; flags++) {
            for (uint32_t a : {0u, 128u, 255u, 1000u}) {
               uint32_t ca = a == 1000 ? rng() % 256 : a, cd = a == 1000 ? rng() % 256 : a;
               cases.push_back({row, op, flags | (a == 128 ? 0x10 : 0), ca, cd});
            }
         }
      }
   }
   // Constant alphas above 255 count as 255; other flag bits are ignored.
   cases.push_back({5, 3, 3 | 0x100, 300, 4096});
   const int n = 61;
   ScratchDir dir;
   std::string json = "[";
   std::vector<uint8_t> src, dst;
   for (size_t i = 0; i < cases.size(); i++) {
      const Case &c = cases[i];
      char buf[160];
      snprintf(buf, sizeof buf, "%s{\"row\":%d,\"op\":%d,\"flags\":%d,\"ca\":%u,\"cd\":%u,\"n\":%d}",
               i ? "," : "", c.row, c.op, c.flags & 3, c.ca, c.cd, n);
      json += buf;
      auto s = Premultiplied(n, (uint32_t)i);
      auto d = RandomBytes((size_t)n * kBpp[c.row], (uint32_t)i + 9000);
      src.insert(src.end(), s.begin(), s.end());
      dst.insert(dst.end(), d.begin(), d.end());
   }
   dir.WriteText("cases.json", json + "]");
   dir.Write("src.bin", src);
   dir.Write("dst.bin", dst);
   ASSERT_TRUE(dir.Model("blend"));
   auto expect = dir.Read("out.bin");
   ASSERT_EQ(expect.size(), dst.size());

   size_t so = 0, dof = 0;
   for (const Case &c : cases) {
      size_t db = (size_t)n * kBpp[c.row];
      std::vector<uint8_t> want(expect.begin() + dof, expect.begin() + dof + db);
      for (int staged = 0; staged < 2; staged++) {
         std::vector<uint8_t> d(dst.begin() + dof, dst.begin() + dof + db);
         alphaBlendTable[c.row][2 * c.op + staged](d.data(), 0, 0, (int32_t)db, &src[so], 0,
                                                   0, 4 * n, n, 1, c.flags, c.ca, c.cd);
         ASSERT_EQ(d, want) << "row " << c.row << " op " << c.op << " flags " << c.flags
                            << " alphas " << c.ca << "/" << c.cd << " staged " << staged;
         // The entry point picks the same kernel from depth and bits per pixel.
         std::vector<uint8_t> e(dst.begin() + dof, dst.begin() + dof + db);
         Raster_AlphaBlend(e.data(), 0, 0, (int32_t)db, &src[so], 0, 0, 4 * n, n, 1,
                           kDepth[c.row], kBits[c.row], c.op, c.flags, c.ca, c.cd, staged);
         ASSERT_EQ(e, want);
      }
      so += 4 * n;
      dof += db;
   }
}

// Staged pieces of at most 3072 bytes give exactly the direct bytes, over rows of
// 3072 and 3500 bytes, with offsets into both buffers.
TEST(RasterBlend, StagedEqualsDirect)
{
   for (int row = 0; row < 6; row++) {
      for (int rowBytes : {3072, 3500}) {
         const int b = kBpp[row], w = rowBytes / b, h = 3;
         const int dstPitch = (w + 5) * b, srcPitch = (w + 3) * 4;
         auto dst0 = RandomBytes((size_t)dstPitch * (h + 2), row);
         auto src = Premultiplied((size_t)(w + 3) * (h + 1), row + 50);
         for (int op = 0; op < 14; op++) {
            for (uint32_t flags : {0u, 3u}) {
               auto a = dst0, s = dst0;
               Raster_AlphaBlend(a.data(), 2, 1, dstPitch, src.data(), 3, 1, srcPitch, w, h,
                                 kDepth[row], kBits[row], op, flags, 200, 77, FALSE);
               Raster_AlphaBlend(s.data(), 2, 1, dstPitch, src.data(), 3, 1, srcPitch, w, h,
                                 kDepth[row], kBits[row], op, flags, 200, 77, TRUE);
               ASSERT_EQ(a, s) << "row " << row << " bytes " << rowBytes << " op " << op;
               // Nothing outside the rectangle is touched; row 5 keeps every 4th byte.
               ASSERT_TRUE(std::equal(a.begin(), a.begin() + dstPitch, dst0.begin()));
               for (int y = 1; y <= h; y++) {
                  size_t r = (size_t)y * dstPitch;
                  ASSERT_TRUE(std::equal(a.begin() + r, a.begin() + r + 2 * b,
                                         dst0.begin() + r));
                  if (row == 5) {
                     for (int x = 0; x < w; x++) {
                        ASSERT_EQ(a[r + (2 + x) * 4 + 3], dst0[r + (2 + x) * 4 + 3]);
                     }
                  }
               }
            }
         }
      }
   }
}

// Over against pixman's OVER (which rounds where we truncate): within 1 per channel.
TEST(RasterBlend, OverWithinOneOfPixman)
{
   const int w = 64, h = 16;
   auto src = Premultiplied((size_t)w * h, 3);
   for (int bits : {32, 16}) {
      int b = bits / 8;
      auto dst = RandomBytes((size_t)w * h * b, 4);
      auto ours = dst, theirs = dst;
      pixman_image_t *s = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h,
                                                   (uint32_t *)src.data(), w * 4);
      pixman_image_t *d = pixman_image_create_bits(bits == 32 ? PIXMAN_x8r8g8b8 : PIXMAN_r5g6b5,
                                                   w, h, (uint32_t *)theirs.data(), w * b);
      pixman_image_composite32(PIXMAN_OP_OVER, s, nullptr, d, 0, 0, 0, 0, 0, 0, w, h);
      pixman_image_unref(s);
      pixman_image_unref(d);
      Raster_AlphaBlendOver(ours.data(), 0, 0, w * b, src.data(), 0, 0, w * 4, w, h,
                            bits == 32 ? 24 : 16, bits, FALSE);
      for (int i = 0; i < w * h; i++) {
         int chan[2][3];
         for (int k = 0; k < 2; k++) {
            const uint8_t *p = (k ? theirs.data() : ours.data()) + i * b;
            if (bits == 32) {
               chan[k][0] = p[0], chan[k][1] = p[1], chan[k][2] = p[2];
            } else {
               uint16_t v = (uint16_t)(p[0] | p[1] << 8);
               chan[k][0] = v & 31, chan[k][1] = (v >> 5) & 63, chan[k][2] = v >> 11;
            }
         }
         for (int c = 0; c < 3; c++) {
            ASSERT_LE(abs(chan[0][c] - chan[1][c]), 1) << bits << " bits, pixel " << i;
         }
      }
   }
}

// With an opaque destination (flag bit 1 clear) several operators coincide.
TEST(RasterBlend, OpaqueDestinationIdentities)
{
   const int n = 200;
   auto src = Premultiplied(n, 8);
   struct {
      int op, same;   // same: an operator with the same result, or -1 for "all zero"
   } const pairs[] = {
      {RASTER_BLEND_OUT, -1},
      {RASTER_BLEND_IN, RASTER_BLEND_SRC},
      {RASTER_BLEND_OVER_REVERSE, RASTER_BLEND_DST},
      {RASTER_BLEND_SATURATE, RASTER_BLEND_DST},
      {RASTER_BLEND_ATOP, RASTER_BLEND_OVER},
      {RASTER_BLEND_ATOP_REVERSE, RASTER_BLEND_IN_REVERSE},
      {RASTER_BLEND_XOR, RASTER_BLEND_OUT_REVERSE},
   };
   for (int row = 0; row < 6; row++) {
      int b = kBpp[row];
      auto dst = RandomBytes((size_t)n * b, row);
      for (auto &p : pairs) {
         auto x = dst, y = dst;
         Raster_AlphaBlend(x.data(), 0, 0, n * b, src.data(), 0, 0, n * 4, n, 1, kDepth[row],
                           kBits[row], p.op, 0, 0, 0, FALSE);
         if (p.same < 0) {
            Raster_AlphaBlend(y.data(), 0, 0, n * b, src.data(), 0, 0, n * 4, n, 1,
                              kDepth[row], kBits[row], RASTER_BLEND_SRC, 1, 0, 0, FALSE);
         } else {
            Raster_AlphaBlend(y.data(), 0, 0, n * b, src.data(), 0, 0, n * 4, n, 1,
                              kDepth[row], kBits[row], p.same, 0, 0, 0, FALSE);
         }
         EXPECT_EQ(x, y) << "row " << row << " op " << p.op;
      }
      // Dst and an all-zero Over keep every channel; only the unused bits go to 0.
      std::vector<uint8_t> zero(4 * n, 0);
      auto k = dst;
      Raster_AlphaBlendOver(k.data(), 0, 0, n * b, zero.data(), 0, 0, n * 4, n, 1,
                            kDepth[row], kBits[row], FALSE);
      for (int i = 0; i < n * b; i++) {
         uint8_t want = dst[i];
         if (row == 0) {
            want &= 0x3F;
         } else if (row == 2 && i % 2 == 1) {
            want &= 0x7F;
         }
         ASSERT_EQ(k[i], want) << "row " << row << " byte " << i;
      }
   }
}

TEST(RasterBlend, WorkedExamples)
{
   // Add clamps: destination 200 and source 100 give 255.
   uint8_t d24[3] = {200, 200, 200}, s[4] = {100, 100, 100, 255};
   Raster_AlphaBlend(d24, 0, 0, 3, s, 0, 0, 4, 1, 1, 24, 24, RASTER_BLEND_ADD, 0, 0, 0, FALSE);
   EXPECT_EQ(d24[0], 255);
   // Over with an opaque source replaces the colour; the fourth byte of row 5 stays.
   uint8_t d32[4] = {1, 2, 3, 0x77}, o[4] = {9, 8, 7, 255};
   Raster_AlphaBlendOver(d32, 0, 0, 4, o, 0, 0, 4, 1, 1, 24, 32, TRUE);
   EXPECT_EQ(std::vector<uint8_t>(d32, d32 + 4), (std::vector<uint8_t>{9, 8, 7, 0x77}));
   Raster_AlphaBlend(d32, 0, 0, 4, o, 0, 0, 4, 1, 1, 24, 32, RASTER_BLEND_CLEAR, 0, 0, 0, TRUE);
   EXPECT_EQ(std::vector<uint8_t>(d32, d32 + 4), (std::vector<uint8_t>{0, 0, 0, 0x77}));
   // Row 1: green and red of 4 widen to 144; Dst writes 4 back, and with a destination
   // alpha of 128, 144 becomes 72 (3 bits: 2).
   uint8_t d8 = 4 << 3 | 4, zero[4] = {0};
   Raster_AlphaBlend(&d8, 0, 0, 1, zero, 0, 0, 4, 1, 1, 8, 8, RASTER_BLEND_DST, 0, 0, 0, FALSE);
   EXPECT_EQ(d8, 4 << 3 | 4);
   Raster_AlphaBlend(&d8, 0, 0, 1, zero, 0, 0, 4, 1, 1, 8, 8, RASTER_BLEND_DST, 2, 0, 128,
                     FALSE);
   EXPECT_EQ(d8, 2 << 3 | 2);
   // A constant source alpha of 0 zeroes the source: Src writes 0.
   uint8_t d16[2] = {0xFF, 0xFF};
   Raster_AlphaBlend(d16, 0, 0, 2, o, 0, 0, 4, 1, 1, 16, 16, RASTER_BLEND_SRC, 1, 0, 0, FALSE);
   EXPECT_EQ(d16[0] | d16[1], 0);
   // Saturate under flag bit 1: Fa = min(255, 255 * (255 - ad) / as), 255 for as = 0.
   uint8_t sat[3] = {0, 0, 0}, half[4] = {100, 10, 0, 200};
   Raster_AlphaBlend(sat, 0, 0, 3, half, 0, 0, 4, 1, 1, 24, 24, RASTER_BLEND_SATURATE, 2, 0,
                     155, FALSE);
   EXPECT_EQ(sat[0], 100 * (255 * 100 / 200) / 255);
}

TEST(RasterBlendDeathTest, UnsupportedFormatOrOperatorStops)
{
   uint8_t d[16] = {0}, s[16] = {0};
   const char *msg = "ASSERT lib/raster/alphaBlend:205 bugNr=19864\n";
   EXPECT_DEATH(Raster_AlphaBlendOver(d, 0, 0, 4, s, 0, 0, 4, 1, 1, 32, 32, FALSE), msg);
   EXPECT_DEATH(Raster_AlphaBlendOver(d, 0, 0, 4, s, 0, 0, 4, 1, 1, 24, 16, FALSE), msg);
   EXPECT_DEATH(Raster_AlphaBlend(d, 0, 0, 4, s, 0, 0, 4, 1, 1, 24, 32, 14, 0, 0, 0, FALSE),
                "ASSERT lib/raster/alphaBlend:[0-9]+ bugNr=19864\n");
   EXPECT_DEATH(Raster_AlphaBlend(d, 0, 0, 4, s, 0, 0, 4, 1, 1, 16, 16, -1, 0, 0, 0, TRUE),
                "ASSERT lib/raster/alphaBlend:[0-9]+ bugNr=19864\n");
}
