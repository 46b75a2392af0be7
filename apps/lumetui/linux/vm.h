/*
 * lumet::VM: the GUI's object for one open VM. Over the UI library's VM it adds the
 * program's own per-VM interface: three action groups ("RemDevActions", "USBDevActions",
 * "VMActions") with their menu entries, which the main window merges while the VM is
 * shown, and administrator mode. Only lumet::VMMgr makes one.
 *
 * What the VM does not know itself reaches it through slots the application sets: the
 * power change that also closes the GUI, and the facts of the VM's managed-VM policy
 * (an unmanaged VM until the policy state is joined). The removal notice runs first in
 * the destructor, then the menu entries are cleared and announced, so the main window
 * drops them while the VM is still whole.
 */
#ifndef LUMET_VM_H
#define LUMET_VM_H

#include <memory>

#include "luiVM.h"
#include "vmActions.h"
#include "vmAdminMode.h"

namespace cui {
class DlgMgr;
}

namespace lumet {

class VMMgr;
class VMSnapshots;

class VM : public lui::VM, private VMPeers {
public:
   ~VM() override;

   Glib::RefPtr<Gtk::Action> GetSpinnerAction() const { return actions_->GetSpinnerAction(); }
   VMActions &GetActions() { return *actions_; }
   // Entry i holds the menu entries of action group i.
   const std::vector<std::unique_ptr<VMUIGroup>> &GetUIGroups() const { return uiGroups_; }

   // The application's power change that also ends the GUI (state, option); unset, the
   // VM is simply asked for the change.
   sigc::slot<void, int, int> setPowerStateAndClose;
   // The facts of the VM's managed-VM policy; unset, the VM is not managed.
   sigc::slot<common::VMPolicyFacts> policyFacts;
   // Errors for the user; unset, they go to the log.
   sigc::slot<void, const utf::string &> showError;
   // Where the VM's questions go (not owned); unset, the application's dialog manager.
   cui::DlgMgr *dlgMgr = nullptr;
   // The dialog manager in use: dlgMgr, else the application's, else none (a question
   // is then answered no).
   cui::DlgMgr *GetDlgMgr() const;

   // Where administrator mode finds the policy state and the password dialog (not
   // owned; unset, the entry does nothing).
   void SetAdminModePeers(AdminModePeers *peers);

   // Announced first when the VM object goes.
   sigc::signal<void> removed;

protected:
   friend class VMMgr;
   VM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
      const utf::string &cnxPath);

private:
   bool IsLocal() const override { return true; }
   common::VMPolicyFacts GetPolicyFacts() const override;
   bool GetBusy() const override { return false; }
   bool CanPowerOff() const override;
   bool GetCanReset() const override;
   bool IsStreamVM() const override { return false; }
   bool GetSaveOffline() const override { return false; }
   void SetSaveOffline(bool) override {}
   void SetVMPowerStateAndClose(int state, int option) override;
   void PowerOn(const AbortSlot &aborted) override;
   // The snapshot operations and the current snapshot (vmSnapshot.cc).
   void StartSnapshotOp(SnapshotOp op, const AbortSlot &aborted, const DoneSlot &done) override;
   int GetCurrentSnapshotUID() const override;
   VMSnapshots &Snapshots() const;
   void ShowError(const utf::string &text) override;
   void ShowMessageLog() override {}
   void OnVMFolders() override {}
   void OnVMSettings() override {}
   void OnQuvInfo() override {}
   void OnAdminMode() override;

   std::unique_ptr<VMActions> actions_;
   std::vector<std::unique_ptr<VMUIGroup>> uiGroups_;
   std::unique_ptr<VMAdminMode> adminMode_;
   mutable std::shared_ptr<VMSnapshots> snapshots_;
};

} // namespace lumet

#endif
