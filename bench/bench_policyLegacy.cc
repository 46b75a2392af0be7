// The multiple-snapshot upgrade of a first-format VM against moving its files by hand:
//   Upgrade/MiB: PolicyLegacyUpgradeToMSNAP of a VM whose undoable disk's redo log holds
//     MiB of writes, against `mv` of an identical redo log to its new name plus one
//     .vmsd write (time_ratio: target <= 1.2). The upgrade copies no disk data, so its
//     time does not grow with the redo log. Each round makes both VMs afresh, outside
//     the timing.
//
// bench-target: BM_Upgrade/* time_ratio <= 1.2 -- legacy upgrade against mv and a .vmsd write
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_ratio.h"
#include "diskLib.h"
#include "policyLegacy.h"

namespace {

using Clock = std::chrono::steady_clock;

int
Sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str());
}

std::string
TempDir()
{
   char tmpl[] = "/tmp/zvbenchlegacyXXXXXX";
   return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

void
WriteText(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f != nullptr) {
      fputs(text.c_str(), f);
      fclose(f);
   }
}

// A first-format VM with an undo point: base disk, a redo log of `mib` MiB, backup.
bool
MakeVM(const std::string &dir, int mib)
{
   std::string base = dir + "/a.vmdk", redo = dir + "/a.vmdk.REDO_b1";
   std::string cfg = "config.version = \"6\"\nscsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.vmdk\"\n"
                     "scsi0:0.mode = \"undoable\"\n";
   WriteText(dir + "/vm.kyrn", cfg + "scsi0:0.redo = \"a.vmdk.REDO_b1\"\n");
   WriteText(dir + "/vm.kyrn.sav", cfg);
   return Sh("qemu-img create -q -f vmdk '" + base + "' " + std::to_string(mib + 64) + "M") ==
             0 &&
          Sh("qemu-img create -q -f vmdk -F vmdk -b '" + base + "' '" + redo + "'") == 0 &&
          Sh("qemu-io -f vmdk -c 'write -P 0x5a 0 " + std::to_string(mib) + "M' '" + redo +
             "'") == 0;
}

void
BM_Upgrade(benchmark::State &state)
{
   int mib = (int)state.range(0);
   if (!DiskLib_Init()) {
      state.SkipWithError("disk library");
      return;
   }
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      state.PauseTiming();
      std::string ours = TempDir(), base = TempDir();
      bool ok = !ours.empty() && !base.empty() && MakeVM(ours, mib) && MakeVM(base, mib);
      Sh("sync");
      state.ResumeTiming();
      if (!ok) {
         // A half-made pair holds up to two disks of the run's size.
         Sh("rm -rf '" + ours + "' '" + base + "'");
         state.SkipWithError("set-up failed");
         break;
      }
      int32 uid = -1;
      auto t0 = Clock::now();
      PolicyError e = PolicyLegacyUpgradeToMSNAP((ours + "/vm.kyrn").c_str(), NULL, &uid);
      auto t1 = Clock::now();
      int rc = Sh("mv '" + base + "/a.vmdk.REDO_b1' '" + base + "/a-REDO_b1.vmdk'");
      WriteText(base + "/vm.vmsd", ".encoding = \"UTF-8\"\nsnapshot.lastUID = \"1\"\n");
      auto t2 = Clock::now();
      state.PauseTiming();
      Sh("rm -rf '" + ours + "' '" + base + "'");
      state.ResumeTiming();
      if (e != 0 || uid == -1 || rc != 0) {
         state.SkipWithError("upgrade failed");
         break;
      }
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
   state.counters["ours_ms"] = tOurs * 1000 / state.iterations();
}
BENCHMARK(BM_Upgrade)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)
   ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
