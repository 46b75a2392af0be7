// The X keyboard on an Xvfb of the test's own: keys typed by xdotool reach the key path
// as scan codes while the console holds the grab; acquire empties the modifier mapping
// and release (or the emergency restore) puts it back; the guest's LED state drives the
// lock indicators.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Bool
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "logCapture.h"
#include "mks.h"
#include "mksHostKeyboard.h"
#include "mksKeyboard.h"
#include "mksXKeyboard.h"
#include "xvfb.h"

extern "C" void __lsan_disable(void) __attribute__((weak));

namespace {

std::string gSent;

const MKSKeyEnv kEnv = {
   "test",
   [] { return (int)MKS_STATE_WINDOWED; },
   [] { return (Bool)TRUE; },
   [] { return (Bool)TRUE; },
   [](uint16 c, Bool d) {
      char buf[16];
      snprintf(buf, sizeof buf, "%s%x%s", gSent.empty() ? "" : " ", c, d ? "d" : "u");
      gSent += buf;
   },
   [] {}, [] {}, [] {}, [] {}, [](const char *) {},
   [](int b) { MKSHostKeyboard_SetLEDs(b); },
   [] {}, [](int) {}, [](int, int, int) {}, [](int, int, int) {},
   [] { return (uint64)0; },
};

class MKSKeyXKeyboard : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(xvfb.Start("320x240x24"));
      dpy = XOpenDisplay(xvfb.Display().c_str());
      ASSERT_NE(dpy, nullptr);
      win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 200, 0, 0, 0);
      XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask);
      XMapWindow(dpy, win);
      XSync(dpy, False);
      MKSXKeyboardDisplay d = {dpy, win, win, TRUE, TRUE};
      MKSXKeyboard_Attach(&d);
      MKSXKeyboard_SetQueries([] { return (Bool)TRUE; }, [] { return (Bool)TRUE; });
      MKSKB_SetEnv(&kEnv);
      MKSKB_PowerOn();
      MKSHostKeyboard_SetFactory(XKeyboard_New);
      ASSERT_TRUE(MKSHostKeyboard_Init());
      gSent.clear();
   }
   void TearDown() override
   {
      MKSHostKeyboard_Release();
      MKSHostKeyboard_Exit();
      MKSHostKeyboard_SetFactory(nullptr);
      MKSXKeyboard_Attach(nullptr);
      MKSXKeyboard_SetQueries(nullptr, nullptr);
      MKSKB_SetEnv(nullptr);
      if (dpy != nullptr) {
         XCloseDisplay(dpy);
      }
   }
   int ModifierKeys()
   {
      Display *other = XOpenDisplay(xvfb.Display().c_str());
      XModifierKeymap *m = XGetModifierMapping(other);
      int n = 0;
      for (int i = 0; i < 8 * m->max_keypermod; i++) {
         n += m->modifiermap[i] != 0;
      }
      XFreeModifiermap(m);
      XCloseDisplay(other);
      return n;
   }
   bool Run(const std::string &cmd)
   {
      return system(("DISPLAY=" + xvfb.Display() + " " + cmd + " >/dev/null 2>&1").c_str()) ==
             0;
   }
   template <class F>
   bool PumpUntil(F done, int maxMs = 5000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      while (!done() && std::chrono::steady_clock::now() < end) {
         struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
         if (XPending(dpy) == 0) {
            poll(&p, 1, 20);
         }
         while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            MKSXKeyboard_HandleEvent(&ev);
         }
         MKSHostKeyboard_ProcessKeys();
      }
      return done();
   }
   bool CapsLockOn()
   {
      Display *other = XOpenDisplay(xvfb.Display().c_str());
      unsigned int state = 0;
      XkbGetIndicatorState(other, XkbUseCoreKbd, &state);
      int ndx;
      int on = 0;
      XkbGetNamedIndicator(other, XInternAtom(other, "Caps Lock", False), &ndx, &on,
                           nullptr, nullptr);
      XCloseDisplay(other);
      return on != 0;
   }
   XvfbServer xvfb;
   Display *dpy = nullptr;
   Window win = 0;
};

