// What the VM object tells of its managed-VM policy and of its roaming cache; both are
// read from the VM's files on disk when asked.
#include "cuiPolicyState.h"
#include "cuiVM.h"
#include "snapshotRoaming.h"

namespace cui {

policy::PolicyState *
VM::GetPolicyState()
{
   if (!policy_) {
      policy_ = std::make_shared<policy::PolicyState>(GetConfigPath(), this);
   }
   return policy_.get();
}

bool
VM::HasRoamingVMSession() const
{
   return !GetConfigPath().empty() && Snapshot_IsRoamingVM(GetConfigPath().c_str());
}

} // namespace cui
