#include "vmMgr.h"

#include "eula.h"
#include "vm.h"
#include "cuiCnx.h"
#include "cuiError.h"
#include "cuiPolicyState.h"

namespace lumet {

cui::VM *
VMMgr::NewVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
             const utf::string &cnxPath)
{
   const cui::Cnx *cnx = GetOpeningCnx();
   VM *vm = new VM(ctx, vmPath, cfgPath, cnxPath, cnx == nullptr || cnx->IsLocal());
   try {
      vm->ManageMessages();
   } catch (...) {
      delete vm;
      throw;
   }
   return vm;
}

void
VMMgr::ShowCustomEULA(const utf::string &text, const utf::string &cfgPath,
                      cui::EmptySlot accepted, cui::AbortSlot aborted)
{
   utf::string title;
   try {
      // The agreement is titled with the name of the master the VM was made from.
      cui::policy::PolicyState policy{utf::string(cfgPath)};
      title = policy.GetQuvMasterName();
   } catch (const vmdb::Error &e) {
      if (aborted && !aborted.blocked()) {
         aborted(false, vmdb::Error(e.RetCode(), e.what()));
      }
      return;
   }
   EULADlg *dlg = new EULADlg(title, text);
   dlg->declined.connect([aborted] {
      if (aborted && !aborted.blocked()) {
         aborted(false, cui::Error("User rejected the custom EULA."));
      }
   });
   dlg->accepted.connect([accepted] {
      if (accepted && !accepted.blocked()) {
         accepted();
      }
   });
   dlg->Manage();
}

} // namespace lumet
