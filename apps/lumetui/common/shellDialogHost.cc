// The host of the start-up's plain GTK dialogs: each is shown transient for the
// window, if any, and deleted from the main loop once it hides.
#include <gtkmm/messagedialog.h>

#include <set>

#include "shellSeam.h"

namespace lumet {

namespace {

class BasicDialogHost : public DialogHost {
public:
   explicit BasicDialogHost(Gtk::Window *parent = nullptr) : parent_(parent) {}
   ~BasicDialogHost() override
   {
      for (Gtk::Dialog *d : std::set<Gtk::Dialog *>(dialogs_)) {
         delete d;
      }
   }

   void AddManagedDlg(Gtk::Dialog *dlg) override
   {
      dialogs_.insert(dlg);
      if (parent_ != nullptr) {
         dlg->set_transient_for(*parent_);
      }
      dlg->signal_hide().connect([this, dlg]() {
         // Deleted from the main loop: the dialog may still be inside its own handler.
         Glib::signal_idle().connect_once([this, dlg]() {
            if (dialogs_.erase(dlg) != 0) {
               delete dlg;
            }
         });
      });
      dlg->show();
   }
   void Present(Gtk::Dialog *dlg) override { dlg->present(); }
   void NewError(const utf::string &text, const utf::string &detail) override
   {
      auto *d = new Gtk::MessageDialog(text, false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK);
      if (!detail.empty()) {
         d->set_secondary_text(detail);
      }
      d->signal_response().connect([d](int) { d->hide(); });
      AddManagedDlg(d);
   }
   Gtk::Window *GetParent() override { return parent_; }

protected:
   Gtk::Window *parent_;

private:
   std::set<Gtk::Dialog *> dialogs_;
};

} // namespace

DialogHost *
NewBasicDialogHost(Gtk::Window *parent)
{
   return new BasicDialogHost(parent);
}

} // namespace lumet
