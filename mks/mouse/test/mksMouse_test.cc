/*
 * The pointer module on the real MKS core: conversion to the VM's 0..65535 range, the
 * ring's capacity, and the keep-or-release rules of the poll. Events come from a pump
 * driver (a ring the test fills, as a window system's driver fills it) and leave through
 * the remote role to a client record that keeps what it was given.
 */
#include <gtest/gtest.h>

#include <vector>

#include "harness.h"
#include "mksMouse.h"
#include "mksRole.h"

namespace {

// Copies of the events, so a test can look at them after the poll's own record is gone.
std::vector<MKSMouseEvent> gSent;
std::vector<uint32> gClipLengths;

void SendPointer(const MKSMouseEvent *ev) { gSent.push_back(*ev); }
void SendClip(const char *, uint32 length) { gClipLengths.push_back(length); }
const MKSRoleClient kClient = {"test", nullptr, SendPointer, nullptr, nullptr, SendClip,
                               nullptr, nullptr};

struct Pump {
   MKSMouseRing ring;
   bool grabbed = false;
   int grabs = 0;
};
Pump gPump;

MKSMouseDriver
PumpDriver()
{
   // The lambdas capture nothing, since only then do they convert to the plain function pointers
   // of the record; their state is therefore in gPump.
   MKSMouseDriver d = {};
   d.name = "pump";
   d.init = [](MKSMouseDriver *) { MKSMouseRing_Init(&gPump.ring); };
   d.grab = [](MKSMouseDriver *) -> Bool {
      gPump.grabbed = true;
      gPump.grabs++;
      return TRUE;
   };
   d.ungrab = [](MKSMouseDriver *) { gPump.grabbed = false; };
   d.getEvent = [](MKSMouseDriver *, MKSMouseEvent *ev) -> Bool {
      return MKSMouseRing_Pop(&gPump.ring, ev);
   };
   return d;
}
MKSMouseDriver gDriver = PumpDriver();

class MKSMouse : public Powered {
public:
   void SetUp() override
   {
      Powered::SetUp();
      MKSModeInfo m = harness::Mode(640, 480, 32);
      MKSHostOps_SetMode(&m);
      MKSRole_SetClient(&kClient);
      // The driver has to be set before MKSMouse_Init, which is where a new one takes effect. The
      // records are cleared last, so a test starts without anything the set-up itself sent.
      MKSMouse_SetDriver(&gDriver);
      MKSMouse_Init();
      gSent.clear();
      gClipLengths.clear();
   }
   void TearDown() override
   {
      // The module is shut down while its driver and the role client are still in place; both are
      // withdrawn afterwards.
      MKSMouse_Exit();
      MKSMouse_SetDriver(nullptr);
      MKSRole_SetClient(nullptr);
      Powered::TearDown();
   }
   static MKSMouseEvent At(int32 x, int32 y, bool button = false)
   {
      MKSMouseEvent e = {};
      e.x = x;
      e.y = y;
      e.button1 = button;
      return e;
   }
};

TEST_F(MKSMouse, ConvertsPositionsAndWheelSteps)
{
   // Positions scale by width - 1, so 639 of 640 becomes exactly 65535. Position 320 becomes
   // 32818, which scales back to 319.99, so the way back must not simply cut off the fraction.
   // Wheel 121 is just over one 120 step and rounds out to 2.
   struct Case {
      uint32 width;
      int32 x, wheel;
      int32 wantX, wantWheel;
   } cases[] = {
      {640, 639, -1, 65535, -1}, {640, 0, 1, 0, 1}, {640, 320, 121, 320 * 65535 / 639, 2},
      {640, 100, 0, 100 * 65535 / 639, 0}, {1, 0, 0, 0, 0},
   };
   for (const Case &c : cases) {
      MKSModeInfo m = harness::Mode(c.width, 480, 32);
      MKSHostOps_SetMode(&m);
      MKSMouseEvent e = At(c.x, 479);
      e.wheel = c.wheel;
      MKSMouse_ToAbsolute(&e);
      EXPECT_EQ(c.wantX, e.x) << c.width << " " << c.x;
      EXPECT_EQ(65535, e.y);
      EXPECT_EQ(c.wantWheel, e.wheel) << c.wheel;
      EXPECT_EQ(1, e.converted);
      int32 bx = e.x, by = e.y;
      MKSMouse_FromAbsolute(&bx, &by);
      // A screen one pixel wide has no span to scale by; the case checks that it converts to 0 and
      // leaves out the way back.
      if (c.width > 1) {
         EXPECT_EQ(c.x, bx);
      }
   }
}

// The console draws the cursor where the absolute value sent to the VM comes back to:
// every position must survive the round trip exactly, or the cursor sits off the pointer.
TEST_F(MKSMouse, EveryPositionSurvivesTheAbsoluteRoundTrip)
{
   MKSModeInfo m = harness::Mode(320, 200, 32);
   MKSHostOps_SetMode(&m);
   for (int32 x = 0; x < 320; x++) {
      // The wrap lets one loop cover both axes: y has run through 0..199 by the time x reaches
      // 199.
      int32 y = x % 200;
      MKSMouseEvent e = At(x, y);
      MKSMouse_ToAbsolute(&e);
      int32 bx = e.x, by = e.y;
      MKSMouse_FromAbsolute(&bx, &by);
      ASSERT_EQ(x, bx) << "absolute " << e.x;
      ASSERT_EQ(y, by) << "absolute " << e.y;
   }
   // The top of the range must come back as the last pixel, 319, and not as the width.
   int32 ex = 65535, ey = 0;
   MKSMouse_FromAbsolute(&ex, &ey);
   EXPECT_EQ(319, ex);
   EXPECT_EQ(0, ey);
}

TEST_F(MKSMouse, TheThirtyThirdEventIsLost)
{
   MKSMouseRing ring;
   MKSMouseRing_Init(&ring);
   for (int i = 0; i < 32; i++) {
      MKSMouseEvent e = At(i, 0);
      ASSERT_TRUE(MKSMouseRing_Push(&ring, &e));
   }
   MKSMouseEvent extra = At(99, 0), out;
   EXPECT_FALSE(MKSMouseRing_Push(&ring, &extra));
   // The refused push must have overwritten nothing: the first 32 come out in the order they went
   // in, and 99 is not among them.
   for (int i = 0; i < 32; i++) {
      ASSERT_TRUE(MKSMouseRing_Pop(&ring, &out));
      EXPECT_EQ(i, out.x);
   }
   EXPECT_FALSE(MKSMouseRing_Pop(&ring, &out));
}

TEST_F(MKSMouse, AbsoluteModeKeepsTheGrabUpToTheAreaEdge)
{
   // Area 100..300 x 50..250; without buttons the right edge itself is inside.
   struct Case {
      int32 x;
      bool button;
      bool grabbedAfter;
   } cases[] = {{150, false, true}, {300, false, true}, {301, false, false},
                {299, true, true}, {150, true, true}};
   for (const Case &c : cases) {
      MKSMouse_SetAbsolute(TRUE);
      MKSMouse_SetArea(100, 50, 200, 200);
      ASSERT_TRUE(MKSMouse_Grab(150, 100));
      // Cleared after the grab, so the count below covers what the poll sends and nothing else.
      gSent.clear();
      MKSMouseEvent e = At(c.x, 100, c.button);
      MKSMouseRing_Push(&gPump.ring, &e);
      MKSMouse_Poll();
      EXPECT_EQ(c.grabbedAfter, (bool)MKSMouse_IsGrabbed()) << c.x << " " << c.button;
      // The event that releases the grab is not passed on: x 301 leaves gSent empty, while x 300
      // sends one event.
      EXPECT_EQ(c.grabbedAfter ? 1u : 0u, gSent.size()) << c.x;
      if (!gSent.empty()) {
         EXPECT_EQ(1, gSent[0].converted);
         // The factor is that of the 640 wide screen, not of the area: 150 becomes 15383.
         EXPECT_EQ(int32(c.x * 65535u / 639), gSent[0].x);
      }
      MKSMouse_Ungrab();
      EXPECT_FALSE(gPump.grabbed);
   }
}

TEST_F(MKSMouse, NothingIsPolledWithoutAGrabOrADriver)
{
   MKSMouseEvent e = At(10, 10);
   // The event waits in the driver's ring, so an empty gSent shows that the poll did not fetch and
   // send it without a grab.
   MKSMouseRing_Push(&gPump.ring, &e);
   MKSMouse_Poll();
   EXPECT_TRUE(gSent.empty());
   MKSMouse_Exit();
   MKSMouse_SetDriver(nullptr);
   MKSMouse_Init();
   // NULL selects the X11 driver, whose grab returns FALSE when there is no usable console window.
   EXPECT_FALSE(MKSMouse_Grab(1, 1));
   EXPECT_TRUE(harness::Logged("MKSMouse_Grab Failed!"));
}

TEST_F(MKSMouse, RoleCapsTheClipboardText)
{
   std::string text(70000, 'x');
   MKSRole_SendClipboard(text.data(), 70000);
   MKSRole_SendClipboard(text.data(), 10);
   // 70000 bytes are cut to 65436, and the short text passes with its own length.
   EXPECT_EQ((std::vector<uint32>{65436, 10}), gClipLengths);
}

}  // namespace
