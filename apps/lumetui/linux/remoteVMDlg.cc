// The "Open a Virtual Machine" dialog: a server's VMs in a list.
#include "remoteVMDlg.h"

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include "cuiCnx.h"
#include "cuiText.h"
#include "msg.h"

namespace lumet {

RemoteVMDlg::RemoteVMDlg(const cui::Cnx *cnx)
   : lui::Dlg(
        cui::GetLocalString(MSGID(lumet.linux.remoteVMDlg.title) "Open a Virtual Machine")),
     columns_(lui::VMListStore::GetColumns())
{
   Gtk::Dialog &d = GetDialog();
   // Nothing to choose from until the connection is there.
   d.set_sensitive(false);
   d.add_button(Glib::ustring(cui::GetLocalString(
                   "@&!*@*@(button.lumet.remoteVMDlg.button.cancel)Cancel")), 0);
   open_ = d.add_button(Glib::ustring(cui::GetLocalString(
                           "@&!*@*@(button.lumet.remoteVMDlg.button.open)Open")), 1);
   d.set_default_response(1);
   // Open is the default response but starts insensitive, so Enter cannot choose it before a row
   // is selected.
   open_->set_sensitive(false);

   auto *box = Gtk::manage(new Gtk::VBox(false, 10));
   box->set_border_width(10);
   d.get_vbox()->pack_start(*box, Gtk::PACK_EXPAND_WIDGET);
   auto *row = Gtk::manage(new Gtk::HBox(false, 10));
   box->pack_start(*row, Gtk::PACK_SHRINK, 0);
   auto *caption = Gtk::manage(new Gtk::Label());
   caption->set_alignment(1.0, 0.5);
   // set_markup parses its text, so the translated caption is escaped and only the bold tags
   // around it count as markup.
   caption->set_markup("<b>" + Glib::Markup::escape_text(Glib::ustring(cui::GetLocalString(
                                  MSGID(lumet.remoteVMDlg.server) "Server:"))) + "</b>");
   row->pack_start(*caption, Gtk::PACK_SHRINK, 0);
   server_.set_alignment(0.0, 0.5);
   row->pack_start(server_, Gtk::PACK_EXPAND_WIDGET, 0);
   auto *scroll = Gtk::manage(new Gtk::ScrolledWindow());
   scroll->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
   scroll->set_shadow_type(Gtk::SHADOW_IN);
   scroll->add(view_);
   box->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET, 0);
   d.set_default_size(350, 400);
   box->show_all();

   // A null connection is allowed here: the dialog then stays insensitive until SetConnection is
   // called.
   if (cnx != nullptr) {
      SetConnection(cnx);
   }
}

RemoteVMDlg::~RemoteVMDlg()
{
   // The view lets go of the model before the model reference goes.
   view_.unset_model();
}

// Needs a non-null connection, and is to be called once per dialog, since each call appends a
// column and connects the handlers again.
void
RemoteVMDlg::SetConnection(const cui::Cnx *cnx)
{
   Reenable();
   GetDialog().set_sensitive(true);
   server_.set_text(Glib::ustring(cnx->GetServerKey().host));
   list_ = lui::VMListStore::create(cnx);
   view_.set_model(list_);
   view_.set_headers_visible(false);
   view_.set_enable_search(true);
   // Typing in the list searches by the VM's name, the same column that the text renderer shows.
   view_.set_search_column(columns_.name);

   auto *column = Gtk::manage(new Gtk::TreeViewColumn());
   auto *icon = Gtk::manage(new Gtk::CellRendererPixbuf());
   column->pack_start(*icon, false);
   column->add_attribute(icon->property_stock_id(), columns_.icon);
   auto *text = Gtk::manage(new Gtk::CellRendererText());
   column->pack_start(*text, true);
   column->add_attribute(text->property_text(), columns_.name);
   view_.append_column(*column);

   view_.signal_row_activated().connect(
      [this](const Gtk::TreeModel::Path &, Gtk::TreeViewColumn *) { OnActivated(); });
   view_.get_selection()->signal_changed().connect(
      sigc::mem_fun(*this, &RemoteVMDlg::OnSelectionChanged));
   // No selection signal has come yet, so Open's state is set by hand from the current selection.
   OnSelectionChanged();
}

// Returns the id of the selected VM, not the name shown in the list. The result is empty before a
// connection is set, or when no row is selected. The const_cast is there because get_selection on
// a const view gives only a const selection, while get_selected needs a mutable one.
Glib::ustring
RemoteVMDlg::GetSelected() const
{
   auto selection = const_cast<Gtk::TreeView &>(view_).get_selection();
   if (!list_ || selection->count_selected_rows() != 1) {
      return Glib::ustring();
   }
   Gtk::TreeModel::iterator it = selection->get_selected();
   return it ? Glib::ustring((*it)[columns_.id]) : Glib::ustring();
}

void
RemoteVMDlg::OnResponse(int response)
{
   // Closing the window or Escape cancels.
   choice_ = response == 1 ? 1 : 0;
   Reply();
}

void
RemoteVMDlg::OnSelectionChanged()
{
   // The same test as in GetSelected, so Open can be pressed only while there is one row whose id
   // can be returned.
   open_->set_sensitive(view_.get_selection()->count_selected_rows() == 1);
}

void
RemoteVMDlg::OnActivated()
{
   // As a press of Open with the activated row selected (nothing when Open cannot be).
   if (open_->is_sensitive()) {
      // Going through the button makes a double click take the same path as Open: response 1
      // reaches OnResponse, which sets choice_ before it replies.
      open_->activate();
   }
}

} // namespace lumet
