// Opening a VM with the UI classes: the VM manager mirrors the VM process's /vm/#1/ at
// its own /vm/#1/ and hands over the VM object, all on the GLib loop (Poll_InitGtk). The
// baseline is the bare mount of the same entry by a fresh database on the simple loop, as
// bench_vmTreeMirror times it, against the same kind of publisher in the same run
// (target: open / mount at most 1.5). Each iteration has a new publisher process; the
// manager's database and schema are made once, as the GUI makes them at start-up.
//
// bench-target: BM_OpenVM/iterations:15/manual_time time/BM_MountBaseline/iterations:15/manual_time <= 1.5 -- the manager's open and mirror against the bare mount of the same entry
#include <benchmark/benchmark.h>

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "../lib/vmdb/test/vmdbCnxTestUtil.h"
#include "benchRatio.h"
#include "benchVMPublisher.h"
#include "cuiVM.h"
#include "onPoll.h"
#include "pollGtk.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fills a few values of the entry, publishes until the subscriber goes.
void
PublisherMain(int fd)
{
   alarm(60);
   Poll_InitSimple();
   VmdbDb *db;
   VmdbCtx *ctx;
   benchpub::DeclareVMTree(&db, &ctx);
   Vmdb_Set(ctx, "/vm/#1/cfgPath", "/vms/one/one.cfg");
   Vmdb_Set(ctx, "/vm/#1/status", "running");
   Vmdb_Set(ctx, "/vm/#1/kyrn/execState/val", "poweredOn");
   SimplePoll poll;
   benchpub::ServeUntilGone(db, ctx, fd, &poll,
                            [] { Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000); });
}

void
BM_MountBaseline(benchmark::State &state)
{
   for (auto _ : state) {
      int fd;
      pid_t pid = benchpub::Start(PublisherMain, &fd);
      Poll_InitSimple();
      SimplePoll poll;
      VmdbDb *db;
      VmdbCtx *ctx;
      Vmdb_AllocDb(&db);
      Vmdb_AllocCtx(db, &ctx);
      char path[VMDB_PATH_SIZE];
      VmdbPipe *pipe = VmdbPipe_CreateOnFds(fd, fd);
      VmdbError err = Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, pipe, &poll, path);
      pipe->Release(pipe);
      std::string req;
      auto a = Clock::now();
      bool ok = err == 0 && RequestMount(ctx, path, "/m/", "/vm/#1/", true, true, &req) == 0 &&
                RunLoopUntil([&] { return GetStr(ctx, req + "status") != "<unset>"; }, 20000) &&
                GetStr(ctx, req + "status") == "done";
      double t = std::chrono::duration<double>(Clock::now() - a).count();
      Vmdb_FreeCtx(ctx);
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
      Poll_Exit();
      benchpub::Reap(pid);
      if (!ok) {
         state.SkipWithError("the mount of /vm/#1/ failed");
         break;
      }
      state.SetIterationTime(t);
   }
}
BENCHMARK(BM_MountBaseline)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

void
BM_OpenVM(benchmark::State &state)
{
   Poll_InitGtk();
   IVmdbPoll *poll = VmdbPoll_AllocOnGtk();
   VmdbDb *db;
   Vmdb_AllocDb(&db);
   {
      vmdb::Ctx ctx(db, poll);
      cui::VMMgr mgr(ctx);
      for (auto _ : state) {
         int fd;
         pid_t pid = benchpub::Start(PublisherMain, &fd);
         cui::VM *vm = nullptr;
         bool aborted = false;
         auto a = Clock::now();
         mgr.OpenVMOnConnection(fd, "/vms/one/one.cfg", [&](cui::VM *v, bool) { vm = v; },
                                [&](bool, const cui::Error &) { aborted = true; });
         gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
         while (vm == nullptr && !aborted && g_get_monotonic_time() < end) {
            g_main_context_iteration(nullptr, TRUE);
         }
         double t = std::chrono::duration<double>(Clock::now() - a).count();
         bool ok = vm != nullptr && vm->GetPowerState() == cui::power::STATE_ON;
         if (vm != nullptr) {
            mgr.CloseVM(vm, cui::EmptySlot(), [](bool, const cui::Error &) {});
         }
         while (g_main_context_iteration(nullptr, FALSE)) {
         }
         benchpub::Reap(pid);
         if (!ok) {
            state.SkipWithError("the VM did not open");
            break;
         }
         state.SetIterationTime(t);
      }
   }
   Vmdb_ReleaseDb(db);
   OnPoll_Release(poll);
   Poll_Exit();
}
BENCHMARK(BM_OpenVM)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv, {{"BM_OpenVM/iterations:15/manual_time",
                                         "BM_MountBaseline/iterations:15/manual_time"}});
}
