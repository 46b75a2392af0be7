/*
 * Grab, release and full screen.
 */
#include "mksGrab.h"
#include "mksRemoteMgr.h"

#include <stdlib.h>

#include "log.h"
#include "mks.h"
#include "mksClipboard.h"
#include "mksHostKeyboard.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "mksKeyboard.h"
#include "mksMouse.h"
#include "mksRole.h"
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
   Bool motionGrab = FALSE;
   Bool stayInFullScreen = FALSE;
} gGrab;

Bool DefXConnected() { return MKS_IsWindowSystemAttached(); }
Bool DefTrue() { return TRUE; }
void DefNone() {}
Bool DefMouseGrab(int32, int32) { return TRUE; }
void DefXY(int32, int32) {}
void DefPublish(const char *, const char *) {}
void DefStatus(int, const char *) {}
Bool DefFalse() { return FALSE; }

/*
 * Until the pointer layer, the X window layer and the VM-database mirror offer these,
 * the default record grabs no pointer, holds no cross-process lock, has no full-screen
 * window and publishes nothing.
 */
const MKSGrabEnv kDefault = {
   "mks core",  DefXConnected, DefTrue,  DefNone, DefMouseGrab, DefNone, DefXY,
   DefPublish,  DefStatus,     DefXY,    DefNone, DefFalse,     DefFalse, DefNone,
   DefNone,     DefNone,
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
   gGrab.motionGrab = motionGrab;
   gGrab.stayInFullScreen = stayInFullScreen;
}

void
MKSGrab_PowerOn(void)
{
   Bool motion = gGrab.motionGrab, stay = gGrab.stayInFullScreen;
   gGrab = GrabState();
   gGrab.motionGrab = motion;
   gGrab.stayInFullScreen = stay;
}

Bool
MKS_IsGrabbed(void)
{
   return gGrab.grabbed;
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
      if (!gGrab.motionGrab || gGrab.hardUngrab) {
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
   MKSHostOps_SetCursorWindow(gGrab.absolute ? MKS_GetLocalConsole() : nullptr);
}

void
MKS_UseAbsoluteMouse(Bool on)
{
   if ((on != 0) == (gGrab.absolute != 0)) {
      return;
   }
   Log("MKS switching absolute mouse %s\n", on ? "on" : "off");
   gGrab.absolute = on;
   if (gEnv->xConnected()) {
      MKSMouse_SetAbsolute(on);
      MKSUpdateHostCursorWindow();
      PublishCursorLocked();
   }
   MKSRemoteMgr_SetCursorFlag((char)(on != 0));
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
          (gGrab.wasFullScreenAtRelease && gGrab.stayInFullScreen)) {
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
   if (!gEnv->setFullScreenMode()) {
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
      if (on && !ok) {
         gEnv->postFullScreenFailure();
         MKS_PostMsg(3, MSGID(mks.fullScreenSwitchFailed)
                     "Failed to switch to full screen %s mode.\n", "");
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
