// The start of an opened VM: the gate it passes, its wiring into the view and the menus,
// the handler of its powering off, the power-on (once, by the daemon's acceptance or a
// one-second timer, whichever comes first) and its registration with the GUI daemon.
#include <glibmm/main.h>

#include <memory>

#include "cuiText.h"
#include "daemonClient.h"
#include "log.h"
#include "lumet.h"
#include "msg.h"
#include "vm.h"
#include "vmMgr.h"

namespace lumet {

namespace {

// The start timer's delay: the daemon normally answers long before.
constexpr unsigned int kStartDelayMs = 1000;

} // namespace

void
Lumet::StartGate()
{
   // No policy state of a managed VM asks for kiosk mode here: every VM is confirmed.
   OnVMStartConfirmed();
}

void
Lumet::OnVMStartConfirmed()
{
   if (vm == nullptr) {
      return;
   }
   VM *current = vm;

   // The view and window show the VM from now on, with its menus.
   if (shellView != nullptr) {
      shellView->ShowVM(current);
   }
   // The plug-ins add their actions for this VM. The VM object here has no automation
   // handle of its own, so they are given none (0).
   extensions.AddActions(uiManager, 0);
   if (shellWindow != nullptr && !shellWindow->GetWindow().get_visible()) {
      shellWindow->GetWindow().show();
   }

   poweredOffCnx.disconnect();
   poweredOffCnx = current->poweredOff.connect(sigc::mem_fun(*this, &Lumet::OnVMPoweredOff));

   if (current->GetPowerState() != cui::power::STATE_ON) {
      cui::AbortSlot aborted = [this](bool cancelled, const cui::Error &e) {
         if (!cancelled) {
            PostError(cui::Format(MSGID(lumet.errorPowerOn) "Error while powering on: %s.",
                                  utf::string(e.what())));
         }
      };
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

   // The daemon knows the VM by its configuration path: unique on this host.
   utf::string identity = current->GetConfigPath();
   ipcDispatch->FinishOpenVM(identity, startMode == START_FULLSCREEN);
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

bool
Lumet::IsVMBusy() const
{
   return opening || takingSnapshot;
}

} // namespace lumet