TEST_F(MKSKeyXKeyboard, TypedKeysReachTheKeyPathAsScanCodes)
{
   int before = ModifierKeys();
   ASSERT_GT(before, 0);
   ASSERT_TRUE(MKSHostKeyboard_Acquire());
   EXPECT_EQ(ModifierKeys(), 0);   // the empty modifier mapping while grabbed
   // Another client cannot take the keyboard now.
   Display *other = XOpenDisplay(xvfb.Display().c_str());
   EXPECT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync,
                           GrabModeAsync, CurrentTime),
             AlreadyGrabbed);
   XCloseDisplay(other);

   ASSERT_TRUE(Run("xdotool type --delay 1 hello"));
   const std::string want = "23d 23u 12d 12u 26d 26u 26d 26u 18d 18u";
   ASSERT_TRUE(PumpUntil([&] { return gSent.size() >= want.size(); })) << gSent;
   EXPECT_EQ(gSent, want);

   MKSHostKeyboard_Release();
   EXPECT_EQ(ModifierKeys(), before);
}

TEST_F(MKSKeyXKeyboard, HeldShiftSurvivesTheMappingChangeUnseen)
{
   // Shift held on the host before the grab: released and pressed again with XTEST
   // around the mapping change, each synthetic event found and taken off the queue.
   ASSERT_TRUE(Run("xdotool keydown Shift_L"));
   XSync(dpy, False);
   PumpUntil([] { return false; }, 100);   // the real press, before the grab
   gSent.clear();
   LogCapture log;
   ASSERT_TRUE(MKSHostKeyboard_Acquire());
   EXPECT_FALSE(log.Has("could not find key event")) << log.text();
   EXPECT_EQ(log.Count("MKS set modifier mapping failed"), 0);
   char keys[32];
   XQueryKeymap(dpy, keys);
   EXPECT_TRUE((keys[50 / 8] >> (50 % 8)) & 1);   // Shift_L is down again
   MKSHostKeyboard_Release();
   ASSERT_TRUE(Run("xdotool keyup Shift_L"));
}

TEST_F(MKSKeyXKeyboard, HandingTheKeyboardBackLeavesHeldModifiersUp)
{
   // The keys that end a grab (a hot key, the release combination) are still held while
   // the console hands the keyboard back, and let go of while it does: a release that
   // comes after the console let a modifier up for the mapping change finds it up and is
   // lost, so a modifier pressed again there would stay held for every client after.
   ASSERT_TRUE(MKSHostKeyboard_Acquire());
   ASSERT_TRUE(Run("xdotool keydown Shift_L"));
   XSync(dpy, False);
   PumpUntil([] { return false; }, 100);
   LogCapture log;
   MKSHostKeyboard_Release();
   EXPECT_EQ(log.Count("MKS set modifier mapping failed"), 0) << log.text();
   char keys[32];
   XQueryKeymap(dpy, keys);
   EXPECT_FALSE((keys[50 / 8] >> (50 % 8)) & 1);   // Shift_L is not held after the release
   ASSERT_TRUE(Run("xdotool keyup Shift_L"));
}

TEST_F(MKSKeyXKeyboard, GuestLEDsDriveTheIndicators)
{
   ASSERT_TRUE(MKSHostKeyboard_Acquire());
   EXPECT_FALSE(CapsLockOn());
   MKS_ClientSetLEDs(4);
   EXPECT_TRUE(CapsLockOn());
   MKSHostKeyboard_Release();
   // The indicator was automatic before: switched off and its map restored.
   EXPECT_FALSE(CapsLockOn());
   MKS_ClientSetLEDs(0);
}

