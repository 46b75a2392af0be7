// The managed-VM steps of the GUI's VM manager against the stand-in VM process, whose
// policy engine decides the next step and carries out each step command on managed VMs
// made as the policy checks make them (clear packages, their password challenge made by
// the engine's own key code). The dialogs are the GTK ones on a private Xvfb; a check
// types into their entries, presses their buttons and reads them back. What the
// stand-in received is read from its log of argument names; no typed password may
// appear in any log, the VM's files or the GUI's copy of the VM's tree.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/textview.h>

#include "cryptoSecret.h"
#include "cryptoKey.h"
#include "cuiDlgAuth.h"
#include "cuiPolicyState.h"
#include "eula.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "mgmtPeer.h"
#include "log.h"
#include "luiDlg.h"
#include "policyKeys.h"
#include "policyLegacy.h"
#include "policyTestUtil.h"
#include "shownWindow.h"
#include "standinVMFixture.h"
#include "vmMgr.h"
#include "vmMgrManagedStep.h"
#include "vmdb.h"
#include "vmdbDebug.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

using standinvm::ButtonOf;
using standinvm::Q;

bool
LoopUntil(const std::function<bool()> &pred)
{
   return standinvm::LoopUntil(pred, 40);
}

// The engine's clear-crypto challenge of a password, as a clear package stores it.
std::string
Challenge(const std::string &password)
{
   KeySafeUserRing *r = nullptr;
   EXPECT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&r));
   EXPECT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassphrase(r, password.c_str()));
   char *c = Policy_GetExportedChallengeKeySafeForRing(r);
   KeySafeUserRing_Destroy(r);
   std::string s = c != nullptr ? c : "";
   free(c);
   return s;
}

// The GUI's log lines, in the file of the running check.
std::string gLogPath;

void
ToLogFile(const char *fmt, va_list args)
{
   FILE *f = gLogPath.empty() ? nullptr : fopen(gLogPath.c_str(), "a");
   if (f != nullptr) {
      vfprintf(f, fmt, args);
      fclose(f);
   }
}

const char kPkgPw[] = "Pk9-setup-secret";
const char kWrongPw[] = "Wr0ng-typed-secret";
const char kNewPw[] = "N3w-Longer-secret";

// A clear managed VM's policy: current and policy authentication, the package's or the
// user's password challenge, and whatever the step needs on top.
std::string
ClearPolicy(const char *current, const char *policy, const std::string &challengeOf,
            const std::string &extra)
{
   std::string text = std::string("header.support.version = \"4\"\n"
                                  "pkgSettings.pkgCrypto = \"clear\"\n"
                                  "pkgSettings.runtimeCrypto = \"clear\"\n"
                                  "policySet.version = \"4\"\n"
                                  "policySet.signatureChecking = \"none\"\n"
                                  "policySet.authentication.auth = \"") +
                      policy + "\"\nmetadata.currentAuthentication.auth = \"" + current +
                      "\"\nmetadata.needsRuntimeCryptoSetup = \"0\"\n";
   if (!challengeOf.empty()) {
      text += "metadata.goofyCryptoSupport.authWithNoEnc = \"" + Challenge(challengeOf) + "\"\n";
   }
   return text + extra;
}

// A VM of the first format taken over with the package's password: its upgrade and the
// disk's migration are due, and its runtime crypto is still to be set up.
void
LegacyUpgradePolicy(std::string *policy)
{
   *policy = ClearPolicy("password", "password", kPkgPw,
                         "metadata.needsUpgrade = \"1\"\n"
                         "pkgSettings.deployedDiskFormat = \"sparse\"\n"
                         "header.support.mvmtid = "
                         "\"{11111111-2222-3333-4444-555555555555}\"\n");
   const std::string noCrypto = "metadata.needsRuntimeCryptoSetup = \"0\"";
   ASSERT_NE(policy->find(noCrypto), std::string::npos);
   policy->replace(policy->find(noCrypto), noCrypto.size(),
                   "metadata.needsRuntimeCryptoSetup = \"1\"");
}

// The configuration of a VM of the first format.
std::string
LegacyConfig(const std::string &name)
{
   return "config.version = \"7\"\nvirtualHW.version = \"3\"\ndisplayName = \"" + name +
          "\"\n";
}

// The dialog manager of the checks: real GTK dialogs, and the list of those it holds.
class Dialogs : public lui::DlgMgr {
public:
   ~Dialogs() override { DeleteAllDlgs(); }
   std::vector<cui::Dlg *> All() const { return {GetDlgs().begin(), GetDlgs().end()}; }
   template <typename T>
   T *Find() const
   {
      for (cui::Dlg *d : GetDlgs()) {
         if (auto *t = dynamic_cast<T *>(d)) {
            return t;
         }
      }
      return nullptr;
   }
   // The text of the error (or question) dialog on top, "" when none.
   std::string ErrorText() const
   {
      for (auto it = GetDlgs().rbegin(); it != GetDlgs().rend(); ++it) {
         if (dynamic_cast<cui::DlgAuthenticate *>(*it) != nullptr ||
             dynamic_cast<cui::DlgActivate *>(*it) != nullptr ||
             dynamic_cast<cui::DlgChangePassword *>(*it) != nullptr) {
            continue;
         }
         if (auto *l = dynamic_cast<lui::Dlg *>(*it)) {
            if (auto *m = dynamic_cast<Gtk::MessageDialog *>(&l->GetDialog())) {
               Glib::ustring t;
               m->get_property("text", t);
               return t.raw();
            }
         }
      }
      return "";
   }
   size_t Count() const { return GetDlgs().size(); }
};

Gtk::Dialog &
GtkOf(cui::Dlg *d)
{
   return dynamic_cast<lui::Dlg *>(d)->GetDialog();
}

// The entry of a dialog whose accessible name starts with name, or null.
Gtk::Entry *
EntryOf(cui::Dlg *d, const std::string &name)
{
   std::vector<Gtk::Widget *> todo = {&GtkOf(d)};
   for (size_t i = 0; i < todo.size() && i < 500; i++) {
      if (auto *e = dynamic_cast<Gtk::Entry *>(todo[i])) {
         if (e->get_accessible()->get_name().raw().rfind(name, 0) == 0) {
            return e;
         }
      }
      if (auto *c = dynamic_cast<Gtk::Container *>(todo[i])) {
         for (Gtk::Widget *w : c->get_children()) {
            todo.push_back(w);
         }
      }
   }
   return nullptr;
}

void
Type(cui::Dlg *d, const std::string &entry, const std::string &text)
{
   Gtk::Entry *e = EntryOf(d, entry);
   ASSERT_NE(e, nullptr) << entry;
   e->set_text(text);
}

class ManagedSteps : public testing::Test, protected standinvm::StandinVM {
protected:
   static void SetUpTestSuite()
   {
      gtkReady_ = standinvm::StartGtkOnXvfb("800x600x24");
      Log_RegisterCallbacks(ToLogFile, ToLogFile);
   }

