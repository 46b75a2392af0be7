// lumet::VMSettingsDlg, the memory dialog: see vmFoldersDlg.h for what both dialogs do.
#ifndef LUMET_VM_SETTINGS_DLG_H
#define LUMET_VM_SETTINGS_DLG_H

#include "cuiError.h"
#include "cuiVMEditable.h"
#include "luiDlg.h"
#include "luiVmSettings.h"

namespace lumet {

class VM;

class VMSettingsDlg : public lui::DlgChoice, public lui::DlgMgr {
public:
   explicit VMSettingsDlg(VM *vm);
   ~VMSettingsDlg() override;
   Gtk::Window *GetParent() override { return &GetDialog(); }
   // Whether the configuration has a memory setting to edit; without one the dialog has
   // no page and must not be shown.
   bool HasMemory() const { return page_ != nullptr; }

private:
   cui::Dlg::RepliedAction OnReplied();
   void OnSaveAborted(bool cancelled, const cui::Error &error);
   void OnSaveDone();
   void Commit();
   void Save();

   cui::VMEditableVM editable_;
   lui::vmSettings::Memory *page_ = nullptr;
};

} // namespace lumet

#endif
