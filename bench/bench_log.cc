// Log of a 100-byte line with a format argument against fprintf + fflush of the same
// text to a file, and Msg_Append + Msg_Post with only the console hook against writing
// the same text with stdio. Heap allocations per line are counted by wrapping malloc.
//
// bench-target: BM_Log time/BM_FprintfFflush <= 1.5 -- Log against fprintf + fflush
// bench-target: BM_MsgAppendPost time/BM_StdioMessage <= 2 -- Msg_Append + Msg_Post against stdio
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

#include "log.h"
#include "msg.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
}

static std::atomic<uint64_t> allocations{0};

extern "C" void *
malloc(size_t size)
{
   allocations.fetch_add(1, std::memory_order_relaxed);
   return __libc_malloc(size);
}

extern "C" void *
calloc(size_t n, size_t size)
{
   allocations.fetch_add(1, std::memory_order_relaxed);
   return __libc_calloc(n, size);
}

extern "C" void *
realloc(void *p, size_t size)
{
   allocations.fetch_add(1, std::memory_order_relaxed);
   return __libc_realloc(p, size);
}

namespace {

const std::string kText(88, 'x');   // with "line %6d\n" about 100 bytes

std::string
TempPath(const char *name)
{
   const char *t = getenv("TMPDIR");
   return std::string(t ? t : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

void
BM_FprintfFflush(benchmark::State &state)
{
   // The same bytes as a log line (time stamp and thread name included), appended.
   std::string path = TempPath("bench-stdio.log");
   FILE *f = fopen(path.c_str(), "a");
   const char prefix[] = "Jan 01 12:00:00.000: unknown| ";
   int i = 0;
   for (auto _ : state) {
      fprintf(f, "%s%s line %6d\n", prefix, kText.c_str(), i++);
      fflush(f);
   }
   fclose(f);
   unlink(path.c_str());
}
BENCHMARK(BM_FprintfFflush);

void
BM_Log(benchmark::State &state)
{
   std::string path = TempPath("bench-log.log");
   // No throttle and no rotation: the steady state of a busy log.
   Log_InitEx(path.c_str(), nullptr, "", "bench", "1", TRUE, FALSE, 0, 1000000, 0,
              FALSE, 0);
   int i = 0;
   Log("%s line %6d\n", kText.c_str(), i++);   // warm-up: time zone, buffers
   uint64_t before = allocations.load();
   for (auto _ : state) {
      Log("%s line %6d\n", kText.c_str(), i++);
   }
   state.counters["allocs/line"] =
      benchmark::Counter((double)(allocations.load() - before) / state.iterations());
   Log_Exit();
   unlink(path.c_str());
}
BENCHMARK(BM_Log);

void
BM_StdioMessage(benchmark::State &state)
{
   FILE *null = fopen("/dev/null", "w");
   int i = 0;
   for (auto _ : state) {
      fprintf(null, "\n\n%s %s:\n%s line %6d\n%s\n", "Zorvik Dovrane", "Warning",
              kText.c_str(), i++, "");
      fflush(null);
   }
   fclose(null);
}
BENCHMARK(BM_StdioMessage);

void
BM_MsgAppendPost(benchmark::State &state)
{
   int savedErr = dup(2);
   int null = open("/dev/null", O_WRONLY);
   dup2(null, 2);
   close(null);
   Msg_SetInteractive(FALSE);
   int i = 0;
   for (auto _ : state) {
      Msg_Append(MSGID(bench.line) "%s line %6d\n", kText.c_str(), i++);
      Msg_Post(MSG_WARNING, "msg.bench.line");
   }
   Msg_Exit();
   dup2(savedErr, 2);
   close(savedErr);
}
BENCHMARK(BM_MsgAppendPost);

/* Prints each figure against its baseline measured in the same run. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
   void ReportRuns(const std::vector<Run> &runs) override
   {
      ConsoleReporter::ReportRuns(runs);
      for (const Run &r : runs) {
         times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
   }
   void Finalize() override
   {
      ConsoleReporter::Finalize();
      Ratio("BM_Log", "BM_FprintfFflush", "Log / (fprintf + fflush)");
      Ratio("BM_MsgAppendPost", "BM_StdioMessage", "Msg_Append + Msg_Post / stdio");
      if (times_.count("BM_MsgAppendPost")) {
         printf("Msg_Append + Msg_Post: %.0f ns per message\n",
                times_["BM_MsgAppendPost"]);
      }
   }

private:
   void Ratio(const char *a, const char *b, const char *label)
   {
      if (times_.count(a) && times_.count(b) && times_[b] > 0) {
         printf("%s: %.2fx\n", label, times_[a] / times_[b]);
      }
   }
   std::map<std::string, double> times_;
};

} // namespace

int
main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   RatioReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   return 0;
}
