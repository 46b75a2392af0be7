// The VM manager's roaming steps on real roaming VMs: masters and shadows as the snapshot
// checks make them, a session of host "hostB" left by the stand-in VM process run in its
// own UTS namespace, the VM opened through the stand-in over a socket pair, and the
// questions shown as GTK dialogs on a private Xvfb and answered with xdotool clicks.
// Checked: the open's codes for the roaming states (-61, -62, -63), the questions' texts
// and what their answers do to the master and the cache, the retry once the question has
// gone, StartVM's decision table, and the close question's two endings.
#include <gtest/gtest.h>

#include <gtkmm/messagedialog.h>
#include <gtkmm/radiobutton.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "cuiDlgCloseRoamingVM.h"
#include "cuiPolicyState.h"
#include "luiDlg.h"
#include "policyTestUtil.h"
#include "roamingDialogFixture.h"
#include "roamingFixture.h"
#include "standinVMFixture.h"
#include "vm.h"
#include "vmMgr.h"
#include "widgetTestUtil.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

using standinvm::Click;
using standinvm::LoopUntil;
using standinvm::Q;

using widgettest::FindButton;

// The GTK dialog manager as the GUI's window has it, with its dialogs in view.
class Dialogs : public lui::DlgMgr {
public:
   ~Dialogs() override { DeleteAllDlgs(); }
   size_t Count() const { return GetDlgs().size(); }
   // The newest dialog's GTK form, or null.
   Gtk::Dialog *Newest() const
   {
      if (GetDlgs().empty()) {
         return nullptr;
      }
      auto *d = dynamic_cast<lui::Dlg *>(GetDlgs().back());
      return d != nullptr ? &d->GetDialog() : nullptr;
   }
   // Whether the newest dialog is on the screen.
   bool NewestShown() const { return Newest() != nullptr && Newest()->is_mapped(); }
   std::string NewestText() const
   {
      auto *m = dynamic_cast<Gtk::MessageDialog *>(Newest());
      return m != nullptr ? std::string(m->property_text().get_value()) : std::string();
   }
   std::vector<std::string> NewestButtons() const
   {
      std::vector<std::string> labels;
      // In the order of their answers (the action area packs them from the end).
      if (Gtk::Dialog *d = Newest()) {
         for (int i = 0; i < 8; i++) {
            if (auto *b = dynamic_cast<Gtk::Button *>(d->get_widget_for_response(i))) {
               labels.push_back(b->get_label());
            }
         }
      }
      return labels;
   }
};

class VMMgrRoaming : public roamdlg::RoamingDialogTest {
protected:
   void SetUp() override
   {
      roamdlg::RoamingDialogTest::SetUp();
      if (IsSkipped() || HasFatalFailure()) {
         return;
      }
      mgr_ = std::make_unique<lumet::VMMgr>(*ctx_);
      dlgs_ = std::make_unique<Dialogs>();
   }

   void TearDown() override
   {
      dlgs_.reset();
      CloseVM();
      mgr_.reset();
      roamdlg::RoamingDialogTest::TearDown();
   }

