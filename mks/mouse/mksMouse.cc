/*
 * The pointer module: grab bookkeeping, the ring, the poll's keep-or-release rules and
 * the conversion to the 0..65535 range the VM process expects.
 */
#include "mksMouse.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hostinfo.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "mksRole.h"
#include "mksVmdb.h"
#include "preference.h"

// Moves pointer events from a driver to the VM process while the pointer is grabbed, and decides
// when the grab ends. MKSMouse_Poll pulls events, applies the release rules, and either queues an
// event or hands it to SendOne, which converts and sends it. Grab, area, position and timing live
// in gMouse, which the setters change and the poll and the cursor queries read. MKSMouse_Init has
// to run before a grab, since it installs the driver. The ring functions stand apart and work on
// the caller's ring.
static_assert(sizeof(MKSMouseEvent) == 48, "the pointer event is 48 bytes");

namespace {

/* The UI's "ungrabIfObscured". */
Bool
UngrabIfObscured()
{
   MKSVmdbPrefs p;
   MKSVmdb_GetPrefs(&p);
   return p.ungrabIfObscured;
}


// The area and position are in guest pixels. localEvents counts events sent since the server last
// placed the pointer, and lastLocalUS is the time of the latest one. deferred is owned here and
// null while nothing waits. clickStamp is 0 until a release has been requested during the current
// grab.
struct MouseState {
   Bool running;
   Bool grabbed;
   Bool fullScreen;
   Bool buttonsPressed;
   Bool absolute;
   MKSMouseDriver *windowed, *full, *current;
   int32 areaX, areaY, areaW, areaH;
   int32 posX, posY;
   Bool serverPositioned;
   uint32 localEvents;
   uint64 lastLocalUS;
   int64 packetAgeThreshold;
   Bool idleHidden;
   std::vector<MKSMouseEvent> *deferred;
   Bool polling;
   uint64 clickStamp;
};

MouseState gMouse;
MKSMouseDriver *gDriver;

uint64
NowUS()
{
   return Hostinfo_SystemTimerUS();
}

void
GuestSize(int32 *w, int32 *h)
{
   MKSModeInfo mode;
   MKSHostOps_GetMode(&mode);
   *w = (int32)mode.width;
   *h = (int32)mode.height;
}

void
ApplyArea()
{
   MKSMouseDriver *d = gMouse.current;
   if (d == nullptr || d->setArea == nullptr) {
      return;
   }
   // Confinement is for absolute mode in a window. MKSMouse_SetAbsolute applies the area again
   // because this flag depends on the mode.
   Bool confine = !MKS_IsFullScreen() && gMouse.absolute;
   if (gMouse.fullScreen) {
      int32 w, h;
      GuestSize(&w, &h);
      d->setArea(d, 0, 0, w, h, confine);
   } else {
      d->setArea(d, gMouse.areaX, gMouse.areaY, gMouse.areaW, gMouse.areaH, confine);
   }
}

void
SendOne(MKSMouseEvent *ev)
{
   gMouse.lastLocalUS = NowUS();
   // The flag is cleared before the update call, so that code asking MKSMouse_IsIdleHidden from
   // there sees the new state.
   if (gMouse.idleHidden) {
      gMouse.idleHidden = FALSE;
      MKSUpdateHostCursorWindow();
   }
   gMouse.localEvents++;
   // Overwrites the coordinates in place, so an event may pass through here once; a second pass
   // would scale them again.
   MKSMouse_ToAbsolute(ev);
   MKSRole_SendPointerEvent(ev);
}

/* The click-to-ungrab rule: TRUE when the grab is to be released. */
Bool
ClickToUngrab()
{
   if (!Preference_GetBool(FALSE, "mks.clickToUngrab") || gMouse.fullScreen) {
      return FALSE;
   }
   // The request goes out once per grab: the stamp stays set until MKSMouse_Ungrab clears it, and
   // further clicks outside do not repeat it.
   if (gMouse.clickStamp == 0) {
      gMouse.clickStamp = NowUS();
      MKSRole_UngrabRequested();
   }
   return FALSE;
}

void
Release(Bool buttons)
{
   MKSMouse_Ungrab();
   MKSHardUngrab();
   if (buttons) {
      MKSVmdb_OnGHDnDUngrab();
   }
}

}  // namespace

