/*
 * Grab, release and full screen.
 */
#include "mksGrab.h"
#include "mksRemoteMgr.h"

#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "mks.h"
#include "mksClipboard.h"
#include "mksHostKeyboard.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "mksKeyboard.h"
#include "mksMouse.h"
#include "mksRole.h"
#include "mksVmdb.h"
#include "mksX.h"
#include "msg.h"
#include "vm_assert.h"

namespace {

struct GrabState {
   Bool grabbed = FALSE;
   Bool hardUngrab = TRUE;
   int releaseCount = 0;
   Bool wasFullScreenAtRelease = FALSE;
   Bool refusedDuringRelease = FALSE;
   Bool absolute = FALSE;
   Bool fitOnLeave = FALSE;
   uint32 savedWidth = 0, savedHeight = 0;
   uint32 hostWidth = 0, hostHeight = 0;
};
GrabState gGrab;

struct GrabPrefs {
   Bool motionGrab = FALSE;
   Bool stayInFullScreen = FALSE;
   Bool handleFullScreen = FALSE;
   int fitMode = MKS_FIT_NONE;
   Bool hideCursorOnUngrab = FALSE;
} gPrefs;

Bool DefXConnected() { return MKS_IsWindowSystemAttached(); }
void DefMouseSetPosition(int32 x, int32 y) { MKSMouse_SetPosition(x, y, FALSE); }

void
DefStatus(int id, const char *text)
{
   if (text != nullptr) {
      MKSVmdb_AddStatusMessage(text, id);
   } else {
      MKSVmdb_RemoveStatusMessage(id);
   }
}

Bool
DefSetFullScreenMode(uint32 *width, uint32 *height)
{
   MKSModeInfo mode;
   MKSHostOps_GetMode(&mode);
   return MKSSetFullScreenMode(&mode, width, height);
}

void DefFlush() { MKSX_Sync(); }
/* The remote role has no guest-resize hook: the guest keeps the size the VM gives it. */
void DefGuestResize(uint32, uint32) {}

/* The console's own X side, pointer layer, mirror and role. */
const MKSGrabEnv kDefault = {
   "mks core",
   DefXConnected,
   MKSX_AcquireInputLock,
   MKSX_ReleaseInputLock,
   MKSMouse_Grab,
   MKSMouse_Ungrab,
   DefMouseSetPosition,
   MKSVmdb_PublishGrabValue,
   DefStatus,
   MKSRole_SendGrab,
   MKSRole_SendUngrab,
   MKSX_IsFullScreenAvailable,
   DefSetFullScreenMode,
   MKSFullScreen_Leave,
   [] { MKSX_PostFullScreenFailure(); },
   DefFlush,
   DefGuestResize,
   MKSRole_SetFocus,
};
const MKSGrabEnv *gEnv = &kDefault;

Bool
Blocked()
{
   return MKS_GetState() == MKS_STATE_OFF || gGrab.releaseCount > 0 || gGrab.grabbed ||
          !gEnv->xConnected();
}

void
PublishCursorLocked()
{
   gEnv->publish("mks/cursorLocked", gGrab.grabbed && !gGrab.absolute ? "TRUE" : "FALSE");
}

void
PublishHint()
{
   char ungrab[256], enter[256], leave[256];
   MKSGetUngrabKeys(ungrab, sizeof ungrab);
   char *hint;
   if (ungrab[0] != '\0') {
      hint = Msg_Format(MSGID(mks.howToUngrab) "To release cursor, press %s.", ungrab);
   } else {
      MKSGetEnterFullScreenKeys(enter, sizeof enter);
      MKSGetLeaveFullScreenKeys(leave, sizeof leave);
      hint = Msg_Format(MSGID(mks.noWayToUngrab)
                        "Cannot release cursor.  Press %s and %s to enter and leave "
                        "full screen mode.", enter, leave);
   }
   gEnv->setStatus(MKS_GRAB_HINT_STATUS, hint != nullptr ? hint : "");
   free(hint);
}

}  // namespace

const MKSGrabEnv *
MKSGrab_DefaultEnv(void)
{
   return &kDefault;
}

void
MKSGrab_SetEnv(const MKSGrabEnv *env)
{
   gEnv = env != nullptr ? env : &kDefault;
}

