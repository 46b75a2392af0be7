// A plain view, window and dialog host behind the start-up's interfaces: a notebook
// whose first page is the welcome page (its Open button asks for the chooser), the
// UI manager's bars packed above it, and a window that holds the view.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/notebook.h>
#include <gtkmm/stock.h>
#include <gtkmm/toggleaction.h>

#include <set>

#include "cuiText.h"
#include "productState.h"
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

class BasicView : public ShellView, public Gtk::VBox {
public:
   BasicView() : actions_(Gtk::ActionGroup::create("ViewActions")),
                 open_(cui::GetLocalString("@&!*@*@(msg.lumet.linux.welcome.open)"
                                           "Open a Virtual Machine"))
   {
      pack_start(bars_, Gtk::PACK_SHRINK);
      pack_start(notebook_, Gtk::PACK_EXPAND_WIDGET);
      notebook_.set_show_tabs(false);
      notebook_.set_show_border(false);
      welcome_.set_border_width(24);
      welcome_.pack_start(title_, Gtk::PACK_SHRINK);
      welcome_.pack_start(open_, Gtk::PACK_SHRINK);
      title_.set_markup("<big><b>" +
                        Glib::Markup::escape_text(cui::GetLocalString(
                           "@&!*@*@(msg.lumet.linux.welcome.title)Welcome")) +
                        "</b></big>");
      open_.signal_clicked().connect([this]() { openClicked.emit(); });
      // The names the application's UI definitions use of the view's and a VM's groups.
      for (const char *name : {"ConsoleView", "ApplianceView", "TuvexView", "Grab", "Spinner",
                               "ExtensionsSpinner"}) {
         actions_->add(Gtk::Action::create(name, name));
      }
      actions_->add(Gtk::ToggleAction::create("Stick", "Stick"));
      notebook_.append_page(welcome_, "Welcome");
      show_all_children();
   }

   Gtk::Widget &GetWidget() override { return *this; }
   Glib::RefPtr<Gtk::ActionGroup> GetActionGroup() override { return actions_; }
   void AddWidget(Gtk::Widget *widget) override
   {
      bars_.pack_start(*widget, Gtk::PACK_SHRINK);
      widget->show();
   }
   void SetChromeVisible(bool visible) override { bars_.set_visible(visible); }
   void SetSplashMode() override { notebook_.hide(); }
   void SwitchStyle(int) override {}

private:
   Glib::RefPtr<Gtk::ActionGroup> actions_;
   Gtk::VBox bars_;
   Gtk::Notebook notebook_;
   Gtk::VBox welcome_{false, 12};
   Gtk::Label title_;
   Gtk::Button open_;
};

class BasicWindow : public ShellWindow, public Gtk::Window {
public:
   BasicWindow(ShellView *view, int)
      : actions_(Gtk::ActionGroup::create("WindowActions")), host_(this)
   {
      set_title(ProductState_GetName());
      set_default_size(800, 600);
      add(view->GetWidget());
   }

   Gtk::Window &GetWindow() override { return *this; }
   Glib::RefPtr<Gtk::ActionGroup> GetActionGroup() override { return actions_; }
   void AddManagedDlg(Gtk::Dialog *dlg) override { host_.AddManagedDlg(dlg); }
   void Present(Gtk::Dialog *dlg) override { host_.Present(dlg); }
   void NewError(const utf::string &text, const utf::string &detail) override
   {
      host_.NewError(text, detail);
   }
   Gtk::Window *GetParent() override { return this; }

private:
   Glib::RefPtr<Gtk::ActionGroup> actions_;
   BasicDialogHost host_;
};

} // namespace

DialogHost *
NewBasicDialogHost(Gtk::Window *parent)
{
   return new BasicDialogHost(parent);
}

ShellFactory
GetDefaultShellFactory()
{
   ShellFactory f;
   f.makeView = []() -> ShellView * { return Gtk::manage(new BasicView()); };
   f.makeWindow = [](ShellView *view, int mode) -> ShellWindow * {
      return new BasicWindow(view, mode);
   };
   f.makeDialogHost = []() -> DialogHost * { return new BasicDialogHost(); };
   return f;
}

} // namespace lumet
