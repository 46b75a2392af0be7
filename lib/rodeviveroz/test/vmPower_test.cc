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
#include "standinVMFixture.h"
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

// At most 15 s, then what is already queued.
bool LoopUntil(const std::function<bool()> &pred)
{
   return standinvm::LoopUntil(pred, 15);
}

class VMRequests : public testing::Test, protected standinvm::StandinVM {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/cui_vm.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      cfg_ = dir_ + "/vm.kyrn";
      std::string extra = extraConfig_;
      if (disk_) {
         ASSERT_EQ(system(("qemu-img create -q -f vmdk '" + dir_ + "/disk.vmdk' 4M").c_str()), 0);
         extra += "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                  "scsi0:0.fileName = \"disk.vmdk\"\n";
      }
      FILE *f = fopen(cfg_.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(("config.version = \"8\"\ndisplayName = \"power\"\nstandin.execState = \"poweredOff\"\n" +
             extra).c_str(),
            f);
      fclose(f);
      f = fopen((dir_ + "/vm.vmsd").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);

      ASSERT_TRUE(StartLoop());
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
      StopStandinAndLoop();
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
   std::string extraConfig_;   // more lines of the VM's configuration
   bool disk_ = false;         // the VM has a disk, disk.vmdk (made by qemu-img)
   std::unique_ptr<cui::VMMgr> mgr_;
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

namespace {

// One command of the VM's cmd/## array with its arguments: its ending and results.
void RunCmd(cui::VM *vm, CmdEnding &e, const char *op,
            const std::vector<std::pair<std::string, std::string>> &args,
            const std::vector<std::string> &results, bool wait = true)
{
   bool inCall = true;
   vmdbLayout::rpc::Cmd cmd = vm->GetRpcMgr().NewCmd(vm->GetVMPath() + "cmd/##/", op);
   for (const auto &[k, v] : args) {
      cmd->SetArg(k, v);
   }
   cmd->completed.connect([&e, &inCall, results](const vmdbLayout::rpc::Cmd &c) {
      for (const std::string &r : results) {
         e.results[r] = c->GetResult(r);
      }
      e.done++;
      e.duringCall += inCall;
   });
   cmd->aborted.connect([&e, &inCall](const vmdb::Error &err) {
      e.aborted++;
      e.duringCall += inCall;
      e.code = err.RetCode();
      e.message = err.what();
   });
   cmd->Invoke();
   inCall = false;
   if (wait) {
      EXPECT_TRUE(LoopUntil([&] { return e.done + e.aborted > 0; })) << "no ending of " << op;
   }
}

// The value of a key of a configuration file, "" when it has none.
std::string ConfigValue(const std::string &path, const std::string &key)
{
   std::string text = "\n" + oracle::ReadFile(path);
   std::string head = "\n" + key + " = \"";
   size_t at = text.find(head);
   if (at == std::string::npos) {
      return "";
   }
   at += head.size();
   return text.substr(at, text.find('"', at) - at);
}

std::vector<std::string> Lines(const std::string &text)
{
   std::vector<std::string> out;
   size_t at = 0;
   for (size_t nl; out.size() < 1000 && (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(text.substr(at, nl - at));
   }
   return out;
}

// The screen a checkpoint holds, as the independent checkpoint reader writes it (PPM).
std::string CheckpointPicture(const std::string &ckpt)
{
   std::string out = ckpt + ".ppm";
   int st = -1;
   oracle::Shell("python3 " ZV_SOURCE_DIR "/tests/support/ckptfile.py dump --image '" + out + "' '" + ckpt +
                    "' >/dev/null",
                 &st);
   return st == 0 ? oracle::ReadFile(out) : "";
}

} // namespace

// Every power command the VM carries out or refuses is one line of power-commands.log
// beside its configuration, with the option it came with; other commands are not.
TEST_F(VMRequests, EachPowerCommandIsOneLineOfTheLogBesideTheVM)
{
   struct Case {
      const char *name;
      std::vector<const char *> steer;   // lines for the stand-in first
      const char *op;
      const char *option;                // softOption, nullptr for none
      const char *line;                  // the line logged, nullptr for none
   } cases[] = {
      {"on", {}, "powerOn", nullptr, "powerOn option default result done"},
      {"a reset, soft", {}, "reset", "soft", "reset option soft result done"},
      {"off, hard, refused", {"power fail powerOff -44 The guest refused to stop"}, "powerOff", "hard",
       "powerOff option hard result error -44 The guest refused to stop"},
      {"off, hard", {}, "powerOff", "hard", "powerOff option hard result done"},
      {"suspended while off", {}, "suspend", nullptr,
       "suspend option default result error -43 The virtual machine is not powered on."},
      {"a snapshot", {}, "createSnapshot", nullptr, nullptr},
      {"a command the VM does not know", {}, "getReplayCompat", nullptr, nullptr},
   };
   std::vector<std::string> logged;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      for (const char *line : c.steer) {
         ASSERT_EQ(standin_->Ask(line), "ok");
      }
      CmdEnding e;
      std::vector<std::pair<std::string, std::string>> args;
      if (c.option != nullptr) {
         args.push_back({"softOption", c.option});
      }
      RunCmd(vm_, e, c.op, args, {});
      EXPECT_EQ(e.duringCall, 0);
      if (c.line != nullptr) {
         logged.push_back(c.line);
      }
      EXPECT_EQ(Lines(oracle::ReadFile(dir_ + "/power-commands.log")), logged);
   }
   // A held command is logged once it ends: cancelled here.
   ASSERT_EQ(standin_->Ask("power hold powerOn"), "ok");
   Ending held;
   vm_->SetPowerState(cui::power::STATE_ON, cui::power::OPTION_ORDINARY,
                      [&](bool cancelled, const cui::Error &) { held.aborted++; held.cancelled = cancelled; },
                      [&] { held.done++; });
   ASSERT_TRUE(LoopUntil([&] { return standin_->Ask("power held") == "ok 1"; }));
   EXPECT_EQ(Lines(oracle::ReadFile(dir_ + "/power-commands.log")), logged);
   vm_->CancelPowerOp();
   ASSERT_TRUE(LoopUntil([&] { return held.done + held.aborted > 0; }));
   EXPECT_TRUE(held.cancelled);
   logged.push_back("powerOn option default result error " + std::to_string(VMDB_E_CANCELLED) + " " +
                    Vmdb_GetErrorText(VMDB_E_CANCELLED));
   EXPECT_EQ(Lines(oracle::ReadFile(dir_ + "/power-commands.log")), logged);
}

// The VM's configuration arms failures and holds before a user interface sends its first
// command, as the "power fail" and "power hold" lines do: each armed failure once.
class ArmedVMRequests : public VMRequests {
protected:
   ArmedVMRequests()
   {
      extraConfig_ = "standin.powerFail.powerOn = \"-44 The guest is not ready\"\n"
                     "standin.powerFail.revertToSnapshot = \"-1 The snapshot is in use.\"\n"
                     "standin.powerFail.bogus = \"no code\"\n"
                     "standin.powerHold = \"suspend\"\n";
      disk_ = true;
   }
};

TEST_F(ArmedVMRequests, TheConfigurationArmsFailuresAndHolds)
{
   struct Case {
      const char *name;
      cui::power::State state;
      bool done;
      int code;
      const char *message;
   } cases[] = {
      {"armed to fail", cui::power::STATE_ON, false, -44, "The guest is not ready"},
      {"once only", cui::power::STATE_ON, true, 0, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Ending e;
      Power(e, c.state);
      EXPECT_EQ(e.done, c.done ? 1 : 0);
      EXPECT_EQ(e.code, c.code);
      EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
   }
   EXPECT_EQ(standin_->Ask("power state"), "ok poweredOn");
   // Held by name: the suspend waits, a reset goes through meanwhile.
   Ending suspend;
   vm_->SetPowerState(cui::power::STATE_SUSPENDED, cui::power::OPTION_ORDINARY,
                      [&](bool, const cui::Error &) { suspend.aborted++; }, [&] { suspend.done++; });
   ASSERT_TRUE(LoopUntil([&] { return standin_->Ask("power held") == "ok 1"; }));
   CmdEnding reset;
   RunCmd(vm_, reset, "reset", {}, {});
   EXPECT_EQ(reset.done, 1) << reset.message;
   EXPECT_EQ(suspend.done + suspend.aborted, 0);
   ASSERT_EQ(standin_->Ask("power release"), "ok");
   ASSERT_TRUE(LoopUntil([&] { return suspend.done + suspend.aborted > 0; }));
   EXPECT_EQ(suspend.done, 1);
   EXPECT_EQ(standin_->Ask("power state"), "ok suspended");
}

// A revert the VM is told to refuse ends with its text, and the VM runs on with its
// screen and disks unchanged; the next revert shows the screen stored with the snapshot
// (the checkpoints of later takes, read by the independent reader, are the oracle) on a
// fresh child of the snapshot's disk, and the process holds its record again.
TEST_F(ArmedVMRequests, ARefusedRevertLeavesTheVMRunningAsItWas)
{
   Ending refusedOn, on;
   Power(refusedOn, cui::power::STATE_ON);   // armed to fail once
   EXPECT_EQ(refusedOn.aborted, 1);
   Power(on, cui::power::STATE_ON);
   ASSERT_EQ(on.done, 1) << on.message;
   ASSERT_EQ(standin_->Ask("power state"), "ok poweredOn");
   ASSERT_EQ(standin_->Ask("vnc-listen 0").rfind("ok vnc ", 0), 0u);
   ASSERT_EQ(standin_->Ask("vnc-paint 0 0 40 30 ff0000"), "ok");
   CmdEnding take;
   RunCmd(vm_, take, "createSnapshot", {{"displayName", "before"}}, {"snapshotUID"});
   ASSERT_EQ(take.done, 1) << take.message;
   const std::string uid = take.results["snapshotUID"];
   const std::string taken = CheckpointPicture(dir_ + "/vm-Snapshot" + uid + ".vmsn");
   ASSERT_FALSE(taken.empty());
   ASSERT_EQ(standin_->Ask("vnc-paint 100 100 50 50 00ff00"), "ok");
   const std::string config = oracle::ReadFile(cfg_);
   const std::string running = ConfigValue(cfg_, "scsi0:0.fileName");

   CmdEnding refused;
   RunCmd(vm_, refused, "revertToSnapshot", {{"snapshotUID", uid}}, {});
   EXPECT_EQ(refused.aborted, 1);
   EXPECT_EQ(refused.code, -1);
   EXPECT_NE(refused.message.find("The snapshot is in use."), std::string::npos) << refused.message;
   EXPECT_EQ(standin_->Ask("power state"), "ok poweredOn");
   EXPECT_EQ(oracle::ReadFile(cfg_), config);
   ASSERT_EQ(standin_->Ask("take 1 after-refusal"), "ok 2");
   const std::string unchanged = CheckpointPicture(dir_ + "/vm-Snapshot2.vmsn");
   EXPECT_FALSE(unchanged.empty());
   EXPECT_NE(unchanged, taken);

   CmdEnding revert;
   RunCmd(vm_, revert, "revertToSnapshot", {{"snapshotUID", uid}}, {"snapshotType"});
   ASSERT_EQ(revert.done, 1) << revert.message;
   EXPECT_EQ(revert.results["snapshotType"], "poweredOn");
   ASSERT_EQ(standin_->Ask("take 1 after-revert"), "ok 3");
   EXPECT_EQ(CheckpointPicture(dir_ + "/vm-Snapshot3.vmsn"), taken);
   // The snapshot record as the files have it: the take after the revert is the first's
   // child (not the second's), and the disk it branched a fresh child of the first's.
   EXPECT_EQ(ConfigValue(dir_ + "/vm.vmsd", "snapshot2.uid"), "3");
   EXPECT_EQ(ConfigValue(dir_ + "/vm.vmsd", "snapshot2.parent"), uid);
   std::string fresh = ConfigValue(cfg_, "scsi0:0.fileName");
   EXPECT_NE(fresh, running);
   std::string chain = oracle::Shell("qemu-img info --backing-chain '" + dir_ + "/" + fresh + "' 2>&1");
   EXPECT_NE(chain.find("image: " + dir_ + "/disk.vmdk"), std::string::npos) << chain;
}
