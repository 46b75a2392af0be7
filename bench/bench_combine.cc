// Merging a child into its parent: DiskLib_Combine against `qemu-img commit -d` (which, like
// the combine, leaves the child as it is) of an identical copy of the same chain: a 256 MiB
// sparse base, fully written, under a child that holds every other 64 KiB grain. Each
// iteration starts both from fresh copies, outside the timing.
//
// bench-target: BM_CombineVsQemuCommit* time_ratio <= 1.0 -- DiskLib_Combine against qemu-img commit
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "diskLib.h"
#include "diskLibCombine.h"

namespace {

int
Sh(const std::string &cmd)
{
   return system((cmd + " >/dev/null 2>&1").c_str());
}

struct Fixture {
   std::string dir;
   bool ok = false;

   Fixture()
   {
      char tmpl[] = "/tmp/zvbenchcombineXXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         return;
      }
      dir = tmpl;
      std::string t = dir + "/t";
      std::string writes;
      for (int g = 0; g < 4096; g += 2) {
         writes += " -c 'write -P " + std::to_string(g % 251) + " " + std::to_string(g * 64) +
                   "k 64k'";
      }
      ok = Sh("mkdir -p " + t) == 0 &&
           Sh("qemu-img create -q -f vmdk -o subformat=monolithicSparse " + t +
              "/base.vmdk 256M") == 0 &&
           Sh("qemu-io -f vmdk -c 'write -P 0x11 0 256M' " + t + "/base.vmdk") == 0 &&
           Sh("cd " + t + " && qemu-img create -q -f vmdk -b base.vmdk -F vmdk child.vmdk") ==
              0 &&
           Sh("qemu-io -f vmdk" + writes + " " + t + "/child.vmdk") == 0;
   }
   ~Fixture()
   {
      if (!dir.empty()) {
         Sh("rm -rf '" + dir + "'");
      }
   }
   std::string Fresh(const std::string &name)
   {
      std::string d = dir + "/" + name;
      Sh("rm -rf " + d + " && cp -r --sparse=always " + dir + "/t " + d);
      return d;
   }
};

void
BM_CombineVsQemuCommit(benchmark::State &state)
{
   static Fixture fx;
   if (!fx.ok) {
      state.SkipWithError("qemu-img/qemu-io could not make the chain");
      return;
   }
   DiskLib_Init();
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      state.PauseTiming();
      std::string a = fx.Fresh("a"), b = fx.Fresh("b");
      Sh("sync");
      state.ResumeTiming();

      auto t0 = Clock::now();
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open((a + "/child.vmdk").c_str(),
                                      DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_PARENT_RW,
                                      nullptr, &h);
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_Combine(h, 0, 2, nullptr, nullptr);
         DiskLib_Close(h);
      }
      auto t1 = Clock::now();
      int rc = Sh("qemu-img commit -q -d -f vmdk " + b + "/child.vmdk");
      auto t2 = Clock::now();
      if (DiskLib_IsFailure(err) || rc != 0) {
         state.SkipWithError("a combine failed");
         break;
      }
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   if (tOurs > 0) {
      state.counters["time_ratio"] = tOurs / tBase;
      state.counters["speed_ratio"] = tBase / tOurs;
   }
   DiskLib_Exit();
}
BENCHMARK(BM_CombineVsQemuCommit)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
