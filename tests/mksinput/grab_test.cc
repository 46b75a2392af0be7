// Grab, release and full screen on the real MKS core (powered on by the hostops
// harness), with the host side given by a small environment of the test's own and a
// keyboard object that keeps only its acquired state.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "harness.h"
#include "mks.h"
#include "mksGrab.h"
#include "mksHostKeyboard.h"
#include "mksKeyboard.h"
#include "mksHostOps.h"
#include "mksMouse.h"

namespace {

struct Host {
   bool mouseOk = true, keyboardOk = true, fsAvailable = true, fsModeOk = true;
   bool mouseGrabbed = false, keyboardAcquired = false, lock = false;
   std::string grabState, windowState, cursorLocked, hint, events;
} h;

void Ev(const std::string &e) { h.events += (h.events.empty() ? "" : " ") + e; }

const MKSGrabEnv kEnv = {
   "test",
   [] { return (Bool)TRUE; },
   [] { h.lock = true; return (Bool)TRUE; },
   [] { h.lock = false; },
   [](int32 x, int32 y) {
      Ev("mouse(" + std::to_string(x) + "," + std::to_string(y) + ")");
      h.mouseGrabbed = h.mouseOk;
      return (Bool)h.mouseOk;
   },
   [] { h.mouseGrabbed = false; },
   [](int32, int32) {},
   [](const char *path, const char *value) {
      std::string p(path);
      if (p == "mks/grabState/val") h.grabState = value;
      if (p == "mks/windowState/val") h.windowState = value;
      if (p == "mks/cursorLocked") h.cursorLocked = value;
   },
   [](int id, const char *text) {
      if (id == MKS_GRAB_HINT_STATUS) h.hint = text != nullptr ? text : "<none>";
   },
   [](int32 x, int32 y) { Ev("notifyGrab(" + std::to_string(x) + "," + std::to_string(y) + ")"); },
   [] { Ev("notifyUngrab"); },
   [] { return (Bool)h.fsAvailable; },
   [](uint32 *w, uint32 *hh) {
      Ev("fsWindow");
      *w = 1280;
      *hh = 1024;
      return (Bool)h.fsModeOk;
   },
   [] { Ev("fsLeave"); },
   [] { Ev("fsFailure"); },
   [] {},
   [](uint32 w, uint32 hh) { Ev("resize(" + std::to_string(w) + "x" + std::to_string(hh) + ")"); },
   [](Bool f) { Ev(f ? "focus" : "unfocus"); },
};

// A keyboard that keeps only whether it is acquired.
const MKSHostKeyboardOps kKbOps = {
   "memory",
   [](MKSHostKeyboard *kb) { delete kb; },
   [](MKSHostKeyboard *) { return (Bool)TRUE; },
   [](MKSHostKeyboard *) {},
   [](MKSHostKeyboard *) { h.keyboardAcquired = h.keyboardOk; return (Bool)h.keyboardOk; },
   [](MKSHostKeyboard *) { h.keyboardAcquired = false; },
   [](MKSHostKeyboard *, int) {},
   [](MKSHostKeyboard *, uint16 *, Bool *) { return (Bool)FALSE; },
};

MKSKeyEnv gKeyEnv;
std::string gKeysSent;

class MKSGrab : public Powered {
protected:
   void SetUp() override
   {
      Powered::SetUp();
      h = Host();
      MKSGrab_SetEnv(&kEnv);
      MKSGrab_SetPreferences(FALSE, FALSE);
      MKSGrab_PowerOn();
      MKSHostKeyboard_SetFactory([]() -> MKSHostKeyboard * {
         return new MKSHostKeyboard{&kKbOps};
      });
      ASSERT_TRUE(MKSHostKeyboard_Init());
      gKeyEnv = *MKSKB_DefaultEnv();
      gKeyEnv.xConnected = [] { return (Bool)TRUE; };
      gKeyEnv.send = [](uint16 c, Bool d) {
         gKeysSent += (gKeysSent.empty() ? "" : " ") + std::to_string(c) + (d ? "d" : "u");
      };
      MKSKB_SetEnv(&gKeyEnv);
      MKSHotKeyConfig cfg;
      MKSKB_GetHotKeyConfig(&cfg);
      for (int &m : cfg.mods) m = -1;
      cfg.mods[MKS_HK_CONTROL] = 1;
      cfg.mods[MKS_HK_ALT] = 1;
      cfg.mods[MKS_HK_SHIFT] = 0;
      cfg.mods[MKS_HK_GUI] = 0;
      cfg.allowKeyboardUngrab = TRUE;
      cfg.disableHotkeyEscape = FALSE;
      MKSKB_SetHotKeyConfig(&cfg);
      gKeysSent.clear();
   }
   void TearDown() override
   {
      MKS_Ungrab(TRUE);
      MKSHostKeyboard_Exit();
      MKSHostKeyboard_SetFactory(nullptr);
      MKSKB_SetEnv(nullptr);
      MKSGrab_SetEnv(nullptr);
      Powered::TearDown();
   }
};

TEST_F(MKSGrab, GrabAndUngrabPublishTheirState)
{
   MKS_Grab(FALSE, 3, 4);
   ASSERT_TRUE(MKS_IsGrabbed());
   EXPECT_TRUE(h.mouseGrabbed);
   EXPECT_TRUE(h.keyboardAcquired);
   EXPECT_TRUE(h.lock);
   EXPECT_EQ(h.grabState, "grabbed");
   EXPECT_EQ(h.cursorLocked, "TRUE");
   EXPECT_EQ(h.hint, "To release cursor, press Ctrl-Alt.");
   EXPECT_EQ(MKS_SelectionState(), MKS_SEL_REQUEST);
   EXPECT_EQ(h.events, "mouse(3,4) notifyGrab(3,4)");
   MKS_Grab(FALSE, 5, 6);   // already grabbed: nothing
   EXPECT_EQ(h.events, "mouse(3,4) notifyGrab(3,4)");

   MKS_Ungrab(FALSE);
   EXPECT_FALSE(MKS_IsGrabbed());
   EXPECT_FALSE(h.mouseGrabbed);
   EXPECT_FALSE(h.keyboardAcquired);
   EXPECT_FALSE(h.lock);
   EXPECT_EQ(h.grabState, "ungrabbedSoft");
   EXPECT_EQ(h.cursorLocked, "FALSE");
   EXPECT_EQ(h.hint, "<none>");
   MKS_Grab(FALSE, 0, 0);
   MKS_Ungrab(TRUE);
   EXPECT_EQ(h.grabState, "ungrabbedHard");
   EXPECT_TRUE(MKS_IsHardUngrabbed());
}

TEST_F(MKSGrab, HintWithoutUngrabKeysNamesTheFullScreenKeys)
{
   MKSHotKeyConfig cfg;
   MKSKB_GetHotKeyConfig(&cfg);
   for (int &m : cfg.mods) m = -1;
   cfg.disableHotkeyEscape = TRUE;
   MKSKB_SetHotKeyConfig(&cfg);
   MKS_Grab(FALSE, 0, 0);
   EXPECT_EQ(h.hint, "Cannot release cursor.  Press Enter and Enter to enter and leave full "
                     "screen mode.");
}

TEST_F(MKSGrab, MotionGrabWaitsForASoftUngrab)
{
   MKSGrab_SetPreferences(TRUE, FALSE);
   MKS_Grab(TRUE, 1, 1);   // right after power-on the hard ungrab holds
   EXPECT_FALSE(MKS_IsGrabbed());
   MKS_Grab(FALSE, 1, 1);
   MKS_Ungrab(FALSE);
   MKS_Grab(TRUE, 1, 1);
   EXPECT_TRUE(MKS_IsGrabbed());
   MKS_Ungrab(FALSE);
   MKSGrab_SetPreferences(FALSE, FALSE);
   MKS_Grab(TRUE, 1, 1);   // without "motionGrab"
   EXPECT_FALSE(MKS_IsGrabbed());
}

TEST_F(MKSGrab, RefusedPointerOrKeyboardLeavesItUngrabbed)
{
   h.mouseOk = false;
   MKS_Grab(FALSE, 0, 0);
   EXPECT_FALSE(MKS_IsGrabbed());
   EXPECT_TRUE(harness::Logged("Failed to grab MKS Mouse!"));
   EXPECT_EQ(h.grabState, "");
   EXPECT_FALSE(h.lock);

   h.mouseOk = true;
   h.keyboardOk = false;
   MKS_Grab(FALSE, 0, 0);
   EXPECT_FALSE(MKS_IsGrabbed());
   EXPECT_TRUE(harness::Logged("Failed to grab MKS Keyboard!"));
   EXPECT_FALSE(h.mouseGrabbed);
   EXPECT_EQ(h.grabState, "");
}

TEST_F(MKSGrab, FullScreenAndNestedReleases)
{
   struct {
      const char *what;
      bool stay;
      bool requestDuringRelease;
      int stateAfter;
   } cases[] = {
      {"left at the first release, not back after the last", false, false,
       MKS_STATE_WINDOWED},
      {"with mks.stayInFullScreen back when the last release closes", true, false,
       MKS_STATE_FULLSCREEN},
      {"a request during the release is carried out at its end", false, true,
       MKS_STATE_FULLSCREEN},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      MKSGrab_SetPreferences(FALSE, c.stay);
      ASSERT_FALSE(MKS_FullScreen(TRUE, FALSE));
      ASSERT_EQ(MKS_GetState(), MKS_STATE_FULLSCREEN);
      EXPECT_EQ(h.windowState, "fullScreen");
      EXPECT_TRUE(MKS_IsGrabbed());

      MKS_Release(TRUE, FALSE);
      EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
      EXPECT_EQ(h.windowState, "windowed");
      EXPECT_EQ(h.grabState, "ungrabbedHard");
      MKS_Release(TRUE, FALSE);
      MKS_Grab(FALSE, 0, 0);   // refused while a release is open
      EXPECT_FALSE(MKS_IsGrabbed());
      if (c.requestDuringRelease) {
         EXPECT_TRUE(MKS_FullScreen(TRUE, FALSE));
         EXPECT_TRUE(harness::Logged("turn on fullscreen mode while there was a release"));
      }
      MKS_Release(FALSE, FALSE);
      EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);   // one still open
      MKS_Release(FALSE, FALSE);
      EXPECT_EQ(MKS_GetState(), c.stateAfter);
      MKS_FullScreen(FALSE, FALSE);
      EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   }
}

