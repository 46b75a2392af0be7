/*
 * The X11 pointer driver: an active pointer grab on the console window, the button,
 * motion and leave events it brings turned into pointer events in the driver's ring,
 * the recentring warp of relative mode, the host's pointer acceleration switched off
 * while grabbed, and the guest-resolution emulation of relative motion.
 *
 * A grab the server refuses because another client holds the pointer stays pending and
 * is retried on every poll; after 100 refusals the console gives the grab up.
 */
#include "mksXlib.h"
#include "mksMouse.h"
#include "mksX.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "hostinfo.h"
#include "log.h"
#include "mks.h"
#include "mksInt.h"
#include "mksVmdb.h"
#include "preference.h"
#include "xinfo.h"

namespace {

/* The UI's "motionUngrab": leaving the window in absolute mode releases the grab. */
Bool
MotionUngrab()
{
   // The preferences are read again on every call, so a change of this setting reaches the event
   // mask at the next XGrabPointer, not in a grab already held.
   MKSVmdbPrefs p;
   MKSVmdb_GetPrefs(&p);
   return p.motionUngrab;
}

constexpr unsigned kButtonMask = 0x1F00;            /* buttons 1..5 */
// Bits 0x0800 and 0x1000, buttons 4 and 5, are left out: MakeEvent reports them as wheel steps, so
// their release alone is no change worth an event in relative mode.
constexpr unsigned kTrackedButtons = 0x0100 | 0x0200 | 0x0400 | 0x2000 | 0x4000;
constexpr int kPendingLimit = 100;
constexpr uint64 kUserTimeEveryUS = 4000000;
/* The host pointer's resolution as the guest's mouse parameters count it. */
constexpr int32 kHostResolution = 200;

// DrvInit clears this record with memset, so it must stay plain data. grabbed with pending set
// means the console wants the pointer but the server has not granted it yet; grabbed without
// pending is a grab in force.
struct X11Mouse {
   Bool pending;
   int retries;
   Bool grabbed;
   Bool confine;
   // Request number of the newest successful XGrabPointer. It moves on with every regrab, while
   // heldSerial stays at the first one.
   unsigned long grabSerial;
   unsigned long heldSerial;   /* the request that first took the current grab */
   int32 left, top, right, bottom;
   int32 innerLeft, innerTop, innerRight, innerBottom;
   MKSMouseRing ring;
   // The user's acceleration settings, saved at the first grab and put back by DrvUngrab when
   // controlChanged says they were replaced.
   int accelNum, accelDenom, threshold;
   Bool controlChanged;
   // Per axis, 0 for x and 1 for y: the fraction of a count that Emulate could not hand out yet.
   double carry[2];
   int32 band[2];
   Bool warpPending;
   unsigned long warpSerial;
   int32 warpX, warpY;
   // Button b is bit 0x80 << b. The state is kept here from presses and releases because the X
   // state mask has no bits for buttons 6 and 7.
   unsigned lastState;
   int32 lastX, lastY;
   Bool firstMotion;
   Bool handlers;
   Time lastTime;
   uint64 lastStampUS;
};

X11Mouse gX11;

Bool
Usable()
{
   return XInfo_Usable() && gXInfo.consoleWindow != 0;
}

Bool
RelativeMode()
{
   return !MKSMouse_IsAbsolute();
}

void Handle(void *data, XEvent *ev);

void
RegisterHandlers(X11Mouse *m)
{
   if (m->handlers) {
      return;
   }
   for (int type : {ButtonPress, ButtonRelease, MotionNotify, LeaveNotify}) {
      MKSX_RegisterEventHandler(m, type, Handle);
   }
   m->handlers = TRUE;
}

void
UnregisterHandlers(X11Mouse *m)
{
   if (!m->handlers) {
      return;
   }
   for (int type : {ButtonPress, ButtonRelease, MotionNotify, LeaveNotify}) {
      MKSX_UnregisterEventHandler(m, type);
   }
   m->handlers = FALSE;
}

/* One XGrabPointer; its result (GrabSuccess, AlreadyGrabbed, ...). */
int
TryGrab(X11Mouse *m)
{
   if (!Usable()) {
      // Any result other than AlreadyGrabbed makes DrvGrab fail at once, so a missing console
      // window is not waited for when a grab starts.
      return GrabNotViewable;
   }
   Display *d = gXInfo.display;
   Window w = gXInfo.consoleWindow;
   int state = MKS_GetState();
   Bool fullScreen = state == MKS_STATE_FULLSCREEN || state == MKS_STATE_ENTERING_FULLSCREEN;
   Window confineTo = None;
   if (fullScreen) {
      if (RelativeMode()) {
         XWarpPointer(d, None, gXInfo.consoleRoot, 0, 0, 0, 0, gXInfo.rootWidth / 2,
                      gXInfo.rootHeight / 2);
      }
      confineTo = w;
   } else if (!m->confine || (m->lastState & kButtonMask) != 0) {
      // In a window the server confines the pointer while confine is FALSE or a button of
      // kButtonMask is down. With confine set and no such button, the pointer may cross the edge,
      // and the LeaveNotify that follows ends the grab.
      confineTo = w;
   }
   Cursor cursor = MKS_ShowCursor() ? None : gXInfo.blankCursor;
   // Read before the call, since NextRequest names the request about to be sent; read afterwards
   // it would belong to a later request and events of this grab would look too old.
   unsigned long serial = NextRequest(d);
   int result = XGrabPointer(d, w, False, (unsigned)MKSX_GetGrabEventMask(MotionUngrab()),
                             GrabModeAsync, GrabModeAsync, confineTo, cursor, CurrentTime);
   if (result != GrabSuccess) {
      return result;
   }
   // Separates a new grab from a retake with other confinement. A retake must not read the pointer
   // control again: it would save the 1/1 set below as the user's own setting, and it would also
   // empty the ring in the middle of a drag.
   Bool first = m->pending || !m->handlers;
   m->pending = FALSE;
   m->grabSerial = serial;
   if (first) {
      m->heldSerial = serial;
      XGetPointerControl(d, &m->accelNum, &m->accelDenom, &m->threshold);
      if (RelativeMode()) {
         XChangePointerControl(d, True, True, 1, 1, 1000);
         m->controlChanged = TRUE;
      }
      RegisterHandlers(m);
      MKSMouseRing_Init(&m->ring);
      m->firstMotion = TRUE;
   }
   XFlush(d);
   return GrabSuccess;
}

/* The window the window manager sees: the console's ancestor just below the root. */
Window
TopLevel()
{
   Window w = gXInfo.consoleWindow;
   // The walk is bounded at 64 levels. The result is 0 when a query fails or the bound is reached,
   // and the caller then sets no property.
   for (int depth = 0; depth < 64 && w != 0; depth++) {
      Window root, parent, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(gXInfo.display, w, &root, &parent, &kids, &n)) {
         return 0;
      }
      if (kids != nullptr) {
         XFree(kids);
      }
      if (parent == root || parent == 0) {
         return w;
      }
      w = parent;
   }
   return 0;
}

