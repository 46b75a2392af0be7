// The manager's command path against the stand-in VM process over a real VM-database
// pipe, on a real GLib loop: a command the VM finishes reaches done exactly once; one
// that lacked a key has left the local tree when its aborted slot runs; after any other
// failure the element is there for the slot and gone afterwards, so nothing of a
// command's arguments (a password) is left behind. A running command's progress shows in a dialog
// that follows the VM's percentDone and goes with the command; its Cancel cancels it.
// The cancel handler ignores a disabled dialog and runs the continuation of an enabled one.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/window.h>

#include "cuiProgress.h"
#include "log.h"
#include "luiDlg.h"
#include "shownVMTestUtil.h"
#include "standinVMFixture.h"
#include "vm.h"
#include "vmMgr.h"
#include "vmdb.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

using standinvm::LoopUntil;

using shownvm::Dialogs;

class VMMgrCmd : public testing::Test, protected shownvm::OpenedVM {
protected:
   static void SetUpTestSuite()
   {
      gtkReady_ = standinvm::StartGtkOnXvfb("640x480x24");
      char tmpl[] = "/tmp/lumet_cmd_log.XXXXXX";
      int fd = mkstemp(tmpl);
      if (fd >= 0) {
         close(fd);
         log_ = tmpl;
         Log_Init(log_.c_str(), nullptr, "vmMgrCmd");
      }
   }
   static void TearDownTestSuite()
   {
      if (!log_.empty()) {
         unlink(log_.c_str());
      }
   }

