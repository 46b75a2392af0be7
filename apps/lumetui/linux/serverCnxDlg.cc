// The "Connect to a server" dialog: three entries, a status row and a progress row.
#include "serverCnxDlg.h"

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/stock.h>
#include <gtkmm/table.h>

#include "cuiText.h"
#include "msg.h"

namespace lumet {

namespace {

Gtk::Label *
RowLabel(const utf::string &literal)
{
   auto *l = Gtk::manage(new Gtk::Label(Glib::ustring(cui::GetLocalString(literal)), false));
   l->set_alignment(1.0, 0.5);
   return l;
}

} // namespace

ServerCnxDlg::ServerCnxDlg(const cui::ServerKey &key)
   : lui::Dlg(cui::GetLocalString(MSGID(lumet.linux.serverCnxDlg.title) "Connect to a server")),
     progressAlign_(0.5, 0.0, 1.0, 0.0),
     statusIcon_(Gtk::Stock::DIALOG_INFO, Gtk::ICON_SIZE_DIALOG)
{
   Gtk::Dialog &d = GetDialog();
   cancel_ = d.add_button(
      Glib::ustring(cui::GetLocalString("@&!*@*@(button.lumet.serverCnxDlg.button.cancel)Cancel")), 0);
   connect_ = d.add_button(
      Glib::ustring(cui::GetLocalString("@&!*@*@(button.lumet.serverCnxDlg.button.connect)Connect")), 1);
   d.set_default_response(1);
   connect_->signal_clicked().connect(sigc::mem_fun(*this, &ServerCnxDlg::OnConnectClicked));

   auto *box = Gtk::manage(new Gtk::VBox(false, 10));
   box->set_border_width(10);
   d.get_vbox()->pack_start(*box, Gtk::PACK_EXPAND_WIDGET);
   auto *table = Gtk::manage(new Gtk::Table(4, 2, false));
   table->set_row_spacings(10);
   table->set_col_spacings(10);
   box->pack_start(*table, Gtk::PACK_SHRINK, 0);
   const Gtk::AttachOptions both = Gtk::FILL, wide = Gtk::EXPAND | Gtk::FILL;
   table->attach(*RowLabel(MSGID(lumet.serverCnxDlg.hostname) "Host Name:"), 0, 1, 0, 1, both, both);
   table->attach(host_, 1, 2, 0, 1, wide, both);
   table->attach(*RowLabel(MSGID(lumet.serverCnxDlg.username) "User:"), 0, 1, 1, 2, both, both);
   table->attach(user_, 1, 2, 1, 2, wide, both);
   table->attach(*RowLabel(MSGID(lumet.serverCnxDlg.password) "Password:"), 0, 1, 2, 3, both,
                 both);
   table->attach(password_, 1, 2, 2, 3, wide, both);
   statusIcon_.set_alignment(0.5, 0.5);
   table->attach(statusIcon_, 0, 1, 3, 4, both, both);
   statusText_.set_selectable(true);
   statusText_.set_line_wrap(true);
   // A server's text may be one long word: it breaks inside it rather than widen the row.
   statusText_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
   statusText_.set_alignment(0.0, 0.5);
   table->attach(statusText_, 1, 2, 3, 4, wide, both);

   host_.set_text(Glib::ustring(key.host));
   user_.set_text(Glib::ustring(key.user));
   password_.set_visibility(false);
   for (Gtk::Entry *e : { &host_, &user_, &password_ }) {
      e->set_activates_default(true);
   }
   {
      // A key whose record cannot be read fills nothing (GetPassword logs why).
      utf::string plain;
      key.GetPassword(&plain);
      password_.set_text(Glib::ustring(plain));
      cui::WipeString(&plain);
   }

   box->pack_start(progressAlign_, Gtk::PACK_EXPAND_WIDGET, 0);
   progress_.set_text(Glib::ustring(
      cui::GetLocalString(MSGID(lumet.serverCnxDlg.connecting) "Connecting...")));
   progress_.set_pulse_step(0.1);
   progress_.show();
   progressAlign_.add(progress_);

   statusText_.set_markup(Glib::ustring(cui::Format(
      MSGID(lumet.serverCnxDlg.info)
      "You can connect to %s 3.0, %s 2.0, %s 2.0 or any later version of these products.",
      "Zorvik Kelmo Server", "Zorvik Orvanel", "Zorvik Server")));
   d.set_default_size(400, 150);

   host_.signal_changed().connect(sigc::mem_fun(*this, &ServerCnxDlg::OnEntryChanged));
   user_.signal_changed().connect(sigc::mem_fun(*this, &ServerCnxDlg::OnEntryChanged));
   OnEntryChanged();
   box->show_all();
   progressAlign_.hide();
}

ServerCnxDlg::~ServerCnxDlg()
{
   // The timer pulses the bar: it stops before the widgets go.
   pulse_.disconnect();
}

cui::ServerKey
ServerCnxDlg::GetServerKey() const
{
   cui::ServerKey key(utf::string(host_.get_text()), utf::string(user_.get_text()));
   Glib::ustring text = password_.get_text();
   std::string &raw = const_cast<std::string &>(text.raw());
   key.SetPassword(raw.c_str(), raw.size());
   // The entry's copy is the only plaintext left.
   cui::WipeString(&raw);
   return key;
}

void
ServerCnxDlg::ClickConnect()
{
   connect_->activate();
}

void
ServerCnxDlg::SetConnectFailed(bool, const cui::Error &error)
{
   Reenable();
   statusIcon_.set(Gtk::Stock::DIALOG_ERROR, Gtk::ICON_SIZE_DIALOG);
   // The text is the server's: shown as written, never read as markup.
   statusText_.set_markup("<b>" + Glib::Markup::escape_text(error.what()) + "</b>");
   pulse_.disconnect();
   progressAlign_.hide();
   statusIcon_.show();
   statusText_.show();
}

void
ServerCnxDlg::OnResponse(int response)
{
   // Closing the window or Escape cancels.
   choice_ = response == 1 ? 1 : 0;
   Reply();
}

void
ServerCnxDlg::OnEnabledChanged()
{
   // While the owner connects, the entries and Connect wait; Cancel stays usable.
   bool on = IsEnabled();
   for (Gtk::Entry *e : { &host_, &user_, &password_ }) {
      e->set_sensitive(on);
   }
   cancel_->set_sensitive(true);
   if (on) {
      OnEntryChanged();
   } else {
      connect_->set_sensitive(false);
   }
}

void
ServerCnxDlg::OnEntryChanged()
{
   // Nothing is trimmed: a single space is a host or user name as far as this goes.
   connect_->set_sensitive(IsEnabled() && host_.get_text_length() > 0 &&
                           user_.get_text_length() > 0);
}

void
ServerCnxDlg::OnConnectClicked()
{
   pulse_.disconnect();
   pulse_ = Glib::signal_timeout().connect(
      [this] {
         progress_.pulse();
         return true;
      },
      100);
   statusIcon_.hide();
   statusText_.hide();
   progressAlign_.show();
}

} // namespace lumet
