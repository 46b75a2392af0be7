// The window position a powered-off VM leaves behind, as its X geometry text: the
// position always carries its sign.
#include <gtest/gtest.h>

#include <string>

#include "lumet.h"

namespace {

TEST(OpenPosition, GeometryText)
{
   const struct {
      unsigned int w, h;
      int x, y;
      const char *text;
   } cases[] = {
      {800, 600, 10, 20, "800x600+10+20"},
      {800, 600, -5, 0, "800x600-5+0"},
      {1, 1, 0, -3, "1x1+0-3"},
      {4096, 2160, -4096, -2160, "4096x2160-4096-2160"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(std::string(lumet::Lumet::FormatGeometry(c.w, c.h, c.x, c.y)), c.text);
   }
}

} // namespace
