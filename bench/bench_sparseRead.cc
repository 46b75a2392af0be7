// Reads of a fully allocated 1 GiB monolithicSparse disk held in the page cache, through
// the disk library with its default options (data cache on) and with the cache off,
// against pread(2) of the same bytes of the same file, and against qemu-img bench on
// that file (through the page cache too, one request at a time like DiskLib_Read):
// 64 KiB and 1 MiB sequential requests, and 4 KiB requests at scattered places (random
// for the library and pread; a wide prime stride for qemu-img bench, which has no random
// mode). The file is made by qemu-img and filled through the library, grain after grain,
// so the disk's bytes lie in file order after the metadata and pread can read the very
// bytes the library reads.
//
// The three modes (pread, cache on, cache off) run side by side in one benchmark
// iteration (see Paired), so each ratio compares runs on the same machine state. At the
// end it prints, per request size, each mode's speed as a multiple of pread's, the cache
// on against off, and the library's default path against qemu-img bench (higher is
// better).
//
// bench-target: BM_Seq1M cached_vs_pread >= 0.8 -- 1 MiB reads, cache on, against pread
// bench-target: BM_Seq64K cached_vs_pread >= 0.8 -- 64 KiB reads, cache on, against pread
// bench-target: BM_Random4K cached_vs_uncached >= 1.0 -- 4 KiB random reads, cache on against off
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dataCache.h"
#include "diskLib.h"

namespace {

constexpr uint64 kDiskBytes = 1ull << 30;
constexpr uint64 kFill = 1 << 20;

struct Setup {
   std::string dir, path;
   int fd = -1;
   uint64 dataOffset = 0;   // file offset of the disk's byte 0
   DiskHandle cached = nullptr, uncached = nullptr;
   char *buf = static_cast<char *>(aligned_alloc(4096, 1 << 20));

   Setup()
   {
      char tmpl[] = "/tmp/zvbenchsparsereadXXXXXX";
      dir = mkdtemp(tmpl);
      path = dir + "/s.vmdk";
      std::string cmd = "qemu-img create -q -f vmdk -o subformat=monolithicSparse '" + path +
                        "' " + std::to_string(kDiskBytes);
      if (system(cmd.c_str()) != 0) {
         fprintf(stderr, "qemu-img create failed\n");
         abort();
      }
      DiskLib_Init();
      DiskHandle w = nullptr;
      if (DiskLib_Open(path.c_str(), 0, nullptr, &w) != DISKLIBERR_SUCCESS) {
         abort();
      }
      std::vector<char> chunk(kFill);
      for (uint64 off = 0; off < kDiskBytes; off += kFill) {
         for (uint64 i = 0; i < kFill; i += 512) {
            uint64 tag = (off + i) / 512;
            memcpy(chunk.data() + i, &tag, sizeof tag);
            memset(chunk.data() + i + 8, (int)(tag & 0xFF), 504);
         }
         DiskLib_Write(w, off / 512, kFill / 512, chunk.data(), nullptr, nullptr);
      }
      DiskLib_Close(w);

      fd = open(path.c_str(), O_RDONLY);
      uint8 hdr[512];
      uint64 overHead = 0;
      if (pread(fd, hdr, sizeof hdr, 0) != (ssize_t)sizeof hdr) {
         abort();
      }
      memcpy(&overHead, hdr + 64, 8);
      dataOffset = overHead * 512;

      DiskLib_Open(path.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &cached);
      DiskLibMiscOptions saved = diskLibMiscOptions;
      diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_LO] = 0;
      diskLibMiscOptions.dataCache[DATACACHE_OPT_SIZE_HI] = 0;
      DiskLib_Open(path.c_str(), DISKLIB_OPEN_RDONLY, nullptr, &uncached);
      diskLibMiscOptions = saved;
      DataCacheState s{};
      if (!DataCacheGetState(cached, &s) || DataCacheGetState(uncached, &s)) {
         fprintf(stderr, "cache set-up is not as intended\n");
         abort();
      }
      free(s.name);
      /* pread must read the same bytes: check a few places against the library. */
      std::mt19937_64 rng(3);
      std::vector<char> a(4096), b(4096);
      for (int i = 0; i < 64; i++) {
         uint64 off = rng() % (kDiskBytes / 4096) * 4096;
         DiskLib_Read(uncached, off / 512, 8, a.data(), nullptr, nullptr);
         if (pread(fd, b.data(), 4096, (off_t)(dataOffset + off)) != 4096 || a != b) {
            fprintf(stderr, "grains are not in file order\n");
            abort();
         }
      }
      /* Both modes and pread start from a file that is wholly in the page cache. */
      for (uint64 off = 0; off < kDiskBytes; off += kFill) {
         (void)!pread(fd, buf, kFill, (off_t)(dataOffset + off));
      }
   }
   ~Setup()
   {
      DiskLib_Close(cached);
      DiskLib_Close(uncached);
      DiskLib_Exit();
      close(fd);
      free(buf);
      (void)!system(("rm -rf '" + dir + "'").c_str());
   }
};

