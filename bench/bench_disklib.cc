// Reads through a disk handle (handle, chain, link, flat extent, I/O manager; default
// options, so through the data cache) against pread(2) on the same file, both from the
// page cache: 1 MiB sequential and 4 KiB random. Each iteration runs a batch of both,
// in turn, so the two see the same machine state; the library and pread read different
// halves of the file (or random streams of their own), so that neither reads bytes the
// other just brought into the processor's caches.
//
// bench-target: BM_Sequential1M speed_vs_pread >= 0.8 -- 1 MiB reads through a disk handle against pread
// bench-target: BM_Random4K speed_vs_pread >= 0.5 -- 4 KiB random reads through a disk handle against pread
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "diskLib.h"

namespace {

constexpr uint64 kDiskBytes = 256ull << 20;

struct Setup {
   std::string dir, flat, desc;
   int fd = -1;
   DiskHandle h = nullptr;
   /* Page-aligned, as guest memory is; the kernel copies misaligned data more slowly. */
   struct Free {
      void operator()(char *p) const { free(p); }
   };
   std::unique_ptr<char, Free> buf{static_cast<char *>(aligned_alloc(4096, 1 << 20))};

   Setup()
   {
      char tmpl[] = "/tmp/zvbenchdiskXXXXXX";
      dir = mkdtemp(tmpl);
      flat = dir + "/disk-flat.img";
      desc = dir + "/disk.vmdk";
      {
         std::ofstream f(flat, std::ios::binary);
         std::vector<char> chunk(1 << 20, 'd');
         for (uint64 i = 0; i < kDiskBytes >> 20; i++) {
            f.write(chunk.data(), chunk.size());
         }
      }
      std::ofstream(desc) << "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                             "createType=\"monolithicFlat\"\nRW "
                          << kDiskBytes / 512 << " FLAT \"disk-flat.img\" 0\n";
      DiskLib_Init();
      DiskLib_Open(desc.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h);
      fd = open(flat.c_str(), O_RDONLY);
      /* Both start from a file that is wholly in the page cache. */
      for (uint64 off = 0; off < kDiskBytes; off += 1 << 20) {
         (void)!pread(fd, buf.get(), 1 << 20, (off_t)off);
      }
   }
   ~Setup()
   {
      DiskLib_Close(h);
      DiskLib_Exit();
      close(fd);
      system(("rm -rf '" + dir + "'").c_str());
   }
};

Setup &S()
{
   static Setup s;
   return s;
}

/*
 * One pair of batches per iteration, in alternating order. Counters: the time per
 * request of each, and the library's speed as a fraction of pread's (higher is better).
 */
template <class Next>
void Paired(benchmark::State &state, uint64 n, int batch, Next next)
{
   using Clock = std::chrono::steady_clock;
   double t[2] = {0, 0};
   uint64 round = 0;
   for (auto _ : state) {
      for (int k = 0; k < 2; k++) {
         int who = (int)((round + k) % 2); /* 0: the library, 1: pread */
         auto t0 = Clock::now();
         for (int i = 0; i < batch; i++) {
            uint64 off = next(who);
            if (who == 0) {
               benchmark::DoNotOptimize(DiskLib_Read(S().h, off / 512, n / 512,
                                                     S().buf.get(), nullptr, nullptr));
            } else {
               benchmark::DoNotOptimize(pread(S().fd, S().buf.get(), n, (off_t)off));
            }
         }
         t[who] += std::chrono::duration<double>(Clock::now() - t0).count();
      }
      round++;
   }
   double reqs = (double)state.iterations() * batch;
   state.counters["disklib_ns"] = t[0] / reqs * 1e9;
   state.counters["pread_ns"] = t[1] / reqs * 1e9;
   state.counters["speed_vs_pread"] = t[1] / t[0];
   state.SetBytesProcessed((int64_t)(state.iterations() * batch * 2 * n));
}

void BM_Sequential1M(benchmark::State &state)
{
   const uint64 half = kDiskBytes / 2;
   uint64 cursor[2] = {0, half};
   Paired(state, 1 << 20, 8, [&](int who) {
      uint64 off = cursor[who];
      cursor[who] += 1 << 20;
      if (cursor[who] >= (uint64)(who + 1) * half) {
         cursor[who] = (uint64)who * half;
      }
      return off;
   });
}

void BM_Random4K(benchmark::State &state)
{
   std::mt19937_64 rng[2] = {std::mt19937_64(1), std::mt19937_64(2)};
   Paired(state, 4096, 256, [&](int who) { return rng[who]() % (kDiskBytes / 4096) * 4096; });
}

BENCHMARK(BM_Sequential1M);
BENCHMARK(BM_Random4K);

} // namespace

int
main(int argc, char **argv)
{
   /* Five repetitions unless asked otherwise; the median of each counter is printed. */
   std::vector<char *> args(argv, argv + argc);
   std::string reps = "--benchmark_repetitions=5";
   bool given = false;
   for (int i = 1; i < argc; i++) {
      given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
   }
   if (!given) {
      args.push_back(reps.data());
   }
   args.push_back(const_cast<char *>("--benchmark_report_aggregates_only=true"));
   int n = (int)args.size();
   benchmark::Initialize(&n, args.data());
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