TEST_F(MKSGrab, FullScreenFailuresLeaveItWindowed)
{
   h.fsAvailable = false;
   EXPECT_TRUE(MKS_FullScreen(TRUE, FALSE));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   EXPECT_NE(h.events.find("fsFailure"), std::string::npos);

   h = Host();
   h.fsModeOk = false;
   EXPECT_TRUE(MKS_FullScreen(TRUE, FALSE));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);

   h = Host();
   h.keyboardOk = false;   // the grab at entry fails: full screen is left again
   EXPECT_TRUE(MKS_FullScreen(TRUE, FALSE));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   EXPECT_TRUE(harness::Logged("MKSFullScreenOn: Grab failed"));
   EXPECT_EQ(h.windowState, "windowed");
   EXPECT_FALSE(MKS_FullScreen(FALSE, FALSE));   // already windowed
}

TEST_F(MKSGrab, HotKeysUngrabAndSwitchFullScreen)
{
   auto Type = [](std::initializer_list<int> keys) {
      for (int k : keys) {
         MKS_KeyEvent((uint16)abs(k), k > 0);
      }
   };
   // The core holds a user's full-screen request until a local console exists, which
   // this harness without X never has: here the request switches at once.
   gKeyEnv.requestFullScreen = [] { MKS_FullScreen(TRUE, FALSE); };
   MKS_Grab(FALSE, 0, 0);
   Type({29, 56, -56, -29});   // Ctrl+Alt alone
   EXPECT_EQ(h.grabState, "ungrabbedHard");
   EXPECT_EQ(gKeysSent, "29d 56d 56u 29u");

   Type({29, 56, 28, -28, -56, -29});   // Ctrl+Alt+Enter
   EXPECT_EQ(MKS_GetState(), MKS_STATE_FULLSCREEN);
   EXPECT_EQ(h.windowState, "fullScreen");
   Type({29, 56, 28, -28, -56, -29});
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED);
   EXPECT_EQ(h.windowState, "windowed");
}