   void SetUp() override
   {
      if (!gtkReady_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      char tmpl[] = "/tmp/lumet_mvm.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      logPath_ = dir_ + "/gui.log";
      gLogPath = logPath_;
      ASSERT_TRUE(StartLoop());
      mgr_ = std::make_unique<lumet::VMMgr>(*ctx_);
   }

   void TearDown() override
   {
      dialogs_.reset();
      mgr_.reset();
      StopStandinAndLoop();
      gLogPath.clear();
      if (!dir_.empty()) {
         EXPECT_EQ(system(("rm -rf " + Q(dir_)).c_str()), 0);
      }
   }

   // The managed VM "name" with its policy, opened on the stand-in.
   void Open(const std::string &name, const std::string &policy,
             const std::string &cfgExtra = "")
   {
      OpenWith(name, policy,
               "config.version = \"8\"\ndisplayName = \"" + name + "\"\n" + cfgExtra);
   }

   // The same with the whole configuration given; before is run on the VM's files
   // before the stand-in starts on them.
   void OpenWith(const std::string &name, const std::string &policy, const std::string &config,
                 const std::function<void()> &before = nullptr, bool plainPolicy = true)
   {
      vm_ = std::make_unique<policytest::ManagedVM>(dir_, name, policy, plainPolicy, config);
      if (before) {
         before();
      }
      std::string why;
      cuiVm_ = OpenOnStandin(*mgr_, vm_->config, &why);
      ASSERT_NE(cuiVm_, nullptr) << why;
      dialogs_ = std::make_unique<Dialogs>();
   }

   // A new stand-in and folder for the next row of a table, its endings not yet counted.
   void Fresh()
   {
      TearDown();
      SetUp();
      done_ = aborted_ = 0;
   }

   // The managed-VM stage of the open, from the stand-in's next step on.
   void Start()
   {
      mgr_->ManageVM(
         cuiVm_, dialogs_.get(),
         [this](const utf::string &path) {
            done_++;
            donePath_ = path;
         },
         [this](bool cancelled, const cui::Error &e, const utf::string &) {
            aborted_++;
            cancelled_ = cancelled;
            abortText_ = e.what();
         });
   }

   bool Ended() const { return done_ + aborted_ > 0; }

   // The dialog of type T once it is up (null after a bounded wait, with what happened
   // instead in the check's output).
   template <typename T>
   T *WaitFor()
   {
      T *d = nullptr;
      LoopUntil([&] { return Ended() || (d = dialogs_->Find<T>()) != nullptr; });
      if (d == nullptr) {
         ADD_FAILURE() << "no dialog: done " << done_ << ", aborted " << aborted_ << " ("
                       << abortText_ << "), stand-in commands:\n"
                       << oracle::Shell("cat " + Q(vm_->dir + "/mvm-commands.log") +
                                        " 2>&1");
      }
      return d;
   }

   // Presses the dialog's OK (1) or Cancel (0) as a person does: the button must be there
   // and take the click (an insensitive dialog takes none).
   void Press(cui::Dlg *d, int response)
   {
      Gtk::Widget *b = GtkOf(d).get_widget_for_response(response);
      auto *button = dynamic_cast<Gtk::Button *>(b);
      if (button == nullptr || !button->is_sensitive() || !button->is_visible()) {
         ADD_FAILURE() << "no usable button for the answer " << response << " in \""
                       << GtkOf(d).get_title() << "\"";
         return;
      }
      button->clicked();
   }
   // The password typed into the dialog and its OK pressed.
   void EnterPassword(cui::Dlg *d, const std::string &password)
   {
      Type(d, "Password", password);
      Press(d, 1);
   }
   // The window manager's close, which reaches an insensitive dialog too.
   void CloseWindow(cui::Dlg *d) { GtkOf(d).response(Gtk::RESPONSE_DELETE_EVENT); }

   // Closes the error dialog on top and waits until it is gone.
   void CloseError()
   {
      size_t before = dialogs_->Count();
      for (cui::Dlg *d : dialogs_->All()) {
         if (dynamic_cast<cui::DlgAuthenticate *>(d) == nullptr &&
             dynamic_cast<cui::DlgActivate *>(d) == nullptr &&
             dynamic_cast<cui::DlgChangePassword *>(d) == nullptr) {
            Press(d, 0);
            break;
         }
      }
      LoopUntil([&] { return dialogs_->Count() < before; });
   }

   std::vector<std::string> CommandLog()
   {
      return oracle::Lines(oracle::Shell("cat " + Q(vm_->dir + "/mvm-commands.log") +
                                         " 2>/dev/null"));
   }
   // The stand-in's command log as it stands, for a failing check's output.
   std::string CommandText() { return oracle::Shell("cat " + Q(vm_->dir + "/mvm-commands.log")); }

   // No typed secret in the GUI's log, the VM's folder or the GUI's copy of the tree.
   void ExpectNoSecrets(const std::vector<std::string> &secrets)
   {
      std::string dump = dir_ + "/tree.dump";
      FILE *f = fopen(dump.c_str(), "w");
      ASSERT_NE(f, nullptr);
      VmdbPrintTuples(f, ctx_->Raw(), "/");
      fclose(f);
      EXPECT_GT(oracle::Shell("wc -c < " + Q(dump)).size(), 0u);
      for (const std::string &s : secrets) {
         // The management server's own files hold what it was told; they are not ours.
         EXPECT_EQ(oracle::Shell("grep -rlF --exclude='peer-*' -- " + Q(s) + " " + Q(dir_) +
                                 " 2>&1"),
                   "")
            << "the secret is written there";
      }
   }

   std::string dir_, logPath_;
   std::unique_ptr<lumet::VMMgr> mgr_;
   std::unique_ptr<Dialogs> dialogs_;
   std::unique_ptr<policytest::ManagedVM> vm_;
   cui::VM *cuiVm_ = nullptr;
   int done_ = 0, aborted_ = 0;
   bool cancelled_ = false;
   std::string abortText_, donePath_;
   static bool gtkReady_;
};

bool ManagedSteps::gtkReady_ = false;

const char kSetupPending[] = "metadata.firstRunSetupPending = \"1\"\n";

// Set-up with a password: a wrong one gives the engine's text and the same dialog back,
// emptied and usable; the right one ends the step, and the VM is set up for it.
TEST_F(ManagedSteps, SetupWithPasswordRetriesTheSameDialogEmptied)
{
   Open("setup", ClearPolicy("none", "password", kPkgPw, kSetupPending));
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   EXPECT_EQ(auth->GetType(), cui::DlgAuthenticate::TYPE_PASSWORD);
   EXPECT_NE(EntryOf(auth, "Password"), nullptr);
   EXPECT_EQ(EntryOf(auth, "User"), nullptr);

   EnterPassword(auth, kWrongPw);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   EXPECT_EQ(dialogs_->ErrorText(), "The package password you entered is incorrect.");
   EXPECT_EQ(dialogs_->Find<cui::DlgAuthenticate>(), auth) << "the same dialog";
   EXPECT_TRUE(auth->IsEnabled());
   EXPECT_EQ(EntryOf(auth, "Password")->get_text(), "");
   CloseError();
   EXPECT_EQ(done_ + aborted_, 0);

   EnterPassword(auth, kPkgPw);
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(done_, 1) << abortText_;
   EXPECT_EQ(aborted_, 0);
   EXPECT_EQ(donePath_, cuiVm_->GetVMPath());
   EXPECT_EQ(dialogs_->Find<cui::DlgAuthenticate>(), nullptr);
   auto lines = CommandLog();
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[0], "manageVM result 0");
   EXPECT_EQ(lines[1], "setupMVM action action/authenticate/runtimeAuth "
                       "action/authenticate/runtimeAuth/password result -54");
   EXPECT_EQ(lines[2], "setupMVM action action/authenticate/runtimeAuth "
                       "action/authenticate/runtimeAuth/password result 0");
   auto policy = policytest::ReadDict(vm_->policy, nullptr);
   EXPECT_EQ(policy.entries["metadata.currentAuthentication.auth"], "password");
   ExpectNoSecrets({kPkgPw, kWrongPw});
}

TEST_F(ManagedSteps, CancellingTheSetupDialogEndsTheStepAsCancelled)
{
   Open("cancel", ClearPolicy("none", "password", kPkgPw, kSetupPending));
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   Press(auth, 0);
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(aborted_, 1);
   EXPECT_TRUE(cancelled_);
   EXPECT_EQ(abortText_, "This Quv requires authentication before it may be used.");
   EXPECT_EQ(dialogs_->Count(), 0u);
   EXPECT_EQ(CommandLog().size(), 1u) << "only the step was asked for";
}