void
StampUserTime(X11Mouse *m)
{
   // Runs for each event DrvGetEvent delivers, but does its work at most once in four seconds,
   // because TopLevel costs a server round trip per window level. The value written is the X
   // server's time from the last event, not this host timer.
   uint64 now = Hostinfo_SystemTimerUS();
   if (now - m->lastStampUS <= kUserTimeEveryUS || !Usable()) {
      return;
   }
   m->lastStampUS = now;
   Window top = TopLevel();
   if (top != 0) {
      // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the value
      // must not be passed as a 32-bit type.
      long t = (long)m->lastTime;
      XChangeProperty(gXInfo.display, top, XInternAtom(gXInfo.display, "_NET_WM_USER_TIME", False),
                      XA_CARDINAL, 32, PropModeReplace, (unsigned char *)&t, 1);
   }
}

/* Slows or widens relative motion so the guest sees its own resolution. */
int32
Emulate(X11Mouse *m, int axis, int32 d, int32 guest)
{
   const int32 host = kHostResolution;
   if (host == 0) {
      return d;
   }
   int32 pass = 0;
   if (host < guest) {
      // With a finer guest, a band lets motion through unscaled until it is used up, so small
      // reversals stay small. Guest 400 and host 200 give limit 4: a first d of 3 passes as 3; a
      // second 3 passes 1 and scales the other 2 to 4, returning 5; a following -3 moves back
      // inside the band and returns -3.
      int32 limit = 2 * guest / host;
      int32 before = m->band[axis];
      m->band[axis] = std::clamp(before + d, -limit, limit);
      pass = m->band[axis] - before;
   }
   // The fraction is carried so slow motion is not lost. Guest 100 and host 200 with d 3 twice:
   // 1.5 returns 1 and carries 0.5, then 1.5 + 0.5 returns 2, together half of 6.
   double t = (double)(d - pass) * guest / host + m->carry[axis];
   double whole = trunc(t);
   m->carry[axis] = t - whole;
   return pass + (int32)whole;
}

