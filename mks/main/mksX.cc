/*
 * The local console's window-system layer: attach to the UI's window, event dispatch,
 * the handler registry, the cross-process input lock, the full-screen window pair and
 * the small services the MKS core calls.
 */
#include "mksXlib.h"
#include "mksClipboard.h"
#include "mksHostCursor.h"
#include "mksXKeyboard.h"
#include "mksX.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>


#include "log.h"
#include "mks.h"
#include "mksGrab.h"
#include "mksHostKeyboard.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "mksMouse.h"
#include "mksRole.h"
#include "mksVmdb.h"
#include "msg.h"
#include "preference.h"
#include "raster.h"
#include "vm_assert.h"
#include "xinfo.h"

namespace {

// One entry of the dispatch table. MKSX_ProcessEvents looks entries up by type, while data is
// passed to fn and must also match when the entry is unregistered.
struct Handler {
   int type;
   MKSXEventHandlerFn fn;
   void *data;
};

// Allocated zeroed by MKSX_Init, so the table starts empty, the pointer counts as outside and the
// viewport is 0 by 0 until MKSX_AttachWindow fills it in.
struct MKSXState {
   Handler *handlers;
   int count;
   // Slots allocated in handlers; count never exceeds it.
   int capacity;
   Bool focusGrab;
   Atom lockAtom;
   Atom cardinalAtom;
   Bool pointerInside;
   // Colormap wanted while the pointer is inside the console; outside, the shell gets the default
   // one back.
   Colormap consoleColormap;
   // Offset of the viewport within the console window: a console placed at x = -40 in its parent
   // gives viewportX = 40.
   int32 viewportX, viewportY;
   int32 viewportWidth, viewportHeight;
};

// Null outside MKSX_Init and MKSX_Exit. An event handler may end the session in the middle of a
// batch, so the event loop tests it again after dispatching.
MKSXState *gX;
/*
 * The serial of our own last pointer warp. The motion and crossing that warp causes carry
 * it (or an older one, if they were queued before it), and they are not the user moving:
 * taken as such, the warp to the guest cursor at a soft release grabbed straight back.
 */
unsigned long gWarpSerial;
// FALSE until the first warp on the current connection; until then FromUser accepts every serial.
Bool gWarped;
// Time in seconds at which the idle count began; 0 means that it is not running.
time_t gScreenSaverStart;
// Not cleared by MKSX_Exit, so the missing-extension hint appears at most once per process.
bool gHintShown;

void
PassViewport(void)
{
   MKSMouse_SetViewport(gX->viewportX, gX->viewportY, gX->viewportWidth,
                        gX->viewportHeight);
}

void
MKSX_PollCallback(void *)
{
   MKSX_ProcessEvents();
}

// Reads the settings anew on each call, so a changed preference applies from the next event on.
MKSVmdbPrefs
Prefs()
{
   MKSVmdbPrefs p;
   MKSVmdb_GetPrefs(&p);
   return p;
}

/* Whether the event comes from the user rather than from our own last warp. */
Bool
FromUser(unsigned long serial)
{
   // The signed difference keeps the order right even when the serial wraps. With a warp at serial
   // 500, events carrying 499 or 500 are ours and 501 is the user's.
   return !gWarped || (long)(serial - gWarpSerial) > 0;
}

// Tracks whether the pointer is inside, then grabs, ungrabs and switches the shell colormap as
// needed. The inside flag is updated even when the local console is inactive, so it is current
// once the console becomes active.
void
HandleCrossing(XCrossingEvent *e)
{
   bool enter = e->type == EnterNotify;
   // A grab that takes the pointer away counts as leaving, and the end of a grab as entering. The
   // opposite pairs, enter with NotifyGrab and leave with NotifyUngrab, are dropped.
   bool accepted = e->mode == NotifyNormal || (enter && e->mode == NotifyUngrab) ||
                   (!enter && e->mode == NotifyGrab);
   if (!accepted) {
      return;
   }
   // NotifyInferior on the viewport means that the pointer moved between it and its child, the
   // console. The console's own crossing events report that move.
   if (e->window == gXInfo.viewportWindow && e->detail == NotifyInferior) {
      return;
   }
   Bool was = gX->pointerInside;
   gX->pointerInside = enter;
   if (!MKS_IsLocalConsoleActive()) {
      return;
   }
   /*
    * While the pointer is grabbed the pointer layer's own handlers take these events. In
    * full screen the pointer is confined: a crossing there comes from the console's own
    * windows being moved, not from the user, and releases nothing.
    */
   if (MKS_IsFullScreen()) {
      // nothing to grab or release
   } else if (!enter) {
      MKS_Ungrab(FALSE);
   } else if (Prefs().motionGrab && FromUser(e->serial)) {
      int32 vx, vy, vw, vh, gx, gy;
      MKSMouse_GetViewport(&vx, &vy, &vw, &vh);
      MKS_WindowToGuest(e->x + vx, e->y + vy, &gx, &gy);
      MKS_Grab(TRUE, gx, gy);
   }
   // Only a real change of side is passed on. With the default colormap in use both sides look the
   // same, and the shell need not be told.
   if (was != gX->pointerInside && gX->consoleColormap != gXInfo.defaultColormap) {
      MKSVmdb_SetShellColormap(enter ? gX->consoleColormap : gXInfo.defaultColormap);
   }
}

void
HandleButtonRelease(const XButtonEvent *e)
{
   if (Prefs().grabOnMouseClick) {
      int32 gx, gy;
      MKS_WindowToGuest(e->x, e->y, &gx, &gy);
      MKS_Grab(FALSE, gx, gy);
   }
}

// Grabs on plain motion when that preference is set; the serial test keeps our own warp from
// grabbing again right after a release.
void
HandleMotion(const XMotionEvent *e)
{
   if (!MKS_IsFullScreen() && Prefs().motionGrab && FromUser(e->serial)) {
      int32 gx, gy;
      MKS_WindowToGuest(e->x, e->y, &gx, &gy);
      MKS_Grab(TRUE, gx, gy);
   }
}

void
HandleFocus(const XFocusChangeEvent *e)
{
   if (!MKS_IsLocalConsoleActive()) {
      return;
   }
   Bool in = e->type == FocusIn;
   // Focus events in these modes come from a keyboard grab starting or ending, not from the focus
   // moving to another window. Only they are reported to the role.
   if (e->mode == NotifyGrab || e->mode == NotifyUngrab) {
      MKSRole_SetFocus(in);
   }
   // Real focus changes grab or release only if the preference was set at power-on. NotifyPointer
   // is left out because there the focus merely follows from where the pointer is.
   if (gX->focusGrab && e->mode == NotifyNormal && e->detail != NotifyPointer) {
      if (in) {
         MKS_Grab(FALSE, 0, 0);
      } else {
         MKS_Ungrab(FALSE);
      }
   }
}

}  // namespace