// No authentication: no dialog, one argument, and a failure goes straight to aborted.
TEST_F(ManagedSteps, SetupWithoutAuthenticationSendsOneArgument)
{
   Open("none", ClearPolicy("none", "none", "", kSetupPending));
   Start();
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(done_, 1) << abortText_;
   EXPECT_EQ(dialogs_->Count(), 0u);
   auto lines = CommandLog();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[1], "setupMVM action result 0");
}

TEST_F(ManagedSteps, SetupWithoutAuthenticationFailingReachesAbortedAtOnce)
{
   Open("nonefail", ClearPolicy("none", "none", "", kSetupPending),
        "standin.powerFail.setupMVM = \"-1 The set-up ran out of disk space.\"\n");
   Start();
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(aborted_, 1);
   EXPECT_FALSE(cancelled_);
   EXPECT_EQ(abortText_, "The set-up ran out of disk space.");
   EXPECT_EQ(dialogs_->Count(), 0u);
}

// The custom agreement of the policy follows the set-up, before the caller's done; a
// declined one ends the step as failed.
TEST_F(ManagedSteps, TheCustomAgreementFollowsTheSetup)
{
   int n = 0;
   for (const char *button : {"I _accept", "I _do not accept"}) {
      SCOPED_TRACE(button);
      Fresh();
      Open("eula" + std::to_string(n++),
           ClearPolicy("none", "none", "",
                       std::string(kSetupPending) +
                          "pkgSettings.customEULA.path = \"terms.txt\"\n"));
      ASSERT_TRUE(oracle::WriteFile(vm_->dir + "/Quv Resources/terms.txt",
                                    "Custom terms of the desk"));
      Start();
      lumet::EULADlg *d = nullptr;
      ASSERT_TRUE(LoopUntil(
         [&] { return Ended() || (d = shown::Window<lumet::EULADlg>()) != nullptr; }))
         << abortText_;
      ASSERT_NE(d, nullptr) << abortText_;
      EXPECT_EQ(done_ + aborted_, 0) << "done waits for the answer";
      ASSERT_NE(ButtonOf(d, button), nullptr);
      ButtonOf(d, button)->clicked();
      ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
      if (std::string(button) == "I _accept") {
         EXPECT_EQ(done_, 1) << abortText_;
      } else {
         EXPECT_EQ(aborted_, 1);
         EXPECT_FALSE(cancelled_);
         EXPECT_EQ(abortText_, "User rejected the custom EULA.");
      }
   }
}

// The agreement the user accepts is all of the file: one past a megabyte is in the dialog
// whole (its last line too). One that is not text, or far beyond any
// agreement's size, ends the step with one failure naming the file, and no dialog.
TEST_F(ManagedSteps, TheCustomAgreementIsShownWholeOrRefused)
{
   std::string big;
   for (int i = 0; big.size() < (3u << 19); i++) {
      big += "Clause " + std::to_string(i) + ": the desk's terms, word for word.\n";
   }
   big += "The last clause.";
   const struct {
      const char *what;
      std::string text;   // empty: a sparse file of 65 MB
      const char *error;  // null: read whole
   } rows[] = {
      {"one and a half megabytes", big, nullptr},
      {"not text", std::string("Terms \xff\xfe of the desk"), "' is not UTF-8 text."},
      {"65 MB", "", "' is larger than 64 MB and cannot be shown."},
   };
   int n = 0;
   for (const auto &row : rows) {
      SCOPED_TRACE(row.what);
      Fresh();
      Open("terms" + std::to_string(n++),
           ClearPolicy("none", "none", "",
                       std::string(kSetupPending) +
                          "pkgSettings.customEULA.path = \"terms.txt\"\n"));
      const std::string file = vm_->dir + "/Quv Resources/terms.txt";
      if (row.text.empty()) {
         ASSERT_EQ(0, system(("truncate -s 65M " + Q(file)).c_str()));
      } else {
         ASSERT_TRUE(oracle::WriteFile(file, row.text));
      }
      if (row.error == nullptr) {
         // Laying a megabyte out takes minutes under the sanitizers: the dialog's text is
         // read as soon as it is up, and the dialog then closed unanswered (the step
         // waits on, as for a dialog gone without an answer).
         Start();
         lumet::EULADlg *d = nullptr;
         gint64 end = g_get_monotonic_time() + 40 * G_USEC_PER_SEC;
         guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                    nullptr);
         while (!Ended() && (d = shown::Window<lumet::EULADlg>()) == nullptr &&
                g_get_monotonic_time() < end) {
            g_main_context_iteration(nullptr, TRUE);
         }
         g_source_remove(tick);
         ASSERT_NE(d, nullptr) << abortText_;
         Gtk::TextView *view = nullptr;
         std::vector<Gtk::Widget *> todo = {d};
         for (size_t i = 0; i < todo.size() && i < 100 && view == nullptr; i++) {
            view = dynamic_cast<Gtk::TextView *>(todo[i]);
            if (auto *c = dynamic_cast<Gtk::Container *>(todo[i])) {
               for (Gtk::Widget *w : c->get_children()) {
                  todo.push_back(w);
               }
            }
         }
         ASSERT_NE(view, nullptr);
         EXPECT_TRUE(view->get_buffer()->get_text().raw() == row.text)
            << view->get_buffer()->size() << " characters shown of " << row.text.size();
         delete d;
         EXPECT_EQ(done_ + aborted_, 0);
         continue;
      }
      Start();
      lumet::EULADlg *d = nullptr;
      ASSERT_TRUE(LoopUntil(
         [&] { return Ended() || (d = shown::Window<lumet::EULADlg>()) != nullptr; }))
         << abortText_;
      EXPECT_EQ(d, nullptr) << "no dialog for a refused agreement";
      EXPECT_EQ(done_, 0);
      EXPECT_EQ(aborted_, 1);
      EXPECT_FALSE(cancelled_);
      EXPECT_EQ(abortText_, "The custom end-user agreement '" + file + row.error);
   }
}

// Unlock: exactly the two keys; an empty password is sent as empty, and refused.
TEST_F(ManagedSteps, UnlockSendsExactlyTheTwoKeysAndAnEmptyPasswordAsEmpty)
{
   Open("unlock", ClearPolicy("password", "password", kPkgPw, ""));
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   Press(auth, 1);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   CloseError();
   EnterPassword(auth, kPkgPw);
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(done_, 1) << abortText_;
   auto lines = CommandLog();
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[1], "unlockMVM runtimeAuth runtimeAuth/password result -54");
   EXPECT_EQ(lines[2], "unlockMVM runtimeAuth runtimeAuth/password result 0");
   ExpectNoSecrets({kPkgPw});
}

// The update pairs: what the old kind and the new one lead to.
TEST_F(ManagedSteps, UpdatePairs)
{
   struct Case {
      const char *current, *policy;
      bool dialog;        // an authentication dialog with the old password
      bool refused;       // aborted(false) with oldActivationType, no dialog
   } cases[] = {
      {"password", "none", true, false},
      {"password", "password", true, false},
      {"password", "ad", false, true},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.current) + " to " + c.policy);
      Fresh();
      Open("update" + std::to_string(n++),
           ClearPolicy(c.current, c.policy, kPkgPw, "metadata.needsPolicyUpdate = \"1\"\n"));
      Start();
      if (c.refused) {
         ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
         EXPECT_EQ(aborted_, 1);
         EXPECT_FALSE(cancelled_);
         EXPECT_EQ(abortText_, "This Quv instance is no longer valid because the type of "
                               "authentication has changed.");
         EXPECT_EQ(dialogs_->Count(), 0u);
         continue;
      }
      auto *auth = WaitFor<cui::DlgAuthenticate>();
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(auth->GetType(), cui::DlgAuthenticate::TYPE_PASSWORD);
      EnterPassword(auth, kPkgPw);
      ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
      EXPECT_EQ(done_, 1) << abortText_;
      auto lines = CommandLog();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[1], "updateMVM oldRuntimeAuth oldRuntimeAuth/password result 0");
   }
}

