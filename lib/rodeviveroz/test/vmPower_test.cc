// The long requests of the VM object against the stand-in VM process, on a real GLib main
// loop: the process publishes its VM tree on a socket pair, the VM manager mirrors it and
// every request (power on, off, suspend, a failure the process is told to give, a cancel,
// a command the process does not know, the connection closing under a command, a missing
// configuration file) ends in exactly one of its slots, after the call returned.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cuiVM.h"
#include "luiVM.h"
#include "kyrnStandin.h"
#include "oracle.h"
#include "onPoll.h"
#include "pollGtk.h"
#include "vmdb.h"

namespace {

// What a request ended with.
struct Ending {
   int done = 0;
   int aborted = 0;
   int duringCall = 0;   // endings that ran inside the call
   bool cancelled = false;
   int code = 0;         // the vmdb::Error's code, 0 for another cui::Error
   std::string message;
};

// Runs the main loop until pred holds (at most 15 s), then what is already queued.
bool LoopUntil(const std::function<bool()> &pred)
{
   gint64 end = g_get_monotonic_time() + 15 * G_USEC_PER_SEC;
   // Wakes the blocking iteration so that the time bound holds.
   guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
   while (!pred() && g_get_monotonic_time() < end) {
      g_main_context_iteration(nullptr, TRUE);
   }
   g_source_remove(tick);
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
   return pred();
}

class VMRequests : public testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/cui_vm.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      cfg_ = dir_ + "/vm.kyrn";
      FILE *f = fopen(cfg_.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs("config.version = \"8\"\ndisplayName = \"power\"\nstandin.execState = \"poweredOff\"\n",
            f);
      fclose(f);
      f = fopen((dir_ + "/vm.vmsd").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);

      Poll_InitGtk();
      poll_ = VmdbPoll_AllocOnGtk();
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      ctx_ = std::make_unique<vmdb::Ctx>(db_, poll_);
      // The GTK manager: the VMs it opens are lui::VM objects.
      mgr_ = std::make_unique<lui::VMMgr>(*ctx_);

      int sp[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
      standin_ = std::make_unique<KyrnStandin>(cfg_, sp[1]);
      close(sp[1]);
      ASSERT_EQ(standin_->Line(), "ready");
      ASSERT_EQ(standin_->Ask("mks-serve 3"), "ok");

      Ending e;
      Call(e, [&](const cui::AbortSlot &aborted, const cui::EmptySlot &) {
         mgr_->OpenVMOnConnection(sp[0], cfg_, [&](cui::VM *vm, bool) {
            vm_ = vm;
            e.done++;
         }, aborted);
      });
      ASSERT_EQ(e.done, 1) << e.message;
      ASSERT_NE(vm_, nullptr);
      auto *gtkVm = dynamic_cast<lui::VM *>(vm_);
      ASSERT_NE(gtkVm, nullptr);
      ASSERT_EQ(gtkVm->GetActionGroups().size(), 1u);
      EXPECT_EQ(gtkVm->GetActionGroups()[0]->get_name(), "VM");
      EXPECT_EQ(vm_->GetVMPath(), "/vm/#1/");
      EXPECT_EQ(vm_->GetPowerState(), cui::power::STATE_OFF);
   }

   void TearDown() override
   {
      mgr_.reset();
      ctx_.reset();
      if (standin_) {
         standin_->Ask("quit");
         EXPECT_EQ(standin_->Wait(), 0);
         standin_.reset();
      }
      if (db_ != nullptr) {
         Vmdb_ReleaseDb(db_);
      }
      if (poll_ != nullptr) {
         OnPoll_Release(poll_);
      }
      Poll_Exit();
      if (!dir_.empty()) {
         EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
      }
   }

   // Makes a request with slots that record into e, and runs the loop until it ended.
   void Call(Ending &e, const std::function<void(const cui::AbortSlot &, const cui::EmptySlot &)> &req)
   {
      bool inCall = true;
      cui::AbortSlot aborted = [&e, &inCall](bool cancelled, const cui::Error &err) {
         e.aborted++;
         e.duringCall += inCall;
         e.cancelled = cancelled;
         auto *v = dynamic_cast<const vmdb::Error *>(&err);
         e.code = v != nullptr ? v->RetCode() : 0;
         e.message = err.what();
      };
      cui::EmptySlot done = [&e, &inCall] {
         e.done++;
         e.duringCall += inCall;
      };
      req(aborted, done);
      inCall = false;
      EXPECT_TRUE(LoopUntil([&] { return e.done + e.aborted > 0; })) << "no ending";
   }

   void Power(Ending &e, cui::power::State s)
   {
      Call(e, [&](const cui::AbortSlot &a, const cui::EmptySlot &d) {
         vm_->SetPowerState(s, cui::power::OPTION_ORDINARY, a, d);
      });
   }

   std::string dir_, cfg_;
   IVmdbPoll *poll_ = nullptr;
   VmdbDb *db_ = nullptr;
   std::unique_ptr<vmdb::Ctx> ctx_;
   std::unique_ptr<cui::VMMgr> mgr_;
   std::unique_ptr<KyrnStandin> standin_;
   cui::VM *vm_ = nullptr;
};

TEST_F(VMRequests, PowerRequestsEndInExactlyOneSlotLater)
{
   struct Case {
      const char *name;
      std::vector<const char *> steer;   // lines for the stand-in before the request
      cui::power::State state;
      bool done;
      int code;
      const char *message;                // part of the error text
      const char *vmState;                // the stand-in's state afterwards
   } cases[] = {
      { "on", {}, cui::power::STATE_ON, true, 0, "", "poweredOn" },
      { "suspend", {}, cui::power::STATE_SUSPENDED, true, 0, "", "suspended" },
      { "suspended again", {}, cui::power::STATE_SUSPENDED, false, VMDB_E_BAD_STATE,
        "not powered on", "suspended" },
      { "on after suspend", {}, cui::power::STATE_ON, true, 0, "", "poweredOn" },
      { "reset", {}, cui::power::STATE_RESET, true, 0, "", "poweredOn" },
      { "off that fails", { "power fail powerOff -44 The guest refused to stop" },
        cui::power::STATE_OFF, false, -44, "The guest refused to stop", "poweredOn" },
      { "off", {}, cui::power::STATE_OFF, true, 0, "", "poweredOff" },
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      for (const char *line : c.steer) {
         ASSERT_EQ(standin_->Ask(line), "ok");
      }
      Ending e;
      Power(e, c.state);
      EXPECT_EQ(e.duringCall, 0);
      EXPECT_EQ(e.done, c.done ? 1 : 0);
      EXPECT_EQ(e.aborted, c.done ? 0 : 1);
      EXPECT_EQ(e.code, c.code);
      EXPECT_FALSE(e.cancelled);
      EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
      EXPECT_EQ(standin_->Ask("power state"), std::string("ok ") + c.vmState);
      if (c.done) {
         EXPECT_TRUE(LoopUntil([&] {
            return vm_->GetPowerState() ==
                   (c.state == cui::power::STATE_RESET ? cui::power::STATE_ON : c.state);
         }));
      }
   }
}

TEST_F(VMRequests, ACancelledPowerOnEndsInTheAbortSlotAsCancelled)
{
   ASSERT_EQ(standin_->Ask("power hold 1"), "ok");
   Ending e;
   bool inCall = true;
   vm_->SetPowerState(cui::power::STATE_ON, cui::power::OPTION_ORDINARY,
                      [&](bool cancelled, const cui::Error &err) {
                         e.aborted++;
                         e.duringCall += inCall;
                         e.cancelled = cancelled;
                         e.code = dynamic_cast<const vmdb::Error &>(err).RetCode();
                      },
                      [&] { e.done++; });
   inCall = false;
   ASSERT_TRUE(LoopUntil([&] { return standin_->Ask("power held") == "ok 1"; }));
   vm_->CancelPowerOp();
   ASSERT_TRUE(LoopUntil([&] { return e.done + e.aborted > 0; }));
   EXPECT_EQ(e.aborted, 1);
   EXPECT_EQ(e.done, 0);
   EXPECT_EQ(e.duringCall, 0);
   EXPECT_TRUE(e.cancelled);
   EXPECT_EQ(e.code, VMDB_E_CANCELLED);
   EXPECT_EQ(standin_->Ask("power state"), "ok poweredOff");
}

TEST_F(VMRequests, AConnectionClosedUnderACommandEndsInTheAbortSlot)
{
   ASSERT_EQ(standin_->Ask("power hold 1"), "ok");
   Ending e;
   int lost = 0;
   vm_->connectionLost.connect([&] { lost++; });
   vm_->SetPowerState(cui::power::STATE_ON, cui::power::OPTION_ORDINARY,
                      [&](bool cancelled, const cui::Error &err) {
                         e.aborted++;
                         e.cancelled = cancelled;
                         e.code = dynamic_cast<const vmdb::Error &>(err).RetCode();
                      },
                      [&] { e.done++; });
   ASSERT_TRUE(LoopUntil([&] { return standin_->Ask("power held") == "ok 1"; }));
   ASSERT_EQ(standin_->Ask("mks stop"), "ok");   // the process drops the tree's connection
   ASSERT_TRUE(LoopUntil([&] { return e.done + e.aborted > 0; }));
   EXPECT_EQ(e.aborted, 1);
   EXPECT_EQ(e.done, 0);
   EXPECT_FALSE(e.cancelled);
   EXPECT_EQ(e.code, VMDB_E_PIPE_BROKEN);
   EXPECT_EQ(lost, 1);

   // A request on the lost connection still ends, in its abort slot.
   Ending after;
   Power(after, cui::power::STATE_OFF);
   EXPECT_EQ(after.aborted, 1);
   EXPECT_EQ(after.duringCall, 0);
}

TEST_F(VMRequests, ACommandTheVMDoesNotKnowGetsAnErrorStatus)
{
   Ending e;
   Call(e, [&](const cui::AbortSlot &a, const cui::EmptySlot &d) {
      vmdbLayout::rpc::Cmd cmd = vm_->GetRpcMgr().NewCmd(vm_->GetVMPath() + "cmd/##/",
                                                        "getReplayCompat");
      cmd->completed.connect([d](const vmdbLayout::rpc::Cmd &) { d(); });
      cmd->aborted.connect([a](const vmdb::Error &err) { a(false, err); });
      cmd->Invoke();
   });
   EXPECT_EQ(e.aborted, 1);
   EXPECT_EQ(e.done, 0);
   EXPECT_EQ(e.duringCall, 0);
   EXPECT_EQ(e.code, VMDB_E_NOT_IMPLEMENTED);
   EXPECT_NE(e.message.find("getReplayCompat"), std::string::npos) << e.message;
}

// One VM-database command of the VM: its results, read in the completed slot, or its error.
struct CmdEnding : Ending {
   std::map<std::string, std::string> results;
};

TEST_F(VMRequests, SnapshotCommandsGoThroughTheProcessesOwnSnapshotCode)
{
   auto run = [&](CmdEnding &e, const char *op,
                  const std::vector<std::pair<std::string, std::string>> &args,
                  const std::vector<std::string> &results) {
      Call(e, [&](const cui::AbortSlot &a, const cui::EmptySlot &d) {
         vmdbLayout::rpc::Cmd cmd = vm_->GetRpcMgr().NewCmd(vm_->GetVMPath() + "cmd/##/", op);
         for (const auto &[k, v] : args) {
            cmd->SetArg(k, v);
         }
         cmd->completed.connect([&e, d, results](const vmdbLayout::rpc::Cmd &c) {
            for (const std::string &r : results) {
               e.results[r] = c->GetResult(r);
            }
            d();
         });
         cmd->aborted.connect([a](const vmdb::Error &err) { a(false, err); });
         cmd->Invoke();
      });
   };
   std::string vmsd = dir_ + "/vm.vmsd";

   CmdEnding take;
   run(take, "createSnapshot", {{"displayName", "first"}, {"description", "before the update"}},
       {"snapshotUID"});
   ASSERT_EQ(take.done, 1) << take.message;
   EXPECT_EQ(take.duringCall, 0);
   int uid = atoi(take.results["snapshotUID"].c_str());
   EXPECT_GT(uid, 0);
   // The metadata file holds it (read as a file, not through the library).
   std::string text = oracle::ReadFile(vmsd);
   EXPECT_NE(text.find("snapshot.numSnapshots = \"1\""), std::string::npos) << text;
   EXPECT_NE(text.find("displayName = \"first\""), std::string::npos) << text;

   CmdEnding revertMissing;
   run(revertMissing, "revertToSnapshot", {{"snapshotUID", "9999"}}, {});
   EXPECT_EQ(revertMissing.aborted, 1);
   EXPECT_EQ(revertMissing.code, VMDB_E_FAIL);
   EXPECT_FALSE(revertMissing.message.empty());

   CmdEnding remove;
   run(remove, "removeSnapshot", {{"list/#1/snapshotUID", std::to_string(uid)}}, {});
   EXPECT_EQ(remove.done, 1) << remove.message;
   text = oracle::ReadFile(vmsd);
   EXPECT_NE(text.find("snapshot.numSnapshots = \"0\""), std::string::npos) << text;

   CmdEnding removeNone;
   run(removeNone, "removeSnapshot", {}, {});
   EXPECT_EQ(removeNone.aborted, 1);
   EXPECT_EQ(removeNone.code, VMDB_E_FAIL);
}

TEST_F(VMRequests, AGuestPowerOffRaisesTheNotice)
{
   Ending on;
   Power(on, cui::power::STATE_ON);
   ASSERT_EQ(on.done, 1);
   int notices = 0;
   vm_->poweredOff.connect([&] { notices++; });
   ASSERT_EQ(standin_->Ask("power guest-off"), "ok");
   EXPECT_TRUE(LoopUntil([&] { return notices > 0; }));
   EXPECT_EQ(notices, 1);
   EXPECT_EQ(vm_->GetPowerState(), cui::power::STATE_OFF);

   // A requested power-off is no guest power-off.
   Power(on, cui::power::STATE_ON);
   Ending off;
   Power(off, cui::power::STATE_OFF);
   ASSERT_EQ(off.done, 1);
   LoopUntil([&] { return vm_->GetPowerState() == cui::power::STATE_OFF; });
   EXPECT_EQ(notices, 1);
}

TEST_F(VMRequests, AMissingConfigurationFileEndsInTheAbortSlot)
{
   const std::string missing = dir_ + "/absent/none.kyrn";
   Ending e;
   Call(e, [&](const cui::AbortSlot &a, const cui::EmptySlot &) {
      mgr_->OpenVM(missing, [&](cui::VM *, bool) { e.done++; }, a);
   });
   EXPECT_EQ(e.aborted, 1);
   EXPECT_EQ(e.done, 0);
   EXPECT_EQ(e.duringCall, 0);
   EXPECT_FALSE(e.cancelled);
   EXPECT_NE(e.message.find(missing), std::string::npos) << e.message;
   EXPECT_NE(e.message.find("No such file"), std::string::npos) << e.message;
}

} // namespace
