// Button-row dialogs whose content the derived dialog builds.
#include "luiDlg.h"

namespace lui {

DlgChoice::DlgChoice(const utf::string &title)
   : Dlg(new Gtk::Dialog(Glib::ustring(title), false)),
     cancelIndex_(0),
     choice_(0)
{
   GetDialog().get_accessible()->set_name(Glib::ustring(title));
}

void
DlgChoice::SetContent(Gtk::Widget &content, int border)
{
   GetDialog().set_border_width(border);
   GetDialog().get_vbox()->pack_start(content, true, true);
   content.show();
}

void
DlgChoice::SetButtons(const std::vector<utf::string> &choices, int cancelIndex, int defaultIndex)
{
   cancelIndex_ = cancelIndex;
   // Until an answer arrives, the stored choice is the cancelling one.
   choice_ = cancelIndex;
   // Each button's response id is its position, so two choices answer 0 and 1; cancelIndex and
   // defaultIndex count the same way.
   for (size_t i = 0; i < choices.size(); i++) {
      GetDialog().add_button(Glib::ustring(choices[i]), static_cast<int>(i));
   }
   // An index outside the list, such as -1, sets no default response.
   if (defaultIndex >= 0 && static_cast<size_t>(defaultIndex) < choices.size()) {
      GetDialog().set_default_response(defaultIndex);
   }
}

} // namespace lui
