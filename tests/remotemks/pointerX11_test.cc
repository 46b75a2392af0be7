// The X11 pointer driver on a private Xvfb: the console's UI windows made as the parent
// UI makes them, the pointer moved and clicked through XTEST from a second connection,
// and what reaches the remote role checked against the positions the server reports.
#include "../mksx/xconsole.h"

#include <X11/extensions/XTest.h>

#include <vector>

#include "mksMouse.h"
#include "mksRole.h"

namespace {

std::vector<MKSMouseEvent> gSent;

void SendPointer(const MKSMouseEvent *ev) { gSent.push_back(*ev); }
const MKSRoleClient kClient = {"test", nullptr, SendPointer, nullptr, nullptr, nullptr,
                               nullptr, nullptr};

class MKSMouseX11 : public XConsole {
protected:
   // The console window 640 x 480 at the screen's origin, attached, pointer at 100,100.
   void Attach(bool absolute)
   {
      XResizeWindow(ui_, console_, 640, 480);
      MovePointer(100, 100);
      MKS_SetUIWindow(console_);
      ASSERT_NE(nullptr, MKS_GetLocalConsole());
      MKSModeInfo m = harness::Mode(640, 480, 32);
      MKSHostOps_SetMode(&m);
      MKSRole_SetClient(&kClient);
      harness::RunUntil([] { return false; }, 50);   // the attach's own events
      MKSMouse_SetAbsolute(absolute);
      MKSMouse_SetArea(0, 0, 640, 480);
      gSent.clear();
      harness::ClearLines();
   }
   void TearDown() override
   {
      if (!skip_) {
         MKSMouse_Ungrab();
         MKSRole_SetClient(nullptr);
      }
      XConsole::TearDown();
   }
   void MovePointer(int x, int y)
   {
      XTestFakeMotionEvent(ui_, 0, x, y, CurrentTime);
      XSync(ui_, False);
   }
   void Click(unsigned button, bool press)
   {
      XTestFakeButtonEvent(ui_, button, press, CurrentTime);
      XSync(ui_, False);
   }
   void Pointer(int *x, int *y)
   {
      Window r, c;
      int wx, wy;
      unsigned mask;
      XQueryPointer(ui_, DefaultRootWindow(ui_), &r, &c, x, y, &wx, &wy, &mask);
   }
   // A click: two events at the pointer, the first motion reference of a fresh grab.
   void Reference()
   {
      size_t before = gSent.size();
      Click(2, true);
      Click(2, false);
      ASSERT_TRUE(WaitSent(before + 2));
      gSent.clear();
   }
   // Runs the console until n events were sent.
   bool WaitSent(size_t n)
   {
      return harness::RunUntil([n] { return gSent.size() >= n; });
   }
   static int32 Abs(int32 v, uint32 size) { return (int32)((uint32)v * 65535u / (size - 1)); }
};

// Absolute mode: positions scaled to 0..65535, wheel buttons as steps, button 1 as its
// flag, and the pointer leaving the console window ends the grab (no confinement).
TEST_F(MKSMouseX11, AbsoluteModeSendsScaledPositionsAndLosesTheGrabOnLeaving)
{
   XCONSOLE_BEGIN({"plain", "1024x768x24", {}, ""});
   Attach(true);
   ASSERT_TRUE(MKSMouse_Grab(100, 100));
   MovePointer(320, 240);
   ASSERT_TRUE(WaitSent(1));
   uint32 w, h;
   MKS_GetScaledScreenSize(&w, &h);
   EXPECT_EQ(Abs(320, w), gSent.back().x);
   EXPECT_EQ(Abs(240, h), gSent.back().y);
   EXPECT_EQ(1, gSent.back().converted);

   struct Step {
      unsigned button;
      bool press;
      int32 wheel, button1;
   } steps[] = {{4, true, -1, 0}, {4, false, 0, 0}, {5, true, 1, 0}, {5, false, 0, 0},
                {1, true, 0, 1}, {1, false, 0, 0}};
   for (const Step &s : steps) {
      size_t before = gSent.size();
      Click(s.button, s.press);
      ASSERT_TRUE(WaitSent(before + 1)) << s.button << " " << s.press;
      EXPECT_EQ(s.wheel, gSent.back().wheel) << s.button << " " << s.press;
      EXPECT_EQ(s.button1, gSent.back().button1) << s.button << " " << s.press;
      EXPECT_EQ(Abs(320, w), gSent.back().x);
   }

   MovePointer(800, 600);
   ASSERT_TRUE(harness::RunUntil([] { return !MKSMouse_IsGrabbed(); }));
   EXPECT_TRUE(harness::Logged("MKS lost grab"));
   int x, y;
   Pointer(&x, &y);
   EXPECT_EQ(800, x);   // nothing held the pointer inside
}

// Relative mode: the pointer is confined to the console window, recentred in the inner
// box when it reaches the border, and the host acceleration is off while grabbed.
TEST_F(MKSMouseX11, RelativeModeConfinesRecentresAndRestoresAcceleration)
{
   XCONSOLE_BEGIN({"plain", "1024x768x24", {}, ""});
   XChangePointerControl(ui_, True, True, 3, 2, 4);
   Preference_SetFromString("mks.noEmulateResolution=TRUE", TRUE);
   Attach(false);
   ASSERT_TRUE(MKSMouse_Grab(100, 100));
   XSync(ui_, False);
   ASSERT_TRUE(harness::RunUntil([&] {
      int n, d, t;
      XGetPointerControl(ui_, &n, &d, &t);
      return n == 1 && d == 1 && t == 1000;
   }));

   MovePointer(320, 240);
   Reference();
   MovePointer(330, 245);
   ASSERT_TRUE(WaitSent(1));
   EXPECT_EQ(10, gSent.back().dx);
   EXPECT_EQ(5, gSent.back().dy);

   // Inner box of 640 x 480: 64..576 x 48..432; beyond it the driver warps to 320,240.
   MovePointer(600, 240);
   ASSERT_TRUE(harness::RunUntil([&] {
      int x, y;
      Pointer(&x, &y);
      return x == 320 && y == 240;
   }));
   // The screen's far corner is outside the confining window.
   MovePointer(1000, 700);
   int x, y;
   Pointer(&x, &y);
   EXPECT_LE(x, 639);
   EXPECT_LE(y, 479);

   MKSMouse_Ungrab();
   XSync(gXInfo.display, False);
   int n, d, t;
   XGetPointerControl(ui_, &n, &d, &t);
   EXPECT_EQ(3, n);
   EXPECT_EQ(2, d);
   EXPECT_EQ(4, t);
   MovePointer(1000, 700);
   Pointer(&x, &y);
   EXPECT_EQ(1000, x);
   Preference_SetFromString("mks.noEmulateResolution=FALSE", TRUE);
}

// Relative motion under the guest's mouse parameters: slowed by G / 200 from a finer
// host, passed one to one within the band and widened beyond it from a coarser one.
TEST_F(MKSMouseX11, RelativeMotionFollowsTheGuestResolution)
{
   XCONSOLE_BEGIN({"plain", "1024x768x24", {}, ""});
   struct Case {
      int32 guest;
      const char *noEmulate;
      std::vector<int> moves, want;
   } cases[] = {
      {100, "FALSE", {3, 3, 1, 1}, {1, 2, 0, 1}},
      {400, "FALSE", {2, 4, -1}, {2, 6, -1}},
      {100, "TRUE", {3, 3}, {3, 3}},
   };
   Attach(false);
   for (const Case &c : cases) {
      Preference_SetFromString((std::string("mks.noEmulateResolution=") + c.noEmulate).c_str(),
                               TRUE);
      MKS_SetMouseParams(c.guest, 0);
      MovePointer(320, 240);
      ASSERT_TRUE(MKSMouse_Grab(320, 240));
      MovePointer(300, 240);
      Reference();
      int x = 300;
      for (size_t i = 0; i < c.moves.size(); i++) {
         gSent.clear();
         x += c.moves[i];
         MovePointer(x, 240);
         if (c.want[i] == 0) {
            // Nothing to send: the next motion carries the fraction on.
            continue;
         }
         ASSERT_TRUE(WaitSent(1)) << c.guest << " move " << i;
         EXPECT_EQ(c.want[i], gSent.back().dx) << c.guest << " move " << i;
      }
      MKSMouse_Ungrab();
      gSent.clear();
   }
   Preference_SetFromString("mks.noEmulateResolution=FALSE", TRUE);
}

// A pointer held by another client: the grab stays pending and is retried each poll;
// freed in time it is taken, held on it is given up after 100 polls.
TEST_F(MKSMouseX11, AGrabHeldElsewhereIsRetriedThenGivenUp)
{
   XCONSOLE_BEGIN({"plain", "1024x768x24", {}, ""});
   Attach(true);
   Display *other = XOpenDisplay(display_.c_str());
   ASSERT_NE(nullptr, other);
   Window win = XCreateSimpleWindow(other, DefaultRootWindow(other), 700, 0, 100, 100, 0, 0, 0);
   XMapWindow(other, win);
   XSync(other, False);
   auto hold = [&] {
      return XGrabPointer(other, win, False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                          None, None, CurrentTime);
   };
   ASSERT_EQ(GrabSuccess, hold());
   XSync(other, False);

   ASSERT_TRUE(MKSMouse_Grab(100, 100));   // pending
   for (int i = 0; i < 10; i++) {
      MKSMouse_Poll();
   }
   EXPECT_TRUE(MKSMouse_IsGrabbed());
   XUngrabPointer(other, CurrentTime);
   XSync(other, False);
   MKSMouse_Poll();
   MovePointer(200, 200);
   ASSERT_TRUE(WaitSent(1));   // the retried grab holds and brings events
   MKSMouse_Ungrab();
   // The release must reach the server before the other client asks: under load it may
   // read that client first.
   XSync(gXInfo.display, False);

   ASSERT_EQ(GrabSuccess, hold());
   XSync(other, False);
   ASSERT_TRUE(MKSMouse_Grab(100, 100));
   for (int i = 0; i < 99; i++) {
      MKSMouse_Poll();
   }
   EXPECT_TRUE(MKSMouse_IsGrabbed());
   MKSMouse_Poll();
   EXPECT_FALSE(MKSMouse_IsGrabbed());
   XCloseDisplay(other);
}

}  // namespace
