/*
 * lumet::PrefsDlg: the Preferences dialog. It edits the user's close behaviour (what
 * closing the window does to the VM), the close confirmation and the update check at
 * start-up, each stored the moment it changes; for a roaming or portable managed VM it
 * shows instead that VM's own exit choice (go mobile, or ask), stored in the VM's
 * configuration at once. A VM's policy may force the close behaviour and switch the
 * update check off (EnforcePolicies); the stored update preference is never touched by
 * that. The layout is chosen once, from the VM given at construction; the dialog
 * follows changes of the preferences made elsewhere while it is open.
 *
 * The VM is not owned: when it goes, the dialog drops it and keeps its layout.
 * Choices: 0 Close (ends the dialog), 1 Help (shows the help page, the dialog stays).
 */
#ifndef LUMET_PREFS_DLG_H
#define LUMET_PREFS_DLG_H

#include <gtkmm/checkbutton.h>
#include <gtkmm/radiobutton.h>

#include "cuiPolicyState.h"
#include "cuiVM.h"
#include "luiDlg.h"

namespace lumet {

class PrefsDlg : public lui::Dlg, public virtual cui::DlgChoice {
public:
   explicit PrefsDlg(cui::VM *vm);
   ~PrefsDlg() override;

   int GetChoice() const override { return choice_; }
   // The policy of a VM (may be null: nothing forced, the update check editable).
   void EnforcePolicies(cui::policy::PolicyState *policy);
   // The Preferences dialog that exists now, or null (there is one at a time): a VM
   // opened while it is shown brings its policy to it.
   static PrefsDlg *Shown() { return sShown; }

private:
   void OnResponse(int response) override;
   cui::Dlg::RepliedAction OnReplied();

   bool IsRoamingVMOrPocketQuv() const;
   bool CanUserSetRoamingVMExit() const;
   void ForceExitBehavior(cui::policy::RuntimePreferences::ExitBehavior behavior);
   void AllowEditOfExitBehavior(bool allow);
   void DisableWebupdate(bool disable);

   void OnExitChanged();
   void OnConfirmChanged();
   void OnWebUpdateChanged();
   void OnRoamingVMExitChanged();
   void OnPrefsChanged();
   void OnVMGoingAway();

   Gtk::RadioButtonGroup closeGroup_;
   Gtk::RadioButton suspend_;
   Gtk::RadioButton powerOff_;
   // Holds the stored "leave running" so that neither visible radio shows; never shown.
   Gtk::RadioButton leaveRunning_;
   Gtk::CheckButton confirm_;
   Gtk::RadioButtonGroup roamingGroup_;
   Gtk::RadioButton goMobile_;
   Gtk::RadioButton ask_;
   bool webUpdateDisabled_ = false;
   Gtk::CheckButton webUpdate_;
   cui::VM *vm_;
   cui::policy::RuntimePreferences::ExitBehavior forcedExit_ =
      cui::policy::RuntimePreferences::EXIT_USER;
   int choice_ = 0;
   static PrefsDlg *sShown;
};

} // namespace lumet

#endif