// FALSE also when there is no state, before MKSX_Init or after MKSX_Exit.
Bool
MKSX_PointerInside(void)
{
   return gX != nullptr && gX->pointerInside;
}

void
MKSX_GetViewportState(int32 *x, int32 *y, int32 *width, int32 *height)
{
   *x = gX ? gX->viewportX : 0;
   *y = gX ? gX->viewportY : 0;
   *width = gX ? gX->viewportWidth : 0;
   *height = gX ? gX->viewportHeight : 0;
}

// Opens the display with the credentials from VMDB, creates the state and starts the keyboard. On
// failure the reason may be in the message list, and gX stays null, which the other entry points
// test for.
Bool
MKSX_Init(const char *displayName)
{
   MKSVmdbAuth *entries = nullptr;
   // Without a display name no credentials are fetched; entries stays null and count 0.
   int count = displayName != nullptr ? MKSVmdb_GetAuth(&entries) : 0;
   std::vector<XInfoAuth> auth;
   for (int i = 0; i < count; i++) {
      if (entries[i].type != nullptr) {
         auth.push_back({entries[i].type, reinterpret_cast<char *>(entries[i].data),
                         (int)entries[i].size});
      }
   }
   Bool ok = XInfo_Init(displayName, auth.data(), (int)auth.size());
   // The auth vector holds pointers into the entries, so they are freed only after XInfo_Init has
   // returned.
   MKSVmdb_FreeAuth(entries, count);
   if (!ok) {
      return FALSE;
   }
   gX = static_cast<MKSXState *>(calloc(1, sizeof(MKSXState)));
   gWarped = FALSE;   // a new connection numbers its requests from the start
   if (gX == nullptr) {
      Msg_Append(MSGID(mksX.noMem)
                 "Cannot allocate memory for X mouse-keyboard-screen control.\n");
      return FALSE;
   }
   /*
    * The console's keyboard is the X keyboard on this display; it starts before the
    * console window is known, which the window's attach adds.
    */
   MKSHostKeyboard_SetFactory(XKeyboard_New);
   MKSXKeyboardDisplay kd = {gXInfo.display, 0, 0, gXInfo.isXFree86, gXInfo.isLocal};
   MKSXKeyboard_Attach(&kd);
   gX->lockAtom = XInternAtom(gXInfo.display, "_ZORVIK_LOCK_0", False);
   gX->cardinalAtom = XInternAtom(gXInfo.display, "CARDINAL", False);
   if (!gXInfo.hasXKB && !gHintShown) {
      gHintShown = true;
      if (gXInfo.hasXTEST) {
         Msg_HintFormat(TRUE, HINT_OK_BUTTON,
                        MSGID(mks.noXKB) "Your X server does not support the XKEYBOARD "
                                         "extension. The keyboard indicator lights will "
                                         "not work correctly without this feature.\n");
      } else {
         Msg_HintFormat(
            TRUE, HINT_OK_BUTTON,
            MSGID(mks.noXKBorXTEST) "Your X server supports neither the XKEYBOARD nor the "
                                    "XTEST extension. Virtual mouse and keyboard "
                                    "emulation requires at least one of these to run "
                                    "well.\n You may want to change your X server "
                                    "configuration or the X server itself. If you build "
                                    "your own X server, please enable one or both of "
                                    "these extensions.\n");
      }
   }
   return TRUE;
}

