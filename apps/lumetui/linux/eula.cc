/*
 * Shows a licence text and turns whatever response ends the dialog into a single accepted or
 * declined signal. The constructor fills a read-only view and connects OnResponse, Manage only
 * shows the window and returns at once, and the answer arrives later through the main loop.
 * answered_ separates the first response from later ones. Because OnResponse ends in a delete, the
 * dialog has to be created with new, and its creator must not delete it once it has been answered.
 */
#include "eula.h"

#include <glibmm/main.h>

#include "cuiText.h"

namespace lumet {

utf::string
EULADlg::StandardText(const utf::string &productName)
{
   // The whole agreement is a format string: productName is passed twice for its two %s, and a
   // percent sign added to the wording would have to be doubled.
   return cui::Format(
      "@&!*@*@(msg.lumet.linux.eula.text.STR)"
      "END-USER LICENSE AGREEMENT FOR %s\n\n"
      "Please read this agreement carefully. By choosing \"I accept\" you agree to its "
      "terms; if you do not agree, choose \"I do not accept\" and %s closes without "
      "being used.\n\n"
      "1. Licence. You may install and use the software on computers you own or control, "
      "to run virtual machines for your own purposes.\n\n"
      "2. Restrictions. You may not sell, rent or sublicense the software, and you may "
      "not remove any notice of ownership from it.\n\n"
      "3. Virtual machines and their contents. What you run inside a virtual machine (its "
      "operating system and programs) is governed by that software's own licence; this "
      "agreement grants no rights to it.\n\n"
      "4. No warranty. The software is provided \"as is\", without warranty of any kind, "
      "express or implied, including fitness for a particular purpose. You use it at "
      "your own risk; keep copies of data that matters to you.\n\n"
      "5. Limitation of liability. To the extent the law allows, the makers of the "
      "software are not liable for any loss of data, profit or use arising from it.\n\n"
      "6. Termination. This licence ends when you fail to comply with it; you must then "
      "stop using the software and remove it.\n",
      productName, productName);
}

EULADlg::EULADlg(const utf::string &productName, const utf::string &text)
   : Gtk::Dialog(cui::Format("@&!*@*@(msg.lumet.linux.eula.title.STR)"
                             "%s License Agreement", productName))
{
   set_default_size(520, 380);
   utf::string body = text.empty() ? StandardText(productName) : text;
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
   Gtk::Button *accept = add_button(
      cui::GetLocalString("@&!*@*@(msg.lumet.linux.eula.accept)I _accept"),
      Gtk::RESPONSE_ACCEPT);
   // Return accepts what the user has read; declining is the explicit choice.
   set_default_response(Gtk::RESPONSE_ACCEPT);
   signal_response().connect(sigc::mem_fun(*this, &EULADlg::OnResponse));
   show_all_children();
   // The text is read by scrolling; the keys go to the answer.
   accept->grab_focus();
}

void
EULADlg::Manage()
{
   show();
}

void
EULADlg::OnResponse(int response)
{
   // The flag is set before hide and the signals, so a response that arrives while they run, or
   // before the idle call, neither emits again nor queues a second delete.
   if (answered_) {
      return;
   }
   answered_ = true;
   hide();
   // Every response other than accept counts as declining, including the delete event GTK sends
   // when the window is closed.
   if (response == Gtk::RESPONSE_ACCEPT) {
      accepted.emit();
   } else {
      declined.emit();
   }
   // The dialog's own response signal is still being emitted here, so deleting at once would
   // destroy the object beneath its running handler; the idle call comes after that has returned.
   Glib::signal_idle().connect_once([this]() { delete this; });
}

} // namespace lumet
