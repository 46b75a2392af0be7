// The one way the manager runs a command of a VM's "cmd/##" array and learns its end,
// and the cancel handler of its step dialogs.
//
// A command's arguments may carry passwords: nothing of a command's values is logged
// here, and its element leaves the local tree once its handlers have run (the command
// layer unsets it after every ending; a command that lacked a key goes before its
// aborted slot runs).
#include "vmMgr.h"

#include "vmdb.h"

namespace lumet {
namespace common {

void
VMMgr::InvokeCmdWrapper(const vmdbLayout::rpc::Cmd &cmd, const CmdDoneSlot &done,
                        const CmdAbortSlot &aborted)
{
   utf::string path = cmd->GetPath();
   cmd->completed.connect(
      sigc::bind(sigc::mem_fun(*this, &VMMgr::CmdDoneWrapper), path, done));
   cmd->aborted.connect(
      sigc::bind(sigc::mem_fun(*this, &VMMgr::CmdAbortWrapper), path, aborted));
   cmd->UnsetOnCompleted(false);
   cmd->Invoke();
}

void
VMMgr::CmdDoneWrapper(const vmdbLayout::rpc::Cmd &cmd, const utf::string &, const CmdDoneSlot &done)
{
   // The element goes once this completion has been handled.
   cmd->UnsetOnCompleted(true);
   if (done && !done.blocked()) {
      done(cmd);
   }
}

void
VMMgr::CmdAbortWrapper(vmdb::Error error, const utf::string &path, const CmdAbortSlot &aborted)
{
   if (error.RetCode() == VMDB_E_NEED_KEY && !path.empty()) {
      // The key it lacked will be asked for again: the old entry must not linger.
      try {
         GetCtx()[path].LocalArrayUnset(true);
      } catch (const vmdb::Error &) {
         // Gone with its VM's tree: nothing is left to remove.
      }
   }
   if (aborted && !aborted.blocked()) {
      aborted(error);
   }
}

cui::Dlg::RepliedAction
VMMgr::HandleCancel(cui::Dlg *dlg, const EmptySlot &continuation)
{
   if (!dlg->IsEnabled()) {
      return cui::Dlg::REPLIED_DISABLE;
   }
   if (continuation && !continuation.blocked()) {
      continuation();
   }
   return cui::Dlg::REPLIED_END;
}

} // namespace common
} // namespace lumet