// The keyboard, clipboard and cursor layers are detached from the display before XInfo_Exit ends
// the connection they were given. Without a state the frees do nothing.
void
MKSX_Exit(void)
{
   MKSXKeyboard_Attach(nullptr);
   MKSXClipboard_Attach(nullptr, 0);
   MKSHostCursor_Attach(nullptr, 0);
   if (gX) {
      free(gX->handlers);
   }
   free(gX);
   gX = nullptr;
   XInfo_Exit();
}

// Adopts the UI's window: selects its events, reads the starting geometry and hands the window to
// the keyboard, clipboard and cursor layers. MKSX_Init must have succeeded first.
Bool
MKSX_AttachWindow(uint32 window)
{
   if (gX == nullptr || !XInfo_Usable() || !XInfo_QueryWindow(window)) {
      return FALSE;
   }
   Display *d = gXInfo.display;
   // XSelectInput replaces this client's earlier mask on a window instead of adding to it, so an
   // event type needed later has to be put into these masks.
   XSelectInput(d, gXInfo.consoleWindow, 0x63007C);
   XSelectInput(d, gXInfo.viewportWindow, 0x2003F);
   XSelectInput(d, gXInfo.consoleRoot, 0x20000);
   XWindowAttributes ca, va;
   // The geometry is read once here because ConfigureNotify reports only later changes. The masks
   // are selected first, so a change in between still arrives as an event.
   if (!XGetWindowAttributes(d, gXInfo.consoleWindow, &ca) ||
       !XGetWindowAttributes(d, gXInfo.viewportWindow, &va)) {
      Msg_Append(MSGID(mksX.getInitialAttr)
                 "Unable to retrieve initial attributes of the windows.\n");
      return FALSE;
   }
   gX->viewportX = -ca.x;
   gX->viewportY = -ca.y;
   gX->viewportWidth = va.width;
   gX->viewportHeight = va.height;
   PassViewport();
   MKSXKeyboardDisplay kd = {d, gXInfo.consoleWindow, gXInfo.viewportWindow, gXInfo.isXFree86,
                             gXInfo.isLocal};
   // Replaces the attachment made in MKSX_Init, which had 0 for both windows.
   MKSXKeyboard_Attach(&kd);
   MKSXClipboard_Attach(d, gXInfo.consoleWindow);
   MKSHostCursor_Attach(d, gXInfo.consoleWindow);
   return TRUE;
}

