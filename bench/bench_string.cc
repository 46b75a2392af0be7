// Str_Snprintf against glibc snprintf (time_ratio: target <= 1.0 for integer and
// string formats, <= 1.5 for %e/%f/%g), and GrowBuf_Append of small pieces against
// std::string::append (time_ratio: target <= 1.2).
//
// bench-target: BM_Snprintf_IntegersAndStrings time_ratio <= 1.0 -- Str_Snprintf against snprintf
// bench-target: BM_Snprintf_Floats time_ratio <= 1.5 -- Str_Snprintf of floats against snprintf
// bench-target: BM_GrowBufAppend_SmallPieces time_ratio <= 1.2 -- GrowBuf_Append against std::string
#include <cstdio>
#include <string>

#include "bench_ratio.h"
#include "growBuf.h"
#include "str.h"

namespace {

// Times two string helpers against library counterparts by handing RunPair two closures that do
// the same work. Each formatting benchmark writes one generic lambda and passes it either
// function, so both see the same format and arguments. The append benchmark builds and releases
// its buffer inside each closure, so growth and freeing count on both sides.
template <class F>
void
Repeat(int n, F f)
{
   for (int i = 0; i < n; i++) {
      f(i);
   }
}

} // namespace

static void
BM_Snprintf_IntegersAndStrings(benchmark::State &state)
{
   char buf[256];
   const char *names[] = {"disk0", "scsi0:1.fileName", "ethernet0.present", "x"};
   auto run = [&](auto fn) {
      Repeat(64, [&](int i) {
         // The factors vary the digits without signed overflow: at i = 63, i * 7919 is 498897,
         // while the unsigned product may wrap.
         fn(buf, sizeof buf, "%s = \"%d\" [%5u] 0x%08x %lld %-10s|%ld", names[i & 3], i * 7919,
            i, i * 2654435761u, 1234567890123LL * i, names[(i + 1) & 3], -37L * i);
         benchmark::DoNotOptimize(buf);
      });
   };
   RunPair(state, [&] { run(Str_Snprintf); }, [&] { run(snprintf); });
}
BENCHMARK(BM_Snprintf_IntegersAndStrings);

static void
BM_Snprintf_Floats(benchmark::State &state)
{
   char buf[256];
   auto run = [&](auto fn) {
      Repeat(64, [&](int i) {
         // The mask keeps the divisor between 1 and 8; i = 9 gives 71271.123456789 / 2.
         double v = (i * 7919 + 0.123456789) / (1 + (i & 7));
         fn(buf, sizeof buf, "%e %f %g %.3f %.10g %12.4e", v, v, v, -v, v * 1e10, v / 1e20);
         benchmark::DoNotOptimize(buf);
      });
   };
   RunPair(state, [&] { run(Str_Snprintf); }, [&] { run(snprintf); });
}
BENCHMARK(BM_Snprintf_Floats);

static void
BM_GrowBufAppend_SmallPieces(benchmark::State &state)
{
   static const char text[] = "key = \"value\"\n0123456789abcdefghijklmnopqrstuvwxyz";
   // Lengths run from 1 to 24 and the start offset reaches at most 7, so a piece ends by byte 31
   // of the 50 in text. The 4096 pieces add up to 51136 bytes.
   auto piece = [](int i) { return static_cast<size_t>(1 + i % 24); };
   RunPair(
      state,
      [&] {
         GrowBuf b;
         GrowBuf_Init(&b);
         Repeat(4096, [&](int i) { GrowBuf_Append(&b, text + (i & 7), piece(i)); });
         benchmark::DoNotOptimize(GrowBuf_Get(&b));
         GrowBuf_Destroy(&b);
      },
      [&] {
         std::string s;
         Repeat(4096, [&](int i) { s.append(text + (i & 7), piece(i)); });
         benchmark::DoNotOptimize(s.data());
      });
}
BENCHMARK(BM_GrowBufAppend_SmallPieces);

BENCHMARK_MAIN();
