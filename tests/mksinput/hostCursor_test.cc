// Host cursor installation on an Xvfb of the test's own: the pointer is grabbed over a
// window as the pointer layer grabs it, and what X shows is read back with
// XFixesGetCursorImage.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Bool

#include <string.h>

#include <vector>

#include "mksHostCursor.h"
#include "xvfb.h"

namespace {

bool gGrabbedFlag = true;

class MKSHostCursorX : public testing::Test {
protected:
   void SetUp() override
   {
      EXPECT_FALSE(MKSHostInstallHostCursor(TRUE, nullptr, nullptr));   // not attached
      ASSERT_TRUE(xvfb.Start("320x240x24"));
      dpy = XOpenDisplay(xvfb.Display().c_str());
      ASSERT_NE(dpy, nullptr);
      win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 200, 0, 0, 0);
      XMapWindow(dpy, win);
      XSync(dpy, False);
      MKSHostCursor_Attach(dpy, win);
      MKSHostCursor_SetShowCursor(FALSE);
      gGrabbedFlag = true;
      MKSHostCursor_SetGrabbedQuery([] { return (Bool)gGrabbedFlag; });
      XWarpPointer(dpy, None, win, 0, 0, 0, 0, 50, 50);
      ASSERT_EQ(XGrabPointer(dpy, win, False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                             None, MKSHostCursor_Current(), CurrentTime),
                GrabSuccess);
      XSync(dpy, False);
   }
   void TearDown() override
   {
      MKSHostCursor_Attach(nullptr, 0);
      MKSHostCursor_SetGrabbedQuery(nullptr);
      if (dpy != nullptr) {
         XCloseDisplay(dpy);
      }
   }
   // The cursor X shows now: width, height and ARGB pixels.
   std::vector<uint32> Shown(int *w = nullptr, int *h = nullptr)
   {
      XSync(dpy, False);
      XFixesCursorImage *img = XFixesGetCursorImage(dpy);
      std::vector<uint32> px;
      if (img != nullptr) {
         for (int i = 0; i < img->width * img->height; i++) {
            px.push_back((uint32)img->pixels[i]);
         }
         if (w != nullptr) *w = img->width;
         if (h != nullptr) *h = img->height;
         XFree(img);
      }
      return px;
   }
   XvfbServer xvfb;
   Display *dpy = nullptr;
   Window win = 0;
};

bool
AllTransparent(const std::vector<uint32> &px)
{
   for (uint32 p : px) {
      if ((p >> 24) != 0) {
         return false;
      }
   }
   return true;
}

TEST_F(MKSHostCursorX, AlphaCursorShownAsGiven)
{
   std::vector<uint32> image(8 * 4);
   for (size_t i = 0; i < image.size(); i++) {
      // Premultiplied ARGB with varied alpha.
      uint32 a = (uint32)(i * 8);
      image[i] = a << 24 | (a / 2) << 16 | (a / 4) << 8 | (a / 8);
   }
   SVGACursorData c = {};
   c.type = 1;
   c.width = 8;
   c.height = 4;
   c.hotspotX = 2;
   c.hotspotY = 1;
   c.u.alpha.image = image.data();
   ASSERT_TRUE(MKSHostInstallHostCursor(TRUE, &c, nullptr));
   int w = 0, h = 0;
   EXPECT_EQ(Shown(&w, &h), image);
   EXPECT_EQ(w, 8);
   EXPECT_EQ(h, 4);

   // show FALSE or no cursor: the blank cursor, at once through the grab.
   EXPECT_FALSE(MKSHostInstallHostCursor(FALSE, &c, nullptr));
   EXPECT_EQ(MKSHostCursor_Current(), MKSHostCursor_Blank());
   EXPECT_TRUE(AllTransparent(Shown()));
}

