// The Preferences dialog over real VMs opened from the stand-in VM process, on a display
// of its own: a managed VM whose policy forces the close behaviour (the forced radio
// chosen and stored, the radios locked, the update check cleared and locked while its
// stored value stays, and editable again for a VM that is not managed), a portable
// managed VM (its exit choice, or the confirmation alone when its policy fixes what
// becomes of the session), a roaming VM
// whose exit choice the user may set (Go mobile shown, a click on Ask written to its
// configuration at once), a configuration gone before the click (nothing written), and
// the VM closed under the open dialog, then a preference changed by another process.
// Clicks are real pointer clicks (xdotool); values are read back from the files.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "cuiPrefs.h"
#include "luiVM.h"
#include "policyTestUtil.h"
#include "prefsDlg.h"
#include "roamingDialogFixture.h"
#include "roamingFixture.h"
#include "vmdb.h"
#include "standinVMFixture.h"
#include "widgetTestUtil.h"
#include <gtkmm/button.h>

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

bool LoopUntil(const std::function<bool()> &pred, int seconds = 15)
{
   return standinvm::LoopUntil(pred, seconds);
}

using widgettest::FindButton;

// Whether the widget is in the dialog as the user sees it.
bool Shown(Gtk::Widget *w)
{
   return w != nullptr && w->is_mapped();
}

using standinvm::Click;

std::string Pref(const std::string &home, const std::string &key)
{
   return roamfix::Key(home + "/.zorvik/preferences", "pref.lumetui." + key);
}

constexpr char kSuspend[] = "Suspend the virtual machine";
constexpr char kPowerOff[] = "Power off the virtual machine";
constexpr char kConfirm[] = "Confirm before closing";
constexpr char kUpdate[] = "Check the web for updates on startup";
constexpr char kGoMobile[] = "Go mobile";
constexpr char kAsk[] = "Ask to go mobile or stay connected to the computer";

class PrefsDlgVM : public roamdlg::RoamingDialogTest {
protected:
   void SetUp() override
   {
      roamdlg::RoamingDialogTest::SetUp();
      if (IsSkipped() || HasFatalFailure()) {
         return;
      }
      home_ = getenv("HOME");
      mgr_ = std::make_unique<lui::VMMgr>(*ctx_);
   }

   void TearDown() override
   {
      dlg_.reset();
      cui::SetLumetPrefs(nullptr);
      prefs_.reset();
      mgr_.reset();
      roamdlg::RoamingDialogTest::TearDown();
   }

   // The user's stored preferences before the GUI reads them.
   void StorePrefs(const std::string &text)
   {
      mkdir((home_ + "/.zorvik").c_str(), 0700);
      roamfix::WriteFile(home_ + "/.zorvik/preferences", text);
      // By path: GLib took its home directory once, before this test set HOME.
      prefs_ = std::make_unique<cui::LumetPrefs>(home_ + "/.zorvik/preferences");
      cui::SetLumetPrefs(prefs_.get());
   }

   // The row's dialog, then its stand-in: the next row opens a VM of its own.
   void EndRow()
   {
      dlg_.reset();
      standin_->Ask("quit");
      standin_->Wait();
      standin_.reset();
   }

   // Opens the VM of cfg through the stand-in VM process.
   cui::VM *Open(const std::string &cfg)
   {
      roamfix::WriteFile(cfg.substr(0, cfg.size() - 5) + ".vmsd", "");
      std::string why;
      cui::VM *vm = OpenOnStandin(*mgr_, cfg, &why);
      EXPECT_NE(vm, nullptr) << why;
      return vm;
   }

   // The dialog for vm, shown and drawn.
   Gtk::Dialog &ShowDlg(cui::VM *vm)
   {
      dlg_ = std::make_unique<lumet::PrefsDlg>(vm);
      dlg_->Show();
      Gtk::Dialog &d = dlg_->GetDialog();
      EXPECT_TRUE(LoopUntil([&] { return d.is_mapped() && Shown(FindButton(d, kUpdate)); }));
      return d;
   }

