// The MKS core powered on in remote mode with no X display.
#include "harness.h"

#include <string.h>

#include "mksInt.h"
#include "mksRole.h"
#include "msg.h"
#include "pollInterface.h"
#include "preference.h"

namespace {

using MKSCore = Powered;

// With no host to ask, the guest mode comes from built-in values, yet the core still reports a
// windowed state and a host display.
TEST_F(MKSCore, PowerOnWithoutXTakesTheBuiltInDefault)
{
   EXPECT_TRUE(harness::Logged("MKS initial host query failed.\n"));
   MKSModeInfo g;
   MKS_GetGuestMode(&g);
   EXPECT_EQ(2360u, g.width);
   EXPECT_EQ(1770u, g.height);
   EXPECT_EQ(16u, g.depth);
   EXPECT_EQ(16u, g.bpp);
   EXPECT_EQ(MKS_MODE_KIND_TRUECOLOR, g.kind);
   // The masks split 16 bits as 5 red, 6 green and 5 blue.
   EXPECT_EQ(0xF800u, g.redMask);
   EXPECT_EQ(0x7E0u, g.greenMask);
   EXPECT_EQ(0x1Fu, g.blueMask);
   EXPECT_EQ(MKS_STATE_WINDOWED, MKS_GetState());
   EXPECT_TRUE(MKS_HasHostDisplay());
   // The front end starts at 640 x 480 in the default format, cleared.
   MKSModeInfo m;
   MKSHostOps_GetMode(&m);
   EXPECT_EQ(640u, m.width);
   EXPECT_EQ(480u, m.height);
   // 640 pixels at 2 bytes each, with no padding.
   EXPECT_EQ(1280u, m.bytesPerLine);
   std::vector<uint8> pic = StoreVisible();
   EXPECT_EQ(std::vector<uint8>(pic.size(), 0), pic);
}

TEST_F(MKSCore, FillInModeFollowsTheDepthAndStrideRules)
{
   MKSModeInfo saved;
   MKS_GetGuestMode(&saved);
   MKSModeInfo def24{};   // a 24/32 default with masks no depth rule gives
   def24.width = 1920;
   def24.height = 1200;
   def24.depth = 24;
   def24.bpp = 32;
   def24.kind = MKS_MODE_KIND_TRUECOLOR;
   def24.redMask = 0xFF;
   def24.greenMask = 0xFF00;
   def24.blueMask = 0xFF0000;

   // Inputs first, then the expected result, which is compared only when ok is true. At 24 bpp,
   // 1366 pixels need 4098 bytes and the pitch goes up to 4128, the next multiple of 32; 1024
   // pixels need 3072, already a multiple. A pitch of 3199 fails because 800 x 4 is 3200. The
   // offset 7720 is 3 rows of 2560 plus 40 bytes, and 40 / 4 gives x origin 10, y origin 3.
   struct Case {
      const char *what;
      bool default24;
      uint32 w, h, depth, bpp, pitch, offset, flags;
      bool ok;
      uint32 outDepth, outBpp, outPitch;
      int32 kind;
      uint32 red, xo, yo;
   } cases[] = {
      {"1366 at 24 bpp rounds 4098 up", false, 1366, 768, 0, 24, 0, 0, MKS_MODE_BPP_GIVEN,
       true, 24, 24, 4128, 2, 0xFF0000, 0, 0},
      {"1024 at 24 bpp", false, 1024, 768, 0, 24, 0, 0, MKS_MODE_BPP_GIVEN, true, 24, 24,
       3072, 2, 0xFF0000, 0, 0},
      {"32 bpp, no depth, 24/32 default", true, 800, 600, 0, 32, 0, 0, MKS_MODE_BPP_GIVEN,
       true, 24, 32, 3200, 2, 0xFF, 0, 0},
      {"neither given takes the default", false, 800, 600, 0, 0, 0, 0, 0, true, 16, 16,
       1600, 2, 0xF800, 0, 0},
      {"depth 8 is colour-mapped", false, 640, 480, 8, 0, 0, 0, MKS_MODE_DEPTH_GIVEN, true,
       8, 8, 640, 1, 255, 0, 0},
      {"depth 15", false, 640, 480, 15, 0, 0, 0, MKS_MODE_DEPTH_GIVEN, true, 15, 16, 1280,
       2, 0x7C00, 0, 0},
      {"stride too small", false, 800, 600, 0, 32, 3199, 0,
       MKS_MODE_BPP_GIVEN | MKS_MODE_PITCH_GIVEN, false, 0, 0, 0, 0, 0, 0, 0},
      {"offset 3 x stride + 40", false, 640, 480, 0, 32, 2560, 3 * 2560 + 40,
       MKS_MODE_BPP_GIVEN | MKS_MODE_PITCH_GIVEN | MKS_MODE_OFFSET_GIVEN, true, 24, 32,
       2560, 2, 0xFF0000, 10, 3},
      {"an unknown bpp", false, 640, 480, 0, 12, 0, 0, MKS_MODE_BPP_GIVEN, false, 0, 0, 0,
       0, 0, 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Set anew for each case, as the result depends on it: the 24/32 default row expects red
      // mask 0xFF from def24, where the depth rule would give 0xFF0000.
      MKSSetDefaultMode(c.default24 ? &def24 : &saved);
      MKSModeInfo m{};
      m.width = c.w;
      m.height = c.h;
      m.depth = c.depth;
      m.bpp = c.bpp;
      m.bytesPerLine = c.pitch;
      m.fbOffset = c.offset;
      // A junk value, so that an origin of 0 passes only if the call wrote it.
      m.xOrigin = m.yOrigin = 77;
      ASSERT_EQ(c.ok, (bool)MKS_FillInMode(&m, c.flags));
      if (!c.ok) {
         continue;
      }
      EXPECT_EQ(c.outDepth, m.depth);
      EXPECT_EQ(c.outBpp, m.bpp);
      EXPECT_EQ(c.outPitch, m.bytesPerLine);
      EXPECT_EQ(c.kind, m.kind);
      EXPECT_EQ(c.red, m.redMask);
      EXPECT_EQ(c.xo, m.xOrigin);
      EXPECT_EQ(c.yo, m.yOrigin);
      if (!(c.flags & MKS_MODE_OFFSET_GIVEN)) {
         EXPECT_EQ(0u, m.fbOffset);
      }
   }
   // The default mode is shared state; put it back for the tests that follow.
   MKSSetDefaultMode(&saved);
}

// An all-zero rectangle stands for the whole screen, while other empty ones, such as 10 to 10 in
// x, or ones wholly outside, reach no leaf. The call returns true either way, so the log and the
// flush count tell the cases apart.
TEST_F(MKSCore, RefreshClipsToTheModeAndFlushes)
{
   MemLeaf *l = AddLeaf({});
   ASSERT_NE(nullptr, l);
   struct {
      int32 x1, y1, x2, y2;
      const char *update;   // nullptr: no update
   } cases[] = {
      {0, 0, 0, 0, "updateRect 0 0 640 480"},
      {-5, -5, 10, 20, "updateRect 0 0 10 20"},
      {600, 470, 9000, 9000, "updateRect 600 470 640 480"},
      {700, 0, 800, 10, nullptr},
      {10, 10, 10, 50, nullptr},
   };
   for (auto &c : cases) {
      // Drops the lines from adding the leaf and from the previous case, so exactly one entry is
      // left to check.
      l->log.clear();
      int flushes = l->flushes;
      EXPECT_TRUE(MKS_RefreshScreenRect(c.x1, c.y1, c.x2, c.y2, FALSE));
      if (c.update == nullptr) {
         EXPECT_TRUE(l->log.empty());
         EXPECT_EQ(flushes, l->flushes);
      } else {
         ASSERT_EQ(1u, l->log.size());
         EXPECT_EQ(c.update, l->log[0]);
         EXPECT_EQ(flushes + 1, l->flushes);
      }
   }
}

// The failed attempt must also reset the stored window id to 0. The log prints it in decimal:
// 0x4200005 is 69206021.
TEST_F(MKSCore, AWindowWithoutXFailsAndLeavesNoConsole)
{
   MKS_SetUIWindow(0x4200005);
   EXPECT_TRUE(harness::Logged("Connecting to window system.\n"));
   EXPECT_TRUE(harness::Logged("MKS_SetLocalConsole failed, uiWindow 69206021\n"));
   EXPECT_EQ(nullptr, MKS_GetLocalConsole());
   EXPECT_EQ(0u, MKS_GetUIWindow());
   EXPECT_FALSE(MKS_IsWindowSystemAttached());
   // A later window id retries.
   harness::ClearLines();
   MKS_SetUIWindow(0x4200006);
   EXPECT_TRUE(harness::Logged("Connecting to window system.\n"));
   MKS_DropLocalConsole();
   MKS_RecreateLocalConsole();   // no console: nothing
   EXPECT_EQ(nullptr, MKS_GetLocalConsole());
}

// The unmatched close must leave the count at 0. Were it to drop to -1, the two opens would reach
// only 1 and the second close would end below zero. The console becomes active again only after
// both closes.
TEST_F(MKSCore, ReleasesNestAndAnUnmatchedCloseWarns)
{
   MKS_Release(FALSE, FALSE);
   EXPECT_EQ(0, MKS_GetReleaseCount());
   EXPECT_TRUE(harness::Logged("release closed without one open"));
   EXPECT_TRUE(MKS_IsLocalConsoleActive());
   MKS_Release(TRUE, TRUE);
   MKS_Release(TRUE, TRUE);
   EXPECT_FALSE(MKS_IsLocalConsoleActive());
   MKS_Release(FALSE, FALSE);
   MKS_Release(FALSE, FALSE);
   EXPECT_EQ(0, MKS_GetReleaseCount());
   EXPECT_TRUE(MKS_IsLocalConsoleActive());
}

// Each refusal must leave the selection state idle, besides writing its line.
TEST_F(MKSCore, SVGASwitchAndHeadlessSelectionAreRefusedWithALine)
{
   MKS_EnableSVGA(1);
   EXPECT_TRUE(harness::Logged("MKS_EnableSVGA(1) ignored"));
   EXPECT_FALSE(MKS_SelectionBegin(10));
   EXPECT_TRUE(harness::Logged("MKS Backdoor get sel length is called while in headless\n"));
   EXPECT_EQ(MKS_SEL_IDLE, MKS_SelectionState());
   // Without a host display there is no grab, and so no host selection request.
   MKS_Grab(FALSE, 1, 2);
   EXPECT_FALSE(MKS_IsGrabbed());
   EXPECT_EQ(MKS_SEL_IDLE, MKS_SelectionState());
}

struct Posted {
   int severity = -1;
   std::string id;
   int count = 0;
};
// Global because the message callback is a plain function and the RunUntil condition captures
// nothing.
Posted gPosted;

void
PostList(int severity, MsgList *m)
{
   gPosted.severity = severity;
   gPosted.id = m != nullptr && m->id != nullptr ? m->id : "";
   gPosted.count++;
}

TEST_F(MKSCore, PostedMessagesArriveFromThePollLoop)
{
   MsgCallback saved, cb;
   Msg_GetCallback(&saved);
   // Starts from the installed callbacks so that only postList changes.
   cb = saved;
   cb.postList = PostList;
   Msg_SetCallback(&cb);
   gPosted = Posted();
   MKS_PostMsg(3, MSGID(test.deferred) "Deferred %d\n", 7);
   EXPECT_EQ(0, gPosted.count);   // not inside the caller
   EXPECT_TRUE(harness::RunUntil([] { return gPosted.count == 1; }));
   EXPECT_EQ(3, gPosted.severity);
   EXPECT_EQ("msg.test.deferred", gPosted.id);
   // Restored so that later messages do not land in gPosted.
   Msg_SetCallback(&saved);
}

// Removal only marks the backend; the leaf is deleted later from the poll loop, which RunUntil
// drives. The flag is a local, so the test has to wait for the deletion before it returns.
TEST_F(MKSCore, TheTickSweepsRemovedOutputsOnItsSlowStep)
{
   MKSHostOpsBackend *b = nullptr;
   MemLeaf *l = AddLeaf({}, &b);
   ASSERT_NE(nullptr, l);
   bool destroyed = false;
   l->destroyedFlag = &destroyed;
   ASSERT_TRUE(MKSHostOps_RemoveBackend(b));
   EXPECT_FALSE(destroyed);   // never inside the caller's operation
   // A backend already waiting for its sweep cannot be removed a second time.
   EXPECT_FALSE(MKSHostOps_RemoveBackend(b));
   EXPECT_TRUE(harness::RunUntil([&] { return destroyed; }));
}

}  // namespace

namespace {

// Builds up as much pending work as it can before power-off: a cursor listener, a deferred hide, a
// mono bitmap, a started watermark and a removed but unswept leaf. Power-off has to cancel or
// finish all of it.
TEST_F(MKSCore, PowerOffWithEverythingInFlightLeavesNothingBehind)
{
   MKSModeInfo m;
   MKSHostOps_GetMode(&m);
   // Static because the leaves keep the bare cursor pointer, and it refers to these images.
   static uint32 andImg[64], xorImg[64];
   static SVGACursorData cursor;
   cursor = SVGACursorData{};
   cursor.width = cursor.height = 8;
   cursor.u.color.depth = m.depth;
   cursor.u.color.bpp = m.bpp;
   cursor.u.color.andMask = reinterpret_cast<uint8 *>(andImg);
   cursor.u.color.xorMask = reinterpret_cast<uint8 *>(xorImg);
   MKSHostOpsBackend *a = nullptr, *b = nullptr;
   AddLeaf({}, &a);
   AddLeaf({}, &b);
   MKSHostOps_AddCursorListener(a);
   MKSHostOps_DefineCursor(&cursor);
   MKSHostOps_ShowCursor(10, 10);
   MKSHostOps_HideCursor();   // the deferred hide is registered
   // 32 x 2 pixels at one bit each is 4 bytes a row, 8 in all.
   uint8 bits[8] = {1, 2, 3, 4, 5, 6, 7, 8};
   MKSHostOps_DefineMonoBitmap(bits, 32, 2);
   uint32 wm[6] = {};
   MKSHostOps_InstallWatermark(wm, 3, 2);
   MKSHostOps_StartWatermark(0);
   MKSHostOps_RemoveBackend(b);   // pending until a sweep
   MKS_PowerOff();
   // Nothing registered may run into the released state.
   static bool past;
   // A static keeps its value between runs, so it is reset before the timer is armed.
   past = false;
   // The test's own timer keeps the poll loop turning for a while after power-off, giving any
   // callback left behind the chance to fire before the checks.
   Poll_CallbackTimer([](void *) { past = true; }, nullptr, 150000, FALSE, nullptr);
   ASSERT_TRUE(harness::RunUntil([] { return past; }));
   EXPECT_EQ(nullptr, MKSHostOps_GetPrimary());
   EXPECT_EQ(MKS_STATE_OFF, MKS_GetState());
   ASSERT_TRUE(MKS_PowerOn());   // and it comes up again for the fixture to stop
}

// Runs without the fixture because the preferences must be set before MKS_Init, so it does the
// suite setup, power-on and shutdown itself.
TEST(MKSCorePlugins, OnlyTheKeysPresentStartPlugins)
{
   Powered::SetUpTestSuite();
   ASSERT_TRUE(Preference_SetFromString("mks.plugin.enable=TRUE", TRUE));
   ASSERT_TRUE(Preference_SetFromString("mks.plugin.user.3=recorder", TRUE));
   // The count below must cover this start alone.
   harness::ClearLines();
   ASSERT_TRUE(MKS_Init());
   ASSERT_TRUE(MKS_PowerOn());
   int starts = 0;
   for (const auto &l : harness::Lines()) {
      starts += l.find("MKSPLUGINBE starting MKS plugin: ") != std::string::npos;
   }
   // Only user.3 is set, so the gaps at other numbers must neither start anything nor end the
   // search early.
   EXPECT_EQ(1, starts);
   EXPECT_TRUE(harness::Logged("MKSPLUGINBE starting MKS plugin: recorder\n"));
   // A plugin that cannot be loaded is logged, and power-on has still succeeded above.
   EXPECT_TRUE(harness::Logged("MKSPLUGINBE recorder: failed to load.\n"));
   MKS_PowerOff();
   MKS_Exit();
   // Preferences outlast MKS_Exit, so plugins are turned off again for later tests.
   ASSERT_TRUE(Preference_SetFromString("mks.plugin.enable=FALSE", TRUE));
}

}  // namespace
