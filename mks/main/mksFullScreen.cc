/*
 * The X half of full screen: the host video mode fitted to the guest, the override-
 * redirect window pair the console moves into and back out of, and where the host
 * pointer is in guest terms when a grab is asked for.
 */
#include "mksXlib.h"
#include "mksX.h"

#include "log.h"
#include "mks.h"
#include "mksGrab.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "mksMouse.h"
#include "xinfo.h"

namespace {

/* The inner window of the full-screen pair while it exists. */
Window gInner;

}  // namespace

Bool
MKSFullScreen_HasWindow(void)
{
   return gInner != 0;
}

Bool
MKSSetFullScreenMode(const MKSModeInfo *mode, uint32 *hostWidth, uint32 *hostHeight)
{
   uint32 request[2] = {mode->width, mode->height};
   uint32 w = 0, h = 0;
   Bool switchMode = TRUE;
   int fit = MKSGrab_FitMode();
   if (MKSGrab_HandleFullScreen() && (fit == MKS_FIT_NONE || fit == MKS_FIT_GUEST_TO_HOST)) {
      MKSModeInfo host;
      if (!MKSX_GetHostMode(&host)) {
         Warning("Could not query display attrs while computing screen dimensions.\n");
         return FALSE;
      }
      if (host.width >= mode->width && host.height >= mode->height) {
         if (host.bpp >= mode->bpp) {
            Log("Skipping display mode change (%d>=%d).\n", (int)host.bpp, (int)mode->bpp);
            w = host.width;
            h = host.height;
            switchMode = FALSE;
         } else {
            request[0] = host.width;
            request[1] = host.height;
         }
      }
   }
   if (switchMode && !MKSX_SetHostResolution(request, &w, &h)) {
      return FALSE;
   }
   if (gInner == 0) {
      Window inner = MKSHostCreateFullScreenWindow(w, h);
      if (inner == 0) {
         if (!MKSX_RestoreHostResolution()) {
            Warning("MKSHostCreateFullScreenWindow failed, and so did the mode switch "
                    "back\n");
         }
         return FALSE;
      }
      gInner = inner;
      if (!MKSMoveLocalConsole((uint32)inner, FALSE)) {
         // Back into the UI's window, so that the console is never left without one.
         MKSX_RestoreHostResolution();
         MKSMoveLocalConsole(MKS_GetUIWindow(), TRUE);
         MKSHostDestroyFullScreenWindow(gInner);
         gInner = 0;
         return FALSE;
      }
   }
   MKSX_ResizeFullScreenWindow(mode->width, mode->height, w, h);
   MKSX_Sync();
   *hostWidth = w;
   *hostHeight = h;
   return TRUE;
}

void
MKSFullScreen_Leave(void)
{
   if (!MKSX_RestoreHostResolution()) {
      Warning("Could not restore host resolution in MKSExitFullScreenMode!\n");
   }
   if (gInner == 0) {
      return;
   }
   MKSMoveLocalConsole(MKS_GetUIWindow(), TRUE);
   MKSHostDestroyFullScreenWindow(gInner);
   gInner = 0;
   MKSX_Sync();
}

namespace {

/* The host pointer in console-window pixels; FALSE when it cannot be read. */
Bool
HostPointer(int32 *x, int32 *y)
{
   if (!XInfo_Usable() || gXInfo.consoleWindow == 0) {
      return FALSE;
   }
   Window root, child;
   int rx, ry, wx, wy;
   unsigned int mask;
   if (!XQueryPointer(gXInfo.display, gXInfo.consoleWindow, &root, &child, &rx, &ry, &wx,
                      &wy, &mask)) {
      return FALSE;
   }
   *x = wx;
   *y = wy;
   return TRUE;
}

}  // namespace

Bool
MKS_GetPointerInGuest(int32 *x, int32 *y)
{
   int32 wx, wy;
   if (!HostPointer(&wx, &wy)) {
      return FALSE;
   }
   MKS_WindowToGuest(wx, wy, x, y);
   return TRUE;
}

Bool
MKS_GetPointerPosition(int32 *x, int32 *y)
{
   int32 wx, wy;
   if (!HostPointer(&wx, &wy)) {
      return FALSE;
   }
   int32 vx, vy, vw, vh;
   MKSMouse_GetViewport(&vx, &vy, &vw, &vh);
   if (vw > 0 && vh > 0) {
      int32 cx = wx < vx ? vx : wx >= vx + vw ? vx + vw - 1 : wx;
      int32 cy = wy < vy ? vy : wy >= vy + vh ? vy + vh - 1 : wy;
      if (cx != wx || cy != wy) {
         wx = vx + vw / 2;
         wy = vy + vh / 2;
         MKS_WarpHostPointer(wx, wy);
         MKSX_Sync();   // where the user sees it, before anything else reads the pointer
      }
   }
   MKS_WindowToGuest(wx, wy, x, y);
   return TRUE;
}
