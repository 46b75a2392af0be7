/*
 * The launcher's placement rules as plain functions of rectangles, so that they are
 * checked without a display: the position modes and their preference texts, the nearest
 * corner of a work area, the distance to a corner, where the window and the corner strip
 * go for a corner, and which side the drag handle belongs on.
 */
#ifndef TUVEX_HELPER_LAUNCHER_GEOMETRY_H
#define TUVEX_HELPER_LAUNCHER_GEOMETRY_H

#include <string>
#include <string_view>

namespace tuvexHelper {

enum PositionMode {
   TOP_LEFT = 0,
   TOP_RIGHT = 1,
   BOTTOM_RIGHT = 2,
   BOTTOM_LEFT = 3,
   NEAREST_CORNER = 4,   // a request, resolved by SetPosition, never stored
   FLOATING = 5,
   SNAP_AFTER_DRAG = 6,  // a request too
};

struct Rect {
   int x = 0, y = 0, width = 0, height = 0;
};

struct Point {
   int x = 0, y = 0;
   bool operator==(const Point &o) const = default;
};

// A drag released closer than this (|dx| + |dy|) to the nearest corner snaps into it.
inline constexpr int kSnapDistance = 100;
// The corner strip that brings a hidden launcher back.
inline constexpr int kStripWidth = 50;
inline constexpr int kStripHeight = 1;

PositionMode StringToMode(std::string_view text);
std::string ModeToString(PositionMode mode);

// window: its position and requested size.
PositionMode GetNearestCorner(const Rect &window, const Rect &workArea);
int GetCornerDistance(PositionMode corner, const Rect &window, const Rect &workArea);
// NEAREST_CORNER and SNAP_AFTER_DRAG resolved to a corner or FLOATING; others as given.
PositionMode ResolveMode(PositionMode mode, const Rect &window, const Rect &workArea);

// For a corner: the window's place in the work area, the strip's on the monitor.
Point CornerWindowPosition(PositionMode corner, const Rect &workArea, int width, int height);
Point CornerStripPosition(PositionMode corner, const Rect &monitor);

// Whether a window at y of height on the monitor counts as low (the handle then goes on
// top, toward the middle); the margin keeps the handle from flapping at the middle.
bool IsLow(bool handleAtTop, int y, int height, const Rect &monitor);

} // namespace tuvexHelper

#endif
