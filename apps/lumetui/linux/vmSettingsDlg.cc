// The memory dialog of an open VM.
#include "vmSettingsDlg.h"

#include <gtkmm/box.h>

#include "cuiText.h"
#include "luiUtils.h"
#include "msg.h"
#include "vm.h"
#include "vm_assert.h"

namespace lumet {

namespace {

utf::string
L(const char *literal)
{
   return cui::GetLocalString(literal);
}

} // namespace

VMSettingsDlg::VMSettingsDlg(VM *vm)
   : lui::DlgChoice(L(MSGID(lumet.linux.changeMemoryAllocation) "Change Memory Allocation")),
     editable_(vm)
{
   editable_.Load();
   auto *box = Gtk::manage(new Gtk::VBox(false, 10));
   SetContent(*box, 10);
   auto mems = editable_.GetMemoryList().GetDevices();
   if (!mems.empty()) {
      page_ = Gtk::manage(new lui::vmSettings::Memory(editable_, mems[0], utf::string()));
      page_->show();
      box->pack_start(*page_, false, false, 0);
   }
   auto *spacer = Gtk::manage(new Gtk::HBox(false, 10));
   spacer->show();
   box->pack_start(*spacer, false, false, 0);
   box->show();
   SetButtons({"OK", "Cancel", "Help"}, 1, 0);
   replied.connect(sigc::mem_fun(*this, &VMSettingsDlg::OnReplied));
}

VMSettingsDlg::~VMSettingsDlg()
{
   DeleteAllDlgs();
}

cui::Dlg::RepliedAction
VMSettingsDlg::OnReplied()
{
   switch (GetChoice()) {
   case 0:
      if (editable_.GetSaveWillFail()) {
         // Reported once the reply has disabled the dialog, so that it ends usable.
         cui::PostToMainLoop(sigc::bind(
            sigc::mem_fun(*this, &VMSettingsDlg::OnSaveAborted), false,
            cui::Error(L(MSGID(lumet.linux.theStateOfTheVirtualPeriod)
                         "The state of the virtual machine has changed. In order to ensure "
                         "consistency, the new memory allocation will not be saved."))));
         return REPLIED_DISABLE;
      }
      // The page may refuse at once: its answer comes once the reply has disabled the
      // dialog, so that a refusal ends with the dialog usable.
      cui::PostToMainLoop(sigc::mem_fun(*this, &VMSettingsDlg::Commit));
      return REPLIED_DISABLE;
   case 1:
      return REPLIED_END;
   case 2:
      lui::Utils::OpenHelp(this, "IDH_CFG_MEMORY");
      return REPLIED_KEEP;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
}

void
VMSettingsDlg::Commit()
{
   if (page_ == nullptr) {
      Reenable();
      return;
   }
   page_->Commit(sigc::mem_fun(*this, &VMSettingsDlg::OnSaveAborted),
                 sigc::mem_fun(*this, &VMSettingsDlg::Save));
}

void
VMSettingsDlg::Save()
{
   editable_.Save(sigc::mem_fun(*this, &VMSettingsDlg::OnSaveAborted),
                  sigc::mem_fun(*this, &VMSettingsDlg::OnSaveDone));
}

void
VMSettingsDlg::OnSaveDone()
{
   DeleteDlg();
}

void
VMSettingsDlg::OnSaveAborted(bool cancelled, const cui::Error &error)
{
   if (!cancelled) {
      NewError(cui::Format(L(MSGID(lumet.linux.errorSavingMemoryPeriod)
                             "Error saving memory allocation: %s."),
                           std::string(error.what())),
               "");
   }
   Reenable();
}

} // namespace lumet