   std::string home_;
   std::unique_ptr<lui::VMMgr> mgr_;
   std::unique_ptr<cui::LumetPrefs> prefs_;
   std::unique_ptr<lumet::PrefsDlg> dlg_;
};

TEST_F(PrefsDlgVM, AManagedVMsPolicyForcesTheCloseBehaviourAndLocksTheUpdateCheck)
{
   // (policy's exit behaviour, stored quit action, radio forced, quit action stored then)
   const struct {
      const char *policy;
      const char *storedQuit;
      const char *forced;
      const char *quitAfter;
   } cases[] = {
      {"powerOff", "0", kPowerOff, "1"},
      {"suspend", "2", kSuspend, "0"},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.policy);
      StorePrefs(std::string("pref.lumetui.quitAction = \"") + c.storedQuit +
                 "\"\npref.lumetui.webUpdateOnStartup = \"TRUE\"\n");
      std::string name = "managed" + std::to_string(n++);
      policytest::ManagedVM managed(dir_, name,
                                    std::string("policySet.runtimePreferences.powerOp.exitBehavior = \"") +
                                       c.policy + "\"\n",
                                    false, "config.version = \"8\"\ndisplayName = \"managed\"\n");
      cui::VM *vm = Open(managed.config);
      ASSERT_NE(vm, nullptr);
      Gtk::Dialog &d = ShowDlg(vm);
      auto *forced = dynamic_cast<Gtk::ToggleButton *>(FindButton(d, c.forced));
      auto *suspend = FindButton(d, kSuspend);
      auto *powerOff = FindButton(d, kPowerOff);
      auto *update = dynamic_cast<Gtk::ToggleButton *>(FindButton(d, kUpdate));
      ASSERT_TRUE(forced && suspend && powerOff && update);
      EXPECT_TRUE(forced->get_active());
      EXPECT_FALSE(suspend->is_sensitive());
      EXPECT_FALSE(powerOff->is_sensitive());
      EXPECT_EQ(Pref(home_, "quitAction"), c.quitAfter);
      EXPECT_FALSE(update->get_active());
      EXPECT_FALSE(update->is_sensitive());
      // A click on the locked check changes nothing; the stored value stays.
      Click(update);
      EXPECT_EQ(Pref(home_, "webUpdateOnStartup"), "TRUE");

      // A VM that is not managed opens later: the update check is the user's again.
      std::string plain = dir_ + "/" + name + "-plain.kyrn";
      roamfix::WriteFile(plain, "config.version = \"8\"\n");
      cui::policy::PolicyState unmanaged(plain);
      dlg_->EnforcePolicies(&unmanaged);
      EXPECT_TRUE(update->is_sensitive());
      EXPECT_TRUE(update->get_active());
      EXPECT_TRUE(suspend->is_sensitive());
      ASSERT_TRUE(Click(update));
      EXPECT_TRUE(LoopUntil([&] { return Pref(home_, "webUpdateOnStartup") == "FALSE"; }));

      EndRow();
   }
}

TEST_F(PrefsDlgVM, ARoamingVMShowsGoMobileAndAskIsWrittenAtOnce)
{
   StorePrefs("pref.lumetui.quitAction = \"1\"\n");
   MakeMaster(roamfix::kOneDisk);
   cui::VM *vm = Open(MCfg());
   ASSERT_NE(vm, nullptr);
   Gtk::Dialog &d = ShowDlg(vm);
   auto *go = dynamic_cast<Gtk::ToggleButton *>(FindButton(d, kGoMobile));
   auto *ask = dynamic_cast<Gtk::ToggleButton *>(FindButton(d, kAsk));
   ASSERT_TRUE(go && ask);
   EXPECT_TRUE(Shown(go) && Shown(ask));
   EXPECT_TRUE(go->get_active());
   // This layout has neither the close radios nor the confirmation.
   EXPECT_FALSE(Shown(FindButton(d, kSuspend)));
   EXPECT_FALSE(Shown(FindButton(d, kConfirm)));
   // Opening the dialog wrote nothing to the VM.
   EXPECT_EQ(roamfix::Key(MCfg(), "roamingVM.exitBehavior"), "<none>");

   ASSERT_TRUE(Click(ask));
   EXPECT_TRUE(ask->get_active());
   EXPECT_EQ(roamfix::Key(MCfg(), "roamingVM.exitBehavior"), "prompt");
   // The rest of the configuration is kept.
   EXPECT_EQ(roamfix::Key(MCfg(), "roamingVM.enabled"), "TRUE");
   ASSERT_TRUE(Click(go));
   EXPECT_EQ(roamfix::Key(MCfg(), "roamingVM.exitBehavior"), "go");
   EXPECT_EQ(Pref(home_, "quitAction"), "1");

   // The configuration gone before a click: nothing is written in its place.
   ASSERT_EQ(unlink(MCfg().c_str()), 0);
   ASSERT_TRUE(Click(ask));
   EXPECT_NE(access(MCfg().c_str(), F_OK), 0);
}

