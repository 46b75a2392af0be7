// The module tool's compiler row: one change of its entry to a compiler path, through to
// the validated state (the error text recomputed, which asks the compiler for its
// version anew), against the compiler run that change needs, timed alone: the same
// compiler started once with -dumpfullversion and -dumpversion, its output read. The row
// lives on an Xvfb of the benchmark's own, in a private root the module library reaches
// through its test seam (a /proc/version that names the machine's gcc).
// bench-target: BM_CompilerEntryChange* time_ratio <= 1.5 -- entry change against the compiler spawn it needs
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <glibmm/spawn.h>
#include <gtkmm/main.h>

#include "../tests/support/xvfb.h"
#include "installerdb.h"
#include "modconf.h"
#include "modconfInt.h"
#include "preference.h"
#include "requirement.h"

namespace {

void
Write(const std::string &path, const std::string &text)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f << text;
}

std::string
Output(const std::string &command)
{
   std::string out;
   Glib::spawn_command_line_sync(command, &out);
   return out;
}

void
BM_CompilerEntryChange(benchmark::State &state)
{
   static XvfbServer xvfb;
   if (xvfb.Display().empty() && !xvfb.Start("640x480x24", {"-noreset"})) {
      state.SkipWithError("Xvfb did not start");
      return;
   }
   setenv("DISPLAY", xvfb.Display().c_str(), 1);
   static int argc = 1;
   static char name[] = "bench";
   static char *args[] = {name, nullptr};
   static char **argv = args;
   static Gtk::Main kit(argc, argv, true);

   std::string gcc = Output("sh -c 'command -v gcc'");
   gcc.erase(gcc.find_last_not_of('\n') + 1);
   std::string version = Output(gcc + " -dumpfullversion");
   version.erase(version.find_last_not_of('\n') + 1);
   if (gcc.empty() || version.empty()) {
      state.SkipWithError("no gcc");
      return;
   }

   char tmpl[] = "/tmp/bench_modconfigRowsXXXXXX";
   std::string root = mkdtemp(tmpl);
   struct utsname u;
   uname(&u);
   std::string cmd = "mkdir -p '" + root + "/home/.zorvik' '" + root + "/tmp' '" + root +
                     "/proc' '" + root + "/lib/modules/" + u.release + "' '" + root +
                     "/libdir/modules'";
   if (system(cmd.c_str()) != 0) {
      abort();
   }
   Write(root + "/proc/version", std::string("Linux version ") + u.release +
                                    " (b@h) (gcc version " + version + " (Debian)) #1 SMP\n");
   Write(root + "/proc/modules", "");
   Write(root + "/proc/kallsyms", "ffffffff810a0000 T printk\n");
   Write(root + "/home/.zorvik/config", "libdir = \"" + root + "/libdir\"\nbindir = \"" +
                                           root + "\"\ninitscriptdir = \"" + root + "\"\n");
   setenv("HOME", (root + "/home").c_str(), 1);
   setenv("TMPDIR", (root + "/tmp").c_str(), 1);
   setenv("ZORVIK_INSTALLER", root.c_str(), 1);
   ModConfSetTestRoot(root.c_str());
   Preference_IDontWantPoll();
   if (!Preference_Init() || !InstallerDB_Init() || !ModConf_Init()) {
      state.SkipWithError("the module library did not start");
      return;
   }

   {
      modconfig::GCC row;
      row.WaitProbed();
      using Clock = std::chrono::steady_clock;
      double tOurs = 0, tBase = 0;
      for (auto _ : state) {
         row.SetPath("");
         row.WaitProbed();
         auto t0 = Clock::now();
         row.SetPath(gcc);
         row.WaitProbed();
         auto t1 = Clock::now();
         Output(gcc + " -dumpfullversion -dumpversion");
         auto t2 = Clock::now();
         tOurs += std::chrono::duration<double>(t1 - t0).count();
         tBase += std::chrono::duration<double>(t2 - t1).count();
         if (!row.GetError().empty()) {
            state.SkipWithError("the compiler was not accepted");
            break;
         }
      }
      state.counters["time_ratio"] = tOurs / tBase;
      state.counters["speed_ratio"] = tBase / tOurs;
   }
   ModConf_Exit();
   InstallerDB_Exit();
   Preference_Exit();
   ModConfSetTestRoot(NULL);
   cmd = "rm -rf '" + root + "'";
   (void)!system(cmd.c_str());
}
BENCHMARK(BM_CompilerEntryChange)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
