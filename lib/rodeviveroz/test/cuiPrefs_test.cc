// The GUI's preference objects over a preferences file of the test's own: the EULA kept
// per product name without losing the file's other lines, a change written by another
// process followed (re-read and announced, each kind of value by its own signal) from the
// main loop, and a write that cannot happen refused.
#include <gtest/gtest.h>

#include <giomm/init.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <glibmm/main.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cuiPrefs.h"

namespace {

class PrefsFile : public ::testing::Test {
protected:
   void SetUp() override
   {
      Gio::init();
      char tmpl[] = "/tmp/cuiPrefs-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      path_ = dir_ + "/preferences";
   }
   void TearDown() override
   {
      std::string cmd = "rm -rf '" + dir_ + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }

   // Another writer: a new file renamed over the old one, as careful writers do.
   void WriteAsOther(const std::string &text)
   {
      std::string tmp = path_ + ".other";
      std::ofstream(tmp) << text;
      ASSERT_EQ(rename(tmp.c_str(), path_.c_str()), 0);
   }
   std::string Read()
   {
      std::ifstream f(path_);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
   }

   std::string dir_;
   std::string path_;
};

TEST_F(PrefsFile, EULAAcceptedPerProductKeepsOtherLines)
{
   WriteAsOther("mks.keyboardFilter = \"allow\"\n");
   {
      cui::Prefs prefs(path_);
      EXPECT_FALSE(prefs.GetEULAAccepted("Zorvik Lumet"));
      ASSERT_TRUE(prefs.SetEULAAccepted("Zorvik Lumet"));
      EXPECT_TRUE(prefs.GetEULAAccepted("Zorvik Lumet"));
      EXPECT_FALSE(prefs.GetEULAAccepted("Zorvik Remote Console Plug-in"));
   }
   std::string text = Read();
   EXPECT_NE(text.find("mks.keyboardFilter = \"allow\""), std::string::npos) << text;
   EXPECT_NE(text.find("pref.eula.Zorvik_Lumet = \"TRUE\""), std::string::npos) << text;
   cui::Prefs again(path_);
   EXPECT_TRUE(again.GetEULAAccepted("Zorvik Lumet"));
}

TEST_F(PrefsFile, FollowsAnotherProcessesChange)
{
   cui::LumetPrefs prefs(path_);
   EXPECT_EQ(prefs.GetQuitAction(), cui::LumetPrefs::QUIT_SUSPEND);
   EXPECT_TRUE(prefs.GetWebUpdateOnStartup());

   int changes = 0;
   prefs.changed.connect([&changes]() { changes++; });
   WriteAsOther("pref.lumetui.quitAction = \"2\"\npref.lumetui.webUpdateOnStartup = \"FALSE\"\n");
   auto ctx = Glib::MainContext::get_default();
   // Bounded: the file monitor reports within a few seconds at most.
   gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
   while (prefs.GetQuitAction() != cui::LumetPrefs::QUIT_LEAVE_RUNNING &&
          g_get_monotonic_time() < end) {
      ctx->iteration(false);
      g_usleep(1000);
   }
   EXPECT_EQ(prefs.GetQuitAction(), cui::LumetPrefs::QUIT_LEAVE_RUNNING);
   EXPECT_FALSE(prefs.GetWebUpdateOnStartup());
   EXPECT_GT(changes, 0);
}

TEST_F(PrefsFile, RefusedWriteIsReported)
{
   // The preferences' directory cannot be made: a plain file holds its name.
   WriteAsOther("not a directory\n");
   cui::LumetPrefs prefs(path_ + "/preferences");
   EXPECT_FALSE(prefs.SetQuitAction(cui::LumetPrefs::QUIT_POWER_OFF));
   EXPECT_EQ(prefs.GetQuitAction(), cui::LumetPrefs::QUIT_SUSPEND);
   EXPECT_EQ(Read(), "not a directory\n");
}

// A file the dictionary refuses one line of is never written over: the save is refused,
// and the file keeps every line it had (the refused one too), on the first read and on a
// file that turned bad while the program ran.
TEST_F(PrefsFile, AFileWithARefusedLineIsNeverWrittenOver)
{
   const std::string good = "hotkey.ctrl = \"TRUE\"\npref.eula.Zorvik_Lumet = \"TRUE\"\n"
                            "pref.lumetui.confirmQuit = \"FALSE\"\n";
   const struct {
      const char *name;
      std::string line;
   } cases[] = {
      { "a key twice", "hotkey.ctrl = \"FALSE\"\n" },
      { "an unterminated quote", "usb.autoConnect = \"yes\n" },
      { "a NUL", std::string("pref.bad = \"a\0b\"\n", 15) },
      { "no \"=\"", "just words\n" },
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string text = good + c.line + "msg.autoAnswer = \"TRUE\"\n";
      WriteAsOther(text);
      {
         cui::LumetPrefs prefs(path_);
         EXPECT_FALSE(prefs.SetQuitAction(cui::LumetPrefs::QUIT_POWER_OFF));
         EXPECT_FALSE(prefs.SetEULAAccepted("Zorvik Lumet"));
      }
      EXPECT_EQ(Read(), text);

      // Good at first, bad by the time of the save.
      WriteAsOther(good);
      cui::LumetPrefs prefs(path_);
      WriteAsOther(text);
      EXPECT_FALSE(prefs.SetConfirmQuit(true));
      EXPECT_EQ(Read(), text);
   }
}

TEST_F(PrefsFile, VMPositionsPerPathOldestGoesFirst)
{
   {
      cui::LumetPrefs prefs(path_);
      cui::LumetPrefs::VMPosition pos;
      EXPECT_FALSE(prefs.GetVMPosition("/vms/a.kyrn", pos));
      EXPECT_FALSE(prefs.AddVMPosition("", {"1x1+0+0", false}));
      ASSERT_TRUE(prefs.AddVMPosition("/vms/a.kyrn", {"800x600+10+20", true}));
      ASSERT_TRUE(prefs.AddVMPosition("/vms/b \"c\".kyrn", {"640x480-5+0", false}));
      // Storing again replaces the VM's entry.
      ASSERT_TRUE(prefs.AddVMPosition("/vms/a.kyrn", {"1024x768+0+0", false}));
   }
   cui::LumetPrefs again(path_);
   struct {
      const char *path;
      bool found;
      const char *geometry;
      bool fullscreen;
   } rows[] = {
      {"/vms/a.kyrn", true, "1024x768+0+0", false},
      {"/vms/b \"c\".kyrn", true, "640x480-5+0", false},
      {"/vms/a", false, "", false},
   };
   for (const auto &r : rows) {
      SCOPED_TRACE(r.path);
      cui::LumetPrefs::VMPosition pos;
      ASSERT_EQ(again.GetVMPosition(r.path, pos), r.found);
      if (r.found) {
         EXPECT_EQ(pos.geometry, r.geometry);
         EXPECT_EQ(pos.fullscreen, r.fullscreen);
      }
   }
   // A full store lets the entry stored first go: b was stored before the second a.
   for (int i = 0; i < 31; i++) {
      ASSERT_TRUE(again.AddVMPosition("/vms/n" + std::to_string(i), {"10x10+0+0", false}));
   }
   cui::LumetPrefs::VMPosition pos;
   EXPECT_FALSE(again.GetVMPosition("/vms/b \"c\".kyrn", pos));
   EXPECT_TRUE(again.GetVMPosition("/vms/a.kyrn", pos));
   EXPECT_TRUE(again.GetVMPosition("/vms/n30", pos));
}

} // namespace