void
MKSMouseRing_Init(MKSMouseRing *ring)
{
   memset(ring, 0, sizeof *ring);
   ring->size = MKS_MOUSE_RING_SIZE;
}

Bool
MKSMouseRing_Push(MKSMouseRing *ring, const MKSMouseEvent *event)
{
   // A full ring refuses the new event and keeps the old ones. head equals tail both when the ring
   // is full and when it is empty, so count is what tells the two apart.
   if (ring->count >= ring->size) {
      return FALSE;
   }
   ring->events[ring->tail] = *event;
   ring->tail = (ring->tail + 1) % ring->size;
   ring->count++;
   return TRUE;
}

Bool
MKSMouseRing_Pop(MKSMouseRing *ring, MKSMouseEvent *event)
{
   if (ring->count == 0) {
      return FALSE;
   }
   *event = ring->events[ring->head];
   ring->head = (ring->head + 1) % ring->size;
   ring->count--;
   return TRUE;
}

// Takes effect at the next MKSMouse_Init; a null driver selects the X11 one there.
void
MKSMouse_SetDriver(MKSMouseDriver *driver)
{
   gDriver = driver;
}

Bool
MKSMouse_Init(void)
{
   // Absolute mode outlives a restart of the module, so it is carried over the memset. The
   // deferred list is deleted first, because the memset would lose its pointer.
   Bool absolute = gMouse.absolute;
   delete gMouse.deferred;
   memset(&gMouse, 0, sizeof gMouse);
   gMouse.absolute = absolute;
   gMouse.running = TRUE;
   // In microseconds, like the timer it is compared with: the default is 0.2 seconds.
   gMouse.packetAgeThreshold = Preference_GetLong(200000, "mks.packetAgeThreshold");
   MKSMouseDriver *d = gDriver != nullptr ? gDriver : MKSMouseX11_Driver();
   gMouse.windowed = gMouse.full = gMouse.current = d;
   if (d->init != nullptr) {
      d->init(d);
   }
   return TRUE;
}

void
MKSMouse_Exit(void)
{
   MKSMouseDriver *w = gMouse.windowed, *f = gMouse.full;
   if (w != nullptr && w->exit != nullptr) {
      w->exit(w);
   }
   // MKSMouse_Init puts one driver in both slots, and this comparison keeps its exit from running
   // twice.
   if (f != nullptr && f != w && f->exit != nullptr) {
      f->exit(f);
   }
   gMouse.windowed = gMouse.full = gMouse.current = nullptr;
   delete gMouse.deferred;
   gMouse.deferred = nullptr;
   gMouse.grabbed = FALSE;
   gMouse.running = FALSE;
}

Bool
MKSMouse_Grab(int32 x, int32 y)
{
   if (gMouse.grabbed) {
      return TRUE;
   }
   MKSMouseDriver *d = gMouse.current;
   if (d != nullptr && d->grab != nullptr && d->grab(d)) {
      gMouse.grabbed = TRUE;
      ApplyArea();
      gMouse.serverPositioned = FALSE;
      int32 gx, gy;
      MKS_WindowToGuest(x, y, &gx, &gy);
      int32 ax, ay, aw, ah;
      MKSMouse_GetArea(&ax, &ay, &aw, &ah);
      // std::clamp needs an upper bound not below the lower one, which the inner max ensures for
      // an empty area. With an area starting at 100 and 640 wide, a pointer at 900 is placed at
      // 739.
      gMouse.posX = std::clamp(gx, ax, std::max(ax, ax + aw - 1));
      gMouse.posY = std::clamp(gy, ay, std::max(ay, ay + ah - 1));
   } else {
      Warning("MKSMouse_Grab Failed!\n");
   }
   return gMouse.grabbed;
}

