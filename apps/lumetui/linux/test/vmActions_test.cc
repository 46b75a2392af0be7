// The VM controller's actions on a private Xvfb: the Snapshot and Troubleshoot menus as
// a UI manager builds them from the controller's entries over a menu bar of its own (an
// unmanaged VM with and without a current snapshot, a managed one with every permission,
// a server VM), the power actions and
// their sensitivity while the VM is busy, the snapshot operations' starts and ends.
#include <gtest/gtest.h>

#include <gtkmm/accelmap.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/toggleaction.h>
#include <gtkmm/uimanager.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "vmActions.h"
#include "standinVMFixture.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

struct Peers : lumet::VMPeers {
   bool local = true;
   lumet::common::VMPolicyFacts facts;
   bool busy = false, canPowerOff = true, canReset = true, stream = false, offline = false;
   std::vector<std::pair<int, int>> powerCalls;
   std::vector<utf::string> errors;
   std::vector<SnapshotOp> ops;
   // Both slots are overwritten by the next StartSnapshotOp, so a test must end one operation
   // through them before it starts another.
   AbortSlot lastAbort;
   DoneSlot lastDone;
   int powerOns = 0;
   std::vector<bool> savedOffline;

   // -1 stands for no current snapshot: an unmanaged VM then has revert and delete insensitive,
   // while a UID such as 5 enables both.
   int current = -1;

   bool IsLocal() const override { return local; }
   int GetCurrentSnapshotUID() const override { return current; }
   lumet::common::VMPolicyFacts GetPolicyFacts() const override { return facts; }
   bool GetBusy() const override { return busy; }
   bool CanPowerOff() const override { return canPowerOff; }
   bool GetCanReset() const override { return canReset; }
   bool IsStreamVM() const override { return stream; }
   bool GetSaveOffline() const override { return offline; }
   // The value is logged but not stored in offline, so what the controller writes back stays apart
   // from what the test told it to read.
   void SetSaveOffline(bool o) override { savedOffline.push_back(o); }
   void SetVMPowerStateAndClose(int state, int option) override
   {
      powerCalls.push_back({state, option});
   }
   // Kept apart from lastAbort because a finished revert leads to a power-on with an abort slot of
   // its own.
   AbortSlot lastPowerOnAbort;
   void PowerOn(const AbortSlot &aborted) override
   {
      powerOns++;
      lastPowerOnAbort = aborted;
   }
   void StartSnapshotOp(SnapshotOp op, const AbortSlot &a, const DoneSlot &d) override
   {
      ops.push_back(op);
      lastAbort = a;
      lastDone = d;
   }
   void ShowError(const utf::string &text) override { errors.push_back(text); }
   void ShowMessageLog() override {}
   void OnVMFolders() override {}
   void OnVMSettings() override {}
   void OnQuvInfo() override {}
   void OnAdminMode() override {}
};

// Snapshot starts empty, so whatever is read from it was merged in by the controller. Troubleshoot
// already holds BarOwn, which shows where the merged entries land relative to the bar's own. The
// actions SnapshotMenu and TroubleshootMenu are not in the bar's group, so they have to come from
// the controller.
const char kMenuBar[] =
   "<ui><menubar name='menubar'><menu name='Quv' action='QuvMenu'>"
   "<menu name='Snapshot' action='SnapshotMenu'/>"
   "<menu name='Troubleshoot' action='TroubleshootMenu'><menuitem action='BarOwn'/></menu>"
   "</menu></menubar></ui>";

class VMActionsTest : public testing::Test {
protected:
   // Runs once before the first test; the result is static because every test gets a new fixture
   // object.
   static void SetUpTestSuite() { ready_ = standinvm::StartGtkOnXvfb("800x600x24"); }

