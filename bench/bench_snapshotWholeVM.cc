// Whole-VM operations against their shell baselines, run side by side:
//   FullClone: Snapshot_Clone of a VM whose disk is a two-link sparse chain (base and
//     the child a snapshot left) against qemu-img convert -O vmdk of the same chain
//     (speed_ratio: target >= 1.0). The chain is ZV_BENCH_CLONE_GIB virtual GiB (default
//     20) with a tenth of it written, half in each link.
//   FullCloneToFlat: the same clone into preallocated 2 GB extents against dd writing
//     as many bytes as the clone's virtual size, each followed by sync (speed_ratio:
//     target >= 0.7); the two outputs are not on the disk at the same time.
//   DeleteVM: Snapshot_DeleteVM of a VM directory holding 5,000 files against rm -rf of
//     an identical directory (time_ratio: target <= 2.0).
//
// bench-target: BM_FullClone/* speed_ratio >= 1.0 -- full clone against qemu-img convert
// bench-target: BM_FullCloneToFlat* speed_ratio >= 0.7 -- clone to flat extents against dd
// bench-target: BM_DeleteVM* time_ratio <= 2.0 -- Snapshot_DeleteVM against rm -rf
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "bench_ratio.h"
#include "diskLib.h"
#include "snapshot.h"
#include "snapshotInt.h"

namespace {

int Sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str());
}

Bool NoProgress(void *, int)
{
   return TRUE;
}

struct ChainVm {
   std::string dir;
   bool ok = false;
   ChainVm()
   {
      char tmpl[] = "/tmp/zvbenchwvmXXXXXX";
      if (mkdtemp(tmpl) == nullptr || !DiskLib_Init()) {
         return;
      }
      dir = tmpl;
      const char *env = getenv("ZV_BENCH_CLONE_GIB");
      int gib = env != NULL ? atoi(env) : 20;
      if (gib <= 0) {
         gib = 20;
      }
      std::string src = dir + "/src";
      mkdir(src.c_str(), 0700);
      std::string disk = src + "/disk.vmdk";
      if (Sh("qemu-img create -q -f vmdk '" + disk + "' " + std::to_string(gib) + "G") != 0) {
         return;
      }
      // A tenth of the disk written in 1 MiB runs spread over it, in two links.
      int runs = gib * 1024 / 10, step = 10;
      auto fill = [&](const std::string &d, int from, int to, int pattern) {
         std::string cmds;
         for (int i = from; i < to; i++) {
            cmds += " -c 'write -q -P " + std::to_string(pattern) + " " +
                    std::to_string((long)i * step) + "M 1M'";
            if ((i - from) % 200 == 199 || i == to - 1) {
               if (Sh("qemu-io -f vmdk" + cmds + " '" + d + "'") != 0) {
                  return false;
               }
               cmds.clear();
            }
         }
         return true;
      };
      if (!fill(disk, 0, runs / 2, 7)) {
         return;
      }
      FILE *f = fopen((src + "/vm.kyrn").c_str(), "w");
      fprintf(f, "config.version = \"8\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                 "scsi0:0.fileName = \"disk.vmdk\"\n");
      fclose(f);
      fclose(fopen((src + "/vm.vmsd").c_str(), "w"));
      uint32 uid = 0;
      if (!Snapshot_IsSuccess(Snapshot_Create((src + "/vm.kyrn").c_str(), NULL, NULL, "s",
                                              NULL, 0, &uid))) {
         return;
      }
      ok = fill(src + "/disk-000001.vmdk", runs / 2, runs, 9);
   }
   ~ChainVm()
   {
      if (!dir.empty()) {
         Sh("rm -rf '" + dir + "'");
      }
   }
};

ChainVm &SharedVm()
{
   static ChainVm vm;
   return vm;
}