Bool
MKSX_PowerOn(void)
{
   if (gX == nullptr || !XInfo_Usable()) {
      return FALSE;
   }
   if (XInfo_GetCPUFeatures() & XINFO_CPU_MMXEXT) {
      Log("rasterops MMXEXT accelerations enabled\n");
      rasterops_mmx = 1;
   }
   // Read only here; a later change of the preference has no effect until the next power-on.
   gX->focusGrab = Preference_GetBool(FALSE, "mks.focusGrab");
   XInfo_InitVidMode();
   // Starting from the default, HandleCrossing sends no colormap until MKSX_SetShellColormap sets
   // another one.
   gX->consoleColormap = gXInfo.defaultColormap;
   // Runs MKSX_PollCallback when the connection's socket has data. MKSX_StopEvents has to remove
   // it with the same 7, function, null data and 2.
   return MKSRole_PollCallbackAdd(7, MKSX_PollCallback, nullptr, 2,
                                  ConnectionNumber(gXInfo.display),
                                  MKSRole_GetPollLock()) == 0;
}

// Stops the poll callback before dropping the handler table. The state itself stays until
// MKSX_Exit, and a later registration can build the table anew from null.
void
MKSX_StopEvents(void)
{
   if (XInfo_Usable()) {
      XSync(gXInfo.display, False);
   }
   // Tests the display pointer rather than XInfo_Usable, so the callback is also removed when the
   // connection exists but is no longer usable.
   if (gXInfo.display != nullptr) {
      MKSRole_PollCallbackRemove(7, MKSX_PollCallback, nullptr, 2);
   }
   if (gX) {
      gX->count = gX->capacity = 0;
      free(gX->handlers);
      gX->handlers = nullptr;
   }
}

