// Dictionary loading, writing and look-up, each printed as a ratio against a baseline
// measured in the same process:
//   load/write  x_split : a plain memchr line splitter over the same bytes, copying
//                         every line into a std::vector<std::string>;
//   linear      x_5000  : 50,000 lines against 5,000 lines of the same shape (with the
//                         splitter's own figure beside it);
//   lookup      x_umap  : std::unordered_map with a case-folded std::string key.
//
// bench-target: Dictionary_Load/* x_split <= 3 -- load against a memchr line splitter
// bench-target: Dictionary_LoadFromBuffer/* x_split <= 3 -- load from memory against the splitter
// bench-target: Dictionary_WriteToBuffer/* x_split <= 3 -- write against the splitter
// bench-target: Dictionary_50000_vs_5000_lines* load_x_5000 <= 12 -- 50,000 lines against 5,000 (linear: 10)
// bench-target: Dict_GetLong_among_5000* x_umap <= 2 -- look-up against std::unordered_map
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dictionary.h"

namespace {

// Times dictionary operations against simple baselines and reports the quotients as counters.
// Config generates the text that the load and write benchmarks share, and Split is their baseline;
// the look-up benchmark makes its own names and compares with a hash map. Every benchmark but the
// scaling one puts both sides through Best with the same number of rounds, and the scaling one
// sets a large input against a small one. The repetition is inside Best, so each benchmark is
// registered for a single iteration and its counters, not its overall time, are the result.
std::string Config(int lines)
{
   std::string s = "# generated for the benchmark\n.encoding = \"UTF-8\"\n";
   char buf[160];
   for (int i = 0; i < lines; i++) {
      switch (i % 8) {
      case 0:
         snprintf(buf, sizeof buf, "# section %d\n", i);
         break;
      case 1:
         snprintf(buf, sizeof buf, "\n");
         break;
      case 2:
         snprintf(buf, sizeof buf, "ethernet%d.present = \"TRUE\"\n", i);
         break;
      case 3:
         snprintf(buf, sizeof buf, "scsi0:%d.fileName = \"disk-%d |22copy|22.vmdk\"\n", i, i);
         break;
      default:
         snprintf(buf, sizeof buf, "device%d.setting.value = %d\n", i, i * 7);
         break;
      }
      s += buf;
   }
   return s;
}

// Nanoseconds as a double, meant only for differences. Whole values are exact up to 2^53 ns, about
// 104 days of clock time, and after that round by a nanosecond or so.
double NowNs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* Best of several rounds: the least disturbed run of each side. */
double Best(const std::function<void()> &f, int rounds = 15)
{
   // Larger than any real timing, so the first round always replaces it.
   double best = 1e300;
   for (int i = 0; i < rounds; i++) {
      double a = NowNs();
      f();
      best = std::min(best, NowNs() - a);
   }
   return best;
}

// Copies each line without its newline. A last line that lacks a newline still counts, and a final
// newline adds no empty entry: "a\nb" and "a\nb\n" both give two.
void Split(const std::string &text)
{
   std::vector<std::string> lines;
   const char *p = text.data(), *end = p + text.size();
   while (p < end) {
      const char *nl = (const char *)memchr(p, '\n', end - p);
      if (nl == nullptr) {
         nl = end;
      }
      lines.emplace_back(p, nl - p);
      p = nl + 1;
   }
   benchmark::DoNotOptimize(lines.data());
}

// mkstemp fills in the name and creates the file. Only the name is needed, so the descriptor is
// closed at once; the caller removes the file.
std::string TempPath()
{
   char tmpl[] = "/tmp/bench_dictionaryXXXXXX";
   int fd = mkstemp(tmpl);
   if (fd >= 0) {
      close(fd);
   }
   return tmpl;
}

void BM_LoadBuffer(benchmark::State &state)
{
   std::string text = Config(state.range(0));
   double base = 0, ours = 0;
   for (auto _ : state) {
      base = Best([&] { Split(text); });
      ours = Best([&] {
         Dictionary *d = Dictionary_Create();
         // Creating and freeing the dictionary are timed too, just as the baseline's time includes
         // building and destroying its vector.
         Dictionary_LoadFromBuffer(d, text.c_str(), 0, FALSE);
         Dictionary_Free(d);
      });
   }
   state.counters["ns"] = ours;
   state.counters["x_split"] = ours / base;
}
BENCHMARK(BM_LoadBuffer)->Arg(5000)->Arg(50000)->Iterations(1)->Name("Dictionary_LoadFromBuffer");

void BM_LoadFile(benchmark::State &state)
{
   std::string text = Config(state.range(0));
   std::string path = TempPath();
   FILE *f = fopen(path.c_str(), "w");
   fwrite(text.data(), 1, text.size(), f);
   fclose(f);
   double base = 0, ours = 0;
   for (auto _ : state) {
      // The baseline reads the file as well, so opening and reading weigh on both sides of the
      // ratio.
      base = Best([&] {
         FILE *in = fopen(path.c_str(), "r");
         std::string all;
         char buf[65536];
         size_t n;
         while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
            all.append(buf, n);
         }
         fclose(in);
         Split(all);
      });
      ours = Best([&] {
         Dictionary *d = Dictionary_Create();
         Dictionary_Load(d, path.c_str(), 0);
         Dictionary_Free(d);
      });
   }
   unlink(path.c_str());
   state.counters["ns"] = ours;
   state.counters["x_split"] = ours / base;
}
BENCHMARK(BM_LoadFile)->Arg(5000)->Arg(50000)->Iterations(1)->Name("Dictionary_Load");

