// Compressed image blocks: the folding examples, unfolded storage, round trips at every
// pixel size, the built-in watermark, bounded unfolding and the stops.
#include "raster.h"
#include "rasterTestUtil.h"

#include <stdlib.h>

#include <vector>

using rastertest::RandomBytes;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

namespace {

Words
BlockWords(const uint8_t *block, uint32_t len)
{
   Words w(len / 4);
   memcpy(w.data(), block, w.size() * 4);
   return w;
}

} // namespace

TEST(RasterImage, FoldingExamples)
{
   const uint32_t A = 0xFF102030, B = 0x00000001, C = 0x80808080;
   struct {
      Words pixels, folded;
   } const cases[] = {
      {{A, A, A, A, B}, {A, A, 2, B}},
      {{A, A, B, C, C, C, C, C, C}, {A, A, 0, B, C, C, 4}},
      {{A, B, C, C, C, C}, {A, B, C, C, 2}},
      // The word after a count is never compared with the pixel before it.
      {{A, A, A, B, B, B, B}, {A, A, 1, B, B, 2}},
   };
   for (auto &c : cases) {
      uint8_t *block = nullptr;
      uint32_t len = 0;
      uint32_t n = (uint32_t)c.pixels.size();
      ASSERT_EQ(Raster_CompressImage((const uint8_t *)c.pixels.data(), 0, 32, n, 1, &block,
                                     &len),
                len);
      Words w = BlockWords(block, len);
      Words head = {n, 1, 4 * n, 32, (uint32_t)c.folded.size()};
      EXPECT_EQ(Words(w.begin(), w.begin() + 5), head);
      EXPECT_EQ(Words(w.begin() + 5, w.end()), c.folded);
      EXPECT_EQ(len, 20 + 4 * c.folded.size());
      uint8_t *px = nullptr;
      uint32_t pitch, bpp, width, height;
      Raster_UncompressImage(block, &px, &pitch, &bpp, &width, &height);
      EXPECT_EQ(memcmp(px, c.pixels.data(), 4 * n), 0);
      free(px);
      free(block);
   }
   // A B, or no two neighbours equal, does not fold below its size: stored as it is.
   Words ab = {A, B, C, A};
   uint8_t *block;
   uint32_t len;
   Raster_CompressImage((const uint8_t *)ab.data(), 0, 32, 2, 2, &block, &len);
   EXPECT_EQ(BlockWords(block, len), (Words{2, 2, 8, 32, 0, A, B, C, A}));
   free(block);
}

TEST(RasterImage, RoundTripsAtEveryPixelSize)
{
   for (uint32_t bpp : {8u, 16u, 24u, 32u}) {
      const uint32_t w = 37, h = 11, pitch = (w * bpp / 8 + 5 + 3) & ~3u;
      Bytes pix = RandomBytes(pitch * h, bpp);
      memset(pix.data() + pitch, 0, pitch * 4);   // runs, so 32 bits folds
      uint8_t *block = nullptr;
      uint32_t len = 0;
      Raster_CompressImage(pix.data(), pitch, bpp, w, h, &block, &len);
      uint32_t count;
      memcpy(&count, block + 16, 4);
      EXPECT_EQ(count == 0, bpp != 32) << bpp;   // only 32 bits per pixel folds
      EXPECT_EQ(len, count ? 20 + 4 * count : 20 + pitch * h);
      uint8_t *px = nullptr;
      uint32_t op, ob, ow, oh;
      Raster_UncompressImage(block, &px, &op, &ob, &ow, &oh);
      EXPECT_EQ(op, pitch);
      EXPECT_EQ(ob, bpp);
      EXPECT_EQ(ow, w);
      EXPECT_EQ(oh, h);
      EXPECT_EQ(memcmp(px, pix.data(), pitch * h), 0) << bpp;
      free(px);
      free(block);
   }
}

TEST(RasterImage, BuiltInWatermark)
{
   uint8_t *px = nullptr;
   uint32_t pitch, bpp, w, h;
   Raster_UncompressImage(Raster_WatermarkImage, &px, &pitch, &bpp, &w, &h);
   EXPECT_EQ(w, 300u);
   EXPECT_EQ(h, 81u);
   EXPECT_EQ(pitch, 1200u);
   EXPECT_EQ(bpp, 32u);
   uint32_t count;
   memcpy(&count, Raster_WatermarkImage + 16, 4);
   EXPECT_GT(count, 0u);
   EXPECT_EQ(Raster_WatermarkImageSize, 20 + 4 * count);
   const uint32_t *p = (const uint32_t *)px;
   for (int i = 0; i < 618; i++) {
      ASSERT_EQ(p[i], 0u) << i;
   }
   EXPECT_NE(p[618], 0u);
   // Premultiplied: no colour channel above its alpha.
   for (uint32_t i = 0; i < w * h; i++) {
      uint32_t a = p[i] >> 24;
      for (int k = 0; k < 3; k++) {
         ASSERT_LE((p[i] >> (8 * k)) & 255, a) << i;
      }
   }
   free(px);
}

// Unfolding never writes past pitch x height nor reads past the count: a count that
// runs over the image, and data ending on a repeated pixel with no count.
TEST(RasterImage, UnfoldingStaysInsideItsBuffers)
{
   const uint32_t P = 0x01020304;
   struct {
      Words words;
      Words image;   // 2 x 2 pixels
   } const cases[] = {
      {{P, P, 1000}, {P, P, P, P}},
      {{P, P}, {P, P, 0, 0}},
      {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4}},
   };
   for (auto &c : cases) {
      Words block = {2, 2, 8, 32, (uint32_t)c.words.size()};
      block.insert(block.end(), c.words.begin(), c.words.end());
      // The block ends where its words end, so ASan sees any read past the count.
      uint8_t *heap = (uint8_t *)malloc(block.size() * 4);
      memcpy(heap, block.data(), block.size() * 4);
      uint8_t *px = nullptr;
      uint32_t pitch, bpp, w, h;
      Raster_UncompressImage(heap, &px, &pitch, &bpp, &w, &h);
      EXPECT_EQ(memcmp(px, c.image.data(), 16), 0);
      free(px);
      free(heap);
   }
}

TEST(RasterImageDeathTest, UnsupportedPixelSizesStop)
{
   uint8_t pix[64] = {0}, *block = nullptr;
   uint32_t len;
   EXPECT_DEATH(Raster_CompressImage(pix, 0, 12, 2, 2, &block, &len),
                "NOT_IMPLEMENTED lib/raster/rasterCompress:[0-9]+\n");
   const uint32_t folded16[] = {2, 2, 4, 16, 2, 1, 2};
   uint8_t *px;
   uint32_t p, b, w, h;
   EXPECT_DEATH(Raster_UncompressImage((const uint8_t *)folded16, &px, &p, &b, &w, &h),
                "NOT_IMPLEMENTED lib/raster/rasterCompress:[0-9]+\n");
   // Folded data at another size leaves the buffer unfilled.
   const uint32_t folded12[] = {2, 2, 4, 12, 2, 1, 2};
   Raster_UncompressImage((const uint8_t *)folded12, &px, &p, &b, &w, &h);
   EXPECT_EQ(px[0] | px[7], 0);
   free(px);
}
