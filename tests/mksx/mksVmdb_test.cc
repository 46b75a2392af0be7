// The MKS mirror in a real VM database with the VM schema: what the UI reads back
// (presence, sizes, the local console entry, status messages) and what its writes do
// (a new view window, commands), the console drawing on a private Xvfb.
#include "xconsole.h"

#include "mks.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "mksKeyboard.h"
#include "mksGrab.h"
#include "mksMovieMgr.h"
#include "mksX.h"
#include "mksVmdb.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"
#include "vmdbSchemaFrame.h"

namespace {

class MKSVmdbMirror : public XConsole {
public:
   void SetUp() override
   {
      Powered::SetUpTestSuite();
      ASSERT_EQ(0, Vmdb_AllocDb(&db_));
      VmdbSchemaDeclState state{};
      VmdbSchema_BeginRun(&state, db_, "/", 1);
      VmSchema_Declare(&state);
      ASSERT_GE(VmdbSchema_EndRun(&state, "mksVmdbTest", __LINE__), 0);
      ASSERT_EQ(0, Vmdb_AllocCtx(db_, &ui_db));
      ASSERT_GE(Vmdb_Set(ui_db, "/vm/#1/mks/view/val", "0"), 0);
      ASSERT_EQ(0, Vmdb_AllocCtx(db_, &src_));
      ASSERT_EQ(0, Vmdb_AllocCtx(db_, &cb_));
      ASSERT_GE(Vmdb_SetCurrentPath(cb_, "/vm/#1/mks/"), 0);
      MKSVmdb_Init(cb_, "/vm/#1/mks/", src_);
      XCONSOLE_BEGIN({"plain", "1280x1024x24", {}, ""});
      Deliver();
   }
   void TearDown() override
   {
      XConsole::TearDown();
      MKSVmdb_Exit();
      for (VmdbCtx *c : {cb_, src_, ui_db}) {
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
      if (VmdbCtx *r = MKSVmdb_GetReleaseCtx()) {
         for (int i = 0; i < 8 && VmdbCtxDeliver(r) == 1; i++) {
         }
      }
   }
   std::string Get(const std::string &path)
   {
      char buf[256] = "";
      if (Vmdb_Get(ui_db, path.c_str(), buf, sizeof buf) < 0) {
         return "<unset>";
      }
      return buf;
   }
   std::vector<std::string> Children(const std::string &array)
   {
      std::vector<std::string> out;
      char child[255];
      VmdbError e = Vmdb_GetFirstChild(ui_db, array.c_str(), child);
      while (e == 0 && out.size() < 100) {
         std::string c = child;
         if (c.size() < 3 || c.compare(c.size() - 3, 3, "/#/") != 0) {   // not the placeholder
            out.push_back("/" + c);
         }
         e = Vmdb_GetNextSibling(ui_db, child, child);
      }
      return out;
   }
   // A command element as the UI writes it; its status once the console ran it.
   std::string Command(const std::vector<std::pair<std::string, std::string>> &values)
   {
      char node[255];
      EXPECT_GE(Vmdb_NewArrayIndex(ui_db, "/vm/#1/mks/cmd/##", node), 0);
      std::string n = node;
      Vmdb_BeginTransaction(ui_db);
      for (const auto &v : values) {
         EXPECT_GE(Vmdb_Set(ui_db, (n + v.first).c_str(), v.second.c_str()), 0) << v.first;
      }
      Vmdb_EndTransaction(ui_db, TRUE);
      Deliver();
      return Get(n + "status");
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ui_db = nullptr, *src_ = nullptr, *cb_ = nullptr;
};

// The UI's view of a console: present, its window entry with the child it draws in,
// the guest size; a new window replaces the entry; power-off clears presence.
TEST_F(MKSVmdbMirror, TreeFollowsTheConsole)
{
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   EXPECT_EQ("1", Get("/vm/#1/mks/present"));
   ASSERT_GE(Vmdb_Set(ui_db, "/vm/#1/mks/view/val", std::to_string(console_).c_str()), 0);
   Deliver();
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   MKSModeInfo m = harness::Mode(640, 400, 32);
   MKSHostOps_SetMode(&m);
   EXPECT_EQ("640", Get("/vm/#1/mks/virtualScreen/width"));
   EXPECT_EQ("400", Get("/vm/#1/mks/virtualScreen/height"));
   EXPECT_EQ("640", Get("/vm/#1/mks/windowSize/width"));
   EXPECT_EQ("400", Get("/vm/#1/mks/windowSize/height"));
   auto entries = Children("/vm/#1/mks/consoles/local/");
   ASSERT_EQ(1u, entries.size());
   EXPECT_EQ(std::to_string(console_), Get(entries[0] + "uiWindow"));
   EXPECT_EQ(std::to_string(ChildWindow()), Get(entries[0] + "mksWindow"));

   // A second UI window: the console moves there and its entry follows.
   Window other = XCreateSimpleWindow(ui_, viewport_, 0, 0, 800, 600, 0, 0, 0);
   XMapWindow(ui_, other);
   XSync(ui_, False);
   ASSERT_GE(Vmdb_Set(ui_db, "/vm/#1/mks/view/val", std::to_string(other).c_str()), 0);
   Deliver();
   MKSX_Sync();   // the console's requests reach the server before the UI looks
   Window r, p, *kids = nullptr;
   unsigned n = 0;
   ASSERT_TRUE(XQueryTree(ui_, other, &r, &p, &kids, &n));
   ASSERT_EQ(1u, n);
   Window moved = kids[0];
   XFree(kids);
   entries = Children("/vm/#1/mks/consoles/local/");
   ASSERT_EQ(1u, entries.size());
   EXPECT_EQ(std::to_string(other), Get(entries[0] + "uiWindow"));
   EXPECT_EQ(std::to_string(moved), Get(entries[0] + "mksWindow"));

   MKS_DropLocalConsole();
   EXPECT_TRUE(Children("/vm/#1/mks/consoles/local/").empty());
   char *viewer = MKSVmdb_AddConnection("bob", "10.0.0.9", MKSVMDB_CNX_VNCPORT);
   ASSERT_NE(nullptr, viewer);
   MKS_PowerOff();
   EXPECT_EQ("0", Get("/vm/#1/mks/present"));
   EXPECT_EQ("0", Get("/vm/#1/mks/view/val"));
   EXPECT_TRUE(Children("/vm/#1/kyrn/connections/").empty());   // closed at power-off
   MKSVmdb_RemoveConnection(viewer);
   MKS_PowerOn();   // for the fixture's own power-off
}

TEST_F(MKSVmdbMirror, CommandsEndDoneOrError)
{
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   const std::string mode = "op/setScale/in/mode";
   // Before the window exists the scale waits for the view.
   EXPECT_EQ("done", Command({{"op", "setScale"},
                              {mode, "targetWidth"},
                              {mode + "/targetWidth/value", "320"}}));
   ASSERT_GE(Vmdb_Set(ui_db, "/vm/#1/mks/view/val", std::to_string(console_).c_str()), 0);
   Deliver();
   MKSHostOpsBackend *lc = MKS_GetLocalConsole();
   ASSERT_NE(nullptr, lc);
   MKSScaleParams s{};
   ASSERT_TRUE(MKSHostOps_GetScaleParams(lc, &s));
   EXPECT_EQ((uint32)MKSSCALE_TARGET_WIDTH, s.mode);
   EXPECT_EQ(320u, s.value.t.target);

   struct {
      std::vector<std::pair<std::string, std::string>> values;
      const char *status;
   } cases[] = {
      {{{"op", "setScale"}, {mode, "targetWidth"}, {mode + "/targetWidth/value", "0"}},
       "error"},
      {{{"op", "setScale"}, {mode, "targetHeight"}, {mode + "/targetHeight/value", "-3"}},
       "error"},
      {{{"op", "setScale"}, {mode, "scaleFactor"}, {mode + "/scaleFactor/value", "2.0"}},
       "done"},
      {{{"op", "startWatermark"}}, "done"},
      {{{"op", "endRecording"}, {"op/endRecording/in/index", "#7"}}, "error"},
      {{{"op", "endRecording"}, {"op/endRecording/in/index", ""}}, "error"},
      // A file that cannot be made: no recording, so "error" and no element saying one runs.
      {{{"op", "beginRecording"},
        {"op/beginRecording/in/quality", "low"},
        {"op/beginRecording/in/filename", "/nonexistent-dir/m.avi"}},
       "error"},
      // Not grabbed, a drag ungrabs nothing: answered.
      {{{"op", "queryButtonDownUngrab"},
        {"op/queryButtonDownUngrab/in/x", "5"},
        {"op/queryButtonDownUngrab/in/y", "400"}},
       "done"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.status, Command(c.values)) << c.values[0].second;
   }
   EXPECT_TRUE(Children("/vm/#1/mks/recordings/").empty());
   // The rejected scales left the last good one.
   ASSERT_TRUE(MKSHostOps_GetScaleParams(lc, &s));
   EXPECT_EQ((uint32)MKSSCALE_FACTOR, s.mode);
   EXPECT_EQ(2.0, s.value.factor);
}

// A recording through the commands: its element says "recording" while it runs; when
// its backend ends by itself the element says "stopped" and endRecording no longer
// finds it.
TEST_F(MKSVmdbMirror, RecordingElementFollowsItsBackend)
{
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   char tmpl[] = "/tmp/mksVmdbMovieXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   std::string file = std::string(tmpl) + "/m.avi";
   char node[255];
   ASSERT_GE(Vmdb_NewArrayIndex(ui_db, "/vm/#1/mks/cmd/##", node), 0);
   std::string n = node;
   Vmdb_BeginTransaction(ui_db);
   Vmdb_Set(ui_db, (n + "op").c_str(), "beginRecording");
   Vmdb_Set(ui_db, (n + "op/beginRecording/in/quality").c_str(), "low");
   Vmdb_Set(ui_db, (n + "op/beginRecording/in/filename").c_str(), file.c_str());
   Vmdb_EndTransaction(ui_db, TRUE);
   Deliver();
   ASSERT_EQ("done", Get(n + "status"));
   std::string index = Get(n + "op/beginRecording/out/index");
   ASSERT_EQ('#', index[0]);
   EXPECT_EQ("recording", Get("/vm/#1/mks/recordings/" + index + "/status"));
   MKSHostOpsBackend *movie = MKSMovieMgr_GetBackend(index.c_str());
   ASSERT_NE(nullptr, movie);
   MKSMovieMgr_BackendEnded(movie);   // as a backend whose file failed reports it
   MKSHostOps_RemoveBackend(movie);
   EXPECT_EQ("stopped", Get("/vm/#1/mks/recordings/" + index + "/status"));
   EXPECT_EQ("error", Command({{"op", "endRecording"}, {"op/endRecording/in/index", index}}));
   EXPECT_EQ(0, system(("rm -rf " + std::string(tmpl)).c_str()));
}

// The UI's release request opens one release of keyboard and mouse and its clearing
// closes it; writing the same value again changes nothing.
TEST_F(MKSVmdbMirror, ReleaseEventOpensAndClosesOneRelease)
{
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   ASSERT_EQ(0, MKS_GetReleaseCount());
   for (const char *v : {"1", "1"}) {
      ASSERT_GE(Vmdb_Set(ui_db, "/vm/#1/mks/releaseEvent", v), 0);
      Deliver();
      EXPECT_EQ(1, MKS_GetReleaseCount());
   }
   ASSERT_GE(Vmdb_Set(ui_db, "/vm/#1/mks/releaseEvent", "0"), 0);
   Deliver();
   EXPECT_EQ(0, MKS_GetReleaseCount());
}

TEST_F(MKSVmdbMirror, StatusMessagesAtTheirEntries)
{
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   EXPECT_EQ(0x7ffff830u, MKSVmdb_StatusEntry(-8000));
   MKSVmdb_AddStatusMessage("Press Ctrl+G", -8000);
   EXPECT_EQ("Press Ctrl+G", Get("/vm/#1/mks/msg/status/#7ffff830/text"));
   EXPECT_EQ(std::vector<std::string>{"/vm/#1/mks/msg/status/#7ffff830/"},
             Children("/vm/#1/mks/msg/status/"));
   MKSVmdb_RemoveStatusMessage(-8000);
   EXPECT_TRUE(Children("/vm/#1/mks/msg/status/").empty());
}

// The UI's state requests: each one's "new" reference is cleared whatever it asked,
// a request for the current value changes nothing, an unknown window state is ignored.
TEST_F(MKSVmdbMirror, StateRequestsAreTakenAndCleared)
{
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   ASSERT_GE(Vmdb_Set(ui_db, "/vm/#1/mks/view/val", std::to_string(console_).c_str()), 0);
   Deliver();
   ASSERT_NE(nullptr, MKS_GetLocalConsole());
   struct {
      const char *node;   // "grabState" or "windowState"
      const char *current, *wanted;
      bool grabbedAfter;
      int hardUngrabbedAfter;   // -1: the grab code's business
   } cases[] = {
      {"grabState", "ungrabbedHard", "ungrabbedHard", false, 1},   // the same: nothing
      {"grabState", "ungrabbedHard", "grabbed", true, -1},
      {"grabState", "grabbed", "ungrabbedSoft", false, 0},
      {"grabState", "ungrabbedSoft", "grabbedMotion", true, -1},
      {"grabState", "grabbed", "ungrabbedHard", false, 1},
      {"windowState", "windowed", "windowed", false, 1},
      {"windowState", "windowed", "sideways", false, 1},          // unknown: ignored
   };
   int n = 0;
   for (const auto &c : cases) {
      std::string base = std::string("/vm/#1/mks/") + c.node + "/";
      std::string req = base + "req/#" + std::to_string(++n) + "/";
      Vmdb_BeginTransaction(ui_db);
      Vmdb_Set(ui_db, (base + "val").c_str(), c.current);
      Vmdb_Set(ui_db, (req + "val").c_str(), c.wanted);
      Vmdb_EndTransaction(ui_db, TRUE);
      Deliver();
      ASSERT_GE(Vmdb_Set(ui_db, (base + "new").c_str(), ("../req/#" + std::to_string(n) + "/").c_str()),
                0) << c.wanted;
      Deliver();
      EXPECT_EQ("", Get(base + "new")) << c.wanted;
      EXPECT_FALSE(MKS_IsFullScreen()) << c.wanted;
      EXPECT_EQ(c.grabbedAfter, !!MKS_IsGrabbed()) << c.wanted;
      if (c.hardUngrabbedAfter >= 0) {
         EXPECT_EQ(c.hardUngrabbedAfter == 1, !!MKS_IsHardUngrabbed()) << c.wanted;
      }
   }
}

// Key and focus events are consumed (set back to 0 and FALSE); preferences and hot keys
// are read in and the prefix published again.
TEST_F(MKSVmdbMirror, EventsPreferencesAndHotKeys)
{
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   Vmdb_BeginTransaction(ui_db);
   Vmdb_Set(ui_db, "/vm/#1/mks/keyEvent/modifiers", "2");
   Vmdb_Set(ui_db, "/vm/#1/mks/keyEvent/scancode", "30");
   Vmdb_EndTransaction(ui_db, TRUE);
   Deliver();
   EXPECT_EQ("0", Get("/vm/#1/mks/keyEvent/scancode"));
   EXPECT_EQ("0", Get("/vm/#1/mks/keyEvent/modifiers"));
   ASSERT_GE(Vmdb_Set(ui_db, "/vm/#1/mks/focusEvent", "1"), 0);
   Deliver();
   EXPECT_EQ("0", Get("/vm/#1/mks/focusEvent"));

   Vmdb_BeginTransaction(ui_db);
   Vmdb_Set(ui_db, "/vm/#1/mks/prefs/motionGrab", "0");
   Vmdb_Set(ui_db, "/vm/#1/mks/prefs/fullScreenFitMode", "fitGuestToHost");
   Vmdb_Set(ui_db, "/vm/#1/mks/prefs/gamingMouseMode", "absoluteMouse");
   Vmdb_EndTransaction(ui_db, TRUE);
   Deliver();
   MKSVmdbPrefs p;
   MKSVmdb_GetPrefs(&p);
   EXPECT_FALSE(p.motionGrab);
   EXPECT_TRUE(p.hideCursorOnUngrab);   // the schema's default, read in order
   EXPECT_EQ(2, p.fullScreenFitMode);
   EXPECT_EQ(2, p.gamingMouseMode);

   std::string before = Get("/vm/#1/mks/hotKeyPrefix");
   Vmdb_BeginTransaction(ui_db);
   Vmdb_Set(ui_db, "/vm/#1/mks/hotkey/control", "0");
   Vmdb_Set(ui_db, "/vm/#1/mks/hotkey/shift", "1");
   Vmdb_Set(ui_db, "/vm/#1/mks/hotkey/disableHotkeyEscape", "1");
   Vmdb_EndTransaction(ui_db, TRUE);
   Deliver();
   MKSHotKeyConfig hk;
   MKSKB_GetHotKeyConfig(&hk);
   EXPECT_EQ(0, hk.mods[MKS_HK_CONTROL]);
   EXPECT_EQ(1, hk.mods[MKS_HK_SHIFT]);
   EXPECT_EQ(1, hk.mods[MKS_HK_ALT]);
   EXPECT_TRUE(hk.disableHotkeyEscape);
   EXPECT_NE(before, Get("/vm/#1/mks/hotKeyPrefix"));
   EXPECT_EQ(MKSHotKeyPrefixText(), Get("/vm/#1/mks/hotKeyPrefix"));

   ASSERT_GE(Vmdb_Set(ui_db, "/vm/#1/mks/allowKeyboardUngrab", "0"), 0);
   Deliver();
   MKSKB_GetHotKeyConfig(&hk);
   EXPECT_FALSE(hk.allowKeyboardUngrab);
   ASSERT_GE(Vmdb_Set(ui_db, "/vm/#1/mks/allowButtonDownMotionUngrab", "1"), 0);
   Deliver();
   EXPECT_TRUE(MKSVmdb_AllowButtonDownMotionUngrab());
}

// What the console publishes for the UI and the remote display manager, as the UI
// reads it back.
TEST_F(MKSVmdbMirror, PublishedStateAndViewerConnections)
{
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   MKSVmdb_PublishGrabValue("mks/grabState/val", "grabbed");
   MKSVmdb_PublishGrabValue("mks/windowState/val", "fullScreen");
   MKSVmdb_PublishGrabValue("mks/cursorLocked", "TRUE");
   MKSVmdb_SendTabKeyEvent(15);
   MKSVmdb_OnGHDnDUngrab();
   EXPECT_EQ("grabbed", Get("/vm/#1/mks/grabState/val"));
   EXPECT_EQ("fullScreen", Get("/vm/#1/mks/windowState/val"));
   EXPECT_EQ("1", Get("/vm/#1/mks/cursorLocked"));
   EXPECT_EQ("15", Get("/vm/#1/mks/tabKeyEvent"));
   EXPECT_EQ("1", Get("/vm/#1/mks/onGHDnDUngrab"));
   MKSVmdb_UpdateGrabState(MKSVMDB_UNGRABBED_SOFT);
   MKSVmdb_UpdateGrabState(7);   // unknown: logged, nothing written
   EXPECT_EQ("ungrabbedSoft", Get("/vm/#1/mks/grabState/val"));

   uint8 key[128];
   for (int i = 0; i < 128; i++) {
      key[i] = (uint8)i;
   }
   MKSVmdbVNCState vnc = {TRUE, "127.0.0.1", 5901, key, 0};
   MKSVmdb_UpdateVNCState(&vnc);
   EXPECT_EQ("1", Get("/vm/#1/mks/vnc/enabled"));
   EXPECT_EQ("127.0.0.1", Get("/vm/#1/mks/vnc/ip"));
   EXPECT_EQ("5901", Get("/vm/#1/mks/vnc/port"));
   uint8 back[200];
   uint32 len = sizeof back;
   ASSERT_GE(Vmdb_GetBinary(ui_db, "/vm/#1/mks/vnc/key", back, &len), 0);
   EXPECT_EQ(0, memcmp(key, back, 128));
   EXPECT_EQ(128u, len);
   vnc = {FALSE, nullptr, 5900, nullptr, 3};
   MKSVmdb_UpdateVNCState(&vnc);
   EXPECT_EQ("0", Get("/vm/#1/mks/vnc/enabled"));
   EXPECT_EQ("3", Get("/vm/#1/mks/vnc/lastError"));
   len = sizeof back;
   ASSERT_GE(Vmdb_GetBinary(ui_db, "/vm/#1/mks/vnc/key", back, &len), 0);
   EXPECT_EQ(0u, len);   // no key: the entry is back at its empty default

   struct {
      int kind;
      const char *source;
   } kinds[] = {{MKSVMDB_CNX_VNCPORT, "vncport"}, {MKSVMDB_CNX_RIVUR, "rivur"}, {9, "unknown"}};
   std::vector<char *> paths;
   for (const auto &k : kinds) {
      char *p = MKSVmdb_AddConnection("alice", "10.0.0.5", k.kind);
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(k.source, Get(std::string(p) + "source"));
      EXPECT_EQ("alice", Get(std::string(p) + "username"));
      EXPECT_EQ("10.0.0.5", Get(std::string(p) + "ipAddress"));
      EXPECT_NE("0", Get(std::string(p) + "connectedTime"));
      paths.push_back(p);
   }
   MKSVmdb_SetLastInputTime(paths[0], 12345678901LL);
   EXPECT_EQ("12345678901", Get(std::string(paths[0]) + "lastInputTime"));
   EXPECT_EQ(3u, Children("/vm/#1/kyrn/connections/").size());
   for (char *p : paths) {
      MKSVmdb_RemoveConnection(p);
   }
   EXPECT_TRUE(Children("/vm/#1/kyrn/connections/").empty());
}

}  // namespace

namespace {

TEST(MKSVmdbShortcuts, ParsesTriplesAndSkipsTheRest)
{
   struct {
      const char *text;
      std::vector<std::vector<int32>> want;
   } cases[] = {
      {"1,2,3;4,5,6", {{1, 2, 3}, {4, 5, 6}}},
      {"0x10,-1,07;bad;;9,9", {{16, -1, 7}}},   // C notation; short and empty skipped
      {"", {}},
   };
   for (const auto &c : cases) {
      int32 out[4][3];
      int n = MKSVmdb_ParseMouseShortcuts(c.text, out, 4);
      ASSERT_EQ((int)c.want.size(), n) << c.text;
      for (int i = 0; i < n; i++) {
         EXPECT_EQ(c.want[i], std::vector<int32>(out[i], out[i] + 3)) << c.text;
      }
   }
   // Only the first 512 bytes count, and never more triples than the table holds.
   std::string longList;
   for (int i = 0; i < 200; i++) {
      longList += "1,1,1;";
   }
   int32 out[200][3];
   EXPECT_EQ(512 / 6, MKSVmdb_ParseMouseShortcuts(longList.c_str(), out, 200));
   EXPECT_EQ(4, MKSVmdb_ParseMouseShortcuts(longList.c_str(), out, 4));
}

}  // namespace
