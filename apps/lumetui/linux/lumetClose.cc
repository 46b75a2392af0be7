// The close half of a VM's life in the application: the current VM brought into its
// closing power state (asked first when the preferences say so), the window's place
// remembered, the VM object closed, and then the application's own end.
#include <gdkmm/window.h>
#include <glibmm/main.h>
#include <stdio.h>

#include "closingState.h"
#include "cuiConfirm.h"
#include "cuiDlgCloseRoamingVM.h"
#include "cuiCnx.h"
#include "cuiPolicyState.h"
#include "cuiPrefs.h"
#include "cuiRemoteDeviceMgr.h"
#include "cuiText.h"
#include "daemonClient.h"
#include "log.h"
#include "lumet.h"
#include "msg.h"
#include "productState.h"
#include "view.h"
#include "vm.h"
#include "vmMgr.h"
#include "vm_assert.h"
#include "window.h"

namespace lumet {

namespace {

// The ending of a close: "The virtual machine is busy." while something else runs.
utf::string
BusyText()
{
   return cui::GetLocalString(MSGID(lumet.linux.theVirtualMachineIsPeriod)
                              "The virtual machine is busy.");
}

} // namespace

cui::power::State
Lumet::GetClosingState() const
{
   int quitAction = lumetPrefs != nullptr
                       ? common::SanitizeQuitAction(lumetPrefs->GetQuitAction())
                       : 0;
   if (vm == nullptr) {
      return common::GetClosingVMPowerState(nullptr, quitAction);
   }
   // Where the VM runs, whether it was streamed, what its managed-VM policy forces and
   // its roaming exit choice.
   common::ClosingVMFacts facts;
   const cui::Cnx *cnx = vm->GetConnection();
   facts.local = cnx == nullptr || cnx->IsLocal();
   facts.streamed = vm->IsStreamVM();
   facts.savedOffline = vm->GetSaveOffline();
   cui::policy::PolicyState *state = vm->GetPolicyState();
   if (state != nullptr) {
      facts.pocketQuv = state->IsPocketQuv();
      facts.exitBehavior = static_cast<int>(state->GetExitBehavior());
      facts.pocketQuvSessionOp = state->GetPocketQuvSessionOp();
   }
   facts.roamingExitBehavior = vm->GetRoamingVMExitBehavior();
   return common::GetClosingVMPowerState(&facts, quitAction);
}

utf::string
Lumet::FormatGeometry(unsigned int width, unsigned int height, int x, int y)
{
   char text[64];
   snprintf(text, sizeof text, "%ux%u%+d%+d", width, height, x, y);
   return text;
}

void
Lumet::SetVMPowerStateAndClose()
{
   cui::power::State closingState = GetClosingState();
   // A plug-in may refuse the close: then everything stays as it is, without a word.
   if (!extensions.QueryShutdown()) {
      return;
   }
   extensions.Shutdown();
   if (IsVMBusy()) {
      PostError(BusyText());
      return;
   }
   bool running = vm != nullptr && vm->GetPowerState() == cui::power::STATE_ON;
   if (running && closing &&
       ((!roamingSessionClosing && closingState == cui::power::STATE_OFF) ||
        (roamingSessionClosing && roamingPowerOp == 0))) {
      // A confirmed close still running: the VM may not respond.
      auto *confirm = new cui::Confirm(
         utf::string(), dlgMgr,
         cui::GetLocalString(MSGID(lumet.confirmHardPowerOff)
                             "Lumet is currently closing. The virtual machine can be powered "
                             "off if it is not responding. This is equivalent to suddenly "
                             "unplugging the power cord of a physical computer. Do you want "
                             "to power it off now?"),
         cui::Confirm::YES_NO(), 0, 0);
      confirm->confirmed.connect([this]() {
         OnCloseConfirmed(cui::power::STATE_OFF, cui::power::OPTION_HARD);
      });
      confirm->Invoke();
      return;
   }
   if (running && vm->IsRoaming() && vm->HasRoamingVMSession() && !roamingSessionClosing &&
       !VMAwaitsCustomisation() && vm->GetPolicyState()->GetPocketQuvSessionOp() == 0 &&
       vm->GetRoamingVMExitBehavior() == 1) {
      // The user says what becomes of the session and of the VM.
      vmMgr->ConfirmCloseRoamingVM(
         dlgMgr, true, cui::AbortSlot(),
         [this](int session, int power) {
            CloseRoamingVMSession(static_cast<cui::DlgCloseRoamingVM::SessionOp>(session),
                                  static_cast<cui::DlgCloseRoamingVM::PowerOp>(power), true);
         });
      return;
   }
   SetVMPowerStateAndClose(closingState, cui::power::OPTION_ORDINARY);
}

void
Lumet::SetVMPowerStateAndClose(cui::power::State state, cui::power::Option option)
{
   if (vm == nullptr) {
      if (opening) {
         PostError(BusyText());
         return;
      }
      if (hostCnx != nullptr && !hostCnx->IsLocal() && cnxMgr != nullptr) {
         // The server hears of the end before the program goes, whether the close
         // succeeds or not.
         cui::Cnx *going = hostCnx;
         hostCnx = nullptr;
         if (view != nullptr) {
            view->SetViewMode(View::VIEW_MODE_SPLASH);
         }
         Log("%s: closing the connection to %s\n", appName.c_str(), going->GetHost().c_str());
         cnxMgr->CloseCnx(
            going, [](bool, const cui::Error &) { Gtk::Main::quit(); },
            []() { Gtk::Main::quit(); });
         return;
      }
      Log("%s: close requested with no VM open\n", appName.c_str());
      Gtk::Main::quit();
      return;
   }
   if (IsVMBusy()) {
      PostError(BusyText());
      return;
   }
   if (vm->GetPowerState() != cui::power::STATE_ON) {
      CloseVM(cui::EmptySlot(), cui::AbortSlot());
      return;
   }

   bool ask = !remoteConsole && lumetPrefs != nullptr && lumetPrefs->GetConfirmQuit();
   utf::string question;
   switch (state) {
   case cui::power::STATE_OFF:
      question = cui::GetLocalString(
         MSGID(lumet.lumet.closeVM.confirmPowerOff)
         "Are you sure that you want to power off the virtual machine and quit? Please make "
         "sure that the virtual machine is in a safe state for shutdown; abrupt power off can "
         "damage data. When possible, shut down your virtual machine from its operating "
         "system.");
      break;
   case cui::power::STATE_SUSPENDED:
      question = cui::GetLocalString(
         MSGID(lumet.lumet.closeVM.confirmSuspend)
         "Are you sure that you want to suspend the virtual machine and quit? Suspend will "
         "preserve your environment and data for later use.");
      break;
   case cui::power::STATE_RESET:
      question = cui::GetLocalString(
         MSGID(lumet.lumet.closeVM.confirmReset)
         "Are you sure you want to reset the virtual machine? Please make sure the virtual "
         "machine is in a safe state for shutdown; abrupt power off can damage data. When "
         "possible, shut down your virtual machine from its operating system.");
      break;
   case cui::power::STATE_ON:
      if (vm->GetRemoteDeviceMgr().GetNumConnected() > 0) {
         // The devices this console serves end with it: always asked.
         ask = true;
         question = cui::GetLocalString(
            MSGID(lumet.lumet.closeVM.confirmDevices)
            "Are you sure that you want to quit with remote devices still connected? The "
            "virtual machine will continue to run, but the remote devices will be "
            "disconnected, which could interrupt or otherwise negatively effect guest "
            "operations.");
         break;
      }
      question = cui::GetLocalString(
         MSGID(lumet.lumet.closeVM.confirmDetatch)
         "Are you sure that you want to quit and leave the virtual machine running? The "
         "virtual machine will continue to run as normal until you explicitly suspend it "
         "or power it off.");
      break;
   default:
      NOT_IMPLEMENTED();
   }

   if (!ask) {
      OnCloseConfirmed(state, option);
      return;
   }
   auto *confirm = new cui::Confirm(utf::string(), dlgMgr, question, cui::Confirm::YES_NO(), 0, 0);
   confirm->confirmed.connect([this, state, option]() { OnCloseConfirmed(state, option); });
   confirm->Invoke();
}

void
Lumet::OnCloseConfirmed(cui::power::State state, cui::power::Option option)
{
   // A question may have been up while the VM took up an operation of its own.
   if (vm != nullptr && vm->GetBusy(15)) {
      PostError(cui::GetLocalString(MSGID(lumet.Lumet.OnCloseConfirmed.closeTooBusy)
                                    "The virtual machine is busy."));
      return;
   }
   if (state != cui::power::STATE_RESET) {
      closing = true;
      // Kiosk mode is no full screen to leave here: it ends only through its prompt,
      // which the close meets once the VM is closed.
      if (window != nullptr && window->GetWindowMode() != lui::Window::WINDOW_KIOSK) {
         wasFullscreen = window->GetFullscreen();
         window->SetFullscreen(false);
      }
   }
   if (vm == nullptr) {
      // The VM went while the question was up: its going took the application along.
      return;
   }
   if (vm->IsTuvexOn()) {
      // The guest's windows go back into the console before the VM changes its state.
      Log("%s: leaving Tuvex mode for the close\n", appName.c_str());
      vm->SetTuvex(false);
   }

   switch (state) {
   case cui::power::STATE_OFF: {
      utf::string what = cui::GetLocalString(MSGID(lumet.Lumet.OnCloseConfirmed.errorPowerOff)
                                             "The virtual machine could not be powering off");
      VM *target = vm;
      vm->SetPowerState(
         cui::power::STATE_OFF, option,
         [this, what](bool cancelled, const cui::Error &e) {
            OnSetPowerStateAborted(cancelled, e, what);
         },
         // The VM object tells of a power-off only when nobody asked for it; the one
         // asked for here reaches the same handler.
         [this, target]() {
            if (vm == target) {
               target->poweredOff.emit();
            }
         });
      break;
   }
   case cui::power::STATE_ON:
      CloseVM(cui::EmptySlot(), cui::AbortSlot());
      break;
   case cui::power::STATE_SUSPENDED: {
      sigc::slot<void> suspend = sigc::bind(sigc::mem_fun(*this, &Lumet::SuspendVM), option);
      if (window != nullptr) {
         window->iconify();
         window->SetDeiconifyOnNextChild();
      }
      // The guest is not fitted to the window on the way out here (no console asks
      // for it): the suspend follows at once.
      suspend();
      break;
   }
   case cui::power::STATE_RESET:
      vm->SetPowerState(cui::power::STATE_RESET, option,
                        [this](bool cancelled, const cui::Error &e) {
                           if (!cancelled) {
                              PostError(cui::Format(MSGID(lumet.Lumet.OnCloseConfirmed.errorReset)
                                                    "Error during reset: %s.",
                                                    utf::string(e.what())));
                           }
                        });
      break;
   default:
      NOT_IMPLEMENTED();
   }
}

void
Lumet::SuspendVM(cui::power::Option option)
{
   closeSignalCnx.disconnect();
   closeTimeoutCnx.disconnect();
   if (vm == nullptr) {
      return;
   }
   utf::string what = cui::GetLocalString(MSGID(lumet.Lumet.SuspendVM.error)
                                          "The virtual machine could not be suspended");
   VM *target = vm;
   vm->SetPowerState(
      cui::power::STATE_SUSPENDED, option,
      [this, what](bool cancelled, const cui::Error &e) {
         OnSetPowerStateAborted(cancelled, e, what);
      },
      // Suspended, the VM is closed like one already off; a roaming session's end waits
      // for the VM to have stopped, as after a power-off.
      [this, target]() {
         if (vm != target) {
            return;
         }
         if (roamingSessionClosing) {
            target->poweredOff.emit();
            return;
         }
         Glib::signal_idle().connect_once(
            [this]() { CloseVM(cui::EmptySlot(), cui::AbortSlot()); });
      });
}

void
Lumet::OnSetPowerStateAborted(bool cancelled, const cui::Error &error, const utf::string &whatFailed)
{
   if (cancelled) {
      return;
   }
   auto *confirm = new cui::Confirm(
      utf::string(), dlgMgr,
      cui::Format(MSGID(lumet.Lumet.OnSetPowerStateAborted)
                  "%s: %s.\n\nTry quitting %s and starting it again to reconnect to the "
                  "virtual machine.",
                  whatFailed, utf::string(error.what()), ProductState_GetName()),
      cui::Confirm::MakeChoices(
         cui::GetLocalString(MSGID(lumet.Lumet.OnSetPowerStateAborted.confirm) "_Quit"),
         cui::GetLocalString(MSGID(lumet.Lumet.OnSetPowerStateAborted.cancel) "_Cancel")),
      0, 1);
   confirm->confirmed.connect(
      [this]() { OnCloseConfirmed(cui::power::STATE_ON, cui::power::OPTION_HARD); });
   confirm->Invoke();
}

void
Lumet::CloseVM(const cui::EmptySlot &closed, const cui::AbortSlot &aborted)
{
   if (vm == nullptr || vmMgr == nullptr) {
      if (closed) {
         closed();
      }
      return;
   }
   if (window != nullptr && window->GetWindowMode() == lui::Window::WINDOW_KIOSK) {
      // Kiosk mode is left only past its prompt (the administrator's password); leaving
      // it closes again from the start.
      window->PromptLeaveKiosk(true);
      leaveKioskPrompted = true;
      return;
   }
   ipcDispatch->CloseVM(leaveKioskPrompted || ipcDispatch->StartRefused());

   VM *going = vm;
   poweredOffCnx.disconnect();
   connectionLostCnx.disconnect();
   startTimerCnx.disconnect();
   openAcceptedCnx.disconnect();
   registerCnx.disconnect();
   if (shellView != nullptr) {
      shellView->ShowVM(nullptr);
   }
   vm = nullptr;
   SetQuitActionLabel();
   Log("%s: closing %s\n", appName.c_str(), going->GetConfigPath().c_str());
   // From the main loop: a close may be asked from inside one of the VM's own notices.
   cui::EmptySlot c = closed;
   cui::AbortSlot a = aborted;
   Glib::signal_idle().connect_once([this, going, c, a]() { vmMgr->CloseVM(going, c, a); });
}

void
Lumet::OnVMPoweredOff()
{
   // The VM process stays until its tree's connection closes, which the close below
   // does: there is no going offline to wait for first.
   Glib::signal_idle().connect_once([this]() {
      if (vm != nullptr) {
         FinishVMPoweredOff();
      }
   });
}

void
Lumet::FinishVMPoweredOff()
{
   poweredOffCnx.disconnect();
   // (IsRoaming: a VM of a server keeps its session on the server.)
   if (vm->IsRoaming() && vm->HasRoamingVMSession() && !roamingSessionClosing &&
       !VMAwaitsCustomisation()) {
      // The session ends now, as the policy or the user says.
      using Dlg = cui::DlgCloseRoamingVM;
      switch (vm->GetPolicyState()->GetPocketQuvSessionOp()) {
      case 0:
         Log("Lumet::FinishPoweredOff: poweredOff signal emitted without a request to close "
             "the Diroru Quv.\n");
         switch (vm->GetRoamingVMExitBehavior()) {
         case 1:
            vmMgr->ConfirmCloseRoamingVM(
               dlgMgr, false, RoamingErrorSlot(),
               [this](int session, int power) {
                  CloseRoamingVMSession(static_cast<Dlg::SessionOp>(session),
                                        static_cast<Dlg::PowerOp>(power), false);
               });
            break;
         case 0:
            CloseRoamingVMSession(Dlg::SESSION_COMMIT, Dlg::POWER_OFF, false);
            break;
         default:
            NOT_REACHED();
         }
         break;
      case 1:
         CloseRoamingVMSession(Dlg::SESSION_COMMIT, Dlg::POWER_OFF, false);
         break;
      case 2:
         CloseRoamingVMSession(Dlg::SESSION_KEEP, Dlg::POWER_OFF, false);
         break;
      case 3:
         CloseRoamingVMSession(Dlg::SESSION_DISCARD, Dlg::POWER_OFF, false);
         break;
      default:
         NOT_IMPLEMENTED();
      }
      return;
   }
   if (window != nullptr && window->get_window()) {
      int x = 0, y = 0, width = 0, height = 0, depth = 0;
      window->get_window()->get_geometry(x, y, width, height, depth);
      window->get_position(x, y);
      cui::LumetPrefs::VMPosition position;
      position.geometry = FormatGeometry(static_cast<unsigned int>(width),
                                         static_cast<unsigned int>(height), x, y);
      position.fullscreen = wasFullscreen;
      if (lumetPrefs != nullptr) {
         lumetPrefs->AddVMPosition(vm->GetConfigPath(), position);
      }
   }
   CloseVM(cui::EmptySlot(), cui::AbortSlot());
}

cui::AbortSlot
Lumet::RoamingErrorSlot()
{
   // The error's own text; a cancellation says nothing.
   return [this](bool cancelled, const cui::Error &e) {
      if (!cancelled) {
         PostError(cui::Format(utf::string("%s"), utf::string(e.what())));
      }
   };
}

bool
Lumet::VMAwaitsCustomisation() const
{
   // A VM whose customisation has yet to run keeps its session for it.
   return vm != nullptr && vm->GetPolicyState() != nullptr &&
          vm->GetPolicyState()->NeedsInstCust();
}

void
Lumet::CloseRoamingVMSession(cui::DlgCloseRoamingVM::SessionOp session,
                             cui::DlgCloseRoamingVM::PowerOp power, bool closingApp)
{
   using Dlg = cui::DlgCloseRoamingVM;
   if (vm == nullptr) {
      return;
   }
   roamingSessionClosing = true;
   cui::AbortSlot error = RoamingErrorSlot();
   VM *target = vm;
   cui::policy::PolicyState *policy = vm->GetPolicyState();

   if (closingApp) {
      roamingPowerOp = power;
      cui::power::Option option = cui::power::OPTION_ORDINARY;
      // The session ends once the VM has stopped, then the close goes on.
      cui::EmptySlot poweredOff = [this]() { OnVMPoweredOff(); };
      if (session == Dlg::SESSION_COMMIT) {
         poweredOffCnx.disconnect();
         poweredOffCnx = vm->poweredOff.connect([target, policy, error, poweredOff]() {
            policy->CommitRoamingVMCache(target, error, poweredOff, true, false, false);
         });
      } else if (session == Dlg::SESSION_DISCARD) {
         poweredOffCnx.disconnect();
         poweredOffCnx = vm->poweredOff.connect([target, policy, error, poweredOff]() {
            policy->DiscardRoamingVMCache(target, error, poweredOff, true, false);
         });
         option = cui::power::OPTION_HARD;
      }
      OnCloseConfirmed(power == Dlg::POWER_OFF ? cui::power::STATE_OFF
                                               : cui::power::STATE_SUSPENDED,
                       option);
      return;
   }

   // The VM is off already: the session ends, then the VM is closed.
   cui::EmptySlot close = [this]() { CloseVM(cui::EmptySlot(), cui::AbortSlot()); };
   if (session == Dlg::SESSION_COMMIT) {
      policy->CommitRoamingVMCache(target, error, close, true, false, false);
   } else if (session == Dlg::SESSION_DISCARD) {
      policy->DiscardRoamingVMCache(target, error, close, true, false);
   } else {
      close();
   }
}

} // namespace lumet
