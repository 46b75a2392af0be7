// A finished managed-VM unlock step to its dialog shown: the VM manager reads the step's
// fields from the command, decides, opens the password dialog in a dialog manager and
// connects its reply; against the same dialog made directly through the dialog manager,
// on the same private Xvfb in the same run. Each dialog is ended again untimed.
// bench-target: BM_StepToDialog time/BM_DialogDirect <= 2 -- a finished unlock step to its dialog shown against the dialog made directly
#include <benchmark/benchmark.h>

#include <gtkmm/main.h>

#include <cstdio>
#include <memory>
#include <string>

#include "../apps/lumetui/linux/vmMgr.h"
#include "benchRatio.h"
#include "gtkOnXvfb.h"
#include "cuiDlgAuth.h"
#include "luiDlg.h"
#include "pollGtk.h"
#include "vmdb.h"

namespace {

class Dialogs : public lui::DlgMgr {
public:
   ~Dialogs() override { DeleteAllDlgs(); }
   void EndAll() { DeleteAllDlgs(); }
};

struct World {
   IVmdbPoll *poll = nullptr;
   VmdbDb *db = nullptr;
   std::unique_ptr<vmdb::Ctx> ctx;
   std::unique_ptr<lumet::VMMgr> mgr;
   std::unique_ptr<vmdbLayout::rpc::Mgr> rpc;
   World()
   {
      Poll_InitGtk();
      poll = VmdbPoll_AllocOnGtk();
      Vmdb_AllocDb(&db);
      ctx = std::make_unique<vmdb::Ctx>(db, poll);
      mgr = std::make_unique<lumet::VMMgr>(*ctx);
      rpc = std::make_unique<vmdbLayout::rpc::Mgr>(*ctx);
   }
};

World &
TheWorld()
{
   static World w;
   return w;
}

void
Pump()
{
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
}

void
BM_StepToDialog(benchmark::State &state)
{
   if (!gtkxvfb::StartGtkOnXvfb("640x480x24")) {
      state.SkipWithError("no Xvfb");
      return;
   }
   World &w = TheWorld();
   Dialogs dialogs;
   for (auto _ : state) {
      state.PauseTiming();
      // The finished command's fields, as the VM process answers them.
      vmdbLayout::rpc::Cmd cmd = w.rpc->NewCmd("/vm/#1/cmd/##/", "manageVM");
      (*cmd)["nextStep"] = utf::string("unlockMVM");
      (*cmd)["nextStep/unlockMVM/runtimeAuth"] = utf::string("password");
      state.ResumeTiming();
      w.mgr->HandleMVMUnlock(cmd, &dialogs, cui::EmptySlot(), cui::AbortSlot());
      Pump();
      state.PauseTiming();
      dialogs.EndAll();
      Pump();
      state.ResumeTiming();
   }
}
BENCHMARK(BM_StepToDialog)->Unit(benchmark::kMicrosecond);

void
BM_DialogDirect(benchmark::State &state)
{
   if (!gtkxvfb::StartGtkOnXvfb("640x480x24")) {
      state.SkipWithError("no Xvfb");
      return;
   }
   TheWorld();
   Dialogs dialogs;
   for (auto _ : state) {
      cui::DlgAuthenticate *d = dialogs.NewAuthenticate(
         cui::DlgAuthenticate::TYPE_PASSWORD, "Please enter your Quv password.", "");
      benchmark::DoNotOptimize(d);
      Pump();
      state.PauseTiming();
      dialogs.EndAll();
      Pump();
      state.ResumeTiming();
   }
}
BENCHMARK(BM_DialogDirect)->Unit(benchmark::kMicrosecond);

} // namespace

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv, {{"BM_StepToDialog", "BM_DialogDirect"}});
}
