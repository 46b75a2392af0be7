// A confirmation lives exactly as long as its question: it is deleted once either signal
// has run, so a caller keeps no pointer to it.
#include "cuiConfirm.h"

#include "cuiSlots.h"
#include "cuiText.h"
#include "msg.h"

namespace cui {

const Confirm::Choices &
Confirm::YES_NO()
{
   static const Choices yesNo = {GetLocalString(MSGID(button.yes) "_Yes"),
                                 GetLocalString(MSGID(button.no) "_No")};
   return yesNo;
}

Confirm::Choices
Confirm::MakeChoices(const utf::string &accept, const utf::string &decline)
{
   return {GetLocalString(accept), GetLocalString(decline)};
}

Confirm::Confirm(const utf::string &title, DlgMgr *dlgMgr, const utf::string &text,
                 const Choices &choices, int defaultIndex, int severity)
   : title_(title),
     text_(text),
     dlgMgr_(dlgMgr),
     choices_(choices),
     defaultIndex_(defaultIndex),
     severity_(severity)
{
}

Confirm::~Confirm()
{
   if (dlg_ != nullptr) {
      DlgChoice *d = dlg_;
      dlg_ = nullptr;
      d->DeleteDlg();
   }
}

void
Confirm::Invoke()
{
   if (dlgMgr_ == nullptr) {
      PostToMainLoop(sigc::bind(sigc::mem_fun(*this, &Confirm::Finish), false));
      return;
   }
   dlg_ = dlgMgr_->NewQuestion(title_, text_, choices_, defaultIndex_, severity_);
   dlg_->replied.connect(sigc::mem_fun(*this, &Confirm::OnReplied));
   dlg_->destroyed.connect(sigc::mem_fun(*this, &Confirm::OnDlgDestroyed));
   dlgMgr_->AddManagedDlg(dlg_);
}

Dlg::RepliedAction
Confirm::OnReplied()
{
   bool yes = dlg_->GetChoice() == 0;
   // The dialog ends with the reply; the signal runs after it has gone.
   DlgChoice *d = dlg_;
   dlg_ = nullptr;
   d->destroyed.clear();
   PostToMainLoop(sigc::bind(sigc::mem_fun(*this, &Confirm::Finish), yes));
   return Dlg::REPLIED_END;
}

void
Confirm::OnDlgDestroyed()
{
   // The manager went with the question still open: no answer came.
   dlg_ = nullptr;
   PostToMainLoop(sigc::bind(sigc::mem_fun(*this, &Confirm::Finish), false));
}

void
Confirm::Finish(bool yes)
{
   if (done_) {
      return;
   }
   done_ = true;
   if (yes) {
      confirmed.emit();
   } else {
      cancelled.emit();
   }
   delete this;
}

} // namespace cui
