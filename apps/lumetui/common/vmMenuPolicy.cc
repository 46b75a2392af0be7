#include "vmMenuPolicy.h"

namespace lumet {
namespace common {

void
GetVMMenuPolicy(const VMPolicyFacts &f, VMActionPolicy out[kVMPolicyActions])
{
   auto allowed = [&f](bool permission) {
      return f.managed && !f.needsInstCust && (permission || (f.adminMode && !f.pocketQuv));
   };
   // The ordinary snapshot items: a VM without a policy may always use them.
   auto snapshotItem = [&f, &allowed](bool permission) { return !f.managed || allowed(permission); };
   const VMActionPolicy table[kVMPolicyActions] = {
      {"MemSettings", f.canEditMemory && !f.remoteConsole, false, false},
      {"PowerOff", f.allowResetAndPowerOff, false, false},
      {"PowerReset", f.allowResetAndPowerOff, false, false},
      {"TakeSnapshot", snapshotItem(f.allowTakeSnapshot), true, true},
      {"RevertToSnapshot", snapshotItem(f.allowRevertToSnapshot), true, f.snapshotUID != -1},
      // Deleting has no permission of its own: it goes with taking.
      {"RemoveSnapshot", snapshotItem(f.allowTakeSnapshot), true, f.snapshotUID != -1},
      {"TakeReimage", allowed(f.allowTakeReimage), true, true},
      {"RevertToReimage", allowed(f.allowRevertToReimage), true, f.reimageSnapshotUID != -1},
      {"AdminMode", f.managed && f.adminToolsEnabled, true, true},
   };
   for (int i = 0; i < kVMPolicyActions; i++) {
      out[i] = table[i];
   }
}

const char *
AdminModeLabelKey(bool adminMode)
{
   return adminMode ? "msg.lumet.vm.menu.adminModeExit" : "msg.lumet.vm.menu.adminModeEnter";
}

unsigned
AdminRetryDelayMs(unsigned misses)
{
   const unsigned kFirst = 1000, kMost = 30000;
   if (misses == 0) {
      return 0;
   }
   unsigned delay = kFirst;
   for (unsigned i = 1; i < misses && delay < kMost; i++) {
      delay *= 2;
   }
   return delay < kMost ? delay : kMost;
}

} // namespace common
} // namespace lumet