TEST_F(PrefsDlgVM, APortableManagedVMShowsItsExitChoiceOnlyWhenThePolicyLeavesItToTheUser)
{
   // (the policy's session operation, exit radios shown, confirmation shown)
   const struct {
      const char *sessionOp;
      bool choice;
   } cases[] = {{"user", true}, {"commit", false}};
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.sessionOp);
      StorePrefs("pref.lumetui.quitAction = \"1\"\n");
      policytest::ManagedVM managed(dir_, "portable" + std::to_string(n++),
                                    std::string("header.support.pocketQuv = \"TRUE\"\n"
                                                "policySet.runtimePreferences.powerOp.exitBehavior = \"suspend\"\n"
                                                "policySet.runtimePreferences.pocketQuvSessionOp = \"") +
                                       c.sessionOp + "\"\n",
                                    false, "config.version = \"8\"\ndisplayName = \"portable\"\n");
      cui::VM *vm = Open(managed.config);
      ASSERT_NE(vm, nullptr);
      Gtk::Dialog &d = ShowDlg(vm);
      EXPECT_EQ(Shown(FindButton(d, kGoMobile)), c.choice);
      EXPECT_EQ(Shown(FindButton(d, kAsk)), c.choice);
      EXPECT_EQ(Shown(FindButton(d, kConfirm)), !c.choice);
      EXPECT_FALSE(Shown(FindButton(d, kSuspend)));
      // The policy's forced suspend is no business of this layout: the stored value stays.
      EXPECT_EQ(Pref(home_, "quitAction"), "1");
      auto *update = FindButton(d, kUpdate);
      EXPECT_FALSE(update->is_sensitive());

      EndRow();
   }
}

TEST_F(PrefsDlgVM, TheVMClosedUnderTheDialogThenAPreferenceChangedElsewhere)
{
   StorePrefs("pref.lumetui.confirmQuit = \"TRUE\"\n");
   MakeMaster(roamfix::kOneDisk, "roamingVM.exitBehavior = \"go\"\n");
   cui::VM *vm = Open(MCfg());
   ASSERT_NE(vm, nullptr);
   Gtk::Dialog &d = ShowDlg(vm);
   auto *update = dynamic_cast<Gtk::ToggleButton *>(FindButton(d, kUpdate));
   auto *ask = FindButton(d, kAsk);
   ASSERT_TRUE(update && ask);
   EXPECT_TRUE(update->get_active());

   bool closed = false;
   mgr_->CloseVM(vm, [&] { closed = true; }, [&](bool, const cui::Error &) { closed = true; });
   ASSERT_TRUE(LoopUntil([&] { return closed; }));

   // Another process's write, renamed over the file: the dialog follows it.
   ASSERT_EQ(system(("printf 'pref.lumetui.webUpdateOnStartup = \"FALSE\"\\n' > '" + home_ +
                     "/.zorvik/preferences.new' && mv '" + home_ + "/.zorvik/preferences.new' '" +
                     home_ + "/.zorvik/preferences'").c_str()),
             0);
   EXPECT_TRUE(LoopUntil([&] { return !update->get_active(); }));
   // The layout stays; its VM is gone, so the exit choice goes nowhere.
   ASSERT_TRUE(Click(ask));
   EXPECT_EQ(roamfix::Key(MCfg(), "roamingVM.exitBehavior"), "go");
}

} // namespace
