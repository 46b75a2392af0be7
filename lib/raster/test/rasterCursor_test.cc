// Boxes, clipping and the software cursor: the clip examples as tables, drawing
// against a plain model of AND/XOR and Over, the separate buffer, and the refusals.
#include "raster.h"
#include "rasterTestUtil.h"

#include <random>
#include <vector>

using rastertest::RandomBytes;
using Bytes = std::vector<uint8_t>;

TEST(RasterCursor, BoxesAndUnion)
{
   miBox a, b, e;
   Rect_Set(&a, 1, 2, 5, 6);
   Rect_Set(&b, 3, 0, 9, 4);
   Rect_SetEmpty(&e);
   EXPECT_TRUE(Rect_IsEmpty(&e));
   miBox flat = {4, 4, 4, 9};
   EXPECT_TRUE(Rect_IsEmpty(&flat));
   EXPECT_FALSE(Rect_IsEmpty(&a));
   miBox u = e;
   Rect_Union(&u, &a);
   EXPECT_EQ(memcmp(&u, &a, sizeof u), 0);   // empty, then non-empty: the non-empty one
   u = a;
   Rect_Union(&u, &flat);
   EXPECT_EQ(memcmp(&u, &a, sizeof u), 0);   // non-empty with empty: unchanged
   Rect_Union(&u, &b);
   miBox both = {1, 0, 9, 6};
   EXPECT_EQ(memcmp(&u, &both, sizeof u), 0);
}

TEST(RasterCursor, ClipHelpers)
{
   struct {
      int32_t x, y, w, h, sx, sy;
      bool visible;
      int32_t ox, ow, osx;   // x, width and source x after a visible clip
   } const cases[] = {
      {-1, 0, 10, 10, 0, 0, false, 0, 0, 0},       // outside 0..65535: refused outright
      {100, 0, 5, 5, 0, 0, false, 0, 0, 0},        // starts at the right edge: width 0
      {101, 0, 5, 5, 0, 0, false, 0, 0, 0},        // right of the right edge
      {5, 0, 5, 5, 0, 0, false, 0, 0, 0},          // ends left of the bounds (10)
      {4, 0, 10, 5, 7, 0, true, 10, 4, 13},        // cut on the left, source moves along
      {95, 0, 10, 5, 0, 0, true, 95, 5, 0},        // cut at the right edge
      {20, 0, 70000, 5, 0, 0, false, 0, 0, 0},     // a size outside 0..65535
   };
   for (auto &c : cases) {
      int32_t x = c.x, y = c.y, w = c.w, h = c.h, sx = c.sx, sy = c.sy;
      Bool r = Rect_ClipCopy(&x, &y, &w, &h, &sx, &sy, 10, 0, 90, 50);
      EXPECT_EQ(r, c.visible) << c.x << "," << c.w;
      EXPECT_EQ(Rect_ClipRecordToBounds(c.x, c.y, c.w, c.h, 10, 0, 90, 50), c.visible);
      if (c.visible) {
         EXPECT_EQ(x, c.ox);
         EXPECT_EQ(w, c.ow);
         EXPECT_EQ(sx, c.osx);
         int32_t x2 = c.x, y2 = c.y, w2 = c.w, h2 = c.h;
         EXPECT_TRUE(Rect_ClipToBounds(&x2, &y2, &w2, &h2, 10, 0, 90, 50));
         EXPECT_EQ(x2, c.ox);
         EXPECT_EQ(w2, c.ow);
      }
   }
   int32_t x = -1, y = 0, w = 10, h = 10, sx = 0, sy = 0;
   Rect_ClipCopy(&x, &y, &w, &h, &sx, &sy, 0, 0, 50, 50);
   EXPECT_EQ(x, -1);   // refused outright: nothing changed
}

