// Every menu entry goes in at the top of its menu, so the menus read the reverse of the
// order the actions are made in; the main menu bar's own entries stay below them.
#include "vmActions.h"

#include <gtkmm/toggleaction.h>
#include <sigc++/adaptors/track_obj.h>

#include <memory>

#include "cuiText.h"
#include "cuiVM.h"
#include "ledSpinnerAction.h"

namespace lumet {

namespace {

const char kSnapshotPath[] = "/menubar/Quv/Snapshot/";
const char kTroubleshootPath[] = "/menubar/Quv/Troubleshoot/";

// The English text travels inside the message string, behind the id: L("msg.lumet.linux.off",
// "Off") asks for "@&!*@*@(msg.lumet.linux.off)Off". Id and fallback text therefore stay together
// at the place of use.
utf::string
L(const char *id, const char *english)
{
   return cui::GetLocalString(utf::string("@&!*@*@(") + id + ")" + english);
}

} // namespace

// Only records the entry; no UI manager sees it until Merge replays the list. The order of these
// calls is thus part of the result, since an entry with top set lands above those recorded before
// it.
void
VMUIGroup::AddUI(const Glib::ustring &path, const Glib::ustring &name,
                 const Glib::ustring &action, Gtk::UIManagerItemType type, bool top)
{
   entries_.push_back({path, name, action, type, top});
}

// A separator is an entry whose action is empty, which is the mark Merge goes by. An ordinary
// entry must therefore have an action name, or it would be merged as a separator.
void
VMUIGroup::AddUISeparator(const Glib::ustring &path, const Glib::ustring &name,
                          Gtk::UIManagerItemType type, bool top)
{
   entries_.push_back({path, name, Glib::ustring(), type, top});
}

// Works from the recorded list without changing it, so the group can be merged again later under a
// new id. The caller must keep the returned id: it is what the UI manager needs to take these
// entries out again.
guint
VMUIGroup::Merge(const Glib::RefPtr<Gtk::UIManager> &ui) const
{
   guint id = ui->new_merge_id();
   for (const Entry &e : entries_) {
      // gtkmm's add_ui wants an action; a separator is made through GTK itself.
      gtk_ui_manager_add_ui(ui->gobj(), id, e.path.c_str(), e.name.c_str(),
                            e.action.empty() ? nullptr : e.action.c_str(),
                            static_cast<GtkUIManagerItemType>(e.type), e.top);
   }
   return id;
}

// Calls into peers while building, so the VM, its policy facts and its busy state must be
// answerable before this object is made. The peers are kept by reference, not owned, and must
// outlive it.
VMActions::VMActions(VMPeers &peers, cui::VM *vm)
   : peers_(peers), group_(Gtk::ActionGroup::create("VMActions"))
{
   const bool local = peers_.IsLocal();
   // Whether the VM is managed is settled now: an information entry never comes later.
   const bool managed = peers_.GetPolicyFacts().managed;
   const Gtk::UIManagerItemType autoItem = Gtk::UI_MANAGER_AUTO;
   const Gtk::UIManagerItemType separator = Gtk::UI_MANAGER_SEPARATOR;

   auto plain = [](const char *name, const utf::string &label, const utf::string &tip) {
      return Gtk::Action::create(name, label, tip);
   };
   auto icon = [](const char *name, const char *iconName, const utf::string &label,
                  const utf::string &tip) {
      Glib::RefPtr<Gtk::Action> a = Gtk::Action::create(name, label, tip);
      a->set_icon_name(iconName);
      return a;
   };
   // The two flags name the item that PerformSnapshotOp leaves as it is while the operation runs.
   // Everything is captured by value because the closure is called long after this constructor has
   // returned.
   auto snapshot = [this](VMPeers::SnapshotOp op, bool keepTake, bool keepReimage) {
      return [this, op, keepTake, keepReimage] { PerformSnapshotOp(op, keepTake, keepReimage); };
   };
   auto power = [this](int state) {
      return [this, state] { peers_.SetVMPowerStateAndClose(state, 0); };
   };

   // The two submenu titles have no handler of their own, and no entry is recorded for them here.
   group_->add(plain("TroubleshootMenu", L("msg.lumet.linux.troubleshoot.accel", "_Troubleshoot"), ""));
   group_->add(plain("SnapshotMenu", L("msg.lumet.linux.snapshot.accel", "_Snapshot"), ""));

   // Recorded as delete, separator, revert, take, and each put on top, the Snapshot menu reads
   // from above: take, revert, separator, delete.
   group_->add(plain("RemoveSnapshot", L("msg.lumet.linux.deleteSnapshot.accel", "_Delete Snapshot"), ""),
               snapshot(VMPeers::REMOVE, false, false));
   ui_.AddUI(kSnapshotPath, "RemoveSnapshot", "RemoveSnapshot", autoItem, true);
   // The type is automatic here, yet a separator results, because Merge passes GTK a null action
   // for the empty one.
   ui_.AddUISeparator(kSnapshotPath, "", autoItem, true);
   group_->add(icon("RevertToSnapshot", "vm-snapshot-revert",
                    L("msg.lumet.linux.revertToSnapshot.accel", "_Revert To Snapshot"), ""),
               snapshot(VMPeers::REVERT, false, false));
   ui_.AddUI(kSnapshotPath, "RevertToSnapshot", "RevertToSnapshot", autoItem, true);
   group_->add(icon("TakeSnapshot", "vm-snapshot-create",
                    L("msg.lumet.linux.takeSnapshot.accel", "_Take Snapshot"), ""),
               snapshot(VMPeers::TAKE, true, false));
   ui_.AddUI(kSnapshotPath, "TakeSnapshot", "TakeSnapshot", autoItem, true);
   group_->add(plain("RevertToReimage",
                     L("msg.lumet.linux.revertToReimageSnapshot.accel", "Re_vert To Reimage Snapshot"), ""),
               snapshot(VMPeers::REVERT_REIMAGE, false, false));
   ui_.AddUI(kTroubleshootPath, "RevertToReimage", "RevertToReimage", autoItem, true);
   group_->add(plain("TakeReimage",
                     L("msg.lumet.linux.takeReimageSnapshot.accel", "Ta_ke Reimage Snapshot"), ""),
               snapshot(VMPeers::TAKE_REIMAGE, false, true));
   ui_.AddUI(kTroubleshootPath, "TakeReimage", "TakeReimage", autoItem, true);
   ui_.AddUISeparator(kTroubleshootPath, "separator0", separator, true);

   Glib::RefPtr<Gtk::Action> folders =
      icon("FolderSettings", "folder-open", L("msg.lumet.linux.sharedFolders.accel", "Shared _Folders"), "");
   group_->add(folders, [this] { peers_.OnVMFolders(); });
   // Locality is read once, at construction. The policy pass at the end of the constructor, and
   // later ones, can still override this if a row of the same name sets sensitivity.
   if (!local) {
      folders->set_sensitive(false);
   }

   group_->add(icon("PowerOff", "vm-power-off",
                    L("msg.lumet.linux.powerOffAndQuit.accel", "Power _Off and Quit"), ""),
               Gtk::AccelKey("<control>e"), power(cui::power::STATE_OFF));
   // The entry's name is translated while the action's name is fixed, so its path in the UI
   // manager varies with the language. Look the action up as "PowerOff", not by its menu path.
   ui_.AddUI(kTroubleshootPath, L("msg.lumet.linux.off", "Off"), "PowerOff", autoItem, true);
   group_->add(icon("PowerSuspend", "vm-suspend",
                    L("msg.lumet.linux.suspendAndQuit.accel", "_Suspend and Quit"), ""),
               Gtk::AccelKey("<control>z"), power(cui::power::STATE_SUSPENDED));
   ui_.AddUI(kTroubleshootPath, L("msg.lumet.linux.suspend", "Suspend"), "PowerSuspend", autoItem,
             true);
   group_->add(icon("PowerReset", "vm-restart", L("msg.lumet.linux.reset.accel", "_Reset"), ""),
               Gtk::AccelKey("<control>r"), power(cui::power::STATE_RESET));
   ui_.AddUI(kTroubleshootPath, L("msg.lumet.linux.reset", "Reset"), "PowerReset", autoItem, true);

   group_->add(icon("MessageLog", "messages-unread", L("msg.lumet.linux.messageLog.accel", "Message _Log"),
                    L("msg.lumet.linux.displayTheVirtual", "Display the virtual machine message log")),
               [this] { peers_.ShowMessageLog(); });
   ui_.AddUI(kTroubleshootPath, "MessageLog", "MessageLog", autoItem, true);

   Glib::RefPtr<Gtk::Action> mem = Gtk::Action::create(
      "MemSettings", Gtk::StockID("duzo_vm_settings"),
      L("msg.lumet.linux.changeMemoryAllocationEllipsis.accel", "Change _Memory Allocation..."), "");
   group_->add(mem, [this] { peers_.OnVMSettings(); });
   if (!local) {
      mem->set_sensitive(false);
   }
   ui_.AddUI(kTroubleshootPath, "MemSettings", "MemSettings", autoItem, true);
   ui_.AddUISeparator(kTroubleshootPath, "separator1", separator, true);

   group_->add(plain("AdminMode", L("msg.lumet.linux.administratorMode.accel", "A_dministrator Mode"),
                     L("msg.lumet.linux.enterOrExitAdministrator", "Enter or exit Administrator Mode")),
               [this] { peers_.OnAdminMode(); });
   ui_.AddUI(kTroubleshootPath, "AdminMode", "AdminMode", autoItem, true);
   // On an unmanaged VM the action does not exist at all, rather than being hidden, so
   // Get("QuvInfo") comes back empty there.
   if (managed) {
      group_->add(icon("QuvInfo", "zorvik-quvvm",
                       L("msg.lumet.linux.quvInformationEllipsis.accel", "Quv _Information..."),
                       L("msg.lumet.linux.openQuvInformation", "Open Quv Information Dialog")),
                  [this] { peers_.OnQuvInfo(); });
      ui_.AddUI(kTroubleshootPath, "QuvInfo", "QuvInfo", autoItem, true);
   }
   // Recorded last, this separator ends up first. Below it a managed VM shows information,
   // administrator mode, separator, memory, message log, reset, suspend, off, separator, take
   // reimage, revert to reimage.
   ui_.AddUISeparator(kTroubleshootPath, "separator2", separator, true);

   // Starts unchecked whatever the saved setting is; OnActionChanged brings it to the real value
   // at the end of the constructor.
   Glib::RefPtr<Gtk::ToggleAction> offline = Gtk::ToggleAction::create(
      "WorkOffline", L("msg.lumet.linux.workOffline.accel", "Save for _Offline Use"),
      L("msg.lumet.linux.workOfflineTooltip", "Store downloaded data for use offline"), false);
   group_->add(offline, sigc::mem_fun(*this, &VMActions::OnWorkOfflineToggled));

   group_->add(LEDSpinnerAction::create("Spinner", vm));
   group_->add(LEDSpinnerAction::create("ExtensionsSpinner", vm));

   // Has to stay last: it looks up PowerOff, PowerReset and WorkOffline by name and uses them
   // without a null check.
   OnActionChanged();
}

VMActions::~VMActions() = default;

// An unknown name gives an empty pointer. Callers that use the result directly rely on the
// constructor making that action unconditionally, so renaming an action means changing every
// lookup of it.
Glib::RefPtr<Gtk::Action>
VMActions::Get(const char *name) const
{
   return group_->get_action(name);
}

Glib::RefPtr<Gtk::Action>
VMActions::GetSpinnerAction() const
{
   return Get("Spinner");
}

// Turns the current facts into a table of rows and applies each by action name. The facts are a
// local copy, so the snapshot filled in below does not reach the peers.
void
VMActions::UpdateMenuPolicy()
{
   common::VMPolicyFacts facts = peers_.GetPolicyFacts();
   if (!facts.managed) {
      // No policy records a snapshot of this VM: a revert goes to its current one.
      facts.snapshotUID = peers_.GetCurrentSnapshotUID();
   }
   common::VMActionPolicy table[common::kVMPolicyActions];
   common::GetVMMenuPolicy(facts, table);
   for (const common::VMActionPolicy &p : table) {
      Glib::RefPtr<Gtk::Action> a = Get(p.name);
      // A row may name an action this VM was built without; it is skipped.
      if (!a) {
         continue;
      }
      a->set_visible(p.visible);
      // Without setSensitive the row decides visibility only, and the sensitivity set elsewhere
      // stands.
      if (p.setSensitive) {
         a->set_sensitive(p.sensitive);
      }
   }
   if (Glib::RefPtr<Gtk::Action> admin = Get("AdminMode")) {
      admin->property_label() = facts.adminMode
                                   ? L("msg.lumet.vm.menu.adminModeExit", "Exit A_dministrator Mode")
                                   : L("msg.lumet.vm.menu.adminModeEnter", "Enter A_dministrator Mode");
   }
}

// The policy goes first, so that the power items' sensitivity set below wins over any row for
// them. Ended snapshot operations come through here to replace the greyed-out state.
void
VMActions::OnActionChanged()
{
   UpdateMenuPolicy();
   const bool busy = peers_.GetBusy();
   Get("PowerOff")->set_sensitive(!busy && peers_.CanPowerOff());
   Get("PowerReset")->set_sensitive(!busy && peers_.GetCanReset());
   auto offline = Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(Get("WorkOffline"));
   offline->set_visible(peers_.IsStreamVM());
   // A change of state activates the action and so runs OnWorkOfflineToggled, which hands the same
   // value back to the peers. It stops there, since setting an unchanged state emits nothing.
   offline->set_active(peers_.GetSaveOffline());
}

void
VMActions::PerformSnapshotOp(VMPeers::SnapshotOp op, bool keepTake, bool keepReimage)
{
   // The operation is started first and the items are greyed out after it, in the same
   // turn of the main loop (so nothing can be chosen in between): a take goes to the VM
   // before the toolkit redoes every item's state and tells the accessibility bus of it.
   // An operation that has already ended by then (its ending came at once) has applied
   // the actions' state itself, which is left alone.
   auto ended = std::make_shared<bool>(false);
   // Tracked as the member slots were: an ending after these actions have gone is dropped.
   VMPeers::AbortSlot aborted = sigc::track_obj(
      [this, ended](bool cancelled, const cui::Error &error) {
         *ended = true;
         OnSnapshotOpAbort(cancelled, error);
      },
      *this);
   VMPeers::DoneSlot done;
   // Only the two reverts report a power state worth acting on; the other operations pass 0, which
   // must not be taken for "powered off" and start the VM.
   if (op == VMPeers::REVERT || op == VMPeers::REVERT_REIMAGE) {
      done = sigc::track_obj(
         [this, ended](int state) {
            *ended = true;
            OnRestoreDone(state);
         },
         *this);
   } else {
      done = sigc::track_obj(
         [this, ended](int) {
            *ended = true;
            OnActionChanged();
         },
         *this);
   }
   peers_.StartSnapshotOp(op, aborted, done);
   if (*ended) {
      return;
   }
   // TAKE comes with keepTake and leaves this item alone, TAKE_REIMAGE does the same for its own
   // item through keepReimage, and the remaining three operations grey out both.
   if (!keepTake) {
      Get("TakeSnapshot")->set_sensitive(false);
   }
   Get("RevertToSnapshot")->set_sensitive(false);
   Get("RemoveSnapshot")->set_sensitive(false);
   if (!keepReimage) {
      Get("TakeReimage")->set_sensitive(false);
   }
   for (const char *name : {"RevertToReimage", "PowerOff", "PowerReset"}) {
      Get(name)->set_sensitive(false);
   }
}

// A cancel is silent, but the state is reapplied either way, as the items were greyed out for a
// cancelled operation too.
void
VMActions::OnSnapshotOpAbort(bool cancelled, const cui::Error &error)
{
   if (!cancelled) {
      peers_.ShowError(cui::Format(L("msg.lumet.linux.errorDuringSnapshot",
                                     "Error during snapshot operation: %s"),
                                   utf::string(error.what())));
   }
   OnActionChanged();
}

// States 0 and 1 leave the VM not running after the revert, so it is powered on here.
void
VMActions::OnRestoreDone(int state)
{
   // 2: the VM runs on from the memory stored with the snapshot.
   if (state == 2) {
      return;
   }
   utf::string format = L("msg.lumet.linux.errorWhilePoweringPeriod-2", "Error while powering on: %s.");
   // The slot only reports a failure; the action state is refreshed right after the request, not
   // when powering on has finished.
   peers_.PowerOn([this, format](bool cancelled, const cui::Error &e) {
      if (!cancelled) {
         peers_.ShowError(cui::Format(format, utf::string(e.what())));
      }
   });
   OnActionChanged();
}

void
VMActions::OnSaveAborted(bool cancelled, const cui::Error &error, const utf::string &format)
{
   if (!cancelled) {
      peers_.ShowError(cui::Format(format, utf::string(error.what())));
   }
   // Done after a cancel as well, because the menu may still show the change that did not happen.
   // A blocked slot is passed over like an empty one.
   if (remDevRefresh && !remDevRefresh.blocked()) {
      remDevRefresh();
   }
}

// The toggle has already flipped when this runs, so get_active gives the new choice, not the
// previous one.
void
VMActions::OnWorkOfflineToggled()
{
   auto offline = Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(Get("WorkOffline"));
   peers_.SetSaveOffline(offline->get_active());
}

} // namespace lumet