// From no authentication to a password: a mismatch, a password the rules refuse, then
// one they accept.
TEST_F(ManagedSteps, UpdateToAPasswordChecksTheEntriesAndTheRules)
{
   Open("addpw", ClearPolicy("none", "password", "",
                             "metadata.needsPolicyUpdate = \"1\"\n"
                             "policySet.authentication.auth.password.passwordPolicy.complexity = "
                             "\"1\"\n"
                             "policySet.authentication.auth.password.passwordPolicy.minLength = "
                             "\"12\"\n"));
   Start();
   auto *act = WaitFor<cui::DlgActivate>();
   ASSERT_NE(act, nullptr);
   EXPECT_EQ(GtkOf(act).get_title(), "Policy Update");
   Type(act, "Password", kNewPw);
   Type(act, "Confirm", "something else");
   Press(act, 1);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   EXPECT_EQ(dialogs_->ErrorText(), "New password and confirmation entries do not match.");
   CloseError();
   EXPECT_EQ(EntryOf(act, "Password")->get_text(), "");
   EXPECT_EQ(EntryOf(act, "Confirm")->get_text(), "");

   Type(act, "Password", "short");
   Type(act, "Confirm", "short");
   Press(act, 1);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   EXPECT_NE(dialogs_->ErrorText().find("at least 12 characters long"), std::string::npos)
      << dialogs_->ErrorText();
   EXPECT_TRUE(act->IsEnabled());
   CloseError();
   EXPECT_EQ(CommandLog().size(), 1u) << "no command for a refused password";

   Type(act, "Password", kNewPw);
   Type(act, "Confirm", kNewPw);
   Press(act, 1);
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(done_, 1) << abortText_;
   auto lines = CommandLog();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[1], "updateMVM newRuntimeAuth newRuntimeAuth/password result 0");
   ExpectNoSecrets({kNewPw});
}

// The hot-fix step: Cancel ends it as cancelled and done never runs; the request is
// logged and ends the step as cancelled too.
TEST_F(ManagedSteps, HotfixStep)
{
   Open("hotfix", ClearPolicy("password", "password", kPkgPw, ""),
        "standin.mvmStep = \"requestHotfix unlock Your Quv is locked.\"\n");
   Start();
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   EXPECT_EQ(dialogs_->ErrorText(), "Your Quv is locked.");
   cui::Dlg *q = dialogs_->All().back();
   EXPECT_NE(ButtonOf(&GtkOf(q), "Request _Hot Fix"), nullptr);
   ASSERT_NE(ButtonOf(&GtkOf(q), "Cancel"), nullptr);
   ButtonOf(&GtkOf(q), "Cancel")->clicked();
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(aborted_, 1);
   EXPECT_TRUE(cancelled_);
   EXPECT_EQ(done_, 0);
}

TEST_F(ManagedSteps, HotfixRequestIsLogged)
{
   Open("hotfixreq", ClearPolicy("password", "password", kPkgPw, ""),
        "standin.mvmStep = \"requestHotfix unlock Your Quv is locked.\"\n");
   Start();
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   cui::Dlg *q = dialogs_->All().back();
   ASSERT_NE(ButtonOf(&GtkOf(q), "Request _Hot Fix"), nullptr);
   ButtonOf(&GtkOf(q), "Request _Hot Fix")->clicked();
   ASSERT_TRUE(LoopUntil([&] {
      return system(("grep -qF 'RequestHotfix: unlock requested for " +
                     cuiVm_->GetVMPath() + "' " + Q(logPath_)).c_str()) == 0;
   }));
   EXPECT_EQ(dialogs_->Count(), 0u);
   // The step ends with the request, as cancelled: the open does not wait for ever.
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(aborted_, 1);
   EXPECT_TRUE(cancelled_);
   EXPECT_EQ(done_, 0);
}

// A step this manager does not know goes to the base, which ends the open with a
// logged text; the same for known steps with fields that cannot be.
TEST_F(ManagedSteps, UnknownStepsAndBadFieldsEndInOneAbort)
{
   Open("unknown", ClearPolicy("password", "password", kPkgPw, ""),
        "standin.mvmStep = \"frobnicateMVM\"\n");
   Start();
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   standinvm::LoopUntil([] { return false; }, 1);   // nothing further may arrive
   EXPECT_EQ(aborted_, 1);
   EXPECT_EQ(done_, 0);
   EXPECT_FALSE(cancelled_);
   EXPECT_EQ(dialogs_->Count(), 0u);
   EXPECT_EQ(system(("grep -qF frobnicateMVM " + Q(logPath_)).c_str()), 0);
}

// A directory account: the last account the policy recorded is filled in; an empty
// user name is refused in the dialog, with no command sent and no entry changed.
TEST_F(ManagedSteps, DirectoryAccountIsPrefilledAndNeedsAUserName)
{
   Open("adsetup", ClearPolicy("none", "ad", "",
                               std::string(kSetupPending) +
                                  "metadata.lastADUser = \"jdoe\"\n"
                                  "metadata.lastADDomain = \"SALES\"\n"));
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   EXPECT_EQ(auth->GetType(), cui::DlgAuthenticate::TYPE_AD);
   ASSERT_NE(EntryOf(auth, "User"), nullptr);
   EXPECT_EQ(EntryOf(auth, "User")->get_text(), "jdoe");
   EXPECT_EQ(EntryOf(auth, "Domain")->get_text(), "SALES");

   Type(auth, "User", "");
   EnterPassword(auth, kPkgPw);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   EXPECT_EQ(dialogs_->ErrorText(), "Please specify a username.");
   EXPECT_TRUE(auth->IsEnabled());
   EXPECT_EQ(EntryOf(auth, "Password")->get_text(), kPkgPw) << "no entry is changed";
   EXPECT_EQ(EntryOf(auth, "Domain")->get_text(), "SALES");
   EXPECT_EQ(CommandLog().size(), 1u) << "no command was sent";
   EXPECT_EQ(done_ + aborted_, 0);
}

// A step command the VM cancels ends the step as cancelled; one that fails for another
// reason than a password ends it as failed with the command's own text. The dialog goes.
TEST_F(ManagedSteps, ACancelledOrFailedCommandEndsTheStep)
{
   struct Case {
      const char *vm, *fail, *text;
      bool cancelled;
   } cases[] = {
      {"cancelled", "-48 Operation cancelled", nullptr, true},
      {"failed", "-1 The unlock could not write the policy.",
       "The unlock could not write the policy.", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.vm);
      Fresh();
      abortText_.clear();
      cancelled_ = false;
      Open(c.vm, ClearPolicy("password", "password", kPkgPw, ""),
           std::string("standin.powerFail.unlockMVM = \"") + c.fail + "\"\n");
      Start();
      auto *auth = WaitFor<cui::DlgAuthenticate>();
      ASSERT_NE(auth, nullptr);
      EnterPassword(auth, kPkgPw);
      ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
      EXPECT_EQ(aborted_, 1);
      EXPECT_EQ(cancelled_, c.cancelled);
      if (c.text != nullptr) {
         EXPECT_EQ(abortText_, c.text);
      }
      EXPECT_EQ(done_, 0);
      EXPECT_EQ(dialogs_->Count(), 0u);
   }
}

// Cancel pressed while the dialog's command is held by the VM: the dialog stays as it
// is and nothing ends; the command's own ending decides.
TEST_F(ManagedSteps, CancelWhileTheCommandRunsIsIgnored)
{
   Open("held", ClearPolicy("password", "password", kPkgPw, ""),
        "standin.powerHold = \"unlockMVM\"\n");
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   EnterPassword(auth, kPkgPw);
   ASSERT_TRUE(LoopUntil([&] { return standin_->Ask("power held") == "ok 1"; }));
   EXPECT_FALSE(auth->IsEnabled());
   CloseWindow(auth);
   standinvm::LoopUntil([] { return false; }, 1);
   EXPECT_EQ(dialogs_->Find<cui::DlgAuthenticate>(), auth);
   EXPECT_EQ(done_ + aborted_, 0);
   EXPECT_EQ(standin_->Ask("power release"), "ok");
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(done_, 1) << abortText_;
}


