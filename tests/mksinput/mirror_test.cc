// The grab and the hot keys as the UI sees them in a real VM database with the VM
// schema: its hot-key settings change the key path and the published prefix, and every
// grab, ungrab and full-screen switch shows in grabState, cursorLocked, windowState and
// the local console entries. The console draws on a private Xvfb.
#include "../mksx/xconsole.h"

#include "mks.h"
#include "mksGrab.h"
#include "mksHostOps.h"
#include "mksKeyboard.h"
#include "mksMouse.h"
#include "mksVmdb.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"
#include "vmdbSchemaFrame.h"

namespace {

/* The pointer half of the grab is not looked at here: a driver that only takes it. */
MKSMouseDriver gPointer = {
   "mirror", nullptr, nullptr, nullptr,
   [](MKSMouseDriver *) { return (Bool)TRUE; },
   nullptr, nullptr, nullptr, nullptr,
};

class MKSGrabMirror : public XConsole {
public:
   void SetUp() override
   {
      Powered::SetUpTestSuite();
      Preference_SetFromString("gui.fullScreenResize=FALSE", TRUE);
      ASSERT_EQ(0, Vmdb_AllocDb(&db_));
      VmdbSchemaDeclState state{};
      VmdbSchema_BeginRun(&state, db_, "/", 1);
      VmSchema_Declare(&state);
      ASSERT_GE(VmdbSchema_EndRun(&state, "mksGrabMirror", __LINE__), 0);
      ASSERT_EQ(0, Vmdb_AllocCtx(db_, &uiDb_));
      ASSERT_GE(Vmdb_Set(uiDb_, "/vm/#1/mks/view/val", "0"), 0);
      ASSERT_EQ(0, Vmdb_AllocCtx(db_, &src_));
      ASSERT_EQ(0, Vmdb_AllocCtx(db_, &cb_));
      ASSERT_GE(Vmdb_SetCurrentPath(cb_, "/vm/#1/mks/"), 0);
      MKSVmdb_Init(cb_, "/vm/#1/mks/", src_);
      MKSMouse_SetDriver(&gPointer);
      XCONSOLE_BEGIN({"plain", "1280x1024x24", {}, ""});
      Deliver();
   }
   void TearDown() override
   {
      if (!skip_) {
         MKS_Ungrab(TRUE);
      }
      XConsole::TearDown();
      MKSGrab_SetFullScreenPreferences(FALSE, MKS_FIT_NONE, FALSE);
      MKSMouse_SetDriver(nullptr);
      MKSVmdb_Exit();
      for (VmdbCtx *c : {cb_, src_, uiDb_}) {
         if (c) {
            Vmdb_FreeCtx(c);
         }
      }
      if (db_) {
         Vmdb_ReleaseDb(db_);
      }
   }
   void Deliver()
   {
      for (int i = 0; i < 8 && VmdbCtxDeliver(cb_) == 1; i++) {
      }
   }
   std::string Get(const std::string &path)
   {
      char buf[256] = "";
      if (Vmdb_Get(uiDb_, path.c_str(), buf, sizeof buf) < 0) {
         return "<unset>";
      }
      return buf;
   }
   std::vector<std::string> LocalConsoles()
   {
      std::vector<std::string> out;
      char child[255];
      VmdbError e = Vmdb_GetFirstChild(uiDb_, "/vm/#1/mks/consoles/local/", child);
      while (e == 0 && out.size() < 100) {
         std::string c = child;
         if (c.size() < 3 || c.compare(c.size() - 3, 3, "/#/") != 0) {
            out.push_back(Get("/" + c + "uiWindow"));
         }
         e = Vmdb_GetNextSibling(uiDb_, child, child);
      }
      return out;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *uiDb_ = nullptr, *src_ = nullptr, *cb_ = nullptr;
};

// The UI's hot-key settings replace the key path's, the prefix text follows them, and
// the disable flags come along.
TEST_F(MKSGrabMirror, HotKeySettingsReachTheKeyPath)
{
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   EXPECT_EQ("Ctrl-Alt-", Get("/vm/#1/mks/hotKeyPrefix"));   // the schema's defaults
   MKSHotKeyConfig saved;
   MKSKB_GetHotKeyConfig(&saved);
   Vmdb_BeginTransaction(uiDb_);
   Vmdb_Set(uiDb_, "/vm/#1/mks/hotkey/shift", "1");
   Vmdb_Set(uiDb_, "/vm/#1/mks/hotkey/alt", "0");
   Vmdb_Set(uiDb_, "/vm/#1/mks/hotkey/disableHotkeyInsert", "1");
   Vmdb_EndTransaction(uiDb_, TRUE);
   Deliver();
   MKSHotKeyConfig cfg;
   MKSKB_GetHotKeyConfig(&cfg);
   EXPECT_EQ(1, cfg.mods[MKS_HK_CONTROL]);
   EXPECT_EQ(1, cfg.mods[MKS_HK_SHIFT]);
   EXPECT_EQ(0, cfg.mods[MKS_HK_ALT]);
   EXPECT_EQ(0, cfg.mods[MKS_HK_LALT]);   // a generic 0 clears both sides
   EXPECT_TRUE(cfg.disableHotkeyInsert);
   EXPECT_FALSE(cfg.disableHotkeyDelete);
   EXPECT_EQ("Ctrl-Shift-", Get("/vm/#1/mks/hotKeyPrefix"));
   MKSKB_SetHotKeyConfig(&saved);
}

// Grab and ungrab, the cursor lock, full screen and back, as the database shows them.
TEST_F(MKSGrabMirror, GrabAndFullScreenArePublished)
{
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   ASSERT_GE(Vmdb_Set(uiDb_, "/vm/#1/mks/view/val", std::to_string(console_).c_str()), 0);
   Deliver();
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   MKS_Finalize();
   MKSModeInfo m = harness::Mode(640, 400, 32);
   MKSHostOps_SetMode(&m);

   MKS_Grab(FALSE, 5, 5);
   ASSERT_TRUE(MKS_IsGrabbed());
   EXPECT_EQ("grabbed", Get("/vm/#1/mks/grabState/val"));
   EXPECT_EQ("1", Get("/vm/#1/mks/cursorLocked"));
   MKS_Ungrab(FALSE);
   EXPECT_EQ("ungrabbedSoft", Get("/vm/#1/mks/grabState/val"));
   EXPECT_EQ("0", Get("/vm/#1/mks/cursorLocked"));

   MKSGrab_SetFullScreenPreferences(TRUE, MKS_FIT_NONE, FALSE);
   MKS_RequestFullScreen();
   ASSERT_EQ(MKS_STATE_FULLSCREEN, MKS_GetState());
   EXPECT_EQ("fullScreen", Get("/vm/#1/mks/windowState/val"));
   EXPECT_EQ("grabbed", Get("/vm/#1/mks/grabState/val"));
   EXPECT_TRUE(LocalConsoles().empty());   // the full-screen console is not the UI's
   MKS_FullScreen(FALSE, FALSE);
   EXPECT_EQ("windowed", Get("/vm/#1/mks/windowState/val"));
   EXPECT_EQ("ungrabbedHard", Get("/vm/#1/mks/grabState/val"));
   EXPECT_EQ(std::vector<std::string>{std::to_string(console_)}, LocalConsoles());
}

}  // namespace