void
MKSX_ProcessEvents(void)
{
   /*
    * Keys taken here reach the VM at the end of the batch, not at the next tick: a person
    * typing waits for nothing but the batch.
    */
   bool keys = false;
   // The destructor runs on every way out of the function, including the early return in the loop.
   // It holds a reference, so it sees the final value of keys, and it checks the state again
   // because a handler may have ended it.
   struct DrainKeys {
      bool &keys;
      ~DrainKeys()
      {
         if (keys && gX != nullptr && XInfo_Usable()) {
            MKSHostKeyboard_ProcessKeys();
         }
      }
   } drain{keys};
   /* Bounded by what is queued now: a flood of events cannot hold the loop forever. */
   for (int budget = 4096; budget > 0 && XInfo_Usable() && XPending(gXInfo.display) > 0;
        budget--) {
      XEvent ev;
      XNextEvent(gXInfo.display, &ev);
      keys = keys || ev.type == KeyPress || ev.type == KeyRelease;
      MKSHostOpsBackend *lc = MKS_GetLocalConsole();
      // Handled before the window filter and without gX: with a local console, exposure of any
      // window on this connection goes to its backend.
      if ((ev.type == Expose || ev.type == GraphicsExpose) && lc != nullptr) {
         double sx, sy;
         MKSHostOps_GetScaleFactors(lc, &sx, &sy);
         int x, y, w, h, count;
         if (ev.type == Expose) {
            x = ev.xexpose.x, y = ev.xexpose.y, w = ev.xexpose.width;
            h = ev.xexpose.height, count = ev.xexpose.count;
         } else {
            x = ev.xgraphicsexpose.x, y = ev.xgraphicsexpose.y;
            w = ev.xgraphicsexpose.width, h = ev.xgraphicsexpose.height;
            count = ev.xgraphicsexpose.count;
         }
         // Both corners are divided by the scale, from screen to guest pixels: x = 100 and w = 50
         // at scale 2 redraw 50 to 75. A count of 0 marks the last event of an exposure series.
         MKSHostOps_RedrawBackend(lc, (int32)(x / sx), (int32)(y / sy),
                                  (int32)((x + w) / sx), (int32)((y + h) / sy), count == 0);
         continue;
      }
      if (gX == nullptr) {
         continue;
      }
      Window w = ev.xany.window;
      if (w != gXInfo.viewportWindow && w != gXInfo.consoleWindow &&
          w != gXInfo.consoleRoot) {
         continue;
      }
      bool handled = false;
      // The search stops right after the call and does not touch the table again, so a handler may
      // unregister itself or add others.
      for (int i = 0; i < gX->count; i++) {
         if (gX->handlers[i].type == ev.type) {
            gX->handlers[i].fn(gX->handlers[i].data, &ev);
            handled = true;
            break;
         }
      }
      // Order of precedence: the registered handler, then the keyboard, then the clipboard. The
      // built-in handling below sees only what none of them took.
      if (handled || MKSXKeyboard_HandleEvent(&ev) || MKSXClipboard_HandleEvent(&ev)) {
         continue;
      }
      switch (ev.type) {
      case ButtonRelease:
         HandleButtonRelease(&ev.xbutton);
         break;
      case MotionNotify:
         HandleMotion(&ev.xmotion);
         break;
      case EnterNotify:
      case LeaveNotify:
         HandleCrossing(&ev.xcrossing);
         break;
      case FocusIn:
      case FocusOut:
         HandleFocus(&ev.xfocus);
         break;
      // Reached only when there is no local console to redraw.
      case Expose:
         Warning("MKS received exposure event window 0x%lx.\n", ev.xexpose.window);
         break;
      case DestroyNotify:
         if (ev.xdestroywindow.window == gXInfo.consoleWindow) {
            MKS_SetLocalConsole(0, FALSE, FALSE);
         }
         break;
      case ConfigureNotify:
         // A viewport event changes only the size and a console event only the offset;
         // PassViewport then sends all four values together.
         if (ev.xconfigure.window == gXInfo.viewportWindow) {
            gX->viewportWidth = ev.xconfigure.width;
            gX->viewportHeight = ev.xconfigure.height;
         } else if (ev.xconfigure.window == gXInfo.consoleWindow) {
            gX->viewportX = -ev.xconfigure.x;
            gX->viewportY = -ev.xconfigure.y;
         } else {
            break;  /* the root: the remote role takes no screen change */
         }
         PassViewport();
         break;
      default:
         break;
      }
      if (gX == nullptr) {
         return;
      }
   }
}

// QueuedAlready looks only at events Xlib has already read into memory, for instance while waiting
// for a reply. The socket does not become readable for those, so the poll callback alone could
// leave them waiting.
void
MKSX_ProcessQueuedEvents(void)
{
   if (XInfo_Usable() && XEventsQueued(gXInfo.display, QueuedAlready) > 0) {
      MKSX_ProcessEvents();
   }
}

// Requires MKSX_Init. A second handler for a type is a programming error and does not return
// normally.
void
MKSX_RegisterEventHandler(void *data, int type, MKSXEventHandlerFn handler)
{
   VERIFY(gX != nullptr);
   for (int i = 0; i < gX->count; i++) {
      if (gX->handlers[i].type == type) {
         Warning("Registering duplicate event handler for type %d.\n", type);
         NOT_REACHED();
      }
   }
   // Grows by 32 slots, so the first and the 33rd registration allocate. The first passes null to
   // realloc, which then acts as malloc.
   if (gX->count == gX->capacity) {
      auto *grown = static_cast<Handler *>(
         realloc(gX->handlers, (gX->capacity + 32) * sizeof(Handler)));
      if (grown == nullptr) {
         Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
      }
      gX->handlers = grown;
      gX->capacity += 32;
   }
   gX->handlers[gX->count++] = Handler{type, handler, data};
}

