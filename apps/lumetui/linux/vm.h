/*
 * lumet::VM: the GUI's object for one open VM. Over the UI library's VM it adds the
 * program's own per-VM interface: three action groups ("RemDevActions", "USBDevActions",
 * "VMActions") with their menu entries, which the main window merges while the VM is
 * shown, and administrator mode. Only lumet::VMMgr makes one.
 *
 * It is also what the main view and window show (ViewVM, WindowVM; vmView.cc): its
 * power state, name and configuration path, the console (NewConsole, a VMConsole the
 * view owns) with the guest's screen size, and the per-VM status widgets. What the UI
 * library does not offer yet answers in its least form: no busy state, no appliance or
 * Tuvex view, the guest not resized to the window, notices to the log.
 *
 * What the VM does not know itself reaches it through slots the application sets: the
 * power change that also closes the GUI and where its errors go. Its menus follow the
 * VM's managed-VM policy as the policy state reads it, and that state's changes (an
 * administrator mode entered, the customisation done). The removal notice (removed, then
 * the view's goingAway) runs first in the destructor, then the settings and information
 * dialogs it opened end, then the menu entries are cleared and announced, so the main
 * window drops them while the VM is still whole.
 */
#ifndef LUMET_VM_H
#define LUMET_VM_H

#include <gtkmm/box.h>
#include <gtkmm/radioaction.h>

#include <list>
#include <memory>

#include "cuiDlg.h"
#include "cuiWeakPtr.h"
#include "luiNotificationMgr.h"
#include "luiTuvexHelperClient.h"
#include "luiVM.h"
#include "viewPeers.h"
#include "vmActions.h"
#include "vmAdminMode.h"
#include "windowContent.h"

namespace Gtk {
class Menu;
}

namespace lui {
class DlgFileBrowser;
}

namespace cui {
class DlgMgr;
namespace vmdevice {
class RemovableDevice;
}
}

