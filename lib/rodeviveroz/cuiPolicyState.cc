// The policy answers come from the managed-VM module, which finds, unseals and reads the
// policy file; nothing is kept here between questions.
#include "cuiPolicyState.h"

#include <stdlib.h>

#include "quv.h"

namespace cui {
namespace policy {

utf::string
PolicyState::GetString(const char *key) const
{
   char *value = nullptr;
   if (!QuvGetPolicyValue(cfgPath_.c_str(), key, &value, QUV_POLICY_STRING) ||
       value == nullptr) {
      return utf::string();
   }
   utf::string text(value);
   free(value);
   return text;
}

bool
PolicyState::IsManagedVM() const
{
   return !cfgPath_.empty() && Quv_IsManagedVM(cfgPath_.c_str());
}

bool
PolicyState::IsPocketQuv() const
{
   return IsManagedVM() && Quv_IsPocketQuv(cfgPath_.c_str());
}

RuntimePreferences::ExitBehavior
PolicyState::GetExitBehavior() const
{
   utf::string v = GetString("policySet.runtimePreferences.powerOp.exitBehavior");
   if (v == "suspend") {
      return RuntimePreferences::EXIT_SUSPEND;
   }
   if (v == "powerOff") {
      return RuntimePreferences::EXIT_POWER_OFF;
   }
   return RuntimePreferences::EXIT_USER;
}

bool
PolicyState::AllowEditOfRoamingVMExitBehavior() const
{
   if (!IsManagedVM()) {
      return true;
   }
   utf::string op = GetString("policySet.runtimePreferences.pocketQuvSessionOp");
   return op.empty() || op == "user";
}

} // namespace policy
} // namespace cui
