// Attaching a VM to the main view and detaching it again, 1000 cycles, against creating
// and destroying the same gtkmm widgets directly in the same kind of containers (the
// console's scrolled window, the status-bar widgets in frames and boxes, the three
// notebook pages), on a private Xvfb, pending events drawn after each cycle on both
// sides. The resident memory after the 100th cycle and after the last one shows any
// growth that the cycles leave; gtkmm 2.4 itself keeps a small node for every wrapped
// widget it destroys, which the direct widgets show as well.
// bench-target: BM_AttachDetach/iterations:1000 time/BM_DirectWidgets/iterations:1000 <= 2 -- attach and detach against the same widgets made and destroyed directly
// bench-target: BM_AttachDetach/iterations:1000 rss_growth_kib <= 512 -- resident memory growth from cycle 100 to cycle 1000
// bench-target: BM_DirectWidgets/iterations:1000 rss_growth_kib report -- the same growth of the direct widgets (gtkmm keeps a node per destroyed wrapper)
#include <benchmark/benchmark.h>

#include <gtkmm/alignment.h>
#include <gtkmm/frame.h>
#include <gtkmm/main.h>
#include <gtkmm/notebook.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <memory>

#include "../apps/lumetui/linux/test/viewTestUtil.h"
#include "benchRatio.h"
#include "view.h"

namespace {

bool
Ready()
{
   static int state = 0;
   if (state == 0) {
      std::string why;
      state = viewtest::StartXvfb(&why) ? 1 : -1;
      if (state == 1) {
         static Gtk::Main kit(nullptr, nullptr, false);
      } else {
         fprintf(stderr, "%s\n", why.c_str());
      }
   }
   return state == 1;
}

void
Flush()
{
   for (int i = 0; i < 1000 && Gtk::Main::events_pending(); i++) {
      Gtk::Main::iteration(false);
   }
}

long
RssKib()
{
   FILE *f = fopen("/proc/self/statm", "r");
   long pages = 0, rss = 0;
   if (f != nullptr) {
      if (fscanf(f, "%ld %ld", &pages, &rss) != 2) {
         rss = 0;
      }
      fclose(f);
   }
   return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

void
BM_AttachDetach(benchmark::State &state)
{
   if (!Ready()) {
      state.SkipWithError("no Xvfb");
      return;
   }
   viewtest::Prefs prefs;
   Gtk::Window window;
   lumet::View view(&prefs);
   window.add(view);
   view.show();
   window.show();
   Flush();
   viewtest::VM vm;
   long rss100 = 0;
   int cycle = 0;
   for (auto _ : state) {
      view.SetVM(&vm);
      Flush();
      view.SetVM(nullptr);
      Flush();
      if (++cycle == 100) {
         rss100 = RssKib();
      }
   }
   state.counters["rss_growth_kib"] = static_cast<double>(RssKib() - rss100);
   window.remove();
}
BENCHMARK(BM_AttachDetach)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void
BM_DirectWidgets(benchmark::State &state)
{
   if (!Ready()) {
      state.SkipWithError("no Xvfb");
      return;
   }
   Gtk::Window window;
   Gtk::VBox content;
   Gtk::Notebook notebook;
   Gtk::Label welcome("welcome");
   Gtk::HBox status, leds, notes;
   Gtk::Frame jobFrame, spinnerFrame;
   Gtk::Alignment align(0.5, 0.5, 1.0, 1.0);
   Gtk::Label note("note");
   notebook.append_page(welcome, "Welcome");
   status.pack_start(jobFrame, false, true);
   status.pack_start(spinnerFrame, false, true);
   status.pack_end(leds, false, true);
   status.pack_end(notes, false, true);
   content.pack_start(notebook, true, true);
   content.pack_end(status, false, false);
   window.add(content);
   window.show_all();
   Flush();
   long rss100 = 0;
   int cycle = 0;
   for (auto _ : state) {
      auto *scrolled = new Gtk::ScrolledWindow();
      auto *area = Gtk::manage(new Gtk::Label("console"));
      scrolled->add(*area);
      area->show();
      auto *jobs = new Gtk::Label("jobs");
      auto *stream = new Gtk::Label("stream");
      auto *led = new Gtk::Label("leds");
      jobs->show();
      jobFrame.add(*jobs);
      spinnerFrame.add(*stream);
      led->show();
      leds.add(*led);
      note.show();
      notes.add(note);
      align.show();
      notebook.insert_page(align, "", 1);
      scrolled->show();
      align.add(*scrolled);
      auto *appliance = Gtk::manage(new Gtk::Label("appliance"));
      appliance->show();
      notebook.insert_page(*appliance, "Appliance", 2);
      auto *tuvex = Gtk::manage(new Gtk::Label("tuvex"));
      tuvex->show();
      notebook.insert_page(*tuvex, "Tuvex", 3);
      notebook.set_current_page(1);
      Flush();

      jobFrame.remove();
      delete jobs;
      spinnerFrame.remove();
      delete stream;
      notes.remove(note);
      leds.remove(*led);
      delete led;
      notebook.remove_page(3);
      notebook.remove_page(2);
      notebook.remove_page(align);
      align.remove();
      delete scrolled;
      Flush();
      if (++cycle == 100) {
         rss100 = RssKib();
      }
   }
   state.counters["rss_growth_kib"] = static_cast<double>(RssKib() - rss100);
   window.remove();
}
BENCHMARK(BM_DirectWidgets)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv, {{"BM_AttachDetach/iterations:1000",
                                         "BM_DirectWidgets/iterations:1000"}});
}
