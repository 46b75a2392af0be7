// The extension manager with 50 plug-ins: LoadAll of a folder of 50 copies of a real
// plug-in module against a bare g_module_open loop over the same files (target at most
// 1.2), and AddActions of their 50 actions with ensure_update against one
// add_ui_from_string that holds the same 150 entries (target at most 2). The plug-in
// is built by the checks (liblumetExt_menu.so); its path comes from ZV_BENCH_PLUGIN or
// the build tree beside this program.
//
// bench-target: BM_LoadAll/iterations:20 time/BM_ModuleOpenBaseline/iterations:20 <= 1.2 -- LoadAll of 50 plug-ins against a bare g_module_open loop
// bench-target: BM_AddActions/iterations:20 time/BM_AddUIBaseline/iterations:20 <= 2 -- AddActions of 50 with ensure_update against one add_ui_from_string
// bench-needs: display
#include <benchmark/benchmark.h>

#include <glib/gstdio.h>
#include <gmodule.h>
#include <gtkmm/main.h>
#include <gtkmm/uimanager.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchGuiScript.h"
#include "benchRatio.h"
#include "extensionManager.h"
#include "log.h"
#include "menus.h"

namespace {

// Each copy adds one menu item, one tool item and one accelerator to the baseline's text, so 50
// copies make its 150 entries.
constexpr int kPlugins = 50;

// A temporary tree that the benchmarks share: the module copies under lib/extensions, and a home
// folder whose config points libdir at that lib.
struct Folder {
   std::string root, lib, ext;
   std::vector<std::string> files;
   bool found = false;

