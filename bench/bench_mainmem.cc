// Guest memory through a main-memory disk (one sparse file, 4 KiB grains) against
// pread(2)/pwrite(2) on a flat file of the same size, both in the page cache: 1 MiB
// sequential page reads and random 4 KiB page writes. Each iteration runs one call of
// each, so both see the same machine state.
//
// bench-target: BM_MainMemSequentialRead1MiB speed_ratio >= 0.8 -- main-memory 1 MiB reads against pread
// bench-target: BM_MainMemRandomPageWrite speed_ratio >= 0.5 -- main-memory 4 KiB writes against pwrite
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"

#include "diskLib.h"
#include "snapshotRunning.h"

namespace {

constexpr uint64 kMemBytes = 64ull << 20;
constexpr uint32 kPages = (uint32)(kMemBytes / 4096);

struct Setup {
   std::string dir, cfg, flat;
   int fd = -1;
   DiskHandle h = nullptr;
   struct Free {
      void operator()(char *p) const { free(p); }
   };
   std::unique_ptr<char, Free> buf{static_cast<char *>(aligned_alloc(4096, 1 << 20))};
   std::unique_ptr<char, Free> buf2{static_cast<char *>(aligned_alloc(4096, 1 << 20))};

   Setup()
   {
      char tmpl[] = "/tmp/zvbenchmemXXXXXX";
      dir = mkdtemp(tmpl);
      cfg = dir + "/vm.kyrn";
      std::ofstream(cfg) << "config.version = \"8\"\ndisplayName = \"bench\"\n";
      std::ofstream(dir + "/vm.vmsd");
      flat = dir + "/flat.mem";
      DiskLib_Init();
      char *name = nullptr;
      if (!Snapshot_IsSuccess(Snapshot_BranchMainMem(cfg.c_str(), kMemBytes, &h, &name))) {
         abort();
      }
      free(name);
      memset(buf.get(), 'm', 1 << 20);
      fd = open(flat.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      // Both hold every page before the runs, so reads find data and writes replace it.
      for (uint32 p = 0; p < kPages; p += 256) {
         Snapshot_MainMemWrite(h, p, 256, buf.get());
         (void)!pwrite(fd, buf.get(), 1 << 20, (off_t)p * 4096);
      }
   }
   ~Setup()
   {
      Snapshot_MainMemClose(h);
      close(fd);
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
      DiskLib_Exit();
   }
};

Setup &S()
{
   static Setup s;
   return s;
}

void BM_MainMemSequentialRead1MiB(benchmark::State &state)
{
   Setup &s = S();
   uint32 page = 0;
   RunPair(
      state,
      [&] {
         Snapshot_MainMemRead(s.h, page, 256, s.buf.get());
      },
      [&] {
         (void)!pread(s.fd, s.buf2.get(), 1 << 20, (off_t)page * 4096);
         page = (page + 256) % kPages;
      },
      1 << 20);
}
BENCHMARK(BM_MainMemSequentialRead1MiB);

void BM_MainMemRandomPageWrite(benchmark::State &state)
{
   Setup &s = S();
   std::mt19937 rng(7);
   uint32 page = 0;
   RunPair(
      state,
      [&] {
         page = rng() % kPages;
         Snapshot_MainMemWrite(s.h, page, 1, s.buf.get());
      },
      [&] { (void)!pwrite(s.fd, s.buf2.get(), 4096, (off_t)page * 4096); }, 4096);
}
BENCHMARK(BM_MainMemRandomPageWrite);

} // namespace

BENCHMARK_MAIN();
