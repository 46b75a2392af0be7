// The "Base" action group: the application menu's own items and the placeholders that
// keep the UI definitions whole until the window's, the view's and a VM's groups supply
// the working actions of the same names; their handlers; and the move of the view into
// the embedding program's XEmbed socket.
#include <glibmm/miscutils.h>
#include <gtkmm/aboutdialog.h>
#include <gtkmm/plug.h>
#include <gtkmm/stock.h>
#include <gtkmm/table.h>
#include <gtkmm/toggleaction.h>
#include <stdlib.h>

#include <utility>
#include <vector>

#include "cuiCnx.h"
#include "cuiPolicyState.h"
#include "cuiPrefs.h"
#include "cuiText.h"
#include "log.h"
#include "lumet.h"
#include "luiBrowser.h"
#include "luiUtils.h"
#include "prefsDlg.h"
#include "vm.h"
#include "vmMgr.h"
#include "productState.h"
#include "url.h"

namespace lumet {

namespace {

// Registers the application-wide menu actions and answers them. ConnectActions fills one action
// group and keeps the group, Upgrade, Change Password and Quit in members, so that their label or
// visibility can change after the menus are built. The Quit label is worked out again when the
// preferences signal a change. About and Preferences each hold on to their dialog and bring it
// forward on a second request. Embed and Unembed pass one reference to the view back and forth, so
// calls to them have to alternate.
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

// The UI manager and the preferences are used without a check, so both must exist before this
// runs.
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
   // Greyed out and added without a handler: in this group the item only holds its place in the
   // menu.
   folders->set_sensitive(false);
   group->add(folders);

   changePasswordAction = Gtk::Action::create(
      "ChangePassword", Gtk::Stock::DIALOG_AUTHENTICATION,
      L("@&!*@*@(msg.lumet.linux.changePassword.accel)_Change Password"));
   // Starts hidden; the member kept above is what lets it be shown later.
   changePasswordAction->set_visible(false);
   group->add(changePasswordAction, NoAccel(), sigc::mem_fun(*this, &Lumet::OnChangePassword));

   // (name, label, hide when empty)
   struct Menu {
      const char *name;
      const char *label;
      // GTK hides the menu item of an empty submenu by default, so false has to be set explicitly
      // to keep a menu visible with nothing in it.
      bool hideIfEmpty;
   };
   // The table holds untranslated literals; L() runs in the loop below, so the lookup happens when
   // the actions are created.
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
   // Connected after quitAction is set. The signal reports later changes only, so the direct call
   // that follows gives the first label.
   lumetPrefs->changed.connect(sigc::mem_fun(*this, &Lumet::SetQuitActionLabel));
   SetQuitActionLabel();

   group->add(Gtk::Action::create("DeviceMenu",
                                  L("@&!*@*@(msg.lumet.linux.devices.accel)_Devices"),
                                  kPlaceholder));
   // These names get the placeholder as both label and tooltip, and no handler, so activating one
   // from this group does nothing.
   for (const char *name : {"Iconify", "Fullscreen", "Delete", "Tuvex", "AddMonitor", "NextVM",
                            "PreviousVM"}) {
      group->add(Gtk::Action::create(name, kPlaceholder, kPlaceholder));
   }

   // Position 0 puts this group ahead of those already inserted. GTK takes an action from the
   // first group that has its name, so a group meant to replace a placeholder must end up in front
   // of this one.
   uiManager->insert_action_group(group, 0);
}

// Safe to call before the action exists. The label tells the user what quitting will do to the
// open VM, so it depends on both the VM and the closing state.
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
   // Any closing state other than off or suspended is worded as a disconnect.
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
   Log("%s: help requested (topic \"\")\n", appName.c_str());
   lui::Utils::OpenHelp(dialogs != nullptr ? dialogs->GetParent() : nullptr, std::string());
}