TEST(RasterCursor, ClipToScreen)
{
   MKSModeInfo mode = {};
   mode.width = 640;
   mode.height = 480;
   struct {
      uint32_t hx, hy, w, h;
      int32_t px, py;
      bool visible;
      RasterCursorClip clip;
   } const cases[] = {
      {4, 0, 32, 32, 0, 10, true, {0, 10, 28, 32, 4, 0}},
      {0, 0, 32, 32, 618, 470, true, {618, 470, 22, 10, 0, 0}},   // 10 past the edges
      {0, 0, 32, 32, 640, 0, false, {}},
      {40, 0, 32, 32, 8, 0, false, {}},                           // entirely to the left
      {0, 0, 0, 32, 8, 0, false, {}},
      // A hot spot or size from the VM must not wrap round into a visible clip.
      {0xFFFFFFF0u, 0, 32, 32, 0, 0, false, {}},
      {0, 0x80000000u, 32, 32, 0, 100, false, {}},
      {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 8, 100, 0, false, {}},   // source x beyond 32 bits
      {0, 0, 0xFFFFFFFFu, 8, -2000000000, 0, true, {0, 0, 640, 8, 2000000000, 0}},
   };
   for (auto &c : cases) {
      SVGACursorData cur = {};
      cur.type = SVGA_CURSOR_TYPE_ALPHA;
      cur.hotspotX = c.hx;
      cur.hotspotY = c.hy;
      cur.width = c.w;
      cur.height = c.h;
      RasterCursorClip clip = {-7, -7, -7, -7, -7, -7};
      Bool r = RasterCursor_ClipToScreen(&mode, &cur, c.px, c.py, &clip);
      EXPECT_EQ(r, c.visible) << c.hx << " " << c.w << " " << c.px;
      RasterCursorClip want = c.visible ? c.clip : RasterCursorClip{-7, -7, -7, -7, -7, -7};
      EXPECT_EQ(memcmp(&clip, &want, sizeof clip), 0) << c.hx << " " << c.w << " " << c.px;
   }
}

namespace {

struct Screen {
   MKSModeInfo mode = {};
   Bytes fb;
   Screen(uint32_t depth, uint32_t bpp, uint32_t w, uint32_t h)
   {
      mode.width = w;
      mode.height = h;
      mode.depth = depth;
      mode.bpp = bpp;
      mode.bytesPerLine = w * bpp / 8 + 12;
      fb = RandomBytes((size_t)mode.bytesPerLine * h, depth);
   }
};

} // namespace

TEST(RasterCursor, ColourCursorIsAndThenXor)
{
   for (uint32_t bpp : {8u, 16u, 32u}) {
      Screen s(bpp == 32 ? 24 : bpp, bpp, 50, 40);
      const uint32_t cw = 13, ch = 9, b = bpp / 8;
      const uint32_t imgPitch = (cw * bpp + 31) / 32 * 4;
      Bytes andMask = RandomBytes(imgPitch * ch, 1), xorImg = RandomBytes(imgPitch * ch, 2);
      SVGACursorData cur = {};
      cur.type = SVGA_CURSOR_TYPE_COLOR;
      cur.hotspotX = 3;
      cur.hotspotY = 2;
      cur.width = cw;
      cur.height = ch;
      cur.u.color.depth = s.mode.depth;
      cur.u.color.bpp = bpp;
      cur.u.color.andMask = andMask.data();
      cur.u.color.xorMask = xorImg.data();
      RasterCursorClip clip;
      ASSERT_TRUE(RasterCursor_ClipToScreen(&s.mode, &cur, 1, 35, &clip));   // cut 2 sides

      Bytes want = s.fb;
      for (int y = 0; y < clip.height; y++) {
         for (int x = 0; x < clip.width; x++) {
            for (uint32_t k = 0; k < b; k++) {
               size_t f = (size_t)(clip.dstY + y) * s.mode.bytesPerLine + (clip.dstX + x) * b + k;
               size_t i = (size_t)(clip.srcY + y) * imgPitch + (clip.srcX + x) * b + k;
               want[f] = (uint8_t)((want[f] & andMask[i]) ^ xorImg[i]);
            }
         }
      }
      // Into a separate buffer: the frame buffer stays as it was, the buffer holds the
      // screen area with the cursor on top.
      Bytes before = s.fb;
      const uint32_t bufPitch = clip.width * b + 4;
      Bytes buf(bufPitch * clip.height, 0);
      Raster_DrawCursor(s.fb.data(), &s.mode, buf.data(), bufPitch, &cur, &clip);
      EXPECT_EQ(s.fb, before);
      for (int y = 0; y < clip.height; y++) {
         size_t f = (size_t)(clip.dstY + y) * s.mode.bytesPerLine + clip.dstX * b;
         EXPECT_TRUE(std::equal(buf.begin() + y * bufPitch,
                                buf.begin() + y * bufPitch + clip.width * b, want.begin() + f));
      }
      Raster_DrawCursor(s.fb.data(), &s.mode, nullptr, 0, &cur, &clip);
      EXPECT_EQ(s.fb, want) << bpp;

      // Another format, or an unknown type, is not drawn.
      cur.u.color.bpp = bpp == 8 ? 16 : 8;
      Bytes keep = s.fb;
      Raster_DrawCursor(s.fb.data(), &s.mode, nullptr, 0, &cur, &clip);
      cur.u.color.bpp = bpp;
      cur.type = 7;
      Raster_DrawCursor(s.fb.data(), &s.mode, nullptr, 0, &cur, &clip);
      EXPECT_EQ(s.fb, keep);
   }
}

