// The applications button's look drawn with its kept backdrop is the look drawn whole:
// the same pixels for every size, colour, name and state, also when one backdrop serves
// a run of changing paints and where the text runs into the arrow.
#include <gtest/gtest.h>

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include <cstring>
#include <string>

#include "appsButton.h"

namespace {

using tuvexHelper::AppsButton;

// An icon with colour and partial transparency, so that its edges blend.
Cairo::RefPtr<Cairo::ImageSurface>
Icon()
{
   auto icon = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 16, 16);
   auto cr = Cairo::Context::create(icon);
   cr->arc(8, 8, 7, 0, 6.3);
   cr->set_source_rgba(0.1, 0.6, 0.9, 0.7);
   cr->fill();
   icon->flush();
   return icon;
}

struct Case {
   int width, height;
   cui::Color color;
   const char *name;
   bool pressed, focused;
};

Cairo::RefPtr<Cairo::ImageSurface>
Draw(const Case &c, AppsButton::Backdrop *backdrop)
{
   auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, c.width, c.height);
   auto cr = Cairo::Context::create(surface);
   // Whatever the target held before does not show through.
   cr->set_source_rgb(0.3, 0.9, 0.1);
   cr->paint();
   AppsButton::Paint(cr, c.width, c.height, c.color, c.name, Icon(), c.pressed, c.focused,
                     backdrop);
   surface->flush();
   return surface;
}

bool
SamePixels(const Cairo::RefPtr<Cairo::ImageSurface> &a,
           const Cairo::RefPtr<Cairo::ImageSurface> &b)
{
   if (a->get_width() != b->get_width() || a->get_height() != b->get_height() ||
       a->get_stride() != b->get_stride()) {
      return false;
   }
   return memcmp(a->get_data(), b->get_data(), size_t(a->get_stride()) * a->get_height()) ==
          0;
}

TEST(AppsButtonPaint, BackdropGivesTheSamePixels)
{
   const Case cases[] = {
      {160, 31, {0xcc, 0, 0}, "Windows Server 2019", false, false},
      {160, 31, {0xcc, 0, 0}, "Windows Server 2019", true, false},   // pressed: new bands
      {160, 31, {0xcc, 0, 0}, "Windows Server 2019", true, true},    // focus ring on top
      {160, 31, {0, 0x80, 0x40}, "Windows Server 2019", true, false},   // new colour
      {200, 40, {0, 0x80, 0x40}, "Windows Server 2019", false, false},  // new size
      {200, 40, {0, 0x80, 0x40}, "Fedora", false, false},
      // Narrower than its text: the text runs into the arrow, which then goes on top.
      {90, 31, {0x20, 0x20, 0xff}, "Windows Server 2019", false, false},
      {90, 31, {0x20, 0x20, 0xff}, "Windows Server 2019", true, true},
      {40, 20, {0xff, 0xff, 0xff}, "x", false, false},   // the icon reaches the arrow
      {160, 31, {0xcc, 0, 0}, "Windows Server 2019", false, false},   // back to the first
   };
   AppsButton::Backdrop kept;
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.name +
                   (c.pressed ? " pressed" : "") + (c.focused ? " focused" : ""));
      auto whole = Draw(c, nullptr);
      EXPECT_TRUE(SamePixels(Draw(c, &kept), whole));
      // Again from the backdrop as it was left: unchanged, and still right.
      EXPECT_TRUE(SamePixels(Draw(c, &kept), whole));
      AppsButton::Backdrop fresh;
      EXPECT_TRUE(SamePixels(Draw(c, &fresh), whole));
   }
}

// The look itself is there: band above, darker band below, and the pressed state moves
// them, so that equal pixels above are not two blank pictures.
TEST(AppsButtonPaint, BandsFollowThePressedState)
{
   Case up = {160, 31, {0x80, 0x80, 0x80}, "VM", false, false};
   Case down = up;
   down.pressed = true;
   auto a = Draw(up, nullptr), b = Draw(down, nullptr);
   auto green = [](const Cairo::RefPtr<Cairo::ImageSurface> &s, int x, int y) {
      return s->get_data()[y * s->get_stride() + x * 4 + 1];
   };
   int x = 100;   // clear of the icon, the text and the arrow
   EXPECT_GT(green(a, x, 1), green(a, x, 20));
   EXPECT_LT(green(a, x, 30), green(a, x, 20));
   EXPECT_LT(green(b, x, 1), green(a, x, 1));
   EXPECT_GT(green(b, x, 30), green(a, x, 30));
}

} // namespace
