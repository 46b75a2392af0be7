// The launcher's placement rules, as tables: which corner is nearest, when a drag snaps,
// where window and corner strip go, the preference texts, and the handle side.
#include <gtest/gtest.h>

#include "launcherGeometry.h"

using namespace tuvexHelper;

namespace {

// A work area with a 24-pixel panel at the top of a 1024x768 monitor at x 1024.
const Rect kWork{1024, 24, 1024, 744};
const Rect kMonitor{1024, 0, 1024, 768};

} // namespace

TEST(TuvexLauncherGeometry, NearestCornerAndSnap)
{
   struct Case {
      Rect window;
      PositionMode nearest;
      int distance;
      PositionMode snapped;
   } cases[] = {
      // In the corner itself.
      {{1024, 24, 120, 60}, TOP_LEFT, 0, TOP_LEFT},
      // 99 from the top-left corner (Manhattan): snaps; 100: floats.
      {{1024 + 60, 24 + 39, 120, 60}, TOP_LEFT, 99, TOP_LEFT},
      {{1024 + 60, 24 + 40, 120, 60}, TOP_LEFT, 100, FLOATING},
      // Right and bottom corners compare the far edges.
      {{2048 - 120 - 10, 24 + 5, 120, 60}, TOP_RIGHT, 15, TOP_RIGHT},
      {{2048 - 120, 768 - 60 - 98, 120, 60}, BOTTOM_RIGHT, 98, BOTTOM_RIGHT},
      {{1024 + 50, 768 - 60 - 50, 120, 60}, BOTTOM_LEFT, 100, FLOATING},
      // A window past the edge counts the distance as well.
      {{1024 - 30, 24 - 20, 120, 60}, TOP_LEFT, 50, TOP_LEFT},
      // The centre exactly on the work area's middle: right (x not less), bottom (y not
      // above): 1024+512 = 1536 and 24+372 = 396.
      {{1536 - 60, 396 - 30, 120, 60}, BOTTOM_RIGHT, 512 - 60 + 372 - 30 - 0, FLOATING},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.window.x << "," << c.window.y);
      EXPECT_EQ(GetNearestCorner(c.window, kWork), c.nearest);
      EXPECT_EQ(GetCornerDistance(c.nearest, c.window, kWork), c.distance);
      EXPECT_EQ(ResolveMode(SNAP_AFTER_DRAG, c.window, kWork), c.snapped);
      EXPECT_EQ(ResolveMode(NEAREST_CORNER, c.window, kWork), c.nearest);
      EXPECT_EQ(ResolveMode(FLOATING, c.window, kWork), FLOATING);
   }
}

TEST(TuvexLauncherGeometry, CornerPlacement)
{
   struct Case {
      PositionMode corner;
      Point window, strip;
   } cases[] = {
      {TOP_LEFT, {1024, 24}, {1024, 0}},
      {TOP_RIGHT, {2048 - 120, 24}, {2048 - 50, 0}},
      {BOTTOM_RIGHT, {2048 - 120, 768 - 60}, {2048 - 50, 767}},
      {BOTTOM_LEFT, {1024, 768 - 60}, {1024, 767}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.corner);
      EXPECT_EQ(CornerWindowPosition(c.corner, kWork, 120, 60), c.window);
      EXPECT_EQ(CornerStripPosition(c.corner, kMonitor), c.strip);
   }
}

TEST(TuvexLauncherGeometry, ModeTexts)
{
   for (PositionMode m : {TOP_LEFT, TOP_RIGHT, BOTTOM_RIGHT, BOTTOM_LEFT, FLOATING}) {
      EXPECT_EQ(StringToMode(ModeToString(m)), m);
   }
   // Unknown, empty, differently cased and the two request values fall back to TOP_LEFT.
   for (const char *s : {"", "MIDDLE", "floating", "FLOATING ", "4", "NEAREST_CORNER"}) {
      EXPECT_EQ(StringToMode(s), TOP_LEFT) << s;
   }
}

TEST(TuvexLauncherGeometry, HandleSideHasAMargin)
{
   // Monitor middle at 384: the handle flips only 10 pixels past it, either way.
   struct Case {
      bool atTop;
      int y;
      bool low;
   } cases[] = {
      {true, 384 - 10 - 30, false},   // centre at 374: not below the threshold 374
      {true, 384 - 10 - 29, true},
      {false, 384 + 10 - 30, false},  // centre at 394, threshold 394
      {false, 384 + 10 - 29, true},
      {false, 384 - 30, false},       // centred: stays as it is (low stays false)
   };
   for (const Case &c : cases) {
      EXPECT_EQ(IsLow(c.atTop, c.y, 60, kMonitor), c.low) << c.atTop << " " << c.y;
   }
}
