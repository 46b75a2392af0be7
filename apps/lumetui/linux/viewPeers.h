/*
 * What the main view needs of the classes around it, as small interfaces: the VM's
 * console object (ViewConsole: what lui::MKS offers), the attached VM with its per-VM
 * status widgets, policy and managers (ViewVM: what lumet::VM offers through lui::VM and
 * cui::VM), the preference objects it reads (ViewPrefs: cui::Prefs and cui::LumetPrefs)
 * and the dialog manager it posts warnings to (ViewDlgMgr). The view calls only these,
 * so that the GUI's own classes and a check's plug in at the same place.
 *
 * Ownership: a console made by ViewVM::NewConsole belongs to the view, which deletes it
 * when the VM is detached. Widgets made by MakeJobWidget, MakeStreamSpinner and
 * MakeLedWidget belong to the view (deleted at detachment); MakeApplianceView and
 * MakeTuvexPane return gtkmm-managed widgets (the notebook holds them); the status-bar
 * item of the notification manager stays the VM's.
 */
#ifndef LUMET_VIEW_PEERS_H
#define LUMET_VIEW_PEERS_H

#include <gtkmm/action.h>
#include <gtkmm/uimanager.h>
#include <gtkmm/widget.h>
#include <sigc++/sigc++.h>

#include "luiRemovableDeviceNotifier.h"
#include "utfString.h"

namespace lumet {

class ViewConsole {
public:
   virtual ~ViewConsole() = default;
   // The console's scrolled widget, owned by the console object.
   virtual Gtk::Widget *GetScrolled() = 0;
   virtual void SetShowBorderWhenNoScrollbars(bool show) = 0;
   // 0 and 1 released, 2 grabbed, 3 unknown (cui::MKS::GrabState).
   virtual int GetGrabState() const = 0;
   virtual void SetGrabState(int state) = 0;
   virtual void SetHookedKeys(const utf::string &keys) = 0;
   virtual void SetAllowKeyboardUngrab(bool allow) = 0;
   // The full-screen hot key in the scan-code form hooked keys are reported in.
   virtual const utf::string &GetFullScreenKey() const = 0;
   virtual sigc::signal<void> &GrabStateChanged() = 0;
   virtual sigc::signal<void, const utf::string &> &HookedKeyPressed() = 0;
   // The scrolled widget's fit lock or size changed.
   virtual sigc::signal<void> &ScrolledChanged() = 0;
};

// Its removable devices are what the view's device notifier watches.
class ViewVM : public lui::RemovableDeviceNotifier::VMDevices {
public:
   virtual ~ViewVM() = default;

   // A new console object for this VM; the VM is told it is its console.
   virtual ViewConsole *NewConsole() = 0;
   virtual Gtk::Widget *MakeJobWidget() = 0;
   virtual Gtk::Widget *MakeStreamSpinner() = 0;
   virtual Gtk::Widget *MakeLedWidget(const Glib::RefPtr<Gtk::UIManager> &uiManager) = 0;
   virtual Gtk::Widget *GetNotificationItem() = 0;
   virtual void SetNotificationPopupsVisible(bool visible) = 0;
   virtual void AddNotification(int type, const utf::string &title, const utf::string &text) = 0;
   virtual Gtk::Widget *MakeApplianceView() = 0;
   virtual Gtk::Widget *MakeTuvexPane() = 0;
   virtual Glib::RefPtr<Gtk::Action> GetSpinnerAction() = 0;
   // The managed-VM information dialog of this VM.
   virtual void OnQuvInfo() = 0;

   // The policy state.
   virtual bool IsManagedVM() const = 0;
   virtual utf::string GetKioskHotkey() const = 0;
   virtual bool AlwaysApplianceView() const = 0;
   virtual bool HideFullscreenBar() const = 0;
   // The network-quarantine information's first two flags.
   virtual void GetGQInfo(bool &enabled, bool &active) const = 0;

   // The appliance settings.
   virtual bool GetApplianceEnabled() const = 0;
   virtual bool GetApplianceHasRequiredFields() const = 0;
   virtual bool GetApplianceShowAtPowerOn() const = 0;

   virtual bool GetCanGuestRunTuvex() const = 0;
   virtual int GetPowerState() const = 0;
   virtual bool GetBusy(int mask) const = 0;
   virtual bool GetCanFitGuest() const = 0;
   virtual void UiFitGuest() = 0;
   virtual bool IsTuvexOn() const = 0;
   virtual void SetTuvex(bool on) = 0;

   // The VM's state changed (power, busy, policy): what SetActionState reads.
   sigc::signal<void> stateChanged;
   // A second change notification of the VM object (its appliance settings).
   sigc::signal<void> changed;
   // The change notification of the guest's abilities (Tuvex).
   sigc::signal<void> guestChanged;
   sigc::signal<void> fitChanged;
   sigc::signal<void> tuvexChanged;
   sigc::signal<void> nqChanged;
   sigc::signal<void> alwaysApplianceViewChanged;
   sigc::signal<void> hideFullscreenBarChanged;
   // Emitted (when connected) by the VM object's destructor, before anything goes.
   sigc::signal<void> goingAway;
};

class ViewPrefs {
public:
   virtual ~ViewPrefs() = default;
   virtual bool GetStickyFullscreenControls() const = 0;
   // Must report the change through stickyControlsChanged, the caller's own included.
   virtual void SetStickyFullscreenControls(bool sticky) = 0;
   // The previous-VM and next-VM hot keys, virtual-key form.
   virtual void GetCycleVMKeys(utf::string &previous, utf::string &next) const = 0;
   // The console's release key sequence as the user reads it ("Ctrl+Alt").
   virtual utf::string GetMKSKeySequence() const = 0;
   // lui::Utils::VirtualHotkeyToScanCodeHotkey.
   virtual utf::string ToScanCodeHotkey(const utf::string &hotkey) const = 0;

   sigc::signal<void> stickyControlsChanged;
   // Any other change of the GUI preferences (cui::LumetPrefs).
   sigc::signal<void> lumetPrefsChanged;
   // A change of the general preferences (cui::Prefs).
   sigc::signal<void> prefsChanged;
};

class ViewDlgMgr {
public:
   virtual ~ViewDlgMgr() = default;
   virtual void NewWarning(const utf::string &text, const utf::string &detail) = 0;
};

} // namespace lumet

#endif
