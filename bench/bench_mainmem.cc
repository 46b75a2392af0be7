// Guest memory through a main-memory disk (one sparse file, 4 KiB grains) against
// pread(2)/pwrite(2) on a flat file of the same size, both in the page cache: 1 MiB
// sequential page reads and random 4 KiB page writes. Each iteration runs one call of
// each, so both see the same machine state.
//
// bench-target: BM_MainMemSequentialRead1MiB speed_ratio >= 0.8 -- main-memory 1 MiB reads against pread
// bench-target: BM_MainMemRandomPageWrite speed_ratio >= 0.5 -- main-memory 4 KiB writes against pwrite
// bench-target: BM_MainMemFileItself speed_ratio report -- pread of the main-memory file's own bytes against pread of the flat file
//
// BM_MainMemFileItself reads the sparse file's grains with pread(2), bypassing the
// library: the page cache holds that file as its grains were appended (small runs), and
// this is what reading it costs the kernel alone, the ceiling for the first case.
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
   int fd = -1, memFd = -1;
   uint64 dataStart = 0; /* bytes: where the grains begin in the main-memory file */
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
      std::string memPath = dir + "/" + name;
      free(name);
      memset(buf.get(), 'm', 1 << 20);
      fd = open(flat.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      // Both hold every page before the runs, so reads find data and writes replace it.
      for (uint32 p = 0; p < kPages; p += 256) {
         Snapshot_MainMemWrite(h, p, 256, buf.get());
         (void)!pwrite(fd, buf.get(), 1 << 20, (off_t)p * 4096);
      }
      // The header's overHead field (sectors, at byte 64) says where the grains begin;
      // they were appended in page order, so page p lies at dataStart + p * 4096.
      memFd = open(memPath.c_str(), O_RDONLY);
      uint64 overHead = 0;
      if (memFd < 0 || pread(memFd, &overHead, 8, 64) != 8) {
         abort();
      }
      dataStart = overHead * 512;
   }
   ~Setup()
   {
      Snapshot_MainMemClose(h);
      close(fd);
      close(memFd);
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

void BM_MainMemFileItself(benchmark::State &state)
{
   Setup &s = S();
   uint32 page = 0;
   RunPair(
      state,
      [&] {
         (void)!pread(s.memFd, s.buf.get(), 1 << 20, (off_t)(s.dataStart + (uint64)page * 4096));
      },
      [&] {
         (void)!pread(s.fd, s.buf2.get(), 1 << 20, (off_t)page * 4096);
         page = (page + 256) % kPages;
      },
      1 << 20);
}
BENCHMARK(BM_MainMemFileItself);

} // namespace

BENCHMARK_MAIN();
