// Reads through a disk handle with its data cache against the same reads without it, on
// one flat disk held in the host's page cache: 4 KiB requests in a sequential stream (the
// read-ahead path: the cache reads 64 KiB runs) and at random offsets (a miss each time
// on a disk much larger than the cache: once the cache is full they pass its pages by,
// and the cache's own bookkeeping is the cost), plus 64 KiB sequential and random
// requests (which go straight into the caller's buffer).
//
// bench-target: BM_Seq4K_Cached time/BM_Seq4K_Uncached <= 1.0 -- 4 KiB sequential reads, cache on against off
// bench-target: BM_Random4K_Cached time/BM_Random4K_Uncached <= 1.0 -- 4 KiB random reads, cache on against off
// bench-target: BM_Seq64K_Cached time/BM_Seq64K_Uncached <= 1.1 -- 64 KiB sequential reads, cache on against off
// bench-target: BM_Random64K_Cached time/BM_Random64K_Uncached <= 1.1 -- 64 KiB random reads, cache on against off
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchRatio.h"
#include "dataCache.h"
#include "diskLib.h"

namespace {

constexpr uint64 kDiskBytes = 64ull << 20;
constexpr SectorType kSectors = kDiskBytes / 512;

struct Setup {
   std::string dir;
   DiskHandle cached = nullptr, uncached = nullptr;
   /* Page-aligned, as guest memory is; the kernel copies misaligned data more slowly. */
   char *buf = static_cast<char *>(aligned_alloc(4096, 1 << 20));
   char *buf2 = static_cast<char *>(aligned_alloc(4096, 1 << 20));

   Setup()
   {
      char tmpl[] = "/tmp/zvbenchcacheXXXXXX";
      dir = mkdtemp(tmpl);
      /* One file each, so that neither handle reads data the other brought in. */
      for (const char *name : {"a", "b"}) {
         std::ofstream f(dir + "/" + name + "-flat.img", std::ios::binary);
         std::vector<char> chunk(1 << 20, 'd');
         for (uint64 i = 0; i < kDiskBytes >> 20; i++) {
            f.write(chunk.data(), chunk.size());
         }
         std::ofstream(dir + "/" + name + ".vmdk")
            << "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
               "createType=\"monolithicFlat\"\nRW "
            << kSectors << " FLAT \"" << name << "-flat.img\" 0\n";
      }
      DiskLib_Init();
      DiskLib_Open((dir + "/b.vmdk").c_str(), DISKLIB_OPEN_RDONLY, nullptr, &cached);
      diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_LO] = 0;
      diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_HI] = 0;
      DiskLib_Open((dir + "/a.vmdk").c_str(), DISKLIB_OPEN_RDONLY, nullptr, &uncached);
      diskLibMiscOptions = defaultDiskLibMiscOptions;
      DataCacheState s{};
      if (!DataCacheGetState(cached, &s) || DataCacheGetState(uncached, &s)) {
         fprintf(stderr, "cache set-up is not as intended\n");
         abort();
      }
   }
   ~Setup()
   {
      /* How the cached runs were served: demand pages, read-ahead pages, pure hits. */
      uint64 sr = 0, sra1 = 0, rd = 0, sra = 0;
      DataCacheStatValue("sr", &sr);
      DataCacheStatValue("sra1", &sra1);
      DataCacheStatValue("rd", &rd);
      DataCacheStatValue("sra", &sra);
      printf("cache: %llu reads, %llu from the cache alone, %llu pages on demand, "
             "%llu read ahead\n", (unsigned long long)sr, (unsigned long long)sra1,
             (unsigned long long)rd, (unsigned long long)sra);
      DiskLib_Close(cached);
      DiskLib_Close(uncached);
      free(buf);
      free(buf2);
      DiskLib_Exit();
      (void)!system(("rm -rf '" + dir + "'").c_str());
   }
};

Setup &
S()
{
   static Setup s;
   return s;
}

char *
Buf(DiskHandle h)
{
   return h == S().cached ? S().buf : S().buf2;
}

void
Sequential(benchmark::State &state, DiskHandle h, SectorType n)
{
   SectorType sector = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(DiskLib_Read(h, sector, n, Buf(h), nullptr, nullptr));
      sector = (sector + n) % kSectors;
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * n * 512));
}

void
Random(benchmark::State &state, DiskHandle h, SectorType n)
{
   std::mt19937_64 rng(1);
   for (auto _ : state) {
      SectorType block = rng() % (kSectors / n);
      benchmark::DoNotOptimize(DiskLib_Read(h, block * n, n, Buf(h), nullptr, nullptr));
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * n * 512));
}

void BM_Seq4K_Uncached(benchmark::State &st) { Sequential(st, S().uncached, 8); }
void BM_Seq4K_Cached(benchmark::State &st) { Sequential(st, S().cached, 8); }
void BM_Seq64K_Uncached(benchmark::State &st) { Sequential(st, S().uncached, 128); }
void BM_Seq64K_Cached(benchmark::State &st) { Sequential(st, S().cached, 128); }
void BM_Random4K_Uncached(benchmark::State &st) { Random(st, S().uncached, 8); }
void BM_Random4K_Cached(benchmark::State &st) { Random(st, S().cached, 8); }
void BM_Random64K_Uncached(benchmark::State &st) { Random(st, S().uncached, 128); }
void BM_Random64K_Cached(benchmark::State &st) { Random(st, S().cached, 128); }

BENCHMARK(BM_Seq4K_Uncached);
BENCHMARK(BM_Seq4K_Cached);
BENCHMARK(BM_Seq64K_Uncached);
BENCHMARK(BM_Seq64K_Cached);
BENCHMARK(BM_Random4K_Uncached);
BENCHMARK(BM_Random4K_Cached);
BENCHMARK(BM_Random64K_Uncached);
BENCHMARK(BM_Random64K_Cached);

} // namespace

int
main(int argc, char **argv)
{
   /*
    * Repetitions of the pairs interleaved: on a shared machine the load drifts, and a
    * cached run measured minutes after its baseline compares two different machines.
    */
   std::vector<char *> args(argv, argv + argc);
   std::string interleave = "--benchmark_enable_random_interleaving=true";
   args.insert(args.begin() + 1, interleave.data());
   argc = (int)args.size();
   argv = args.data();
   return benchratio::Main(argc, argv, {{"BM_Seq4K_Cached", "BM_Seq4K_Uncached"},
                                        {"BM_Seq64K_Cached", "BM_Seq64K_Uncached"},
                                        {"BM_Random4K_Cached", "BM_Random4K_Uncached"},
                                        {"BM_Random64K_Cached", "BM_Random64K_Uncached"}});
}
