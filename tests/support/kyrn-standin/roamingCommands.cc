// The roaming-VM work a running VM does on its own shadow: it opens the roaming cache in
// process mode (every shadow key goes to the process configuration), raises the shadow
// (a session with caches on every disk, the run-time state) and resets the caches.
#include <stdlib.h>

#include <string>

#include "snapshotRoaming.h"
#include "standin.h"

namespace standin {

static RoamingVMCache *gCache = NULL;

static std::string Failed(SnapshotError e)
{
   return "error " + std::to_string(e.type) + " " + Snapshot_Err2String(e);
}

static std::string Level()
{
   return "ok level " + std::to_string(Snapshot_GetRawShadowLevel(gCache));
}

static std::string Open(Process &p, const std::vector<std::string> &)
{
   Snapshot_FreeRoamingVMCache(gCache);
   gCache = NULL;
   SnapshotError e = Snapshot_InitRoamingVMCache(p.cfgPath.c_str(), TRUE, &gCache);
   if (!Snapshot_IsSuccess(e)) {
      return Failed(e);
   }
   return gCache == NULL ? "ok not roaming" : Level();
}

static std::string Shadow(Process &, const std::vector<std::string> &args)
{
   if (gCache == NULL || args.size() != 1) {
      return "error usage";
   }
   SnapshotError e = Snapshot_SessionShadow(gCache, (uint32)atoi(args[0].c_str()), NULL, NULL);
   return Snapshot_IsSuccess(e) ? Level() : Failed(e);
}

static std::string Reset(Process &, const std::vector<std::string> &)
{
   if (gCache == NULL) {
      return "error usage";
   }
   SnapshotError e = Snapshot_ResetRoamingVMCaches(gCache);
   return Snapshot_IsSuccess(e) ? Level() : Failed(e);
}

static std::string Close(Process &, const std::vector<std::string> &)
{
   Snapshot_FreeRoamingVMCache(gCache);
   gCache = NULL;
   return "ok";
}

void RegisterRoamingCommands()
{
   static const Command rows[] = {
      {"roam-open", "roam-open", Open},
      {"roam-shadow", "roam-shadow <level>", Shadow},
      {"roam-reset", "roam-reset", Reset},
      {"roam-close", "roam-close", Close},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
