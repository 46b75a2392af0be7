// The "Base" action group: the application menu's own items and the placeholders that
// keep the UI definitions whole until the window's, the view's and a VM's groups supply
// the working actions of the same names; their handlers; and the move of the view into
// the embedding program's XEmbed socket.
#include <glibmm/miscutils.h>
#include <gtkmm/aboutdialog.h>
#include <gtkmm/plug.h>
#include <gtkmm/stock.h>
#include <gtkmm/toggleaction.h>
#include <stdlib.h>

#include "cuiPrefs.h"
#include "cuiText.h"
#include "log.h"
#include "lumet.h"
#include "luiBrowser.h"
#include "productState.h"
#include "url.h"

namespace lumet {

namespace {

constexpr const char kPlaceholder[] = "XXX";
// No accelerator, not even the stock item's own.
Gtk::AccelKey
NoAccel()
{
   return Gtk::AccelKey("");
}

utf::string
L(const char *literal)
{
   return cui::GetLocalString(literal);
}

} // namespace

void
Lumet::ConnectActions()
{
   auto group = Gtk::ActionGroup::create("Base");
   baseActions_ = group;

   group->add(Gtk::Action::create(
      "QuvMenu",
      remoteConsole ? L("@&!*@*@(msg.lumet.linux.plugin.accel)_Remote Console")
                    : L("@&!*@*@(msg.lumet.linux.lumet.accel)_Zorvik Lumet"),
      kPlaceholder));
   group->add(Gtk::Action::create("Help", Gtk::Stock::HELP,
                                  L("@&!*@*@(msg.lumet.linux.help.accel)_Help"),
                                  L("@&!*@*@(msg.lumet.linux.showHelp)Show Help")),
              Gtk::AccelKey("F1"), sigc::mem_fun(*this, &Lumet::OnHelp));
   upgradeAction = Gtk::Action::create(
      "Upgrade", Gtk::Stock::GO_UP,
      L("@&!*@*@(msg.lumet.linux.upgradeToDovraneEllipsis.accel)_Upgrade to Dovrane..."),
      L("@&!*@*@(msg.lumet.linux.upgradeToZorvikDovrane)Upgrade to Zorvik Dovrane"));
   // Where the full product is installed, it is no upgrade.
   upgradeAction->set_visible(Glib::find_program_in_path("zorvik").empty());
   group->add(upgradeAction, NoAccel(), sigc::mem_fun(*this, &Lumet::OnUpgrade));
   group->add(Gtk::Action::create("About", Gtk::StockID("stock_about"),
                                  L("@&!*@*@(msg.lumet.linux.about.accel)_About"),
                                  cui::Format("@&!*@*@(msg.lumet.linux.about.STR)About %s",
                                              ProductState_GetName())),
              NoAccel(), sigc::mem_fun(*this, &Lumet::OnAbout));
   group->add(Gtk::Action::create("Preferences", Gtk::Stock::PREFERENCES), NoAccel(),
              sigc::mem_fun(*this, &Lumet::OnPreferences));

   auto folders = Gtk::Action::create(
      "FolderSettings", L("@&!*@*@(msg.lumet.linux.sharedFolders.accel)Shared _Folders"));
   folders->property_icon_name() = "folder-open";
   folders->set_sensitive(false);
   group->add(folders);

   changePasswordAction = Gtk::Action::create(
      "ChangePassword", Gtk::Stock::DIALOG_AUTHENTICATION,
      L("@&!*@*@(msg.lumet.linux.changePassword.accel)_Change Password"));
   changePasswordAction->set_visible(false);
   group->add(changePasswordAction, NoAccel(), sigc::mem_fun(*this, &Lumet::OnChangePassword));

   // (name, label, hide when empty)
   struct Menu {
      const char *name;
      const char *label;
      bool hideIfEmpty;
   };
   static const Menu menus[] = {
      {"SnapshotMenu", "@&!*@*@(msg.lumet.linux.snapshot.accel)_Snapshot", true},
      {"TroubleshootMenu", "@&!*@*@(msg.lumet.linux.troubleshoot.accel)_Troubleshoot", false},
      {"AdminTools",
       "@&!*@*@(msg.lumet.linux.administrativeTools.accel)Ad_ministrative Tools", true},
   };
   for (const Menu &m : menus) {
      auto a = Gtk::Action::create(m.name, L(m.label), kPlaceholder);
      a->set_sensitive(false);
      a->property_hide_if_empty() = m.hideIfEmpty;
      group->add(a);
   }

   auto offline = Gtk::ToggleAction::create("WorkOffline", "Work _Offline", kPlaceholder, false);
   offline->set_visible(false);
   group->add(offline);

   quitAction = Gtk::Action::create("Quit", Gtk::Stock::QUIT);
   group->add(quitAction, NoAccel(), [this]() { SetVMPowerStateAndClose(); });
   lumetPrefs->changed.connect(sigc::mem_fun(*this, &Lumet::SetQuitActionLabel));
   SetQuitActionLabel();

   group->add(Gtk::Action::create("DeviceMenu",
                                  L("@&!*@*@(msg.lumet.linux.devices.accel)_Devices"),
                                  kPlaceholder));
   for (const char *name : {"Iconify", "Fullscreen", "Delete", "Tuvex", "AddMonitor", "NextVM",
                            "PreviousVM"}) {
      group->add(Gtk::Action::create(name, kPlaceholder, kPlaceholder));
   }

   uiManager->insert_action_group(group, 0);
}

void
Lumet::SetQuitActionLabel()
{
   if (!quitAction) {
      return;
   }
   // With no VM open nothing is closed on the way out.
   if (vm == nullptr) {
      quitAction->property_label() = L("@&!*@*@(msg.lumet.linux.quit)_Quit");
      return;
   }
   switch (GetClosingState()) {
   case cui::power::STATE_OFF:
      quitAction->property_label() = L("@&!*@*@(msg.lumet.linux.shutdownQuit)Shutdown and _Quit");
      break;
   case cui::power::STATE_SUSPENDED:
      quitAction->property_label() = L("@&!*@*@(msg.lumet.linux.suspendQuit)Suspend and _Quit");
      break;
   default:
      quitAction->property_label() =
         L("@&!*@*@(msg.lumet.linux.disconnectQuit)Disconnect and _Quit");
      break;
   }
}

void
Lumet::OnHelp()
{
   // The help pages are the help-link table's; an empty topic is its index.
   char *url = URL_Get(0, FALSE);
   Log("%s: help requested (topic \"\")\n", appName.c_str());
   if (url != nullptr) {
      lui::Browser::OpenURL(dialogs != nullptr ? dialogs->GetParent() : nullptr, url, false);
      free(url);
   }
}

void
Lumet::OnUpgrade()
{
   char *url = URL_Get(151, TRUE);
   if (url != nullptr) {
      lui::Browser::OpenURL(shellWindow != nullptr ? &shellWindow->GetWindow() : nullptr, url,
                            false);
      free(url);
   }
}

void
Lumet::OnAbout()
{
   if (aboutDlg) {
      dialogs->Present(aboutDlg.Get());
      return;
   }
   auto *about = new Gtk::AboutDialog();
   about->set_program_name(ProductState_GetName());
   about->set_version(ProductState_GetFullVersion());
   about->set_logo_icon_name(GetIconName());
   about->signal_response().connect([about](int) { about->hide(); });
   aboutDlg = about;
   dialogs->AddManagedDlg(about);
}

void
Lumet::OnPreferences()
{
   if (prefsDlg) {
      dialogs->Present(prefsDlg.Get());
      return;
   }
   // The preference pages come with the preferences dialog of its own; this is its frame.
   auto *dlg = new Gtk::Dialog(L("@&!*@*@(msg.lumet.linux.preferences.title)Preferences"));
   dlg->add_button(Gtk::Stock::CLOSE, Gtk::RESPONSE_CLOSE);
   dlg->set_default_size(360, 240);
   dlg->signal_response().connect([dlg](int) { dlg->hide(); });
   prefsDlg = dlg;
   dialogs->AddManagedDlg(dlg);
}

void
Lumet::OnChangePassword()
{
   // The action shows only for an open managed VM that is powered on.
   if (vm == nullptr) {
      dialogs->NewError(L("@&!*@*@(msg.lumet.linux.pleaseWaitUntilThePeriod)Please wait until "
                          "the Quv is powered on to change your password."),
                        utf::string());
   }
}

void
Lumet::Embed(unsigned int socketId)
{
   Gtk::Widget &view = shellView->GetWidget();
   bool floating = g_object_is_floating(view.gobj());
   if (plug == nullptr) {
      plug = new Gtk::Plug(static_cast<GdkNativeWindow>(socketId));
      plug->show();
   }
   plug->add(view);
   view.show();
   if (!floating) {
      view.unreference();
   }
}

void
Lumet::Unembed(bool destroyPlug)
{
   Gtk::Widget &view = shellView->GetWidget();
   view.reference();
   if (plug != nullptr) {
      plug->remove();
      if (destroyPlug) {
         delete plug;
         plug = nullptr;
      }
   }
}

} // namespace lumet
