// The GUI VM manager's own costs, against what it builds on, in the same run, all on the
// GLib loop (Poll_InitGtk) over a real VM-database pipe to a VM process of this program
// (a forked publisher of the VM tree that finishes every command of its "cmd/##" array at
// once, as the stand-in VM process does; the Release tree has no stand-in):
// - a command through InvokeCmdWrapper (element, handlers, ending and removal of the
//   element) against a raw Vmdb_Set of a command's op and the wait for its status
//   callback on the same connection;
// - a local open of a plain VM through the manager's chain (discarded sessions, speed
//   test, disk space, the base's open, the version and team checks) to the opened slot,
//   against the base's open of the same VM alone;
// - the roaming-VM speed test's write runs alone, reported (what a slow medium adds).
//
// bench-target: BM_InvokeCmdWrapper/iterations:300/manual_time time/BM_RawSetAndWait/iterations:300/manual_time <= 1.5 -- a command the VM finishes at once through InvokeCmdWrapper against a raw Vmdb_Set and wait
// bench-target: BM_LocalOpenChain/iterations:20/manual_time time/BM_BaseOpen/iterations:20/manual_time <= 1.2 -- local open of a plain VM to the opened slot against the base's open alone
// bench-target: BM_SpeedTest/iterations:3/manual_time time/BM_BaseOpen/iterations:20/manual_time report -- the speed test's write runs on the bench's directory
#include <benchmark/benchmark.h>

#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "benchRatio.h"
#include "benchVMPublisher.h"
#include "cuiVM.h"
#include "onPoll.h"
#include "pollGtk.h"
#include "snapshotRoaming.h"
#include "vmMgr.h"
#include "vmdbCallback.h"
#include "vmdbCnx.h"

namespace {

using Clock = std::chrono::steady_clock;

VmdbCtx *gPubCtx;

void
OnChange(void *, VmdbGenericFn fn, VmdbOp *ops)
{
   reinterpret_cast<void (*)(VmdbOp *)>(fn)(ops);
}

// Every new command element is finished at once.
void
OnCommand(VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      if (op->kind != VMDB_OP_SET || op->value == nullptr || op->value[0] == '\0') {
         continue;
      }
      std::string p = op->path;
      size_t at = p.rfind("op");
      if (at == std::string::npos) {
         continue;
      }
      Vmdb_Set(gPubCtx, (p.substr(0, at) + "status").c_str(), "done");
   }
}

// Fills the entry, serves commands until the subscriber goes.
void
PublisherMain(int fd)
{
   alarm(120);
   Poll_InitGtk();
   IVmdbPoll *poll = VmdbPoll_AllocOnGtk();
   VmdbDb *db;
   benchpub::DeclareVMTree(&db, &gPubCtx);
   Vmdb_Set(gPubCtx, "/vm/#1/cfgPath", "/vms/one/one.kyrn");
   Vmdb_Set(gPubCtx, "/vm/#1/kyrn/execState/val", "poweredOn");
   Vmdb_SetInt(gPubCtx, "/vm/#1/kyrn/cfgVersion", 8);
   Vmdb_PollRegister(gPubCtx, poll);
   Vmdb_SetCtxParam(gPubCtx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)OnChange);
   Vmdb_RegisterCallback(gPubCtx, "/vm/#1/cmd/##/op", VMDB_CB_COLLECT,
                         reinterpret_cast<VmdbGenericFn>(OnCommand));
   benchpub::ServeUntilGone(db, gPubCtx, fd, poll,
                            [] { g_main_context_iteration(nullptr, TRUE); });
}

bool
LoopUntil(const std::function<bool()> &pred)
{
   gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
   while (!pred() && g_get_monotonic_time() < end) {
      g_main_context_iteration(nullptr, TRUE);
   }
   return pred();
}

void
Drain()
{
   for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
}