void
MKSMouse_Ungrab(void)
{
   if (!gMouse.grabbed) {
      return;
   }
   MKSMouseDriver *d = gMouse.current;
   if (d != nullptr && d->ungrab != nullptr) {
      d->ungrab(d);
   }
   // In relative mode the host pointer did not follow the guest's, so it is put where the guest's
   // pointer was last known. This comes after the driver has let go of the pointer.
   if (!gMouse.absolute) {
      int32 wx, wy;
      MKS_GuestToWindow(gMouse.posX, gMouse.posY, &wx, &wy);
      MKS_WarpHostPointer(wx, wy);
   }
   gMouse.grabbed = FALSE;
   gMouse.clickStamp = 0;
}

void
MKSMouse_Poll(void)
{
   // Calls made from the loop may lead back here. The inner call returns at once, so events keep
   // their order.
   if (gMouse.polling) {
      return;
   }
   gMouse.polling = TRUE;
   if (gMouse.deferred != nullptr && !MKSRole_DeferInput()) {
      std::vector<MKSMouseEvent> list;
      // The list is detached from gMouse before anything is sent, so a call to MKSMouse_Exit from
      // within SendOne would not free it under the loop. Waiting events go out before new ones are
      // read, even if the grab has ended meanwhile.
      list.swap(*gMouse.deferred);
      delete gMouse.deferred;
      gMouse.deferred = nullptr;
      for (MKSMouseEvent &ev : list) {
         SendOne(&ev);
      }
   }
   MKSMouseEvent ev;
   while (gMouse.grabbed && gMouse.current != nullptr &&
          gMouse.current->getEvent != nullptr && gMouse.current->getEvent(gMouse.current, &ev)) {
      Bool buttons = ev.button1 || ev.button2 || ev.button3 || ev.button4 || ev.button6 ||
                     ev.button7;
      gMouse.buttonsPressed = buttons;
      if (UngrabIfObscured() && !buttons) {
         int32 pos[2] = {ev.x, ev.y};
         Bool flag = FALSE;
         if (MKSX_QueryPointer(pos, &flag)) {
            MKSLeaveFullScreen(TRUE);
            Release(FALSE);
            break;
         }
      }
      if (!gMouse.fullScreen) {
         int32 l = gMouse.areaX, t = gMouse.areaY;
         int32 r = l + gMouse.areaW, b = t + gMouse.areaH;
         Bool release = FALSE;
         // Edges depend on the buttons. For an area from 0 to 640, a button-down x of 1 to 638 is
         // inside and 639 is not; without buttons, 0 to 640 keeps the grab and 641 ends it.
         if (gMouse.absolute && buttons) {
            Bool inside = ev.x > l && ev.y > t && ev.x < r - 1 && ev.y < b - 1;
            release = !inside && ClickToUngrab();
         } else if (gMouse.absolute) {
            release = ev.x < l || ev.y < t || ev.x > r || ev.y > b;
         } else {
            // In relative mode the grab can end at the edge just after the server has placed the
            // pointer, while fewer than 10 events have been sent since. After that the known
            // position is too stale to judge by.
            Bool keep = MKSRole_HoldPointer() ||
                        !(gMouse.absolute || (gMouse.serverPositioned && gMouse.localEvents < 10));
            if (!keep) {
               // Sent events do not advance posX and posY, so the movement is added here to
               // foresee where the pointer would land.
               int32 nx = gMouse.posX + ev.dx, ny = gMouse.posY + ev.dy;
               int32 sx, sy;
               MKS_GuestToWindow(nx, ny, &sx, &sy);
               Bool inside = sx >= l && sy >= t && sx <= r && sy <= b;
               if (!inside) {
                  Bool primary = ev.button1 || ev.button2 || ev.button3 || ev.button4;
                  release = primary ? ClickToUngrab() : TRUE;
               }
            }
         }
         if (release) {
            // The event that ends the grab is dropped, not sent to the guest.
            Release(buttons);
            break;
         }
      }
      ev.converted = 0;
      if (MKSRole_DeferInput()) {
         if (gMouse.deferred == nullptr) {
            gMouse.deferred = new std::vector<MKSMouseEvent>();
         }
         // Stored in guest pixels; SendOne converts it when it is finally sent, using the screen
         // size of that moment.
         gMouse.deferred->push_back(ev);
      } else {
         SendOne(&ev);
      }
   }
   gMouse.polling = FALSE;
}

