// Mirroring the VM tree: a publisher process declares the whole tree, fills /vm/#1/ and
// publishes it; a fresh subscriber database mounts /vm/#1/ over a socket pair, which
// brings over the entry's schema and values (mirror_ms: target under 100 ms). Each
// iteration has a new publisher and a new subscriber database; the time runs from the
// mount request until the mount is done. The baseline is declaring the same tree with
// VmSchema_Declare into a fresh database in this process, which is what the mirror
// spares the subscriber (time_ratio = mirror / local declaration).
//
// bench-target: BM_MirrorVmEntry* mirror_ms <= 100 -- mirroring the VM tree (ms)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../lib/vmdb/test/vmdbCnxTestUtil.h"
#include "benchVMPublisher.h"
#include "vmSchema.h"

namespace {

using Clock = std::chrono::steady_clock;

VmdbError
DeclareVmTree(VmdbDb *db)
{
   VmdbSchemaDeclState state;
   VmdbSchema_BeginRun(&state, db, "/", 1);
   VmSchema_Declare(&state);
   return VmdbSchema_EndRun(&state, __FILE__, __LINE__);
}

// Declares, fills a few values of the entry, publishes until the subscriber goes.
[[noreturn]] void
PublisherMain(int fd)
{
   alarm(60);
   Poll_InitSimple();
   VmdbDb *db;
   VmdbCtx *ctx;
   if (Vmdb_AllocDb(&db) != 0 || DeclareVmTree(db) < 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
      _exit(10);
   }
   Vmdb_Set(ctx, "/vm/#1/cfgPath", "/vms/one/one.cfg");
   Vmdb_Set(ctx, "/vm/#1/status", "running");
   Vmdb_Set(ctx, "/vm/#1/kyrn/execState/val", "poweredOn");
   SimplePoll poll;
   char cnxPath[VMDB_PATH_SIZE];
   VmdbPipe *pipe = VmdbPipe_CreateOnFds(fd, fd);
   if (Vmdb_ConnectOnPipe(db, VMDB_CNX_PUBLISHER, pipe, &poll, cnxPath) != 0) {
      _exit(11);
   }
   pipe->Release(pipe);
   while (Vmdb_IsUnset(ctx, cnxPath) != 1) {
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000);
   }
   _exit(0);
}

// One mirror into a fresh database: the mount's time in seconds, or -1.
double
MirrorOnce()
{
   int sp[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid == 0) {
      close(sp[0]);
      PublisherMain(sp[1]);
   }
   close(sp[1]);
   double t = -1;
   Poll_InitSimple();
   {
      SimplePoll poll;
      VmdbDb *db;
      VmdbCtx *ctx;
      Vmdb_AllocDb(&db);
      Vmdb_AllocCtx(db, &ctx);
      char path[VMDB_PATH_SIZE];
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(sp[0], sp[0]);
      // Returns once the publisher, done declaring, answered the handshake.
      VmdbError err = Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path);
      pipe->Release(pipe);
      std::string req;
      auto a = Clock::now();
      if (err == 0 && RequestMount(ctx, path, "/m/", "/vm/#1/", true, true, &req) == 0 &&
          RunLoopUntil([&] { return GetStr(ctx, req + "status") != "<unset>"; }, 20000) &&
          GetStr(ctx, req + "status") == "done" && GetStr(ctx, "/m/status") == "running") {
         t = std::chrono::duration<double>(Clock::now() - a).count();
      }
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
   }
   Poll_Exit();
   benchpub::Reap(pid);
   return t;
}

void
BM_MirrorVmEntry(benchmark::State &state)
{
   std::vector<double> mirror, local;
   for (auto _ : state) {
      double t = MirrorOnce();
      if (t < 0) {
         state.SkipWithError("the mirror of /vm/#1/ failed");
         break;
      }
      VmdbDb *db;
      Vmdb_AllocDb(&db);
      auto a = Clock::now();
      DeclareVmTree(db);
      double d = std::chrono::duration<double>(Clock::now() - a).count();
      Vmdb_ReleaseDb(db);
      mirror.push_back(t);
      local.push_back(d);
      state.SetIterationTime(t);
   }
   if (mirror.empty()) {
      return;
   }
   std::sort(mirror.begin(), mirror.end());
   std::sort(local.begin(), local.end());
   double m = mirror[mirror.size() / 2], l = local[local.size() / 2];
   state.counters["mirror_ms"] = m * 1e3;
   state.counters["declare_ms"] = l * 1e3;
   state.counters["time_ratio"] = m / l;
}
BENCHMARK(BM_MirrorVmEntry)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