TEST_F(MKSKeyXKeyboard, EmergencyRestorePutsTheServerBack)
{
   int before = ModifierKeys();
   ASSERT_TRUE(MKSHostKeyboard_Acquire());
   MKS_ClientSetLEDs(4);
   ASSERT_EQ(ModifierKeys(), 0);
   MKSXKeyboard_EmergencyRestore();
   EXPECT_EQ(ModifierKeys(), before);
   EXPECT_FALSE(CapsLockOn());
   Atom lock = XInternAtom(dpy, "_ZORVIK_LOCK_0", False);
   Atom type;
   int format;
   unsigned long items, after;
   unsigned char *data = nullptr;
   ASSERT_EQ(XGetWindowProperty(dpy, DefaultRootWindow(dpy), lock, 0, 1, False,
                                AnyPropertyType, &type, &format, &items, &after, &data),
             Success);
   ASSERT_EQ(items, 1u);
   EXPECT_EQ(*reinterpret_cast<long *>(data), 0);
   XFree(data);
   MKS_ClientSetLEDs(0);

   // A process that ends while acquired runs the same restore from its exit hook.
   pid_t pid = fork();
   if (pid == 0) {
      if (__lsan_disable != nullptr) {
         __lsan_disable();   // the child ends with its display open on purpose
      }
      Display *d = XOpenDisplay(xvfb.Display().c_str());
      Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(d, w);
      XSync(d, False);
      MKSXKeyboardDisplay xd = {d, w, w, TRUE, TRUE};
      MKSHostKeyboard_Exit();
      MKSXKeyboard_Attach(&xd);
      MKSHostKeyboard_Init();
      MKSHostKeyboard_Acquire();
      XSync(d, False);
      exit(XGetModifierMapping(d)->max_keypermod == 0 ? 0 : 3);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   EXPECT_TRUE(WIFEXITED(status));
   EXPECT_EQ(ModifierKeys(), before);
}

TEST_F(MKSKeyXKeyboard, GrabRetriedUntilTheHundredAndFirstFailure)
{
   LogCapture log;
   Display *other = XOpenDisplay(xvfb.Display().c_str());
   ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync,
                           GrabModeAsync, CurrentTime),
             GrabSuccess);
   XSync(other, False);
   ASSERT_TRUE(MKSHostKeyboard_Acquire());   // acquired, the X grab still to come
   for (int i = 0; i < 100; i++) {
      MKSHostKeyboard_ProcessKeys();
   }
   EXPECT_FALSE(log.Has("Failed to grab keyboard repeatedly"));
   MKSHostKeyboard_ProcessKeys();
   EXPECT_EQ(log.Count("Failed to grab keyboard repeatedly.  Ungrabbing."), 1);
   XCloseDisplay(other);
}

TEST_F(MKSKeyXKeyboard, UserTimeUpdatedOncePerFourSeconds)
{
   ASSERT_TRUE(MKSHostKeyboard_Acquire());
   ASSERT_TRUE(Run("xdotool key --delay 1 a b"));
   Atom userTime = XInternAtom(dpy, "_NET_WM_USER_TIME", False);
   XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | PropertyChangeMask);
   ASSERT_TRUE(PumpUntil([] { return gSent.size() >= 15; })) << gSent;
   Atom type;
   int format;
   unsigned long items, after;
   unsigned char *data = nullptr;
   ASSERT_EQ(XGetWindowProperty(dpy, win, userTime, 0, 1, False, XA_CARDINAL, &type,
                                &format, &items, &after, &data),
             Success);
   ASSERT_EQ(items, 1u);
   long first = *reinterpret_cast<long *>(data);
   XFree(data);
   EXPECT_GT(first, 0);
   // Four key events came out within the same seconds: one update, so deleting the
   // property and typing again at once leaves it deleted.
   XDeleteProperty(dpy, win, userTime);
   gSent.clear();
   ASSERT_TRUE(Run("xdotool key --delay 1 c"));
   ASSERT_TRUE(PumpUntil([] { return gSent.size() >= 7; })) << gSent;
   data = nullptr;
   XGetWindowProperty(dpy, win, userTime, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                      &after, &data);
   EXPECT_EQ(type, (Atom)None);
   if (data != nullptr) {
      XFree(data);
   }
}

TEST_F(MKSKeyXKeyboard, UnknownKeycodesAreLoggedAndDropped)
{
   LogCapture log;
   ASSERT_TRUE(MKSHostKeyboard_Acquire());
   XEvent ev = {};
   ev.xkey.type = KeyPress;
   ev.xkey.keycode = 92;   // no scan code in the evdev table
   ev.xkey.display = dpy;
   MKSXKeyboard_HandleEvent(&ev);
   MKSHostKeyboard_ProcessKeys();
   EXPECT_EQ(gSent, "");
   EXPECT_TRUE(log.Has("MKS unknown keycode 0x5c"));
}

}  // namespace
