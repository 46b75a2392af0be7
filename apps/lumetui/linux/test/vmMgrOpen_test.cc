// The open chain of the GUI's VM manager on real files and the stand-in VM process:
// - the checks after the base's open (version and team) on VMs the stand-in serves,
//   whose refusal ends the open with one aborted call and closes the VM again;
// - the discarded sessions of a roaming master (made by the snapshot library's own
//   session steps) deleted before anything else, with their list emptied; a cache
//   directory on a read-only bind mount stays listed and the open goes on; a master that
//   cannot be written aborts the open (not cancelled) with the discardFailed text and the
//   log line, and nothing further of the open runs;
// - a managed VM whose package needs more space than its file system has is asked about
//   with the size in the text; one that fits is not;
// - the speed test runs for a roaming master unless the preference or the manager's
//   waiver skips it;
// - a garbage configuration and a missing one end the open once with the reason;
// - the one-path open is the two-path one with no second path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "log.h"
#include "luiDlg.h"
#include "policyTestUtil.h"
#include "preference.h"
#include "quv.h"
#include "roamingFixture.h"
#include "snapshotRoaming.h"
#include "shownWindow.h"
#include "standinVMFixture.h"
#include "vm.h"
#include "vmMgr.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

using standinvm::LoopUntil;
using standinvm::ReadDict;

struct Dialogs : lui::DlgMgr {
   ~Dialogs() override { DeleteAllDlgs(); }
};

// What an open ended with.
struct Ending {
   int opened = 0, aborted = 0;
   bool cancelled = false;
   std::string text;
   cui::VM *vm = nullptr;
   cui::VMMgr::OpenedSlot Opened()
   {
      return [this](cui::VM *v, bool) {
         opened++;
         vm = v;
      };
   }
   cui::AbortSlot Aborted()
   {
      return [this](bool c, const cui::Error &e) {
         aborted++;
         cancelled = c;
         text = e.what();
      };
   }
};

std::string gLog;

class VMMgrOpen : public roamfix::RoamingTest, protected standinvm::StandinVM {
protected:
   static void SetUpTestSuite()
   {
      gtkReady_ = standinvm::StartGtkOnXvfb("640x480x24");
      Preference_Init();
      char tmpl[] = "/tmp/lumet_open_log.XXXXXX";
      int fd = mkstemp(tmpl);
      if (fd >= 0) {
         close(fd);
         gLog = tmpl;
         Log_Init(gLog.c_str(), nullptr, "vmMgrOpen");
      }
   }
   static void TearDownTestSuite()
   {
      if (!gLog.empty()) {
         unlink(gLog.c_str());
      }
   }

   void SetUp() override
   {
      if (!gtkReady_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      roamfix::RoamingTest::SetUp();
      ASSERT_TRUE(StartLoop());
      mgr_ = std::make_unique<lumet::VMMgr>(*ctx_);
   }

   void TearDown() override
   {
      mgr_.reset();
      if (standin_ || ctx_) {
         StopStandinAndLoop();
      }
      Preference_SetFromString("virtualHW.allowVeryOldVersion=FALSE", TRUE);
      roamfix::RoamingTest::TearDown();
   }

   // A VM the stand-in serves, opened by the base and then checked as the chain does.
   void OpenChecked(const std::string &cfg, Ending *end)
   {
      int sp[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
      standin_ = std::make_unique<KyrnStandin>(cfg, sp[1]);
      close(sp[1]);
      ASSERT_EQ(standin_->Line(), "ready");
      ASSERT_EQ(standin_->Ask("mks-serve 3"), "ok");
      mgr_->OpenVMOnConnection(
         sp[0], cfg,
         sigc::bind(sigc::mem_fun(*mgr_, &lumet::common::VMMgr::FinishOpenVM), end->Opened(),
                    end->Aborted()),
         end->Aborted());
      ASSERT_TRUE(LoopUntil([&] { return end->opened + end->aborted > 0; }, 20));
      LoopUntil([] { return false; }, 1);
   }

   void StopStandin()
   {
      if (standin_) {
         standin_->Ask("quit");
         EXPECT_EQ(standin_->Wait(), 0);
         standin_.reset();
      }
   }

   // A roaming master with two discarded sessions, each with its cache directory; the
   // directories in order.
   std::vector<std::string> TwoDiscarded()
   {
      std::vector<std::string> dirs;
      MakeMaster(roamfix::kOneDisk);
      for (int i = 0; i < 2; i++) {
         RoamingVMCache *c = Open();
         if (c == nullptr) {
            return dirs;
         }
         // A session of this host, with its shadow copy in the cache directory.
         EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 3, nullptr, nullptr)));
         Snapshot_FreeRoamingVMCache(c);
         std::string id = roamfix::Key(MCfg(), "roamingVM.cacheId");
         EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_DiscardAllSessions(MCfg().c_str())));
         char *name = nullptr;
         EXPECT_TRUE(RoamingVMCacheIdToDirName(id.c_str(), &name));
         dirs.push_back(cache_ + "/" + (name != nullptr ? name : ""));
         free(name);
         EXPECT_TRUE(Snapshot_IsSuccess(Snapshot_ChangeShadowDirectory(MCfg().c_str())));
      }
      return dirs;
   }

   static bool Exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

   std::unique_ptr<lumet::VMMgr> mgr_;
   static bool gtkReady_;
};

