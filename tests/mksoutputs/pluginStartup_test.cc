// The core's start-up loop and where a plug-in name came from: host-wide settings may
// name a plug-in by absolute path, a VM's settings (the in-memory layer its console is
// started with) and the "user" keys only by name. The host layers are real files: the
// test runs in a mount namespace of its own with a private copy of /etc bound over it.
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "harness.h"
#include "mks.h"
#include "outputs.h"
#include "preference.h"

namespace {

std::string gSkip;

bool
WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream f(path);
   f << text;
   return bool(f);
}

// A private /etc with zorvik/config in it; false (with a reason) where the machine refuses.
bool
PrivateEtc(const outputs::Scratch &dir)
{
   if (unshare(CLONE_NEWNS) != 0) {
      gSkip = std::string("unshare(CLONE_NEWNS) refused: ") + strerror(errno);
      return false;
   }
   if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      gSkip = std::string("making / private refused: ") + strerror(errno);
      return false;
   }
   std::string out;
   if (!oracle::Run({"cp", "-a", "/etc", dir.Path("etc")}, &out)) {
      gSkip = "copying /etc failed: " + out;
      return false;
   }
   mkdir(dir.Path("etc/zorvik").c_str(), 0755);
   if (mount(dir.Path("etc").c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
      gSkip = std::string("binding a private /etc refused: ") + strerror(errno);
      return false;
   }
   return true;
}

bool
Running(const std::string &spec)
{
   return harness::Logged("MKSPLUGINBE " + spec + ": running.\n");
}

TEST(MKSPluginStartup, AbsolutePathsOnlyFromHostWideSettings)
{
   outputs::Scratch dir;
   ASSERT_FALSE(dir.dir.empty());
   if (!PrivateEtc(dir)) {
      GTEST_SKIP() << gSkip;
   }
   std::string lib = dir.Path("lib"), plugins = lib + "/mksPlugins";
   ASSERT_EQ(0, mkdir(lib.c_str(), 0755));
   ASSERT_EQ(0, mkdir(plugins.c_str(), 0755));
   std::string out;
   ASSERT_TRUE(oracle::Run({"cp", std::string(TESTPLUG_DIR) + "/testplug.so", plugins}, &out));
   ASSERT_EQ(0, chmod((plugins + "/testplug.so").c_str(), 0644));
   std::string abs = plugins + "/testplug";

   struct Case {
      const char *key;
      const char *layer;   // host, site, global, memory
      std::string value;
      bool runs;
   } cases[] = {
      {"mks.plugin.0", "host", abs + ",n=1", true},
      {"mks.plugin.host.0", "site", abs + ",n=2", true},
      {"mks.plugin.host.1", "global", abs + ",n=3", true},
      // The "user" keys never name code by path, whichever layer gives them.
      {"mks.plugin.user.0", "host", abs + ",n=4", false},
      // A VM's settings may not either ...
      {"mks.plugin.1", "memory", abs + ",n=5", false},
      // ... not even by shadowing a host-wide value of the same key.
      {"mks.plugin.2", "host", abs + ",n=6", false},
      {"mks.plugin.2", "memory", abs + ",n=7", false},
      // By name, from anywhere.
      {"mks.plugin.user.1", "memory", "testplug,n=8", true},
      {"mks.plugin.3", "memory", "testplug,n=9", true},
   };
   std::string host = "libdir = \"" + lib + "\"\nmks.plugin.enable = \"TRUE\"\n", site, global;
   for (const Case &c : cases) {
      std::string line = std::string(c.key) + " = \"" + c.value + "\"\n";
      if (strcmp(c.layer, "host") == 0) {
         host += line;
      } else if (strcmp(c.layer, "site") == 0) {
         site += line;
      } else if (strcmp(c.layer, "global") == 0) {
         global += line;
      }
   }
   ASSERT_TRUE(WriteFile("/etc/zorvik/config", host));
   ASSERT_TRUE(WriteFile(lib + "/config", site));
   ASSERT_TRUE(WriteFile(lib + "/settings", global));

   Powered::SetUpTestSuite();
   for (const Case &c : cases) {
      if (strcmp(c.layer, "memory") == 0) {
         ASSERT_TRUE(Preference_SetFromString((std::string(c.key) + "=" + c.value).c_str(), TRUE));
      }
   }
   harness::ClearLines();
   ASSERT_TRUE(MKS_Init());
   ASSERT_TRUE(MKS_PowerOn());
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.key) + " from " + c.layer + ": " + c.value);
      EXPECT_EQ(c.runs, Running(c.value));
   }
   // The refused ones were refused for their path, not for anything else.
   EXPECT_TRUE(harness::Logged("MKSPLUGIN: absolute plugin path '" + abs +
                               "' is only taken from host settings.\n"));
   for (const char *n : {"4", "5", "7"}) {
      EXPECT_TRUE(harness::Logged("MKSPLUGINBE " + abs + ",n=" + n + ": failed to load.\n")) << n;
   }
   EXPECT_FALSE(harness::Logged("MKSPLUGINBE starting MKS plugin: " + abs + ",n=6\n"));
   MKS_PowerOff();
   MKS_Exit();
}

}  // namespace