TEST_F(MKSHostCursorX, ColourCursorsAndInvertingPixels)
{
   // 2 x 2 at 32 bits per pixel: red, AND-transparent, green, blue.
   uint32 xorImg[4] = {0xFF0000, 0, 0x00FF00, 0x0000FF};
   uint32 andImg[4] = {0, 0xFFFFFF, 0, 0};
   SVGACursorData c = {};
   c.type = 0;
   c.width = 2;
   c.height = 2;
   c.u.color.depth = 24;
   c.u.color.bpp = 32;
   c.u.color.xorMask = reinterpret_cast<const uint8 *>(xorImg);
   c.u.color.andMask = reinterpret_cast<const uint8 *>(andImg);
   ASSERT_TRUE(MKSHostInstallHostCursor(TRUE, &c, nullptr));
   std::vector<uint32> want = {0xFFFF0000, 0, 0xFF00FF00, 0xFF0000FF};
   EXPECT_EQ(Shown(), want);

   // 8 bits per pixel through the palette.
   uint8 xor8[8] = {1, 0, 0, 0, 2, 3, 0, 0};   // rows padded to 4 bytes
   uint8 and8[8] = {0, 1, 0, 0, 0, 0, 0, 0};
   std::vector<MKSHostOpsColor> pal(256);
   pal[1] = {0x12, 0x34, 0x56};
   pal[2] = {0xFF, 0xFF, 0xFF};
   pal[3] = {0x01, 0x02, 0x03};
   c.u.color.depth = 8;
   c.u.color.bpp = 8;
   c.u.color.xorMask = xor8;
   c.u.color.andMask = and8;
   ASSERT_TRUE(MKSHostInstallHostCursor(TRUE, &c, pal.data()));
   want = {0xFF123456, 0, 0xFFFFFFFF, 0xFF010203};
   EXPECT_EQ(Shown(), want);

   // One inverting pixel refuses the whole cursor: blank, or None with mks.showCursor.
   andImg[0] = 0xFFFFFF;
   c.u.color.depth = 24;
   c.u.color.bpp = 32;
   c.u.color.xorMask = reinterpret_cast<const uint8 *>(xorImg);
   c.u.color.andMask = reinterpret_cast<const uint8 *>(andImg);
   EXPECT_FALSE(MKSHostInstallHostCursor(TRUE, &c, nullptr));
   EXPECT_EQ(MKSHostCursor_Current(), MKSHostCursor_Blank());
   EXPECT_TRUE(AllTransparent(Shown()));
   MKSHostCursor_SetShowCursor(TRUE);
   EXPECT_FALSE(MKSHostInstallHostCursor(TRUE, &c, nullptr));
   EXPECT_EQ(MKSHostCursor_Current(), (unsigned long)None);

   // Without the grab only the current cursor changes; the grab keeps what it had.
   MKSHostCursor_SetShowCursor(FALSE);
   andImg[0] = 0;
   gGrabbedFlag = false;
   EXPECT_FALSE(MKSHostInstallHostCursor(FALSE, &c, nullptr));
   std::vector<uint32> before = Shown();
   ASSERT_TRUE(MKSHostInstallHostCursor(TRUE, &c, nullptr));
   EXPECT_EQ(Shown(), before);
}

TEST_F(MKSHostCursorX, MonochromeCursorPlanes)
{
   // 4 x 2 at 1 bit per pixel, rows padded to 32 bits, first pixel in the high bit.
   // Row 0: AND 0 XOR 0 (black), AND 0 XOR 1 (white), AND 1 XOR 0 (transparent) x 2.
   // Row 1: white, black, transparent, black.
   uint8 andPlane[8] = {0x30, 0, 0, 0, 0x20, 0, 0, 0};
   uint8 xorPlane[8] = {0x40, 0, 0, 0, 0x80, 0, 0, 0};
   SVGACursorData c = {};
   c.type = 0;
   c.width = 4;
   c.height = 2;
   c.u.color.depth = 1;
   c.u.color.bpp = 1;
   c.u.color.andMask = andPlane;
   c.u.color.xorMask = xorPlane;
   ASSERT_TRUE(MKSHostInstallHostCursor(TRUE, &c, nullptr));
   int w = 0, h = 0;
   std::vector<uint32> px = Shown(&w, &h);
   ASSERT_EQ(w, 4);
   ASSERT_EQ(h, 2);
   const uint32 B = 0xFF000000, W = 0xFFFFFFFF, T = 0;
   std::vector<uint32> want = {B, W, T, T, W, B, T, B};
   EXPECT_EQ(px, want);

   xorPlane[0] |= 0x20;   // AND 1 and XOR 1: inverting
   EXPECT_FALSE(MKSHostInstallHostCursor(TRUE, &c, nullptr));
   EXPECT_TRUE(AllTransparent(Shown()));
}

TEST(MKSHostCursorImage, BadDefinitionsAreRefused)
{
   uint32 px[4] = {};
   struct {
      uint32 type, width, height, bpp;
   } cases[] = {{0, 0, 4, 32}, {0, 4, 0, 32}, {1, 5000, 1, 32}, {0, 2, 2, 7}, {2, 2, 2, 32}};
   for (auto &c : cases) {
      SVGACursorData d = {};
      d.type = c.type;
      d.width = c.width;
      d.height = c.height;
      d.u.color.bpp = c.bpp;
      if (c.type == 1) {
         d.u.alpha.image = px;
      } else {
         d.u.color.andMask = reinterpret_cast<const uint8 *>(px);
         d.u.color.xorMask = reinterpret_cast<const uint8 *>(px);
      }
      MKSHostCursorImage img;
      EXPECT_EQ(MKSHostCursor_BuildImage(&d, nullptr, &img), MKS_HOSTCURSOR_REFUSED)
         << c.type << " " << c.width << "x" << c.height << " " << c.bpp;
      MKSHostCursor_FreeImage(&img);
   }
}

}  // namespace