// The dialogs of the policy update to a password and of the legacy upgrade: their Cancel
// ends the step as cancelled with the step's own reason, and nothing is sent.
TEST_F(ManagedSteps, CancellingTheUpdateOrUpgradeDialogEndsTheStepAsCancelled)
{
   const struct {
      const char *what, *current, *extra, *reason;
   } rows[] = {
      {"update to a password", "none", "metadata.needsPolicyUpdate = \"1\"\n",
       "This Quv must be updated with a password before it may be used."},
      {"legacy upgrade", "password",
       "metadata.needsUpgrade = \"1\"\n"
       "header.support.mvmtid = \"{11111111-2222-3333-4444-555555555555}\"\n",
       "This Quv requires authentication before it may be used."},
   };
   int n = 0;
   for (const auto &r : rows) {
      SCOPED_TRACE(r.what);
      Fresh();
      Open("cancel" + std::to_string(n++),
           ClearPolicy(r.current, "password", r.current == std::string("none") ? "" : kPkgPw,
                       r.extra));
      Start();
      cui::Dlg *d = nullptr;
      ASSERT_TRUE(LoopUntil([&] {
         d = dialogs_->Find<cui::DlgActivate>();
         if (d == nullptr) {
            d = dialogs_->Find<cui::DlgAuthenticate>();
         }
         return d != nullptr || Ended();
      })) << abortText_;
      ASSERT_NE(d, nullptr) << abortText_;
      Press(d, 0);
      ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
      EXPECT_EQ(aborted_, 1);
      EXPECT_TRUE(cancelled_);
      EXPECT_EQ(abortText_, r.reason);
      EXPECT_EQ(done_, 0);
      EXPECT_EQ(dialogs_->Count(), 0u);
      EXPECT_EQ(CommandLog().size(), 1u) << "only the step was asked for";
   }
}

// A VM of the first format with no undo point: its current password alone takes it
// over, and no first-time password is asked; the upgrade's dialog goes and the step
// ends done.
TEST_F(ManagedSteps, TheLegacyUpgradeWithTheCurrentPasswordAlone)
{
   const std::string legacy = LegacyConfig("legacyonly");
   std::string policy;
   ASSERT_NO_FATAL_FAILURE(LegacyUpgradePolicy(&policy));
   OpenWith("legacyonly", policy, legacy, nullptr, false);
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   EnterPassword(auth, kPkgPw);
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }))
      << dialogs_->ErrorText() << "\n" << CommandText();
   EXPECT_EQ(done_, 1) << abortText_;
   EXPECT_EQ(dialogs_->Count(), 0u) << "the dialog is deleted";
   auto lines = CommandLog();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[1], "setupMVM upgrade action action/legacyAuthenticate/authType "
                       "action/legacyAuthenticate/authType/password/currentPassword result 0");
   EXPECT_EQ(policytest::ReadDict(vm_->policy, vm_->ring).entries["metadata.needsUpgrade"], "0");
   ExpectNoSecrets({kPkgPw});
}

// A directory account is filled in only when the policy knows both its last user and
// its last domain.
TEST_F(ManagedSteps, ADirectoryAccountIsPrefilledOnlyWithBothUserAndDomain)
{
   Open("adhalf", ClearPolicy("none", "ad", "",
                              std::string(kSetupPending) + "metadata.lastADUser = \"jdoe\"\n"));
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   ASSERT_EQ(auth->GetType(), cui::DlgAuthenticate::TYPE_AD);
   ASSERT_NE(EntryOf(auth, "User"), nullptr);
   EXPECT_EQ(EntryOf(auth, "User")->get_text(), "");
   EXPECT_EQ(EntryOf(auth, "Domain")->get_text(), "");
}

// A VM managed by a server (mgmtserver.py on loopback), which hands out the instance's
// key for the right credentials: the server's answers decide the password steps.
class ServerSteps : public ManagedSteps {
protected:
   void SetUp() override
   {
      ManagedSteps::SetUp();
      if (IsSkipped()) {
         return;
      }
      const CryptoCipher *cipher = nullptr;
      ASSERT_EQ(0, CryptoCipher_FromString("AES-128", &cipher));
      ASSERT_EQ(0, CryptoKey_Generate(cipher, &key_));
      char *text = nullptr;
      size_t len = 0;
      ASSERT_EQ(0, CryptoKey_Export(key_, nullptr, &text, &len));
      keyText_.assign(text, len);
      Crypto_Free(text, len);
   }
   void TearDown() override
   {
      peer_.reset();
      CryptoKey_Free(key_);
      key_ = nullptr;
      ManagedSteps::TearDown();
   }

   static std::string Json(const std::string &s)
   {
      std::string out = "\"";
      for (char c : s) {
         out += c == '"' || c == '\\' ? std::string("\\") + c : c == '\n' ? "\\n" : std::string(1, c);
      }
      return out + "\"";
   }

   // The server knows inst-1 with that password and the instance key; directory
   // accounts in extra JSON members.
   void OpenServerVM(const std::string &name, const char *auth, const std::string &password,
                     const std::string &extra = "", int instanceState = 0,
                     const std::string &policyExtra = "", const std::string &serverPolicy = "")
   {
      std::string seed =
         R"({"instances": {"inst-1": {"uuid": "inst-1", "package_uuid": "pkg-1", "state": )" +
         std::to_string(instanceState) + R"(}},
         "policies": {"pkg-1": [)" + Json("updateFrequency = \"30\"\n" + serverPolicy) +
         R"(, "", {"authType": )" +
         std::string(std::string(auth) == "ad" ? "1" : "2") + R"(, "sessionLifetime": 0}]},
         "instance_passwords": {"inst-1": )" + Json(password) + R"(},
         "instance_keys": {"inst-1": )" + Json(keyText_) + "}" + extra + "}";
      peer_ = std::make_unique<mgmtpeer::Peer>(dir_, "", "", seed);
      ASSERT_GT(peer_->Port(), 0);
      std::string policy = std::string("header.support.version = \"4\"\n"
                                       "header.policyServer.useServer = \"1\"\n"
                                       "header.policyServer.hostname = \"127.0.0.1\"\n"
                                       "header.policyServer.port = \"") +
                           std::to_string(peer_->Port()) + "\"\n"
                           "header.policyServer.secure = \"0\"\n"
                           "metadata.packageid = \"pkg-1\"\n"
                           "metadata.instanceid = \"inst-1\"\n"
                           "pkgSettings.pkgCrypto = \"clear\"\n"
                           "pkgSettings.runtimeCrypto = \"clear\"\n"
                           "policySet.signatureChecking = \"none\"\n"
                           "policySet.authentication.auth = \"" + auth + "\"\n"
                           "metadata.currentAuthentication.auth = \"" + auth + "\"\n"
                           "metadata.needsRuntimeCryptoSetup = \"0\"\n"
                           "policySet.updateFrequency = \"30\"\n" + policyExtra;
      // The configuration stays in the clear: the stand-in reads it when it starts.
      Open(name, policy);
   }

   // Makes the server answer the method with that status from now on ("" : as itself).
   void Answer(const std::string &method, int status)
   {
      ASSERT_TRUE(mgmtpeer::WriteFile(dir_ + "/peer-control.json",
                                      method.empty() ? "{}"
                                                     : "{\"" + method + "\": {\"status\": " +
                                                          std::to_string(status) + "}}"));
   }

   std::string ServerLog() { return oracle::Shell("cat " + Q(dir_ + "/peer-calls.log")); }

   std::unique_ptr<mgmtpeer::Peer> peer_;
   CryptoKey *key_ = nullptr;
   std::string keyText_;
};

