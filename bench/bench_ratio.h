// Times a function of ours against its baseline in the same benchmark iteration, so
// that both see the same machine state, and reports the ratio as counters:
//   time_ratio  = our time / baseline time  (below 1.0: faster than the baseline)
//   speed_ratio = baseline time / our time  (above 1.0: faster than the baseline)
#ifndef BENCH_RATIO_H
#define BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <chrono>

template <class Ours, class Base>
void
RunPair(benchmark::State &state, Ours ours, Base base, double bytesPerCall = 0)
{
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      auto t0 = Clock::now();
      ours();
      auto t1 = Clock::now();
      base();
      auto t2 = Clock::now();
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["speed_ratio"] = tBase / tOurs;
   if (bytesPerCall > 0) {
      state.counters["ours_GBps"] = bytesPerCall * state.iterations() / tOurs / 1e9;
      state.counters["base_GBps"] = bytesPerCall * state.iterations() / tBase / 1e9;
   }
}

#endif
