#include "vm.h"

#include <gtkmm/menu.h>

#include "cuiPolicyState.h"
#include "cuiPrefs.h"
#include "cuiStreamMgr.h"
#include "cuiText.h"
#include "log.h"

namespace lumet {

VM::VM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
       const utf::string &cnxPath)
   : lui::VM(ctx, vmPath, cfgPath, cnxPath)
{
   actionGroups_.clear();
   actionGroups_.push_back(Gtk::ActionGroup::create("RemDevActions"));
   actionGroups_.push_back(Gtk::ActionGroup::create("USBDevActions"));
   VMPeers &peers = *this;
   actions_.reset(new VMActions(peers, this));
   actionGroups_.push_back(actions_->GetActionGroup());
   uiGroups_.push_back(std::make_unique<VMUIGroup>());
   uiGroups_.push_back(std::make_unique<VMUIGroup>());
   uiGroups_.push_back(nullptr);
   powerStateChanged.connect(sigc::mem_fun(*actions_, &VMActions::OnActionChanged));
   actions_->UpdateMenuPolicy();
   // The device menus follow the VM's devices (vmDevices.cc, vmUsb.cc).
   actions_->remDevRefresh = sigc::mem_fun(*this, &VM::RemDevRefresh);
   remDevsChanged.connect(sigc::mem_fun(*this, &VM::RemDevRefresh));
   usbDevsChanged.connect(sigc::mem_fun(*this, &VM::RebuildUSBMenu));
   // The status-bar choices live in the user's preferences, which another process may
   // change too.
   if (cui::LumetPrefs *prefs = cui::GetLumetPrefs()) {
      prefs->changed.connect(sigc::mem_fun(*this, &VM::RebuildUSBMenu));
   }
   RemDevRefresh();
   RebuildUSBMenu();
   ConnectShownNotices();
}

VM::~VM()
{
   removed.emit();
   removed.clear();
   // The view lets go of the VM (and deletes its console) if it still shows it.
   ViewVM::goingAway.emit();
   ViewVM::goingAway.clear();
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
VM::SetAdminModePeers(AdminModePeers *peers)
{
   adminMode_.reset(peers != nullptr ? new VMAdminMode(*peers) : nullptr);
}

void
VM::OnAdminMode()
{
   if (adminMode_) {
      adminMode_->OnAdminMode();
   }
}

common::VMPolicyFacts
VM::GetPolicyFacts() const
{
   if (policyFacts) {
      return policyFacts();
   }
   // What the menus may offer follows the VM's managed-VM policy, read when they ask.
   common::VMPolicyFacts f;
   cui::policy::PolicyState *state = const_cast<VM *>(this)->GetPolicyState();
   f.managed = state->IsManagedVM();
   if (f.managed) {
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

bool
VM::GetSaveOffline() const
{
   return IsStreamVM() && cui::StreamMgr::GetSaveOffline(GetConfigPath());
}

} // namespace lumet