bool VMMgrOpen::gtkReady_ = false;

const char kTooOld[] = "The virtual machine is too old. Only virtual machines created by "
                       "Dovrane 4.x and 5.x, Tessaly Server 3.x, and Quv 1.x are supported";
const char kTeam[] = "The virtual machine is a member of a team";

TEST_F(VMMgrOpen, VersionAndTeam)
{
   const struct {
      const char *version;
      bool team, allowOld;
      const char *refusal;   // null: opens
   } rows[] = {
      {"6", false, false, kTooOld}, {"6", false, true, nullptr}, {"7", false, false, nullptr},
      {"6", true, false, kTooOld},  {"7", true, false, kTeam},   {"6", true, true, kTeam},
      {nullptr, false, false, kTooOld},
   };
   for (const auto &r : rows) {
      SCOPED_TRACE(std::string(r.version != nullptr ? r.version : "none") +
                   (r.team ? " team" : "") + (r.allowOld ? " allowed" : ""));
      Preference_SetFromString(r.allowOld ? "virtualHW.allowVeryOldVersion=TRUE"
                                          : "virtualHW.allowVeryOldVersion=FALSE",
                               TRUE);
      std::string cfg = P(std::string("v") + (r.version != nullptr ? r.version : "x") +
                          (r.team ? "t" : "") + (r.allowOld ? "a" : "") + ".kyrn");
      // An old configuration keeps a snapshot record of the newer kind.
      std::string text = "displayName = \"v\"\nsnapshot.version = \"2\"\n";
      if (r.version != nullptr) {
         text += std::string("config.version = \"") + r.version + "\"\n";
      }
      if (r.team) {
         text += "inVMTeam = \"TRUE\"\n";
      }
      oracle::WriteFile(cfg, text);
      // The stand-in keeps the VM's snapshot record beside it.
      oracle::WriteFile(cfg.substr(0, cfg.size() - 5) + ".vmsd", "");
      Ending end;
      OpenChecked(cfg, &end);
      if (r.refusal == nullptr) {
         EXPECT_EQ(end.opened, 1);
         EXPECT_EQ(end.aborted, 0) << end.text;
         EXPECT_EQ(mgr_->GetVMByCfgPath(cfg), end.vm);
         if (end.vm != nullptr) {
            bool closed = false;
            mgr_->CloseVM(end.vm, [&] { closed = true; }, cui::AbortSlot());
            LoopUntil([&] { return closed; }, 10);
         }
      } else {
         EXPECT_EQ(end.opened, 0);
         EXPECT_EQ(end.aborted, 1);
         EXPECT_FALSE(end.cancelled);
         EXPECT_EQ(end.text, r.refusal);
         // The refused VM is not kept open.
         EXPECT_EQ(mgr_->GetVMByCfgPath(cfg), nullptr);
      }
      StopStandin();
   }
}

TEST_F(VMMgrOpen, DiscardedSessionsGoFirst)
{
   std::vector<std::string> dirs = TwoDiscarded();
   ASSERT_EQ(dirs.size(), 2u);
   ASSERT_TRUE(Exists(dirs[0]) && Exists(dirs[1]));
   ASSERT_EQ(ReadDict(MCfg())["roamingVM.discardedSession.count"], "2");
   mgr_->SetSkipSpeedTest();
   Ending end;
   // Both paths of the one-path open: the two-path one with no second path.
   mgr_->OpenVM(MCfg(), nullptr, end.Opened(), end.Aborted());
   // The configuration is read off the main loop; the step runs once it is back.
   LoopUntil([&] { return !Exists(dirs[0]) || end.aborted > 0; }, 10);
   EXPECT_FALSE(Exists(dirs[0]));
   EXPECT_FALSE(Exists(dirs[1]));
   auto d = ReadDict(MCfg());
   EXPECT_TRUE(d["roamingVM.discardedSession.count"] == "0" ||
               d.count("roamingVM.discardedSession.count") == 0);
   EXPECT_EQ(d.count("roamingVM.discardedSession.0.id"), 0u);
   // The chain went on to the base's open, which has no host connection here.
   ASSERT_TRUE(LoopUntil([&] { return end.aborted > 0; }, 10));
   EXPECT_EQ(end.opened, 0);
   EXPECT_EQ(end.aborted, 1);
   EXPECT_EQ(end.text, "No connection to the host.");
}

