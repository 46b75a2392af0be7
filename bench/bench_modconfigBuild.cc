// The module tool's installation as root through its build page, against
// ModConf_BuildModule of the same module without the GUI, in this process. Both use the
// stand-in module tools and init scripts of tests/support/modconfig in one private root,
// reset to "nothing installed" before each, on an Xvfb of the benchmark's own.
//
// BM_BuildThroughThePage: the whole program (the tests' build of it): start-up, the
// requirement checks, the services stopped, zci compiled in a step process of its own,
// the services started, exit 0.
// BM_BuildPageAlone: the build page alone, in this process (its steps in children that
// run this binary in the tool's task mode, as the tool runs its own): what the page adds
// to the build is the two service steps and a process start for each step.
// bench-target: BM_BuildThroughThePage* time_ratio <= 1.2 -- the whole tool as root through its build page against ModConf_BuildModule
// bench-target: BM_BuildPageAlone* time_ratio report -- the build page alone, in this process, against ModConf_BuildModule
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

#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include "../tests/support/xvfb.h"
#include "benchRunQuiet.h"
#include "build.h"
#include "buildTask.h"
#include "module.h"
#include "startup.h"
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

// The private root, the library started on it, and what both figures need.
struct Fixture {
   std::string root, misc, gccPath, headers;
   std::vector<std::string> tool;
   modconfig::ModuleList modules;

   void Reset() const
   {
      Sh("rm -rf '" + misc + "' '" + root + "/installer/register'");
      Write(root + "/proc/modules", "");
   }
};

Fixture *gFixture;
XvfbServer gXvfb;

// Made once for both figures; null (the reason given to state) where it cannot be.
Fixture *
Prepare(benchmark::State &state)
{
   static const char *failed = nullptr;
   if (gFixture != nullptr || failed != nullptr) {
      if (failed != nullptr) {
         state.SkipWithError(failed);
      }
      return gFixture;
   }
   auto fail = [&](const char *why) -> Fixture * {
      failed = why;
      state.SkipWithError(why);
      return nullptr;
   };
   if (geteuid() != 0) {
      return fail("the build page runs only as root");
   }
   if (!gXvfb.Start("640x480x24", {"-noreset"})) {
      return fail("Xvfb did not start");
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
   for (const char *t : {"insmod", "rmmod", "modinfo", "depmod"}) {
      Sh("ln -s '" + standins + "/" + t + "' '" + root + "/bin/" + t + "'");
   }
   Sh("cp '" + standins + "/zorvik-installer' '" + root + "/installer/'");
   Sh("cp '" + standins + "/initscript' '" + root + "/init.d/zorvik'");
   FILE *p = popen("gcc -dumpfullversion", "r");
   char version[64] = {};
   if (p == NULL || fgets(version, sizeof version, p) == NULL) {
      return fail("no gcc");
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
   setenv("DISPLAY", gXvfb.Display().c_str(), 1);
   unsetenv("CC");
   ModConfSetTestRoot(root.c_str());
   Preference_IDontWantPoll();
   Preference_Init();
   if (!InstallerDB_Init() || !ModConf_Init()) {
      return fail("the module library did not start");
   }
   // The tool's own start and end make and remove a build directory below its
   // temporary directory: not the one this process's library state uses.
   Sh("mkdir -p '" + root + "/tool-tmp'");
   setenv("TMPDIR", (root + "/tool-tmp").c_str(), 1);
   auto *f = new Fixture;
   f->root = root;
   char *gcc = ModConf_FindGcc();
   f->gccPath = gcc != NULL ? gcc : "";
   free(gcc);
   f->headers = top + "/include";
   f->misc = root + "/lib/modules/" + u.release + "/misc";
   f->tool = {prog, "--launcher", "/opt/l", "--icon", "zv", "--appname", "Zorvik"};
   if (!modconfig::LoadModuleList(f->modules, root + "/libdir/modules/modules.xml")) {
      delete f;
      return fail("the module list did not load");
   }
   gFixture = f;
   return f;
}

void
BuildAlone(const Fixture &f)
{
   f.Reset();
   modConfState.zciBuilt = FALSE;
   if (!ModConf_BuildModule("zci", f.gccPath.c_str(), f.headers.c_str())) {
      abort();
   }
}

void
BM_BuildThroughThePage(benchmark::State &state)
{
   Fixture *f = Prepare(state);
   if (f == nullptr) {
      return;
   }
   RunPair(state,
           [&] {
              f->Reset();
              if (RunQuiet(f->tool) != 0) {
                 abort();
              }
           },
           [&] { BuildAlone(*f); });
}
BENCHMARK(BM_BuildThroughThePage)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void
BM_BuildPageAlone(benchmark::State &state)
{
   Fixture *f = Prepare(state);
   if (f == nullptr) {
      return;
   }
   static Gtk::Main *kit = [] {
      static int argc = 1;
      static char name[] = "bench_modconfigBuild";
      static char *args[] = {name, nullptr};
      static char **argv = args;
      auto *k = new Gtk::Main(argc, argv);
      modconfig::InitIcons("zv");
      return k;
   }();
   (void)kit;
   Gtk::Window parent;
   RunPair(state,
           [&] {
              f->Reset();
              modconfig::Build page(parent, f->modules, f->gccPath, f->headers);
              if (page.Run() != Gtk::RESPONSE_YES) {
                 abort();
              }
           },
           [&] { BuildAlone(*f); });
}
BENCHMARK(BM_BuildPageAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

} // namespace

int
main(int argc, char **argv)
{
   // A step of the page run in-process: this binary in the tool's task mode.
   if (argc >= 2 && strcmp(argv[1], modconfig::kTaskModeOption) == 0) {
      return modconfig::RunTaskMode(argc, argv);
   }
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   if (gFixture != nullptr) {
      ModConf_Exit();
      InstallerDB_Exit();
      Preference_Exit();
      ModConfSetTestRoot(NULL);
      Sh("rm -rf '" + gFixture->root + "'");
   }
   return 0;
}
