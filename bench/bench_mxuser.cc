// User-level locks against std::mutex: uncontended acquire and release, and the
// throughput of four threads contending for one lock.
#include <mutex>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "mutexUL.h"
#include "vthread.h"

namespace {

void
SetUp()
{
   static bool done = false;
   if (!done) {
      VThread_Init(1, "bench");
      MutexUL_Init();
      done = true;
   }
}

void
BM_Uncontended(benchmark::State &state)
{
   SetUp();
   MXUserLock lock;
   MXUser_InitLock(&lock, 0);
   std::mutex m;
   long counter = 0;
   RunPair(
      state,
      [&] {
         for (int i = 0; i < 1000; i++) {
            MXUser_Acquire(&lock);
            benchmark::DoNotOptimize(++counter);
            MXUser_Release(&lock);
         }
      },
      [&] {
         for (int i = 0; i < 1000; i++) {
            m.lock();
            benchmark::DoNotOptimize(++counter);
            m.unlock();
         }
      });
   MXUser_DestroyLock(&lock);
}
BENCHMARK(BM_Uncontended);

template <typename Lock, typename Unlock>
void
Contend(Lock lockFn, Unlock unlockFn, long *counter)
{
   std::vector<std::thread> t;
   for (int k = 0; k < 4; k++) {
      t.emplace_back([&] {
         for (int i = 0; i < 20000; i++) {
            lockFn();
            benchmark::DoNotOptimize(++*counter);
            unlockFn();
         }
      });
   }
   for (auto &th : t) {
      th.join();
   }
}

// speed_ratio is our throughput over std::mutex's.
void
BM_FourThreadsContended(benchmark::State &state)
{
   SetUp();
   MXUserLock lock;
   MXUser_InitLock(&lock, 0);
   std::mutex m;
   long counter = 0;
   RunPair(
      state,
      [&] { Contend([&] { MXUser_Acquire(&lock); }, [&] { MXUser_Release(&lock); }, &counter); },
      [&] { Contend([&] { m.lock(); }, [&] { m.unlock(); }, &counter); });
   MXUser_DestroyLock(&lock);
}
BENCHMARK(BM_FourThreadsContended)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