void
MKSGrab_SetPreferences(Bool motionGrab, Bool stayInFullScreen)
{
   gPrefs.motionGrab = motionGrab;
   gPrefs.stayInFullScreen = stayInFullScreen;
}

void
MKSGrab_SetFullScreenPreferences(Bool handleFullScreen, int fitMode, Bool hideCursorOnUngrab)
{
   gPrefs.handleFullScreen = handleFullScreen;
   gPrefs.fitMode = fitMode;
   gPrefs.hideCursorOnUngrab = hideCursorOnUngrab;
}

Bool MKSGrab_HandleFullScreen(void) { return gPrefs.handleFullScreen; }
int MKSGrab_FitMode(void) { return gPrefs.fitMode; }

void
MKSGrab_PowerOn(void)
{
   gGrab = GrabState();
}

Bool
MKS_IsGrabbed(void)
{
   return gGrab.grabbed;
}

Bool
MKS_IsAbsoluteMouse(void)
{
   return gGrab.absolute;
}

Bool
MKS_IsHardUngrabbed(void)
{
   return gGrab.hardUngrab;
}

int
MKS_GetReleaseCount(void)
{
   return gGrab.releaseCount;
}

void
MKS_Grab(Bool motion, int32 x, int32 y)
{
   if (Blocked()) {
      return;
   }
   if (motion) {
      if (!gPrefs.motionGrab || gGrab.hardUngrab) {
         return;
      }
      if (!gGrab.absolute) {
         gEnv->mouseSetPosition(x, y);
      }
   }
   if (!gEnv->acquireInputLock()) {
      return;
   }
   if (Blocked()) {
      gEnv->releaseInputLock();
      return;
   }
   gGrab.grabbed = TRUE;
   if (!gEnv->mouseGrab(x, y)) {
      Warning("Failed to grab MKS Mouse!\n");
      gGrab.grabbed = FALSE;
      gEnv->releaseInputLock();
      return;
   }
   if (!MKSHostKeyboard_Acquire()) {
      Warning("Failed to grab MKS Keyboard!\n");
      gEnv->mouseUngrab();
      gGrab.grabbed = FALSE;
      gEnv->releaseInputLock();
      return;
   }
   MKSHostKeyboard_SetLEDs(MKS_GetLEDs());
   PublishHint();
   gEnv->publish("mks/grabState/val", "grabbed");
   PublishCursorLocked();
   MKSUpdateHostCursorWindow();
   if (MKS_GetLocalConsole() != nullptr) {
      MKSHostOps_RemoveCursorListener(MKS_GetLocalConsole());
   }
   MKS_SelectionRequest();
   MKSX_RequestHostSelection();
   gEnv->notifyGrab(x, y);
}

void
MKS_Ungrab(Bool hard)
{
   if (MKS_GetState() == MKS_STATE_OFF || !gGrab.grabbed) {
      return;
   }
   gGrab.grabbed = FALSE;
   gGrab.hardUngrab = hard;
   if (!hard) {
      MKSHostKeyboard_ProcessKeys();
   }
   MKSMouse_ProcessQueued();
   gEnv->mouseUngrab();
   MKSHostKeyboard_Release();
   gEnv->setStatus(MKS_GRAB_HINT_STATUS, nullptr);
   gEnv->publish("mks/grabState/val", hard ? "ungrabbedHard" : "ungrabbedSoft");
   PublishCursorLocked();
   if (gPrefs.hideCursorOnUngrab && !MKSMouse_IsIdleHidden() &&
       MKS_GetLocalConsole() != nullptr) {
      MKSHostOps_AddCursorListener(MKS_GetLocalConsole());
   }
   gEnv->notifyUngrab();
   gEnv->releaseInputLock();
}

void
MKSHardUngrab(void)
{
   MKS_Ungrab(TRUE);
}

void
MKSUpdateHostCursorWindow(void)
{
   MKSHostOpsBackend *lc = MKS_GetLocalConsole();
   Bool hidden = MKSMouse_IsIdleHidden();
   if (lc != nullptr && !gGrab.grabbed && hidden) {
      MKSHostOps_RemoveCursorListener(lc);
   }
   MKSHostOps_SetCursorWindow(gGrab.absolute && !hidden ? lc : nullptr);
}