// Each kind of value has its own change signal: a re-read names exactly the kinds whose
// value changed, the setters' own writes included, and a write of the same value none.
TEST_F(PrefsFile, EachChangedKindOfValueIsAnnounced)
{
   cui::LumetPrefs prefs(path_);
   int quit = 0, confirm = 0, web = 0, positions = 0, changed = 0;
   prefs.quitActionChanged.connect([&] { quit++; });
   prefs.confirmQuitChanged.connect([&] { confirm++; });
   prefs.webUpdateOnStartupChanged.connect([&] { web++; });
   prefs.vmPositionsChanged.connect([&] { positions++; });
   prefs.changed.connect([&] { changed++; });
   auto waitChanged = [&](int want) {
      auto ctx = Glib::MainContext::get_default();
      gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
      while (changed < want && g_get_monotonic_time() < end) {
         ctx->iteration(false);
         g_usleep(1000);
      }
      // What the monitor has still queued for the same write.
      for (int i = 0; i < 100 && ctx->iteration(false); i++) {
      }
      return changed >= want;
   };
   // (what is written, then the counts quit, confirm, web, positions since the start)
   const struct {
      std::function<void()> write;
      int quit, confirm, web, positions;
   } steps[] = {
      {[&] { WriteAsOther("pref.lumetui.confirmQuit = \"FALSE\"\n"); }, 0, 1, 0, 0},
      {[&] { ASSERT_TRUE(prefs.SetQuitAction(cui::LumetPrefs::QUIT_POWER_OFF)); }, 1, 1, 0, 0},
      {[&] { ASSERT_TRUE(prefs.SetWebUpdateOnStartup(false)); }, 1, 1, 1, 0},
      {[&] { ASSERT_TRUE(prefs.AddVMPosition("/vms/a.kyrn", {"640x480+0+0", false})); }, 1, 1, 1, 1},
      {[&] { ASSERT_TRUE(prefs.SetConfirmQuit(false)); }, 1, 1, 1, 1},
   };
   for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
      SCOPED_TRACE(i);
      int before = changed;
      steps[i].write();
      ASSERT_TRUE(waitChanged(before + 1));
      EXPECT_EQ(quit, steps[i].quit);
      EXPECT_EQ(confirm, steps[i].confirm);
      EXPECT_EQ(web, steps[i].web);
      EXPECT_EQ(positions, steps[i].positions);
   }
   EXPECT_FALSE(prefs.GetConfirmQuit());
   EXPECT_FALSE(prefs.GetWebUpdateOnStartup());
   EXPECT_EQ(prefs.GetQuitAction(), cui::LumetPrefs::QUIT_POWER_OFF);
}
