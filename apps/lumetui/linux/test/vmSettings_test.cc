// The shared-folders and memory dialogs of an open VM, against the stand-in VM process on
// a real GLib main loop under Xvfb: the VM opened through lumet::VMMgr, each dialog opened
// by its menu action and answered through its real buttons. The outside checks: the
// configuration file as a python reader sees it, and the arguments the browser ($BROWSER,
// a script that appends them to a file) was started with.
#include <gtest/gtest.h>

#include <glib.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/treeview.h>

#include "cuiError.h"
#include "luiDlg.h"
#include "oracle.h"
#include "vm.h"
#include "vmMgr.h"
#include "vmdb.h"
#include "shownVMTestUtil.h"
#include "standinVMFixture.h"
#include "widgetTestUtil.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

using standinvm::ButtonOf;
using standinvm::ReadDict;
using standinvm::Q;
using standinvm::LoopUntil;
using widgettest::All;

std::vector<Gtk::Dialog *>
Shown(const std::string &title)
{
   std::vector<Gtk::Dialog *> v;
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      auto *d = dynamic_cast<Gtk::Dialog *>(w);
      if (d != nullptr && d->get_visible() && d->get_title() == title) {
         v.push_back(d);
      }
   }
   return v;
}

// The error on the screen whose message, as the box shows it, begins with prefix; its
// message in *message.
Gtk::MessageDialog *
ShownError(const std::string &prefix, std::string *message = nullptr)
{
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      auto *d = dynamic_cast<Gtk::MessageDialog *>(w);
      if (d == nullptr || !d->get_visible()) {
         continue;
      }
      for (Gtk::Label *l : All<Gtk::Label>(d)) {
         if (l->get_visible() && l->get_text().raw().rfind(prefix, 0) == 0) {
            if (message != nullptr) {
               *message = l->get_text();
            }
            return d;
         }
      }
   }
   return nullptr;
}

// How many error boxes on the screen show a message beginning with prefix.
size_t
ShownErrors(const std::string &prefix)
{
   size_t n = 0;
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      auto *d = dynamic_cast<Gtk::MessageDialog *>(w);
      if (d == nullptr || !d->get_visible()) {
         continue;
      }
      for (Gtk::Label *l : All<Gtk::Label>(d)) {
         if (l->get_visible() && l->get_text().raw().rfind(prefix, 0) == 0) {
            n++;
            break;
         }
      }
   }
   return n;
}

const char kMemTitle[] = "Change Memory Allocation";
const char kFoldersTitle[] = "Shared Folders";

class VMSettings : public testing::Test, protected shownvm::ShownVM {
protected:
   static void SetUpTestSuite() { gtkReady_ = standinvm::StartGtkOnXvfb("640x480x24"); }