   // Opens cfg on a new stand-in: the VM, or null with the open's error kept.
   lumet::VM *OpenVM(const std::string &cfg)
   {
      CloseVM();
      StopStandin();
      error_.reset();
      int sp[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
      standin_ = std::make_unique<KyrnStandin>(cfg, sp[1]);
      close(sp[1]);
      EXPECT_EQ(standin_->Line(), "ready");
      EXPECT_EQ(standin_->Ask("mks-serve 3"), "ok");
      bool ended = false;
      mgr_->OpenVMOnConnection(
         sp[0], cfg,
         [&](cui::VM *v, bool) {
            vm_ = dynamic_cast<lumet::VM *>(v);
            ended = true;
         },
         [&](bool, const cui::Error &e) {
            auto *v = dynamic_cast<const vmdb::Error *>(&e);
            error_ = std::make_unique<vmdb::Error>(v != nullptr ? v->RetCode() : 0, e.what());
            ended = true;
         });
      EXPECT_TRUE(LoopUntil([&] { return ended; }));
      if (vm_ != nullptr) {
         vm_->dlgMgr = dlgs_.get();
      }
      return vm_;
   }

   int OpenCode(const std::string &cfg)
   {
      return OpenVM(cfg) != nullptr ? 0 : error_ ? error_->RetCode() : 1;
   }

   void CloseVM()
   {
      if (vm_ != nullptr && mgr_) {
         bool closed = false;
         mgr_->CloseVM(vm_, [&] { closed = true; }, cui::AbortSlot());
         LoopUntil([&] { return closed; }, 10);
         vm_ = nullptr;
      }
   }

   void StopStandin()
   {
      if (standin_) {
         standin_->Ask("quit");
         standin_->Wait();
         standin_.reset();
      }
   }

   // A running session of "hostB" on the master, left by the stand-in VM process in a
   // UTS namespace of its own with a cache of its own; false when the machine refuses
   // the namespace.
   bool HostBSession()
   {
      std::string home = P("homeB");
      mkdir(home.c_str(), 0700);
      KyrnStandin b(MCfg(),
                    {"unshare", "-r", "-u", "sh", "-c", "hostname hostB && exec \"$0\" \"$1\"",
                     "%s", "%c"},
                    {{"HOME", home}});
      if (b.Line() != "ready") {
         return false;
      }
      std::string r = b.Ask("roam-session");
      b.Ask("quit");
      return r == "ok level 3";
   }

   // A shadow of level 2 whose configuration is cut off inside a value.
   void TruncatedShadow()
   {
      RoamingVMCache *c = Open();
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 2, nullptr, nullptr)));
      Snapshot_FreeRoamingVMCache(c);
      std::string text = roamfix::ReadFile(SCfg());
      size_t q = text.find('"');
      ASSERT_NE(q, std::string::npos);
      roamfix::WriteFile(SCfg(), text.substr(0, q + 2));
   }

   // A level-3 shadow whose session the master no longer lists.
   void SessionLeftTheMaster()
   {
      RoamingVMCache *c = Open();
      ASSERT_NE(c, nullptr);
      ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 3, nullptr, nullptr)));
      Snapshot_FreeRoamingVMCache(c);
      roamfix::SetKeys(MCfg(), {{"roamingVM.session.count", "0"}});
   }

   // What the master and the cache directory hold, to see that nothing changed.
   std::string State()
   {
      return roamfix::ReadFile(MCfg()) +
             oracle::Shell("cd " + Q(cache_) + " 2>/dev/null && find . -type f | sort | "
                           "xargs -r md5sum");
   }

   std::unique_ptr<lumet::VMMgr> mgr_;
   std::unique_ptr<Dialogs> dlgs_;
   lumet::VM *vm_ = nullptr;
   std::unique_ptr<vmdb::Error> error_;
};

TEST_F(VMMgrRoaming, TheOpenTellsTheRoamingStateApart)
{
   MakeMaster(roamfix::kOneDisk);
   if (!HostBSession()) {
      GTEST_SKIP() << "no UTS namespace for the second host";
   }
   EXPECT_EQ(OpenCode(MCfg()), VMDB_E_ROAMING_SESSION);
   EXPECT_EQ(std::string(error_->what()), "The roaming virtual machine has a session conflict.");

   oracle::Shell("rm -rf " + Q(master_) + "/* " + Q(cache_));
   MakeMaster(roamfix::kOneDisk);
   TruncatedShadow();
   EXPECT_EQ(OpenCode(MCfg()), VMDB_E_ROAMING_CACHE_CORRUPT);

   oracle::Shell("rm -rf " + Q(master_) + "/* " + Q(cache_));
   MakeMaster(roamfix::kOneDisk);
   SessionLeftTheMaster();
   EXPECT_EQ(OpenCode(MCfg()), VMDB_E_ROAMING_CACHE_CONFLICT);

   oracle::Shell("rm -rf " + Q(master_) + "/* " + Q(cache_));
   MakeMaster(roamfix::kOneDisk);
   EXPECT_EQ(OpenCode(MCfg()), 0);
}