Setup &
S()
{
   static Setup s;
   return s;
}

enum Mode { PREAD, CACHED, UNCACHED };

void
Read(Mode m, uint64 off, uint64 n)
{
   Setup &s = S();
   if (m == PREAD) {
      benchmark::DoNotOptimize(pread(s.fd, s.buf, n, (off_t)(s.dataOffset + off)));
   } else {
      benchmark::DoNotOptimize(DiskLib_Read(m == CACHED ? s.cached : s.uncached, off / 512,
                                            n / 512, s.buf, nullptr, nullptr));
   }
}

/*
 * The three modes in one iteration, each a batch of requests of its own (a third of the
 * disk for sequential reads, taken in turn, or a random stream of its own, so that no
 * mode reads bytes another just brought into the processor's caches), in a rotating order:
 * all three see the same machine state, which drifts on a shared machine. Counters:
 * each mode's time per request, and the speeds as fractions (higher is better).
 */
void
Paired(benchmark::State &state, uint64 n, bool random, int batch)
{
   using Clock = std::chrono::steady_clock;
   const uint64 region = kDiskBytes / 3 / n * n;
   uint64 cursor[3] = {0, region, 2 * region};
   std::mt19937_64 rng[3] = {std::mt19937_64(1), std::mt19937_64(2), std::mt19937_64(3)};
   double t[3] = {0, 0, 0};
   uint64 round = 0;
   for (auto _ : state) {
      for (int k = 0; k < 3; k++) {
         int m = (int)((round + k) % 3);
         auto t0 = Clock::now();
         for (int i = 0; i < batch; i++) {
            uint64 off;
            if (random) {
               off = rng[m]() % (kDiskBytes / n) * n;
            } else {
               /* Each round a mode moves to the next region: none keeps one region's pages. */
               int g = (int)((m + round) % 3);
               off = cursor[g];
               cursor[g] += n;
               if (cursor[g] >= (uint64)(g + 1) * region) {
                  cursor[g] = (uint64)g * region;
               }
            }
            Read((Mode)m, off, n);
         }
         t[m] += std::chrono::duration<double>(Clock::now() - t0).count();
      }
      round++;
   }
   double reqs = (double)state.iterations() * batch;
   state.counters["pread_ns"] = t[PREAD] / reqs * 1e9;
   state.counters["cached_ns"] = t[CACHED] / reqs * 1e9;
   state.counters["uncached_ns"] = t[UNCACHED] / reqs * 1e9;
   state.counters["cached_vs_pread"] = t[PREAD] / t[CACHED];
   state.counters["uncached_vs_pread"] = t[PREAD] / t[UNCACHED];
   state.counters["cached_vs_uncached"] = t[UNCACHED] / t[CACHED];
   state.SetBytesProcessed((int64_t)(state.iterations() * batch * 3 * n));
}

/* One qemu-img bench run per iteration; the iteration's time is its time per request. */
void
Qemu(benchmark::State &state, uint64 size, uint64 step, uint64 count)
{
   std::string cmd = "qemu-img bench -U -f vmdk -t writeback -d 1 -c " +
                     std::to_string(count) + " -s " + std::to_string(size) + " -S " +
                     std::to_string(step) + " '" + S().path + "' 2>&1";
   for (auto _ : state) {
      FILE *p = popen(cmd.c_str(), "r");
      char line[256];
      double seconds = -1;
      while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
         sscanf(line, "Run completed in %lf seconds.", &seconds);
      }
      if (p == nullptr || pclose(p) != 0 || seconds <= 0) {
         state.SkipWithError("qemu-img bench failed");
         return;
      }
      state.SetIterationTime(seconds / (double)count);
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * size));
}

