/*
 * Sets up and ends the GUI's object for one VM, and answers what its menus and administrator mode
 * ask of it. The constructor connects the menu refreshes to the signals that can change their
 * result and then runs them once, so the menus do not wait for a first signal. Policy answers are
 * not cached here: they are read from the policy state when asked for. Errors and the closing
 * power change go through slots set from outside, each with a fallback here. The destructor
 * announces the removal before it takes anything apart.
 */
#include "vm.h"

#include <errno.h>
#include <glibmm/main.h>
#include <gtkmm/menu.h>
#include <sigc++/adaptors/track_obj.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "cuiDlgAuth.h"
#include "cuiPolicyState.h"
#include "cuiPrefs.h"
#include "cuiStreamMgr.h"
#include "cuiText.h"
#include "cuiVMRemDev.h"
#include "log.h"
#include "msg.h"
#include "lumet.h"

namespace lumet {

VM::VM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
       const utf::string &cnxPath, bool local)
   : lui::VM(ctx, vmPath, cfgPath, cnxPath), local_(local)
{
   // The order is fixed: entry i here pairs with entry i of GetUIGroups(), so removable devices
   // are 0, USB is 1 and VMActions is 2.
   actionGroups_.clear();
   actionGroups_.push_back(Gtk::ActionGroup::create("RemDevActions"));
   actionGroups_.push_back(Gtk::ActionGroup::create("USBDevActions"));
   VMPeers &peers = *this;
   actions_.reset(new VMActions(peers, this));
   actionGroups_.push_back(actions_->GetActionGroup());
   uiGroups_.push_back(std::make_unique<VMUIGroup>());
   uiGroups_.push_back(std::make_unique<VMUIGroup>());
   // VMActions owns the third menu group; the null only holds its place, and GetUIGroups() returns
   // the real one in its stead.
   uiGroups_.push_back(nullptr);
   powerStateChanged.connect(sigc::mem_fun(*actions_, &VMActions::OnActionChanged));
   adminMode_.reset(new VMAdminMode(*this));
   cui::LumetPrefs *prefs = cui::GetLumetPrefs();
   cui::policy::PolicyState *policy = GetPolicyState();
   // The removable-device menus follow the VM's devices, the user's preferences and what
   // the policy lets the user reach (vmDevices.cc).
   actions_->remDevRefresh = sigc::mem_fun(*this, &VM::RemDevRefresh);
   remDevsChanged.connect(sigc::mem_fun(*this, &VM::RemDevRefresh));
   powerStateChanged.connect(sigc::mem_fun(*this, &VM::RemDevRefresh));
   if (prefs != nullptr) {
      prefs->changed.connect(sigc::mem_fun(*this, &VM::RemDevRefresh));
   }
   policy->changed.connect(sigc::mem_fun(*this, &VM::RemDevRefresh));
   RemDevRefresh();
   // The USB menus likewise (vmUsb.cc); the status-bar choices live in the user's
   // preferences, which another process may change too.
   usbDevsChanged.connect(sigc::mem_fun(*this, &VM::RebuildUSBMenu));
   if (prefs != nullptr) {
      prefs->changed.connect(sigc::mem_fun(*this, &VM::RebuildUSBMenu));
   }
   policy->changed.connect(sigc::mem_fun(*this, &VM::RebuildUSBMenu));
   RebuildUSBMenu();
   // The menu policy follows the policy's changes (an administrator mode entered or
   // left, the customisation done).
   policy->changed.connect(sigc::mem_fun(*actions_, &VMActions::UpdateMenuPolicy));
   actions_->UpdateMenuPolicy();
   ConnectShownNotices();
   // Once the VM's configuration has come (with its first device notice, or already).
   remDevsChanged.connect(sigc::mem_fun(*this, &VM::NoticeSharedFolders));
   NoticeSharedFolders();
}

