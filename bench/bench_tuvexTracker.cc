// The window tracker's request when nothing changed, against a plain walk over an
// unordered map of the same windows (time_ratio: target <= 2.0 at 1,000 windows).
//
// bench-target: BM_RequestNothingChanged/1000 time_ratio <= 2.0 -- tracker request against an unordered-map walk
#include <unordered_map>

#include "bench_ratio.h"
#include "tuvexWindowTracker.h"

namespace {

struct PlainWindow {
   uint32 changes;
   uint8 attributes[TUVEX_NUM_ATTRIBUTES];
   Bool touched;
};

void BM_RequestNothingChanged(benchmark::State &state)
{
   const uint32 n = (uint32)state.range(0);
   TuvexTracker t;
   uint64 reports = 0;
   TuvexTracker_Init(&t, [](void *d, const TuvexUpdate *) { ++*static_cast<uint64 *>(d); });
   std::unordered_map<uint32, PlainWindow> plain;
   for (uint32 id = 0; id < n; id++) {
      TuvexTracker_AddWindow(&t, id * 7 + 1);
      TuvexTracker_MoveWindow(&t, id * 7 + 1, 0, 0, 10, 10);
      TuvexTracker_SetWindowAttribute(&t, id * 7 + 1, 3, 1);
      plain[id * 7 + 1] = PlainWindow{};
   }
   TuvexTracker_RequestUpdates(&t, TUVEX_REQUEST_CHANGES_ONLY, &reports);
   reports = 0;
   RunPair(
      state, [&] { TuvexTracker_RequestUpdates(&t, TUVEX_REQUEST_CHANGES_ONLY, &reports); },
      [&] {
         // What a request must at least do: look at each window's flags and clear them.
         for (auto &w : plain) {
            benchmark::DoNotOptimize(w.second.changes);
            w.second.changes = 0;
            for (uint8 &a : w.second.attributes) {
               a &= (uint8)~0x40;
            }
            w.second.touched = FALSE;
         }
         benchmark::ClobberMemory();
      });
   if (reports != 0) {
      state.SkipWithError("a request with nothing changed reported something");
   }
   TuvexTracker_Destroy(&t);
}
BENCHMARK(BM_RequestNothingChanged)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
