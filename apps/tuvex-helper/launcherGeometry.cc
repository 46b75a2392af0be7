#include "launcherGeometry.h"

#include <cstdlib>

namespace tuvexHelper {

PositionMode
StringToMode(std::string_view text)
{
   if (text == "FLOATING") {
      return FLOATING;
   }
   if (text == "TOP_RIGHT") {
      return TOP_RIGHT;
   }
   if (text == "BOTTOM_RIGHT") {
      return BOTTOM_RIGHT;
   }
   if (text == "BOTTOM_LEFT") {
      return BOTTOM_LEFT;
   }
   return TOP_LEFT;
}

std::string
ModeToString(PositionMode mode)
{
   switch (mode) {
   case TOP_RIGHT:
      return "TOP_RIGHT";
   case BOTTOM_RIGHT:
      return "BOTTOM_RIGHT";
   case BOTTOM_LEFT:
      return "BOTTOM_LEFT";
   case FLOATING:
      return "FLOATING";
   default:
      return "TOP_LEFT";
   }
}

PositionMode
GetNearestCorner(const Rect &window, const Rect &workArea)
{
   int cx = window.x + window.width / 2;
   int cy = window.y + window.height / 2;
   bool left = cx < workArea.x + workArea.width / 2;
   bool bottom = workArea.y + workArea.height / 2 <= cy;
   if (left) {
      return bottom ? BOTTOM_LEFT : TOP_LEFT;
   }
   return bottom ? BOTTOM_RIGHT : TOP_RIGHT;
}

int
GetCornerDistance(PositionMode corner, const Rect &window, const Rect &workArea)
{
   bool right = corner == TOP_RIGHT || corner == BOTTOM_RIGHT;
   bool bottom = corner == BOTTOM_RIGHT || corner == BOTTOM_LEFT;
   int dx = right ? (workArea.x + workArea.width) - (window.x + window.width)
                  : workArea.x - window.x;
   int dy = bottom ? (workArea.y + workArea.height) - (window.y + window.height)
                   : workArea.y - window.y;
   return std::abs(dx) + std::abs(dy);
}

PositionMode
ResolveMode(PositionMode mode, const Rect &window, const Rect &workArea)
{
   if (mode == NEAREST_CORNER) {
      return GetNearestCorner(window, workArea);
   }
   if (mode == SNAP_AFTER_DRAG) {
      PositionMode corner = GetNearestCorner(window, workArea);
      return GetCornerDistance(corner, window, workArea) < kSnapDistance ? corner : FLOATING;
   }
   return mode;
}

Point
CornerWindowPosition(PositionMode corner, const Rect &w, int width, int height)
{
   switch (corner) {
   case TOP_RIGHT:
      return {w.x + w.width - width, w.y};
   case BOTTOM_RIGHT:
      return {w.x + w.width - width, w.y + w.height - height};
   case BOTTOM_LEFT:
      return {w.x, w.y + w.height - height};
   default:
      return {w.x, w.y};
   }
}

Point
CornerStripPosition(PositionMode corner, const Rect &g)
{
   switch (corner) {
   case TOP_RIGHT:
      return {g.x + g.width - kStripWidth, g.y};
   case BOTTOM_RIGHT:
      return {g.x + g.width - kStripWidth, g.y + g.height - kStripHeight};
   case BOTTOM_LEFT:
      return {g.x, g.y + g.height - kStripHeight};
   default:
      return {g.x, g.y};
   }
}

bool
IsLow(bool handleAtTop, int y, int height, const Rect &monitor)
{
   int middle = monitor.y + monitor.height / 2;
   int threshold = handleAtTop ? middle - 10 : middle + 10;
   return threshold < y + height / 2;
}

} // namespace tuvexHelper
