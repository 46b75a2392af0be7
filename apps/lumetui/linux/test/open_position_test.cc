// The window position a powered-off VM leaves behind: its X geometry text (the position
// always signed) and its entry in the preferences file, read back by path, one entry per
// VM, the oldest given up when the file holds as many as it keeps, the file's other
// lines untouched.
#include <gtest/gtest.h>

#include <giomm/init.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cuiPrefs.h"
#include "lumet.h"

namespace {

TEST(OpenPosition, GeometryText)
{
   const struct {
      unsigned int w, h;
      int x, y;
      const char *text;
   } cases[] = {
      {800, 600, 10, 20, "800x600+10+20"},
      {800, 600, -5, 0, "800x600-5+0"},
      {1, 1, 0, -3, "1x1+0-3"},
      {4096, 2160, -4096, -2160, "4096x2160-4096-2160"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(std::string(lumet::Lumet::FormatGeometry(c.w, c.h, c.x, c.y)), c.text);
   }
}

class OpenPositionPrefs : public testing::Test {
protected:
   void SetUp() override
   {
      // The preferences watch their file through GIO.
      Gio::init();
      char tmpl[] = "/tmp/open_position.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      path_ = dir_ + "/preferences";
      std::ofstream(path_) << "pref.lumetui.quitAction = \"1\"\n";
   }
   void TearDown() override
   {
      EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
   }
   std::string File() const
   {
      std::ifstream f(path_);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
   }
   std::string dir_, path_;
};

TEST_F(OpenPositionPrefs, KeptPerVMAndReadBack)
{
   cui::LumetPrefs prefs(path_);
   cui::LumetPrefs::VMPosition p;
   EXPECT_FALSE(prefs.GetVMPosition("/vms/a.kyrn", p));

   ASSERT_TRUE(prefs.AddVMPosition("/vms/a.kyrn", {"800x600+10+20", false}));
   ASSERT_TRUE(prefs.AddVMPosition("/vms/with \"quote\" b.kyrn", {"640x480-5+0", true}));
   ASSERT_TRUE(prefs.AddVMPosition("/vms/a.kyrn", {"1024x768+0+0", true}));

   // A fresh reader of the same file sees what was written, the last word per VM.
   cui::LumetPrefs again(path_);
   ASSERT_TRUE(again.GetVMPosition("/vms/a.kyrn", p));
   EXPECT_EQ(std::string(p.geometry), "1024x768+0+0");
   EXPECT_TRUE(p.fullscreen);
   ASSERT_TRUE(again.GetVMPosition("/vms/with \"quote\" b.kyrn", p));
   EXPECT_EQ(std::string(p.geometry), "640x480-5+0");
   EXPECT_TRUE(p.fullscreen);
   EXPECT_EQ(again.GetQuitAction(), 1);

   std::string text = File();
   size_t first = text.find("/vms/a.kyrn");
   EXPECT_NE(first, std::string::npos);
   EXPECT_EQ(text.find("/vms/a.kyrn", first + 1), std::string::npos) << text;
}

TEST_F(OpenPositionPrefs, OldestGivesWayWhenFull)
{
   cui::LumetPrefs prefs(path_);
   const int n = cui::LumetPrefs::kMaxVMPositions + 1;
   for (int i = 0; i < n; i++) {
      std::string geometry = std::to_string(100 + i) + "x100+0+0";
      ASSERT_TRUE(prefs.AddVMPosition("/vms/" + std::to_string(i) + ".kyrn", {geometry, false}));
   }
   cui::LumetPrefs::VMPosition p;
   EXPECT_FALSE(prefs.GetVMPosition("/vms/0.kyrn", p));
   for (int i = 1; i < n; i++) {
      ASSERT_TRUE(prefs.GetVMPosition("/vms/" + std::to_string(i) + ".kyrn", p)) << i;
      EXPECT_EQ(std::string(p.geometry), std::to_string(100 + i) + "x100+0+0");
   }
}

} // namespace