void BM_Seq64K(benchmark::State &st) { Paired(st, 64 << 10, false, 64); }
void BM_Seq1M(benchmark::State &st) { Paired(st, 1 << 20, false, 8); }
void BM_Random4K(benchmark::State &st) { Paired(st, 4096, true, 256); }
void BM_Seq64K_QemuImg(benchmark::State &st) { Qemu(st, 64 << 10, 64 << 10, 8192); }
void BM_Seq1M_QemuImg(benchmark::State &st) { Qemu(st, 1 << 20, 1 << 20, 1024); }
/* 7919 x 4 KiB: a prime stride that visits the whole disk before it repeats a place. */
void BM_Random4K_QemuImg(benchmark::State &st) { Qemu(st, 4096, 7919ull * 4096, 20000); }

BENCHMARK(BM_Seq64K);
BENCHMARK(BM_Seq1M);
BENCHMARK(BM_Random4K);
BENCHMARK(BM_Seq64K_QemuImg)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Seq1M_QemuImg)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Random4K_QemuImg)->UseManualTime()->Iterations(1);

/* Keeps the median of each benchmark over the repetitions: its time and its counters. */
class Reporter : public benchmark::ConsoleReporter {
public:
   void ReportRuns(const std::vector<Run> &runs) override
   {
      for (const Run &r : runs) {
         /* "BM_x/iterations:1/manual_time_median" and the like stand for "BM_x". */
         std::string full = r.benchmark_name();
         std::string name = full.substr(0, full.find('/'));
         bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
         if (median && name == full) {
            name.resize(name.size() - 7);
         }
         if (median || (r.run_type == Run::RT_Iteration && !r.error_occurred &&
                        !medians_[name])) {
            medians_[name] = median;
            times_[name] = r.GetAdjustedRealTime();
            for (const auto &[key, counter] : r.counters) {
               counters_[name + "." + key] = counter.value;
            }
         }
      }
      ConsoleReporter::ReportRuns(runs);
   }

   double Get(const std::string &key) const
   {
      auto c = counters_.find(key);
      return c == counters_.end() ? -1 : c->second;
   }
   double Time(const std::string &name) const
   {
      auto t = times_.find(name);
      return t == times_.end() ? -1 : t->second;
   }

private:
   std::map<std::string, double> times_, counters_;
   std::map<std::string, bool> medians_;
};

void
Line(const char *what, double v)
{
   if (v <= 0) {
      printf("  %-44s (not run)\n", what);
   } else {
      printf("  %-44s %7.2fx\n", what, v);
   }
}

} // namespace

int
main(int argc, char **argv)
{
   /*
    * Five repetitions, interleaved: on a shared machine the load drifts, and a mode
    * measured minutes after its baseline compares two different machines.
    */
   std::vector<char *> args(argv, argv + argc);
   std::string reps = "--benchmark_repetitions=5";
   std::string interleave = "--benchmark_enable_random_interleaving=true";
   bool given = false;
   for (int i = 1; i < argc; i++) {
      given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
   }
   if (!given) {
      args.push_back(reps.data());
   }
   args.push_back(interleave.data());
   int n = (int)args.size();
   benchmark::Initialize(&n, args.data());
   S();
   Reporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   printf("\nSpeed as a multiple of the baseline's (median of the repetitions; higher is "
          "better):\n");
   for (const char *size : {"Seq64K", "Seq1M", "Random4K"}) {
      std::string b = std::string("BM_") + size;
      Line((std::string(size) + " default (cache on) / pread").c_str(),
           reporter.Get(b + ".cached_vs_pread"));
      Line((std::string(size) + " cache off / pread").c_str(),
           reporter.Get(b + ".uncached_vs_pread"));
      Line((std::string(size) + " cache on / cache off").c_str(),
           reporter.Get(b + ".cached_vs_uncached"));
      /* qemu-img bench's time per request against the library's default path. */
      double q = reporter.Time(b + "_QemuImg"), ours = reporter.Get(b + ".cached_ns");
      Line((std::string(size) + " default (cache on) / qemu-img bench").c_str(),
           q > 0 && ours > 0 ? q / ours : -1);
   }
   benchmark::Shutdown();
   return 0;
}