// The data must be the pointer given at registration. An unknown type is only warned about, so a
// call after MKSX_StopEvents has cleared the table is harmless.
void
MKSX_UnregisterEventHandler(void *data, int type)
{
   for (int i = 0; gX != nullptr && i < gX->count; i++) {
      if (gX->handlers[i].type == type) {
         if (gX->handlers[i].data != data) {
            Warning("param's don't match in unregister event.  Someone's screwed up.\n");
            NOT_REACHED();
         }
         // The last entry fills the gap: removing index 0 of three moves index 2 there and leaves
         // two. Order does not matter, as each type occurs once.
         gX->handlers[i] = gX->handlers[--gX->count];
         return;
      }
   }
   Warning("Event handler for type %d does not exist.\n", type);
}

// Xlib takes format 32 data as an array of long, even where long has 64 bits; hence the type of
// the parameter. The caller flushes.
static void
WriteLock(long value)
{
   XChangeProperty(gXInfo.display, gXInfo.defaultRoot, gX->lockAtom, gX->cardinalAtom, 32,
                   PropModeReplace, reinterpret_cast<unsigned char *>(&value), 1);
}

// Takes the lock by setting the root property to 1. If another process keeps it for all 20
// attempts, about two seconds with the 100 ms pauses, the user is asked whether to override.
Bool
MKSX_AcquireInputLock(void)
{
   if (gX == nullptr || !XInfo_Usable()) {
      return FALSE;
   }
   Display *d = gXInfo.display;
   for (int attempt = 0; attempt < 20; attempt++) {
      // The server grab makes the read and the write below one step for all clients; otherwise two
      // processes could both read 0 and both take the lock.
      XGrabServer(d);
      Atom type = None;
      int format = 0;
      unsigned long items = 0, resid = 0;
      unsigned char *prop = nullptr;
      bool take = false;
      if (XGetWindowProperty(d, gXInfo.defaultRoot, gX->lockAtom, 0, 1, False,
                             AnyPropertyType, &type, &format, &items, &resid,
                             &prop) != Success) {
         take = true;
      } else if (type != gX->cardinalAtom) {
         char *name = type == None ? nullptr : XGetAtomName(d, type);
         Log("MKS lock got type %s\n", name ? name : "None");
         if (name) {
            XFree(name);
         }
         take = true;
      } else if (format != 32) {
         Log("MKS lock got format %d\n", format);
         take = true;
      } else if (items != 1) {
         Log("MKS lock got %ld item(s)\n", (long)items);
         take = true;
      } else if (resid != 0) {
         Log("MKS lock got resid %ld\n", (long)resid);
         take = true;
      } else {
         long value = *reinterpret_cast<long *>(prop);
         // Only 1 means held. A 0 is taken silently; any other value, say 7, is logged and taken
         // as well.
         if (value != 1) {
            if (value != 0) {
               Log("MKS lock bad value %d\n", (int)value);
            }
            take = true;
         }
      }
      if (prop) {
         XFree(prop);
      }
      if (take) {
         WriteLock(1);
         // The ungrab must be flushed at once, since other clients stay blocked until the server
         // receives it. The same holds below before the pause, during which the holder can release
         // the lock.
         XUngrabServer(d);
         XFlush(d);
         return TRUE;
      }
      Log("MKS lock already locked\n");
      XUngrabServer(d);
      XFlush(d);
      struct timespec ts = {0, 100 * 1000 * 1000};
      nanosleep(&ts, nullptr);
   }
   static const char *const buttons[] = {MSGID(button.yes) "_Yes", MSGID(button.no) "_No",
                                         nullptr};
   int answer = Msg_Question(
      buttons, 0,
      MSGID(mks.lockFail) "Failed to acquire lock to grab keyboard and mouse input. This may "
                          "be because another virtual machine crashed or is hung.\nYou can "
                          "override the lock, but this may corrupt some of the X server "
                          "state, such as keyboard autorepeat settings and the modifier "
                          "mapping.\nDo you want to override the lock?\n");
   // Answer 0 is Yes. Even then the result is FALSE: the lock is only cleared, and the caller has
   // to ask again to get it.
   if (answer == 0) {
      MKSX_ReleaseInputLock();
   }
   return FALSE;
}

