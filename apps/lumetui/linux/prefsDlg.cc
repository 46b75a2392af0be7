// The Preferences dialog: one of three layouts of the close behaviour, chosen from the
// VM at construction, and the update check. Every control's handler is live as soon as
// it is packed, so the dialog's own selections (filling the controls, a forced close
// behaviour) store what they show, as a click would.
#include "prefsDlg.h"

#include <gtkmm/box.h>

#include "cuiPrefs.h"
#include "cuiText.h"
#include "cuiVMRoamingExit.h"
#include "log.h"
#include "luiFrame.h"
#include "luiSpacer.h"
#include "luiUtils.h"

namespace lumet {

namespace {

Glib::ustring
L(const char *literal)
{
   return Glib::ustring(cui::GetLocalString(literal));
}

} // namespace

// Members are initialised in the order the header declares them, so each radio group must stay
// declared before the radios that join it here. suspend_ joins closeGroup_ first and therefore
// starts out checked, before any preference has been read.
PrefsDlg::PrefsDlg(cui::VM *vm)
   : lui::Dlg(cui::GetLocalString("@&!*@*@(msg.lumet.linux.preferences)Preferences")),
     suspend_(closeGroup_, L("@&!*@*@(msg.lumet.linux.suspendTheVirtual.accel)_Suspend the virtual machine"), true),
     powerOff_(closeGroup_, L("@&!*@*@(msg.lumet.linux.powerOffTheVirtual.accel)_Power off the virtual machine"), true),
     leaveRunning_(closeGroup_, L("@&!*@*@(msg.lumet.linux.leaveTheVirtualMachine.accel)_Leave the virtual machine running"), true),
     confirm_(L("@&!*@*@(msg.lumet.linux.confirmBeforeClosing.accel)Co_nfirm before closing"), true),
     goMobile_(roamingGroup_, L("@&!*@*@(msg.lumet.linux.roamingVMGoMobile.accel)_Go mobile"), true),
     ask_(roamingGroup_, L("@&!*@*@(msg.lumet.linux.roamingVMStayConnected.accel)_Ask to go mobile or stay connected to the computer"), true),
     webUpdate_(L("@&!*@*@(msg.lumet.linux.checkTheWebForUpdates.accel)Check the web for _updates on startup"), true),
     vm_(vm)
{
   Gtk::Dialog &d = GetDialog();
   auto *content = Gtk::manage(new Gtk::VBox(false, 10));
   content->set_border_width(10);
   d.get_vbox()->pack_start(*content, Gtk::PACK_EXPAND_WIDGET);

   auto *closeFrame =
      Gtk::manage(new lui::Frame(L("@&!*@*@(msg.lumet.linux.closeBehavior)Close Behavior")));
   content->pack_start(*closeFrame, Gtk::PACK_SHRINK, 0);
   auto *closeBox = Gtk::manage(new Gtk::VBox(false, 0));
   closeFrame->SetContent(*closeBox);
   // Only the controls packed in the chosen branch get a handler. OnPrefsChanged may still set the
   // others, but that stores nothing: when a roaming VM goes away, for example, the close radios
   // are filled without ever having been shown.
   if (!IsRoamingVMOrPocketQuv()) {
      closeBox->pack_start(suspend_, Gtk::PACK_EXPAND_WIDGET, 0);
      suspend_.signal_toggled().connect(sigc::mem_fun(*this, &PrefsDlg::OnExitChanged));
      closeBox->pack_start(powerOff_, Gtk::PACK_EXPAND_WIDGET, 0);
      powerOff_.signal_toggled().connect(sigc::mem_fun(*this, &PrefsDlg::OnExitChanged));
      closeBox->pack_start(*Gtk::manage(new lui::Spacer(0, 10)), Gtk::PACK_EXPAND_WIDGET, 0);
      closeBox->pack_start(confirm_, Gtk::PACK_EXPAND_WIDGET, 0);
      confirm_.signal_toggled().connect(sigc::mem_fun(*this, &PrefsDlg::OnConfirmChanged));
   } else if (!CanUserSetRoamingVMExit()) {
      closeBox->pack_start(confirm_, Gtk::PACK_EXPAND_WIDGET, 0);
      confirm_.signal_toggled().connect(sigc::mem_fun(*this, &PrefsDlg::OnConfirmChanged));
   } else {
      closeBox->pack_start(goMobile_, Gtk::PACK_EXPAND_WIDGET, 0);
      goMobile_.signal_toggled().connect(
         sigc::mem_fun(*this, &PrefsDlg::OnRoamingVMExitChanged));
      closeBox->pack_start(ask_, Gtk::PACK_EXPAND_WIDGET, 0);
      ask_.signal_toggled().connect(sigc::mem_fun(*this, &PrefsDlg::OnRoamingVMExitChanged));
   }

   auto *webFrame = Gtk::manage(new lui::Frame(L("@&!*@*@(msg.lumet.linux.webUpdate)Web Update")));
   content->pack_start(*webFrame, Gtk::PACK_SHRINK, 0);
   webFrame->SetContent(webUpdate_);
   webUpdate_.signal_toggled().connect(sigc::mem_fun(*this, &PrefsDlg::OnWebUpdateChanged));

   d.add_button(L("@&!*@*@(button.lumet.linux.close)_Close"), 0);
   d.add_button(L("@&!*@*@(button.lumet.linux.help)_Help"), 1);
   d.set_default_response(0);
   content->show_all();

   replied.connect(sigc::mem_fun(*this, &PrefsDlg::OnReplied));

   if (vm_ != nullptr) {
      // The dialog may outlive its VM: from the VM's end on it has none.
      vm_->goingAway.connect(sigc::mem_fun(*this, &PrefsDlg::OnVMGoingAway));
   }
   // A change of one preference refills the whole dialog. This does not loop with the handlers
   // that store values, because set_active on a control already in that state emits no toggled
   // signal.
   if (cui::LumetPrefs *prefs = cui::GetLumetPrefs()) {
      prefs->quitActionChanged.connect(sigc::mem_fun(*this, &PrefsDlg::OnPrefsChanged));
      prefs->confirmQuitChanged.connect(sigc::mem_fun(*this, &PrefsDlg::OnPrefsChanged));
      prefs->webUpdateOnStartupChanged.connect(sigc::mem_fun(*this, &PrefsDlg::OnPrefsChanged));
      prefs->vmPositionsChanged.connect(sigc::mem_fun(*this, &PrefsDlg::OnPrefsChanged));
   }
   // Fills the controls while forcedExit_ is still EXIT_USER, so the stored choice shows. Without
   // a VM this is the only filling; with one, EnforcePolicies then applies the policy on top. Both
   // need the handlers above connected already, so that a forced choice is also stored.
   OnPrefsChanged();
   if (vm_ != nullptr) {
      EnforcePolicies(vm_->GetPolicyState());
   }
   sShown = this;
}

PrefsDlg::~PrefsDlg()
{
   // Clears the pointer only if it still names this dialog; a dialog made later has put itself
   // there and must stay reachable through Shown().
   if (sShown == this) {
      sShown = nullptr;
   }
}

PrefsDlg *PrefsDlg::sShown = nullptr;

// With vm_ null, both layout questions below answer false and OnRoamingVMExitChanged returns at
// once, so nothing reaches the VM after its end. forcedExit_ and the packed controls stay as they
// are.
void
PrefsDlg::OnVMGoingAway()
{
   vm_ = nullptr;
}

bool
PrefsDlg::IsRoamingVMOrPocketQuv() const
{
   if (vm_ == nullptr) {
      return false;
   }
   cui::policy::PolicyState *policy = vm_->GetPolicyState();
   // A missing policy state does not settle the question: the VM can still count as roaming
   // through its session.
   if (policy != nullptr && policy->IsPocketQuv()) {
      return true;
   }
   return vm_->HasRoamingVMSession();
}

bool
PrefsDlg::CanUserSetRoamingVMExit() const
{
   if (vm_ == nullptr) {
      return false;
   }
   cui::policy::PolicyState *policy = vm_->GetPolicyState();
   return policy != nullptr && policy->AllowEditOfRoamingVMExitBehavior();
}

// The policy passed in need not belong to vm_, which may even be null: vm_ only decides whether
// the close behaviour applies at all. A null policy lifts whatever an earlier one forced, since it
// passes EXIT_USER and false on.
void
PrefsDlg::EnforcePolicies(cui::policy::PolicyState *policy)
{
   if (!IsRoamingVMOrPocketQuv()) {
      ForceExitBehavior(policy != nullptr ? policy->GetExitBehavior()
                                          : cui::policy::RuntimePreferences::EXIT_USER);
   }
   DisableWebupdate(policy != nullptr && policy->IsManagedVM());
}

void
PrefsDlg::ForceExitBehavior(cui::policy::RuntimePreferences::ExitBehavior behavior)
{
   // Must be set before OnPrefsChanged, which reads it to choose the radio. With QUIT_POWER_OFF
   // stored and EXIT_SUSPEND forced, suspend_ gets the check and its handler stores QUIT_SUSPEND;
   // a later EXIT_USER then shows suspend, not the earlier power off.
   forcedExit_ = behavior;
   AllowEditOfExitBehavior(behavior == cui::policy::RuntimePreferences::EXIT_USER);
   OnPrefsChanged();
}

// Insensitive radios ignore the user but still obey set_active, which is how a forced behaviour
// gets shown.
void
PrefsDlg::AllowEditOfExitBehavior(bool allow)
{
   suspend_.set_sensitive(allow);
   powerOff_.set_sensitive(allow);
   leaveRunning_.set_sensitive(allow);
}

void
PrefsDlg::DisableWebupdate(bool disable)
{
   if (disable == webUpdateDisabled_) {
      return;
   }
   // The flag changes before the check does, because set_active runs OnWebUpdateChanged straight
   // away. When disabling, the handler sees true and leaves the preference alone; when enabling,
   // it sees false and stores back the value just read from the preferences.
   webUpdateDisabled_ = disable;
   webUpdate_.set_sensitive(!disable);
   cui::LumetPrefs *prefs = cui::GetLumetPrefs();
   webUpdate_.set_active(!disable && prefs != nullptr && prefs->GetWebUpdateOnStartup());
}

void
PrefsDlg::OnPrefsChanged()
{
   cui::LumetPrefs *prefs = cui::GetLumetPrefs();
   if (prefs == nullptr) {
      return;
   }
   webUpdate_.set_active(!webUpdateDisabled_ && prefs->GetWebUpdateOnStartup());
   if (IsRoamingVMOrPocketQuv()) {
      if (CanUserSetRoamingVMExit()) {
         return;
      }
   } else {
      int quit = prefs->GetQuitAction();
      // A forced behaviour is tested ahead of the stored one: with EXIT_SUSPEND forced, a stored
      // QUIT_POWER_OFF is not looked at. The stored value alone decides only when neither suspend
      // nor power off is forced.
      if (forcedExit_ == cui::policy::RuntimePreferences::EXIT_SUSPEND) {
         suspend_.set_active(true);
      } else if (forcedExit_ == cui::policy::RuntimePreferences::EXIT_POWER_OFF ||
                 quit == cui::LumetPrefs::QUIT_POWER_OFF) {
         powerOff_.set_active(true);
      } else if (quit == cui::LumetPrefs::QUIT_LEAVE_RUNNING) {
         leaveRunning_.set_active(true);
      } else {
         // Suspend also for a stored value this dialog does not know.
         suspend_.set_active(true);
      }
   }
   confirm_.set_active(prefs->GetConfirmQuit());
}

// One click can run this twice, once for the radio losing its check and once for the one gaining
// it; both runs store the same action. leaveRunning_ has no handler of its own: when it is set,
// the visible radio that loses its check calls this, finds neither visible one active and stores
// QUIT_LEAVE_RUNNING.
void
PrefsDlg::OnExitChanged()
{
   int action = suspend_.get_active()    ? cui::LumetPrefs::QUIT_SUSPEND
                : powerOff_.get_active() ? cui::LumetPrefs::QUIT_POWER_OFF
                                         : cui::LumetPrefs::QUIT_LEAVE_RUNNING;
   if (cui::LumetPrefs *prefs = cui::GetLumetPrefs()) {
      prefs->SetQuitAction(action);
   }
}

void
PrefsDlg::OnConfirmChanged()
{
   if (cui::LumetPrefs *prefs = cui::GetLumetPrefs()) {
      prefs->SetConfirmQuit(confirm_.get_active());
   }
}

void
PrefsDlg::OnWebUpdateChanged()
{
   // The policy's clearing of the check is what it shows, not what the user chose.
   if (webUpdateDisabled_) {
      return;
   }
   if (cui::LumetPrefs *prefs = cui::GetLumetPrefs()) {
      prefs->SetWebUpdateOnStartup(webUpdate_.get_active());
   }
}

void
PrefsDlg::OnRoamingVMExitChanged()
{
   if (vm_ == nullptr) {
      return;
   }
   cui::VMRoamingExit settings(vm_);
   // Loaded first, so that the new choice is laid over the settings that were read and Save
   // follows with both.
   settings.Load();
   settings.SetRoamingVMExitBehavior(goMobile_.get_active() ? cui::VMRoamingExit::ROAMING_EXIT_GO
                                                            : cui::VMRoamingExit::ROAMING_EXIT_ASK);
   // The callback gets its own copy of the path and uses neither this nor vm_, so it does not
   // depend on the dialog or the VM still being there when it runs.
   utf::string path = vm_->GetConfigPath();
   settings.Save(cui::EmptySlot(), [path](bool, const cui::Error &e) {
      // The choice shows in the dialog but did not reach the VM: at least the log says so.
      Log("PrefsDlg: the roaming exit choice of %s was not saved: %s\n", path.c_str(),
          e.what());
   });
}

void
PrefsDlg::OnResponse(int response)
{
   // Closing the window counts as Close.
   choice_ = response == 1 ? 1 : 0;
   Reply();
}

cui::Dlg::RepliedAction
PrefsDlg::OnReplied()
{
   switch (GetChoice()) {
   case 0:
      return REPLIED_END;
   case 1:
      lui::Utils::OpenHelp(&GetDialog(), "IDH_LUMET_PREFERENCES");
      return REPLIED_KEEP;
   // OnResponse reduces each response to 0 or 1, so a new button needs its number let through
   // there as well as a case here.
   default:
      return REPLIED_END;
   }
}

} // namespace lumet