namespace lumet {

class VMConsole;
class VMMgr;
class VMSnapshots;

class VM : public lui::VM, private VMPeers, private AdminModePeers, public ViewVM,
           public WindowVM {
public:
   ~VM() override;

   Glib::RefPtr<Gtk::Action> GetSpinnerAction() const { return actions_->GetSpinnerAction(); }
   VMActions &GetActions() { return *actions_; }
   // Entry i holds the menu entries of action group i (GetActionGroups()[i]); three.
   std::vector<VMUIGroup *> GetUIGroups();
   // The console the view shows, or null.
   VMConsole *GetConsole() const { return console_; }

   // The main view's (vmView.cc).
   ViewConsole *NewConsole() override;
   Gtk::Widget *MakeJobWidget() override;
   Gtk::Widget *MakeStreamSpinner() override;
   Gtk::Widget *MakeLedWidget(const Glib::RefPtr<Gtk::UIManager> &uiManager) override;
   Gtk::Widget *GetNotificationItem() override { return notices_->GetStatusBarItem(); }
   void SetNotificationPopupsVisible(bool visible) override;
   lui::NotificationMgr &GetNotificationMgr() { return *notices_; }
   void AddNotification(int type, const utf::string &title, const utf::string &text) override;
   Gtk::Widget *MakeApplianceView() override;
   Gtk::Widget *MakeTuvexPane() override;
   void GetRemovableDeviceStates(
      const sigc::slot<void, const lui::RemovableDeviceNotifier::DeviceList &> &result) override;
   Glib::RefPtr<Gtk::Action> GetSpinnerAction() override { return actions_->GetSpinnerAction(); }
   bool IsManagedVM() const override { return GetPolicyFacts().managed; }
   // The policy's kiosk hot key as the policy writes it ("<virtual key>,<modifiers>"),
   // empty when it names none.
   utf::string GetKioskHotkey() const override;
   bool AlwaysApplianceView() const override { return false; }
   bool HideFullscreenBar() const override { return false; }
   void GetGQInfo(bool &enabled, bool &active) const override;
   bool GetApplianceEnabled() const override { return false; }
   bool GetApplianceHasRequiredFields() const override { return false; }
   bool GetApplianceShowAtPowerOn() const override { return false; }
   bool GetCanGuestRunTuvex() const override { return canTuvex_; }
   int GetPowerState() const override { return static_cast<int>(cui::VM::GetPowerState()); }
   bool GetBusy(int) const override { return busy_; }
   bool GetCanFitGuest() const override { return false; }
   void UiFitGuest() override {}
   bool IsTuvexOn() const override { return tuvex_ != nullptr; }
   void SetTuvex(bool on) override;

   // The main window's (vmView.cc).
   cui::VM *GetCuiVM() override { return this; }
   utf::string GetName() const override;
   utf::string GetServerHost() const override;
   utf::string GetConfigPath() const override { return cui::VM::GetConfigPath(); }
   bool AlwaysRunMaximized() const override;
   void TurnTuvexOn() override { SetTuvex(true); }
   bool GetGuestResolution(int &width, int &height) const override;
   cui::MultiMonCaps GetMultiMonCaps() const override;

   // The application's power change that also ends the GUI (state, option); unset, the
   // VM is simply asked for the change.
   sigc::slot<void, int, int> setPowerStateAndClose;
   // Errors for the user; unset, they go to the log.
   sigc::slot<void, const utf::string &> showError;
   // Tells the user (through showError) when the VM's folder cannot be written, naming
   // why, before something fails for a reason its own message does not name.
   void CheckFolderWritable();
   // Where the VM's questions go (not owned); unset, the application's dialog manager.
   cui::DlgMgr *dlgMgr = nullptr;
   // The dialog manager in use: dlgMgr, else the application's, else none (a question
   // is then answered no).
   cui::DlgMgr *GetDlgMgr() const;


   // One requested change of a removable device (vmDevices.cc): how it is to be
   // connected, to a host device, an image file or, for an adapter, a host network.
   struct DevParams {
      int devType = 0;           // cui::DeviceType: 7 floppy, 8 adapter, 17 CD/DVD
      utf::string key;
      bool useClient = false;    // through the remote-device manager, not the configuration
      bool fileBacking = false;  // path names an image file, not a host device
      bool autoDetect = false;
      utf::string path;
      int hostIF = 0;            // cui::vmdevice::NIC::HostIF
   };
   // The removable-device menus (vmDevices.cc): asks the VM for its devices and
   // rebuilds the menus from the answer.
   void RemDevRefresh();
   void OnGetRemDevsResult(const std::list<cui::vmdevice::RemovableDevice *> &devs);
   void MakeDevMenu(const cui::vmdevice::RemovableDevice *dev, std::vector<utf::string> paths,
                    const Glib::ustring &itemPrefix, const Glib::ustring &actionPrefix);
   void PopulateNICMenu(const cui::vmdevice::RemovableDevice *dev,
                        std::vector<utf::string> paths, const Glib::ustring &itemPrefix,
                        const Glib::ustring &actionPrefix);
   void AddRemDevMenuItem(const Glib::RefPtr<Gtk::Action> &action,
                          const std::vector<utf::string> &paths, const Glib::ustring &itemPrefix,
                          const Glib::ustring &actionPrefix, const Glib::ustring &suffix,
                          bool separator, const sigc::slot<void> &activate);
   void AddRemDevMenuItem(const Glib::RefPtr<Gtk::RadioAction> &action,
                          const std::vector<utf::string> &paths, const Glib::ustring &itemPrefix,
                          const Glib::ustring &actionPrefix, const Glib::ustring &suffix,
                          bool separator, const sigc::slot<void> &activate);
   // Carries out a change; actionName names the radio item it came from (empty: none).
   void RemDevSetBackend(const DevParams &params, utf::string actionName);
   // The "Choose Image" dialog of a drive; its reply carries out the change.
   void RemDevChooseFile(const DevParams &params);
   cui::Dlg::RepliedAction OnRemDevChooseFileReplied(DevParams params, lui::DlgFileBrowser *dlg);
   // The image folder the dialog showed when a file was last chosen.
   const Glib::ustring &GetLastImageFolder() const { return lastImageFolder_; }
   // The USB menus (vmUsb.cc).
   void RebuildUSBMenu();
   // The status bar's USB icons: one per device the user chose to show there (by its
   // number, in the user's preferences), its icon by its connection. The widget is the
   // view's; it follows every USB rebuild and choice while it lives.
   Gtk::Widget *MakeUsbStatusWidget();
   void RefreshUsbStatusIcons();
   // Whether the VM's policy lets the user reach the USB device.
   bool UsbAccessible(const cui::VM::USBDev &dev);

   // Announced first when the VM object goes.
   sigc::signal<void> removed;
   // Announced last, by the UI library's VM, once this object's own parts are gone; the
   // view's notice of the same name is the view's alone.
   using cui::VM::goingAway;

   // The VM's stream state: opened from a web address, and kept for offline use.
   bool IsStreamVM() const override;
   bool GetSaveOffline() const override;

protected:
   friend class VMMgr;
   // local: the VM runs on this console's own host, not on a server it is connected to;
   // settled here, before the VM object learns its connection.
   VM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
      const utf::string &cnxPath, bool local);

private:
   // A VM of this console's own host (not one shown through a server connection).
   bool IsLocal() const override;
   common::VMPolicyFacts GetPolicyFacts() const override;
   bool GetBusy() const override { return busy_; }
   bool CanPowerOff() const override;
   bool GetCanReset() const override;
   void SetSaveOffline(bool) override {}
   void SetVMPowerStateAndClose(int state, int option) override;
   void PowerOn(const AbortSlot &aborted) override;
   // The snapshot operations and the current snapshot (vmSnapshot.cc).
   void StartSnapshotOp(SnapshotOp op, const AbortSlot &aborted, const DoneSlot &done) override;
   int GetCurrentSnapshotUID() const override;
   VMSnapshots &Snapshots() const;
   void ShowError(const utf::string &text) override;
   void ShowMessageLog() override;
   // The VM's settings and information dialogs, one of each at a time (vmDialogs.cc).
   void OnVMFolders() override;
   void OnVMSettings() override;
   void OnQuvInfo() override;
   void OnAdminMode() override;
   // Administrator mode's peers: the VM's policy state and dialog manager.
   bool IsAdminToolsEnabled() const override;
   bool GetAdminMode() const override;
   void SetAdminMode(bool on) override;
   bool ValidateAdminToolsPassword(const utf::string &password) override;
   AdminPasswordDlg *NewAuthenticate(int type, const utf::string &text,
                                     const utf::string &title) override;
   void NewError(const utf::string &text, const utf::string &detail) override;
   void ConnectShownNotices();
   // The notice of shared folders that are configured but none turned on.
   void NoticeSharedFolders();
   void OnBusyChanged();
   // Tuvex mode with the seamless-window helper (vmTuvex.cc).
   void WatchTuvex();
   void OnTuvexCaps();
   void GHILaunch(const utf::string &cmdLine);
   void ShowAppsMenu(int x, int y, int width, int height);
   void OnAppsMenuDone(int generation);
   void OnConsoleScreenChanged();
   void OnConsoleDestroyed(VMConsole *console);

   const bool local_;
   std::unique_ptr<VMActions> actions_;
   std::vector<std::unique_ptr<VMUIGroup>> uiGroups_;
   std::unique_ptr<VMAdminMode> adminMode_;
   mutable std::shared_ptr<VMSnapshots> snapshots_;
   VMConsole *console_ = nullptr;   // the view's
   utf::string name_;
   std::unique_ptr<lui::NotificationMgr> notices_;
   bool busy_ = false;   // the VM process's status is "busy"
   bool alwaysMaximized_ = false;   // what the policy said last of always full screen
   bool canTuvex_ = false;
   std::unique_ptr<lui::TuvexHelperClient> tuvex_;
   std::unique_ptr<Gtk::Menu> appsMenu_;
   int appsMenuGeneration_ = 0;
   cui::WeakPtr<cui::Dlg> foldersDlg_, settingsDlg_, quvInfoDlg_;
   Glib::ustring lastImageFolder_;
   bool sharedFoldersNoticed_ = false;   // the configuration was looked at once
   // The view's USB status widget while it lives (cleared by its destruction).
   std::shared_ptr<Gtk::HBox *> usbStatus_ = std::make_shared<Gtk::HBox *>(nullptr);
};

} // namespace lumet

#endif