   void Open(const std::string &extra = "memsize = \"256\"\n")
   {
      if (!gtkReady_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      ASSERT_NO_FATAL_FAILURE(MakeFolder("/tmp/lumet_settings.XXXXXX"));
      browserLog_ = dir_ + "/browser.log";
      ASSERT_TRUE(oracle::WriteFile(dir_ + "/browser", "#!/bin/sh\necho \"$1\" >> " +
                                                         Q(browserLog_) + "\n"));
      chmod((dir_ + "/browser").c_str(), 0755);
      setenv("BROWSER", (dir_ + "/browser").c_str(), 1);
      ASSERT_TRUE(oracle::WriteFile(cfg_, "config.version = \"8\"\n"
                                          "# the user's own note\n"
                                          "displayName = \"settings\"\n"
                                          "guestOS = \"winxppro\"\n"
                                          "standin.execState = \"poweredOn\"\n" + extra));
      OpenShown();
   }

   void TearDown() override { CloseDown(); }

   // Opens the dialog through its menu action and waits for it.
   Gtk::Dialog *OpenDialog(const char *action, const char *title)
   {
      vm_->GetActionGroups()[2]->get_action(action)->activate();
      Gtk::Dialog *d = nullptr;
      LoopUntil([&] { return (d = Shown(title).empty() ? nullptr : Shown(title)[0]) != nullptr; });
      return d;
   }

   // Waits for the dialog to end after a save; an error shown instead is the failure.
   ::testing::AssertionResult Saved(const char *title)
   {
      std::string err;
      LoopUntil([&] {
         ShownError("Error saving", &err);
         return !err.empty() || Shown(title).empty();
      });
      if (!err.empty()) {
         return ::testing::AssertionFailure() << err;
      }
      return Shown(title).empty() ? ::testing::AssertionSuccess()
                                  : ::testing::AssertionFailure() << "the dialog stayed";
   }

   void Press(Gtk::Dialog *d, const char *label)
   {
      Gtk::Button *b = ButtonOf(d, label);
      ASSERT_NE(b, nullptr) << label;
      b->clicked();
   }

   // Types the text into the field as a user does: replaced, then Return.
   static void Type(Gtk::Entry *e, const std::string &text)
   {
      e->set_text(text);
      e->activate();
   }

   // The error shown with its text; dismissed, the dialog is usable again.
   std::string TakeError(const std::string &prefix, Gtk::Dialog *dlg)
   {
      Gtk::MessageDialog *err = nullptr;
      std::string text;
      if (!LoopUntil([&] { return (err = ShownError(prefix, &text)) != nullptr; })) {
         return "";
      }
      Press(err, "_OK");
      EXPECT_TRUE(LoopUntil([&] { return ShownError(prefix) == nullptr; }));
      EXPECT_TRUE(LoopUntil([&] { return dlg->is_sensitive(); })) << "dialog usable again";
      return text;
   }

   std::string browserLog_;
   static bool gtkReady_;
};

bool VMSettings::gtkReady_ = false;

TEST_F(VMSettings, MemoryTypedAndSaved)
{
   Open();
   Gtk::Dialog *d = OpenDialog("MemSettings", kMemTitle);
   ASSERT_NE(d, nullptr);
   // A second opening brings the same dialog forward.
   vm_->GetActionGroups()[2]->get_action("MemSettings")->activate();
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
   EXPECT_EQ(1u, Shown(kMemTitle).size());
   auto spins = All<Gtk::SpinButton>(d);
   ASSERT_EQ(1u, spins.size());
   EXPECT_EQ(256, spins[0]->get_value_as_int());
   Type(spins[0], "768");
   Press(d, "OK");
   ASSERT_TRUE(Saved(kMemTitle));
   auto cfg = ReadDict(cfg_);
   EXPECT_EQ("768", cfg["memsize"]);
   EXPECT_EQ("settings", cfg["displayName"]);
   EXPECT_NE(std::string::npos, oracle::ReadFile(cfg_).find("# the user's own note"));
}

TEST_F(VMSettings, DialogsEndWithTheirVM)
{
   // The VM closed under its memory or shared-folders dialog: the dialog ends with it, so
   // that no later answer reaches the VM that went.
   const struct {
      const char *action, *title;
   } rows[] = { { "MemSettings", kMemTitle }, { "FolderSettings", kFoldersTitle } };
   for (const auto &r : rows) {
      Open();
      ASSERT_NE(OpenDialog(r.action, r.title), nullptr) << r.action;
      bool closed = false;
      mgr_->CloseVM(vm_, [&] { closed = true; }, [&](bool, const cui::Error &) { closed = true; });
      ASSERT_TRUE(LoopUntil([&] { return closed; })) << r.action;
      vm_ = nullptr;
      EXPECT_TRUE(LoopUntil([&] { return Shown(r.title).empty(); })) << r.action;
      TearDown();
      dir_.clear();
   }
}

TEST_F(VMSettings, MemoryOutOfRangeKeepsTheValue)
{
   Open();
   Gtk::Dialog *d = OpenDialog("MemSettings", kMemTitle);
   ASSERT_NE(d, nullptr);
   auto spins = All<Gtk::SpinButton>(d);
   ASSERT_EQ(1u, spins.size());
   Type(spins[0], "8");
   std::string before = oracle::ReadFile(cfg_);
   Press(d, "OK");
   EXPECT_EQ("Error saving memory allocation: The memory size must be between 32 and 3600 MB.",
             TakeError("Error saving memory allocation", d));
   EXPECT_EQ(8, spins[0]->get_value_as_int());
   EXPECT_EQ(before, oracle::ReadFile(cfg_));
   // Fixed, the same dialog saves.
   Type(spins[0], "1024");
   Press(d, "OK");
   ASSERT_TRUE(Saved(kMemTitle));
   EXPECT_EQ("1024", ReadDict(cfg_)["memsize"]);
}

// Another program writes the file while a dialog is open: its first button shows one
// error with that dialog's own state-changed text, writes nothing, and leaves the user's
// values on the page.
TEST_F(VMSettings, FileChangedBehindTheDialog)
{
   Open();
   struct Case {
      const char *action, *title, *button, *prefix, *says;
   } cases[] = {
      {"MemSettings", kMemTitle, "OK", "Error saving memory allocation",
       "Error saving memory allocation: The state of the virtual machine has changed. In "
       "order to ensure consistency, the new memory allocation will not be saved.."},
      {"FolderSettings", kFoldersTitle, "Save", "Error saving shared folder settings",
       "Error saving shared folder settings: The state of the virtual machine has changed. "
       "In order to ensure consistency, the new shared folder settings will not be saved.."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.title);
      Gtk::Dialog *d = OpenDialog(c.action, c.title);
      ASSERT_NE(d, nullptr);
      // The user's change, as the page shows it.
      std::function<bool()> kept;
      if (auto spins = All<Gtk::SpinButton>(d); !spins.empty()) {
         Type(spins[0], "512");
         kept = [spins] { return spins[0]->get_value_as_int() == 512; };
      } else {
         auto entries = All<Gtk::Entry>(d);
         ASSERT_EQ(2u, entries.size());
         std::sort(entries.begin(), entries.end(), [](Gtk::Entry *a, Gtk::Entry *b) {
            return a->get_allocation().get_y() < b->get_allocation().get_y();
         });
         Type(entries[0], "share");
         Type(entries[1], dir_);
         Gtk::Button *add = nullptr;
         for (Gtk::Button *b : All<Gtk::Button>(d)) {
            if (b->get_label() == "_Add") {
               add = b;
            }
         }
         ASSERT_NE(add, nullptr);
         add->clicked();
         auto views = All<Gtk::TreeView>(d);
         ASSERT_EQ(1u, views.size());
         ASSERT_EQ(1u, views[0]->get_model()->children().size());
         kept = [views] { return views[0]->get_model()->children().size() == 1; };
      }
      ASSERT_TRUE(oracle::WriteFile(cfg_, oracle::ReadFile(cfg_) + "annotation = \"" +
                                             c.action + "\"\n"));
      std::string changed = oracle::ReadFile(cfg_);
      Press(d, c.button);
      ASSERT_TRUE(LoopUntil([&] { return ShownError(c.prefix) != nullptr; }));
      EXPECT_EQ(1u, ShownErrors(c.prefix)) << "one error box";
      EXPECT_EQ(c.says, TakeError(c.prefix, d));
      EXPECT_EQ(changed, oracle::ReadFile(cfg_));
      EXPECT_TRUE(kept()) << "the user's values stay on the page";
      EXPECT_EQ(1u, Shown(c.title).size()) << "the dialog stays";
      Press(d, "Cancel");
      ASSERT_TRUE(LoopUntil([&] { return Shown(c.title).empty(); }));
   }
}

// The guest powered itself off behind the dialog: the same refusal, nothing written.
TEST_F(VMSettings, PowerStateChangedBehindTheDialog)
{
   Open();
   Gtk::Dialog *d = OpenDialog("MemSettings", kMemTitle);
   ASSERT_NE(d, nullptr);
   Type(All<Gtk::SpinButton>(d)[0], "512");
   ASSERT_EQ("ok", standin_->Ask("power guest-off").substr(0, 2));
   ASSERT_TRUE(LoopUntil([&] { return vm_->GetPowerState() == cui::power::STATE_OFF; }));
   std::string before = oracle::ReadFile(cfg_);
   Press(d, "OK");
   EXPECT_EQ(0u, TakeError("Error saving memory allocation", d)
                    .find("Error saving memory allocation: The state of the virtual machine has "
                          "changed."));
   EXPECT_EQ(before, oracle::ReadFile(cfg_));
}

TEST_F(VMSettings, CancelSavesNothingAndHelpStays)
{
   Open();
   std::string before = oracle::ReadFile(cfg_);
   for (auto [action, title, topic] :
        {std::tuple{"MemSettings", kMemTitle, "IDH_CFG_MEMORY"},
         std::tuple{"FolderSettings", kFoldersTitle, "IDH_OPT_SF"}}) {
      Gtk::Dialog *d = OpenDialog(action, title);
      ASSERT_NE(d, nullptr) << title;
      Press(d, "Help");
      ASSERT_TRUE(LoopUntil([&] {
         return oracle::ReadFile(browserLog_).find(topic) != std::string::npos;
      })) << oracle::ReadFile(browserLog_);
      EXPECT_EQ(1u, Shown(title).size()) << "Help leaves the dialog";
      EXPECT_TRUE(d->is_sensitive());
      if (auto spins = All<Gtk::SpinButton>(d); !spins.empty()) {
         Type(spins[0], "2048");
      }
      Press(d, "Cancel");
      ASSERT_TRUE(LoopUntil([&] { return Shown(title).empty(); })) << title;
   }
   EXPECT_EQ(before, oracle::ReadFile(cfg_));
}

TEST_F(VMSettings, FolderAddedAndSaved)
{
   Open();
   Gtk::Dialog *d = OpenDialog("FolderSettings", kFoldersTitle);
   ASSERT_NE(d, nullptr);
   int w = 0, h = 0;
   d->get_default_size(w, h);
   EXPECT_EQ(400, w);
   EXPECT_EQ(400, h);
   auto entries = All<Gtk::Entry>(d);
   ASSERT_EQ(2u, entries.size());
   // Top to bottom: the name, then the host path.
   std::sort(entries.begin(), entries.end(), [](Gtk::Entry *a, Gtk::Entry *b) {
      return a->get_allocation().get_y() < b->get_allocation().get_y();
   });
   Gtk::Button *add = nullptr;
   for (Gtk::Button *b : All<Gtk::Button>(d)) {
      if (b->get_label() == "_Add") {
         add = b;
      }
   }
   ASSERT_NE(add, nullptr);
   // A folder without a name: the box says why.
   Type(entries[1], dir_);
   add->clicked();
   EXPECT_EQ("A shared folder needs a name without \"/\" and a host path",
             TakeError("A shared folder", d));
   Type(entries[0], "share");
   add->clicked();
   Press(d, "Save");
   ASSERT_TRUE(Saved(kFoldersTitle));
   auto cfg = ReadDict(cfg_);
   EXPECT_EQ("1", cfg["sharedFolder.maxNum"]);
   EXPECT_EQ("share", cfg["sharedFolder0.guestName"]);
   EXPECT_EQ(dir_, cfg["sharedFolder0.hostPath"]);
   EXPECT_EQ("TRUE", cfg["sharedFolder0.enabled"]);
   EXPECT_EQ("256", cfg["memsize"]);
}

// A configuration the VM process cannot write: the save's error, the values kept, the
// file as it was. The VM's folder is read-only in a mount namespace of this test's own,
// which the VM process shares.
TEST_F(VMSettings, ReadOnlyFileKeepsTheValues)
{
   if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
   }
   Open();
   ASSERT_EQ(0, mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr));
   ASSERT_EQ(0, mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr))
      << strerror(errno);
   std::string before = oracle::ReadFile(cfg_);
   Gtk::Dialog *d = OpenDialog("MemSettings", kMemTitle);
   ASSERT_NE(d, nullptr);
   Type(All<Gtk::SpinButton>(d)[0], "640");
   Press(d, "OK");
   std::string err = TakeError("Error saving memory allocation", d);
   EXPECT_EQ(0u, err.find("Error saving memory allocation: Unable to write the configuration "
                          "file " + cfg_)) << err;
   EXPECT_EQ(640, All<Gtk::SpinButton>(d)[0]->get_value_as_int());
   EXPECT_EQ(before, oracle::ReadFile(cfg_));
   umount(dir_.c_str());
   // Writable again, the same dialog saves what the user gave.
   Press(d, "OK");
   ASSERT_TRUE(Saved(kMemTitle));
   EXPECT_EQ("640", ReadDict(cfg_)["memsize"]);
}

// Without a memory setting the memory dialog is not shown; an error says why.
TEST_F(VMSettings, NoMemorySetting)
{
   Open("");
   vm_->GetActionGroups()[2]->get_action("MemSettings")->activate();
   LoopUntil([&] { return !errors_.empty(); });
   EXPECT_TRUE(Shown(kMemTitle).empty());
   ASSERT_EQ(1u, errors_.size());
   EXPECT_NE(std::string::npos, errors_[0].find("no memory setting"));
}

} // namespace