TEST_F(VMMgrRoaming, ASessionConflictNamesTheHostAndRunFromLastSynchronizationReopens)
{
   MakeMaster(roamfix::kOneDisk);
   if (!HostBSession()) {
      GTEST_SKIP() << "no UTS namespace for the second host";
   }
   ASSERT_EQ(OpenCode(MCfg()), VMDB_E_ROAMING_SESSION);
   int retries = 0;
   size_t dialogsAtRetry = 99;
   ASSERT_TRUE(mgr_->HandleIfRoamingVMError(*error_, MCfg(), dlgs_.get(), [&] {
      retries++;
      dialogsAtRetry = dlgs_->Count();
   }));
   ASSERT_TRUE(LoopUntil([&] { return dlgs_->NewestShown(); }));
   std::string text = dlgs_->NewestText();
   EXPECT_NE(text.find("currently in use on hostB and cannot be used"), std::string::npos) << text;
   EXPECT_NE(text.find("Return to hostB and synchronize"), std::string::npos) << text;
   // Part 1 ends in a blank line: two paragraphs.
   EXPECT_NE(text.find("synchronize this virtual machine.\n\nIf you must use"), std::string::npos);
   EXPECT_NE(text.find("since your last synchronization"), std::string::npos);
   EXPECT_EQ(dlgs_->NewestButtons(),
             (std::vector<std::string>{"_Run From Last Synchronization", "OK"}));
   EXPECT_FALSE(mgr_->GetSkipSpeedTest());

   ASSERT_TRUE(Click(FindButton(*dlgs_->Newest(), "Run From Last Synchronization")));
   ASSERT_TRUE(LoopUntil([&] { return retries > 0; }));
   EXPECT_EQ(retries, 1);
   EXPECT_EQ(dialogsAtRetry, 0u);
   EXPECT_TRUE(mgr_->GetSkipSpeedTest());
   // hostB's session went to the discarded list; the VM opens now.
   EXPECT_EQ(roamfix::Key(MCfg(), "roamingVM.session.count"), "<none>");
   EXPECT_EQ(roamfix::Key(MCfg(), "roamingVM.discardedSession.count"), "1");
   EXPECT_EQ(OpenCode(MCfg()), 0);
}

TEST_F(VMMgrRoaming, RepairOfACorruptCacheDiscardsMovesTheCacheAndReopensOnceTheQuestionIsGone)
{
   MakeMaster(roamfix::kOneDisk);
   TruncatedShadow();
   ASSERT_EQ(OpenCode(MCfg()), VMDB_E_ROAMING_CACHE_CORRUPT);
   int retries = 0;
   size_t dialogsAtRetry = 99;
   ASSERT_TRUE(mgr_->HandleIfRoamingVMError(*error_, MCfg(), dlgs_.get(), [&] {
      retries++;
      dialogsAtRetry = dlgs_->Count();
   }));
   ASSERT_TRUE(LoopUntil([&] { return dlgs_->NewestShown(); }));
   EXPECT_EQ(dlgs_->NewestText(),
             "This virtual machine cannot be opened and may be corrupted.\n\nAn attempt can be "
             "made to repair the virtual machine, but that will result in the permanent loss of "
             "all work you've done in this virtual machine since your last synchronization.\n\n"
             "Do you wish to attempt to repair this virtual machine?");
   EXPECT_EQ(dlgs_->NewestButtons(), (std::vector<std::string>{"_Repair", "OK"}));
   ASSERT_TRUE(Click(FindButton(*dlgs_->Newest(), "Repair")));
   ASSERT_TRUE(LoopUntil([&] { return retries > 0; }));
   EXPECT_EQ(dialogsAtRetry, 0u);
   EXPECT_TRUE(mgr_->GetSkipSpeedTest());
   EXPECT_NE(roamfix::Key(MCfg(), "roamingVM.cacheId"), roamfix::kId);
   EXPECT_EQ(OpenCode(MCfg()), 0);
}

TEST_F(VMMgrRoaming, OKInEitherQuestionChangesNothing)
{
   MakeMaster(roamfix::kOneDisk, "roamingVM.lastFullSynchTime = \"1700000000\"\n");
   bool hostB = HostBSession();
   for (int code : {VMDB_E_ROAMING_CACHE_CORRUPT, VMDB_E_ROAMING_SESSION}) {
      SCOPED_TRACE(code);
      if (code == VMDB_E_ROAMING_SESSION && !hostB) {
         continue;
      }
      std::string before = State();
      int retries = 0;
      ASSERT_TRUE(mgr_->HandleIfRoamingVMError(vmdb::Error(code), MCfg(), dlgs_.get(),
                                               [&] { retries++; }));
      ASSERT_TRUE(LoopUntil([&] { return dlgs_->NewestShown(); }));
      // A recorded full synchronisation gives the dated wording.
      std::string text = dlgs_->NewestText();
      EXPECT_EQ(text.find("since your last synchronization"), std::string::npos) << text;
      EXPECT_NE(text.find("since "), std::string::npos);
      ASSERT_TRUE(Click(FindButton(*dlgs_->Newest(), "OK")));
      ASSERT_TRUE(LoopUntil([&] { return dlgs_->Count() == 0; }));
      LoopUntil([] { return false; }, 1);
      EXPECT_EQ(retries, 0);
      EXPECT_FALSE(mgr_->GetSkipSpeedTest());
      EXPECT_EQ(State(), before);
   }
}