void
MKS_UseAbsoluteMouse(Bool on)
{
   if ((on != 0) == (gGrab.absolute != 0)) {
      return;
   }
   Log("MKS switching absolute mouse %s\n", on ? "on" : "off");
   gGrab.absolute = on;
   int32 cx, cy;
   MKSModeInfo mode;
   MKSHostOps_GetMode(&mode);
   if (on && gGrab.grabbed && MKSHostOps_GetCursorPosition(&cx, &cy) && cx >= 0 &&
       cy >= 0 && (uint32)cx < mode.width && (uint32)cy < mode.height) {
      int32 wx, wy;
      MKS_GuestToWindow(cx, cy, &wx, &wy);
      MKS_WarpHostPointer(wx, wy);
   }
   if (gEnv->xConnected()) {
      MKSMouse_SetAbsolute(on);
      MKSUpdateHostCursorWindow();
      PublishCursorLocked();
   }
   MKSRemoteMgr_SetCursorFlag((char)(on != 0));
}

void
MKS_ClientUseAbsoluteMouse(Bool on)
{
   MKS_UseAbsoluteMouse(on);
}

/* A viewer's pointer is not the server's: it moves the guest pointer as the host's does. */
void
MKS_SetRemotePointer(int32 x, int32 y)
{
   MKSMouse_SetPosition(x, y, FALSE);
}

void
MKS_ClearRemotePointer(void)
{
   MKS_SetRemotePointer(-100, -100);
}

void
MKS_ClientBackdoorSetPtr(int32 x, int32 y)
{
   MKSMouse_SetPosition(x, y, TRUE);
}

/* ---- releases ---- */

void
MKS_Release(Bool open, Bool force)
{
   Bool live = gEnv->xConnected() && MKS_GetState() != MKS_STATE_OFF;
   if (open) {
      if (gGrab.releaseCount++ == 0 && live) {
         gGrab.wasFullScreenAtRelease = MKS_GetState() == MKS_STATE_FULLSCREEN;
         MKS_Beep(0, 0, 0);
         MKS_FullScreen(FALSE, force);
         MKS_Ungrab(TRUE);
         gEnv->flush();
      }
      return;
   }
   if (gGrab.releaseCount <= 0) {
      Warning("MKS_Release: release closed without one open\n");
      gGrab.releaseCount = 0;
      return;
   }
   if (--gGrab.releaseCount == 0 && live) {
      if (gGrab.refusedDuringRelease ||
          (gGrab.wasFullScreenAtRelease && gPrefs.stayInFullScreen)) {
         MKS_FullScreen(TRUE, FALSE);
      }
   }
}

/* ---- full screen ---- */

Bool
MKSFullScreenOn(void)
{
   MKSSetState(MKS_STATE_ENTERING_FULLSCREEN);
   if (!gEnv->fullScreenAvailable()) {
      MKSSetState(MKS_STATE_WINDOWED);
      return FALSE;
   }
   MKS_Ungrab(FALSE);
   MKSHostOps_FullScreenOnHook();
   uint32 hostWidth = 0, hostHeight = 0;
   if (!gEnv->setFullScreenMode(&hostWidth, &hostHeight)) {
      MKSSetState(MKS_STATE_WINDOWED);
      return FALSE;
   }
   MKS_Grab(FALSE, 0, 0);
   if (!gGrab.grabbed) {
      Warning("MKSFullScreenOn: Grab failed\n");
      MKSExitFullScreenMode();
      return FALSE;
   }
   MKSSetState(MKS_STATE_FULLSCREEN);
   gEnv->publish("mks/windowState/val", "fullScreen");
   gEnv->focusChanged(TRUE);
   if (gGrab.fitOnLeave) {
      MKSModeInfo mode;
      MKSHostOps_GetMode(&mode);
      gEnv->guestResize(hostWidth, hostHeight);
      gGrab.savedWidth = mode.width;
      gGrab.savedHeight = mode.height;
      gGrab.fitOnLeave = FALSE;
   }
   gGrab.hostWidth = hostWidth;
   gGrab.hostHeight = hostHeight;
   return TRUE;
}

