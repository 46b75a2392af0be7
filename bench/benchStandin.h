// The GUI benchmarks that drive the stand-in VM process: it is built with the checks
// (-DZV_TESTS=ON), so a Release tree without them reports the case skipped with that
// reason rather than with the error that its absence would cause later.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "../tests/support/kyrnStandin.h"

namespace benchstandin {

inline bool
StandinBuilt(benchmark::State &state)
{
   if (access(KyrnStandin::Path(), X_OK) == 0) {
      return true;
   }
   state.SkipWithError("skipped: the stand-in VM process is not built (-DZV_TESTS=ON)");
   return false;
}

} // namespace benchstandin
