// Comparing two equal render-state records against a memcmp of the same bytes: the
// tracker walks every group of the record, so it should stay within a small factor of
// the plain comparison.
//
// bench-target: BM_DiffEqualContextsVsMemcmp time_ratio <= 2 -- render-state diff against memcmp
#include <benchmark/benchmark.h>

#include <string.h>

#include "bench_ratio.h"
#include "state3d.h"

static void
BM_DiffEqualContextsVsMemcmp(benchmark::State &state)
{
   static Context3D a, b, copy;
   memset(&a, 0, sizeof a);
   memset(&b, 0, sizeof b);
   Context3D_Init(&a, 1, 8, 8);
   Context3D_Init(&b, 1, 8, 8);
   memcpy(&copy, &a, sizeof a);  // byte-equal, so memcmp runs the whole record
   State3DCallbacks cb = {};
   State3D *s = State3D_Create(&cb, 8, 8);
   RunPair(state,
           [&] {
              State3D_DiffContexts(s, &a, &b);
              benchmark::DoNotOptimize(s->flags);
           },
           [&] {
              int r = memcmp(&a, &copy, sizeof a);
              benchmark::DoNotOptimize(r);
           });
   State3D_Destroy(s);
   Context3D_Destroy(&a);
   Context3D_Destroy(&b);
}
BENCHMARK(BM_DiffEqualContextsVsMemcmp);

BENCHMARK_MAIN();