const char kServerPw[] = "S3rver-secret-pw";
const char kChangedPw[] = "Ch4nged-secret-pw";

// The server wants a new password: its text, then the change dialog; a mismatch empties
// the new entries; the change goes to the server and the step dialog gets the new
// password.
TEST_F(ServerSteps, ThePasswordChangeTheServerAsksFor)
{
   OpenServerVM("change", "password", kServerPw);
   Answer("InstanceGetKey", 14);
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   EnterPassword(auth, kServerPw);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty() || Ended(); }))
      << CommandLog().size() << " commands; the server saw:\n" << ServerLog();
   ASSERT_FALSE(Ended()) << abortText_;
   EXPECT_EQ(dialogs_->ErrorText(),
             "You must change your password before using this Quv instance.");
   EXPECT_EQ(dialogs_->Find<cui::DlgChangePassword>(), nullptr)
      << "the change waits for the error to close";
   Answer("", 0);
   CloseError();
   auto *cp = WaitFor<cui::DlgChangePassword>();
   ASSERT_NE(cp, nullptr);
   EXPECT_EQ(dialogs_->Find<cui::DlgAuthenticate>(), auth) << "the step dialog stays";

   Type(cp, "Old", kServerPw);
   Type(cp, "New", kChangedPw);
   Type(cp, "Confirm", "not the same");
   Press(cp, 1);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   EXPECT_EQ(dialogs_->ErrorText(), "New password and confirmation do not match.");
   CloseError();
   EXPECT_EQ(EntryOf(cp, "New")->get_text(), "");
   EXPECT_EQ(EntryOf(cp, "Confirm")->get_text(), "");
   EXPECT_EQ(EntryOf(cp, "Old")->get_text(), kServerPw);

   Type(cp, "New", kChangedPw);
   Type(cp, "Confirm", kChangedPw);
   Press(cp, 1);
   ASSERT_TRUE(LoopUntil([&] { return dialogs_->Find<cui::DlgChangePassword>() == nullptr; }))
      << "error: " << dialogs_->ErrorText() << "; commands:\n"
      << CommandText() << "server:\n"
      << ServerLog();
   EXPECT_EQ(EntryOf(auth, "Password")->get_text(), kChangedPw);
   EXPECT_TRUE(auth->IsEnabled()) << "the step dialog takes input again after the change";
   EXPECT_NE(ServerLog().find("InstanceChangePassword"), std::string::npos);
   EXPECT_EQ(done_ + aborted_, 0) << "the change hands the password over and nothing else";
   auto lines = CommandLog();
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[1], "unlockMVM runtimeAuth runtimeAuth/password result -54");
   EXPECT_EQ(lines[2], "changePwd ad username domain oldPwd newPwd result 0");

   // The server now knows the new password only: the old one is refused, the new one
   // opens the VM.
   EnterPassword(auth, kServerPw);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty() || Ended(); }));
   ASSERT_FALSE(Ended()) << abortText_;
   EXPECT_EQ(dialogs_->ErrorText(), "The password that you entered is invalid.");
   EXPECT_EQ(dialogs_->Find<cui::DlgChangePassword>(), nullptr) << "no second change";
   CloseError();
   ASSERT_TRUE(LoopUntil([&] { return auth->IsEnabled(); }));
   EXPECT_EQ(EntryOf(auth, "Password")->get_text(), "");
   EnterPassword(auth, kChangedPw);
   ASSERT_TRUE(LoopUntil([&] { return Ended(); })) << dialogs_->ErrorText();
   EXPECT_EQ(done_, 1) << abortText_;
   lines = CommandLog();
   ASSERT_EQ(lines.size(), 5u);
   EXPECT_EQ(lines[3], "unlockMVM runtimeAuth runtimeAuth/password result -54");
   EXPECT_EQ(lines[4], "unlockMVM runtimeAuth runtimeAuth/password result 0");
   ExpectNoSecrets({kServerPw, kChangedPw});
}

// A failed change shows its text, and the change dialog is usable again at once.
TEST_F(ServerSteps, AFailedChangeLeavesTheDialogUsable)
{
   OpenServerVM("changefail", "password", kServerPw);
   Answer("InstanceGetKey", 14);
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   EnterPassword(auth, kServerPw);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   Answer("InstanceChangePassword", 10);
   CloseError();
   auto *cp = WaitFor<cui::DlgChangePassword>();
   ASSERT_NE(cp, nullptr);
   Type(cp, "Old", kServerPw);
   Type(cp, "New", kChangedPw);
   Type(cp, "Confirm", kChangedPw);
   Press(cp, 1);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   EXPECT_EQ(dialogs_->ErrorText().rfind("Failed to change the password: ", 0), 0u)
      << dialogs_->ErrorText();
   EXPECT_TRUE(cp->IsEnabled()) << "usable while the error shows";
   EXPECT_EQ(done_ + aborted_, 0);
}

// A new password the policy's rules refuse: the rule's text, the change dialog stays
// with no command sent. Cancel then ends the change, the step dialog with it, as
// cancelled.
TEST_F(ServerSteps, ARefusedNewPasswordKeepsTheChangeDialogAndCancelEndsTheStep)
{
   // The rules are the server's policy, which the VM takes over from it.
   OpenServerVM("changerules", "password", kServerPw, "", 0, "",
                "authentication.auth.password.passwordPolicy.complexity = \"1\"\n"
                "authentication.auth.password.passwordPolicy.minLength = \"12\"\n");
   Answer("InstanceGetKey", 14);
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   EnterPassword(auth, kServerPw);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty() || Ended(); }));
   ASSERT_FALSE(Ended()) << abortText_;
   Answer("", 0);
   CloseError();
   auto *cp = WaitFor<cui::DlgChangePassword>();
   ASSERT_NE(cp, nullptr);
   Type(cp, "Old", kServerPw);
   Type(cp, "New", "short");
   Type(cp, "Confirm", "short");
   Press(cp, 1);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }))
      << "commands:\n" << CommandText()
      << "server:\n" << ServerLog();
   EXPECT_NE(dialogs_->ErrorText().find("at least 12 characters long"), std::string::npos)
      << dialogs_->ErrorText();
   EXPECT_EQ(dialogs_->Find<cui::DlgChangePassword>(), cp);
   EXPECT_TRUE(cp->IsEnabled());
   CloseError();
   EXPECT_EQ(CommandLog().size(), 2u) << "no change for a refused password";
   EXPECT_EQ(ServerLog().find("InstanceChangePassword"), std::string::npos);

   Press(cp, 0);
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(aborted_, 1);
   EXPECT_TRUE(cancelled_);
   EXPECT_EQ(done_, 0);
   EXPECT_EQ(dialogs_->Count(), 0u) << "the step dialog goes with the change";
}

// A directory account's change goes to the directory through the server with the
// account of the step dialog, and the policy's password rules are not the directory's.
TEST_F(ServerSteps, ADirectoryAccountChangesItsPasswordThroughTheServer)
{
   OpenServerVM("adchange", "ad", kServerPw,
                R"(, "ldap_accounts": {"alice": {"pwd": "a1-Dir-secret", "domain": "corp"}})");
   Answer("InstanceGetKey", 15);
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   ASSERT_EQ(auth->GetType(), cui::DlgAuthenticate::TYPE_AD);
   Type(auth, "User", "alice");
   Type(auth, "Password", "a1-Dir-secret");
   Type(auth, "Domain", "corp");
   Press(auth, 1);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty() || Ended(); }));
   ASSERT_FALSE(Ended()) << abortText_;
   Answer("", 0);
   CloseError();
   auto *cp = WaitFor<cui::DlgChangePassword>();
   ASSERT_NE(cp, nullptr);
   Type(cp, "Old", "a1-Dir-secret");
   Type(cp, "New", "b2");
   Type(cp, "Confirm", "b2");
   Press(cp, 1);
   ASSERT_TRUE(LoopUntil([&] { return dialogs_->Find<cui::DlgChangePassword>() == nullptr; }))
      << dialogs_->ErrorText();
   EXPECT_NE(ServerLog().find("LdapUserChangePassword"), std::string::npos) << ServerLog();
   EXPECT_EQ(EntryOf(auth, "Password")->get_text(), "b2");
   auto lines = CommandLog();
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[1], "unlockMVM runtimeAuth runtimeAuth/ad/username runtimeAuth/ad/domain "
                       "runtimeAuth/ad/password result -54");
   EXPECT_EQ(lines[2], "changePwd ad username domain oldPwd newPwd result 0");
   ExpectNoSecrets({"a1-Dir-secret"});
}

