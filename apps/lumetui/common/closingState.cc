// The closing power state: the first rule that applies decides.
#include "closingState.h"

#include "log.h"
#include "vm_assert.h"

namespace lumet {
namespace common {

namespace {

// The source unit the invariants name.
constexpr const char *kUnit = "apps/lumetui/common/lumet";

cui::power::State
ByQuitAction(int quitAction)
{
   switch (quitAction) {
   case 0:
      return cui::power::STATE_SUSPENDED;
   case 1:
      return cui::power::STATE_OFF;
   case 2:
      return cui::power::STATE_ON;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
}

} // namespace

cui::power::State
GetClosingVMPowerState(const ClosingVMFacts *vm, int quitAction)
{
   if (vm == nullptr) {
      return ByQuitAction(quitAction);
   }
   if (!vm->local) {
      return cui::power::STATE_ON;   // a server's VM outlives the GUI
   }
   if (vm->streamed && !vm->savedOffline) {
      return cui::power::STATE_OFF;
   }
   if (!vm->pocketQuv) {
      switch (vm->exitBehavior) {
      case 1:
         return cui::power::STATE_SUSPENDED;
      case 2:
         return cui::power::STATE_OFF;
      default:
         return ByQuitAction(quitAction);
      }
   }
   switch (vm->pocketQuvSessionOp) {
   case 1:
   case 3:
      return cui::power::STATE_OFF;
   case 2:
      return cui::power::STATE_SUSPENDED;
   case 0:
      return vm->roamingExitBehavior == 0 ? cui::power::STATE_OFF : ByQuitAction(quitAction);
   default:
      Panic("NOT_REACHED %s:%d\n", kUnit, __LINE__);
   }
}

int
SanitizeQuitAction(long value)
{
   if (value < 0 || value > 2) {
      Log("lumetui: the quit action %ld is not one of 0 to 2; suspending instead\n", value);
      return 0;
   }
   return static_cast<int>(value);
}

int
SanitizePocketQuvSessionOp(long value)
{
   if (value < 0 || value > 3) {
      Log("Policy_GetPocketQuvSessionOp: session operation %ld is not one of 0 to 3; "
          "using the default setting.\n", value);
      return 0;
   }
   return static_cast<int>(value);
}

} // namespace common
} // namespace lumet