// The question a dialog of the manager shows, or "".
std::string
QuestionText()
{
   Gtk::MessageDialog *d = shown::Window<Gtk::MessageDialog>();
   return d != nullptr ? d->property_text().get_value() : "";
}

TEST_F(VMMgrOpen, WaiverSkipsTheSpeedTest)
{
   MakeMaster(roamfix::kOneDisk);
   const std::string ran = "Speed test: Beginning test (500 ms) for " + master_;
   // (waiver set, preference set, whether the test runs)
   const struct {
      bool waiver, pref, runs;
   } rows[] = {{false, false, true}, {false, true, false}, {true, false, false}};
   for (const auto &r : rows) {
      SCOPED_TRACE(std::string(r.waiver ? "waiver" : "") + (r.pref ? "preference" : ""));
      Preference_SetFromString(r.pref ? "roamingVM.skipSpeedTest=TRUE"
                                      : "roamingVM.skipSpeedTest=FALSE",
                               TRUE);
      lumet::VMMgr mgr(*ctx_);
      if (r.waiver) {
         mgr.SetSkipSpeedTest();
      }
      EXPECT_EQ(mgr.GetSkipSpeedTest(), r.waiver);
      std::string before = oracle::ReadFile(gLog);
      int went = 0, aborted = 0;
      // The master's directory is fast: the test, when it runs, lets the open go on.
      mgr.RoamingVMSpeedTest(MCfg(), nullptr, [&] { went++; },
                             [&](bool, const cui::Error &) { aborted++; });
      EXPECT_EQ(went, 1);
      EXPECT_EQ(aborted, 0);
      std::string log = oracle::ReadFile(gLog).substr(before.size());
      EXPECT_EQ(log.find(ran) != std::string::npos, r.runs) << log;
   }
   Preference_SetFromString("roamingVM.skipSpeedTest=FALSE", TRUE);
}

TEST_F(VMMgrOpen, BadConfigurations)
{
   // A file that is no configuration and a path with no file: the open ends once, with
   // the reason, and nothing is asked.
   std::string garbage = P("garbage.kyrn");
   std::string bytes = "\x7f" "ELF\x01\x02 = = \"\n\xff\xfe roamingVM.enabled\x00 TRUE";
   oracle::WriteFile(garbage, bytes);
   const struct {
      std::string path;
      const char *says;
   } rows[] = {{garbage, "No connection to the host."},
               {P("missing/none.kyrn"), "cannot be opened: No such file or directory"}};
   for (const auto &r : rows) {
      SCOPED_TRACE(r.path);
      Ending end;
      mgr_->OpenVM(r.path, nullptr, end.Opened(), end.Aborted());
      ASSERT_TRUE(LoopUntil([&] { return end.aborted > 0; }, 10));
      LoopUntil([] { return false; }, 1);
      EXPECT_EQ(end.opened, 0);
      EXPECT_EQ(end.aborted, 1);
      EXPECT_FALSE(end.cancelled);
      EXPECT_NE(end.text.find(r.says), std::string::npos) << end.text;
      EXPECT_EQ(QuestionText(), "");
   }
   EXPECT_EQ(oracle::ReadFile(garbage), bytes);
}

// Runs fn in a child with a mount namespace of its own (bind mounts it makes go with it):
// its exit status, 77 when the namespace is refused.
int
InMountNs(const std::function<int()> &fn)
{
   pid_t pid = fork();
   if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
         _exit(77);
      }
      _exit(fn());
   }
   int st = 0;
   waitpid(pid, &st, 0);
   return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int
ReadOnlyBind(const std::string &dir)
{
   if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
       mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return -1;
   }
   return 0;
}

TEST_F(VMMgrOpen, DiscardedSessionOnAReadOnlyMount)
{
   std::vector<std::string> dirs = TwoDiscarded();
   ASSERT_EQ(dirs.size(), 2u);
   mgr_->SetSkipSpeedTest();
   std::string logBefore = oracle::ReadFile(gLog);
   int rc = InMountNs([&] {
      if (ReadOnlyBind(dirs[0]) != 0) {
         return 77;
      }
      Ending end;
      mgr_->OpenVM(MCfg(), utf::string(), nullptr, end.Opened(), end.Aborted());
      LoopUntil([&] { return !Exists(dirs[1]) || end.aborted != 0; }, 10);
      // Not aborted by this step: the rest of the chain may end it, for its own reason.
      if (end.aborted != 0 && end.text.find("discarded sessions") != std::string::npos) {
         return 2;
      }
      return Exists(dirs[0]) && !Exists(dirs[1]) ? 0 : 3;
   });
   if (rc == 77) {
      GTEST_SKIP() << "no private mount namespace";
   }
   EXPECT_EQ(rc, 0);
   auto d = ReadDict(MCfg());
   EXPECT_EQ(d["roamingVM.discardedSession.count"], "1");
   std::string log = oracle::ReadFile(gLog).substr(logBefore.size());
   EXPECT_NE(log.find("Snapshot_DeleteDiscardedSessions: unable to delete the discarded cache "
                      "directory '" + dirs[0] + "'."),
             std::string::npos)
      << log;
}