// Turns a position and the complete new button state into one event, with motion measured from
// lastX and lastY. Callers pass the state after the press or release, and lastState still holds
// the one before.
void
MakeEvent(X11Mouse *m, int32 x, int32 y, unsigned state)
{
   if (m->firstMotion) {
      m->lastX = x;
      m->lastY = y;
      m->firstMotion = FALSE;
   }
   MKSMouseEvent ev;
   memset(&ev, 0, sizeof ev);
   ev.x = x;
   ev.y = y;
   ev.dx = x - m->lastX;
   ev.dy = y - m->lastY;
   ev.wheel = (state & 0x0800) ? -1 : (state & 0x1000) ? 1 : 0;
   ev.button1 = (state & 0x0100) != 0;
   ev.button2 = (state & 0x0200) != 0;
   ev.button3 = (state & 0x0400) != 0;
   ev.button6 = (state & 0x2000) != 0;
   ev.button7 = (state & 0x4000) != 0;
   int32 g, unused;
   if (RelativeMode() && MKS_GetMouseParams(&g, &unused) &&
       !Preference_GetBool(FALSE, "mks.noEmulateResolution")) {
      ev.dx = Emulate(m, 0, ev.dx, g);
      ev.dy = Emulate(m, 1, ev.dy, g);
   }
   unsigned before = m->lastState;
   // Stored before the TryGrab below, which reads lastState to choose the confinement.
   m->lastState = state;
   m->lastX = x;
   m->lastY = y;
   // Absolute mode queues every event. Relative mode drops those that tell the guest nothing, such
   // as a motion scaled down to 0, whose fraction stays in carry, or the release of a wheel
   // button.
   if (ev.dx != 0 || ev.dy != 0 || ev.wheel != 0 || !RelativeMode() ||
       ((before ^ state) & kTrackedButtons) != 0) {
      MKSMouseRing_Push(&m->ring, &ev);
   }
   // Compares whether buttons are down at all, not which ones: a second button pressed during a
   // drag does not take the grab again.
   if (((before & kButtonMask) == 0) != ((state & kButtonMask) == 0)) {
      /* The confinement follows the buttons: taken again with the new state. */
      int result = TryGrab(m);
      if (result != GrabSuccess) {
         Log("MKS X11Mouse failed to grab pointer, error %d\n", result);
      }
   }
}

void
LoseGrab()
{
   Log("MKS lost grab\n");
   MKSMouse_Ungrab();
   MKSHardUngrab();
   MKSLeaveFullScreen(TRUE);
}

void
Handle(void *data, XEvent *ev)
{
   auto *m = static_cast<X11Mouse *>(data);
   if (ev->xany.serial < m->heldSerial) {
      return;   /* queued before the grab: not the grab's motion */
   }
   switch (ev->type) {
   case ButtonPress:
   case ButtonRelease: {
      unsigned b = ev->xbutton.button;
      if (b < 1 || b > 7) {
         return;
      }
      unsigned bit = 1u << (b - 1) << 8;
      unsigned state = ev->type == ButtonPress ? (m->lastState | bit) : (m->lastState & ~bit);
      m->lastTime = ev->xbutton.time;
      MakeEvent(m, ev->xbutton.x, ev->xbutton.y, state);
      break;
   }
   case MotionNotify: {
      int32 x = ev->xmotion.x, y = ev->xmotion.y;
      m->lastTime = ev->xmotion.time;
      // The first motion at or after the warp request is measured from the warp target, so the
      // jump is not sent as motion. With an area 640 wide from 0, a warp from 600 to 320 followed
      // by a motion at 322 gives dx 2, not -278.
      if (m->warpPending && ev->xmotion.serial >= m->warpSerial) {
         m->lastX = m->warpX;
         m->lastY = m->warpY;
         m->warpPending = FALSE;
      }
      // One warp is in flight at a time. The motion that sets it off is still reported with its
      // own delta below, because the server has not moved the pointer yet.
      if (RelativeMode() && !m->warpPending &&
          (x < m->innerLeft || x > m->innerRight || y < m->innerTop || y > m->innerBottom)) {
         m->warpX = (m->innerLeft + m->innerRight) / 2;
         m->warpY = (m->innerTop + m->innerBottom) / 2;
         m->warpSerial = NextRequest(gXInfo.display);
         m->warpPending = TRUE;
         XWarpPointer(gXInfo.display, None, gXInfo.consoleWindow, 0, 0, 0, 0, m->warpX,
                      m->warpY);
         XFlush(gXInfo.display);
      }
      MakeEvent(m, x, y, m->lastState);
      break;
   }
   case LeaveNotify:
      /*
       * Crossings the grab itself makes, and moves into a child of the console, are not
       * the pointer leaving.
       */
      if (ev->xcrossing.mode == NotifyNormal && ev->xcrossing.detail != NotifyInferior &&
          m->confine && ev->xcrossing.serial >= m->grabSerial) {
         LoseGrab();
      }
      break;
   default:
      break;
   }
}