void
Lumet::OnUpgrade()
{
   // The returned string belongs to this function and is released with free() after the browser
   // call; on null nothing is opened.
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
   // A dialog that is still held is shown as it was built, so its host and file paths are those of
   // the VM at that time.
   if (aboutDlg) {
      dialogs->Present(aboutDlg.Get());
      return;
   }
   auto *about = new Gtk::AboutDialog();
   about->set_program_name(ProductState_GetName());
   about->set_version(ProductState_GetFullVersion());
   about->set_logo_icon_name(GetIconName());

   // The host the shown VM runs on (a server's, or this machine), and with a VM where
   // its configuration and its log are.
   cui::Cnx *cnx = vm != nullptr ? vm->GetConnection() : nullptr;
   // Without a VM, or with a local connection, the name is this machine's own.
   utf::string hostName = cnx != nullptr && !cnx->IsLocal() ? cnx->GetHost()
                                                             : utf::string(g_get_host_name());
   std::vector<std::pair<utf::string, utf::string>> details;
   details.emplace_back(L("@&!*@*@(msg.lumet.linux.hostColon)Host:"), hostName);
   if (vm != nullptr) {
      // The log path is the configuration path up to and including its last slash, plus the log's
      // file name. For "/vms/a/a.vmx" the slash is at index 6, so the first 7 characters,
      // "/vms/a/", are kept.
      utf::string cfg = vm->cui::VM::GetConfigPath();
      details.emplace_back(L("@&!*@*@(msg.lumet.linux.virtualMachineConfigurationColon)"
                             "Virtual machine configuration file:"),
                           cfg);
      // The VM process keeps its log beside the configuration.
      details.emplace_back(L("@&!*@*@(msg.lumet.linux.virtualMachineLogColon)"
                             "Virtual machine log file:"),
                           cfg.substr(0, cfg.rfind('/') + 1) + "zorvik.log");
   }
   // One row without a VM, three with one. The table and its labels are managed, so their
   // containers delete them.
   auto *table = Gtk::manage(new Gtk::Table(details.size(), 2));
   table->set_col_spacings(6);
   table->set_row_spacings(2);
   table->set_border_width(6);
   for (guint row = 0; row < details.size(); row++) {
      auto *name = Gtk::manage(new Gtk::Label(details[row].first));
      name->set_alignment(0.0, 0.0);
      auto *value = Gtk::manage(new Gtk::Label(details[row].second));
      value->set_alignment(0.0, 0.0);
      // Selectable, so that a path can be copied out of the dialog.
      value->set_selectable(true);
      table->attach(*name, 0, 1, row, row + 1, Gtk::FILL, Gtk::FILL);
      // Only the value column expands; the names keep their natural width.
      table->attach(*value, 1, 2, row, row + 1, Gtk::FILL | Gtk::EXPAND, Gtk::FILL);
   }
   table->show_all();
   about->get_vbox()->pack_start(*table, Gtk::PACK_SHRINK);

   // A GTK dialog does not close itself on a response, so it is hidden here. Capturing the raw
   // pointer works because the signal belongs to that same dialog.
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
   // Built for the VM shown now; a VM opened later only brings its policy to it.
   auto *dlg = new PrefsDlg(vm != nullptr ? vm->GetCuiVM() : nullptr);
   // The member refers to the inner dialog, not to the PrefsDlg around it; that inner dialog is
   // what gets presented on the next request.
   prefsDlg = &dlg->GetDialog();
   if (dlgMgr != nullptr) {
      dlgMgr->AddManagedDlg(dlg);
   } else {
      // Embedded: no window to manage it; a dialog on no manager ends itself.
      dlg->Show();
   }
}

void
Lumet::OnChangePassword()
{
   // The action shows only for an open managed VM whose password may be changed.
   if (vm == nullptr) {
      return;
   }
   // The change goes ahead only while the VM is powered on; in any other state the user gets an
   // error and nothing is sent.
   if (vm->cui::VM::GetPowerState() != cui::power::STATE_ON) {
      dialogs->NewError(L("@&!*@*@(msg.lumet.linux.pleaseWaitUntilThePeriod)Please wait until "
                          "the Quv is powered on to change your password."),
                        utf::string());
      return;
   }
   cui::policy::PolicyState *state = vm->GetPolicyState();
   // The last user name and domain are handed over along with a flag telling whether both are
   // known.
   vmMgr->ChangePassword(vm->cui::VM::GetVMPath(), dlgMgr, state->HaveUserAndDomainInfo(),
                         state->GetLastAuthUsername(), state->GetLastAuthDomain(),
                         cui::EmptySlot(), cui::AbortSlot());
}

void
Lumet::Embed(unsigned int socketId)
{
   Gtk::Widget &view = shellView->GetWidget();
   // Must be read before the add, which sinks a floating reference and so clears the flag.
   bool floating = g_object_is_floating(view.gobj());
   // A plug kept by Unembed(false) is used again, and socketId is then ignored.
   if (plug == nullptr) {
      plug = new Gtk::Plug(static_cast<GdkNativeWindow>(socketId));
      plug->show();
   }
   plug->add(view);
   view.show();
   // A floating reference was taken over by the plug. Otherwise the view brought a reference of
   // its own, such as the one from Unembed, which is dropped now that the plug holds one: 1 before
   // the add, 2 after it, 1 again here.
   if (!floating) {
      view.unreference();
   }
}

void
Lumet::Unembed(bool destroyPlug)
{
   Gtk::Widget &view = shellView->GetWidget();
   // Taken before the removal, because the plug drops its reference then and the view could be
   // destroyed with it. It is taken even without a plug, and the next Embed releases it.
   view.reference();
   if (plug != nullptr) {
      plug->remove();
      if (destroyPlug) {
         delete plug;
         // Cleared so that the next Embed builds a new plug for the socket it is given.
         plug = nullptr;
      }
   }
}

} // namespace lumet
