// The host of the start-up's plain GTK dialogs: each is shown transient for the
// window, if any, and deleted from the main loop once it hides.
#include <gtkmm/messagedialog.h>

#include <set>

#include "productState.h"
#include "shellSeam.h"

namespace lumet {

namespace {

class BasicDialogHost : public DialogHost {
public:
   explicit BasicDialogHost(Gtk::Window *parent = nullptr) : parent_(parent) {}
   explicit BasicDialogHost(std::function<Gtk::Window *()> parentOf)
      : parent_(nullptr), parentOf_(std::move(parentOf))
   {
   }
   ~BasicDialogHost() override
   {
      for (Gtk::Dialog *d : std::set<Gtk::Dialog *>(dialogs_)) {
         delete d;
      }
   }

   void AddManagedDlg(Gtk::Dialog *dlg) override
   {
      dialogs_.insert(dlg);
      if (Gtk::Window *parent = GetParent()) {
         dlg->set_transient_for(*parent);
         dlg->set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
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
      // The product's message, as the window list shows it.
      const char *product = ProductState_GetName();
      d->set_title(product != nullptr ? product : "");
      if (!detail.empty()) {
         d->set_secondary_text(detail);
      }
      d->signal_response().connect([d](int) { d->hide(); });
      AddManagedDlg(d);
   }
   Gtk::Window *GetParent() override { return parentOf_ ? parentOf_() : parent_; }

protected:
   Gtk::Window *parent_;
   // Where the window comes and goes (embedded: the plug), asked at each dialog.
   std::function<Gtk::Window *()> parentOf_;

private:
   std::set<Gtk::Dialog *> dialogs_;
};

} // namespace

DialogHost *
NewBasicDialogHost(Gtk::Window *parent)
{
   return new BasicDialogHost(parent);
}

DialogHost *
NewBasicDialogHost(std::function<Gtk::Window *()> parentOf)
{
   return new BasicDialogHost(std::move(parentOf));
}

} // namespace lumet
