// The snapshot operations of the VM's Snapshot menu. The VM process does the work: a
// take, a revert and a delete are commands of the VM's "cmd/##" array (createSnapshot,
// revertToSnapshot, removeSnapshot), so the running VM keeps its hold on its snapshot
// record and saves its own memory and screen. What the GUI adds is the question before
// a revert or a delete, and the VM's current snapshot, which it reads from the snapshot
// metadata file the VM process keeps beside the configuration (as text: the process
// holds the file's lock for its life). The file is read when the menus first ask and
// again after each operation has ended, when the process has written it.
//
// Every operation ends in exactly one of its two slots, later, from the main loop, after
// the VM's actions have been applied again (the change notice of its snapshots); the
// endings of a VM that has gone meanwhile are dropped with it.
#include "vm.h"

#include <sigc++/adaptors/track_obj.h>

#include <fstream>
#include <sstream>

#include "cuiConfirm.h"
#include "cuiPolicyState.h"
#include "cuiText.h"
#include "log.h"
#include "lumet.h"
#include "snapshot.h"
#include "vmMgr.h"
#include "vmdb.h"

namespace lumet {

namespace {

utf::string
L(const char *id, const char *english)
{
   return cui::GetLocalString(utf::string("@&!*@*@(") + id + ")" + english);
}

bool
ReadWhole(const std::string &path, std::string *text)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      return false;
   }
   std::ostringstream all;
   all << in.rdbuf();
   *text = all.str();
   return !in.bad();
}

// The metadata file of a configuration: beside it, its name without the configuration
// extension, ".vmsd" added (the snapshot library's rule).
std::string
MetadataPathOf(const std::string &cfgPath)
{
   size_t slash = cfgPath.rfind('/');
   size_t dot = cfgPath.rfind('.');
   std::string stem = cfgPath;
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      std::string ext = cfgPath.substr(dot);
      for (const char *e : {".kyrn", ".cfg", ".vmtx", ".kyrna"}) {
         if (ext == e) {
            stem = cfgPath.substr(0, dot);
         }
      }
   }
   return stem + ".vmsd";
}

// The power state of the snapshot a revert went to, as the actions take it: 0 powered
// off or unknown, 1 suspended (both end with a power-on), 2 powered on: the process runs
// the guest on from the memory stored with the snapshot, and nothing is to be powered on.
int
RevertedPowerState(const utf::string &type)
{
   return type == "poweredOn" ? 2 : type == "suspended" ? 1 : 0;
}

} // namespace

// The VM's current snapshot and the operations in flight; the slots of both are
// tracked by this object, which goes with the VM.
class VMSnapshots : public sigc::trackable {
public:
   explicit VMSnapshots(VM &vm) : vm_(vm)
   {
      vm_.connectionLost.connect(sigc::track_obj([this] { lost_ = true; }, *this));
      Refresh();
   }

   // Raised when an operation has ended: the VM's snapshots and its busy state may have
   // changed, so the actions are applied again (a revert that resumes the guest from the
   // snapshot's memory runs nothing else that would).
   sigc::signal<void> changed;

   int CurrentUID() const { return currentUID_; }
   const utf::string &CurrentName() const { return currentName_; }

   // Reads the current snapshot again; a file that cannot be read or understood means
   // no snapshot (the revert and delete items stay insensitive), with a line in the log.
   void Refresh()
   {
      currentUID_ = -1;
      currentName_.clear();
      const std::string cfg = vm_.GetConfigPath();
      std::string cfgText, vmsdText;
      if (!ReadWhole(cfg, &cfgText)) {
         return;
      }
      if (!ReadWhole(MetadataPathOf(cfg), &vmsdText)) {
         // No metadata file: a VM that has never had a snapshot.
         return;
      }
      SnapshotTree *tree = nullptr;
      SnapshotError e = Snapshot_GetTreeFromBuffers(cfgText.c_str(), vmsdText.c_str(), &tree);
      if (!Snapshot_IsSuccess(e)) {
         Log("VM %s: its snapshot record cannot be read: %s\n", cfg.c_str(),
             Snapshot_Err2String(e));
         return;
      }
      if (tree->currentIndex >= 0 && tree->currentIndex < tree->numEntries) {
         const SnapshotTreeEntry &cur = tree->entries[tree->currentIndex];
         currentUID_ = static_cast<int>(cur.uid);
         currentName_ = cur.displayName != nullptr ? cur.displayName : "";
      }
      Snapshot_FreeTree(tree);
   }

   // A command of the VM's array with its arguments; done gets the finished command.
   void Invoke(const utf::string &op, const std::vector<std::pair<utf::string, utf::string>> &args,
               const VMPeers::AbortSlot &aborted,
               const sigc::slot<void, const vmdbLayout::rpc::Cmd &> &done)
   {
      if (lost_) {
         Post(aborted, false, vmdb::Error(VMDB_E_PIPE_BROKEN, Vmdb_GetErrorText(VMDB_E_PIPE_BROKEN)));
         return;
      }
      vmdbLayout::rpc::Cmd cmd = vm_.GetRpcMgr().NewCmd(vm_.GetVMPath() + "cmd/##", op);
      for (const auto &[name, value] : args) {
         cmd->SetArg(name, value);
      }
      // The manager's one command path, as for every command of the VM's array.
      auto *mgr = dynamic_cast<common::VMMgr *>(vm_.GetMgr());
      if (mgr == nullptr) {
         Post(aborted, false,
              cui::Error(L("msg.lumet.linux.snapshot.noManager",
                           "The virtual machine has no manager to run its commands.")));
         return;
      }
      mgr->InvokeCmdWrapper(
         cmd,
         sigc::track_obj(
            [this, done](const vmdbLayout::rpc::Cmd &c) {
               // The process has written its record by now.
               Refresh();
               changed.emit();
               done(c);
            },
            *this),
         sigc::track_obj(
            [this, aborted](const vmdb::Error &e) {
               Refresh();
               changed.emit();
               aborted(e.RetCode() == VMDB_E_CANCELLED, e);
            },
            *this));
   }

