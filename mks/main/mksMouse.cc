/*
 * The minimal pointer layer.
 */
#include "mksMouse.h"

#include <algorithm>

#include "config.h"
#include "mksHostOps.h"

namespace {
struct {
   Bool running;
   Bool absolute;
   int32 packetAgeThreshold;
   int32 x, y, width, height;
} gMouse;
}  // namespace

Bool
MKSMouse_Init(void)
{
   gMouse.running = TRUE;
   gMouse.packetAgeThreshold = Config_GetLong(200000, "mks.packetAgeThreshold");
   return TRUE;
}

void
MKSMouse_Exit(void)
{
   gMouse.running = FALSE;
}

void
MKSMouse_SetAbsolute(Bool absolute)
{
   gMouse.absolute = absolute;
}

Bool
MKSMouse_IsAbsolute(void)
{
   return gMouse.absolute;
}

void
MKSMouse_SetViewport(int32 x, int32 y, int32 width, int32 height)
{
   MKSModeInfo mode;
   MKSHostOps_GetMode(&mode);
   int64 sw = mode.width, sh = mode.height;
   int64 cx = std::clamp<int64>(x, 0, sw), cy = std::clamp<int64>(y, 0, sh);
   gMouse.x = (int32)cx;
   gMouse.y = (int32)cy;
   gMouse.width = (int32)std::clamp<int64>(width, 0, sw - cx);
   gMouse.height = (int32)std::clamp<int64>(height, 0, sh - cy);
}

void
MKSMouse_GetViewport(int32 *x, int32 *y, int32 *width, int32 *height)
{
   *x = gMouse.x;
   *y = gMouse.y;
   *width = gMouse.width;
   *height = gMouse.height;
}

void
MKSMouse_ProcessQueued(void)
{
}
