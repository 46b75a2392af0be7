// The platform-neutral forms of the information message and the roaming close question.
#include "cuiDlg.h"
#include "cuiDlgCloseRoamingVM.h"
#include "cuiText.h"
#include "msg.h"

namespace cui {

void
DlgMgr::NewInfo(const utf::string &text, const utf::string &title)
{
   DlgChoice *dlg =
      NewQuestion(title, text, {GetLocalString(MSGID(button.ok) "_OK")}, 0, 0);
   if (dlg != nullptr) {
      AddManagedDlg(dlg);
   }
}

DlgCloseRoamingVM *
DlgMgr::NewCloseRoamingVM(bool)
{
   return nullptr;
}

} // namespace cui