TEST_F(VMMgrOpen, DiscardFailureAbortsTheOpen)
{
   std::vector<std::string> dirs = TwoDiscarded();
   ASSERT_EQ(dirs.size(), 2u);
   std::string logBefore = oracle::ReadFile(gLog);
   std::string master = MCfg().substr(0, MCfg().rfind('/'));
   std::string out = P("ending");
   int rc = InMountNs([&] {
      // The master cannot be written: its list cannot be taken.
      if (ReadOnlyBind(master) != 0) {
         return 77;
      }
      Ending end;
      mgr_->OpenVM(MCfg(), nullptr, end.Opened(), end.Aborted());
      LoopUntil([&] { return end.aborted > 0; }, 10);
      oracle::WriteFile(out, std::to_string(end.aborted) + "\n" + (end.cancelled ? "1" : "0") +
                                "\n" + end.text);
      return Exists(dirs[0]) && Exists(dirs[1]) ? 0 : 3;
   });
   if (rc == 77) {
      GTEST_SKIP() << "no private mount namespace";
   }
   EXPECT_EQ(rc, 0);
   std::string ending = oracle::ReadFile(out);
   // Aborted at once, not cancelled, with the text of the failure.
   const std::string want =
      "1\n0\nAn error was encountered while attempting to check for and delete previously "
      "discarded sessions: ";
   EXPECT_EQ(ending.substr(0, want.size()), want) << ending;
   EXPECT_GT(ending.size(), want.size());
   EXPECT_EQ(ReadDict(MCfg())["roamingVM.discardedSession.count"], "2");
   std::string log = oracle::ReadFile(gLog).substr(logBefore.size());
   EXPECT_NE(log.find("lumet::VMMgr::common::OpenVM: failed call to delete discarded sessions: "),
             std::string::npos)
      << log;
   // Nothing else of the open ran: no speed test of the master.
   EXPECT_EQ(log.find("Speed test: Beginning test"), std::string::npos) << log;
}

TEST_F(VMMgrOpen, DiskSpaceQuestionOfAManagedVM)
{
   struct statvfs fs;
   ASSERT_EQ(statvfs(dir_.c_str(), &fs), 0);
   unsigned long long freeBytes = (unsigned long long)fs.f_bavail * fs.f_frsize;
   const unsigned long long huge = 5ULL << 40;   // 5 TB
   if (freeBytes >= huge) {
      GTEST_SKIP() << "the test file system has 5 TB free";
   }
   const struct {
      unsigned long long needed;
      const char *size;   // null: no question
   } rows[] = {{huge, "5.0 TB"}, {1, nullptr}};
   for (const auto &r : rows) {
      SCOPED_TRACE(r.needed);
      policytest::ManagedVM vm(dir_, "quv" + std::to_string(r.needed),
                               "metadata.needsRuntimeCryptoSetup = \"1\"\n"
                               "metadata.spaceNeededToDeploy = \"" +
                                  std::to_string(r.needed) + "\"\n");
      std::string cfg = vm.config;
      ASSERT_TRUE(Quv_IsManagedVM(cfg.c_str()));
      Dialogs dlgs;
      int went = 0, aborted = 0;
      bool cancelled = false;
      mgr_->CheckForDiskSpace(cfg, &dlgs, [&] { went++; },
                              [&](bool c, const cui::Error &) {
                                 aborted++;
                                 cancelled = c;
                              });
      if (r.size == nullptr) {
         EXPECT_EQ(went, 1);
         EXPECT_EQ(QuestionText(), "");
         continue;
      }
      ASSERT_TRUE(LoopUntil([] { return !QuestionText().empty(); }, 10));
      std::string q = QuestionText();
      EXPECT_NE(q.find("An estimated " + std::string(r.size) + " of free space is necessary"),
                std::string::npos)
         << q;
      EXPECT_EQ(went, 0);
      // "No": the open is cancelled.
      for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
         auto *d = dynamic_cast<Gtk::MessageDialog *>(w);
         if (d != nullptr && d->get_visible()) {
            d->response(1);
         }
      }
      ASSERT_TRUE(LoopUntil([&] { return aborted > 0; }, 10));
      EXPECT_TRUE(cancelled);
      EXPECT_EQ(went, 0);
   }
}

} // namespace
