// The GUI's roads as a person meets them, each timed by bench/guiRoads.py in the GUI
// checks' private session (root, a mount namespace, Xvfb with openbox, the stand-in VM
// process; built with -DZV_TESTS=ON, else the case is skipped with the reason) against a
// baseline of the same run:
//  - BM_StartPage: start to lumetui's mapped start page against a 20-line gtkmm-2.4
//    window (this program, --baseline-window), medians of five; "daemon connected" beside.
//  - BM_FullScreen: F11 to _NET_WM_STATE_FULLSCREEN seen by a watcher, against the
//    baseline window's fullscreen() on F11.
//  - BM_IdleShownVM: the time-outs of the window's poll calls over 10 s with an idle VM
//    shown (strace -f), and all its system calls.
//  - BM_ExecToFrame: "lumetui vm.kyrn" to the console showing the stand-in's frame against
//    mks-parent's X road to the same frame; a double click on the recent row against it.
//  - BM_SwitchToOtherGui: "Next VM" in one GUI until the other's window is active,
//    against "wmctrl -i -a" on that window.
//
// bench-target: BM_StartPage* startpage_ratio <= 2 -- start to the mapped start page against a 20-line gtkmm window
// bench-target: BM_StartPage* daemon_connected_ms report -- start to "daemon connected" in the GUI's log (ms)
// bench-target: BM_FullScreen* fullscreen_ratio <= 1.5 -- F11 to _NET_WM_STATE_FULLSCREEN against the baseline window's fullscreen()
// bench-target: BM_IdleShownVM* idle_timer_wakeups <= 0 -- poll time-outs of the window over 10 s with an idle VM shown
// bench-target: BM_IdleShownVM* idle_syscalls report -- all system calls of the window's process over those 10 s
// bench-target: BM_IdleShownVM* idle_pref_wakeups report -- of those time-outs, the ones the core preference module's once-a-second check of its file takes
// bench-target: BM_IdleShownVM* idle_window_wakeups report -- the time-outs left: the window's own
// bench-target: BM_ExecToFrame* exec_ratio <= 2 -- exec of lumetui vm.kyrn to the stand-in's frame against mks-parent's X road
// bench-target: BM_ExecToFrame* console_ratio <= 1.2 -- the console process started to its first frame in the widget against mks-parent's X road
// bench-target: BM_ExecToFrame* recent_ratio <= 1.1 -- double click on the recent row to the same frame against the exec
// bench-target: BM_SwitchToOtherGui* switch_ratio <= 2 -- Next VM until the other GUI's window is active against wmctrl -a
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>

#include "benchGuiScript.h"

#if __has_include(<gtkmm/main.h>)
#include <gtkmm/main.h>
#include <gtkmm/window.h>
#include <gdk/gdkkeysyms.h>
#define HAVE_GTKMM 1
#endif

namespace {

using benchgui::Quote;

void RunCase(benchmark::State &state, const char *name)
{
   std::string exe = benchgui::SelfExe(), build = benchgui::BuildDir();
   benchgui::RunScript(state, std::string("bench_guiRoads_") + name, "the road failed",
                       [&](const std::string &, const std::string &figures) {
                          return "/usr/bin/python3 " +
                                 Quote(std::string(ZV_SOURCE_DIR) + "/bench/guiRoads.py") +
                                 " --build " + Quote(build) + " --case " + name + " --out " +
                                 Quote(figures) + " --baseline-window " + Quote(exe);
                       });
}

void BM_StartPage(benchmark::State &state) { RunCase(state, "startpage"); }
void BM_FullScreen(benchmark::State &state) { RunCase(state, "fullscreen"); }
void BM_IdleShownVM(benchmark::State &state) { RunCase(state, "idle"); }
void BM_ExecToFrame(benchmark::State &state) { RunCase(state, "frame"); }
void BM_SwitchToOtherGui(benchmark::State &state) { RunCase(state, "switch"); }

// One run each: the script takes the medians of its own repeated rounds.
BENCHMARK(BM_StartPage)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FullScreen)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleShownVM)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ExecToFrame)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SwitchToOtherGui)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);

#ifdef HAVE_GTKMM
// The baseline: a gtkmm-2.4 window on the same libraries, F11 toggling full screen.
int BaselineWindow(int argc, char **argv)
{
   Gtk::Main kit(argc, argv);
   Gtk::Window w;
   w.set_title("bench_guiRoads baseline");
   w.set_default_size(800, 600);
   w.signal_key_press_event().connect([&](GdkEventKey *ev) {
      if (ev->keyval != GDK_F11) {
         return false;
      }
      // The window's own state: the window manager may have changed it meanwhile.
      Glib::RefPtr<Gdk::Window> gw = w.get_window();
      bool full = gw && (gw->get_state() & Gdk::WINDOW_STATE_FULLSCREEN) != 0;
      full ? w.unfullscreen() : w.fullscreen();
      return true;
   });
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
