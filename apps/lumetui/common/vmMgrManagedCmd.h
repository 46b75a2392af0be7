/*
 * Reading a finished managed-VM step command: its result fields and the VM it ran for;
 * and the one ending of a step whose dialog cannot be made. Shared by the step dispatch
 * and the password steps.
 */
#ifndef LUMET_COMMON_VM_MGR_MANAGED_CMD_H
#define LUMET_COMMON_VM_MGR_MANAGED_CMD_H

#include "cuiDlg.h"
#include "cuiSlots.h"
#include "cuiText.h"
#include "cuiWeakPtr.h"
#include "msg.h"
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

using DlgRef = cui::WeakPtr<cui::Dlg>;

inline utf::string
Local(const char *literal)
{
   return cui::GetLocalString(literal);
}

// A step whose authentication dialog could not be made ends aborted, not cancelled.
inline void
AbortNoDialog(const cui::AbortSlot &aborted)
{
   cui::RunSlot(aborted, false,
                cui::Error(Local(MSGID(lumet.common.vmMgr.noDialog)
                                 "No authentication dialog can be shown.")));
}

} // namespace mvm
} // namespace common
} // namespace lumet

#endif
