// Making a VM's controller actions and merging their menu entries: the 21 "VMActions"
// actions made with their accelerators and slots, the group inserted into a UI manager
// over the main menu bar, the entries merged and the menus built (ensure_update), then
// all of it dropped; against the same 21 plain actions in a group merged through one
// add_ui_from_string of the same entries, on the same private Xvfb in the same run.
// bench-target: BM_VMActions time/BM_AddUIFromString <= 2 -- the controller's actions and merge against one add_ui_from_string of the same 21 actions
#include <benchmark/benchmark.h>

#include <gtkmm/main.h>
#include <gtkmm/uimanager.h>

#include <cstdio>
#include <string>

#include "../apps/lumetui/linux/vmActions.h"
#include "benchRatio.h"
#include "gtkOnXvfb.h"

namespace {

// Compares two ways of filling the same menu bar with a VM's entries. Both loops get a fresh UI
// manager from Bar() with the timer paused, then add their action group and entries with it
// running, and force the menus to be built through ensure_update. The manager is dropped with the
// timer paused again. The skeleton here holds the two empty submenus that the entries merge into,
// so its names and nesting must stay in step with the entries string further down.
const char kMenuBar[] =
   "<ui><menubar name='menubar'><menu name='Quv' action='QuvMenu'>"
   "<menu name='Snapshot' action='SnapshotMenu'/>"
   "<menu name='Troubleshoot' action='TroubleshootMenu'/>"
   "</menu></menubar></ui>";

// Describes a local, idle VM that may be powered off and reset. The operations do nothing and
// never call the slots they are given, so no VM work enters the measured time.
struct Peers : lumet::VMPeers {
   bool IsLocal() const override { return true; }
   lumet::common::VMPolicyFacts GetPolicyFacts() const override { return {}; }
   bool GetBusy() const override { return false; }
   bool CanPowerOff() const override { return true; }
   bool GetCanReset() const override { return true; }
   bool IsStreamVM() const override { return false; }
   bool GetSaveOffline() const override { return false; }
   void SetSaveOffline(bool) override {}
   void SetVMPowerStateAndClose(int, int) override {}
   void PowerOn(const AbortSlot &) override {}
   void StartSnapshotOp(SnapshotOp, const AbortSlot &, const DoneSlot &) override {}
   void ShowError(const utf::string &) override {}
   void ShowMessageLog() override {}
   void OnVMFolders() override {}
   void OnVMSettings() override {}
   void OnQuvInfo() override {}
   void OnAdminMode() override {}
};

Glib::RefPtr<Gtk::UIManager>
Bar()
{
   Glib::RefPtr<Gtk::UIManager> ui = Gtk::UIManager::create();
   Glib::RefPtr<Gtk::ActionGroup> own = Gtk::ActionGroup::create("Bar");
   own->add(Gtk::Action::create("QuvMenu", "_Quv"));
   // Position 1 leaves the front to the VM's group, which both benchmarks insert at 0; UI manager
   // looks actions up in group order.
   ui->insert_action_group(own, 1);
   ui->add_ui_from_string(kMenuBar);
   ui->get_widget("/menubar");
   // UI manager normally defers its rebuild to an idle handler. Running it here keeps the cost of
   // the bare bar out of the timed ensure_update in the callers.
   ui->ensure_update();
   return ui;
}

void
BM_VMActions(benchmark::State &state)
{
   if (!gtkxvfb::StartGtkOnXvfb("640x480x24")) {
      state.SkipWithError("no Xvfb");
      return;
   }
   Peers peers;
   for (auto _ : state) {
      state.PauseTiming();
      Glib::RefPtr<Gtk::UIManager> ui = Bar();
      state.ResumeTiming();
      // Declared inside the loop, so it is destroyed at the end of the body, after the last
      // ResumeTiming: its teardown is timed, and it happens once ui has been released. The peers
      // object outlives it.
      lumet::VMActions actions(peers, nullptr);
      ui->insert_action_group(actions.GetActionGroup(), 0);
      actions.GetUIGroup().Merge(ui);
      ui->ensure_update();
      state.PauseTiming();
      ui.reset();
      state.ResumeTiming();
   }
}
BENCHMARK(BM_VMActions)->Unit(benchmark::kMicrosecond);

void
BM_AddUIFromString(benchmark::State &state)
{
   if (!gtkxvfb::StartGtkOnXvfb("640x480x24")) {
      state.SkipWithError("no Xvfb");
      return;
   }
   // Of these 21 names, 13 appear in the entries below. The other eight, such as FolderSettings
   // and Extra1, cost only their creation and insertion into the group.
   const char *names[] = {"TroubleshootMenu", "SnapshotMenu", "RemoveSnapshot", "RevertToSnapshot",
                          "TakeSnapshot", "RevertToReimage", "TakeReimage", "FolderSettings",
                          "PowerOff", "PowerSuspend", "PowerReset", "MessageLog", "MemSettings",
                          "AdminMode", "QuvInfo", "WorkOffline", "Spinner", "ExtensionsSpinner",
                          "Extra1", "Extra2", "Extra3"};
   // The outer elements repeat the names used in kMenuBar, so GTK merges the items into the
   // existing menus instead of adding a second bar.
   const std::string entries =
      "<ui><menubar name='menubar'><menu name='Quv' action='QuvMenu'>"
      "<menu name='Snapshot' action='SnapshotMenu'><menuitem action='TakeSnapshot'/>"
      "<menuitem action='RevertToSnapshot'/><separator/><menuitem action='RemoveSnapshot'/></menu>"
      "<menu name='Troubleshoot' action='TroubleshootMenu'><separator name='separator2'/>"
      "<menuitem action='AdminMode'/><separator name='separator1'/><menuitem action='MemSettings'/>"
      "<menuitem action='MessageLog'/><menuitem action='PowerReset'/><menuitem action='PowerSuspend'/>"
      "<menuitem action='PowerOff'/><separator name='separator0'/><menuitem action='TakeReimage'/>"
      "<menuitem action='RevertToReimage'/></menu></menu></menubar></ui>";
   for (auto _ : state) {
      state.PauseTiming();
      Glib::RefPtr<Gtk::UIManager> ui = Bar();
      state.ResumeTiming();
      Glib::RefPtr<Gtk::ActionGroup> group = Gtk::ActionGroup::create("VMActions");
      for (const char *n : names) {
         group->add(Gtk::Action::create(n, n));
      }
      ui->insert_action_group(group, 0);
      ui->add_ui_from_string(entries);
      ui->ensure_update();
      state.PauseTiming();
      ui.reset();
      state.ResumeTiming();
   }
}
BENCHMARK(BM_AddUIFromString)->Unit(benchmark::kMicrosecond);

} // namespace

int
main(int argc, char **argv)
{
   // The strings must equal the registered function names, so renaming a benchmark means changing
   // its name here too.
   return benchratio::Main(argc, argv, {{"BM_VMActions", "BM_AddUIFromString"}});
}