TEST_F(VMMgrRoaming, ACacheConflictMovesTheCacheAndRetriesAtOnceUnlessTheMasterIsReadOnly)
{
   MakeMaster(roamfix::kOneDisk);
   SessionLeftTheMaster();
   ASSERT_EQ(OpenCode(MCfg()), VMDB_E_ROAMING_CACHE_CONFLICT);
   StopStandin();

   // A master that cannot be written: no retry, the caller reports the error. As root
   // the master is bound read-only in a mount namespace of a child of its own.
   std::string before = roamfix::ReadFile(MCfg());
   pid_t pid = fork();
   if (pid == 0) {
      bool ro = geteuid() == 0
                   ? unshare(CLONE_NEWNS) == 0 &&
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount(master_.c_str(), master_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                        mount(nullptr, master_.c_str(), nullptr,
                              MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0
                   : chmod(master_.c_str(), 0555) == 0 && chmod(MCfg().c_str(), 0444) == 0;
      if (!ro) {
         _exit(77);
      }
      int retries = 0;
      bool taken = mgr_->HandleIfRoamingVMError(*error_, MCfg(), nullptr, [&] { retries++; });
      _exit(!taken && retries == 0 ? 0 : 1);
   }
   int st = 0;
   waitpid(pid, &st, 0);
   chmod(master_.c_str(), 0700);
   chmod(MCfg().c_str(), 0600);
   if (WIFEXITED(st) && WEXITSTATUS(st) != 77) {
      EXPECT_EQ(WEXITSTATUS(st), 0);
      EXPECT_EQ(roamfix::ReadFile(MCfg()), before);
   }

   int retries = 0;
   EXPECT_TRUE(mgr_->HandleIfRoamingVMError(*error_, MCfg(), dlgs_.get(), [&] { retries++; }));
   EXPECT_EQ(retries, 1);
   EXPECT_EQ(dlgs_->Count(), 0u);
   EXPECT_NE(roamfix::Key(MCfg(), "roamingVM.cacheId"), roamfix::kId);
   EXPECT_EQ(OpenCode(MCfg()), 0);
}

TEST_F(VMMgrRoaming, ErrorsThatAreNotRoamingOnesAreLeftToTheCaller)
{
   MakeMaster(roamfix::kOneDisk);
   std::string before = State();
   int retries = 0;
   auto retry = [&] { retries++; };
   EXPECT_FALSE(mgr_->HandleIfRoamingVMError(cui::Error("no VM database error"), MCfg(),
                                             dlgs_.get(), retry));
   EXPECT_FALSE(mgr_->HandleIfRoamingVMError(vmdb::Error(VMDB_E_FAIL), MCfg(), dlgs_.get(),
                                             retry));
   EXPECT_FALSE(mgr_->HandleIfRoamingVMError(vmdb::Error(VMDB_E_CANCELLED), MCfg(),
                                             dlgs_.get(), retry));
   // A cache conflict of a master that is not there: nothing to move.
   EXPECT_FALSE(mgr_->HandleIfRoamingVMError(vmdb::Error(VMDB_E_ROAMING_CACHE_CONFLICT),
                                             P("missing/vm.kyrn"), dlgs_.get(), retry));
   // A session conflict of a garbage configuration: the question without a host.
   roamfix::WriteFile(P("garbage.kyrn"), std::string("\x01\x02 = = \"\n\xff", 8));
   EXPECT_TRUE(mgr_->HandleIfRoamingVMError(vmdb::Error(VMDB_E_ROAMING_SESSION),
                                            P("garbage.kyrn"), dlgs_.get(), retry));
   ASSERT_TRUE(LoopUntil([&] { return dlgs_->NewestShown(); }));
   EXPECT_EQ(dlgs_->NewestText().rfind("This virtual machine is currently in use on another host", 0), 0u);
   ASSERT_TRUE(Click(FindButton(*dlgs_->Newest(), "Run From Last Synchronization")));
   ASSERT_TRUE(LoopUntil([&] { return dlgs_->Count() == 1 && dlgs_->Newest()->is_mapped(); }));
   // Its discard fails and says so; no retry.
   EXPECT_EQ(dlgs_->NewestText().rfind("Failed to discard existing session: ", 0), 0u)
      << dlgs_->NewestText();
   EXPECT_EQ(retries, 0);
   EXPECT_EQ(State(), before);
}

// A repair whose discard of the sessions fails says why in a box of its own; the VM is
// not opened again and later opens still run the speed test.
TEST_F(VMMgrRoaming, AFailedRepairSaysWhyAndDoesNotReopen)
{
   // A configuration the snapshot library cannot read as a master.
   roamfix::WriteFile(P("garbage.kyrn"), std::string("\x01\x02 = = \"\n\xff", 8));
   std::string before = roamfix::ReadFile(P("garbage.kyrn"));
   int retries = 0;
   ASSERT_TRUE(mgr_->HandleIfRoamingVMError(vmdb::Error(VMDB_E_ROAMING_CACHE_CORRUPT),
                                            P("garbage.kyrn"), dlgs_.get(),
                                            [&] { retries++; }));
   ASSERT_TRUE(LoopUntil([&] { return dlgs_->NewestShown(); }));
   EXPECT_EQ(dlgs_->NewestText().rfind("This virtual machine cannot be opened and may be "
                                       "corrupted.", 0),
             0u);
   ASSERT_TRUE(Click(FindButton(*dlgs_->Newest(), "Repair")));
   ASSERT_TRUE(LoopUntil([&] { return dlgs_->Count() == 1 && dlgs_->Newest()->is_mapped(); }));
   std::string text = dlgs_->NewestText();
   const std::string prefix = "Failed to repair virtual machine: ";
   EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
   EXPECT_GT(text.size(), prefix.size()) << "the reason follows";
   ASSERT_TRUE(Click(FindButton(*dlgs_->Newest(), "OK")));
   ASSERT_TRUE(LoopUntil([&] { return dlgs_->Count() == 0; }));
   LoopUntil([] { return false; }, 1);
   EXPECT_EQ(retries, 0);
   EXPECT_FALSE(mgr_->GetSkipSpeedTest());
   EXPECT_EQ(roamfix::ReadFile(P("garbage.kyrn")), before);
}

// ---- StartVM ---------------------------------------------------------------------------

struct StartEnd {
   bool ended = false, cancelled = false;
   std::string text;
};

class VMMgrStart : public VMMgrRoaming {
protected:
   // StartVM on the open VM: how it ended (when it ended before the VM changed state).
   // (Held by the slot too: a power-on still running when the VM closes ends then.)
   std::shared_ptr<StartEnd> Start()
   {
      auto end = std::make_shared<StartEnd>();
      mgr_->StartVM(vm_, [end](bool c, const cui::Error &e) {
         end->ended = true;
         end->cancelled = c;
         end->text = e.what();
      });
      return end;
   }
   std::string ExecState() { return standin_->Ask("power state"); }
};

TEST_F(VMMgrStart, OrdinaryAndRoamingVMsThatKeepTheirCacheArePoweredOn)
{
   // An ordinary VM; a roaming VM with no recovery; a roaming VM whose own session was
   // left in the middle of a commit (committed first).
   for (int row = 0; row < 3; row++) {
      SCOPED_TRACE(row);
      oracle::Shell("rm -rf " + Q(master_) + "/* " + Q(cache_));
      if (row == 0) {
         MakeVm(roamfix::kOneDisk, "standin.execState = \"poweredOff\"\n", "16M", master_);
      } else {
         MakeMaster(roamfix::kOneDisk, "standin.execState = \"poweredOff\"\n");
      }
      if (row == 2) {
         RoamingVMCache *c = Open();
         ASSERT_NE(c, nullptr);
         ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 3, nullptr, nullptr)));
         Snapshot_FreeRoamingVMCache(c);
         roamfix::SetKeys(MCfg(), {{"roamingVM.session.0.syncing", "TRUE"}});
      }
      std::string before = roamfix::ReadFile(MCfg());
      ASSERT_NE(OpenVM(MCfg()), nullptr);
      EXPECT_EQ(vm_->IsRoamingRecoveryNeeded(), row == 2);
      auto end = Start();
      EXPECT_TRUE(LoopUntil([&] { return ExecState() == "ok poweredOn" || end->ended; }));
      EXPECT_EQ(ExecState(), "ok poweredOn") << end->text;
      EXPECT_FALSE(end->ended);
      EXPECT_EQ(dlgs_->Count(), 0u);
      if (row == 0) {
         EXPECT_EQ(roamfix::ReadFile(MCfg()), before);
      }
      if (row == 2) {
         // Committed: the session is no longer syncing, and a full commit was recorded.
         EXPECT_FALSE(vm_->IsRoamingRecoveryNeeded());
         EXPECT_NE(roamfix::Key(MCfg(), "roamingVM.lastFullSynchTime"), "<none>");
      }
   }
}