   void SetUp() override
   {
      if (!gtkReady_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      ASSERT_NO_FATAL_FAILURE(MakeFolder("/tmp/lumet_cmd.XXXXXX"));
      FILE *f = fopen(cfg_.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs("config.version = \"8\"\ndisplayName = \"cmd\"\n"
            "standin.execState = \"poweredOn\"\n",
            f);
      fclose(f);
      ASSERT_NO_FATAL_FAILURE(OpenOnManager(&vm_));
   }

   void TearDown() override { CloseDown(); }

   vmdbLayout::rpc::Cmd NewCmd(const char *op)
   {
      return vm_->GetRpcMgr().NewCmd(vm_->GetVMPath() + "cmd/##/", op);
   }

   // Whether the local tree still holds the command element at path.
   bool HasElement(const std::string &path)
   {
      try {
         return ctx_->IsSet(path + "op") || !ctx_->Get(path + "op").empty();
      } catch (const vmdb::Error &) {
         return false;
      }
   }

   cui::VM *vm_ = nullptr;
   static bool gtkReady_;
   static std::string log_;
};

bool VMMgrCmd::gtkReady_ = false;
std::string VMMgrCmd::log_;

TEST_F(VMMgrCmd, DoneExactlyOnceAndTheElementGoes)
{
   vmdbLayout::rpc::Cmd cmd = NewCmd("powerOn");
   (*cmd)["softOption/"] = "default";
   std::string path = cmd->GetPath();
   ASSERT_FALSE(path.empty());
   int done = 0, aborted = 0;
   bool sameCmd = false, inSlot = false;
   vmdbLayout::rpc::CmdImpl *raw = cmd.get();
   mgr_->InvokeCmdWrapper(
      cmd,
      [&](const vmdbLayout::rpc::Cmd &c) {
         done++;
         sameCmd = c.get() == raw;
         inSlot = HasElement(path);
      },
      [&](const vmdb::Error &) { aborted++; });
   // The handle may go at once: the command layer keeps the running command.
   cmd.reset();
   ASSERT_TRUE(LoopUntil([&] { return done + aborted > 0; }, 15));
   // What else is pending runs (a second ending would show now).
   LoopUntil([] { return false; }, 1);
   EXPECT_EQ(done, 1);
   EXPECT_EQ(aborted, 0);
   EXPECT_TRUE(sameCmd);
   EXPECT_TRUE(inSlot) << "the results are readable in the done slot";
   EXPECT_FALSE(HasElement(path));
}

TEST_F(VMMgrCmd, FailuresLeaveNoElement)
{
   // (code, whether the element is still there when the aborted slot runs)
   const struct {
      int code;
      bool inSlot;
   } rows[] = {{VMDB_E_NEED_KEY, false}, {VMDB_E_FAIL, true}, {VMDB_E_CANCELLED, true},
               {VMDB_E_ROAMING_SESSION, true}};
   for (const auto &r : rows) {
      SCOPED_TRACE(r.code);
      ASSERT_EQ(standin_->Ask("power fail unlockMVM " + std::to_string(r.code) +
                              " The step failed here"),
                "ok");
      vmdbLayout::rpc::Cmd cmd = NewCmd("unlockMVM");
      (*cmd)["runtimeAuth"] = "password";
      (*cmd)["runtimeAuth/password/"] = "s3cret-pass";
      std::string path = cmd->GetPath();
      int done = 0, aborted = 0, code = 0;
      bool inSlot = true;
      std::string text;
      mgr_->InvokeCmdWrapper(
         cmd, [&](const vmdbLayout::rpc::Cmd &) { done++; },
         [&](const vmdb::Error &e) {
            aborted++;
            code = e.RetCode();
            text = e.what();
            inSlot = HasElement(path);
         });
      cmd.reset();
      ASSERT_TRUE(LoopUntil([&] { return done + aborted > 0; }, 15));
      LoopUntil([] { return false; }, 1);
      EXPECT_EQ(done, 0);
      EXPECT_EQ(aborted, 1);
      EXPECT_EQ(code, r.code);
      EXPECT_EQ(text, "The step failed here");
      EXPECT_EQ(inSlot, r.inSlot);
      EXPECT_FALSE(HasElement(path));
   }
   EXPECT_EQ(standin_->Ask("power state"), "ok poweredOn");
   // Nothing of the arguments reached the log.
   ASSERT_FALSE(log_.empty());
   EXPECT_EQ(oracle::ReadFile(log_).find("s3cret-pass"), std::string::npos);
}

TEST_F(VMMgrCmd, ProgressFollowsAndCancels)
{
   Dialogs dlgs;
   auto progressBar = [] () -> Gtk::ProgressBar * {
      for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
         auto *d = dynamic_cast<Gtk::Dialog *>(w);
         if (d == nullptr || !d->get_visible() || d->get_title() != "Progress") {
            continue;
         }
         for (Gtk::Widget *c : d->get_vbox()->get_children()) {
            if (auto *bar = dynamic_cast<Gtk::ProgressBar *>(c)) {
               return bar;
            }
         }
      }
      return nullptr;
   };
   ASSERT_EQ(standin_->Ask("power hold powerOn"), "ok");

   for (bool cancel : {false, true}) {
      SCOPED_TRACE(cancel ? "cancelled" : "released");
      vmdbLayout::rpc::Cmd cmd = NewCmd("powerOn");
      int ended = 0, done = 0, aborted = 0, code = 0;
      bool endedCancelled = false;
      mgr_->GetProgressMgr().Watch(cmd, "", &dlgs, [&](bool c) {
         ended++;
         endedCancelled = c;
      });
      EXPECT_EQ(progressBar(), nullptr) << "no dialog before the command runs";
      mgr_->InvokeCmdWrapper(
         cmd, [&](const vmdbLayout::rpc::Cmd &) { done++; },
         [&](const vmdb::Error &e) {
            aborted++;
            code = e.RetCode();
         });
      ASSERT_TRUE(LoopUntil([&] { return standin_->Ask("power held") == "ok 1"; }, 15));
      ASSERT_TRUE(LoopUntil([&] { return progressBar() != nullptr; }, 15));
      ASSERT_EQ(standin_->Ask("power progress 40"), "ok");
      EXPECT_TRUE(LoopUntil([&] {
         Gtk::ProgressBar *b = progressBar();
         return b != nullptr && b->get_fraction() > 0.39 && b->get_fraction() < 0.41;
      }, 15));
      if (cancel) {
         Gtk::Dialog *d = dynamic_cast<Gtk::Dialog *>(progressBar()->get_toplevel());
         ASSERT_NE(d, nullptr);
         Gtk::Button *b = standinvm::ButtonOf(d, "gtk-cancel");
         ASSERT_NE(b, nullptr);
         b->clicked();
      } else {
         ASSERT_EQ(standin_->Ask("power release"), "ok");
      }
      ASSERT_TRUE(LoopUntil([&] { return done + aborted > 0 && ended > 0; }, 15));
      LoopUntil([] { return false; }, 1);
      EXPECT_EQ(progressBar(), nullptr) << "the dialog goes with the command";
      EXPECT_EQ(ended, 1);
      EXPECT_EQ(endedCancelled, cancel);
      EXPECT_EQ(done, cancel ? 0 : 1);
      EXPECT_EQ(aborted, cancel ? 1 : 0);
      if (cancel) {
         EXPECT_EQ(code, VMDB_E_CANCELLED);
      }
      EXPECT_EQ(mgr_->GetProgressMgr().GetWatchCount(), 0u);
   }
}

TEST_F(VMMgrCmd, HandleCancel)
{
   int ran = 0;
   // An enabled dialog: the continuation runs, the dialog is finished.
   {
      lui::DlgQuestion q("", "Go on?", {"_Yes", "_No"}, 0, 0);
      EXPECT_EQ(mgr_->HandleCancel(&q, [&] { ran++; }), cui::Dlg::REPLIED_END);
      EXPECT_EQ(ran, 1);
      // An empty continuation is skipped.
      EXPECT_EQ(mgr_->HandleCancel(&q, cui::EmptySlot()), cui::Dlg::REPLIED_END);
   }
   // A disabled one (its own reply disabled it while its command runs): nothing.
   {
      auto *q = new lui::DlgQuestion("", "Go on?", {"_Yes", "_No"}, 0, 0);
      q->replied.connect([] { return cui::Dlg::REPLIED_DISABLE; });
      Dialogs dlgs;
      dlgs.AddManagedDlg(q);
      q->Reply();
      ASSERT_FALSE(q->IsEnabled());
      EXPECT_EQ(mgr_->HandleCancel(q, [&] { ran++; }), cui::Dlg::REPLIED_DISABLE);
      EXPECT_EQ(ran, 1);
   }
}

} // namespace
