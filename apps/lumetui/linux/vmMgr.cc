#include "vmMgr.h"

#include "eula.h"
#include "vm.h"
#include "cuiError.h"

namespace lumet {

cui::VM *
VMMgr::NewVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
             const utf::string &cnxPath)
{
   return new VM(ctx, vmPath, cfgPath, cnxPath);
}

void
VMMgr::ShowCustomEULA(const utf::string &text, const utf::string &cfgPath,
                      cui::EmptySlot accepted, cui::AbortSlot aborted)
{
   utf::string title;
   try {
      if (masterName_) {
         title = masterName_(utf::string(cfgPath));
      }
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