// A managed portable VM made as the policy checks make one, its configuration then
// written as a VM with one disk (a roaming master when roaming). The parent of what a
// roaming VM runs (its shadow) is the master.
struct ManagedRoaming {
   std::unique_ptr<policytest::ManagedVM> vm;
   std::string cfg;
};

ManagedRoaming
MakeManaged(const std::string &root, const std::string &name, bool cache, bool roaming,
            const std::string &extra = "")
{
   ManagedRoaming m;
   m.vm = std::make_unique<policytest::ManagedVM>(
      root, name,
      std::string("header.support.pocketQuv = \"TRUE\"\n"
                  "policySet.runtimePreferences.usePocketQuvCache = \"") +
         (cache ? "TRUE" : "FALSE") + "\"\n");
   m.cfg = m.vm->config;
   EXPECT_EQ(roamfix::Sh("qemu-img create -q -f vmdk " + Q(m.vm->dir + "/vm.vmdk") + " 16M"), 0);
   std::string text = "config.version = \"8\"\ndisplayName = \"managed\"\nscsi0.present = \"TRUE\"\n"
                      "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"vm.vmdk\"\n"
                      "standin.execState = \"poweredOff\"\n" + extra;
   if (roaming) {
      text += std::string("roamingVM.enabled = \"TRUE\"\nroamingVM.cacheId = \"") + roamfix::kId +
              "\"\n";
   }
   roamfix::WriteFile(m.cfg, text);
   roamfix::WriteFile(m.vm->dir + "/" + name + ".vmsd", "");
   return m;
}