void BM_FullClone(benchmark::State &state)
{
   ChainVm &vm = SharedVm();
   if (!vm.ok) {
      state.SkipWithError("could not build the source VM");
      return;
   }
   std::string src = vm.dir + "/src/vm.kyrn", out = vm.dir + "/out";
   std::string top = vm.dir + "/src/disk-000001.vmdk";
   RunPair(
      state,
      [&] {
         Sh("rm -rf '" + out + "'");
         mkdir(out.c_str(), 0700);
         SnapshotError e = Snapshot_Clone(src.c_str(), NULL, NULL, 0, 0, (out + "/c.kyrn").c_str(),
                                          "c", NULL, NoProgress, NULL);
         if (!Snapshot_IsSuccess(e)) {
            state.SkipWithError("clone failed");
         }
      },
      [&] {
         Sh("rm -f '" + vm.dir + "/peer.vmdk'");
         Sh("qemu-img convert -O vmdk '" + top + "' '" + vm.dir + "/peer.vmdk'");
      });
   Sh("rm -rf '" + out + "' '" + vm.dir + "/peer.vmdk'");
}
BENCHMARK(BM_FullClone)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FullCloneToFlat(benchmark::State &state)
{
   ChainVm &vm = SharedVm();
   if (!vm.ok) {
      state.SkipWithError("could not build the source VM");
      return;
   }
   std::string src = vm.dir + "/src/vm.kyrn", out = vm.dir + "/out";
   std::string peer = vm.dir + "/peer.raw";
   const char *env = getenv("ZV_BENCH_CLONE_GIB");
   int gib = env != NULL && atoi(env) > 0 ? atoi(env) : 20;
   // Our flat copy and dd's copy live side by side: without room for both the clone
   // fails for want of space, which says nothing about it.
   struct statvfs fs;
   if (statvfs(vm.dir.c_str(), &fs) == 0 &&
       (double)fs.f_bavail * fs.f_frsize < (2.0 * gib + 1) * (1 << 30)) {
      state.SkipWithError(("skipped: " + std::to_string(2 * gib + 1) +
                           " GiB free needed below " + vm.dir + " (ZV_BENCH_CLONE_GIB)")
                             .c_str());
      return;
   }
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      Sh("rm -rf '" + out + "'");
      mkdir(out.c_str(), 0700);
      SnapshotCloneParams flat = {{FALSE, FALSE}, 0, 1};
      auto t0 = Clock::now();
      SnapshotError e = Snapshot_Clone(src.c_str(), NULL, NULL, 0, 0, (out + "/c.kyrn").c_str(),
                                       "c", &flat, NoProgress, NULL);
      Sh("sync");
      auto t1 = Clock::now();
      if (!Snapshot_IsSuccess(e)) {
         state.SkipWithError("clone failed");
         break;
      }
      Sh("rm -rf '" + out + "'");
      auto t2 = Clock::now();
      Sh("dd if=/dev/zero of='" + peer + "' bs=1M count=" + std::to_string(gib * 1024) +
         " && sync");
      auto t3 = Clock::now();
      Sh("rm -f '" + peer + "'");
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t3 - t2).count();
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
   Sh("rm -rf '" + out + "' '" + peer + "'");
}
BENCHMARK(BM_FullCloneToFlat)->Unit(benchmark::kMillisecond)->Iterations(1);

void MakeManyFiles(const std::string &dir)
{
   mkdir(dir.c_str(), 0700);
   FILE *f = fopen((dir + "/vm.kyrn").c_str(), "w");
   fprintf(f, "config.version = \"8\"\n");
   fclose(f);
   fclose(fopen((dir + "/vm.vmsd").c_str(), "w"));
   for (int i = 0; i < 5000; i++) {
      std::string n = dir + "/zorvik-" + std::to_string(i) + ".log";
      FILE *g = fopen(n.c_str(), "w");
      if (g != NULL) {
         fputs("log line\n", g);
         fclose(g);
      }
   }
}

void BM_DeleteVM(benchmark::State &state)
{
   char tmpl[] = "/tmp/zvbenchdelXXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      state.SkipWithError("no temporary directory");
      return;
   }
   std::string root = tmpl, a = root + "/a", b = root + "/b";
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      state.PauseTiming();
      MakeManyFiles(a);
      MakeManyFiles(b);
      state.ResumeTiming();
      auto t0 = Clock::now();
      char *parent = NULL;
      Snapshot_DeleteVM((a + "/vm.kyrn").c_str(), FALSE, NULL, NULL, &parent);
      free(parent);
      auto t1 = Clock::now();
      Sh("rm -rf '" + b + "'");
      auto t2 = Clock::now();
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
   Sh("rm -rf '" + root + "'");
}
BENCHMARK(BM_DeleteVM)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
