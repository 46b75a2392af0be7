// User-level locks against std::mutex: uncontended acquire and release, and the
// throughput of four threads contending for one lock.
//
// bench-target: BM_Uncontended time_ratio <= 1.2 -- uncontended user-level lock against std::mutex
// bench-target: BM_FourThreadsContended* speed_ratio >= 0.5 -- contended user-level lock against std::mutex
#include <mutex>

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

// Four registered threads (a lock's waiters sleep on the registry's threads), each
// taking the lock 20000 times.
template <typename Lock, typename Unlock>
void
Contend(Lock lockFn, Unlock unlockFn, long *counter)
{
   struct Arg {
      Lock *lockFn;
      Unlock *unlockFn;
      long *counter;
   } arg = { &lockFn, &unlockFn, counter };
   VThreadID ids[4];
   for (VThreadID &id : ids) {
      id = VThread_CreateThread(
         [](void *p) {
            Arg *a = static_cast<Arg *>(p);
            for (int i = 0; i < 20000; i++) {
               (*a->lockFn)();
               benchmark::DoNotOptimize(++*a->counter);
               (*a->unlockFn)();
            }
         },
         &arg, VTHREAD_INVALID_ID, "BenchLock");
   }
   for (VThreadID id : ids) {
      VThread_JoinThread(id);
      VThread_DestroyThread(id);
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
