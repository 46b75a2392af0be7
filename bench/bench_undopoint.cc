// Legacy undo points and the disk modification check against their baselines:
//   Commit: Undopoint_Delete of a VM whose undoable disk's redo log holds
//     ZV_BENCH_UNDO_MIB (default 1024) MiB of writes, against qemu-img commit of an
//     identical base and redo-log pair (time_ratio: target <= 1.0). Each round makes
//     both pairs afresh, outside the timing.
//   ModifyCheck/N: Snapshot_IsDiskModifySafe over a directory of N configurations
//     against loading each of them once as a plain dictionary (time_ratio stays flat
//     from N = 50 to N = 200 when each configuration is read once and the check is
//     linear in the count).
//
// Making the two 1 GiB pairs (2 GiB written and synced per round, outside the timing) makes five
// repetitions run past ten minutes on a loaded machine.
// bench-timeout: 1500
//
// bench-target: BM_Commit* time_ratio <= 1.0 -- Undopoint_Delete against qemu-img commit
// bench-target: BM_ModifyCheck/* time_ratio report -- modification check against loading each configuration
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_ratio.h"
#include "dictionary.h"
#include "diskLib.h"
#include "snapshotCheck.h"
#include "undopoint.h"

namespace {

using Clock = std::chrono::steady_clock;

int Sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str());
}

std::string TempDir()
{
   char tmpl[] = "/tmp/zvbenchundoXXXXXX";
   return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

void WriteText(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f != nullptr) {
      fputs(text.c_str(), f);
      fclose(f);
   }
}

// A base disk and a redo log over it holding `mib` MiB of writes, in dir.
bool MakePair(const std::string &dir, int mib)
{
   std::string base = dir + "/a.vmdk", redo = dir + "/a.vmdk.REDO";
   return Sh("qemu-img create -q -f vmdk '" + base + "' " + std::to_string(mib + 64) + "M") ==
             0 &&
          Sh("qemu-img create -q -f vmdk -F vmdk -b '" + base + "' '" + redo + "'") == 0 &&
          Sh("qemu-io -f vmdk -c 'write -P 0x5a 0 " + std::to_string(mib) + "M' '" + redo +
             "'") == 0;
}

void BM_Commit(benchmark::State &state)
{
   const char *env = getenv("ZV_BENCH_UNDO_MIB");
   int mib = env != NULL && atoi(env) > 0 ? atoi(env) : 1024;
   if (!DiskLib_Init()) {
      state.SkipWithError("disk library");
      return;
   }
   Undopoint_SetUseConfigFile(TRUE);
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      state.PauseTiming();
      std::string ours = TempDir(), base = TempDir();
      bool ok = !ours.empty() && !base.empty() && MakePair(ours, mib) && MakePair(base, mib);
      WriteText(ours + "/vm.kyrn", "config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
                                   "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.vmdk\"\n"
                                   "scsi0:0.mode = \"undoable\"\n");
      Undopoint *u = ok ? Undopoint_Create((ours + "/vm.kyrn").c_str(), NULL) : NULL;
      Sh("sync");
      state.ResumeTiming();
      if (u == NULL) {
         state.SkipWithError("set-up failed");
         break;
      }
      auto t0 = Clock::now();
      Bool committed = Undopoint_Delete(u, 1, [](void *, int) {}, NULL);
      auto t1 = Clock::now();
      int rc = Sh("qemu-img commit -q -f vmdk '" + base + "/a.vmdk.REDO'");
      auto t2 = Clock::now();
      Undopoint_Free(u);
      state.PauseTiming();
      Sh("rm -rf '" + ours + "' '" + base + "'");
      state.ResumeTiming();
      if (!committed || rc != 0) {
         state.SkipWithError("commit failed");
         break;
      }
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
}
BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ModifyCheck(benchmark::State &state)
{
   int n = (int)state.range(0);
   std::string dir = TempDir();
   if (dir.empty() || !DiskLib_Init() ||
       Sh("qemu-img create -q -f vmdk '" + dir + "/disk.vmdk' 1M") != 0) {
      state.SkipWithError("set-up failed");
      return;
   }
   for (int i = 0; i < n; i++) {
      std::string name = dir + "/vm" + std::to_string(i);
      Sh("qemu-img create -q -f vmdk '" + name + ".vmdk' 1M");
      WriteText(name + ".kyrn", "config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
                                "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"vm" +
                                   std::to_string(i) + ".vmdk\"\n");
      WriteText(name + ".vmsd", "");
   }
   std::string disk = dir + "/disk.vmdk";
   RunPair(
      state, [&] { benchmark::DoNotOptimize(Snapshot_IsDiskModifySafe(disk.c_str())); },
      [&] {
         for (int i = 0; i < n; i++) {
            Dictionary *d = Dictionary_Create();
            Dictionary_Load(d, (dir + "/vm" + std::to_string(i) + ".kyrn").c_str(), 0);
            Dictionary_Free(d);
         }
      });
   state.counters["per_config_us"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate |
                               benchmark::Counter::kInvert);
   Sh("rm -rf '" + dir + "'");
}
BENCHMARK(BM_ModifyCheck)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
