// The module tool's whole installation as root through its build page (the tests'
// build of the program on an Xvfb of the benchmark's own: start-up, the checks, the
// services stopped, zci compiled in a step process of its own, the services started,
// exit 0) against ModConf_BuildModule of the same module without the GUI, in this
// process. Both use the stand-in module tools and init scripts of tests/support/modconfig
// in one private root, reset to "nothing installed" before each.
// bench-target: BM_BuildThroughThePage time_ratio <= 1.2 -- the build page against ModConf_BuildModule
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/xvfb.h"
#include "benchRunQuiet.h"
#include "bench_ratio.h"
#include "installerdb.h"
#include "log.h"
#include "modconf.h"
#include "modconfInt.h"
#include "preference.h"

namespace {

void
Write(const std::string &path, const std::string &text)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f << text;
}

void
Sh(const std::string &cmd)
{
   if (system(cmd.c_str()) != 0) {
      abort();
   }
}

void
BM_BuildThroughThePage(benchmark::State &state)
{
   if (geteuid() != 0) {
      state.SkipWithError("the build page runs only as root");
      return;
   }
   static XvfbServer xvfb;
   if (xvfb.Display().empty() && !xvfb.Start("640x480x24", {"-noreset"})) {
      state.SkipWithError("Xvfb did not start");
      return;
   }
   Log_RegisterCallbacks([](const char *, va_list) {}, [](const char *, va_list) {});
   char self[PATH_MAX];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   if (n <= 0) {
      abort();
   }
   self[n] = '\0';
   std::string prog = std::string(self);
   prog = prog.substr(0, prog.rfind('/')) + "/../apps/modconfig/zorvik-modconfig-seam";

   char tmpl[] = "/tmp/bench_modconfigBuildXXXXXX";
   std::string root = mkdtemp(tmpl);
   struct utsname u;
   uname(&u);
   std::string standins = std::string(ZV_SOURCE_DIR) + "/tests/support/modconfig";
   std::string top = root + "/lib/modules/" + u.release + "/build";
   Sh("mkdir -p '" + root + "'/home/.zorvik '" + root + "'/tmp '" + root + "'/bin '" + root +
      "'/installer '" + root + "'/init.d '" + root + "'/proc '" + root +
      "'/libdir/modules/source '" + root + "'/stage/zci-only '" + top + "/include/linux'");
   for (const char *s : {"insmod", "rmmod", "modinfo", "depmod"}) {
      Sh("ln -s '" + standins + "/" + s + "' '" + root + "/bin/" + s + "'");
   }
   Sh("cp '" + standins + "/zorvik-installer' '" + root + "/installer/'");
   Sh("cp '" + standins + "/initscript' '" + root + "/init.d/zorvik'");
   FILE *p = popen("gcc -dumpfullversion", "r");
   char version[64] = {};
   if (p == NULL || fgets(version, sizeof version, p) == NULL) {
      state.SkipWithError("no gcc");
      return;
   }
   pclose(p);
   version[strcspn(version, "\n")] = '\0';
   Write(root + "/proc/version", std::string("Linux version ") + u.release +
                                    " (b@h) (gcc version " + version + ") #1 SMP\n");
   Write(root + "/proc/kallsyms", "ffffffff810a0000 T printk\n");
   Write(top + "/include/linux/version.h", "#define LINUX_VERSION_CODE 132626\n");
   Write(top + "/include/linux/utsrelease.h",
         std::string("#define UTS_RELEASE \"") + u.release + "\"\n");
   Write(top + "/include/linux/autoconf.h", "#define CONFIG_SMP 1\n");
   Write(top + "/Makefile", "all:\n");
   Write(top + "/.config", "CONFIG_SMP=y\n");
   Write(root + "/home/.zorvik/config", "libdir = \"" + root + "/libdir\"\nbindir = \"" + root +
                                           "/bin\"\ninitscriptdir = \"" + root + "/init.d\"\n");
   Write(root + "/libdir/modules/modules.xml",
         "<modules><module name=\"zci\" required=\"true\" description=\"C\"/></modules>");
   Write(root + "/stage/zci-only/Makefile",
         "auto-build:\n\t$(CC) -O2 -c -o ../zci.o zci.c\n"
         "\techo '0x00000001 zci_send zci EXPORT_SYMBOL' > Module.symvers\n");
   Write(root + "/stage/zci-only/zci.c",
         "#include <string.h>\nint zci_send(char *b, int n) { memset(b, 0, n); return n; }\n");
   Sh("tar -C '" + root + "/stage' -cf '" + root + "/libdir/modules/source/zci.tar' zci-only");

   char *path = getenv("PATH");
   setenv("PATH", (root + "/bin:" + (path != NULL ? path : "/usr/bin:/bin")).c_str(), 1);
   setenv("HOME", (root + "/home").c_str(), 1);
   setenv("TMPDIR", (root + "/tmp").c_str(), 1);
   setenv("ZORVIK_INSTALLER", (root + "/installer").c_str(), 1);
   setenv("ZV_STANDIN_ROOT", root.c_str(), 1);
   setenv("DISPLAY", xvfb.Display().c_str(), 1);
   unsetenv("CC");
   ModConfSetTestRoot(root.c_str());
   Preference_IDontWantPoll();
   Preference_Init();
   if (!InstallerDB_Init() || !ModConf_Init()) {
      state.SkipWithError("the module library did not start");
      return;
   }
   // The tool's own start and end make and remove a build directory below its
   // temporary directory: not the one this process's library state uses.
   Sh("mkdir -p '" + root + "/tool-tmp'");
   setenv("TMPDIR", (root + "/tool-tmp").c_str(), 1);
   char *gcc = ModConf_FindGcc();
   std::string gccPath = gcc != NULL ? gcc : "";
   free(gcc);
   std::string headers = top + "/include";
   std::string misc = root + "/lib/modules/" + u.release + "/misc";
   auto reset = [&] {
      Sh("rm -rf '" + misc + "' '" + root + "/installer/register'");
      Write(root + "/proc/modules", "");
   };
   std::vector<std::string> tool = {prog, "--launcher", "/opt/l", "--icon", "zv",
                                    "--appname", "Zorvik"};
   RunPair(state,
           [&] {
              reset();
              if (RunQuiet(tool) != 0) {
                 abort();
              }
           },
           [&] {
              reset();
              modConfState.zciBuilt = FALSE;
              if (!ModConf_BuildModule("zci", gccPath.c_str(), headers.c_str())) {
                 abort();
              }
           });
   ModConf_Exit();
   InstallerDB_Exit();
   Preference_Exit();
   ModConfSetTestRoot(NULL);
   Sh("rm -rf '" + root + "'");
}
BENCHMARK(BM_BuildThroughThePage)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
