/*
 * lumet::VMFoldersDlg ("Shared Folders") and lumet::VMSettingsDlg ("Change Memory
 * Allocation"): one aspect of an open VM's configuration each, loaded into an editable
 * when the dialog is made and saved back through the VM on the first button. A save
 * that would not match what the user saw (the file or the VM's power state changed
 * since the load) is refused with one error; a failed save shows its error; both leave
 * the dialog usable with the user's values. Cancel closes without saving; Help opens the
 * dialog's help page and leaves it open.
 *
 * The VM's controller makes them (lumet::VM::OnVMFolders, OnVMSettings) and adds them to
 * its dialog manager; a dialog ends by being deleted.
 */
#ifndef LUMET_VM_FOLDERS_DLG_H
#define LUMET_VM_FOLDERS_DLG_H

#include "cuiError.h"
#include "cuiVMEditable.h"
#include "luiDlg.h"
#include "luiVmSettings.h"

namespace lumet {

class VM;

class VMFoldersDlg : public lui::DlgChoice, public lui::DlgMgr {
public:
   explicit VMFoldersDlg(VM *vm);
   ~VMFoldersDlg() override;
   virtual void SetDefaultSize();
   Gtk::Window *GetParent() override { return &GetDialog(); }

private:
   cui::Dlg::RepliedAction OnReplied();
   void OnSaveAborted(bool cancelled, const cui::Error &error);

   cui::VMEditableVM editable_;
   lui::vmSettings::Folders *page_ = nullptr;
};

} // namespace lumet

#endif
