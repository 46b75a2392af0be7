// The VM's device spinner on a real GLib main loop, fed through a VM tree as the VM
// process writes "led/dev/#/state": the main loop's wake-ups per second with ten busy
// devices against one busy device (one 100 ms source for all: a ratio of about 1), and
// the wake-ups of an idle VM's spinner over 10 s (none). Wake-ups are the loop's polls,
// counted by a poll function that wraps the default one.
//
// bench-target: BM_TenBusyDevices* wakeups_ratio <= 1.1 -- ten busy devices against one: one 100 ms source
// bench-target: BM_TenBusyDevices* ten_wakeups_per_s report -- the loop's wake-ups per second with ten busy devices
// bench-target: BM_IdleSpinner* idle_wakeups <= 0 -- the loop's wake-ups over 10 s with every device idle
#include <benchmark/benchmark.h>

#include <glib.h>
#include <gtkmm/main.h>

#include <memory>
#include <string>

#include "ledSpinnerAction.h"
#include "onPoll.h"
#include "pollGtk.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbCtx.h"
#include "vmdbSchemaFrame.h"

namespace {

GPollFunc gDefaultPoll;
long gPolls;

gint CountingPoll(GPollFD *fds, guint n, gint timeout)
{
   gint r = gDefaultPoll(fds, n, timeout);
   gPolls++;
   return r;
}

class TreeSpinner : public lumet::LEDSpinnerAction {
public:
   static Glib::RefPtr<TreeSpinner> create(vmdb::Ctx *ctx)
   {
      return Glib::RefPtr<TreeSpinner>(new TreeSpinner(ctx));
   }

private:
   explicit TreeSpinner(vmdb::Ctx *ctx)
      : Glib::ObjectBase("LumetLEDSpinnerAction"),
        lumet::LEDSpinnerAction("Spinner", ctx, "/vm/#1/")
   {
   }
};

struct Tree {
   VmdbDb *db = nullptr;
   IVmdbPoll *poll = nullptr;
   std::unique_ptr<vmdb::Ctx> ctx;

   Tree()
   {
      Gtk::Main::init_gtkmm_internals();
      Poll_InitGtk();
      poll = VmdbPoll_AllocOnGtk();
      if (Vmdb_AllocDb(&db) != 0) {
         db = nullptr;
         return;
      }
      VmdbSchemaDeclState state;
      VmdbSchema_BeginRun(&state, db, "/", 1);
      VmSchema_Declare(&state);
      VmdbSchema_EndRun(&state, "bench_vmLeds", 0);
      ctx = std::make_unique<vmdb::Ctx>(db, poll);
   }
   ~Tree()
   {
      ctx.reset();
      if (db != nullptr) {
         Vmdb_ReleaseDb(db);
      }
      if (poll != nullptr) {
         OnPoll_Release(poll);
      }
      Poll_Exit();
   }
   void Report(int dev, const char *value)
   {
      ctx->Set("/vm/#1/led/dev/#" + std::to_string(dev) + "/state", value);
      for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
      }
   }
};

// The loop's polls over seconds of blocking iterations.
long CountPolls(double seconds)
{
   GMainContext *c = g_main_context_default();
   gDefaultPoll = g_main_context_get_poll_func(c);
   bool done = false;
   g_timeout_add(guint(seconds * 1000), [](gpointer d) -> gboolean {
      *static_cast<bool *>(d) = true;
      return G_SOURCE_REMOVE;
   }, &done);
   gPolls = 0;
   g_main_context_set_poll_func(c, CountingPoll);
   for (long i = 0; i < 1000000 && !done; i++) {
      g_main_context_iteration(c, TRUE);
   }
   g_main_context_set_poll_func(c, gDefaultPoll);
   // The stop timer's own wake-up is the benchmark's.
   return gPolls > 0 ? gPolls - 1 : 0;
}

void BM_TenBusyDevices(benchmark::State &state)
{
   Tree t;
   if (t.ctx == nullptr) {
      state.SkipWithError("no VM tree");
      return;
   }
   auto spinner = TreeSpinner::create(t.ctx.get());
   long one = 0, ten = 0;
   bool spinning = false;
   const double secs = 2;
   for (auto _ : state) {
      t.Report(0, "on");
      one = CountPolls(secs);
      for (int d = 1; d < 10; d++) {
         t.Report(d, "on");
      }
      ten = CountPolls(secs);
      spinning = spinner->GetSpinning();
      for (int d = 0; d < 10; d++) {
         t.Report(d, "off");
      }
   }
   state.counters["one_wakeups_per_s"] = one / secs;
   state.counters["ten_wakeups_per_s"] = ten / secs;
   state.counters["wakeups_ratio"] = one > 0 ? double(ten) / double(one) : 0;
   state.counters["spinning"] = spinning;   // 1: the spinner turned while they were busy
}
BENCHMARK(BM_TenBusyDevices)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleSpinner(benchmark::State &state)
{
   Tree t;
   if (t.ctx == nullptr) {
      state.SkipWithError("no VM tree");
      return;
   }
   auto spinner = TreeSpinner::create(t.ctx.get());
   long idle = 0;
   for (auto _ : state) {
      t.Report(0, "on");
      t.Report(0, "off");
      t.Report(1, "disconnected");
      idle = CountPolls(10);
   }
   state.counters["idle_wakeups"] = double(idle);
}
BENCHMARK(BM_IdleSpinner)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