struct Stamp {
   long long sec, nsec;
   bool operator==(const Stamp &o) const { return sec == o.sec && nsec == o.nsec; }
};

Stamp
MTime(const std::string &path)
{
   struct stat st = {};
   stat(path.c_str(), &st);
   return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The rows that change the cache instead of powering on: the VM stays off, the settings
// and the parent are as the row says, the information is shown, the start cancelled.
TEST_F(VMMgrStart, CachingSwitchedOnOrOffEndsTheStartWithTheInformation)
{
   const struct {
      const char *name;
      bool roaming, cache;
      int session;   // shadow level made before the open (3: a running session)
      const char *enabled, *backgroundSync, *info;
   } rows[] = {
      // Background sync is on while unset: it holds, and is not written.
      {"portable, not yet roaming", false, true, 0, "TRUE", "<none>",
       "Caching has been enabled for this Diroru Quv. You must restart."},
      {"roaming with a session, no cache wanted", true, false, 3, "FALSE", "FALSE",
       "Caching has been disabled for this Diroru Quv. You must restart."},
      {"roaming without a session, no cache wanted", true, false, 2, "FALSE", "FALSE",
       "Caching has been disabled for this Diroru Quv. You must restart."},
   };
   int n = 0;
   for (const auto &r : rows) {
      SCOPED_TRACE(r.name);
      oracle::Shell("rm -rf " + Q(cache_));
      ManagedRoaming m = MakeManaged(dir_, "m" + std::to_string(n++), r.cache, r.roaming);
      if (r.session > 0) {
         RoamingVMCache *c = Open(m.cfg);
         ASSERT_NE(c, nullptr);
         ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, r.session, nullptr, nullptr)));
         Snapshot_FreeRoamingVMCache(c);
      }
      ASSERT_NE(OpenVM(m.cfg), nullptr) << (error_ ? error_->what() : "");
      EXPECT_EQ(vm_->HasRoamingVMSessionOfThisHost(), r.session >= 3);
      auto end = Start();
      ASSERT_TRUE(LoopUntil([&] { return end->ended; }, 60));
      EXPECT_TRUE(end->cancelled) << end->text;
      EXPECT_EQ(end->text, "");
      EXPECT_EQ(ExecState(), "ok poweredOff");
      EXPECT_EQ(roamfix::Key(m.cfg, "roamingVM.enabled"), r.enabled);
      // Background sync is the shadow's while a session runs, else the configuration's.
      std::string shadow = S(m.cfg.substr(m.cfg.rfind('/') + 1));
      EXPECT_EQ(roamfix::Key(r.session >= 3 ? shadow : m.cfg, "roamingVM.useBackgroundSync"),
                r.backgroundSync);
      ASSERT_TRUE(LoopUntil([&] { return dlgs_->Newest() != nullptr; }));
      EXPECT_EQ(dlgs_->NewestText(), r.info);
      if (r.roaming) {
         // The session (or the merged pending disks) went into the master.
         EXPECT_EQ(roamfix::Key(m.cfg, "roamingVM.session.count"), r.session >= 3 ? "1" : "0");
      }
      dlgs_ = std::make_unique<Dialogs>();
      CloseVM();
   }
}

