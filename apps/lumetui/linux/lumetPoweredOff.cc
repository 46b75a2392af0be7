// Snapshots a managed VM takes while it is powered off (its own, its reimage one): the
// VM is powered off, the policy state has its process take the snapshot, and the VM is
// powered on again. The application is busy meanwhile, so nothing closes or opens
// under it.
#include "cuiPolicyState.h"
#include "cuiText.h"
#include "log.h"
#include "lumet.h"
#include "msg.h"
#include "vm.h"

namespace lumet {

void
Lumet::TakePoweredOffSnapshot(cui::policy::PolicySnapshotType type,
                              const sigc::slot<void> &finished)
{
   if (vm == nullptr) {
      if (finished) {
         finished();
      }
      return;
   }
   bool already = takingSnapshot;
   takingSnapshot = true;
   snapshotFinished = finished;

   poweredOffCnx.disconnect();
   poweredOffCnx = vm->poweredOff.connect(
      sigc::bind(sigc::mem_fun(*this, &Lumet::OnVMPoweredOffTakeSnapshot), type));

   VM *target = vm;
   vm->SetPowerState(
      cui::power::STATE_OFF, already ? cui::power::OPTION_HARD : cui::power::OPTION_ORDINARY,
      [this](bool cancelled, const cui::Error &e) {
         // The power-off did not happen: nothing is taken now, and the application is not
         // busy with it any longer. The snapshot handler stays, so the VM's next power-off
         // still takes the snapshot.
         takingSnapshot = false;
         FinishPoweredOffSnapshot();
         if (!cancelled) {
            PostError(cui::Format(MSGID(lumet.linux.errorWhilePoweringPeriod)
                                  "Error while powering off: %s.",
                                  utf::string(e.what())));
         }
      },
      // The VM object tells of a power-off only when nobody asked for it; the one asked
      // for here reaches the same handler.
      [this, target]() {
         if (vm == target) {
            target->poweredOff.emit();
         }
      });
}

void
Lumet::OnVMPoweredOffTakeSnapshot(cui::policy::PolicySnapshotType type)
{
   if (vm == nullptr) {
      return;
   }
   // From here until its end the snapshot keeps the application busy, also when the
   // VM's own power-off (not asked for by this program) started it.
   takingSnapshot = true;
   Log("%s: the virtual machine is off: taking its %s snapshot\n", appName.c_str(),
       type == cui::policy::SNAPSHOT_REIMAGE ? "reimage" : "managed");
   vm->GetPolicyState()->TakePoweredOffSnapshot(
      vm, type, sigc::mem_fun(*this, &Lumet::OnTakePoweredOffSnapshotAbort),
      sigc::mem_fun(*this, &Lumet::OnTakePoweredOffSnapshotDone));
}

void
Lumet::OnTakePoweredOffSnapshotAbort(bool cancelled, const cui::Error &error)
{
   takingSnapshot = false;
   FinishPoweredOffSnapshot();
   if (cancelled) {
      OnVMPoweredOff();
      return;
   }
   PostError(utf::string(error.what()), [this]() { OnVMPoweredOff(); });
}

void
Lumet::OnTakePoweredOffSnapshotDone()
{
   takingSnapshot = false;
   FinishPoweredOffSnapshot();
   if (vm == nullptr) {
      return;
   }
   poweredOffCnx.disconnect();
   poweredOffCnx = vm->poweredOff.connect(sigc::mem_fun(*this, &Lumet::OnVMPoweredOff));
   if (closing) {
      // The power-off was the application's close: it goes on once the snapshot is
      // taken, instead of starting the VM again.
      OnVMPoweredOff();
      return;
   }
   Log("%s: the snapshot is taken: powering the virtual machine on again\n", appName.c_str());
   vm->SetPowerState(cui::power::STATE_ON, cui::power::OPTION_ORDINARY,
                     [this](bool cancelled, const cui::Error &e) {
                        if (!cancelled) {
                           PostError(cui::Format(MSGID(lumet.linux.errorWhilePoweringPeriod-2)
                                                 "Error while powering on: %s.",
                                                 utf::string(e.what())));
                        }
                     });
}

void
Lumet::FinishPoweredOffSnapshot()
{
   // The caller's slot runs once, when the sequence has ended (taken, failed or
   // cancelled).
   sigc::slot<void> finished = snapshotFinished;
   snapshotFinished = sigc::slot<void>();
   if (finished) {
      finished();
   }
}

} // namespace lumet
