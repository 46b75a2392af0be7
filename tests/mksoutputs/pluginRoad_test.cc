// A display plug-in in the real console under mks-parent: zorvik-remotemks loads testplug
// from <libdir>/mksPlugins as its settings name it, the plug-in's copy of the screen is
// the VM's last picture, and the keys and pointer events its timer injects reach kyrn-standin through the
// console's session, while the one from its own thread is dropped with its message.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include "oracle.h"

namespace {

std::string
Slurp(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

size_t
Count(const std::string &text, const std::string &needle)
{
   size_t n = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      n++;
   }
   return n;
}

TEST(MKSPluginRoad, TheConsolesPluginSeesTheScreenAndItsTimersInputReachesTheVM)
{
   char tmpl[] = "/tmp/plugroadXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   std::string dir = tmpl, lib = dir + "/lib";
   ASSERT_EQ(0, mkdir(lib.c_str(), 0755));
   ASSERT_EQ(0, mkdir((lib + "/mksPlugins").c_str(), 0755));
   ASSERT_EQ(0, system(("cp " TESTPLUG_DIR "/testplug.so " + lib + "/mksPlugins/ && chmod 0644 " +
                        lib + "/mksPlugins/testplug.so").c_str()));
   std::string spec = "testplug,out=" + dir + "/plug.ppm,keys=2,thread=1,pointer=100:50";
   std::string cmd = std::string("timeout 150 ") + MKS_PARENT + " " + REMOTEMKS + " " +
                     KYRN_STANDIN + " " + dir + " xconsole --set mks.plugin.enable=TRUE" +
                     " --set libdir=" + lib + " --set mks.plugin.0=" + spec + " 2>&1";
   std::string out = oracle::Shell(cmd + "; echo \"exit $?\"");
   size_t at = out.rfind("exit ");
   EXPECT_EQ(0, at == std::string::npos ? -1 : atoi(out.c_str() + at + 5)) << out;

   std::string log = Slurp(dir + "/remotemks.log"), events = Slurp(dir + "/vnc-events.log");
   EXPECT_NE(std::string::npos, log.find("MKSPLUGINBE " + spec + ": running.")) << log;
   EXPECT_NE(std::string::npos, log.find("MKSPLUGIN: dropping key event from unknown thread."))
      << log;
   // Two timer runs, each a press and a release of the same key, and nothing else.
   EXPECT_EQ(2u, Count(events, "scancode down code 0x1e\n")) << events;
   EXPECT_EQ(2u, Count(events, "scancode up code 0x1e\n")) << events;
   EXPECT_EQ(0u, Count(events, "code 0x30\n")) << events;
   // Its pointer press and release at (100, 50) on the first run, before any key.
   EXPECT_EQ(0u, events.find("absolute pointer x 100 y 50 z 0 wheel 0 buttons 0x0 flags 0x1\n"
                             "absolute pointer x 100 y 50 z 0 wheel 0 buttons 0x0 flags 0x0\n"
                             "scancode down code 0x1e\n"))
      << events;
   EXPECT_EQ("0", oracle::Shell("compare -metric AE " + dir + "/vm.ppm " + dir + "/plug.ppm null: 2>&1"))
      << out;
   EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

}  // namespace