   Folder()
   {
      char tmpl[] = "/tmp/benchExt.XXXXXX";
      root = g_mkdtemp(tmpl);
      lib = root + "/lib";
      ext = lib + "/extensions";
      g_mkdir_with_parents(ext.c_str(), 0755);
      g_mkdir_with_parents((root + "/home/.zorvik").c_str(), 0755);
      const char *plugin = getenv("ZV_BENCH_PLUGIN");
      std::ifstream in(plugin != nullptr
                          ? std::string(plugin)
                          : benchgui::BuildDir() + "/apps/lumetui/linux/test/liblumetExt_menu.so",
                       std::ios::binary);
      // False when the module cannot be opened; BM_LoadAll then skips itself instead of timing
      // files with no module in them.
      found = in.good();
      std::stringstream bytes;
      bytes << in.rdbuf();
      for (int i = 0; i < kPlugins; i++) {
         // Names run from p100.so to p149.so. The copies are separate files because the dynamic
         // loader recognises a file it already has open and would only count another reference to
         // it.
         std::string path = ext + "/p" + std::to_string(100 + i) + ".so";
         std::ofstream(path, std::ios::binary) << bytes.str();
         files.push_back(path);
      }
      std::ofstream(root + "/home/.zorvik/config") << "libdir = \"" << lib << "\"\n";
      // Changes HOME for the whole process, so later lookups of it find the config written above.
      setenv("HOME", (root + "/home").c_str(), 1);
   }
   ~Folder()
   {
      std::string cmd = "rm -rf '" + root + "'";
      // The result is tested only so that it counts as used; a failed removal just leaves the
      // folder behind.
      if (system(cmd.c_str()) != 0) {
      }
   }
};

Folder &
Plugins()
{
   // Built on the first call and destroyed at process exit, so the copies are written once.
   static Folder f;
   return f;
}

void
Quiet(const char *, va_list)
{
}

void
BM_LoadAll(benchmark::State &state)
{
   if (!Plugins().found) {
      state.SkipWithError("skipped: no plug-in to load (the checks build it: -DZV_TESTS=ON)");
      return;
   }
   for (auto _ : state) {
      // A new manager each round, unloaded inside the timed loop just as the baseline closes its
      // modules; the next round then loads them afresh.
      lumet::extension::Manager mgr;
      mgr.LoadFromDirectory(Plugins().ext);
      // With fewer modules loaded, the ratio to the baseline's 50 opens would mean nothing.
      if (mgr.GetModuleCount() != kPlugins) {
         state.SkipWithError("the plug-ins did not load (ZV_BENCH_PLUGIN?)");
         break;
      }
      mgr.UnloadAll();
   }
}

void
BM_ModuleOpenBaseline(benchmark::State &state)
{
   for (auto _ : state) {
      // All modules stay open together before the first is closed, as they do in a loaded manager.
      std::vector<GModule *> open;
      for (const std::string &f : Plugins().files) {
         open.push_back(g_module_open(f.c_str(), GModuleFlags(0)));
      }
      for (GModule *m : open) {
         if (m != nullptr) {
            g_module_close(m);
         }
      }
   }
}

Glib::RefPtr<Gtk::UIManager>
WindowUI()
{
   auto ui = Gtk::UIManager::create();
   ui->add_ui_from_string(lumet::menus::MenuBarUI(false));
   ui->add_ui_from_string(lumet::menus::ToolbarsUI());
   // GTK otherwise puts off building the widgets until idle time; doing it here keeps the window's
   // own menus out of the timed part.
   ui->ensure_update();
   return ui;
}

void
BM_AddActions(benchmark::State &state)
{
   lumet::extension::Manager mgr;
   mgr.LoadFromDirectory(Plugins().ext);
   for (auto _ : state) {
      state.PauseTiming();
      auto ui = WindowUI();
      state.ResumeTiming();
      mgr.AddActions(ui, 1);
      state.PauseTiming();
      // The manager outlives each round's UI manager, so its actions come off, with the clock
      // stopped, before the next round adds them to a new one.
      mgr.RemoveActions();
      state.ResumeTiming();
   }
   mgr.UnloadAll();
}

void
BM_AddUIBaseline(benchmark::State &state)
{
   std::string text = "<ui><menubar><menu action='QuvMenu'><placeholder name='ExtHolder'>";
   std::string tools, accels;
   for (int i = 0; i < kPlugins; i++) {
      // The names run ExtTestAction, ExtTestAction2 and so on to ExtTestAction50. The loop that
      // creates the actions must build the same ones, since the UI text finds its actions by name.
      std::string n = i == 0 ? "ExtTestAction" : "ExtTestAction" + std::to_string(i + 1);
      text += "<menuitem name='" + n + "' action='" + n + "'/>";
      tools += "<toolitem name='" + n + "' action='" + n + "'/>";
      accels += "<accelerator name='" + n + "' action='" + n + "'/>";
   }
   text += "</placeholder></menu></menubar><toolbar name='Extensions'><placeholder "
           "name='ExtHolder'>" + tools + "</placeholder></toolbar>" + accels + "</ui>";
   for (auto _ : state) {
      state.PauseTiming();
      auto ui = WindowUI();
      auto group = Gtk::ActionGroup::create("Extensions");
      for (int i = 0; i < kPlugins; i++) {
         std::string n = i == 0 ? "ExtTestAction" : "ExtTestAction" + std::to_string(i + 1);
         group->add(Gtk::Action::create(n, n));
      }
      state.ResumeTiming();
      ui->insert_action_group(group, 0);
      ui->add_ui_from_string(text);
      // Brings the widget building into the timed part, which would otherwise end with the update
      // still pending.
      ui->ensure_update();
   }
}

} // namespace

// The fixed count also adds "/iterations:20" to the benchmark's name, so the pairs in main must
// change with it.
BENCHMARK(BM_LoadAll)->Iterations(20);
BENCHMARK(BM_ModuleOpenBaseline)->Iterations(20);
BENCHMARK(BM_AddActions)->Iterations(20);
BENCHMARK(BM_AddUIBaseline)->Iterations(20);

int
main(int argc, char **argv)
{
   Log_RegisterCallbacks(Quiet, Quiet);
   // GTK must be initialised before a benchmark creates a UI manager. The null arguments leave the
   // command line to the benchmark library.
   Gtk::Main kit(nullptr, nullptr, false);
   return benchratio::Main(argc, argv,
                           {{"BM_LoadAll/iterations:20", "BM_ModuleOpenBaseline/iterations:20"},
                            {"BM_AddActions/iterations:20", "BM_AddUIBaseline/iterations:20"}});
}
