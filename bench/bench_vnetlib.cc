// The networking database against its baselines in the same run: an answer read against
// std::unordered_map::find on the same keys, a journalled change against one bare
// unbuffered write of the same lines, and the sorted rewrite of 10,000 records against
// writing the same bytes through one buffered stream.
//
// bench-target: BM_AnswerRead time_ratio <= 2 -- answer read against unordered_map::find
// bench-target: BM_JournalledChange speed_ratio >= 0.5 -- journalled change against a bare write
// bench-target: BM_Compact10000 time_ratio <= 2 -- compaction against one buffered write
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "vnlInt.h"

namespace {

std::string
Records(int n)
{
   std::string t = "VERSION=1,0\n";
   for (int i = 0; i < n; i++) {
      t += "answer VNET_" + std::to_string(i % 256) + "_FIELD_" + std::to_string(i) + " value" +
           std::to_string(i) + "\n";
   }
   return t;
}

struct TempDir {
   std::string dir;
   TempDir()
   {
      char t[] = "/tmp/bench_vnetlibXXXXXX";
      dir = mkdtemp(t);
   }
   ~TempDir() { std::string c = "rm -rf '" + dir + "'"; if (system(c.c_str())) {} }
};

void
BM_AnswerRead(benchmark::State &state)
{
   std::string text = Records(1000);
   VNLNetworkConfigurationDB *c = VNLNetCfgLoadFromBuffer(text.data(), text.size(), FALSE);
   std::vector<std::string> keys;
   std::unordered_map<std::string, std::string> base;
   for (int i = 0; i < 1000; i++) {
      keys.push_back("VNET_" + std::to_string(i % 256) + "_FIELD_" + std::to_string(i));
      base[keys.back()] = "value" + std::to_string(i);
   }
   RunPair(
      state,
      [&] {
         for (auto &k : keys) {
            const char *v;
            benchmark::DoNotOptimize(VNLNetCfgGetAnswerString(c, k.c_str(), &v));
         }
      },
      [&] {
         for (auto &k : keys) benchmark::DoNotOptimize(base.find(k));
      });
   VNLNetCfgUnload(&c, FALSE);
}
BENCHMARK(BM_AnswerRead);

void
BM_JournalledChange(benchmark::State &state)
{
   TempDir t;
   for (const char *d : {"/etc", "/etc/zorvik", "/var", "/var/log"}) mkdir((t.dir + d).c_str(), 0755);
   std::ofstream(t.dir + "/etc/zorvik/networking") << "VERSION=1,0\nanswer K v0\n";
   VNL_SetRoot(t.dir.c_str());
   if (!VNL_Load() || !VNLNetCfgLockConfig()) {
      state.SkipWithError("cannot load the database");
      return;
   }
   int fd = open((t.dir + "/base").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
   int i = 0;
   RunPair(
      state,
      [&] { VNLNetCfgSetAnswerString(NULL, "K", (i & 1) ? "v1" : "v2"); },
      [&] {
         const char *l = (i & 1) ? "remove_answer K\nanswer K v1\n" : "remove_answer K\nanswer K v2\n";
         benchmark::DoNotOptimize(write(fd, l, strlen(l)));
         i++;
      });
   close(fd);
   VNLNetCfgUnlockConfig();
   VNLNetCfgUnload(NULL, FALSE);
   VNL_Unload();
   VNL_SetRoot(NULL);
}
BENCHMARK(BM_JournalledChange);

void
BM_Compact10000(benchmark::State &state)
{
   TempDir t;
   std::string text = Records(10000);
   VNLNetworkConfigurationDB *c = VNLNetCfgLoadFromBuffer(text.data(), text.size(), FALSE);
   std::string ours = t.dir + "/ours", base = t.dir + "/base";
   NetCfgWriteDatabaseFile(c, ours.c_str(), FALSE);
   std::stringstream ss;
   ss << std::ifstream(ours).rdbuf();
   std::string bytes = ss.str();
   RunPair(
      state, [&] { NetCfgWriteDatabaseFile(c, ours.c_str(), FALSE); },
      [&] {
         FILE *f = fopen(base.c_str(), "w");
         fwrite(bytes.data(), 1, bytes.size(), f);
         fclose(f);
      },
      (double)bytes.size());
   VNLNetCfgUnload(&c, FALSE);
}
BENCHMARK(BM_Compact10000);

} // namespace

BENCHMARK_MAIN();