class BenchVM : public cui::VM {
public:
   BenchVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
           const utf::string &cnxPath)
      : cui::VM(ctx, vmPath, cfgPath, cnxPath)
   {
   }
};

// The manager with the base's host open replaced by the open on a prepared pipe, so the
// chain and the base run the same open.
class BenchMgr : public lumet::common::VMMgr {
public:
   using lumet::common::VMMgr::VMMgr;
   using lumet::common::VMMgr::OpenVM;
   int fd = -1;
   void OpenVM(const utf::string &path, const utf::string &, bool, cui::DlgMgr *,
               const OpenedSlot &opened, const AbortSlot &aborted) override
   {
      int f = fd;
      fd = -1;
      OpenVMOnConnection(f, path, opened, aborted);
   }

protected:
   cui::VM *NewVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
                  const utf::string &cnxPath) override
   {
      return new BenchVM(ctx, vmPath, cfgPath, cnxPath);
   }
};

// The loop, the database and the manager, made once as the GUI makes them.
struct World {
   IVmdbPoll *poll = nullptr;
   VmdbDb *db = nullptr;
   std::unique_ptr<vmdb::Ctx> ctx;
   std::unique_ptr<BenchMgr> mgr;
   std::string dir, cfg;

   World()
   {
      Poll_InitGtk();
      poll = VmdbPoll_AllocOnGtk();
      Vmdb_AllocDb(&db);
      ctx = std::make_unique<vmdb::Ctx>(db, poll);
      mgr = std::make_unique<BenchMgr>(*ctx);
      char tmpl[] = "/tmp/bench_vmMgr.XXXXXX";
      dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
      cfg = dir + "/plain.kyrn";
      std::ofstream(cfg) << "config.version = \"8\"\ndisplayName = \"plain\"\n";
   }
   ~World()
   {
      mgr.reset();
      ctx.reset();
      Vmdb_ReleaseDb(db);
      OnPoll_Release(poll);
      Poll_Exit();
      unlink(cfg.c_str());
      rmdir(dir.c_str());
   }
};

World &
TheWorld()
{
   static World w;
   return w;
}

// Opens the VM with open (given the prepared descriptor); the VM or null.
cui::VM *
OpenOnce(const std::function<void(int, const cui::VMMgr::OpenedSlot &, const cui::AbortSlot &)> &open,
         double *seconds, pid_t *pid)
{
   int fd;
   *pid = benchpub::Start(PublisherMain, &fd);
   cui::VM *vm = nullptr;
   bool aborted = false;
   auto a = Clock::now();
   open(fd, [&](cui::VM *v, bool) { vm = v; }, [&](bool, const cui::Error &) { aborted = true; });
   LoopUntil([&] { return vm != nullptr || aborted; });
   *seconds = std::chrono::duration<double>(Clock::now() - a).count();
   return vm;
}

void
Close(cui::VM *vm, pid_t pid)
{
   World &w = TheWorld();
   if (vm != nullptr) {
      w.mgr->CloseVM(vm, cui::EmptySlot(), [](bool, const cui::Error &) {});
   }
   Drain();
   benchpub::Reap(pid);
}

