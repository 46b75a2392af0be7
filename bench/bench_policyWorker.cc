// A policy operation on a worker thread, from its start to its completion on the poll
// loop, against the bare pattern it is built on: a thread with the same stack size that
// writes one byte to a pipe, read back after poll(2) and the thread joined.
//
// bench-target: BM_WorkerCompletion* time_ratio <= 2 -- worker operation against a bare thread and pipe
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "bench_ratio.h"
#include "pollInterface.h"
#include "policyServerInt.h"
#include "projSchema.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vthread.h"

namespace {

bool gDone;

void
Done(void *, PolicyError)
{
   gDone = true;
}

int gPipe[2];

void *
WriteByte(void *)
{
   (void)!write(gPipe[1], "C", 1);
   return nullptr;
}

void
BareRoundTrip()
{
   pthread_attr_t attr;
   pthread_attr_init(&attr);
   pthread_attr_setstacksize(&attr, 524288);
   pthread_t t;
   pthread_create(&t, &attr, WriteByte, nullptr);
   pthread_attr_destroy(&attr);
   struct pollfd pfd = {gPipe[0], POLLIN, 0};
   poll(&pfd, 1, -1);
   char c;
   (void)!read(gPipe[0], &c, 1);
   pthread_join(t, nullptr);
}

void
BM_WorkerCompletion(benchmark::State &st)
{
   VThread_Init(0, "main");
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   Vmdb_AllocDb(&db);
   VmdbSchemaDeclState decl;
   VmdbSchema_BeginRun(&decl, db, "/", 1);
   VmSchema_Declare(&decl);
   VmdbSchema_EndRun(&decl, __FILE__, __LINE__);
   Vmdb_AllocCtx(db, &ctx);
   PolicyState *state = nullptr;
   if (Policy_CreateState(ctx, "/vm/#1/mvm/policyState/val/", nullptr, &state) != 0) {
      st.SkipWithError("no policy state");
      return;
   }
   Poll_InitSimple();
   Policy_AsyncOpsInit();
   (void)!pipe(gPipe);
   RunPair(
      st,
      [&] {
         gDone = false;
         PolicyAsyncOp *op = nullptr;
         PolicyAsyncOpCreate(Done, POLICY_ASYNC_REFRESH, nullptr, state, &op);
         PolicyAsyncOpStart(op);
         Bool exitFlag = FALSE;
         // Bounded: each pass waits on the wake pipe for at most one second.
         for (int i = 0; i < 100 && !gDone; i++) {
            Poll_LoopTimeout(FALSE, &exitFlag, POLL_CLASS_MAIN, 1000000);
         }
      },
      BareRoundTrip);
   close(gPipe[0]);
   close(gPipe[1]);
   Policy_AsyncOpsExit();
   Poll_Exit();
   Policy_DestroyState(state);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
}

} // namespace

BENCHMARK(BM_WorkerCompletion)->UseRealTime();
BENCHMARK_MAIN();