// A directory account's set-up: the server checks the account; a wrong password gives
// the engine's text and the same dialog with the password emptied, the right one ends
// the step.
TEST_F(ServerSteps, ADirectoryAccountSetsTheVMUp)
{
   OpenServerVM("adsetup", "ad", kServerPw,
                R"(, "ldap_accounts": {"alice": {"pwd": "a1-Dir-secret", "domain": "corp"}})", 0,
                kSetupPending);
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   ASSERT_EQ(auth->GetType(), cui::DlgAuthenticate::TYPE_AD);
   Type(auth, "User", "alice");
   Type(auth, "Password", kWrongPw);
   Type(auth, "Domain", "corp");
   Press(auth, 1);
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty() || Ended(); }));
   ASSERT_FALSE(Ended()) << abortText_;
   EXPECT_NE(dialogs_->ErrorText(), "");
   CloseError();
   ASSERT_TRUE(LoopUntil([&] { return auth->IsEnabled(); }));
   EXPECT_EQ(dialogs_->Find<cui::DlgAuthenticate>(), auth) << "the same dialog";
   EXPECT_EQ(EntryOf(auth, "Password")->get_text(), "");
   EXPECT_EQ(EntryOf(auth, "User")->get_text(), "alice");

   EnterPassword(auth, "a1-Dir-secret");
   ASSERT_TRUE(LoopUntil([&] { return Ended(); })) << dialogs_->ErrorText();
   EXPECT_EQ(done_, 1) << abortText_;
   EXPECT_EQ(dialogs_->Count(), 0u);
   auto lines = CommandLog();
   ASSERT_EQ(lines.size(), 3u);
   const char kSent[] = "setupMVM action action/authenticate/runtimeAuth "
                        "action/authenticate/runtimeAuth/ad/username "
                        "action/authenticate/runtimeAuth/ad/domain "
                        "action/authenticate/runtimeAuth/ad/password result ";
   EXPECT_EQ(lines[1], kSent + std::string("-54"));
   EXPECT_EQ(lines[2], kSent + std::string("0"));
   EXPECT_NE(ServerLog().find("alice"), std::string::npos) << ServerLog();
   ExpectNoSecrets({kWrongPw, "a1-Dir-secret"});
}

// The server allows a password reset: a rejected password offers the hot fix; "Reenter
// _Password" gives the dialog back with the wrong password still in it, "Request _Hot
// Fix" logs the request and ends the dialog and the step.
TEST_F(ServerSteps, ARejectedPasswordOffersTheResetHotfix)
{
   for (const char *choice : {"Reenter _Password", "Request _Hot Fix"}) {
      SCOPED_TRACE(choice);
      Fresh();
      // The server's instance record allows a password reset.
      OpenServerVM(std::string("reset") + (choice[2] == 'e' ? "1" : "2"), "password", kServerPw,
                   "", 1 << 16);
      Start();
      auto *auth = WaitFor<cui::DlgAuthenticate>();
      ASSERT_NE(auth, nullptr);
      EnterPassword(auth, kWrongPw);
      ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty() || Ended(); }));
      ASSERT_FALSE(Ended()) << abortText_;
      std::string text = dialogs_->ErrorText();
      EXPECT_NE(text.find("Do you want to request a hot fix or reenter your password?"),
                std::string::npos)
         << text;
      cui::Dlg *q = dialogs_->All().back();
      ASSERT_NE(ButtonOf(&GtkOf(q), choice), nullptr);
      ButtonOf(&GtkOf(q), choice)->clicked();
      if (std::string(choice) == "Reenter _Password") {
         ASSERT_TRUE(LoopUntil([&] { return dialogs_->Count() == 1; }));
         EXPECT_EQ(dialogs_->Find<cui::DlgAuthenticate>(), auth);
         EXPECT_EQ(EntryOf(auth, "Password")->get_text(), kWrongPw) << "kept for correction";
         EXPECT_TRUE(auth->IsEnabled());
      } else {
         ASSERT_TRUE(LoopUntil([&] { return dialogs_->Count() == 0; }));
         EXPECT_EQ(system(("grep -qF 'RequestHotfix: passwordReset requested for " +
                           cuiVm_->GetVMPath() + "' " + Q(logPath_)).c_str()), 0);
         ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
         EXPECT_EQ(aborted_, 1);
         EXPECT_TRUE(cancelled_);
         continue;
      }
      EXPECT_EQ(done_ + aborted_, 0);
   }
}

// A VM of the first format whose undo point's configuration is sealed under the
// first-time password: the upgrade with the current password is refused for it, the
// first-time password is asked with its explanation, and a wrong one gives the dialog
// back only once its error has closed.
TEST_F(ManagedSteps, TheFirstTimePasswordOfALegacyVM)
{
   Open("legacy", ClearPolicy("password", "password", "",
                              "metadata.needsUpgrade = \"1\"\n"
                              "header.support.mvmtid = \"{11111111-2222-3333-4444-555555555555}\"\n"));
   KeySafeUserRing *first = nullptr;
   ASSERT_EQ(0, PolicyLegacyGetPassphraseRing("F1rst-time-secret", nullptr, &first));
   ASSERT_TRUE(policytest::WriteDict(vm_->dir + "/legacy.kyrn.sav",
                                     "config.version = \"6\"\nbackup = \"1\"\n", first));
   KeySafeUserRing_Destroy(first);
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   EnterPassword(auth, kPkgPw);
   // The step dialog goes; the first-time password's dialog and its explanation come.
   ASSERT_TRUE(LoopUntil([&] {
      return dialogs_->Find<cui::DlgAuthenticate>() != auth &&
             dialogs_->Find<cui::DlgAuthenticate>() != nullptr && !dialogs_->ErrorText().empty();
   })) << dialogs_->ErrorText() << " " << abortText_ << "\n"
       << CommandText();
   EXPECT_EQ(dialogs_->ErrorText(),
             "You need to enter the first time password for this Quv instance.");
   auto *ftp = dialogs_->Find<cui::DlgAuthenticate>();
   auto lines = CommandLog();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[1], "setupMVM upgrade action action/legacyAuthenticate/authType "
                       "action/legacyAuthenticate/authType/password/currentPassword result -54");
   CloseError();

   EnterPassword(ftp, "not-the-first");
   ASSERT_TRUE(LoopUntil([&] { return !dialogs_->ErrorText().empty(); }));
   EXPECT_FALSE(ftp->IsEnabled()) << "re-enabled only once the error closes";
   CloseError();
   ASSERT_TRUE(LoopUntil([&] { return ftp->IsEnabled(); }));
   EXPECT_EQ(EntryOf(ftp, "Password")->get_text(), "not-the-first") << "entries kept";
   lines = CommandLog();
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[2], "setupMVM upgrade action action/legacyAuthenticate/authType "
                       "action/legacyAuthenticate/authType/password/currentPassword "
                       "action/legacyAuthenticate/authType/password/firstTimePassword result -54");
   EXPECT_EQ(done_ + aborted_, 0);

   // The refused try had the VM keep its current password for the next one.
   EXPECT_EQ(standin_->Ask("mks get mvm/policyEffect/legacyPassword"),
             std::string("ok ") + kPkgPw);

   // Cancelled: the step ends so, and the VM's current password is gone from both trees.
   Press(ftp, 0);
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(aborted_, 1);
   EXPECT_TRUE(cancelled_);
   EXPECT_TRUE(LoopUntil([&] {
      return standin_->Ask("mks get mvm/policyEffect/legacyPassword") == "ok <unset>";
   })) << "the VM process still holds the current password";
   ExpectNoSecrets({kPkgPw, "not-the-first"});
}

