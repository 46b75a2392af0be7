/*
 * Reading a finished managed-VM step command: its result fields and the VM it ran for.
 * Shared by the step dispatch and the password steps.
 */
#ifndef LUMET_COMMON_VM_MGR_MANAGED_CMD_H
#define LUMET_COMMON_VM_MGR_MANAGED_CMD_H

#include "utfString.h"
#include "vmdbRpc.h"

namespace lumet {
namespace common {
namespace mvm {

// The value of a step field of the finished command; keys are given as the step's
// handlers name them, with or without the closing slash.
inline utf::string
StepField(const vmdbLayout::rpc::Cmd &cmd, const utf::string &key)
{
   if (!cmd) {
      return utf::string();
   }
   utf::string k = key;
   while (!k.empty() && k.back() == '/') {
      k.pop_back();
   }
   return utf::string((*cmd)[k]);
}

// The VM's entry the command ran under: its element is "<vmPath>cmd/#N/", and the VM
// process cannot know the GUI's own "/vm/#N/".
inline utf::string
StepVMPath(const vmdbLayout::rpc::Cmd &cmd)
{
   if (!cmd) {
      return utf::string();
   }
   const utf::string &p = cmd->GetPath();
   size_t at = p.rfind("cmd/#");
   return at == std::string::npos ? utf::string() : utf::string(p.substr(0, at));
}

} // namespace mvm
} // namespace common
} // namespace lumet

#endif