// Runs at each device notice until the configuration can be read. A read that throws or comes back
// empty leaves the flag unset, so the next notice tries again; once there are entries, the flag
// stops any second look.
void
VM::NoticeSharedFolders()
{
   if (sharedFoldersNoticed_) {
      return;
   }
   cui::vmdevice::CfgEntries cfg;
   try {
      cfg = cui::ReadCfgEntries(GetCtx(), GetVMPath());
   } catch (const vmdb::Error &) {
      return;
   }
   if (cfg.empty()) {
      return;
   }
   sharedFoldersNoticed_ = true;
   auto isTrue = [&cfg](const std::string &key) {
      auto it = cfg.find(key);
      return it != cfg.end() && (strcasecmp(it->second.c_str(), "TRUE") == 0 || it->second == "1");
   };
   // Folders are configured, and none of them is turned on: the user may not know that
   // they must be.
   bool configured = false, enabled = false;
   // Each number from 0 to 1023 is tried, so gaps do not end the search. With
   // sharedfolder0.present TRUE and sharedfolder0.enabled FALSE the notice appears; a present
   // sharedfolder3 with enabled TRUE suppresses it.
   for (int i = 0; i < 1024; i++) {
      std::string key = "sharedfolder" + std::to_string(i);
      if (isTrue(key + ".present")) {
         configured = true;
         enabled = enabled || isTrue(key + ".enabled");
      }
   }
   if (!configured || enabled) {
      return;
   }
   AddNotification(0,
                   cui::GetLocalString(MSGID(lumet.linux.sharedFolders.notification.title)
                                       "Shared folders are disabled"),
                   cui::GetLocalString(
                      MSGID(lumet.linux.sharedFolders.notification.description.lumet)
                      "This virtual machine has one or more shared folders configured. Shared "
                      "Folders are disabled by default. You can enable them in Lumet > Shared "
                      "Folders."));
}

// A VM on a server is skipped, because access() asks this host's file system and can say nothing
// about the server's.
void
VM::CheckFolderWritable()
{
   if (!local_) {
      return;
   }
   const utf::string &cfg = cui::VM::GetConfigPath();
   // "/vms/a/a.vmx" has its last slash at 6 and gives "/vms/a"; "/a.vmx" gives "/", where the cut
   // would leave an empty name; "a.vmx" gives ".".
   size_t slash = cfg.rfind('/');
   utf::string dir = slash == std::string::npos ? utf::string(".")
                     : slash == 0               ? utf::string("/")
                                                : utf::string(cfg.substr(0, slash));
   if (access(dir.c_str(), W_OK) == 0) {
      return;
   }
   // Saved at once, since the calls that build and write the messages may change errno.
   const int err = errno;
   Log("VM %s: its folder %s cannot be written: %s\n", cfg.c_str(), dir.c_str(), strerror(err));
   ShowError(cui::Format(
      cui::GetLocalString(MSGID(lumet.linux.vmFolderReadOnly)
                          "You cannot write to the folder of this virtual machine, %s (%s). "
                          "Snapshots cannot be taken and changes to its settings cannot be "
                          "saved until you may write there."),
      dir, utf::string(strerror(err))));
}

VM::~VM()
{
   removed.emit();
   removed.clear();
   // The view lets go of the VM (and deletes its console) if it still shows it.
   ViewVM::goingAway.emit();
   // ViewVM:: is spelled out because the plain name goingAway means cui::VM's signal here, through
   // the using declaration in the class; that one is announced later, once this class's own parts
   // are gone.
   ViewVM::goingAway.clear();
   // The settings and information dialogs work on this VM: they end with it, rather than
   // stay for an answer that would reach a VM that has gone.
   for (cui::WeakPtr<cui::Dlg> *dlg : { &foldersDlg_, &settingsDlg_, &quvInfoDlg_ }) {
      // The pointers are weak: one is empty if its dialog was never opened or has already gone.
      if (*dlg) {
         dlg->Get()->DeleteDlg();
      }
   }
   // Emptied before the change is announced, so a listener that reads the group finds no entries
   // left. The members that own the groups are destroyed only after this body.
   for (VMUIGroup *g : GetUIGroups()) {
      g->Clear();
      g->EmitChanged();
   }
}

std::vector<VMUIGroup *>
VM::GetUIGroups()
{
   return {uiGroups_[0].get(), uiGroups_[1].get(), &actions_->GetUIGroup()};
}

void
VM::OnAdminMode()
{
   adminMode_->OnAdminMode();
}

bool
VM::IsAdminToolsEnabled() const
{
   return const_cast<VM *>(this)->GetPolicyState()->IsAdminToolsEnabled();
}

