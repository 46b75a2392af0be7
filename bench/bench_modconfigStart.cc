// zorvik-modconfig's start-up with nothing to do (every selected module in place, so it
// exits with 0 and opens no window) against a minimal gtkmm program that only opens its
// display, both started once per iteration on the same Xvfb. The minimal program is
// this benchmark's own binary started with --minimal-gtk. Most of the tool's time is
// the module library's start, which reads the whole of /proc/kallsyms.
// bench-target: BM_StartWithNothingMissing* time_ratio <= 2.0 -- start-up against a minimal gtkmm program
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtkmm/main.h>

#include "../tests/support/xvfb.h"
#include "benchRunQuiet.h"
#include "bench_ratio.h"

namespace {

std::string self;

void
Write(const std::string &path, const std::string &text)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f << text;
}

void
Run(const std::vector<std::string> &words)
{
   if (RunQuiet(words) != 0) {
      abort();
   }
}

void
BM_StartWithNothingMissing(benchmark::State &state)
{
   static XvfbServer xvfb;
   if (xvfb.Display().empty() && !xvfb.Start("640x480x24", {"-noreset"})) {
      state.SkipWithError("Xvfb did not start");
      return;
   }
   char tmpl[] = "/tmp/bench_modconfigXXXXXX";
   std::string root = mkdtemp(tmpl);
   for (const char *d : {"/home/.zorvik", "/tmp", "/bin", "/init.d", "/libdir/modules"}) {
      std::string cmd = "mkdir -p '" + root + d + "'";
      if (system(cmd.c_str()) != 0) {
         abort();
      }
   }
   // One module, not chosen at installation: nothing is missing, nothing on the system
   // is looked at for it.
   Write(root + "/home/.zorvik/config",
         "libdir = \"" + root + "/libdir\"\nbindir = \"" + root + "/bin\"\n"
         "initscriptdir = \"" + root + "/init.d\"\nzsock = \"no\"\n");
   Write(root + "/libdir/modules/modules.xml",
         "<modules><module name=\"zsock\" required=\"false\" key=\"zsock\" "
         "description=\"Sockets\"/></modules>");
   setenv("HOME", (root + "/home").c_str(), 1);
   setenv("TMPDIR", (root + "/tmp").c_str(), 1);
   setenv("ZORVIK_INSTALLER", (root + "/bin").c_str(), 1);
   setenv("DISPLAY", xvfb.Display().c_str(), 1);

   std::string dir = self.substr(0, self.rfind('/'));
   std::string prog = dir + "/../apps/modconfig/zorvik-modconfig";
   std::vector<std::string> tool = {prog, "--launcher", "/opt/l", "--icon", "zv",
                                    "--appname", "Zorvik"};
   RunPair(state, [&] { Run(tool); }, [&] { Run({self, "--minimal-gtk"}); });
   std::string cmd = "rm -rf '" + root + "'";
   (void)!system(cmd.c_str());
}
// Real time: the parent only forks and waits, so its CPU time would never reach the
// minimum and every repetition would run a hundred start-ups.
BENCHMARK(BM_StartWithNothingMissing)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

} // namespace

int
main(int argc, char **argv)
{
   if (argc == 2 && strcmp(argv[1], "--minimal-gtk") == 0) {
      Gtk::Main kit(argc, argv, true);
      return 0;
   }
   char path[PATH_MAX];
   ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
   if (n <= 0) {
      return 1;
   }
   self.assign(path, n);
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
