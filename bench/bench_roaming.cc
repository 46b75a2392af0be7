// Roaming VMs: the state-file copy against dd with the same block size (buffered, and
// with synchronous writes against oflag=dsync), a fast-sync commit of a large master
// against one of a small master (the commit clones only the write caches), and the
// speed test's rate beside dd oflag=direct,dsync on the same directory.
//
// ZV_BENCH_ROAMING_VMEM_MB sets the size of the copied memory file (default 512: large
// enough that the copy loop, not its set-up, is what is timed, and a whole scripts/bench
// run stays within minutes; 4096 is a large guest's memory); the file is made once per
// run and shared by every case and repetition. ZV_BENCH_ROAMING_DIR is the disk-backed
// directory to work in (default /var/tmp).
//
// bench-target: BM_VmemCopy/* time_ratio <= 1.2 -- state-file copy against dd
// bench-target: BM_FastSyncLargeMaster* time_ratio <= 1.2 -- fast-sync commit of a large master against a small one
// bench-target: BM_SpeedTestRate* rate_ratio report -- speed test against dd oflag=direct,dsync
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_ratio.h"
#include "diskLib.h"
#include "snapshotRoamingInt.h"

namespace {

std::string Dir()
{
   const char *d = getenv("ZV_BENCH_ROAMING_DIR");
   return d != nullptr ? d : "/var/tmp";
}

int Sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str());
}

struct Scratch {
   Scratch()
   {
      std::string t = Dir() + "/bench_roaming.XXXXXX";
      path = mkdtemp(&t[0]) != nullptr ? t : "";
   }
   ~Scratch()
   {
      if (!path.empty()) {
         Sh("rm -rf '" + path + "'");
      }
   }
   std::string path;
};

// The memory file, made once: random bytes (nothing a file system could compress or
// skip), removed with its directory when the program ends.
struct MemoryFile {
   MemoryFile()
   {
      const char *mbEnv = getenv("ZV_BENCH_ROAMING_VMEM_MB");
      mb = mbEnv != nullptr && atol(mbEnv) > 0 ? atol(mbEnv) : 512;
      src = s.path + "/src";
      mkdir(src.c_str(), 0700);
      std::string make = "head -c " + std::to_string(mb) + "M /dev/urandom > '" + src +
                         "/vm.vmem'";
      ok = !s.path.empty() && system(make.c_str()) == 0;
   }
   Scratch s;
   long mb = 0;
   std::string src;
   bool ok = false;
};

void BM_VmemCopy(benchmark::State &state)
{
   bool sync = state.range(0) != 0;
   static MemoryFile mem;
   if (!mem.ok) {
      state.SkipWithError("cannot make the memory file");
      return;
   }
   long mb = mem.mb;
   Scratch s;
   std::string src = mem.src, dst = s.path + "/dst";
   mkdir(dst.c_str(), 0700);
   SnapshotStringList *files = nullptr;
   SnapshotListPrepend(&files, "vm.vmem");
   std::string dd = "dd if='" + src + "/vm.vmem' of='" + dst + "/dd.vmem' bs=128k" +
                    (sync ? " oflag=dsync" : "") + " conv=notrunc";
   RunPair(
      state,
      [&]() {
         RoamingVMCopyFiles(src.c_str(), dst.c_str(), files, sync ? TRUE : FALSE, nullptr);
      },
      [&]() { Sh(dd); }, (double)mb * 1024 * 1024);
   SnapshotListFree(files);
}
BENCHMARK(BM_VmemCopy)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One fast-sync commit of a session that wrote 8 MiB, on a master of the given size.
double FastSyncSeconds(const std::string &root, const std::string &size)
{
   std::string master = root + "/master", home = root + "/home";
   Sh("rm -rf '" + master + "' '" + home + "' && mkdir -p '" + master + "' '" + home + "'");
   setenv("HOME", home.c_str(), 1);
   Sh("qemu-img create -q -f vmdk '" + master + "/vm.vmdk' " + size);
   FILE *f = fopen((master + "/vm.kyrn").c_str(), "w");
   fprintf(f, "config.version = \"8\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
              "scsi0:0.fileName = \"vm.vmdk\"\nroamingVM.enabled = \"TRUE\"\n");
   fclose(f);
   RoamingVMCache *c = nullptr;
   std::string cfg = master + "/vm.kyrn";
   if (!Snapshot_IsSuccess(Snapshot_InitRoamingVMCache(cfg.c_str(), FALSE, &c)) || c == nullptr ||
       !Snapshot_IsSuccess(Snapshot_SessionShadow(c, 4, nullptr, nullptr))) {
      Snapshot_FreeRoamingVMCache(c);
      return -1;
   }
   std::string wc = std::string(c->shadowDir) + "/vm.change.vmdk";
   DiskHandle h = nullptr;
   DiskLib_Open(wc.c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr, &h);
   std::string buf(8 << 20, 'w');
   DiskLib_Write(h, 4096, buf.size() / 512, buf.data(), nullptr, nullptr);
   DiskLib_Close(h);
   auto t0 = std::chrono::steady_clock::now();
   SnapshotError e = RoamingVMCommitAndEndSession(c, nullptr, nullptr);
   auto t1 = std::chrono::steady_clock::now();
   Snapshot_FreeRoamingVMCache(c);
   return Snapshot_IsSuccess(e) ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

void BM_FastSyncLargeMaster(benchmark::State &state)
{
   DiskLib_Init();
   Scratch s;
   double big = 0, small = 0;
   for (auto _ : state) {
      double b = FastSyncSeconds(s.path, "100G"), m = FastSyncSeconds(s.path, "1G");
      if (b < 0 || m < 0) {
         state.SkipWithError("commit failed");
         return;
      }
      big += b;
      small += m;
   }
   state.counters["time_ratio"] = big / small;
}
BENCHMARK(BM_FastSyncLargeMaster)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SpeedTestRate(benchmark::State &state)
{
   Scratch s;
   std::string cfg = s.path + "/vm.kyrn";
   double ours = 0, dd = 0;
   for (auto _ : state) {
      int32 kbps = 0;
      RoamingVMSpeedTest(cfg.c_str(), 1000, 0, &kbps);
      ours += kbps;
      // dd's own figure for the same kind of writes on the same directory.
      std::string out = s.path + "/dd.out";
      auto t0 = std::chrono::steady_clock::now();
      Sh("dd if=/dev/zero of='" + s.path + "/dd.tmp' bs=64k count=256 oflag=direct,dsync");
      auto t1 = std::chrono::steady_clock::now();
      unlink((s.path + "/dd.tmp").c_str());
      dd += 256.0 * 64 / std::chrono::duration<double>(t1 - t0).count();
   }
   state.counters["ours_KBps"] = ours / state.iterations();
   state.counters["dd_KBps"] = dd / state.iterations();
   state.counters["rate_ratio"] = ours / dd;
}
BENCHMARK(BM_SpeedTestRate)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
