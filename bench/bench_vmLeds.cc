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

#include <memory>
#include <string>

#include "../apps/lumetui/linux/test/ledTree.h"

namespace {

GPollFunc gDefaultPoll;
long gPolls;

gint CountingPoll(GPollFD *fds, guint n, gint timeout)
{
   gint r = gDefaultPoll(fds, n, timeout);
   gPolls++;
   return r;
}

using ledfix::TreeSpinner;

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
   ledfix::VMTree t;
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
   ledfix::VMTree t;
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