/*
 * Fit guest to host: the guest gets the host size at entry and its own back on leave,
 * unless it changed to something else meanwhile; other fit modes resize nothing. A
 * guest mode change in full screen re-fits the mode and grabs again.
 */
TEST_F(MKSGrab, FitGuestToHostHandsTheGuestSizeBackOnLeave)
{
   struct {
      const char *what;
      int fit;
      uint32 guestInFullScreen;   // the width the guest takes while full screen
      const char *enter, *leave;
   } cases[] = {
      {"size back", MKS_FIT_GUEST_TO_HOST, 1280, "resize(1280x1024)", "resize(640x480)"},
      {"guest changed meanwhile", MKS_FIT_GUEST_TO_HOST, 800, "resize(1280x1024)", ""},
      {"no fit", MKS_FIT_NONE, 1280, "", ""},
      {"host to guest", MKS_FIT_HOST_TO_GUEST, 1280, "", ""},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      MKSGrab_SetFullScreenPreferences(TRUE, c.fit, FALSE);
      MKSModeInfo m = harness::Mode(640, 480, 32);
      MKSHostOps_SetMode(&m);
      h.events.clear();
      MKSGrab_NoteFullScreenRequest();
      ASSERT_FALSE(MKS_FullScreen(TRUE, FALSE));
      EXPECT_EQ(h.events, std::string("fsWindow mouse(0,0) notifyGrab(0,0) focus") +
                             (*c.enter ? std::string(" ") + c.enter : ""));
      m = harness::Mode(c.guestInFullScreen, c.guestInFullScreen == 1280 ? 1024 : 600, 32);
      h.events.clear();
      MKSHostOps_SetMode(&m);
      EXPECT_EQ(h.events, "notifyUngrab fsWindow mouse(0,0) notifyGrab(0,0)");   // re-fitted
      EXPECT_TRUE(MKS_IsGrabbed());
      h.events.clear();
      ASSERT_FALSE(MKS_FullScreen(FALSE, FALSE));
      EXPECT_EQ(h.events.find("resize"), *c.leave ? h.events.find(c.leave) : std::string::npos)
         << h.events;
      EXPECT_NE(h.events.find("unfocus"), std::string::npos);
   }
   MKSGrab_SetFullScreenPreferences(FALSE, MKS_FIT_NONE, FALSE);
}

// Pointer positions from a viewer count as the host's, from the server as the server's.
TEST_F(MKSGrab, PointerPositionsFromServerAndViewers)
{
   int32 x = 0, y = 0;
   MKS_SetRemotePointer(30, 40);
   EXPECT_FALSE(MKSMouse_GetPosition(&x, &y));
   EXPECT_EQ(30, x);
   EXPECT_EQ(40, y);
   MKS_ClearRemotePointer();
   MKSMouse_GetPosition(&x, &y);
   EXPECT_EQ(-100, x);
   EXPECT_EQ(-100, y);
   MKS_ClientBackdoorSetPtr(10, 20);
   EXPECT_TRUE(MKSMouse_GetPosition(&x, &y));
   EXPECT_EQ(10, x);
   EXPECT_EQ(20, y);
}

}  // namespace
