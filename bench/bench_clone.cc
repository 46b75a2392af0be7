// Cloning a 1 GiB single-file sparse disk with half of it written, against qemu-img
// converting the same disk between the same formats (speed_ratio: target >= 0.8) and
// against cp --sparse=always of the equivalent raw file (target >= 0.5). The source is
// made by qemu-img and qemu-io once; every run writes a new target and removes it.
//
// bench-target: BM_CloneVsQemuConvert* speed_ratio >= 0.8 -- sparse clone against qemu-img convert
// bench-target: BM_CloneVsCpSparse* speed_ratio >= 0.5 -- sparse clone against cp --sparse=always
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench_ratio.h"
#include "diskLib.h"
#include "diskLibCreate.h"

namespace {

struct Source {
   std::string dir, vmdk, raw;
   bool ok = false;

   Source()
   {
      char tmpl[] = "/tmp/zvbenchcloneXXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         return;
      }
      dir = tmpl;
      vmdk = dir + "/src.vmdk";
      raw = dir + "/src.raw";
      std::string cmd = "qemu-img create -q -f vmdk '" + vmdk + "' 1G >/dev/null";
      if (system(cmd.c_str()) != 0) {
         return;
      }
      // Every other MiB written: half the disk allocated, in runs of 16 grains.
      std::string writes;
      for (int mb = 0; mb < 1024; mb += 2) {
         writes += " -c 'write -q -P " + std::to_string(1 + mb % 250) + " " +
                   std::to_string(mb) + "M 1M'";
      }
      cmd = "qemu-io -f vmdk" + writes + " '" + vmdk + "' >/dev/null";
      if (system(cmd.c_str()) != 0) {
         return;
      }
      cmd = "qemu-img convert -S 4k -O raw '" + vmdk + "' '" + raw + "'";
      ok = system(cmd.c_str()) == 0 && DiskLib_Init();
   }
   ~Source()
   {
      if (!dir.empty()) {
         (void)!system(("rm -rf '" + dir + "'").c_str());
      }
   }
};

Source &
TheSource()
{
   static Source s;
   return s;
}

void
CloneOnce(const Source &s)
{
   std::string target = s.dir + "/ours.vmdk";
   DiskHandle h = nullptr;
   if (DiskLib_Open(s.vmdk.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h) != DISKLIBERR_SUCCESS) {
      abort();
   }
   DiskLibCreateParams p;
   memset(&p, 0, sizeof p);
   p.createType = CREATETYPE_MONOLITHIC_SPARSE;
   p.adapterType = ADAPTER_IDE;
   p.changeTracking = DISKLIB_CTK_NONE;
   p.fileName = const_cast<char *>(target.c_str());
   p.u.sparse.grainSize = 128;
   DiskLibError err = DiskLib_Clone(h, &p, nullptr, nullptr);
   DiskLib_Close(h);
   if (err != DISKLIBERR_SUCCESS) {
      fprintf(stderr, "clone failed: %s\n", DiskLib_Err2String(err));
      abort();
   }
   unlink(target.c_str());
}

void
Run(const std::string &cmd)
{
   if (system(cmd.c_str()) != 0) {
      abort();
   }
}

} // namespace

static void
BM_CloneVsQemuConvert(benchmark::State &state)
{
   Source &s = TheSource();
   if (!s.ok) {
      state.SkipWithError("qemu-img or qemu-io missing");
      return;
   }
   std::string target = s.dir + "/qemu.vmdk";
   RunPair(
      state, [&] { CloneOnce(s); },
      [&] {
         Run("qemu-img convert -f vmdk -O vmdk '" + s.vmdk + "' '" + target + "'");
         unlink(target.c_str());
      },
      1024.0 * 1024 * 1024);
}
BENCHMARK(BM_CloneVsQemuConvert)->Unit(benchmark::kMillisecond)->Iterations(3);

static void
BM_CloneVsCpSparse(benchmark::State &state)
{
   Source &s = TheSource();
   if (!s.ok) {
      state.SkipWithError("qemu-img or qemu-io missing");
      return;
   }
   std::string target = s.dir + "/copy.raw";
   RunPair(
      state, [&] { CloneOnce(s); },
      [&] {
         Run("cp --sparse=always '" + s.raw + "' '" + target + "'");
         unlink(target.c_str());
      },
      1024.0 * 1024 * 1024);
}
BENCHMARK(BM_CloneVsCpSparse)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