void
DrvInit(MKSMouseDriver *)
{
   // This forgets the handlers flag as well, so the handlers have to be unregistered before, as
   // DrvExit leaves them.
   X11Mouse *m = &gX11;
   memset(m, 0, sizeof *m);
   MKSMouseRing_Init(&m->ring);
}

void
DrvUngrab(MKSMouseDriver *)
{
   X11Mouse *m = &gX11;
   // A pending grab holds nothing on the server, so dropping the flag is enough. Otherwise the
   // pointer and then the saved acceleration are given back.
   if (m->pending) {
      m->pending = FALSE;
   } else if (m->grabbed && Usable()) {
      Display *d = gXInfo.display;
      XUngrabPointer(d, CurrentTime);
      if (m->controlChanged) {
         XChangePointerControl(d, True, True, m->accelNum, m->accelDenom, m->threshold);
         m->controlChanged = FALSE;
      }
      XFlush(d);
   }
   // Done in every case: with handlers FALSE the next TryGrab counts as a new grab. Events still
   // in the ring are dropped below.
   UnregisterHandlers(m);
   m->warpPending = FALSE;
   MKSMouseRing_Init(&m->ring);
   m->grabbed = FALSE;
}

void
DrvExit(MKSMouseDriver *drv)
{
   if (gX11.grabbed) {
      DrvUngrab(drv);
   }
   UnregisterHandlers(&gX11);
}

Bool
DrvGrab(MKSMouseDriver *)
{
   X11Mouse *m = &gX11;
   m->grabbed = TRUE;
   // Set before the attempt so that TryGrab sees a new grab. On AlreadyGrabbed it stays set, the
   // grab is reported as taken, and DrvGetEvent goes on trying.
   m->pending = TRUE;
   m->retries = 0;
   int result = TryGrab(m);
   if (result == GrabSuccess || result == AlreadyGrabbed) {
      return TRUE;
   }
   Log("MKS pointer grab failed: %d\n", result);
   m->grabbed = FALSE;
   m->pending = FALSE;
   return FALSE;
}

Bool
DrvGetEvent(MKSMouseDriver *, MKSMouseEvent *event)
{
   X11Mouse *m = &gX11;
   if (m->pending) {
      int result = TryGrab(m);
      if (result != GrabSuccess) {
         if (result != AlreadyGrabbed) {
            Log("MKS pointer grab failed: %d\n", result);
         }
         // Every refusal counts towards the limit, whatever its reason; only those other than
         // AlreadyGrabbed are logged one by one.
         if (++m->retries >= kPendingLimit) {
            Log("MKS gave up waiting for the pointer grab\n");
            MKSMouse_Ungrab();
            MKSHardUngrab();
         }
         return FALSE;
      }
   }
   if (!MKSMouseRing_Pop(&m->ring, event)) {
      return FALSE;
   }
   StampUserTime(m);
   return TRUE;
}

void
DrvSetArea(MKSMouseDriver *, int32 x, int32 y, int32 width, int32 height, Bool confine)
{
   X11Mouse *m = &gX11;
   m->left = x;
   m->top = y;
   m->right = x + width;
   m->bottom = y + height;
   // Leaving this inner area makes relative mode recentre the pointer. A width of 640 gives a
   // margin of 64 on each side; below 10 the margin is 0 and both areas coincide.
   m->innerLeft = x + width / 10;
   m->innerTop = y + height / 10;
   m->innerRight = m->right - width / 10;
   m->innerBottom = m->bottom - height / 10;
   if (confine != m->confine) {
      m->confine = confine;
      // The confinement is an argument of the grab itself, so a grab in force must be taken again.
      // A pending one picks up the new value at its next retry.
      if (m->grabbed && !m->pending) {
         int result = TryGrab(m);
         if (result != GrabSuccess) {
            Log("MKS X11Mouse pointer grab failed: %d\n", result);
         }
      }
   }
}

// The free slot is empty because the record is static and has nothing to release.
MKSMouseDriver gDriverX11 = {
   "X11", nullptr, DrvInit, DrvExit, DrvGrab, DrvUngrab, DrvGetEvent, DrvSetArea, &gX11,
};

}  // namespace

MKSMouseDriver *
MKSMouseX11_Driver(void)
{
   return &gDriverX11;
}
