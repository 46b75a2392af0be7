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

// A running session of this host on the VM's master, as a VM process on another computer
// leaves it: the cache opened on the files (not the process configuration) and raised
// to level 3, then let go.
static std::string Session(Process &p, const std::vector<std::string> &)
{
   RoamingVMCache *cache = NULL;
   SnapshotError e = Snapshot_InitRoamingVMCache(p.cfgPath.c_str(), FALSE, &cache);
   if (!Snapshot_IsSuccess(e)) {
      return Failed(e);
   }
   if (cache == NULL) {
      return "error not roaming";
   }
   e = Snapshot_SessionShadow(cache, 3, NULL, NULL);
   std::string reply = Snapshot_IsSuccess(e) ? "ok level " +
                                                  std::to_string(Snapshot_GetRawShadowLevel(cache))
                                             : Failed(e);
   Snapshot_FreeRoamingVMCache(cache);
   return reply;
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
      {"roam-session", "roam-session", Session},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
