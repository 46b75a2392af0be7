// The main job's request through the GUI, timed in one run of scripts/main-job-request
// --bench (root, namespaces, the stand-in VM process and its helpers built with
// -DZV_TESTS=ON; the case is skipped with the reason otherwise). Every figure is a ratio
// against a baseline measured in the same run:
//  - start_ratio: lumetui's start to its window drawn (its first non-blank shot), against
//    a minimal gtkmm-2.4 window with a notebook and a menu bar (this program, started with
//    --baseline-window), medians of three starts each.
//  - open_ratio, chooser_open_ratio: the command line's open, and the chooser's Open (the
//    path typed, then a click on "Open"), to the first console frame that equals the stand-in's
//    picture, against mks-parent's start to its first frame on the stand-in (its X road);
//    the authentication daemon's part (rivur started to the VM process started, by their
//    start times) beside it as rivur_login_ms.
//  - take_ratio, revert_ratio: "Take Snapshot" and "Revert To Snapshot" through the GUI
//    (the click to the snapshot recorded; the confirmation's click to the fresh child disk
//    named), against the stand-in's own take command and a direct Snapshot_Revert of the
//    same VM. The timed clicks are real X input sent by the driver's own connection (the
//    X test extension), so no program start lies inside the span; what a click costs from
//    xdotool (its start to the click sent) and the menu walk before the take are reported
//    apart.
//  - fps_ratio: the console's frames per second (its "remotemks.statsFile" counter) while
//    the guest repaints its whole screen (vnc-step) as fast as it is told, against the
//    stand-in's paint rate in the same seconds; fps_60hz_ratio with paints at 60 Hz.
//
// bench-target: BM_RequestThroughTheGui* start_ratio <= 2 -- lumetui start to window drawn against a minimal gtkmm window
// bench-target: BM_RequestThroughTheGui* open_ratio <= 1.5 -- open to the first matching console frame against mks-parent's
// bench-target: BM_RequestThroughTheGui* chooser_open_ratio <= 1.5 -- the chooser's Open to the first matching console frame against mks-parent's
// bench-target: BM_RequestThroughTheGui* rivur_login_ms report -- the authentication daemon's part of the open
// bench-target: BM_RequestThroughTheGui* take_ratio <= 1.3 -- take through the GUI against the stand-in's take
// bench-target: BM_RequestThroughTheGui* revert_ratio <= 1.3 -- revert through the GUI against a direct Snapshot_Revert
// bench-target: BM_RequestThroughTheGui* xdotool_click_ms report -- xdotool's own start to its click sent (not in take or revert)
// bench-target: BM_RequestThroughTheGui* take_menu_walk_ms report -- F10, arrows and AT-SPI to the "Take Snapshot" item (not in the take)
// bench-target: BM_RequestThroughTheGui* fps_ratio >= 0.9 -- console frames per second against the stand-in's paint rate, the guest repainting its whole screen flat out
// bench-target: BM_RequestThroughTheGui* fps_60hz_ratio report -- the same with the guest painting at 60 Hz
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>

#include "benchGuiScript.h"

#if __has_include(<gtkmm/main.h>)
#include <gtkmm/main.h>
#include <gtkmm/menu.h>
#include <gtkmm/menubar.h>
#include <gtkmm/notebook.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#define HAVE_GTKMM 1
#endif

namespace {

void BM_RequestThroughTheGui(benchmark::State &state)
{
#ifndef HAVE_GTKMM
   state.SkipWithError("built without gtkmm-2.4: no baseline window");
   return;
#else
   const std::string exe = benchgui::SelfExe(), build = benchgui::BuildDir();
   benchgui::RunScript(
      state, "bench_request", "the request failed",
      [&](const std::string &dir, const std::string &figures) {
         return benchgui::Quote(std::string(ZV_SOURCE_DIR) + "/scripts/main-job-request") +
                " " + benchgui::Quote(build) + " --out " + benchgui::Quote(dir + "/out") +
                " --bench " + benchgui::Quote(figures) + " --baseline-window " +
                benchgui::Quote(exe);
      });
#endif
}
BENCHMARK(BM_RequestThroughTheGui)->Iterations(1)->Unit(benchmark::kSecond);

#ifdef HAVE_GTKMM
// The baseline: the least a gtkmm-2.4 main window with a menu bar and a notebook does.
int BaselineWindow(int argc, char **argv)
{
   Gtk::Main kit(argc, argv);
   Gtk::Window w;
   w.set_title("bench_request baseline");
   w.set_default_size(800, 600);
   Gtk::VBox box;
   Gtk::MenuBar bar;
   Gtk::Menu file;
   file.items().push_back(Gtk::Menu_Helpers::MenuElem("_Quit", [] { Gtk::Main::quit(); }));
   bar.items().push_back(Gtk::Menu_Helpers::MenuElem("_File", file));
   Gtk::Notebook book;
   Gtk::Label page("A page");
   book.append_page(page, "Home");
   box.pack_start(bar, Gtk::PACK_SHRINK);
   box.pack_start(book);
   w.add(box);
   w.show_all();
   Gtk::Main::run(w);
   return 0;
}
#endif

} // namespace

int main(int argc, char **argv)
{
#ifdef HAVE_GTKMM
   if (argc >= 2 && strcmp(argv[1], "--baseline-window") == 0) {
      return BaselineWindow(argc, argv);
   }
#endif
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
