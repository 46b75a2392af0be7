// The VM's settings and information dialogs: at most one of each per VM, brought forward
// when it is open already.
#include "cuiText.h"
#include "luiDlg.h"
#include "msg.h"
#include "quvInfoDlg.h"
#include "vm.h"
#include "vmFoldersDlg.h"
#include "vmSettingsDlg.h"

namespace lumet {

namespace {

// Presents the dialog that is open, else adds the one make builds (none: nothing).
template <typename Make>
void
OneDialog(cui::WeakPtr<cui::Dlg> &slot, cui::DlgMgr *mgr, Make make)
{
   auto *lmgr = dynamic_cast<lui::DlgMgr *>(mgr);
   if (slot) {
      if (lmgr != nullptr) {
         lmgr->Present(slot.Get());
      }
      return;
   }
   cui::Dlg *dlg = make();
   if (dlg == nullptr) {
      return;
   }
   slot = dlg;
   if (mgr != nullptr) {
      mgr->AddManagedDlg(dlg);
   } else {
      dlg->Show();
   }
}

} // namespace

void
VM::OnVMFolders()
{
   OneDialog(foldersDlg_, GetDlgMgr(), [this]() -> cui::Dlg * { return new VMFoldersDlg(this); });
}

void
VM::OnVMSettings()
{
   OneDialog(settingsDlg_, GetDlgMgr(), [this]() -> cui::Dlg * {
      auto *dlg = new VMSettingsDlg(this);
      if (dlg->HasMemory()) {
         return dlg;
      }
      // A configuration without a memory setting has nothing for the dialog to edit.
      delete dlg;
      ShowError(cui::GetLocalString(MSGID(lumet.linux.noMemorySetting)
                                    "The virtual machine's configuration has no memory "
                                    "setting to change."));
      return nullptr;
   });
}

void
VM::OnQuvInfo()
{
   OneDialog(quvInfoDlg_, GetDlgMgr(), [this]() -> cui::Dlg * { return new quvInfo::Dlg(this); });
}

} // namespace lumet
