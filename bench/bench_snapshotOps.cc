// Snapshot operations against baselines measured in the same run:
//  - take and revert of a VM with a 200 GiB sparse disk against the same VM with a 1 GiB
//    disk (the work must not grow with the disk's size: time_ratio near 1);
//  - the disk tree of 100 snapshots with 4 disks each against one of 10 snapshots, per
//    node (node_time_ratio near 1), with the number of opens per file;
//  - consolidating a chain of 10 written links (Snapshot_Consolidate) against
//    `qemu-img commit` of an identical chain (time_ratio at most 1). The amount written
//    per link is the benchmark argument in MiB.
//
// bench-target: BM_TakeRevertBySize* time_ratio <= 1.2 -- take and revert, 200 GiB disk against 1 GiB
// bench-target: BM_DiskTreePerNode* node_time_ratio <= 1.2 -- disk tree per node, 100 snapshots against 10
// bench-target: BM_ConsolidateChain/* time_ratio <= 1.0 -- consolidation against qemu-img commit
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "diskLib.h"
#include "snapshotInt.h"

namespace {

using Clock = std::chrono::steady_clock;

int Sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str());
}

std::string NewDir()
{
   char tmpl[] = "/tmp/zvbenchsnapXXXXXX";
   return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

// A VM with `disks` sparse disks of `size`.
std::string MakeVm(const std::string &dir, int disks, const std::string &size)
{
   std::string cfg = "config.version = \"8\"\nscsi0.present = \"TRUE\"\n";
   for (int i = 0; i < disks; i++) {
      std::string f = "d" + std::to_string(i) + ".vmdk";
      Sh("qemu-img create -q -f vmdk " + dir + "/" + f + " " + size);
      cfg += "scsi0:" + std::to_string(i) + ".present = \"TRUE\"\nscsi0:" + std::to_string(i) +
             ".fileName = \"" + f + "\"\n";
   }
   FILE *f = fopen((dir + "/vm.kyrn").c_str(), "w");
   fputs(cfg.c_str(), f);
   fclose(f);
   return dir + "/vm.kyrn";
}

double TakeAndRevert(const std::string &cfg)
{
   auto t0 = Clock::now();
   uint32 uid = 0;
   int32 type;
   Snapshot_Create(cfg.c_str(), NULL, NULL, "b", NULL, 0, &uid);
   Snapshot_Revert(cfg.c_str(), NULL, NULL, uid, &type);
   Snapshot_Delete(cfg.c_str(), NULL, NULL, &uid, 1, FALSE, FALSE);
   return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_TakeRevertBySize(benchmark::State &state)
{
   DiskLib_Init();
   std::string big = NewDir(), small = NewDir();
   std::string bigCfg = MakeVm(big, 1, "200G"), smallCfg = MakeVm(small, 1, "1G");
   double tBig = 0, tSmall = 0;
   for (auto _ : state) {
      tBig += TakeAndRevert(bigCfg);
      tSmall += TakeAndRevert(smallCfg);
   }
   state.counters["time_ratio"] = tBig / tSmall;
   Sh("rm -rf " + big + " " + small);
}
BENCHMARK(BM_TakeRevertBySize)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DiskTreePerNode(benchmark::State &state)
{
   DiskLib_Init();
   std::string many = NewDir(), few = NewDir();
   std::string manyCfg = MakeVm(many, 4, "64M"), fewCfg = MakeVm(few, 4, "64M");
   uint32 uid;
   for (int i = 0; i < 100; i++) {
      Snapshot_Create(manyCfg.c_str(), NULL, NULL, "s", NULL, 0, &uid);
      if (i < 10) {
         Snapshot_Create(fewCfg.c_str(), NULL, NULL, "s", NULL, 0, &uid);
      }
   }
   SnapshotConfigInfo *a = nullptr, *b = nullptr;
   SnapshotConfigInfoLoad(manyCfg.c_str(), NULL, NULL, SNAPSHOT_LOCK_SHARED, &a);
   SnapshotConfigInfoLoad(fewCfg.c_str(), NULL, NULL, SNAPSHOT_LOCK_SHARED, &b);
   double tMany = 0, tFew = 0;
   uint64 opens = 0, builds = 0;
   for (auto _ : state) {
      SnapshotDiskTreeNode *root = nullptr;
      uint64 o0 = snapshotDiskTreeOpens;
      auto t0 = Clock::now();
      SnapshotDiskTreeBuildDefault(a, &root);
      auto t1 = Clock::now();
      opens += snapshotDiskTreeOpens - o0;
      builds++;
      SnapshotDiskTreeFree(root);
      auto t2 = Clock::now();
      SnapshotDiskTreeBuildDefault(b, &root);
      auto t3 = Clock::now();
      SnapshotDiskTreeFree(root);
      tMany += std::chrono::duration<double>(t1 - t0).count() / (101.0 * 4);
      tFew += std::chrono::duration<double>(t3 - t2).count() / (11.0 * 4);
   }
   state.counters["node_time_ratio"] = tMany / tFew;
   state.counters["opens_per_file"] = (double)opens / (double)builds / (101.0 * 4);
   SnapshotConfigInfoFree(a);
   SnapshotConfigInfoFree(b);
   Sh("rm -rf " + many + " " + few);
}
BENCHMARK(BM_DiskTreePerNode)->Unit(benchmark::kMillisecond)->Iterations(10);

// A chain of 10 links above a base, each written with `mb` MiB of its own.
bool QemuChain(const std::string &dir, int mb)
{
   std::string prev = dir + "/q0.vmdk";
   if (Sh("qemu-img create -q -f vmdk " + prev + " 4G") != 0) {
      return false;
   }
   for (int i = 1; i <= 10; i++) {
      std::string next = dir + "/q" + std::to_string(i) + ".vmdk";
      if (Sh("qemu-img create -q -f vmdk -b " + prev + " -F vmdk " + next) != 0 ||
          Sh("qemu-io -f vmdk -c 'write -P " + std::to_string(i) + " " +
             std::to_string((i - 1) * mb) + "M " + std::to_string(mb) + "M' " + next) != 0) {
         return false;
      }
      prev = next;
   }
   return true;
}

bool OurChain(const std::string &dir, int mb, std::string *cfg)
{
   *cfg = MakeVm(dir, 1, "4G");
   std::vector<uint32> uids;
   for (int i = 1; i <= 10; i++) {
      uint32 uid;
      if (!Snapshot_IsSuccess(Snapshot_Create(cfg->c_str(), NULL, NULL, "s", NULL, 0, &uid))) {
         return false;
      }
      uids.push_back(uid);
      std::string cur = dir + "/d0-" + std::string(6 - std::to_string(i).size(), '0') +
                        std::to_string(i) + ".vmdk";
      if (Sh("qemu-io -f vmdk -c 'write -P " + std::to_string(i) + " " +
             std::to_string((i - 1) * mb) + "M " + std::to_string(mb) + "M' " + cur) != 0) {
         return false;
      }
   }
   return Snapshot_IsSuccess(Snapshot_Delete(cfg->c_str(), NULL, NULL, uids.data(),
                                             (int32)uids.size(), FALSE, FALSE));
}

void BM_ConsolidateChain(benchmark::State &state)
{
   DiskLib_Init();
   int mb = (int)state.range(0);
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      state.PauseTiming();
      std::string a = NewDir(), b = NewDir(), cfg;
      bool ok = OurChain(a, mb, &cfg) && QemuChain(b, mb);
      state.ResumeTiming();
      if (!ok) {
         state.SkipWithError("could not build the chains");
         break;
      }
      auto t0 = Clock::now();
      SnapshotError e = Snapshot_Consolidate(cfg.c_str(), NULL, NULL, NULL, NULL);
      auto t1 = Clock::now();
      if (!Snapshot_IsSuccess(e)) {
         state.SkipWithError("consolidation failed");
         break;
      }
      Sh("qemu-img commit -q -f vmdk -b " + b + "/q0.vmdk " + b + "/q10.vmdk");
      auto t2 = Clock::now();
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
      state.PauseTiming();
      Sh("rm -rf " + a + " " + b);
      state.ResumeTiming();
   }
   state.counters["time_ratio"] = tOurs / tBase;
}
BENCHMARK(BM_ConsolidateChain)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
