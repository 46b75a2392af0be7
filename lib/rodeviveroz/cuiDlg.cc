// The reply protocol and the manager's ownership of its dialogs.
#include "cuiDlg.h"

#include <algorithm>

namespace cui {

Dlg::~Dlg()
{
   *alive_ = false;
   destroyed.emit();
   if (mgr_ != nullptr) {
      // Deleted directly (not through DeleteDlg): the manager forgets it all the same.
      DlgMgr *mgr = mgr_;
      mgr_ = nullptr;
      mgr->RemoveDlg(this);
   }
}

void
Dlg::DeleteDlg()
{
   // The destructor tells the manager.
   delete this;
}

void
Dlg::Reenable()
{
   if (!enabled_) {
      enabled_ = true;
      OnEnabledChanged();
   }
}

void
Dlg::Reply()
{
   std::shared_ptr<bool> alive = alive_;
   RepliedAction action = replied.emit();
   if (!*alive) {
      return;   // the owner ended the dialog from its slot
   }
   switch (action) {
   case REPLIED_KEEP:
      break;
   case REPLIED_DISABLE:
      if (enabled_) {
         enabled_ = false;
         OnEnabledChanged();
      }
      break;
   case REPLIED_END:
   default:
      DeleteDlg();
      break;
   }
}

DlgMgr::~DlgMgr()
{
   DeleteAllDlgs();
}

void
DlgMgr::DeleteAllDlgs()
{
   // Each destructor takes its dialog off the list.
   while (!dlgs_.empty()) {
      delete dlgs_.front();
   }
}

void
DlgMgr::AddManagedDlg(Dlg *dlg)
{
   if (dlg == nullptr || dlg->mgr_ == this) {
      return;
   }
   if (dlg->mgr_ != nullptr) {
      dlg->mgr_->RemoveDlg(dlg);
   }
   dlg->mgr_ = this;
   dlgs_.push_back(dlg);
   dlg->Show();
   OnDlgsChanged(static_cast<int>(dlgs_.size()));
}

void
DlgMgr::Present(Dlg *dlg)
{
   if (dlg != nullptr) {
      dlg->Show();
   }
}

void
DlgMgr::OnDlgsChanged(int)
{
}

void
DlgMgr::RemoveDlg(Dlg *dlg)
{
   auto it = std::find(dlgs_.begin(), dlgs_.end(), dlg);
   if (it == dlgs_.end()) {
      return;
   }
   dlgs_.erase(it);
   dlg->mgr_ = nullptr;
   OnDlgsChanged(static_cast<int>(dlgs_.size()));
}

} // namespace cui
