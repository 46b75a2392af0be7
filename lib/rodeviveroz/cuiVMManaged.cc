// The managed-VM stage of an open: the VM process's policy engine names the step the
// user must take next (the "manageVM" command's result); the manager's OnManageVMDone
// takes it from there. A VM without a policy has no such stage.
#include "cuiPolicyState.h"
#include "cuiVM.h"
#include "log.h"

namespace cui {

void
VMMgr::ManageVM(VM *vm, DlgMgr *dlgMgr, const ManageDoneSlot &done,
                const ManageAbortSlot &aborted)
{
   utf::string vmPath = vm->GetVMPath();
   if (!vm->GetPolicyState()->IsManagedVM()) {
      PostToMainLoop([done, vmPath] {
         if (done && !done.blocked()) {
            done(vmPath);
         }
      });
      return;
   }
   vmdbLayout::rpc::Cmd cmd = vm->GetRpcMgr().NewCmd(vmPath + "cmd/##/", "manageVM");
   std::shared_ptr<bool> alive = alive_;
   cmd->completed.connect([this, alive, dlgMgr, done, aborted](const vmdbLayout::rpc::Cmd &c) {
      if (*alive) {
         OnManageVMDone(c, dlgMgr, done, aborted);
      }
   });
   cmd->aborted.connect([aborted, vmPath](const vmdb::Error &e) {
      if (aborted && !aborted.blocked()) {
         aborted(e.RetCode() == VMDB_E_CANCELLED, e, vmPath);
      }
   });
   cmd->Invoke();
}

void
VMMgr::OnManageVMDone(const vmdbLayout::rpc::Cmd &cmd, DlgMgr *, const ManageDoneSlot &done,
                      const ManageAbortSlot &aborted)
{
   utf::string step = (*cmd)["nextStep"];
   const utf::string &path = cmd->GetPath();
   size_t at = path.rfind("cmd/#");
   utf::string vmPath = at == std::string::npos ? path : utf::string(path.substr(0, at));
   if (step.empty() || step == "none") {
      if (done && !done.blocked()) {
         done(vmPath);
      }
      return;
   }
   Log("cui::VMMgr::OnManageVMDone: no handling for the managed-VM step '%s'.\n",
       step.c_str());
   if (aborted && !aborted.blocked()) {
      aborted(false,
              Error("The managed virtual machine asked for the step '" + step +
                    "', which this program cannot take."),
              vmPath);
   }
}

} // namespace cui
