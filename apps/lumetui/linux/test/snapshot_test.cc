// The VM's Snapshot menu against the stand-in VM process on a real GLib main loop: a VM
// with a sparse disk opened through lumet::VMMgr, its "Take Snapshot" and "Revert To
// Snapshot" actions activated as the menu does, the questions answered on their real
// dialogs. The outside checks: the metadata file the VM process keeps, read by a small
// python reader, and the disk chain as qemu-img sees it.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/button.h>
#include <gtkmm/messagedialog.h>

#include "cuiError.h"
#include "luiDlg.h"
#include "oracle.h"
#include "vm.h"
#include "vmMgr.h"
#include "vmdb.h"
#include "shownWindow.h"
#include "shownVMTestUtil.h"
#include "standinVMFixture.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

using standinvm::ButtonOf;
using standinvm::ReadDict;
using standinvm::Q;
using standinvm::LoopUntil;

// The file names of a disk's chain, top first, as qemu-img reports them.
std::vector<std::string>
Chain(const std::string &disk)
{
   std::string out = oracle::Shell(
      "qemu-img info --backing-chain --output=json " + Q(disk) +
      " 2>/dev/null | python3 -c 'import json,os,sys\n"
      "for i in json.load(sys.stdin): print(os.path.basename(i[\"filename\"]))'");
   std::vector<std::string> v;
   for (const std::string &l : oracle::Lines(out)) {
      if (!l.empty()) {
         v.push_back(l);
      }
   }
   return v;
}

// The question on the screen with its buttons, once it is shown.
Gtk::MessageDialog *
ShownQuestion()
{
   return shown::Window<Gtk::MessageDialog>();
}

class SnapshotMenu : public testing::Test, protected shownvm::ShownVM {
protected:
   static void SetUpTestSuite() { gtkReady_ = standinvm::StartGtkOnXvfb("640x480x24"); }

