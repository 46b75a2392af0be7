/*
 * The X keyboard: grab, key events, modifier mapping, indicators and their restore.
 */
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Bool

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "hostinfo.h"
#include "log.h"
#include "mks.h"
#include "mksKeyboard.h"
#include "mksInt.h"
#include "mksXKeyboard.h"
#include "xkeymap.h"

namespace {

struct Indicator {
   Bool found;
   int state;
   unsigned int flags;
   XkbIndicatorMapRec map;
};

struct XKeyboard {
   MKSHostKeyboard base;
   Bool active;
   Bool grabbed;
   unsigned int grabAttempts;
   struct {
      unsigned int coreMask;
      Indicator ind[3];
   } ledSave;
   XKeyboardState savedControl;
   Bool autorepeatWasOn;
   XModifierKeymap *savedMapping;
   Bool mappingCleared;
   KeyQueue queue;
   time_t lastUserTime;   // of the "_NET_WM_USER_TIME" update
};

MKSXKeyboardDisplay gX = {};
Bool gHasXkb = FALSE, gHasXTest = FALSE;
XKeyboard *gKb = nullptr;   // the one object, for the event handlers and the restore
Bool (*gGrabbedQ)(void) = nullptr;
Bool (*gActiveQ)(void) = nullptr;
Bool gExitHookSet = FALSE;

const char *const kIndicatorNames[3] = {"Scroll Lock", "Num Lock", "Caps Lock"};

Bool Grabbed() { return gGrabbedQ != nullptr ? gGrabbedQ() : MKS_IsGrabbed(); }
Bool ConsoleActive() { return gActiveQ != nullptr ? gActiveQ() : MKS_IsLocalConsoleActive(); }

/* ---- synthetic keys ---- */

struct FakeMatch {
   unsigned int keycode;
   Bool down;
   unsigned long serial;
   Bool taken;
   char *seen;
   int removed;
};

int
IsKeyEvent(Display *, XEvent *e, XPointer)
{
   return e->type == KeyPress || e->type == KeyRelease;
}

int
MatchFakeKey(Display *, XEvent *e, XPointer arg)
{
   FakeMatch *m = reinterpret_cast<FakeMatch *>(arg);
   if ((e->type != KeyPress && e->type != KeyRelease) || e->xkey.keycode != m->keycode ||
       m->taken) {
      return False;
   }
   /*
    * The server may deliver the synthetic event only after a later request (XSync's):
    * the first event of the requested kind carrying the fake's serial or a later one is
    * the fake's own; others with exactly its serial go with it.
    */
   Bool ownKind = (e->type == KeyPress) == (m->down != 0);
   if (e->xkey.serial == m->serial || (ownKind && e->xkey.serial > m->serial)) {
      if (ownKind) {
         m->taken = TRUE;
      }
      m->removed++;
      return True;
   }
   if (m->seen != nullptr) {
      unsigned int k = e->xkey.keycode;
      if (e->type == KeyPress) {
         m->seen[k / 8] |= (char)(1 << (k % 8));
      } else {
         m->seen[k / 8] &= (char)~(1 << (k % 8));
      }
   }
   return False;
}

void
FakeKey(unsigned int keycode, Bool down, Bool sync, char *seen)
{
   Display *d = gX.display;
   FakeMatch m = {keycode, down, NextRequest(d), FALSE, seen, 0};
   XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
   if (!sync) {
      return;
   }
   XSync(d, False);
   XEvent ev;
   for (int i = 0; i < 64 && XCheckIfEvent(d, &ev, MatchFakeKey,
                                           reinterpret_cast<XPointer>(&m));
        i++) {
   }
   if (m.removed == 0) {
      Log("MKS could not find key event for 0x%02x %s\n", keycode, down ? "down" : "up");
   }
}

inline Bool
KeyBit(const char *keys, unsigned int k)
{
   return (keys[k / 8] >> (k % 8)) & 1;
}

inline void
SetKeyBit(char *keys, unsigned int k, Bool on)
{
   if (on) {
      keys[k / 8] |= (char)(1 << (k % 8));
   } else {
      keys[k / 8] &= (char)~(1 << (k % 8));
   }
}

void
SyncModifierKeys(int row, const XModifierKeymap *map, char *current, const char *target,
                 char *seen)
{
   if (!gHasXTest || map == nullptr) {
      return;
   }
   for (int i = 0; i < map->max_keypermod; i++) {
      unsigned int k = map->modifiermap[row * map->max_keypermod + i];
      if (k == 0 || KeyBit(current, k) == KeyBit(target, k)) {
         continue;
      }
      FakeKey(k, KeyBit(target, k), TRUE, seen);
      SetKeyBit(current, k, KeyBit(target, k));
   }
}

/*
 * Changes the modifier mapping, which the server refuses while a modifier key is down: the
 * modifiers that are down are let up first. Pressing them again afterwards (repress) keeps
 * the keyboard's state for the one who holds the keys next. Handing the keyboard back, the
 * console does not: the person lets go of the keys that took it (the hot key, the release
 * combination) while this runs, and a release that comes after the console let the key up
 * is lost, so pressing it again would leave the modifier held for everyone after.
 */
Bool
SetModifierMapping(XModifierKeymap *map, Bool repress)
{
   Display *d = gX.display;
   char current[32], before[32], target[32] = {};
   XQueryKeymap(d, current);
   memcpy(before, current, sizeof before);
   XModifierKeymap *old = XGetModifierMapping(d);
   for (int row = 0; row < 8; row++) {
      SyncModifierKeys(row, old, current, target, before);
   }
   for (int row = 0; row < 8; row++) {
      SyncModifierKeys(row, map, current, target, before);
   }
   Bool result = TRUE;
   int r = XSetModifierMapping(d, map);
   if (r == MappingBusy) {
      Log("MKS set modifier mapping failed: MappingBusy, giving up\n");
      result = FALSE;
   } else if (r != MappingSuccess) {
      Log("MKS set modifier mapping failed: %d, giving up\n", r);
   }
   for (int row = 0; row < 8; row++) {
      Bool press = gHasXkb || row == 0 || row == 2 || row == 3 || row >= 5 ||
                   (row == 4 && !gX.isXFree86);
      if (repress && press && row != 1) {
         SyncModifierKeys(row, old, current, before, nullptr);
         SyncModifierKeys(row, map, current, before, nullptr);
      }
   }
   XFreeModifiermap(old);
   return result;
}

/* ---- indicators ---- */

void
SaveLEDs(XKeyboard *kb)
{
   Display *d = gX.display;
   if (!gHasXkb) {
      XKeyboardState st;
      XGetKeyboardControl(d, &st);
      kb->ledSave.coreMask = (unsigned int)st.led_mask;
      return;
   }
   for (int i = 0; i < 3; i++) {
      Indicator &ind = kb->ledSave.ind[i];
      Atom a = XInternAtom(d, kIndicatorNames[i], False);
      int ndx;
      int state = 0;
      ind.found = XkbGetNamedIndicator(d, a, &ndx, &state, &ind.map, nullptr) ? TRUE : FALSE;
      if (!ind.found) {
         continue;
      }
      ind.state = state;
      ind.flags = ind.map.flags;
      ind.map.flags = XkbIM_NoAutomatic;
      XkbSetNamedIndicator(d, a, False, False, False, &ind.map);
   }
}

void
RestoreLEDs(XKeyboard *kb)
{
   Display *d = gX.display;
   if (!gHasXkb) {
      if (gX.isXFree86) {
         for (int led = 1; led <= 3; led++) {
            XKeyboardControl c;
            c.led = led;
            c.led_mode = (kb->ledSave.coreMask >> (led - 1)) & 1 ? LedModeOn : LedModeOff;
            XChangeKeyboardControl(d, KBLed | KBLedMode, &c);
         }
      }
      return;
   }
   for (int i = 0; i < 3; i++) {
      Indicator &ind = kb->ledSave.ind[i];
      if (!ind.found) {
         continue;
      }
      Atom a = XInternAtom(d, kIndicatorNames[i], False);
      Bool on = (ind.flags & XkbIM_NoAutomatic) ? ind.state : FALSE;
      XkbSetNamedIndicator(d, a, True, on, False, &ind.map);
      ind.map.flags = ind.flags;
      XkbSetNamedIndicator(d, a, False, False, False, &ind.map);
   }
}

/* ---- operations ---- */

void
Grab(XKeyboard *kb)
{
   if (kb->grabbed) {
      return;
   }
   int r = XGrabKeyboard(gX.display, gX.window, False, GrabModeAsync, GrabModeAsync,
                         CurrentTime);
   if (r == GrabSuccess) {
      XGetKeyboardControl(gX.display, &kb->savedControl);
      kb->autorepeatWasOn = kb->savedControl.global_auto_repeat == AutoRepeatModeOn;
      if (kb->autorepeatWasOn) {
         XKeyboardControl c;
         c.auto_repeat_mode = AutoRepeatModeOff;
         XChangeKeyboardControl(gX.display, KBAutoRepeatMode, &c);
      }
      kb->grabbed = TRUE;
   } else if (r != AlreadyGrabbed) {
      Log("MKS keyboard grab failed: %d\n", r);
   }
}

void OpDestroy(MKSHostKeyboard *base);
Bool OpInit(MKSHostKeyboard *base);
void OpExit(MKSHostKeyboard *base);
Bool OpAcquire(MKSHostKeyboard *base);
void OpRelease(MKSHostKeyboard *base);
void OpSetLEDs(MKSHostKeyboard *base, int bits);
Bool OpNextKey(MKSHostKeyboard *base, uint16 *code, Bool *down);

const MKSHostKeyboardOps kOps = {
   "X keyboard", OpDestroy, OpInit, OpExit, OpAcquire, OpRelease, OpSetLEDs, OpNextKey,
};

XKeyboard *
Self(MKSHostKeyboard *base)
{
   return reinterpret_cast<XKeyboard *>(base);
}

void
AtExitRestore()
{
   MKSXKeyboard_EmergencyRestore();
}

void
OpDestroy(MKSHostKeyboard *base)
{
   XKeymap_PowerOff();
   if (gKb == Self(base)) {
      gKb = nullptr;
   }
   free(base);
}

Bool
OpInit(MKSHostKeyboard *base)
{
   if (gX.display == nullptr || !XKeymap_PowerOn(gX.isXFree86, gX.isLocal, gX.display)) {
      return FALSE;
   }
   KeyQueue_Init(&Self(base)->queue);
   return TRUE;
}

void
OpExit(MKSHostKeyboard *)
{
}

Bool
OpAcquire(MKSHostKeyboard *base)
{
   XKeyboard *kb = Self(base);
   SaveLEDs(kb);
   kb->savedMapping = XGetModifierMapping(gX.display);
   XModifierKeymap *empty = XNewModifiermap(0);
   kb->mappingCleared = SetModifierMapping(empty, TRUE);
   XFreeModifiermap(empty);
   kb->active = TRUE;
   kb->grabAttempts = 0;
   kb->grabbed = FALSE;
   if (!gExitHookSet) {
      atexit(AtExitRestore);
      gExitHookSet = TRUE;
   }
   Grab(kb);
   return TRUE;
}

void
RestoreServer(XKeyboard *kb, Bool drainEvents)
{
   Display *d = gX.display;
   if (kb->grabbed) {
      if (kb->autorepeatWasOn) {
         XKeyboardControl c;
         c.auto_repeat_mode = AutoRepeatModeOn;
         XChangeKeyboardControl(d, KBAutoRepeatMode, &c);
      }
      XSync(d, False);
      if (drainEvents) {
         XEvent ev;
         for (int i = 0; i < 4096 && XCheckIfEvent(d, &ev, IsKeyEvent, nullptr); i++) {
         }
      }
      XUngrabKeyboard(d, CurrentTime);
   }
   RestoreLEDs(kb);
   if (kb->mappingCleared && kb->savedMapping != nullptr) {
      SetModifierMapping(kb->savedMapping, FALSE);
   }
   if (kb->savedMapping != nullptr) {
      XFreeModifiermap(kb->savedMapping);
      kb->savedMapping = nullptr;
   }
   KeyQueue_Init(&kb->queue);
   kb->active = kb->grabbed = kb->mappingCleared = FALSE;
}

void
OpRelease(MKSHostKeyboard *base)
{
   RestoreServer(Self(base), TRUE);
}

void
OpSetLEDs(MKSHostKeyboard *, int bits)
{
   Display *d = gX.display;
   if (d == nullptr) {
      return;
   }
   if (gHasXkb) {
      for (int i = 0; i < 3; i++) {
         Atom a = XInternAtom(d, kIndicatorNames[i], False);
         int ndx;
         int state = 0;
         XkbIndicatorMapRec map;
         if (XkbGetNamedIndicator(d, a, &ndx, &state, &map, nullptr) &&
             (state != 0) != (((bits >> i) & 1) != 0)) {
            XkbSetNamedIndicator(d, a, True, (bits >> i) & 1, False, &map);
         }
      }
   } else if (gX.isXFree86) {
      XKeyboardState st;
      XGetKeyboardControl(d, &st);
      // Core LED 1 is Caps Lock, 2 Num Lock, 3 Scroll Lock.
      int want[3] = {(bits >> 2) & 1, (bits >> 1) & 1, bits & 1};
      for (int led = 1; led <= 3; led++) {
         if ((int)((st.led_mask >> (led - 1)) & 1) != want[led - 1]) {
            XKeyboardControl c;
            c.led = led;
            c.led_mode = want[led - 1] ? LedModeOn : LedModeOff;
            XChangeKeyboardControl(d, KBLed | KBLedMode, &c);
         }
      }
   }
   XFlush(d);
}

Bool
OpNextKey(MKSHostKeyboard *base, uint16 *code, Bool *down)
{
   XKeyboard *kb = Self(base);
   if (!kb->active) {
      return FALSE;
   }
   if (!kb->grabbed) {
      if (++kb->grabAttempts > 100) {
         Warning("Failed to grab keyboard repeatedly.  Ungrabbing.\n");
         MKSHardUngrab();
      } else {
         Grab(kb);
      }
      return FALSE;
   }
   if (!KeyQueue_Pop(&kb->queue, code, down)) {
      return FALSE;
   }
   time_t now = time(nullptr);
   if (now - kb->lastUserTime > 4 && gX.viewport != 0) {
      long t = (long)now;
      Atom a = XInternAtom(gX.display, "_NET_WM_USER_TIME", False);
      XChangeProperty(gX.display, gX.viewport, a, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char *>(&t), 1);
      kb->lastUserTime = now;
   }
   return TRUE;
}

void
QueueKey(XKeyboard *kb, unsigned int keycode, Bool down)
{
   if (!Grabbed()) {
      return;
   }
   uint16 scan = XKeymap_KeycodeToScancode(gX.display, keycode);
   if (scan == 0) {
      Log("MKS unknown keycode 0x%02x\n", keycode);
      return;
   }
   KeyQueue_Push(&kb->queue, scan, down);   // a full queue drops the event
}

void
GrabOnKeyPress(const XKeyEvent &e)
{
   if (!Grabbed() && gKb != nullptr && !gKb->grabbed && MKSHostKeyboard_GrabOnKeyPress()) {
      // The key event carries the pointer's place in the window the key went to.
      int32 gx, gy;
      MKS_WindowToGuest(e.x, e.y, &gx, &gy);
      MKS_Grab(FALSE, gx, gy);
   }
}

}  // namespace