// Writes 0 without checking who holds the lock, so only the holder, or the override above, may
// call it.
void
MKSX_ReleaseInputLock(void)
{
   if (gX == nullptr || !XInfo_Usable()) {
      return;
   }
   WriteLock(0);
   XFlush(gXInfo.display);
}

// Builds an outer window that bypasses the window manager and an inner one of equal size inside
// it, and returns the inner. The outer is not stored; MKSHostDestroyFullScreenWindow finds it as
// the parent. Returns 0 if there is no usable display or no outer window.
Window
MKSHostCreateFullScreenWindow(uint32 width, uint32 height)
{
   if (!XInfo_Usable()) {
      return 0;
   }
   Display *d = gXInfo.display;
   long opacity = Preference_GetLong(-1, "mks.fullScreenOpacity");
   XSetWindowAttributes a = {};
   a.background_pixel = BlackPixel(d, gXInfo.consoleScreen);
   a.override_redirect = True;
   Window outer = XCreateWindow(d, gXInfo.consoleRoot, 0, 0, width, height, 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWOverrideRedirect, &a);
   if (outer == None) {
      return 0;
   }
   XMapRaised(d, outer);
   // -1, the default, leaves the opacity property unset.
   if (opacity != -1) {
      Atom op = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
      long v = opacity;
      XChangeProperty(d, outer, op, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char *>(&v), 1);
      XSync(d, False);
   }
   Window inner = XCreateWindow(d, outer, 0, 0, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixel, &a);
   XMapRaised(d, inner);
   return inner;
}

// Pass only a window from MKSHostCreateFullScreenWindow: the parent is destroyed too, whatever it
// is.
void
MKSHostDestroyFullScreenWindow(Window inner)
{
   if (!XInfo_Usable()) {
      return;
   }
   Window root, parent, *children = nullptr;
   unsigned int n;
   if (!XQueryTree(gXInfo.display, inner, &root, &parent, &children, &n)) {
      Warning("Could not query parent window in MKSHostDestroyFullScreenWindow.\n");
      return;
   }
   if (children) {
      XFree(children);
   }
   XDestroyWindow(gXInfo.display, inner);
   XDestroyWindow(gXInfo.display, parent);
}

void
MKSX_ResizeFullScreenWindow(uint32 gw, uint32 gh, uint32 sw, uint32 sh)
{
   if (!XInfo_Usable()) {
      return;
   }
   XResizeWindow(gXInfo.display, gXInfo.viewportWindow, sw, sh);
   // Centres the guest on the screen: 1280 by 720 on 1920 by 1080 goes to 320, 180. The casts
   // matter when the guest is larger: 1280 on 1024 gives -128, where unsigned arithmetic would
   // wrap.
   XMoveResizeWindow(gXInfo.display, gXInfo.consoleWindow, ((int32)sw - (int32)gw) >> 1,
                     ((int32)sh - (int32)gh) >> 1, gw, gh);
}

long
MKSX_GetGrabEventMask(Bool motionUngrab)
{
   long mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
   // Leaving the window is of interest only if motion may release the grab, the mouse is absolute
   // and the console is not in full screen.
   if (motionUngrab && MKSMouse_IsAbsolute() && !MKS_IsFullScreen()) {
      mask |= LeaveWindowMask;
   }
   return mask;
}

// Asks the server which child of the viewport holds the pointer. None means outside the console,
// even if the pointer is over a bare part of the viewport. The coordinates are ignored and out is
// set to FALSE in each case.
Bool
MKSX_PointerOutsideWindow(int32, int32, Bool *out)
{
   *out = FALSE;
   if (!XInfo_Usable()) {
      return FALSE;
   }
   Window root, child;
   int rx, ry, wx, wy;
   unsigned int mask;
   XQueryPointer(gXInfo.display, gXInfo.viewportWindow, &root, &child, &rx, &ry, &wx, &wy,
                 &mask);
   return child == None;
}

/* The pointer layer's obscured check: the same question about the viewport window. */
Bool
MKSX_QueryPointer(int32 position[2], Bool *flag)
{
   return MKSX_PointerOutsideWindow(position[0], position[1], flag);
}