void
BM_BaseOpen(benchmark::State &state)
{
   World &w = TheWorld();
   for (auto _ : state) {
      double t = 0;
      pid_t pid;
      cui::VM *vm = OpenOnce(
         [&](int fd, const cui::VMMgr::OpenedSlot &o, const cui::AbortSlot &a) {
            w.mgr->OpenVMOnConnection(fd, w.cfg, o, a);
         },
         &t, &pid);
      Close(vm, pid);
      if (vm == nullptr) {
         state.SkipWithError("the VM did not open");
         break;
      }
      state.SetIterationTime(t);
   }
}
BENCHMARK(BM_BaseOpen)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void
BM_LocalOpenChain(benchmark::State &state)
{
   World &w = TheWorld();
   for (auto _ : state) {
      double t = 0;
      pid_t pid;
      cui::VM *vm = OpenOnce(
         [&](int fd, const cui::VMMgr::OpenedSlot &o, const cui::AbortSlot &a) {
            w.mgr->fd = fd;
            w.mgr->OpenVM(w.cfg, nullptr, o, a);
         },
         &t, &pid);
      Close(vm, pid);
      if (vm == nullptr) {
         state.SkipWithError("the VM did not open through the chain");
         break;
      }
      state.SetIterationTime(t);
   }
}
BENCHMARK(BM_LocalOpenChain)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// One VM open for the command cases, on its own publisher.
struct CmdVM {
   cui::VM *vm = nullptr;
   pid_t pid = -1;
   CmdVM()
   {
      World &w = TheWorld();
      double t;
      vm = OpenOnce(
         [&](int fd, const cui::VMMgr::OpenedSlot &o, const cui::AbortSlot &a) {
            w.mgr->OpenVMOnConnection(fd, w.cfg, o, a);
         },
         &t, &pid);
   }
   ~CmdVM() { Close(vm, pid); }
};

void
BM_RawSetAndWait(benchmark::State &state)
{
   World &w = TheWorld();
   CmdVM v;
   if (v.vm == nullptr) {
      state.SkipWithError("the VM did not open");
      return;
   }
   for (auto _ : state) {
      bool done = false;
      auto a = Clock::now();
      utf::string elem = w.ctx->NewArrayIndex(v.vm->GetVMPath() + "cmd/##");
      sigc::connection c = w.ctx->Watch(elem + "status",
                                        [&](const utf::string &, const utf::string &v, bool set) {
                                           done = done || (set && v == "done");
                                        });
      w.ctx->Set(elem + "op", "powerOn");
      bool ok = LoopUntil([&] { return done; });
      double t = std::chrono::duration<double>(Clock::now() - a).count();
      c.disconnect();
      if (!ok) {
         state.SkipWithError("the command did not end");
         break;
      }
      state.SetIterationTime(t);
   }
   Drain();
}
BENCHMARK(BM_RawSetAndWait)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

void
BM_InvokeCmdWrapper(benchmark::State &state)
{
   World &w = TheWorld();
   CmdVM v;
   if (v.vm == nullptr) {
      state.SkipWithError("the VM did not open");
      return;
   }
   for (auto _ : state) {
      bool done = false, failed = false;
      auto a = Clock::now();
      vmdbLayout::rpc::Cmd cmd = v.vm->GetRpcMgr().NewCmd(v.vm->GetVMPath() + "cmd/##/", "powerOn");
      w.mgr->InvokeCmdWrapper(cmd, [&](const vmdbLayout::rpc::Cmd &) { done = true; },
                              [&](const vmdb::Error &) { failed = true; });
      cmd.reset();
      bool ok = LoopUntil([&] { return done || failed; }) && done;
      double t = std::chrono::duration<double>(Clock::now() - a).count();
      if (!ok) {
         state.SkipWithError("the command did not complete");
         break;
      }
      state.SetIterationTime(t);
   }
   Drain();
}
BENCHMARK(BM_InvokeCmdWrapper)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

void
BM_SpeedTest(benchmark::State &state)
{
   World &w = TheWorld();
   for (auto _ : state) {
      auto a = Clock::now();
      Snapshot_IsFastEnoughForRoamingVM(w.cfg.c_str(), FALSE);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - a).count());
   }
}
BENCHMARK(BM_SpeedTest)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv,
                           {{"BM_InvokeCmdWrapper/iterations:300/manual_time",
                             "BM_RawSetAndWait/iterations:300/manual_time"},
                            {"BM_LocalOpenChain/iterations:20/manual_time",
                             "BM_BaseOpen/iterations:20/manual_time"},
                            {"BM_SpeedTest/iterations:3/manual_time",
                             "BM_BaseOpen/iterations:20/manual_time"}});
}
