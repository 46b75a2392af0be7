/*
 * lumet::VMActions: the VM controller's own actions (group "VMActions": power, snapshots,
 * reimage snapshots, shared folders, memory, message log, administrator mode, managed-VM
 * information, offline use, the two activity spinners) with their menu entries, and the
 * rules that keep them in step with the VM and its policy. The VM, its policy state and
 * the application are reached through VMPeers, so the controller and a check plug in at
 * the same place.
 *
 * Menu entries are recorded in a VMUIGroup; the main window merges it into its UI
 * manager while the VM is shown and drops it again when the group is cleared.
 */
#ifndef LUMET_VM_ACTIONS_H
#define LUMET_VM_ACTIONS_H

#include <gtkmm/actiongroup.h>
#include <gtkmm/uimanager.h>
#include <sigc++/sigc++.h>

#include <vector>

#include "cuiError.h"
#include "utfString.h"
#include "vmMenuPolicy.h"

namespace cui {
class VM;
}

namespace lumet {

// What the VM's actions need of the VM, its policy state and the application.
class VMPeers {
public:
   virtual ~VMPeers() = default;

   using AbortSlot = sigc::slot<void, bool, const cui::Error &>;
   // Receives the power state a revert reports (cui::VMSnapshot::PowerState: 0 powered
   // off, 1 suspended, 2 running from the snapshot's memory); other operations pass 0.
   using DoneSlot = sigc::slot<void, int>;
   enum SnapshotOp { REMOVE = 1, REVERT = 2, TAKE = 3, REVERT_REIMAGE = 4, TAKE_REIMAGE = 5 };

   // The VM runs on the client's own connection.
   virtual bool IsLocal() const = 0;
   virtual common::VMPolicyFacts GetPolicyFacts() const = 0;
   virtual bool GetBusy() const = 0;
   // GetPowerOffActionState() is 1.
   virtual bool CanPowerOff() const = 0;
   virtual bool GetCanReset() const = 0;
   virtual bool IsStreamVM() const = 0;
   virtual bool GetSaveOffline() const = 0;
   virtual void SetSaveOffline(bool offline) = 0;

   // The application's SetVMPowerStateAndClose.
   virtual void SetVMPowerStateAndClose(int state, int option) = 0;
   // Powers the VM on again after a revert; aborted reports a failure.
   virtual void PowerOn(const AbortSlot &aborted) = 0;
   // One of the policy state's five snapshot operations, with its confirmations and
   // progress; exactly one of the two slots runs, later.
   virtual void StartSnapshotOp(SnapshotOp op, const AbortSlot &aborted, const DoneSlot &done) = 0;
   // The snapshot the VM runs from (-1: none): what a VM without a policy reverts to.
   virtual int GetCurrentSnapshotUID() const { return -1; }

   virtual void ShowError(const utf::string &text) = 0;
   virtual void ShowMessageLog() = 0;
   virtual void OnVMFolders() = 0;
   virtual void OnVMSettings() = 0;
   virtual void OnQuvInfo() = 0;
   virtual void OnAdminMode() = 0;
};

// Menu and tool-bar entries of one group, as the UI manager takes them.
class VMUIGroup {
public:
   struct Entry {
      Glib::ustring path, name, action;
      Gtk::UIManagerItemType type;
      bool top;
   };
   void AddUI(const Glib::ustring &path, const Glib::ustring &name, const Glib::ustring &action,
              Gtk::UIManagerItemType type, bool top);
   void AddUISeparator(const Glib::ustring &path, const Glib::ustring &name,
                       Gtk::UIManagerItemType type, bool top);
   const std::vector<Entry> &GetEntries() const { return entries_; }
   // Adds the entries to ui under one merge id, which it returns.
   guint Merge(const Glib::RefPtr<Gtk::UIManager> &ui) const;
   void Clear() { entries_.clear(); }
   void EmitChanged() { changed.emit(); }

   sigc::signal<void> changed;

private:
   std::vector<Entry> entries_;
};

class VMActions : public sigc::trackable {
public:
   // vm: the VM the spinners follow (may be null). Builds the actions and applies the
   // action state once.
   VMActions(VMPeers &peers, cui::VM *vm);
   ~VMActions();
   VMActions(const VMActions &) = delete;
   VMActions &operator=(const VMActions &) = delete;

   const Glib::RefPtr<Gtk::ActionGroup> &GetActionGroup() const { return group_; }
   VMUIGroup &GetUIGroup() { return ui_; }
   Glib::RefPtr<Gtk::Action> GetSpinnerAction() const;

   // The menu policy, then the action state; run them when the VM or its policy changed.
   void UpdateMenuPolicy();
   void OnActionChanged();

   void PerformSnapshotOp(VMPeers::SnapshotOp op, bool keepTake, bool keepReimage);
   void OnSnapshotOpAbort(bool cancelled, const cui::Error &error);
   void OnRestoreDone(int state);
   // A failed device change: format (one %s, the error's text) unless cancelled, then
   // the removable-device menus are refreshed to the devices' real state.
   void OnSaveAborted(bool cancelled, const cui::Error &error, const utf::string &format);

   // The removable-device refresh; empty until the device menus are joined.
   sigc::slot<void> remDevRefresh;

private:
   Glib::RefPtr<Gtk::Action> Get(const char *name) const;
   void OnWorkOfflineToggled();

   VMPeers &peers_;
   Glib::RefPtr<Gtk::ActionGroup> group_;
   VMUIGroup ui_;
};

} // namespace lumet

#endif