void
MKSXKeyboard_Attach(const MKSXKeyboardDisplay *d)
{
   if (d == nullptr || d->display == nullptr) {
      memset(&gX, 0, sizeof gX);
      return;
   }
   gX = *d;
   int op, ev, err, major = XkbMajorVersion, minor = XkbMinorVersion;
   gHasXkb = XkbQueryExtension(gX.display, &op, &ev, &err, &major, &minor) ? TRUE : FALSE;
   int tev, terr, tmaj, tmin;
   gHasXTest = XTestQueryExtension(gX.display, &tev, &terr, &tmaj, &tmin) ? TRUE : FALSE;
}

void
MKSXKeyboard_SetQueries(Bool (*grabbed)(void), Bool (*consoleActive)(void))
{
   gGrabbedQ = grabbed;
   gActiveQ = consoleActive;
}

MKSHostKeyboard *
XKeyboard_New(void)
{
   if (!XKeymap_IsAvailable()) {
      return nullptr;
   }
   XKeyboard *kb = static_cast<XKeyboard *>(calloc(1, sizeof(XKeyboard)));
   if (kb == nullptr) {
      return nullptr;
   }
   kb->base.ops = &kOps;
   gKb = kb;
   return &kb->base;
}

Bool
MKSXKeyboard_HandleEvent(const XEvent *event)
{
   switch (event->type) {
   case KeyPress:
   case KeyRelease: {
      if (gKb == nullptr || !ConsoleActive()) {
         return TRUE;
      }
      const XKeyEvent &e = event->xkey;
      Bool numLockQuirk = gX.isXFree86 && !gHasXkb && e.keycode == 77;
      if (event->type == KeyPress) {
         GrabOnKeyPress(e);
         QueueKey(gKb, e.keycode, TRUE);
         if (numLockQuirk) {
            FakeKey(77, FALSE, FALSE, nullptr);
            QueueKey(gKb, 77, FALSE);
         }
      } else {
         if (numLockQuirk) {
            GrabOnKeyPress(e);
            QueueKey(gKb, 77, TRUE);
         }
         QueueKey(gKb, e.keycode, FALSE);
      }
      return TRUE;
   }
   case MappingNotify:
      if (event->xmapping.request == MappingKeyboard) {
         XKeymap_ResetCache();
      }
      return TRUE;
   default:
      return FALSE;
   }
}

void
MKSXKeyboard_EmergencyRestore(void)
{
   if (gKb == nullptr || !gKb->active || gX.display == nullptr) {
      return;
   }
   RestoreServer(gKb, FALSE);
   Atom lock = XInternAtom(gX.display, "_ZORVIK_LOCK_0", False);
   long zero = 0;
   XChangeProperty(gX.display, DefaultRootWindow(gX.display), lock, XA_INTEGER, 32,
                   PropModeReplace, reinterpret_cast<unsigned char *>(&zero), 1);
   XSync(gX.display, False);
}