// IsViewable requires the window and all its ancestors to be mapped, so a console in an unmapped
// parent does not count.
Bool
MKSX_IsWindowViewable(void)
{
   XWindowAttributes a;
   return XInfo_Usable() && gXInfo.consoleWindow != 0 &&
          XGetWindowAttributes(gXInfo.display, gXInfo.consoleWindow, &a) &&
          a.map_state == IsViewable;
}

void
MKSX_WarpPointer(int32 x, int32 y)
{
   if (MKSX_IsWindowViewable()) {
      // Must directly precede XWarpPointer: NextRequest gives the serial of the next request sent,
      // and one in between would take the number meant for the warp.
      gWarpSerial = NextRequest(gXInfo.display);
      gWarped = TRUE;
      XWarpPointer(gXInfo.display, None, gXInfo.consoleWindow, 0, 0, 0, 0, x, y);
      // Anything the user does after this has a later serial than the warp's own events.
      XNoOp(gXInfo.display);
      XFlush(gXInfo.display);
   }
}

void
MKSX_Bell(Bool ring)
{
   if (ring && XInfo_Usable()) {
      XBell(gXInfo.display, 0);
      XFlush(gXInfo.display);
   }
}

Bool
MKSX_PostFullScreenFailure(void)
{
   if (gXInfo.isLocal) {
      Msg_Append(MSGID(mks.fullScreenXNoMode)
                 "Unable to find an appropriate host video mode.\nAdding the guest mode "
                 "to the 'display' subsection of the 'screen' section of your "
                 "/etc/X11/XF86Config or /etc/X11/xorg.conf and restarting X is likely to "
                 "help.\n\n");
   } else {
      Msg_Append(MSGID(mks.fulLScreenXNotLocal)
                 "Fullscreen is not supported when the X server is not local.\n\n");
   }
   return FALSE;
}

// The first call starts the count and later calls compare with it. With a timeout of 600 started
// at 1000, a call at 1600 is FALSE and one at 1601 is TRUE; that also stops the count, so the next
// call starts a new one. A timeout of 0 turns it off.
Bool
MKSX_ScreenSaverTimeoutExpired(void)
{
   long timeout = Preference_GetLong(0, "mks.x.screenSaverTimeout");
   if (timeout == 0) {
      return FALSE;
   }
   time_t now = time(nullptr);
   if (gScreenSaverStart == 0) {
      gScreenSaverStart = now;
      return FALSE;
   }
   if (now - gScreenSaverStart > timeout) {
      gScreenSaverStart = 0;
      return TRUE;
   }
   return FALSE;
}

// The count begins again at the next MKSX_ScreenSaverTimeoutExpired call, not at the moment of the
// reset.
void
MKSX_ResetScreenSaverTimer(void)
{
   gScreenSaverStart = 0;
}

void
MKSX_SetShellColormap(Colormap colormap)
{
   if (gX == nullptr || gX->consoleColormap == colormap) {
      return;
   }
   gX->consoleColormap = colormap;
   // With the pointer outside, the colormap is only remembered; HandleCrossing sends it on the
   // next entry.
   if (gX->pointerInside) {
      MKSVmdb_SetShellColormap((uint32)colormap);
   }
}

// Waits until the server has processed all requests sent so far; False keeps the queued events.
void
MKSX_Sync(void)
{
   if (XInfo_Usable()) {
      XSync(gXInfo.display, False);
   }
}

Bool
MKSX_GetHostMode(MKSModeInfo *mode)
{
   return XInfo_Usable() && XInfo_GetHostMode(mode);
}

Bool
MKSX_SetHostResolution(const uint32 size[2], uint32 *width, uint32 *height)
{
   return XInfo_SwitchVidMode(size, width, height);
}

// A null size takes the place of a requested mode in MKSX_SetHostResolution's call; the resulting
// width and height are not passed on.
Bool
MKSX_RestoreHostResolution(void)
{
   uint32 w, h;
   return XInfo_SwitchVidMode(nullptr, &w, &h);
}

Bool
MKSX_IsFullScreenAvailable(void)
{
   return TRUE;
}
