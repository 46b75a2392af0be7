// Benchmarks print each figure as a ratio against a baseline measured in the same run:
// this reporter remembers every result and, at the end, prints "name / baseline" for
// the pairs a benchmark program registers.
#ifndef BENCH_RATIO_H
#define BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

class Reporter : public benchmark::ConsoleReporter {
public:
   void ReportRuns(const std::vector<Run> &runs) override
   {
      // With repetitions the median stands for the benchmark; else its single run.
      for (const Run &r : runs) {
         std::string name = r.benchmark_name();
         if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
            name.resize(name.size() - std::string("_median").size());
            times_[name] = r.GetAdjustedRealTime();
            medians_[name] = true;
         } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians_[name]) {
            times_[name] = r.GetAdjustedRealTime();
         }
      }
      ConsoleReporter::ReportRuns(runs);
   }

   // Prints subject time / baseline time (lower is better) for each pair.
   void PrintRatios(const std::vector<std::pair<std::string, std::string>> &pairs)
   {
      printf("\nRatios against the baseline of the same run (lower is better):\n");
      for (const auto &[subject, baseline] : pairs) {
         auto s = times_.find(subject), b = times_.find(baseline);
         if (s == times_.end() || b == times_.end() || b->second <= 0) {
            printf("  %-40s (not run)\n", subject.c_str());
            continue;
         }
         printf("  %-40s %6.3fx  of %s\n", subject.c_str(), s->second / b->second,
                baseline.c_str());
      }
   }

private:
   std::map<std::string, double> times_;
   std::map<std::string, bool> medians_;
};

// Two pieces of work timed in turn within one benchmark iteration, each of them first every
// other time: their ratio then compares them under the same machine load and cache state,
// which two benchmarks run seconds apart on a shared machine do not.
class InTurn {
public:
   // With UseManualTime the benchmark's own time stays that of the work measured alone.
   template <typename Ours, typename Base>
   void Run(benchmark::State &st, Ours &&ours, Base &&base)
   {
      double t;
      if (oursFirst_) {
         t = Time(ours);
         base_ += Time(base);
      } else {
         base_ += Time(base);
         t = Time(ours);
      }
      ours_ += t;
      oursFirst_ = !oursFirst_;
      st.SetIterationTime(t);
   }

   // The counter scripts/bench reads as "time_ratio" (lower is better).
   void Report(benchmark::State &st) const
   {
      st.counters["time_ratio"] = base_ > 0 ? ours_ / base_ : 0;
   }

private:
   template <typename Work>
   static double Time(Work &work)
   {
      auto t0 = std::chrono::steady_clock::now();
      work();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   }

   double ours_ = 0, base_ = 0;
   bool oursFirst_ = true;
};

inline int
Main(int argc, char **argv, const std::vector<std::pair<std::string, std::string>> &pairs)
{
   // Five repetitions by default: the machine may be busy, the median is steadier.
   std::vector<char *> args(argv, argv + argc);
   std::string reps = "--benchmark_repetitions=5";
   bool given = false;
   for (int i = 1; i < argc; i++) {
      given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
   }
   if (!given) {
      args.push_back(reps.data());
   }
   int n = (int)args.size();
   benchmark::Initialize(&n, args.data());
   Reporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   reporter.PrintRatios(pairs);
   benchmark::Shutdown();
   return 0;
}

} // namespace benchratio

#endif