bool
VM::GetAdminMode() const
{
   return const_cast<VM *>(this)->GetPolicyState()->GetAdminMode();
}

void
VM::SetAdminMode(bool on)
{
   GetPolicyState()->SetAdminMode(on);
}

bool
VM::ValidateAdminToolsPassword(const utf::string &password)
{
   return GetPolicyState()->ValidateAdminToolsPassword(password);
}

// Gives null when GetDlgMgr() finds no dialog manager, so the caller has to check before using the
// dialog.
AdminPasswordDlg *
VM::NewAuthenticate(int type, const utf::string &text, const utf::string &title)
{
   cui::DlgMgr *mgr = GetDlgMgr();
   return mgr != nullptr ? mgr->NewAuthenticate(type, text, title) : nullptr;
}

void
VM::NewError(const utf::string &text, const utf::string &detail)
{
   (void)detail;
   ShowError(text);
}

common::VMPolicyFacts
VM::GetPolicyFacts() const
{
   // What the menus may offer follows the VM's managed-VM policy, read when they ask.
   common::VMPolicyFacts f;
   cui::policy::PolicyState *state = const_cast<VM *>(this)->GetPolicyState();
   f.managed = state->IsManagedVM();
   f.remoteConsole = Lumet::sLumet != nullptr && Lumet::sLumet->remoteConsole;
   f.canEditMemory = state->CanEditMemory();
   f.allowResetAndPowerOff = state->AllowResetAndPowerOff();
   // These are filled for a managed VM only; otherwise they keep the values VMPolicyFacts starts
   // with. The four facts above are set for every VM.
   if (f.managed) {
      f.adminMode = state->GetAdminMode();
      f.adminToolsEnabled = state->IsAdminToolsEnabled();
      f.needsInstCust = state->NeedsInstCust();
      f.pocketQuv = state->IsPocketQuv();
      f.allowTakeSnapshot = state->AllowTakeSnapshot();
      f.allowRevertToSnapshot = state->AllowRevertToSnapshot();
      f.allowTakeReimage = state->AllowTakeReimage();
      f.allowRevertToReimage = state->AllowRevertToReimage();
      f.snapshotUID = state->GetSnapshotUID(cui::policy::SNAPSHOT_QUV);
      f.reimageSnapshotUID = state->GetSnapshotUID(cui::policy::SNAPSHOT_REIMAGE);
   }
   return f;
}

bool
VM::CanPowerOff() const
{
   return GetPowerState() == cui::power::STATE_ON;
}

bool
VM::GetCanReset() const
{
   return GetPowerState() == cui::power::STATE_ON;
}

// With the slot set, the application does the whole job. Without it this only asks for the power
// change and does not close the GUI; a cancelled change is silent, any other abort reaches
// ShowError.
void
VM::SetVMPowerStateAndClose(int state, int option)
{
   if (setPowerStateAndClose) {
      setPowerStateAndClose(state, option);
      return;
   }
   SetPowerState(static_cast<cui::power::State>(state), static_cast<cui::power::Option>(option),
                 [this](bool cancelled, const cui::Error &e) {
                    if (!cancelled) {
                       ShowError(e.what());
                    }
                 });
}

void
VM::PowerOn(const AbortSlot &aborted)
{
   SetPowerState(cui::power::STATE_ON, cui::power::OPTION_ORDINARY, aborted);
}

void
VM::ShowError(const utf::string &text)
{
   if (showError) {
      showError(text);
      return;
   }
   Log("VM %s: %s\n", GetConfigPath().c_str(), cui::SanitizeMessage(text, true).c_str());
}

// Empty while kiosk mode is off, even if the policy names a key.
utf::string
VM::GetKioskHotkey() const
{
   auto *state = const_cast<VM *>(this)->GetPolicyState();
   return state != nullptr && state->IsKioskModeEnabled() ? state->GetKioskHotkey()
                                                         : utf::string();
}

bool
VM::IsStreamVM() const
{
   return cui::StreamMgr::IsStreamVM(GetConfigPath());
}

// StreamMgr is asked about offline use only for a stream VM; for any other the answer is false.
bool
VM::GetSaveOffline() const
{
   return IsStreamVM() && cui::StreamMgr::GetSaveOffline(GetConfigPath());
}

} // namespace lumet