void
MKSMouse_SetFullScreen(Bool fullScreen)
{
   gMouse.fullScreen = fullScreen;
   if (gMouse.grabbed) {
      ApplyArea();
   }
}

void
MKSMouse_SwitchDriver(Bool fullScreen)
{
   MKSMouseDriver *next = fullScreen ? gMouse.full : gMouse.windowed;
   if (gMouse.grabbed && gMouse.current != nullptr && gMouse.current->ungrab != nullptr) {
      // Calls the driver hook directly: MKSMouse_Ungrab would also warp the host pointer and clear
      // grabbed, which is still needed below to grab again with the next driver.
      gMouse.current->ungrab(gMouse.current);
   }
   if (next != gMouse.current) {
      if (gMouse.current != nullptr && gMouse.current->exit != nullptr) {
         gMouse.current->exit(gMouse.current);
      }
      gMouse.current = next;
      if (next != nullptr && next->init != nullptr) {
         next->init(next);
      }
   }
   if (gMouse.grabbed) {
      gMouse.grabbed = next != nullptr && next->grab != nullptr && next->grab(next);
      ApplyArea();
   }
}

void
MKSMouse_SetArea(int32 x, int32 y, int32 width, int32 height)
{
   int32 sw, sh;
   GuestSize(&sw, &sh);
   int64 cx = std::clamp<int64>(x, 0, sw), cy = std::clamp<int64>(y, 0, sh);
   gMouse.areaX = (int32)cx;
   gMouse.areaY = (int32)cy;
   // The width is cut to what remains right of the clipped x: on an 800-pixel guest, x 700 with
   // width 200 gives 100.
   gMouse.areaW = (int32)std::clamp<int64>(width, 0, sw - cx);
   gMouse.areaH = (int32)std::clamp<int64>(height, 0, sh - cy);
   if (gMouse.grabbed) {
      ApplyArea();
   }
}

void
MKSMouse_GetArea(int32 *x, int32 *y, int32 *width, int32 *height)
{
   if (gMouse.fullScreen) {
      uint32 w, h;
      MKS_GetScaledScreenSize(&w, &h);
      *x = *y = 0;
      *width = (int32)w;
      *height = (int32)h;
      return;
   }
   *x = gMouse.areaX;
   *y = gMouse.areaY;
   *width = gMouse.areaW;
   *height = gMouse.areaH;
}

void
MKSMouse_SetPosition(int32 x, int32 y, Bool fromServer)
{
   if (x != gMouse.posX || y != gMouse.posY) {
      gMouse.posX = x;
      gMouse.posY = y;
   }
   // With no local event for longer than the threshold, the pointer is being moved from elsewhere
   // and the idle flag goes up. The next event through SendOne takes it down.
   if (!gMouse.idleHidden && (int64)(NowUS() - gMouse.lastLocalUS) > gMouse.packetAgeThreshold) {
      gMouse.idleHidden = TRUE;
      MKSUpdateHostCursorWindow();
   }
   if (fromServer) {
      gMouse.serverPositioned = TRUE;
      gMouse.localEvents = 0;
   }
}

Bool
MKSMouse_GetPosition(int32 *x, int32 *y)
{
   *x = gMouse.posX;
   *y = gMouse.posY;
   // The position is stored in either case; TRUE means that it came from the server and that
   // relative mode is on.
   return gMouse.serverPositioned && !gMouse.absolute;
}

