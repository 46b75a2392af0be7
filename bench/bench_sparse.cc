// Sparse extents: sequential 1 MiB reads of a fully allocated file through the disk
// library (with and without its data cache) against pread(2) of a raw file of the same
// size (page cache both), allocating
// sequential writes against pwrite(2) of the same bytes, and cached grain-table lookups
// against indexing a std::vector. The file is made by qemu-img and filled by us.
//
// bench-target: BM_SequentialReads/* speed_ratio >= 0.8 -- sparse 1 MiB reads against pread
// bench-target: BM_AllocatingSequentialWrites* speed_ratio >= 0.5 -- allocating writes against pwrite
// bench-target: BM_GrainTableLookups speed_ratio report -- grain-table lookups against a std::vector
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_ratio.h"
#include "dataCache.h"
#include "diskLib.h"
#include "grainTableCache.h"

namespace {

constexpr uint64 kDiskBytes = 256ull << 20;
constexpr uint64 kChunk = 1 << 20;

struct Files {
   std::string dir, sparse, raw;
   Files()
   {
      char tmpl[] = "/tmp/zvbenchsparseXXXXXX";
      dir = mkdtemp(tmpl);
      sparse = dir + "/s.vmdk";
      raw = dir + "/r.raw";
      DiskLib_Init();
   }
   ~Files()
   {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)system(cmd.c_str());
   }
   void Fresh()
   {
      unlink(sparse.c_str());
      unlink(raw.c_str());
      std::string cmd = "qemu-img create -q -f vmdk -o subformat=monolithicSparse " + sparse +
                        " " + std::to_string(kDiskBytes);
      (void)system(cmd.c_str());
   }
};

Files &F()
{
   static Files f;
   return f;
}

void FillBoth(std::vector<char> &buf)
{
   Files &f = F();
   DiskHandle h = nullptr;
   DiskLib_Open(f.sparse.c_str(), 0, nullptr, &h);
   int fd = open(f.raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   for (uint64 off = 0; off < kDiskBytes; off += kChunk) {
      DiskLib_Write(h, off / 512, kChunk / 512, buf.data(), nullptr, nullptr);
      (void)!pwrite(fd, buf.data(), kChunk, (off_t)off);
   }
   close(fd);
   DiskLib_Close(h);
}

void BM_AllocatingSequentialWrites(benchmark::State &state)
{
   Files &f = F();
   std::vector<char> buf(kChunk, 'w');
   double tOurs = 0, tBase = 0;
   using Clock = std::chrono::steady_clock;
   for (auto _ : state) {
      state.PauseTiming();
      f.Fresh();
      state.ResumeTiming();
      DiskHandle h = nullptr;
      DiskLib_Open(f.sparse.c_str(), 0, nullptr, &h);
      auto t0 = Clock::now();
      for (uint64 off = 0; off < kDiskBytes; off += kChunk) {
         DiskLib_Write(h, off / 512, kChunk / 512, buf.data(), nullptr, nullptr);
      }
      DiskLib_Close(h);
      auto t1 = Clock::now();
      int fd = open(f.raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      for (uint64 off = 0; off < kDiskBytes; off += kChunk) {
         (void)!pwrite(fd, buf.data(), kChunk, (off_t)off);
      }
      close(fd);
      auto t2 = Clock::now();
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
}
BENCHMARK(BM_AllocatingSequentialWrites)->Iterations(3)->Unit(benchmark::kMillisecond);

/*
 * Sequential reads through the whole library; with the argument 0 the library's data cache
 * is off, so the figure is the sparse extent's own read path.
 */
void BM_SequentialReads(benchmark::State &state)
{
   Files &f = F();
   std::vector<char> buf(kChunk, 'r');
   f.Fresh();
   FillBoth(buf);
   DiskLibMiscOptions saved = diskLibMiscOptions;
   if (state.range(0) == 0) {
      diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_LO] = 0;
      diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_HI] = 0;
   }
   DiskHandle h = nullptr;
   DiskLib_Open(f.sparse.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h);
   int fd = open(f.raw.c_str(), O_RDONLY);
   RunPair(state,
           [&] {
              for (uint64 off = 0; off < kDiskBytes; off += kChunk) {
                 DiskLib_Read(h, off / 512, kChunk / 512, buf.data(), nullptr, nullptr);
              }
           },
           [&] {
              for (uint64 off = 0; off < kDiskBytes; off += kChunk) {
                 (void)!pread(fd, buf.data(), kChunk, (off_t)off);
              }
           },
           (double)kDiskBytes);
   close(fd);
   DiskLib_Close(h);
   diskLibMiscOptions = saved;
}
BENCHMARK(BM_SequentialReads)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_GrainTableLookups(benchmark::State &state)
{
   constexpr uint32 kGTs = 1024, kPer = 512;
   GrainTableCache *c = nullptr;
   GrainTableCache_Create(kGTs, kPer * 4, &c);
   std::vector<uint32> flat((size_t)kGTs * kPer);
   for (uint32 g = 0; g < kGTs; g++) {
      GrainTableCache_Add(c, g);
      GrainTableCache_SetLoaded(c, g);
      for (uint32 j = 0; j < kPer; j++) {
         GrainTableCache_SetEntry(c, g, j, g * kPer + j);
         flat[(size_t)g * kPer + j] = g * kPer + j;
      }
   }
   uint64 sink = 0;
   constexpr uint32 kLookups = 1 << 20;
   RunPair(state,
           [&] {
              for (uint32 i = 0; i < kLookups; i++) {
                 uint32 k = (i * 2654435761u) % (kGTs * kPer);
                 sink += GrainTableCache_GetEntry(c, k / kPer, k % kPer);
              }
           },
           [&] {
              for (uint32 i = 0; i < kLookups; i++) {
                 uint32 k = (i * 2654435761u) % (kGTs * kPer);
                 sink += flat[k];
              }
           });
   benchmark::DoNotOptimize(sink);
   state.counters["lookups_per_s_ours"] =
      benchmark::Counter((double)kLookups, benchmark::Counter::kIsIterationInvariantRate);
   GrainTableCache_Destroy(c);
}
BENCHMARK(BM_GrainTableLookups);

} // namespace

BENCHMARK_MAIN();
