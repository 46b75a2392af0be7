// The start of an opened VM: the gate it passes (kiosk mode confirmed, or unlocked with
// its kiosk password), its wiring into the view and the menus, the handler of its
// powering off, its instance customisation, the power-on (once, by the daemon's
// acceptance or a one-second timer, whichever comes first) and its registration with
// the GUI daemon.
#include <glibmm/main.h>
#include <stdio.h>

#include <memory>

#include "cuiCnx.h"
#include "cuiConfirm.h"
#include "cuiPolicyState.h"
#include "cuiText.h"
#include "daemonClient.h"
#include "log.h"
#include "luiDlgPassword.h"
#include "lumet.h"
#include "msg.h"
#include "preference.h"
#include "view.h"
#include "vm.h"
#include "vmMgr.h"
#include "vm_assert.h"
#include "window.h"

namespace lumet {

namespace {

// The start timer's delay: the daemon normally answers long before.
constexpr unsigned int kStartDelayMs = 1000;
// How long the customisation's progress stays up once it has ended.
constexpr unsigned int kInstCustLingerMs = 5000;

// The console's key sequence, as the preferences name it.
utf::string
MKSKeySequence()
{
   char *v = Preference_GetString("", "pref.hotkey.mksKeySequence");
   utf::string s(v != nullptr ? v : "");
   free(v);
   return s.empty() ? utf::string("Ctrl+Alt") : s;
}

// The name of a virtual key code as the key caps read.
utf::string
VirtualKeyToString(unsigned int vk)
{
   if ((vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5a)) {
      return utf::string(std::string(1, static_cast<char>(vk)));
   }
   if (vk >= 0x70 && vk <= 0x87) {
      return "F" + std::to_string(vk - 0x6f);
   }
   if (vk >= 0x60 && vk <= 0x69) {
      return "Num " + std::to_string(vk - 0x60);
   }
   static const struct {
      unsigned int vk;
      const char *name;
   } kNames[] = {
      {0x08, "Backspace"}, {0x09, "Tab"},     {0x0d, "Enter"},    {0x13, "Pause"},
      {0x1b, "Esc"},       {0x20, "Space"},   {0x21, "Page Up"},  {0x22, "Page Down"},
      {0x23, "End"},       {0x24, "Home"},    {0x25, "Left"},     {0x26, "Up"},
      {0x27, "Right"},     {0x28, "Down"},    {0x2c, "Print Screen"}, {0x2d, "Insert"},
      {0x2e, "Delete"},    {0x91, "Scroll Lock"},
   };
   for (const auto &n : kNames) {
      if (n.vk == vk) {
         return n.name;
      }
   }
   char text[16];
   snprintf(text, sizeof text, "0x%x", vk);
   return text;
}

} // namespace

utf::string
Lumet::KioskHotkeyText(const utf::string &hotkey, const utf::string &keySequence)
{
   if (hotkey.empty()) {
      return keySequence;
   }
   unsigned int vk = 0, mask = 0;
   if (sscanf(hotkey.c_str(), "0x%x,0x%x", &vk, &mask) != 2) {
      // Not a hot key this program understands: it is named as written.
      return hotkey;
   }
   utf::string mods;
   if (mask == 0xffff) {
      mods = keySequence + "+";
   } else {
      static const struct {
         unsigned int bit;
         const char *name;
      } kMods[] = {{0x2, "Ctrl+"}, {0x1, "Alt+"}, {0x4, "Shift+"}, {0x8, "Win+"}};
      for (const auto &m : kMods) {
         if (mask & m.bit) {
            mods += m.name;
         }
      }
   }
   return mods + VirtualKeyToString(vk);
}

void
Lumet::StartGate()
{
   if (vm == nullptr) {
      return;
   }
   cui::policy::PolicyState *state = vm->GetPolicyState();
   bool kiosk = state->IsKioskModeEnabled();
   if (kiosk && noKioskMode) {
      if (dlgMgr == nullptr) {
         // Embedded: there is nobody to ask for the password.
         Log("%s: kiosk mode refused with no dialogs to ask for its password\n",
             appName.c_str());
         SetVMPowerStateAndClose();
         return;
      }
      auto *dlg = new lui::DlgPassword(
         0, utf::string(),
         cui::GetLocalString(MSGID(lumet.Lumet.forceNoKiosk.passwordPrompt)
                             "To start this Quv with kiosk mode disabled, enter the kiosk "
                             "mode password."));
      dlg->replied.connect([this, dlg]() { return OnKioskPasswordEntry(dlg); });
      dlgMgr->AddManagedDlg(dlg);
      return;
   }
   if (!kiosk || noKioskWarning) {
      OnVMStartConfirmed();
      return;
   }
   utf::string keyText = KioskHotkeyText(state->GetKioskHotkey(), MKSKeySequence());
   utf::string text =
      !state->GetKioskPassword().empty()
         ? cui::Format(MSGID(lumet.Lumet.confirmKioskModeWithPassword)
                       "This Quv instance can only be run in kiosk mode, during which the "
                       "Quv will always be fullscreen and you will not have access to your "
                       "host machine.\n\nThe administrative password is required to exit "
                       "from kiosk mode.\n\nTo exit kiosk mode, press %s.",
                       keyText)
         : cui::Format(MSGID(lumet.Lumet.confirmKioskModeNoPassword)
                       "This Quv instance can only be run in kiosk mode, during which the "
                       "Quv will always be fullscreen and you will not have access to your "
                       "host machine.\n\nTo exit kiosk mode, press %s.",
                       keyText);
   auto *confirm = new cui::Confirm(
      utf::string(), dlgMgr, text,
      cui::Confirm::MakeChoices(
         cui::GetLocalString(MSGID(button.lumet.kioskmode.enter) "_Enter Kiosk Mode"),
         cui::GetLocalString(MSGID(button.lumet.kioskmode.cancel) "_Cancel")),
      0, 0);
   confirm->confirmed.connect(sigc::mem_fun(*this, &Lumet::OnVMStartConfirmed));
   confirm->cancelled.connect([this]() { SetVMPowerStateAndClose(); });
   confirm->Invoke();
}

cui::Dlg::RepliedAction
Lumet::OnKioskPasswordEntry(lui::DlgPassword *dlg)
{
   if (dlg->Cancelled() || vm == nullptr) {
      SetVMPowerStateAndClose();
      return cui::Dlg::REPLIED_END;
   }
   std::string typed = dlg->GetPassword();
   bool right = vm->GetPolicyState()->CheckKioskPassword(typed);
   if (!typed.empty()) {
      volatile char *p = &typed[0];
      for (size_t i = 0; i < typed.size(); i++) {
         p[i] = 0;
      }
   }
   if (right) {
      OnVMStartConfirmed();
      return cui::Dlg::REPLIED_END;
   }
   Log("%s: a wrong kiosk mode password was given\n", appName.c_str());
   // The prompt comes back once the error is closed; the tries are not counted.
   cui::WeakPtr<cui::Dlg> again(dlg);
   PostError(cui::GetLocalString(MSGID(lumet.Lumet.incorrectKioskPassword) "Incorrect password."),
             [again]() {
                if (again) {
                   again->Reenable();
                }
             });
   return cui::Dlg::REPLIED_DISABLE;
}

void
Lumet::OnVMStartConfirmed()
{
   if (vm == nullptr) {
      return;
   }
   VM *current = vm;
   cui::policy::PolicyState *state = current->GetPolicyState();
   bool kiosk = state->IsKioskModeEnabled();

   if (!embedded) {
      // The plug-ins add their actions for this VM. The VM object here has no automation
      // handle of its own, so they are given none (0).
      extensions.AddActions(uiManager, 0);
      if (kiosk && !noKioskMode && window != nullptr) {
         window->SetStartMode(START_KIOSK);
      }
   }

   // A VM that must show as an appliance and cannot: it does not start. This program's
   // VMs have no appliance view that would qualify.
   if (state->AlwaysApplianceView()) {
      Log("%s: the policy asks for the appliance view, which this virtual machine does not "
          "have\n", appName.c_str());
      if (embedded) {
         Gtk::Main::quit();
         return;
      }
      PostError(cui::GetLocalString(MSGID(lumet.Lumet.policyFailed.notAnAppliance)
                                    "This Quv must run in appliance view, but it isn't "
                                    "configured to be viewed as an appliance or it doesn't "
                                    "meet the appliance requirements."),
                [this]() { SetVMPowerStateAndClose(); });
      return;
   }

   // The view and window show the VM from now on, with its menus.
   if (shellView != nullptr) {
      shellView->ShowVM(current);
   }
   if (shellWindow != nullptr && !shellWindow->GetWindow().get_visible()) {
      shellWindow->GetWindow().show();
   }

   poweredOffCnx.disconnect();
   if (state->NeedsReimageSnapshotTaken()) {
      poweredOffCnx = current->poweredOff.connect(sigc::bind(
         sigc::mem_fun(*this, &Lumet::OnVMPoweredOffTakeSnapshot), cui::policy::SNAPSHOT_REIMAGE));
   } else if (state->IsPocketQuv() && state->NeedsInstCust()) {
      // A portable VM's customisation ends with a commit of its cache to the master copy.
      poweredOffCnx = current->poweredOff.connect(sigc::mem_fun(*this, &Lumet::CommitAndPowerOn));
   } else {
      poweredOffCnx = current->poweredOff.connect(sigc::mem_fun(*this, &Lumet::OnVMPoweredOff));
   }
   if (state->CanChangePassword()) {
      changePasswordAction->set_visible(true);
   }

   if (current->GetPowerState() != cui::power::STATE_ON) {
      cui::AbortSlot aborted = [this](bool cancelled, const cui::Error &e) {
         if (!cancelled) {
            PostError(cui::Format(MSGID(lumet.errorPowerOn) "Error while powering on: %s.",
                                  utf::string(e.what())));
         }
      };
      int custType = state->GetTypeOfInstanceCust();
      if (custType == 1 || custType == 2) {
         Log("%s: instance customization %s\n", appName.c_str(),
             custType == 1 ? "with its progress shown" : "in the background");
         cui::DlgProgress *progress = nullptr;
         if (custType == 1 && dlgMgr != nullptr) {
            progress = dlgMgr->NewProgress(cui::GetLocalString(MSGID(Lumet.instCustSetup)
                                                               "Instance Customization"));
         } else if (custType == 2 && view != nullptr) {
            view->SetStatusMessage(cui::GetLocalString(
               MSGID(lumet.nonInteractiveIC) "Instance customization in progress. Interaction "
                                             "with this Quv is temporarily disabled."));
         }
         try {
            state->SetupNonInteractiveInstCust(
               progress, sigc::mem_fun(*this, &Lumet::OnInstCustDone), current->GetPowerState());
         } catch (const cui::Error &e) {
            if (progress != nullptr) {
               progress->DeleteDlg();
            }
            aborted(false, e);
            return;
         }
         // The guest keeps the input while it customises itself.
         current->BumpUngrabLockCount(true);
      }
      // Whichever trigger comes first powers the VM on; the other finds the start done.
      auto started = std::make_shared<bool>(false);
      sigc::slot<void> start = [this, started, aborted]() {
         if (*started) {
            return;
         }
         *started = true;
         StartVM(aborted);
      };
      startTimerCnx.disconnect();
      startTimerCnx = Glib::signal_timeout().connect(
         [start]() {
            start();
            return false;
         },
         kStartDelayMs);
      openAcceptedCnx.disconnect();
      openAcceptedCnx = ipcDispatch->openGranted.connect(start);
   } else {
      Log("%s: the virtual machine is powered on already\n", appName.c_str());
   }

   // The daemon knows the VM by its configuration path, unique on its host; a server's
   // VM also by who reaches it where, so that two servers' VMs of one path stay two.
   utf::string identity;
   const cui::Cnx *cnx = current->GetConnection();
   if (cnx != nullptr && cnx->GetIsRemote()) {
      identity = cnx->GetServerKey().user + "@" + cnx->GetServerKey().host + ":";
   }
   identity += current->GetConfigPath();
   Log("%s: the daemon knows the virtual machine as %s\n", appName.c_str(), identity.c_str());
   if (kiosk) {
      ipcDispatch->FinishOpenKioskVM(identity, state->GetKioskPassword(), state->GetKioskHotkey());
   } else {
      ipcDispatch->FinishOpenVM(identity, startMode == START_FULLSCREEN);
   }
   registerCnx.disconnect();
   registerCnx = ipcDispatch->daemonConnected.connect(
      sigc::bind(sigc::mem_fun(*ipcDispatch, &IPCLumetDispatch::RegisterVM), identity));
}

void
Lumet::StartVM(const cui::AbortSlot &aborted)
{
   startTimerCnx.disconnect();
   openAcceptedCnx.disconnect();
   // The VM of now: the one the start was armed for may have been closed since.
   if (vm == nullptr) {
      return;
   }
   Log("%s: powering the virtual machine on\n", appName.c_str());
   vmMgr->StartVM(vm, aborted);
}

void
Lumet::OnInstCustDone(cui::DlgProgress *progress)
{
   Log("%s: the instance customization has ended\n", appName.c_str());
   if (vm != nullptr) {
      vm->BumpUngrabLockCount(false);
   }
   if (progress == nullptr) {
      if (view != nullptr) {
         view->SetStatusMessage(utf::string());
      }
   } else {
      // The finished progress stays up a while, with the main loop running meanwhile.
      cui::WeakPtr<cui::Dlg> shown(progress);
      instCustTimerCnx.disconnect();
      instCustTimerCnx = Glib::signal_timeout().connect(
         [shown]() {
            if (shown) {
               shown->DeleteDlg();
            }
            return false;
         },
         kInstCustLingerMs);
   }
}

bool
Lumet::IsVMBusy() const
{
   if (opening || takingSnapshot) {
      return true;
   }
   // 15: every kind of operation the VM process can be busy with.
   return vm != nullptr && vm->GetBusy(15);
}

void
Lumet::CommitAndPowerOn()
{
   if (vm == nullptr) {
      return;
   }
   cui::policy::PolicyState *state = vm->GetPolicyState();
   if (state->NeedsInstCust()) {
      // The customisation did not finish: what it changed goes, and the VM stays off.
      Log("%s: the customisation did not finish; its changes are discarded\n", appName.c_str());
      cui::AbortSlot failed = [this](bool, const cui::Error &) { OnVMPoweredOff(); };
      state->DiscardRoamingVMCache(vm, failed, sigc::mem_fun(*this, &Lumet::OnVMPoweredOff), true,
                                   false);
      return;
   }
   poweredOffCnx.disconnect();
   poweredOffCnx = vm->poweredOff.connect(sigc::mem_fun(*this, &Lumet::OnVMPoweredOff));
   lumet::VM *current = vm;
   cui::EmptySlot powerOn = [this, current]() {
      if (vm != current) {
         return;
      }
      vm->SetPowerState(cui::power::STATE_ON, cui::power::OPTION_ORDINARY,
                        [this](bool cancelled, const cui::Error &e) {
                           if (!cancelled) {
                              PostError(cui::Format(MSGID(lumet.Lumet.commitPowerOnError)
                                                    "Error while powering on: %s.",
                                                    utf::string(e.what())));
                           }
                        });
   };
   state->CommitRoamingVMCache(
      vm,
      [this](bool cancelled, const cui::Error &e) {
         if (!cancelled) {
            PostError(cui::Format(MSGID(lumet.Lumet.commitError) "Error while committing: %s.",
                                  utf::string(e.what())));
         }
      },
      powerOn, true, true, true);
}

} // namespace lumet