void
MKSExitFullScreenMode(void)
{
   MKSSetState(MKS_STATE_LEAVING_FULLSCREEN);
   MKS_Ungrab(TRUE);
   gEnv->leaveFullScreenWindow();
   MKSSetState(MKS_STATE_WINDOWED);
   gEnv->publish("mks/windowState/val", "windowed");
   gEnv->focusChanged(FALSE);
}

/* The switch behind MKS_FullScreen: TRUE when not done. */
Bool
MKSFullScreenSwitch(Bool on, Bool mustSucceed)
{
   gGrab.refusedDuringRelease = FALSE;
   int state = MKSRole_HasHostDisplay() ? MKS_GetState() : MKS_STATE_OFF;
   Bool result;
   Bool doSwitch = FALSE;
   switch (state) {
   case MKS_STATE_OFF:
      result = on;
      break;
   case MKS_STATE_FULLSCREEN:
      result = FALSE;
      doSwitch = !on;
      break;
   case MKS_STATE_ENTERING_FULLSCREEN:
   case MKS_STATE_LEAVING_FULLSCREEN:
      Log("MKS trying to turn %s while in continuing state.\n", on ? "on" : "off");
      result = TRUE;
      break;
   default:   // windowed
      if (on && gGrab.releaseCount > 0) {
         gGrab.refusedDuringRelease = TRUE;
         Log("MKS trying to turn on fullscreen mode while there was a release\n");
         result = TRUE;
      } else {
         result = FALSE;
         doSwitch = on;
      }
      break;
   }
   if (doSwitch) {
      MKSHostOps_HideCursor();
      Bool ok = TRUE;
      if (on) {
         ok = MKSFullScreenOn();
      } else {
         MKSExitFullScreenMode();
      }
      if (ok || !on) {
         MKSMouse_SetFullScreen(on);
      }
      if (on && !ok) {
         gEnv->postFullScreenFailure();
         MKS_PostMsg(3, MSGID(mks.fullScreenSwitchFailed)
                     "Failed to switch to full screen %s mode.\n", "");
      }
      if (MKSRole_IsWatermarkEnabled()) {
         MKSHostOps_StartWatermark(2000);
      }
      if (!on) {
         // The guest size the fit took away goes back, unless the guest changed since.
         MKSModeInfo mode;
         MKSHostOps_GetMode(&mode);
         if (gGrab.savedWidth != 0 && gGrab.savedHeight != 0 &&
             mode.width == gGrab.hostWidth && mode.height == gGrab.hostHeight) {
            gEnv->guestResize(gGrab.savedWidth, gGrab.savedHeight);
         }
         gGrab.savedWidth = gGrab.savedHeight = 0;
         gGrab.hostWidth = gGrab.hostHeight = 0;
         gGrab.fitOnLeave = FALSE;
      }
      result = !ok;
   }
   // The callers that insist only ask in states where the switch cannot fail.
   VERIFY(!(mustSucceed && result));
   return result;
}

void
MKSLeaveFullScreen(Bool mustSucceed)
{
   MKS_FullScreen(FALSE, mustSucceed);
}

void
MKSLeaveFullScreenOrUngrab(void)
{
   if (MKS_GetState() == MKS_STATE_FULLSCREEN) {
      MKSLeaveFullScreen(FALSE);
   } else {
      MKS_Ungrab(TRUE);
   }
}

void
MKSGrab_NoteFullScreenRequest(void)
{
   gGrab.fitOnLeave = gPrefs.handleFullScreen && gPrefs.fitMode == MKS_FIT_GUEST_TO_HOST;
   gGrab.savedWidth = 0;
}

void
MKSGrab_ChangeFullScreenResolution(void)
{
   if (MKS_GetState() != MKS_STATE_FULLSCREEN) {
      return;
   }
   MKS_Ungrab(FALSE);
   uint32 w = 0, hgt = 0;
   if (!gEnv->setFullScreenMode(&w, &hgt)) {
      MKSLeaveFullScreen(FALSE);
      return;
   }
   MKS_Grab(FALSE, 0, 0);
   if (!gGrab.grabbed) {
      Warning("MKS_ChangeFullScreenResolution: FS regrab failed\n");
      MKSLeaveFullScreen(FALSE);
   }
}