TEST(RasterCursor, AlphaCursorIsOverAtTheClip)
{
   Screen s(24, 32, 30, 20);
   const uint32_t cw = 8, ch = 6;
   std::vector<uint32_t> img(cw * ch);
   std::mt19937 rng(5);
   for (auto &p : img) {
      uint32_t a = rng() % 256;
      p = a << 24 | (a ? rng() % (a + 1) : 0) << 16 | (a ? rng() % (a + 1) : 0);
   }
   SVGACursorData cur = {};
   cur.type = SVGA_CURSOR_TYPE_ALPHA;
   cur.hotspotX = 5;
   cur.hotspotY = 1;
   cur.width = cw;
   cur.height = ch;
   cur.u.alpha.image = img.data();
   RasterCursorClip clip;
   ASSERT_TRUE(RasterCursor_ClipToScreen(&s.mode, &cur, 2, 17, &clip));
   EXPECT_EQ(clip.srcX, 3);
   EXPECT_EQ(clip.height, 4);
   Bytes want = s.fb;
   for (int y = 0; y < clip.height; y++) {
      for (int x = 0; x < clip.width; x++) {
         uint32_t p = img[(clip.srcY + y) * cw + clip.srcX + x], a = p >> 24;
         uint8_t *d = &want[(size_t)(clip.dstY + y) * s.mode.bytesPerLine + (clip.dstX + x) * 4];
         for (int k = 0; k < 3; k++) {
            uint32_t v = ((p >> (8 * k)) & 255) + d[k] * (255 - a) / 255;
            d[k] = (uint8_t)(v > 255 ? 255 : v);
         }
      }
   }
   Raster_DrawCursor(s.fb.data(), &s.mode, nullptr, 0, &cur, &clip);
   EXPECT_EQ(s.fb, want);
}

TEST(RasterCursor, ChannelScale)
{
   struct {
      uint32_t bits, mask, mult, shift;
   } const cases[] = {
      {8, 0xFFFF, 257, 0}, {8, 0xF800, 256, 0}, {8, 0x1F, 1, 3}, {6, 0xFFFF, 4161, 2},
      {8, 0, 0, 0},   // no set bit: the zero scale
   };
   for (auto &c : cases) {
      RasterChannelScale s;
      EXPECT_EQ(Raster_InitChannelScale(&s, c.bits, c.mask), &s);
      EXPECT_EQ(s.multiplier, c.mult) << c.bits << " " << std::hex << c.mask;
      EXPECT_EQ(s.shift, c.shift) << c.bits << " " << std::hex << c.mask;
      EXPECT_EQ(s.mask, c.mask);
   }
   // 8-bit components widen to full 16-bit X colours: 0xAB becomes 0xABAB.
   RasterChannelScale s;
   Raster_InitChannelScale(&s, 8, 0xFFFF);
   EXPECT_EQ(((0xABu * s.multiplier) >> s.shift) & s.mask, 0xABABu);
}
