// The guest-OS choice.
#include "luiGosSelector.h"

#include "cuiText.h"
#include "msg.h"

namespace lui {

GosSelector::GosSelector(cui::Host *, int cfgVersion)
   : Gtk::VBox(false, 10),
     list_(cui::GetGuestOSList(cfgVersion)),
     frame_(Glib::ustring(cui::GetLocalString(MSGID(lui.gos.title) "_Guest Operating System")))
{
   // Rows are added in list_ order, so a row number is also an index into list_; both lookups
   // below depend on this.
   for (const cui::GuestOSInfo &g : list_) {
      combo_.append_text(Glib::ustring(g.name));
   }
   if (!list_.empty()) {
      combo_.set_active(0);
   }
   frame_.SetContent(combo_);
   frame_.SetMnemonicWidget(combo_);
   pack_start(frame_, false, false);
   show_all_children();
}

cui::GuestOSInfo
GosSelector::GetGuestOSInfo() const
{
   int i = combo_.get_active_row_number();
   // No active row reads as -1. The fallback is the first guest, or a default-constructed one when
   // the list is empty.
   if (i < 0 || static_cast<size_t>(i) >= list_.size()) {
      return list_.empty() ? cui::GuestOSInfo() : list_.front();
   }
   return list_[i];
}

bool
GosSelector::SetGuestOS(const utf::string &id)
{
   for (size_t i = 0; i < list_.size(); i++) {
      if (list_[i].id == id) {
         combo_.set_active(static_cast<int>(i));
         return true;
      }
   }
   // An unknown identifier leaves the current choice untouched.
   return false;
}

} // namespace lui
