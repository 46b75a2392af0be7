// The GUI's VM objects against the stand-in VM process on a real GLib main loop: the
// manager makes a lumet::VM with its three groups, "Power Off and Quit" powers the
// stand-in off and follows its state, closing the VM announces its removal and clears
// its menu entries; the custom agreement of a managed VM whose policy cannot be read
// shows no dialog and aborts the open once.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "cuiError.h"
#include "eula.h"
#include "kyrnStandin.h"
#include "onPoll.h"
#include "pollGtk.h"
#include "shownWindow.h"
#include "vm.h"
#include "vmMgr.h"
#include "vmdb.h"
#include "shownVMTestUtil.h"
#include "standinVMFixture.h"
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/main.h>

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

using standinvm::ButtonOf;
bool LoopUntil(const std::function<bool()> &pred)
{
   return standinvm::LoopUntil(pred, 15);
}

class VMRoad : public testing::Test, protected shownvm::OpenedVM {
protected:
   // GTK as the GUI has it (the actions' accelerators need it), on a display of its own.
   static void SetUpTestSuite() { gtkReady_ = standinvm::StartGtkOnXvfb("640x480x24"); }

   void SetUp() override
   {
      if (!gtkReady_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      ASSERT_NO_FATAL_FAILURE(MakeFolder("/tmp/lumet_vm.XXXXXX"));
      FILE *f = fopen(cfg_.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs("config.version = \"8\"\ndisplayName = \"road\"\nstandin.execState = \"poweredOn\"\n", f);
      fclose(f);
      f = fopen((dir_ + "/vm.vmsd").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);

      // The VM tree goes out on the socket pair's end the stand-in holds as fd 3.
      ASSERT_NO_FATAL_FAILURE(OpenOnManager(&vm_));
   }

   void TearDown() override { CloseDown(); }

   lumet::VM *vm_ = nullptr;
   static bool gtkReady_;
};

bool VMRoad::gtkReady_ = false;

TEST_F(VMRoad, GroupsPowerOffAndClose)
{
   const auto &groups = vm_->GetActionGroups();
   ASSERT_EQ(groups.size(), 3u);
   EXPECT_EQ(groups[0]->get_name(), "RemDevActions");
   EXPECT_EQ(groups[1]->get_name(), "USBDevActions");
   EXPECT_EQ(groups[2]->get_name(), "VMActions");
   EXPECT_EQ(vm_->GetSpinnerAction(), groups[2]->get_action("Spinner"));
   ASSERT_TRUE(LoopUntil([&] { return vm_->GetPowerState() == cui::power::STATE_ON; }));
   auto off = groups[2]->get_action("PowerOff");
   ASSERT_TRUE(LoopUntil([&] { return off->get_sensitive(); }));

   off->activate();
   ASSERT_TRUE(LoopUntil([&] { return standin_->Ask("power state") == "ok poweredOff"; }));
   ASSERT_TRUE(LoopUntil([&] { return vm_->GetPowerState() == cui::power::STATE_OFF; }));
   // Powered off, it cannot be powered off or reset again.
   EXPECT_FALSE(off->get_sensitive());
   EXPECT_FALSE(groups[2]->get_action("PowerReset")->get_sensitive());

   int removed = 0, cleared = 0;
   vm_->removed.connect([&] { removed++; });
   vm_->GetActions().GetUIGroup().changed.connect([&] {
      cleared += vm_ != nullptr && vm_->GetActions().GetUIGroup().GetEntries().empty();
   });
   bool closed = false;
   mgr_->CloseVM(vm_, [&] { closed = true; }, [&](bool, const cui::Error &) { closed = true; });
   ASSERT_TRUE(LoopUntil([&] { return closed; }));
   vm_ = nullptr;
   EXPECT_EQ(removed, 1);
   EXPECT_EQ(cleared, 1);
}

TEST_F(VMRoad, CustomEULAOfAnUnreadablePolicy)
{
   // A managed VM (it has a policy file) whose policy is no policy at all.
   FILE *f = fopen((dir_ + "/vm.vmpl").c_str(), "w");
   ASSERT_NE(f, nullptr);
   fputs("not a policy\n", f);
   fclose(f);
   int accepted = 0, aborted = 0;
   std::string why;
   mgr_->ShowCustomEULA("Terms", cfg_, [&] { accepted++; }, [&](bool cancelled, const cui::Error &e) {
      aborted++;
      EXPECT_FALSE(cancelled);
      why = e.what();
      EXPECT_NE(dynamic_cast<const vmdb::Error *>(&e), nullptr);
   });
   // It answered inside the call, without a dialog; nothing more comes later.
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
   EXPECT_EQ(aborted, 1);
   EXPECT_EQ(accepted, 0);
   EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
}

// The agreement dialog on the screen, once it is shown.
Gtk::Dialog *
ShownAgreement()
{
   return shown::Window<lumet::EULADlg>();
}

TEST_F(VMRoad, CustomEULAAnswers)
{
   struct {
      const char *what;
      const char *button;   // null: the window manager closes the window
      int accepted, aborted;
   } rows[] = {
      {"accept", "I _accept", 1, 0},
      {"decline", "I _do not accept", 0, 1},
      {"window closed", nullptr, 0, 1},
   };
   for (auto &r : rows) {
      SCOPED_TRACE(r.what);
      int accepted = 0, aborted = 0;
      std::string why;
      mgr_->ShowCustomEULA("Custom terms", cfg_, [&] { accepted++; },
                           [&](bool cancelled, const cui::Error &e) {
                              aborted++;
                              EXPECT_FALSE(cancelled);
                              why = e.what();
                           });
      Gtk::Dialog *d = nullptr;
      ASSERT_TRUE(LoopUntil([&] { return (d = ShownAgreement()) != nullptr; }));
      if (r.button != nullptr) {
         Gtk::Button *b = ButtonOf(d, r.button);
         ASSERT_NE(b, nullptr);
         b->clicked();
      } else {
         // What GTK does when the window manager closes the window.
         d->response(Gtk::RESPONSE_DELETE_EVENT);
      }
      ASSERT_TRUE(LoopUntil([&] { return accepted + aborted > 0 && ShownAgreement() == nullptr; }));
      EXPECT_EQ(accepted, r.accepted);
      EXPECT_EQ(aborted, r.aborted);
      if (r.aborted != 0) {
         EXPECT_EQ(why, "User rejected the custom EULA.");
      }
   }
}

} // namespace