   // Asks before an operation that loses the VM's state; confirmed runs it, any other
   // answer ends the operation as cancelled.
   void Ask(const utf::string &title, const utf::string &text, const utf::string &yes,
            const VMPeers::AbortSlot &aborted, const sigc::slot<void> &confirmed)
   {
      auto *q = new cui::Confirm(title, vm_.GetDlgMgr(), text,
                                 {yes, L("msg.lumet.linux.snapshot.cancel", "_Cancel")},
                                 // Return keeps the VM as it is.
                                 1, 1);
      q->confirmed.connect(sigc::track_obj([confirmed] { confirmed(); }, *this));
      q->cancelled.connect(sigc::track_obj(
         [aborted] {
            aborted(true, cui::Error(L("msg.lumet.linux.snapshot.cancelled",
                                       "The snapshot operation was cancelled.")));
         },
         *this));
      q->Invoke();
   }

   void Post(const VMPeers::AbortSlot &aborted, bool cancelled, const cui::Error &e)
   {
      cui::Error copy = e;
      cui::PostToMainLoop(sigc::track_obj([aborted, cancelled, copy] { aborted(cancelled, copy); },
                                          *this));
   }

private:
   VM &vm_;
   int currentUID_ = -1;
   utf::string currentName_;
   bool lost_ = false;
};

VMSnapshots &
VM::Snapshots() const
{
   if (!snapshots_) {
      VM &self = const_cast<VM &>(*this);
      snapshots_ = std::make_shared<VMSnapshots>(self);
      // The first call comes while the actions are being made.
      snapshots_->changed.connect([&self] {
         if (self.actions_) {
            self.actions_->OnActionChanged();
         }
      });
   }
   return *snapshots_;
}

int
VM::GetCurrentSnapshotUID() const
{
   return Snapshots().CurrentUID();
}

cui::DlgMgr *
VM::GetDlgMgr() const
{
   if (dlgMgr != nullptr) {
      return dlgMgr;
   }
   return Lumet::sLumet != nullptr ? Lumet::sLumet->dlgMgr : nullptr;
}

void
VM::StartSnapshotOp(SnapshotOp op, const AbortSlot &aborted, const DoneSlot &done)
{
   VMSnapshots &s = Snapshots();
   switch (op) {
   case TAKE:
      s.Invoke("createSnapshot",
               {{"displayName", L("msg.lumet.linux.snapshot.displayName", "Lumet Snapshot")},
                {"description", L("msg.lumet.linux.snapshot.description",
                                  "Taken from the Snapshot menu")},
                // A running VM's memory goes with it, so that a revert resumes it there.
                {"saveDeviceState", "1"}},
               aborted, [done](const vmdbLayout::rpc::Cmd &) { done(0); });
      return;
   case REVERT:
   case REMOVE: {
      // What the menu offered may be out of date: the record decides.
      s.Refresh();
      const int uid = s.CurrentUID();
      if (uid < 0) {
         s.Post(aborted, false,
                cui::Error(L("msg.lumet.linux.snapshot.none",
                             "The virtual machine has no snapshot.")));
         return;
      }
      const utf::string name = s.CurrentName();
      const utf::string id = std::to_string(uid);
      if (op == REVERT) {
         s.Ask(L("msg.lumet.linux.revertToSnapshot.title", "Revert To Snapshot"),
               cui::Format(L("msg.lumet.linux.revertToSnapshot.question",
                             "Revert to the snapshot \"%s\"? The current state of the "
                             "virtual machine will be lost."),
                           name),
               L("msg.lumet.linux.revertToSnapshot.button", "_Revert"), aborted,
               [&s, id, aborted, done] {
                  s.Invoke("revertToSnapshot", {{"snapshotUID", id}}, aborted,
                           [done](const vmdbLayout::rpc::Cmd &c) {
                              done(RevertedPowerState(c->GetResult("snapshotType")));
                           });
               });
      } else {
         s.Ask(L("msg.lumet.linux.deleteSnapshot.title", "Delete Snapshot"),
               cui::Format(L("msg.lumet.linux.deleteSnapshot.question",
                             "Delete the snapshot \"%s\"? The state it keeps cannot be "
                             "restored afterwards."),
                           name),
               L("msg.lumet.linux.deleteSnapshot.button", "_Delete"), aborted,
               [&s, id, aborted, done] {
                  s.Invoke("removeSnapshot", {{"list/#1/snapshotUID", id}}, aborted,
                           [done](const vmdbLayout::rpc::Cmd &) { done(0); });
               });
      }
      return;
   }
   case TAKE_REIMAGE:
      // Taken with the VM off: the application powers it off, has the policy take it
      // and powers it on again.
      if (Lumet::sLumet != nullptr) {
         Lumet::sLumet->TakePoweredOffSnapshot(cui::policy::SNAPSHOT_REIMAGE,
                                               [done] { done(0); });
         return;
      }
      break;
   case REVERT_REIMAGE:
      break;
   }
   // The reimage snapshot is a managed VM's, whose policy state is not joined here yet:
   // an activation anyway ends as a failure the user is told of.
   s.Post(aborted, false,
          cui::Error(L("msg.lumet.linux.snapshotUnavailable",
                       "Snapshots are not available for this virtual machine.")));
}

} // namespace lumet
