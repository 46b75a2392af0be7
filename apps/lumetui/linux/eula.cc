#include "eula.h"

#include <glibmm/main.h>

#include "cuiText.h"

namespace lumet {

EULADlg::EULADlg(const utf::string &productName, const utf::string &text)
   : Gtk::Dialog(cui::Format("@&!*@*@(msg.lumet.linux.eula.title.STR)"
                             "%s License Agreement", productName))
{
   set_default_size(520, 380);
   utf::string body = text.empty()
      ? cui::Format("@&!*@*@(msg.lumet.linux.eula.text.STR)"
                    "Please read the end-user license agreement of %s. You must accept "
                    "it to use the product; if you do not accept it, %s closes.",
                    productName, productName)
      : text;
   view_.get_buffer()->set_text(body);
   view_.set_editable(false);
   view_.set_cursor_visible(false);
   view_.set_wrap_mode(Gtk::WRAP_WORD);
   scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
   scroll_.set_shadow_type(Gtk::SHADOW_IN);
   scroll_.add(view_);
   get_vbox()->pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
   add_button(cui::GetLocalString("@&!*@*@(msg.lumet.linux.eula.decline)I _do not accept"),
              Gtk::RESPONSE_REJECT);
   add_button(cui::GetLocalString("@&!*@*@(msg.lumet.linux.eula.accept)I _accept"),
              Gtk::RESPONSE_ACCEPT);
   set_default_response(Gtk::RESPONSE_REJECT);
   signal_response().connect(sigc::mem_fun(*this, &EULADlg::OnResponse));
   show_all_children();
}

void
EULADlg::Manage()
{
   show();
}

void
EULADlg::OnResponse(int response)
{
   if (answered_) {
      return;
   }
   answered_ = true;
   hide();
   if (response == Gtk::RESPONSE_ACCEPT) {
      accepted.emit();
   } else {
      declined.emit();
   }
   Glib::signal_idle().connect_once([this]() { delete this; });
}

} // namespace lumet