TEST_F(VMMgrStart, AFailingMergeLeavesTheSettingsAndASettingThatHoldsIsNotSavedAgain)
{
   // No shadow to merge from: the command fails and nothing is saved.
   ManagedRoaming m = MakeManaged(dir_, "fails", false, true);
   ASSERT_NE(OpenVM(m.cfg), nullptr);
   std::string before = roamfix::ReadFile(m.cfg);
   auto end = Start();
   ASSERT_TRUE(LoopUntil([&] { return end->ended; }, 60));
   EXPECT_FALSE(end->cancelled);
   EXPECT_FALSE(end->text.empty());
   EXPECT_EQ(roamfix::ReadFile(m.cfg), before);
   EXPECT_EQ(ExecState(), "ok poweredOff");
   EXPECT_EQ(dlgs_->Count(), 0u);

   // Background sync already off: the save is not made, the sequence goes on.
   roamfix::SetKeys(m.cfg, {{"roamingVM.useBackgroundSync", "FALSE"}});
   ASSERT_NE(OpenVM(m.cfg), nullptr);
   Stamp stamp = MTime(m.cfg);
   int done = 0, aborts = 0;
   mgr_->SetRoamingVMBackgroundSync(vm_, false, [&](bool, const cui::Error &) { aborts++; },
                                    [&] { done++; });
   LoopUntil([&] { return done + aborts > 0; }, 10);
   LoopUntil([] { return false; }, 1);
   EXPECT_EQ(done, 1);
   EXPECT_EQ(aborts, 0);
   EXPECT_TRUE(MTime(m.cfg) == stamp);
}

// The close question: its confirmation hands the session and power choices over in that
// order, its cancellation only the aborted slot.
TEST_F(VMMgrRoaming, TheCloseQuestionConfirmsOrCancels)
{
   for (bool confirm : {true, false}) {
      SCOPED_TRACE(confirm);
      std::vector<int> chosen;
      int aborts = 0;
      bool cancelled = false;
      mgr_->ConfirmCloseRoamingVM(
         dlgs_.get(), true,
         [&](bool c, const cui::Error &) {
            aborts++;
            cancelled = c;
         },
         [&](int session, int power) { chosen = {session, power}; });
      ASSERT_TRUE(LoopUntil([&] { return dlgs_->NewestShown(); }));
      Gtk::Dialog *d = dlgs_->Newest();
      if (confirm) {
         ASSERT_TRUE(Click(FindButton(*d, "Discard the changes since the last synchronization")));
         ASSERT_TRUE(Click(FindButton(*d, "Suspend")));
         ASSERT_TRUE(Click(FindButton(*d, "OK")));
      } else {
         ASSERT_TRUE(Click(FindButton(*d, "Cancel")));
      }
      ASSERT_TRUE(LoopUntil([&] { return dlgs_->Count() == 0; }));
      LoopUntil([] { return false; }, 1);
      if (confirm) {
         EXPECT_EQ(chosen, (std::vector<int>{cui::DlgCloseRoamingVM::SESSION_DISCARD,
                                             cui::DlgCloseRoamingVM::POWER_SUSPEND}));
         EXPECT_EQ(aborts, 0);
      } else {
         EXPECT_TRUE(chosen.empty());
         EXPECT_EQ(aborts, 1);
         EXPECT_TRUE(cancelled);
      }
   }
}

} // namespace
