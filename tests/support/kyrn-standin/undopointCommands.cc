// The legacy undo point as the VM process sees it: through its own configuration (the
// process-configuration source), while it runs.
#include <string>

#include "standin.h"
#include "undopoint.h"

namespace standin {

// Opens the undo point record afresh from the process's configuration path and frees it before
// replying, so no handle outlives a command; extra arguments are ignored.
static std::string TakeOnline(Process &p, const std::vector<std::string> &)
{
   Undopoint *u = Undopoint_Create(p.cfgPath.c_str(), NULL);
   if (u == NULL) {
      return "error no undo point record";
   }
   Bool ok = Undopoint_TakeOnline(u, NULL, NULL);
   Undopoint_Free(u);
   return ok ? "ok" : "error take failed";
}

static std::string State(Process &p, const std::vector<std::string> &)
{
   Undopoint *u = Undopoint_Create(p.cfgPath.c_str(), NULL);
   if (u == NULL) {
      return "error no undo point record";
   }
   // The numbers are positional: undo state, legacy mode, checkpointed online, as in "ok 1 0 0".
   // They are read into the string while the handle is still open.
   std::string reply = "ok " + std::to_string(Undopoint_HasUndoState(u)) + " " +
                       std::to_string(Undopoint_GetLegacyMode(u)) + " " +
                       std::to_string(Undopoint_IsCheckpointedOnline(u));
   Undopoint_Free(u);
   return reply;
}

void RegisterUndopointCommands()
{
   static const Command rows[] = {
      {"undopoint-take-online", "", TakeOnline},
      {"undopoint-state", "", State},
   };
   // The count is taken from the array, so a new row needs no other change here.
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
