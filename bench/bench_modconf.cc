// The kernel-module library against the tools it stands beside, in the same run:
// reading a 1,000-module list file against "xmllint --noout" on the same file,
// building the fixture module through ModConf_BuildModule against the same tar and make
// run from a shell script, and Grep_File on a 200,000-line file against "grep -F".
// The programs are started once per iteration, so their figures include their start;
// the minimum times are real time, as the work is in the programs, not in this process.
//
// bench-target: BM_BuildModule* time_ratio <= 1.2 -- ModConf_BuildModule against tar and make
// bench-target: BM_ReadModuleList* time_ratio <= 1.2 -- module list against xmllint
// bench-target: BM_GrepFile* speed_ratio >= 0.5 -- Grep_File against grep -F
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench_ratio.h"
#include "installerdb.h"
#include "log.h"
#include "modconfInt.h"
#include "preference.h"

namespace {

std::string
Scratch()
{
   static std::string *dir = [] {
      char tmpl[] = "/tmp/bench_modconfXXXXXX";
      std::string *d = new std::string(mkdtemp(tmpl));
      atexit([] { (void)!system(("rm -rf '" + *dir + "'").c_str()); });
      return d;
   }();
   return *dir;
}

void
Write(const std::string &path, const std::string &text)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f << text;
}

void
Run(const std::string &cmd)
{
   if (system(cmd.c_str()) != 0) {
      abort();
   }
}

void
BM_ReadModuleList(benchmark::State &state)
{
   Log_RegisterCallbacks([](const char *, va_list) {}, [](const char *, va_list) {});
   std::string path = Scratch() + "/modules.xml";
   std::string xml = "<?xml version=\"1.0\"?>\n<modules>\n";
   for (int i = 0; i < 1000; i++) {
      xml += "  <module name=\"module" + std::to_string(i) + "\" required=\"" +
             (i % 2 ? "true" : "false") + "\" key=\"key" + std::to_string(i) +
             "\" description=\"The kernel module number " + std::to_string(i) + "\"/>\n";
   }
   xml += "</modules>\n";
   Write(path, xml);
   std::string cmd = "xmllint --noout '" + path + "'";
   RunPair(state,
           [&] {
              GList *l = ModConf_ReadModuleList(path.c_str());
              if (g_list_length(l) != 1000) {
                 abort();
              }
              ModConf_FreeModuleList(l);
           },
           [&] { Run(cmd); });
}
BENCHMARK(BM_ReadModuleList)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void
BM_GrepFile(benchmark::State &state)
{
   std::string path = Scratch() + "/kallsyms";
   std::string text;
   for (int i = 0; i < 200000; i++) {
      char line[96];
      snprintf(line, sizeof line, "ffffffff%08x T %s_symbol_%d\n", i * 16,
               i % 100 == 0 ? "printk" : "other", i);
      text += line;
   }
   Write(path, text);
   std::string cmd = "grep -F printk '" + path + "' >/dev/null";
   RunPair(state,
           [&] {
              char **lines = Grep_File(path.c_str(), "printk", "\n");
              if (lines == NULL) {
                 abort();
              }
              Grep_FreeResult(lines);
           },
           [&] { Run(cmd); }, (double)text.size());
}
BENCHMARK(BM_GrepFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void
BM_BuildModule(benchmark::State &state)
{
   Log_RegisterCallbacks([](const char *, va_list) {}, [](const char *, va_list) {});
   std::string root = Scratch() + "/root";
   char *r = getenv("PATH");
   std::string path = root + "/bin:" + (r != NULL ? r : "/usr/bin:/bin");
   Run("mkdir -p '" + root + "'/home/.zorvik '" + root + "'/tmp '" + root + "'/bin '" + root +
       "'/installer '" + root + "'/init.d '" + root + "'/proc '" + root +
       "'/libdir/modules/source '" + root + "'/stage/zci-only '" + root + "'/lib/modules/$(uname -r)");
   // The module tools and the installer as the smallest programs that succeed: the
   // figure is the library's own cost beside tar and make, not the test stand-ins'.
   for (std::string s : {"bin/insmod", "bin/rmmod", "bin/depmod", "installer/zorvik-installer"}) {
      Write(root + "/" + s, "#!/bin/sh\nexit 0\n");
      chmod((root + "/" + s).c_str(), 0755);
   }
   Write(root + "/proc/modules", "");
   Write(root + "/proc/kallsyms", "");
   Write(root + "/home/.zorvik/config", "libdir = \"" + root + "/libdir\"\nbindir = \"" + root +
         "/bin\"\ninitscriptdir = \"" + root + "/init.d\"\n");
   Write(root + "/stage/zci-only/Makefile",
         "auto-build:\n\t$(CC) -O2 -c -o ../zci.o zci.c\n"
         "\techo '0x00000001 zci_send zci EXPORT_SYMBOL' > Module.symvers\n");
   Write(root + "/stage/zci-only/zci.c",
         "#include <string.h>\nint zci_send(char *b, int n) { memset(b, 0, n); return n; }\n");
   std::string tar = root + "/libdir/modules/source/zci.tar";
   Run("tar -C '" + root + "/stage' -cf '" + tar + "' zci-only");
   setenv("HOME", (root + "/home").c_str(), 1);
   setenv("TMPDIR", (root + "/tmp").c_str(), 1);
   setenv("ZORVIK_INSTALLER", (root + "/installer").c_str(), 1);
   setenv("ZV_STANDIN_ROOT", root.c_str(), 1);
   setenv("PATH", path.c_str(), 1);
   ModConfSetTestRoot(root.c_str());
   Preference_IDontWantPoll();
   Preference_Init();
   if (!InstallerDB_Init() || !ModConf_Init()) {
      abort();
   }
   std::string gcc = ModConfFindProgram("gcc");
   std::string script = root + "/baseline.sh";
   std::string base = root + "/base";
   Write(script, "#!/bin/sh\nset -e\nrm -rf \"$1\"\nmkdir -p \"$1\"\ntar -C \"$1\" -xopf \"$2\"\n"
         "make -C \"$1/zci-only\" auto-build SUPPORT_SMP=1 HEADER_DIR=\"$1\" CC=\"$3\" "
         "GREP=grep IS_GCC_3=no VMCCVER=\"$($3 -dumpfullversion)\" >/dev/null\n");
   std::string baseCmd = "sh '" + script + "' '" + base + "' '" + tar + "' '" + gcc + "'";
   std::string headers = root + "/tmp";
   RunPair(state,
           [&] {
              modConfState.zciBuilt = FALSE;
              if (!ModConf_BuildModule("zci", gcc.c_str(), headers.c_str())) {
                 abort();
              }
           },
           [&] { Run(baseCmd); });
   ModConf_Exit();
   InstallerDB_Exit();
   Preference_Exit();
}
BENCHMARK(BM_BuildModule)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
