// The shared-folders dialog of an open VM.
#include "vmFoldersDlg.h"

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

VMFoldersDlg::VMFoldersDlg(VM *vm)
   : lui::DlgChoice(L(MSGID(lumet.linux.sharedFolders) "Shared Folders")),
     editable_(vm)
{
   editable_.Load();
   auto *box = Gtk::manage(new Gtk::VBox(false, 10));
   SetContent(*box, 10);
   page_ = Gtk::manage(new lui::vmSettings::Folders(editable_, this, false));
   page_->show();
   box->pack_start(*page_, true, true, 0);
   box->show();
   SetButtons({"Save", "Cancel", "Help"}, 1, 0);
   SetDefaultSize();
   replied.connect(sigc::mem_fun(*this, &VMFoldersDlg::OnReplied));
}

VMFoldersDlg::~VMFoldersDlg()
{
   DeleteAllDlgs();
}

void
VMFoldersDlg::SetDefaultSize()
{
   GetDialog().set_default_size(400, 400);
}

cui::Dlg::RepliedAction
VMFoldersDlg::OnReplied()
{
   switch (GetChoice()) {
   case 0:
      if (editable_.GetSaveWillFail()) {
         // Reported once the reply has disabled the dialog, so that it ends usable.
         cui::PostToMainLoop(sigc::bind(
            sigc::mem_fun(*this, &VMFoldersDlg::OnSaveAborted), false,
            cui::Error(L(MSGID(lumet.linux.theStateOfTheVirtualPeriod-2)
                         "The state of the virtual machine has changed. In order to ensure "
                         "consistency, the new shared folder settings will not be saved."))));
         return REPLIED_DISABLE;
      }
      page_->Commit(cui::AbortSlot(), cui::EmptySlot());
      editable_.Save(sigc::mem_fun(*this, &VMFoldersDlg::OnSaveAborted),
                     sigc::mem_fun(static_cast<cui::Dlg &>(*this), &cui::Dlg::DeleteDlg));
      return REPLIED_DISABLE;
   case 1:
      return REPLIED_END;
   case 2:
      lui::Utils::OpenHelp(this, "IDH_OPT_SF");
      return REPLIED_KEEP;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
}

void
VMFoldersDlg::OnSaveAborted(bool cancelled, const cui::Error &error)
{
   if (!cancelled) {
      NewError(cui::Format(L(MSGID(lumet.linux.errorSavingSharedPeriod)
                             "Error saving shared folder settings: %s."),
                           std::string(error.what())),
               "");
   }
   Reenable();
}

} // namespace lumet