   void SetUp() override
   {
      if (!gtkReady_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      int st = -1;
      oracle::Shell("qemu-img --version >/dev/null 2>&1", &st);
      if (st != 0) {
         GTEST_SKIP() << "no qemu-img";
      }
      ASSERT_NO_FATAL_FAILURE(MakeFolder("/tmp/lumet_snapshot.XXXXXX"));
      oracle::Shell("qemu-img create -q -f vmdk " + Q(dir_ + "/disk.vmdk") + " 16M", &st);
      ASSERT_EQ(st, 0);
      ASSERT_TRUE(oracle::WriteFile(cfg_, "config.version = \"8\"\n"
                                          "displayName = \"snapshots\"\n"
                                          "standin.execState = \"poweredOn\"\n"
                                          "scsi0.present = \"TRUE\"\n"
                                          "scsi0:0.present = \"TRUE\"\n"
                                          "scsi0:0.fileName = \"disk.vmdk\"\n"));
      ASSERT_TRUE(oracle::WriteFile(dir_ + "/vm.vmsd", ""));

      ASSERT_NO_FATAL_FAILURE(OpenShown());
      ASSERT_TRUE(LoopUntil([&] { return Action("PowerOff")->get_sensitive(); }));
   }

   void TearDown() override { CloseDown(); }

   Glib::RefPtr<Gtk::Action> Action(const char *name)
   {
      return vm_->GetActionGroups()[2]->get_action(name);
   }

   // The visible snapshot and power items: 's' sensitive, 'i' insensitive, '-' hidden
   // (TakeSnapshot, RevertToSnapshot, RemoveSnapshot, PowerOff, PowerReset).
   std::string Items()
   {
      std::string s;
      for (const char *n : {"TakeSnapshot", "RevertToSnapshot", "RemoveSnapshot", "PowerOff",
                            "PowerReset"}) {
         Glib::RefPtr<Gtk::Action> a = Action(n);
         s += !a->get_visible() ? '-' : a->get_sensitive() ? 's' : 'i';
      }
      return s;
   }

   void CloseVM()
   {
      bool closed = false;
      mgr_->CloseVM(vm_, [&] { closed = true; }, [&](bool, const cui::Error &) { closed = true; });
      ASSERT_TRUE(LoopUntil([&] { return closed; }));
      vm_ = nullptr;
   }

   std::string CurrentDisk() { return dir_ + "/" + ReadDict(cfg_)["scsi0:0.fileName"]; }

   // Activates the item, answers its question with the button (null: the window is
   // closed) and waits for the operation's end, when the items come back.
   void Answer(const char *action, const char *button)
   {
      Action(action)->activate();
      Gtk::MessageDialog *q = nullptr;
      ASSERT_TRUE(LoopUntil([&] { return (q = ShownQuestion()) != nullptr; }));
      // Nothing else can start while the question is open.
      EXPECT_EQ(Items(), "iiiii") << "while " << action << " asks";
      if (button != nullptr) {
         Gtk::Button *b = ButtonOf(q, button);
         ASSERT_NE(b, nullptr) << button;
         b->clicked();
      } else {
         q->response(Gtk::RESPONSE_DELETE_EVENT);
      }
      ASSERT_TRUE(LoopUntil([&] { return ShownQuestion() == nullptr && Items()[3] == 's'; }));
   }

   // after: the items once the take has ended.
   void Take(const char *after = "sssss")
   {
      Action("TakeSnapshot")->activate();
      // The take's own item stays; the others wait for its end.
      EXPECT_EQ(Items(), "siiii");
      ASSERT_TRUE(LoopUntil([&] { return Items() == after; })) << Items();
   }

   // The power commands the VM process carried out, by name, from its log.
   int PowerCommands(const std::string &op)
   {
      int n = 0;
      for (const std::string &l : oracle::Lines(oracle::ReadFile(dir_ + "/power-commands.log"))) {
         n += l.rfind(op + " ", 0) == 0;
      }
      return n;
   }

   static bool gtkReady_;
};

bool SnapshotMenu::gtkReady_ = false;

TEST_F(SnapshotMenu, TakeThenRevert)
{
   // No snapshot yet: only the take can be chosen.
   EXPECT_EQ(Items(), "siiss");
   ASSERT_EQ(Chain(CurrentDisk()), std::vector<std::string>{"disk.vmdk"});

   Take();
   EXPECT_EQ(errors_, std::vector<utf::string>{});
   std::map<std::string, std::string> vmsd = ReadDict(dir_ + "/vm.vmsd");
   EXPECT_EQ(vmsd["snapshot.numSnapshots"], "1");
   EXPECT_EQ(vmsd["snapshot0.displayName"], "Lumet Snapshot");
   EXPECT_EQ(vmsd["snapshot.current"], vmsd["snapshot0.uid"]);
   // The running VM's memory went with it: a powered-on snapshot with a state file.
   EXPECT_EQ(vmsd["snapshot0.type"], "1");
   const std::string child = CurrentDisk();
   std::vector<std::string> chain = Chain(child);
   ASSERT_EQ(chain.size(), 2u);
   EXPECT_NE(chain[0], "disk.vmdk");
   EXPECT_EQ(chain[1], "disk.vmdk");

   Answer("RevertToSnapshot", "_Revert");
   EXPECT_EQ(errors_, std::vector<utf::string>{});
   EXPECT_EQ(Items(), "sssss");
   // A fresh child over the base: the state of the take is back, the snapshot stays.
   const std::string fresh = CurrentDisk();
   EXPECT_NE(fresh, child);
   chain = Chain(fresh);
   ASSERT_EQ(chain.size(), 2u);
   EXPECT_EQ(chain[1], "disk.vmdk");
   EXPECT_EQ(ReadDict(dir_ + "/vm.vmsd")["snapshot.numSnapshots"], "1");
   EXPECT_EQ(standin_->Ask("power state"), "ok poweredOn");
   // The process runs the guest on from the snapshot's memory: nothing was powered on.
   EXPECT_EQ(PowerCommands("powerOn"), 0);
}

// A snapshot of a powered-off VM holds no memory: after the revert the GUI powers the VM
// on, once.
TEST_F(SnapshotMenu, RevertToAPoweredOffSnapshotPowersOn)
{
   ASSERT_EQ(standin_->Ask("power guest-off"), "ok");
   ASSERT_TRUE(LoopUntil([&] { return Items() == "siiii"; })) << Items();
   Take("sssii");
   // A powered-off snapshot: the record leaves the type at its default, 0.
   const std::string type = ReadDict(dir_ + "/vm.vmsd")["snapshot0.type"];
   EXPECT_TRUE(type.empty() || type == "0") << type;
   Answer("RevertToSnapshot", "_Revert");
   EXPECT_EQ(errors_, std::vector<utf::string>{});
   ASSERT_TRUE(LoopUntil([&] { return PowerCommands("powerOn") == 1; }));
   EXPECT_EQ(standin_->Ask("power state"), "ok poweredOn");
   EXPECT_EQ(vm_->GetPowerState(), cui::power::STATE_ON);
   EXPECT_EQ(Items(), "sssss");
}

TEST_F(SnapshotMenu, RefusedRevertKeepsTheVMRunning)
{
   Take();
   const std::string child = CurrentDisk();
   ASSERT_EQ(standin_->Ask("power fail revertToSnapshot 5 The snapshot is held by a test."),
             "ok");
   Answer("RevertToSnapshot", "_Revert");
   EXPECT_EQ(errors_, std::vector<utf::string>{
                         "Error during snapshot operation: The snapshot is held by a test."});
   EXPECT_EQ(Items(), "sssss");
   EXPECT_EQ(CurrentDisk(), child);
   EXPECT_EQ(standin_->Ask("power state"), "ok poweredOn");
   EXPECT_EQ(vm_->GetPowerState(), cui::power::STATE_ON);
}

TEST_F(SnapshotMenu, QuestionsAnswered)
{
   Take();
   struct {
      const char *what;
      const char *action;
      const char *button;   // null: the window manager closes the question
      int snapshots;        // what the metadata file lists afterwards
      const char *items;
   } rows[] = {
      {"revert cancelled", "RevertToSnapshot", "_Cancel", 1, "sssss"},
      {"revert's window closed", "RevertToSnapshot", nullptr, 1, "sssss"},
      {"delete cancelled", "RemoveSnapshot", "_Cancel", 1, "sssss"},
      {"deleted", "RemoveSnapshot", "_Delete", 0, "siiss"},
   };
   for (auto &r : rows) {
      SCOPED_TRACE(r.what);
      Answer(r.action, r.button);
      // A cancel is no failure: nothing is shown.
      EXPECT_EQ(errors_, std::vector<utf::string>{});
      EXPECT_EQ(ReadDict(dir_ + "/vm.vmsd")["snapshot.numSnapshots"], std::to_string(r.snapshots));
      EXPECT_EQ(Items(), r.items);
   }
   EXPECT_FALSE(Chain(CurrentDisk()).empty());
   EXPECT_EQ(standin_->Ask("power state"), "ok poweredOn");
}

// The VM closed while an operation is open: its ending goes with the VM. A take the VM
// process holds is still carried out by the process; a revert whose question is still on
// the screen starts nothing when answered afterwards.
TEST_F(SnapshotMenu, ClosedDuringATake)
{
   ASSERT_EQ(standin_->Ask("power hold 1"), "ok");
   Action("TakeSnapshot")->activate();
   ASSERT_TRUE(LoopUntil([&] { return standin_->Ask("power held") == "ok 1"; }));
   CloseVM();
   ASSERT_EQ(standin_->Ask("power release"), "ok");
   EXPECT_EQ(ReadDict(dir_ + "/vm.vmsd")["snapshot.numSnapshots"], "1");
   EXPECT_EQ(errors_, std::vector<utf::string>{});
}

TEST_F(SnapshotMenu, ClosedDuringTheRevertQuestion)
{
   Take();
   const std::string child = CurrentDisk();
   Action("RevertToSnapshot")->activate();
   Gtk::MessageDialog *q = nullptr;
   ASSERT_TRUE(LoopUntil([&] { return (q = ShownQuestion()) != nullptr; }));
   CloseVM();
   ASSERT_TRUE(LoopUntil([&] { return (q = ShownQuestion()) != nullptr; }));
   Gtk::Button *revert = ButtonOf(q, "_Revert");
   ASSERT_NE(revert, nullptr);
   revert->clicked();
   ASSERT_TRUE(LoopUntil([&] { return ShownQuestion() == nullptr; }));
   EXPECT_EQ(errors_, std::vector<utf::string>{});
   EXPECT_EQ(CurrentDisk(), child);
}

} // namespace