Bool MKSMouse_IsGrabbed(void) { return gMouse.grabbed; }
Bool MKSMouse_ButtonsPressed(void) { return gMouse.buttonsPressed; }
Bool MKSMouse_IsIdleHidden(void) { return gMouse.idleHidden; }

Bool
MKSMouse_ShouldShowCursor(void)
{
   if (!gMouse.grabbed && !gMouse.idleHidden) {
      // Ungrabbed, the host's pointer shows the guest's cursor unless the core keeps it
      // from doing so; then the console draws it, or nobody would.
      return MKS_NoHostCursor();
   }
   // A new grab clears serverPositioned, so the cursor waits for the server to place it or for
   // more than 50 events to have been sent.
   return gMouse.serverPositioned || gMouse.localEvents > 50;
}

void
MKSMouse_ToAbsolute(MKSMouseEvent *ev)
{
   uint32 w, h;
   MKS_GetScaledScreenSize(&w, &h);
   // On a 1024-pixel screen x 1023 becomes 65535 and x 512 becomes 32799. A width of 1 would
   // divide by zero, hence the special case.
   ev->x = w <= 1 ? 0 : (int32)((uint32)ev->x * 65535u / (w - 1));
   ev->y = h <= 1 ? 0 : (int32)((uint32)ev->y * 65535u / (h - 1));
   // Turns units of 120 into notches, rounding away from zero so that a small turn still counts:
   // 30 gives 1, 121 gives 2 and -30 gives -1.
   ev->wheel = ev->wheel >= 0 ? (ev->wheel + 119) / 120 : (119 - ev->wheel) / -120;
   ev->converted = 1;
}

// The inverse of MKSMouse_ToAbsolute: on a 1024-pixel screen 32799 comes back as 512, where plain
// division would give 511.
void
MKSMouse_FromAbsolute(int32 *x, int32 *y)
{
   uint32 w, h;
   MKS_GetScaledScreenSize(&w, &h);
   /* Rounded, not cut: ToAbsolute cuts already, and cutting again puts the point a
    * pixel up and left of where the host pointer is. */
   *x = w == 0 ? 0 : (int32)(((uint64)(uint32)*x * (w - 1) + 32767u) / 65535u);
   *y = h == 0 ? 0 : (int32)(((uint64)(uint32)*y * (h - 1) + 32767u) / 65535u);
}

void
MKSMouse_SetAbsolute(Bool absolute)
{
   gMouse.absolute = absolute;
   if (gMouse.grabbed) {
      ApplyArea();
   }
}

Bool MKSMouse_IsAbsolute(void) { return gMouse.absolute; }

void
MKSMouse_SetViewport(int32 x, int32 y, int32 width, int32 height)
{
   MKSMouse_SetArea(x, y, width, height);
}

// Gives the stored window area even in full screen, where MKSMouse_GetArea reports the scaled
// screen instead.
void
MKSMouse_GetViewport(int32 *x, int32 *y, int32 *width, int32 *height)
{
   *x = gMouse.areaX;
   *y = gMouse.areaY;
   *width = gMouse.areaW;
   *height = gMouse.areaH;
}

void
MKSMouse_ProcessQueued(void)
{
   MKSMouse_Poll();
}

Bool
MKSMouse_WouldDnDUngrab(int32 x, int32 y)
{
   // The same edge a button-down motion meets in the poll: strictly inside keeps the grab.
   if (!gMouse.grabbed || gMouse.fullScreen || !MKSVmdb_AllowButtonDownMotionUngrab()) {
      return FALSE;
   }
   int32 l = gMouse.areaX, t = gMouse.areaY;
   int32 r = l + gMouse.areaW, b = t + gMouse.areaH;
   // An area 2 pixels wide or narrower has no point strictly inside, so the answer there is TRUE
   // for any position.
   return !(x > l && y > t && x < r - 1 && y < b - 1);
}
