// Callbacks and the work-queue pool.
// - A commit of one value while 10,000 registrations on unrelated paths exist, against
//   the same commit in a database without registrations (time_ratio: target <= 1.2).
// - Signal-to-call latency of a work item, in one process and from a forked child,
//   against a byte written into a pipe and polled for (the same hand-over without the
//   pool); median_us is the median latency of the pool (target across processes: under
//   200 microseconds), base_median_us that of the pipe.
//
// bench-target: BM_CommitWithUnrelatedCallbacks time_ratio <= 1.2 -- commit with 10,000 unrelated callbacks against none
// bench-target: BM_WqPoolSignalToCall/1/* median_us <= 200 -- work-queue signal to call across processes (us)
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "syncMutex.h"
#include "vmdbCallback.h"
#include "vmdbDecl.h"
#include "wqPool.h"

namespace {

VmdbDb *
MakeDb()
{
   VmdbDb *db;
   if (Vmdb_AllocDb(&db) != 0) {
      return nullptr;
   }
   VmdbSchemaDeclState st;
   VmdbDeclState_Init(&st, db, "/", VMDB_ACCESS_READ);
   VmdbDeclState_Node(&st, "bench", __LINE__, "b", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&st, "bench", __LINE__);
   VmdbDeclState_Node(&st, "bench", __LINE__, "s", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(&st, "bench", __LINE__, "arr", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&st, "bench", __LINE__);
   VmdbDeclState_Node(&st, "bench", __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(&st, "bench", __LINE__);
   VmdbDeclState_Node(&st, "bench", __LINE__, "name", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(&st, "bench", __LINE__);
   VmdbDeclState_Ascend(&st, "bench", __LINE__);
   VmdbDeclState_Ascend(&st, "bench", __LINE__);
   VmdbDeclState_Finish(&st, "bench", __LINE__);
   return db;
}

void Registered() {}

void
BM_CommitWithUnrelatedCallbacks(benchmark::State &state)
{
   VmdbDb *busy = MakeDb(), *quiet = MakeDb();
   VmdbCtx *reg, *w1, *w2;
   Vmdb_AllocCtx(busy, &reg);
   Vmdb_AllocCtx(busy, &w1);
   Vmdb_AllocCtx(quiet, &w2);
   for (int i = 0; i < 10000; i++) {
      char path[64];
      snprintf(path, sizeof path, "/b/arr/#%x/name/", i + 1);
      Vmdb_RegisterCallback(reg, path, 0, Registered);
   }
   int n = 0;
   RunPair(
      state, [&] { Vmdb_Set(w1, "/b/s", (n++ & 1) ? "a" : "b"); },
      [&] { Vmdb_Set(w2, "/b/s", (n & 1) ? "a" : "b"); });
   Vmdb_FreeCtx(w1);
   Vmdb_FreeCtx(w2);
   Vmdb_FreeCtx(reg);
   Vmdb_ReleaseDb(busy);
   Vmdb_ReleaseDb(quiet);
}
BENCHMARK(BM_CommitWithUnrelatedCallbacks);

// ---- Signal-to-call latency --------------------------------------------------------------

double
NowUS()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Keeps the one registration the pool makes and runs it when its descriptor is ready.
struct OnePoll : IVmdbPoll {
   VmdbPollFn fn = nullptr;
   void *data = nullptr;
   int fd = -1;
   OnePoll() : IVmdbPoll{[](IVmdbPoll *) {}, [](IVmdbPoll *) {}, Reg, Unreg, nullptr, nullptr} {}
   static int Reg(IVmdbPoll *p, int, VmdbPollFn fn, void *data, int fd)
   {
      OnePoll *s = static_cast<OnePoll *>(p);
      s->fn = fn;
      s->data = data;
      s->fd = fd;
      return 0;
   }
   static void Unreg(IVmdbPoll *p, int, VmdbPollFn, void *) { static_cast<OnePoll *>(p)->fd = -1; }
   void RunWhenReady()
   {
      struct pollfd pfd = {fd, POLLIN, 0};
      while (poll(&pfd, 1, 1000) == 0) {
      }
      fn(data);
   }
};

struct Shared {
   volatile double sentUS;
   volatile int go;
};

double
Median(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v.empty() ? 0 : v[v.size() / 2];
}

void
BM_WqPoolSignalToCall(benchmark::State &state)
{
   bool crossProcess = state.range(0) != 0;
   const size_t size = 4 << 20;
   char *region = (char *)mmap(nullptr, size, PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
   char dir[] = "/tmp/wqbenchXXXXXX";
   if (region == MAP_FAILED || mkdtemp(dir) == nullptr) {
      state.SkipWithError("no shared region");
      return;
   }
   Shared *sh = (Shared *)region;
   SyncMutex *lock = (SyncMutex *)(region + 64);
   SyncMutex_Init(lock, (std::string(dir) + "/heapMx").c_str());
   MemPool pool;
   MemPoolSharedHeap_Init(&pool, region + 4096, (uint32)(size - 4096), lock);
   WqPool *wq;
   WqPool_Create(&pool, dir, &wq);
   OnePoll p;
   double calledUS = 0;
   WqPoolItem *item;
   WqPool_AddItem(wq, &p, [](void *d) { *(double *)d = NowUS(); }, &calledUS, &item);
   int pipeFds[2];
   if (pipe(pipeFds) != 0) {
      state.SkipWithError("no pipe");
      return;
   }

   pid_t child = -1;
   if (crossProcess) {
      child = fork();
      if (child == 0) {
         // Signals each time the parent raises go (1: the pool, 2: the pipe).
         for (;;) {
            int g;
            while ((g = __atomic_load_n(&sh->go, __ATOMIC_ACQUIRE)) == 0) {
            }
            if (g < 0) {
               _exit(0);
            }
            sh->sentUS = NowUS();
            __atomic_store_n(&sh->go, 0, __ATOMIC_RELEASE);
            if (g == 1) {
               WqPool_SignalItem(wq, item);
            } else {
               (void)!write(pipeFds[1], "x", 1);
            }
         }
      }
   }
   auto send = [&](int what) {
      if (crossProcess) {
         __atomic_store_n(&sh->go, what, __ATOMIC_RELEASE);
         while (__atomic_load_n(&sh->go, __ATOMIC_ACQUIRE) != 0) {
         }
      } else {
         sh->sentUS = NowUS();
         if (what == 1) {
            WqPool_SignalItem(wq, item);
         } else {
            (void)!write(pipeFds[1], "x", 1);
         }
      }
   };
   std::vector<double> ours, base;
   RunPair(
      state,
      [&] {
         send(1);
         p.RunWhenReady();
         ours.push_back(calledUS - sh->sentUS);
      },
      [&] {
         send(2);
         struct pollfd pfd = {pipeFds[0], POLLIN, 0};
         poll(&pfd, 1, 1000);
         char c;
         (void)!read(pipeFds[0], &c, 1);
         base.push_back(NowUS() - sh->sentUS);
      });
   state.counters["median_us"] = Median(ours);
   state.counters["base_median_us"] = Median(base);
   if (child > 0) {
      __atomic_store_n(&sh->go, -1, __ATOMIC_RELEASE);
      waitpid(child, nullptr, 0);
   }
   close(pipeFds[0]);
   close(pipeFds[1]);
   WqPool_RemoveItem(wq, item);
   WqPool_Destroy(wq);
   SyncMutex_Destroy(lock);
   munmap(region, size);
   rmdir(dir);
}
BENCHMARK(BM_WqPoolSignalToCall)->Arg(0)->Arg(1)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