// The same kind of VM of the first format, its upgrade due, taken over with the right
// first-time password: the step ends done and the VM is upgraded. On the next open the
// current password opens it and the first-time one is refused like any wrong password:
// the first-time password is not asked again.
TEST_F(ManagedSteps, TheFirstTimePasswordTakesOverALegacyVM)
{
   const char kFirst[] = "F1rst-time-secret";
   KeySafeUserRing *first = nullptr;
   ASSERT_EQ(0, PolicyLegacyGetPassphraseRing(kFirst, nullptr, &first));
   const std::string legacy = LegacyConfig("legacy");
   // The upgrade's migration is due as well.
   std::string policy;
   ASSERT_NO_FATAL_FAILURE(LegacyUpgradePolicy(&policy));
   OpenWith("legacy", policy, legacy, [&] {
               ASSERT_TRUE(policytest::WriteDict(vm_->dir + "/legacy.kyrn.sav",
                                                 legacy + "backup = \"1\"\n", first));
               KeySafeUserRing_Destroy(first);
            },
            false);
   Start();
   auto *auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   EnterPassword(auth, kPkgPw);
   ASSERT_TRUE(LoopUntil([&] {
      return dialogs_->Find<cui::DlgAuthenticate>() != auth &&
             dialogs_->Find<cui::DlgAuthenticate>() != nullptr && !dialogs_->ErrorText().empty();
   })) << dialogs_->ErrorText() << " " << abortText_;
   auto *ftp = dialogs_->Find<cui::DlgAuthenticate>();
   CloseError();
   EnterPassword(ftp, kFirst);
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }))
      << dialogs_->ErrorText() << "\n" << CommandText();
   EXPECT_EQ(done_, 1) << abortText_ << "\n"
                       << CommandText();
   EXPECT_EQ(dialogs_->Count(), 0u) << "the dialog is deleted";
   auto lines = CommandLog();
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_EQ(lines[2], "setupMVM upgrade action action/legacyAuthenticate/authType "
                       "action/legacyAuthenticate/authType/password/currentPassword "
                       "action/legacyAuthenticate/authType/password/firstTimePassword result 0");
   auto written = policytest::ReadDict(vm_->policy, vm_->ring);
   EXPECT_EQ(written.entries["metadata.needsUpgrade"], "0");
   EXPECT_EQ(written.entries["metadata.needsRuntimeCryptoSetup"], "0");
   EXPECT_EQ(cui::policy::PolicyState(*ctx_, cuiVm_->GetVMPath()).NeedsFirstTimePassword(),
             false);

   // The next open: an unlock; the first-time password is refused with the engine's
   // text and the same dialog comes back emptied, the current one opens the VM.
   done_ = aborted_ = 0;
   Start();
   auth = WaitFor<cui::DlgAuthenticate>();
   ASSERT_NE(auth, nullptr);
   EnterPassword(auth, kFirst);
   ASSERT_TRUE(LoopUntil([&] { return Ended() || !dialogs_->ErrorText().empty(); }));
   EXPECT_EQ(dialogs_->ErrorText(), "The password that you entered is invalid.");
   EXPECT_EQ(dialogs_->Find<cui::DlgAuthenticate>(), auth) << "no first-time password asked";
   EXPECT_EQ(done_ + aborted_, 0);
   CloseError();
   ASSERT_TRUE(LoopUntil([&] { return auth->IsEnabled(); }));
   EXPECT_EQ(EntryOf(auth, "Password")->get_text(), "");
   EnterPassword(auth, kPkgPw);
   ASSERT_TRUE(LoopUntil([&] { return Ended(); }));
   EXPECT_EQ(done_, 1) << abortText_;
   lines = CommandLog();
   ASSERT_EQ(lines.size(), 6u);
   EXPECT_EQ(lines[4], "unlockMVM runtimeAuth runtimeAuth/password result -54");
   EXPECT_EQ(lines[5], "unlockMVM runtimeAuth runtimeAuth/password result 0");
   ExpectNoSecrets({kPkgPw, kFirst});
}

// The decision alone: the table of steps and kinds.
TEST(ManagedStepDecision, Table)
{
   using lumet::common::mvm::Decide;
   using lumet::common::mvm::Handler;
   using lumet::common::mvm::StepFields;
   struct Row {
      StepFields f;
      Handler want;
   } rows[] = {
      {{"setupMVM", "/vm/#1/", "authenticate", "password"}, Handler::SETUP_PASSWORD},
      {{"setupMVM", "/vm/#1/", "authenticate", "ad"}, Handler::SETUP_AD},
      {{"setupMVM", "/vm/#1/", "authenticate", "none"}, Handler::SETUP_NONE},
      {{"setupMVM", "/vm/#1/", "authenticate", "script"}, Handler::BAD_FIELDS},
      {{"setupMVM", "/vm/#1/", "legacyUnlock"}, Handler::SETUP_LEGACY},
      {{"setupMVM", "/vm/#1/", "reinstall"}, Handler::BAD_FIELDS},
      {{"setupMVM", "", "authenticate", "password"}, Handler::BAD_FIELDS},
      {{"unlockMVM", "/vm/#1/", "", "", "password"}, Handler::UNLOCK_PASSWORD},
      {{"unlockMVM", "/vm/#1/", "", "", "ad"}, Handler::UNLOCK_AD},
      {{"unlockMVM", "/vm/#1/", "", "", "none"}, Handler::BAD_FIELDS},
      {{"updateMVM", "/vm/#1/", "", "", "", "password", "none"}, Handler::UPDATE_AUTH_PASSWORD},
      {{"updateMVM", "/vm/#1/", "", "", "", "password", "password"},
       Handler::UPDATE_AUTH_PASSWORD},
      {{"updateMVM", "/vm/#1/", "", "", "", "ad", "ad"}, Handler::UPDATE_AUTH_AD},
      {{"updateMVM", "/vm/#1/", "", "", "", "ad", "none"}, Handler::UPDATE_AUTH_AD},
      {{"updateMVM", "/vm/#1/", "", "", "", "none", "password"}, Handler::UPDATE_NEW_PASSWORD},
      {{"updateMVM", "/vm/#1/", "", "", "", "none", "none"}, Handler::UPDATE_NONE},
      {{"updateMVM", "/vm/#1/", "", "", "", "password", "ad"}, Handler::UPDATE_REFUSED},
      {{"updateMVM", "/vm/#1/", "", "", "", "none", "ad"}, Handler::UPDATE_REFUSED},
      {{"updateMVM", "/vm/#1/", "", "", "", "ad", "password"}, Handler::UPDATE_REFUSED},
      {{"updateMVM", "/vm/#1/", "", "", "", "", "password"}, Handler::BAD_FIELDS},
      {{"requestHotfix", "/vm/#1/", "", "", "", "", "", "passwordReset"}, Handler::HOTFIX},
      {{"requestHotfix", "/vm/#1/"}, Handler::BAD_FIELDS},
      {{"none", "/vm/#1/"}, Handler::BASE},
      {{"", ""}, Handler::BASE},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.f.nextStep + " " + r.f.setupKind + r.f.setupAuth + r.f.unlockAuth +
                   r.f.oldAuth + ">" + r.f.newAuth);
      auto d = Decide(r.f);
      EXPECT_EQ(static_cast<int>(d.handler), static_cast<int>(r.want));
      EXPECT_EQ(d.handler == Handler::BAD_FIELDS, !d.why.empty());
   }
}

} // namespace