   void SetUp() override
   {
      // A skip in SetUp also keeps the test body from running, so no widget is made without a
      // display.
      if (!ready_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
   }

   // The visible entries of a menu of the bar, top to bottom, without mnemonics
   // ("-" for a separator).
   static std::vector<std::string> Read(lumet::VMActions &actions, const char *menu)
   {
      // Each call builds a new manager and bar, so nothing merged by an earlier read can show up
      // in this one.
      Glib::RefPtr<Gtk::UIManager> ui = Gtk::UIManager::create();
      Glib::RefPtr<Gtk::ActionGroup> own = Gtk::ActionGroup::create("Bar");
      own->add(Gtk::Action::create("QuvMenu", "_Quv"));
      own->add(Gtk::Action::create("BarOwn", "Bar's Own"));
      ui->insert_action_group(actions.GetActionGroup(), 0);
      ui->insert_action_group(own, 1);
      ui->add_ui_from_string(kMenuBar);
      actions.GetUIGroup().Merge(ui);
      // The UI manager normally applies changes from an idle handler. This applies the merge at
      // once, before the widgets are looked up.
      ui->ensure_update();
      std::vector<std::string> out;
      auto *item = dynamic_cast<Gtk::MenuItem *>(ui->get_widget(std::string("/menubar/Quv/") + menu));
      // A missing menu gives an empty list, so the caller's comparison fails with a readable
      // difference instead of a crash here.
      if (item == nullptr || item->get_submenu() == nullptr) {
         return out;
      }
      for (Gtk::Widget *w : item->get_submenu()->get_children()) {
         auto *mi = dynamic_cast<Gtk::MenuItem *>(w);
         // Hidden entries are still children of the menu, and so are the separators the UI manager
         // hides as redundant; both are dropped here.
         if (mi == nullptr || !mi->get_visible()) {
            continue;
         }
         auto *label = dynamic_cast<Gtk::Label *>(mi->get_child());
         // A separator has no label child, so the cast gives null and it reads as "-". get_text()
         // returns the label without its mnemonic underscore.
         std::string text = label != nullptr ? label->get_text().raw() : "-";
         // GTK's own placeholder of a menu with nothing visible in it.
         if (text == "Empty" && !mi->get_sensitive()) {
            continue;
         }
         out.push_back(text);
      }
      return out;
   }

   static bool ready_;
};

bool VMActionsTest::ready_ = false;

using Lines = std::vector<std::string>;

TEST_F(VMActionsTest, MenusUnmanagedManagedServer)
{
   Peers unmanaged;
   lumet::VMActions a(unmanaged, nullptr);
   EXPECT_EQ(Read(a, "Troubleshoot"),
             (Lines{"Change Memory Allocation...", "Message Log", "Reset", "Suspend and Quit",
                    "Power Off and Quit", "-", "Bar's Own"}));
   // Without a policy the Snapshot menu is the VM's own; revert and delete wait for a
   // current snapshot, which the menu policy reads again each time it runs.
   EXPECT_EQ(Read(a, "Snapshot"),
             (Lines{"Take Snapshot", "Revert To Snapshot", "-", "Delete Snapshot"}));
   EXPECT_TRUE(a.GetActionGroup()->get_action("TakeSnapshot")->get_sensitive());
   EXPECT_FALSE(a.GetActionGroup()->get_action("RevertToSnapshot")->get_sensitive());
   EXPECT_FALSE(a.GetActionGroup()->get_action("RemoveSnapshot")->get_sensitive());
   unmanaged.current = 5;
   a.UpdateMenuPolicy();
   EXPECT_TRUE(a.GetActionGroup()->get_action("RevertToSnapshot")->get_sensitive());
   EXPECT_TRUE(a.GetActionGroup()->get_action("RemoveSnapshot")->get_sensitive());
   // An empty RefPtr means that the action was never added to the group, which is stronger than
   // its being hidden.
   EXPECT_FALSE(a.GetActionGroup()->get_action("QuvInfo"));
   EXPECT_EQ(a.GetActionGroup()->get_actions().size(), 17u);
   EXPECT_EQ(a.GetSpinnerAction()->get_name(), "Spinner");

   Peers managed;
   managed.facts.managed = true;
   managed.facts.adminToolsEnabled = true;
   managed.facts.allowTakeSnapshot = managed.facts.allowRevertToSnapshot = true;
   managed.facts.allowTakeReimage = managed.facts.allowRevertToReimage = true;
   managed.facts.snapshotUID = 3;
   managed.facts.reimageSnapshotUID = 4;
   lumet::VMActions m(managed, nullptr);
   EXPECT_EQ(m.GetActionGroup()->get_actions().size(), 18u);
   EXPECT_EQ(Read(m, "Troubleshoot"),
             (Lines{"Quv Information...", "Enter Administrator Mode", "-",
                    "Change Memory Allocation...", "Message Log", "Reset", "Suspend and Quit",
                    "Power Off and Quit", "-", "Take Reimage Snapshot",
                    "Revert To Reimage Snapshot", "Bar's Own"}));
   EXPECT_EQ(Read(m, "Snapshot"), (Lines{"Take Snapshot", "Revert To Snapshot", "-", "Delete Snapshot"}));
   managed.facts.adminMode = true;
   // The changed facts reach the label only when the controller asks for them again in this call.
   m.UpdateMenuPolicy();
   // Unlike Read, the label property keeps the mnemonic underscore.
   EXPECT_EQ(m.GetActionGroup()->get_action("AdminMode")->property_label().get_value(),
             "Exit A_dministrator Mode");

   // A server VM: shared folders and memory stay insensitive whatever runs later.
   Peers server;
   server.local = false;
   lumet::VMActions s(server, nullptr);
   s.OnActionChanged();
   EXPECT_FALSE(s.GetActionGroup()->get_action("FolderSettings")->get_sensitive());
   EXPECT_FALSE(s.GetActionGroup()->get_action("MemSettings")->get_sensitive());
   // The local VM's controller is the counterpart: its memory entry is sensitive, so the
   // difference comes from local being false.
   EXPECT_TRUE(a.GetActionGroup()->get_action("MemSettings")->get_sensitive());
}

TEST_F(VMActionsTest, PowerAndBusy)
{
   Peers p;
   lumet::VMActions a(p, nullptr);
   auto g = a.GetActionGroup();
   struct {
      const char *action;
      int state;
   } rows[] = {{"PowerOff", 1}, {"PowerSuspend", 2}, {"PowerReset", 4}};
   for (auto &r : rows) {
      g->get_action(r.action)->activate();
      // back() on an empty vector is undefined, hence the ASSERT. A later row that made no call
      // would still fail below, because the previous row's state number differs from its own.
      ASSERT_FALSE(p.powerCalls.empty());
      EXPECT_EQ(p.powerCalls.back(), std::make_pair(r.state, 0)) << r.action;
   }
   Gtk::AccelKey key;
   // The shortcut is looked up in GTK's global accelerator map by the action's path. If the path
   // is not registered, key is not filled in, so the checks below need this to hold.
   ASSERT_TRUE(Gtk::AccelMap::lookup_entry(g->get_action("PowerOff")->get_accel_path(), key));
   EXPECT_EQ(key.get_key(), static_cast<guint>(GDK_KEY_e));
   EXPECT_EQ(key.get_mod(), Gdk::CONTROL_MASK);

   p.busy = true;
   // Changing the peer's fields has no effect by itself; the controller reads them again here.
   a.OnActionChanged();
   EXPECT_FALSE(g->get_action("PowerOff")->get_sensitive());
   EXPECT_FALSE(g->get_action("PowerReset")->get_sensitive());
   p.busy = false;
   p.canReset = false;
   a.OnActionChanged();
   EXPECT_TRUE(g->get_action("PowerOff")->get_sensitive());
   EXPECT_FALSE(g->get_action("PowerReset")->get_sensitive());

   // Offline use follows the stream manager, and a change goes back to it.
   p.stream = true;
   p.offline = true;
   a.OnActionChanged();
   EXPECT_TRUE(g->get_action("WorkOffline")->get_visible());
   // Exactly one entry: the earlier OnActionChanged calls, with offline false, wrote nothing back,
   // and this one wrote true once.
   EXPECT_EQ(p.savedOffline, std::vector<bool>{true});
}

TEST_F(VMActionsTest, SnapshotOperations)
{
   Peers p;
   p.facts.managed = true;
   p.facts.allowTakeSnapshot = p.facts.allowRevertToSnapshot = true;
   p.facts.allowTakeReimage = p.facts.allowRevertToReimage = true;
   // current stays -1 here, yet revert and delete start out sensitive: for a managed VM the UIDs
   // in the policy facts count.
   p.facts.snapshotUID = 1;
   p.facts.reimageSnapshotUID = 2;
   lumet::VMActions a(p, nullptr);
   auto g = a.GetActionGroup();
   const char *seven[] = {"TakeSnapshot", "RevertToSnapshot", "RemoveSnapshot", "TakeReimage",
                          "RevertToReimage", "PowerOff", "PowerReset"};
   // Gives one letter per action in the order of seven, 's' for sensitive and 'i' for insensitive;
   // "iiisiii" means that only TakeReimage can be used.
   auto state = [&] {
      std::string s;
      for (const char *n : seven) {
         s += g->get_action(n)->get_sensitive() ? 's' : 'i';
      }
      return s;
   };
   ASSERT_EQ(state(), "sssssss");

   // during is the state between an operation's start and its end. Each take leaves its own entry
   // sensitive and turns off the other six, while delete and both reverts turn off all seven.
   struct {
      const char *action;
      lumet::VMPeers::SnapshotOp op;
      const char *during;
   } rows[] = {
      {"TakeSnapshot", lumet::VMPeers::TAKE, "siiiiii"},
      {"TakeReimage", lumet::VMPeers::TAKE_REIMAGE, "iiisiii"},
      {"RemoveSnapshot", lumet::VMPeers::REMOVE, "iiiiiii"},
      {"RevertToSnapshot", lumet::VMPeers::REVERT, "iiiiiii"},
      {"RevertToReimage", lumet::VMPeers::REVERT_REIMAGE, "iiiiiii"},
   };
   for (auto &r : rows) {
      // GTK ignores activate() on an insensitive action, so each row depends on the row before
      // having given the actions back.
      g->get_action(r.action)->activate();
      ASSERT_FALSE(p.ops.empty());
      EXPECT_EQ(p.ops.back(), r.op);
      EXPECT_EQ(state(), r.during) << r.action;
      // Suspend is not among the seven and stays available while a snapshot operation runs.
      EXPECT_TRUE(g->get_action("PowerSuspend")->get_sensitive());
      p.lastDone(0);
      EXPECT_EQ(state(), "sssssss") << r.action;
   }
   // The two reverts ended with state 0: the VM was powered on after each.
   EXPECT_EQ(p.powerOns, 2);
   // That power-on failing is told with its text; cancelled, it is not.
   ASSERT_TRUE(p.lastPowerOnAbort);
   p.lastPowerOnAbort(false, cui::Error("the host is out of memory"));
   p.lastPowerOnAbort(true, cui::Error("cancelled"));
   // The power-on message adds a full stop after the error text; the snapshot message further down
   // does not.
   EXPECT_EQ(p.errors, std::vector<utf::string>{"Error while powering on: the host is out of memory."});
   p.errors.clear();

   // A failure shows its text; a cancel shows nothing; both give the actions back.
   g->get_action("TakeSnapshot")->activate();
   p.lastAbort(false, cui::Error("disk full"));
   EXPECT_EQ(p.errors, std::vector<utf::string>{"Error during snapshot operation: disk full"});
   EXPECT_EQ(state(), "sssssss");
   g->get_action("RemoveSnapshot")->activate();
   p.lastAbort(true, cui::Error("cancelled"));
   // The one error is still "disk full" from the failed take; the cancelled delete added none.
   EXPECT_EQ(p.errors.size(), 1u);
   EXPECT_EQ(state(), "sssssss");

   // A revert reporting state 2: no power-on, and the actions stay as the start left them.
   g->get_action("RevertToSnapshot")->activate();
   p.lastDone(2);
   // Still the two power-ons from the loop above, so state 2 added none.
   EXPECT_EQ(p.powerOns, 2);
   EXPECT_EQ(state(), "iiiiiii");
}

TEST_F(VMActionsTest, FailedDeviceChange)
{
   Peers p;
   lumet::VMActions a(p, nullptr);
   int refreshed = 0;
   // Counts the refreshes that the controller asks for when a device change is aborted.
   a.remDevRefresh = [&] { refreshed++; };
   a.OnSaveAborted(false, cui::Error("no medium"), "Cannot connect the device: %s");
   a.OnSaveAborted(true, cui::Error("cancelled"), "Cannot connect the device: %s");
   EXPECT_EQ(p.errors, std::vector<utf::string>{"Cannot connect the device: no medium"});
   // The refresh ran for the cancel as well as for the failure, though only the failure put its
   // text in place of %s and showed it.
   EXPECT_EQ(refreshed, 2);
}

} // namespace