void BM_Write(benchmark::State &state)
{
   std::string text = Config(state.range(0));
   Dictionary *d = Dictionary_Create();
   Dictionary_LoadFromBuffer(d, text.c_str(), 0, FALSE);
   for (int i = 0; i < state.range(0) / 50; i++) {
      // Index i * 8 + 4 always lands on a numeric line of Config, so existing entries change and
      // none are added. With 5000 lines that is 100 entries, from device4 to device796.
      Dict_SetLong(d, i, "device%d.setting.value", i * 8 + 4);  // some lines rewritten
   }
   double base = 0, ours = 0;
   for (auto _ : state) {
      base = Best([&] { Split(text); });
      ours = Best([&] {
         char *buf;
         size_t size;
         // The call hands over a buffer that the caller must free; the release is part of the
         // timed round.
         Dictionary_WriteToBuffer(d, TRUE, &buf, &size);
         free(buf);
      });
   }
   Dictionary_Free(d);
   state.counters["ns"] = ours;
   state.counters["x_split"] = ours / base;
}
BENCHMARK(BM_Write)->Arg(5000)->Arg(50000)->Iterations(1)->Name("Dictionary_WriteToBuffer");

void BM_Linear(benchmark::State &state)
{
   std::string small = Config(5000), big = Config(50000);
   double s = 0, b = 0, ws = 0, wb = 0, ss = 0, sb = 0;
   auto load = [](const std::string &t) {
      Dictionary *d = Dictionary_Create();
      Dictionary_LoadFromBuffer(d, t.c_str(), 0, FALSE);
      return d;
   };
   for (auto _ : state) {
      ss = Best([&] { Split(small); });
      // Five rounds instead of the default fifteen, as each one handles ten times the lines.
      sb = Best([&] { Split(big); }, 5);
      s = Best([&] { Dictionary_Free(load(small)); });
      b = Best([&] { Dictionary_Free(load(big)); }, 5);
      // Loaded once outside the timed lambdas, so the write figures contain no loading.
      Dictionary *ds = load(small), *db = load(big);
      auto write = [](Dictionary *d) {
         char *buf;
         size_t size;
         Dictionary_WriteToBuffer(d, TRUE, &buf, &size);
         free(buf);
      };
      ws = Best([&] { write(ds); });
      wb = Best([&] { write(db); }, 5);
      Dictionary_Free(ds);
      Dictionary_Free(db);
   }
   // Ten times the lines should take about ten times as long: 2 ms for the small text and 22 ms
   // for the big one would give 11.
   state.counters["load_x_5000"] = b / s;
   state.counters["write_x_5000"] = wb / ws;
   state.counters["split_x_5000"] = sb / ss;   // how the plain splitter itself scales
}
BENCHMARK(BM_Linear)->Iterations(1)->Name("Dictionary_50000_vs_5000_lines");

void BM_Lookup(benchmark::State &state)
{
   const int n = 5000;
   std::vector<std::string> names, queries;
   Dictionary *d = Dictionary_Create();
   std::unordered_map<std::string, int> map;
   for (int i = 0; i < n; i++) {
      names.push_back("Device" + std::to_string(i) + ".Setting.Value");
      // The name goes in as an argument to "%s", not as the format itself, so a percent sign in it
      // could not be misread.
      Dict_SetLong(d, i, "%s", names.back().c_str());
      std::string folded = names.back();
      std::transform(folded.begin(), folded.end(), folded.begin(), ::tolower);
      map[folded] = i;
   }
   for (int i = 0; i < n; i++) {
      // 7919 shares no factor with 5000, so the queries visit every name once in a scattered
      // order: 0, 2919, 838 and so on. The largest product, about 39.6 million, fits an int.
      std::string q = names[(i * 7919) % n];
      // Upper case matches neither the mixed-case names given to the dictionary nor the lower-case
      // keys of the map, so neither side can succeed on the stored spelling.
      std::transform(q.begin(), q.end(), q.begin(), ::toupper);
      queries.push_back(q);
   }
   double base = 0, ours = 0;
   for (auto _ : state) {
      base = Best([&] {
         long sum = 0;
         for (const std::string &q : queries) {
            // The queries are reused in every round, so folding works on a copy; that copy and the
            // folding count towards the map's time.
            std::string k = q;
            std::transform(k.begin(), k.end(), k.begin(), ::tolower);
            // The result needs no check for a miss, because every query was made from a name that
            // is in the map.
            sum += map.find(k)->second;
         }
         benchmark::DoNotOptimize(sum);
      });
      ours = Best([&] {
         long sum = 0;
         for (const std::string &q : queries) {
            sum += Dict_GetLong(d, -1, "%s", q.c_str());
         }
         benchmark::DoNotOptimize(sum);
      });
   }
   Dictionary_Free(d);
   // One round looks up all n names, hence the division; the ratio below needs none, as both sides
   // do the same n.
   state.counters["ns_per_lookup"] = ours / n;
   state.counters["x_umap"] = ours / base;
}
BENCHMARK(BM_Lookup)->Iterations(1)->Name("Dict_GetLong_among_5000");

} // namespace

BENCHMARK_MAIN();
