// The configuration file is the VM's own dictionary file; the roaming exit choice is its
// "roamingVM.exitBehavior" entry, "go" or "prompt" ("prompt" when it is not set).
#include "cuiVMRoamingExit.h"

#include <stdlib.h>

#include "cuiError.h"
#include "dictionary.h"
#include "log.h"

namespace cui {

namespace {
constexpr const char kExitKey[] = "roamingVM.exitBehavior";
}

VMRoamingExit::VMRoamingExit(VM *vm) : cfgPath_(vm != nullptr ? vm->GetConfigPath() : "") {}

VMRoamingExit::~VMRoamingExit()
{
   if (dict_ != nullptr) {
      Dictionary_Free(dict_);
   }
}

bool
VMRoamingExit::Load()
{
   if (dict_ != nullptr) {
      Dictionary_Free(dict_);
   }
   dict_ = Dictionary_Create();
   loaded_ = !cfgPath_.empty() && Dictionary_Load(dict_, cfgPath_.c_str(), 0);
   if (!loaded_) {
      Log("VMRoamingExit: unable to read %s\n", cfgPath_.c_str());
      Dictionary_Clear(dict_);
   }
   return loaded_;
}

VMRoamingExit::RoamingVMExitBehavior
VMRoamingExit::GetRoamingVMExitBehavior() const
{
   if (dict_ == nullptr || !Dictionary_IsDefined(dict_, kExitKey)) {
      return ROAMING_EXIT_ASK;
   }
   char *v = Dict_GetStringPlain(dict_, "prompt", "%s", kExitKey);
   RoamingVMExitBehavior b = v != nullptr && std::string(v) == "go" ? ROAMING_EXIT_GO
                                                                     : ROAMING_EXIT_ASK;
   free(v);
   return b;
}

void
VMRoamingExit::SetRoamingVMExitBehavior(RoamingVMExitBehavior behavior)
{
   if (dict_ == nullptr) {
      dict_ = Dictionary_Create();
   }
   Dict_SetStringPlain(dict_, behavior == ROAMING_EXIT_GO ? "go" : "prompt", "%s", kExitKey);
}

void
VMRoamingExit::Save(const EmptySlot &done, const AbortSlot &aborted)
{
   if (!loaded_) {
      // An unread copy holds only the edited entry: writing it would lose the rest.
      if (aborted) {
         aborted(false, Error("The virtual machine's settings were not read."));
      }
      return;
   }
   if (!Dictionary_Write(dict_, cfgPath_.c_str())) {
      if (aborted) {
         aborted(false, Error("Unable to write " + std::string(cfgPath_) + "."));
      }
      return;
   }
   if (done) {
      done();
   }
}

} // namespace cui
