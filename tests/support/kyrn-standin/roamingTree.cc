// The roaming side of the VM a tree serves: the hand-off opens the roaming VM's cache
// from its master as a VM process does before it serves the VM, and a VM that cannot be
// opened that way is refused to every subscriber with the VM database's code for the
// reason (a session of another host, a shadow whose configuration does not load, a
// shadow whose session left the master). Powering on raises the shadow to a running session (caches on every disk,
// the session registered in the master); "combineRoamingVMPendingDisks" folds the
// master's pending disk links into its disks, telling its progress in the command's
// "status/inProgress/percentDone". A saved configuration's changes go to the shadow's
// configuration too, which the VM runs. The library works on the files (not the process
// configuration), so that what a test reads back is what the master and shadow hold.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dictionary.h"
#include "preference.h"
#include "snapshotRoaming.h"
#include "standin.h"
#include "vmdb.h"

namespace standin {

namespace {

RoamingVMCache *gCache = nullptr;
VmdbError gRefusal = 0;

std::string Why(SnapshotError e)
{
   return Snapshot_Err2String(e);
}

struct Progress {
   VmdbCtx *ctx;
   std::string path;
   int last = -1;
};

Bool OnProgress(void *data, int percent)
{
   auto *p = static_cast<Progress *>(data);
   if (percent != p->last) {
      p->last = percent;
      Vmdb_SetInt(p->ctx, p->path.c_str(), percent);
   }
   return TRUE;
}

// Whether the shadow's configuration, when there is one, loads.
bool ShadowReadable(RoamingVMCache *cache)
{
   char *path = Snapshot_GetShadowConfigFile(cache);
   bool ok = true;
   if (path != nullptr && access(path, F_OK) == 0) {
      Dictionary *d = Dictionary_Create();
      ok = Dictionary_Load(d, path, 0);
      Dictionary_Free(d);
   }
   free(path);
   return ok;
}

// The cache holds a roaming VM's disks: a configuration that names none is served as it
// is, without a cache.
bool HasDisks(const std::string &cfgPath)
{
   std::ifstream in(cfgPath);
   for (std::string line; std::getline(in, line);) {
      if (line.find(".fileName") != std::string::npos &&
          line.find(".vmdk") != std::string::npos) {
         return true;
      }
   }
   return false;
}

} // namespace

VmdbError RoamingTreeOpen(const std::string &cfgPath)
{
   RoamingTreeClose();
   if (!Snapshot_IsRoamingVM(cfgPath.c_str()) || !HasDisks(cfgPath)) {
      return 0;
   }
   // The cache directory is a preference ("pref.roamingVM.cacheDir"), read as the user
   // interface reads it (the host's defaults, the user's preferences).
   // Read once, never re-read from a poll loop: this process's loop belongs to its tree.
   static bool prefs = (Preference_IDontWantPoll(), Preference_Init());
   (void)prefs;
   SnapshotError e = Snapshot_InitRoamingVMCache(cfgPath.c_str(), FALSE, &gCache);
   if (Snapshot_IsSuccess(e) && gCache != nullptr && !ShadowReadable(gCache)) {
      // The VM runs its shadow's configuration: one that is there but cannot be read
      // is a corrupt cache.
      Snapshot_FreeRoamingVMCache(gCache);
      gCache = nullptr;
      e.type = SNAPSHOT_ERROR_SHADOWCORRUPT;
      e.detail = 0;
   }
   if (Snapshot_IsSuccess(e)) {
      return 0;
   }
   gCache = nullptr;
   switch (e.type) {
   case SNAPSHOT_ERROR_SESSCONFLICT:
      gRefusal = VMDB_E_ROAMING_SESSION;
      break;
   case SNAPSHOT_ERROR_SHADOWCORRUPT:
      gRefusal = VMDB_E_ROAMING_CACHE_CORRUPT;
      break;
   case SNAPSHOT_ERROR_CACHECONFLICT:
      gRefusal = VMDB_E_ROAMING_CACHE_CONFLICT;
      break;
   default:
      gRefusal = VMDB_E_FAIL;
      break;
   }
   fprintf(stderr, "kyrn-standin: the roaming virtual machine '%s' cannot be opened: %s\n",
           cfgPath.c_str(), Why(e).c_str());
   return gRefusal;
}

VmdbError RoamingTreeRefusal()
{
   return gRefusal;
}

void RoamingTreeClose()
{
   Snapshot_FreeRoamingVMCache(gCache);
   gCache = nullptr;
   gRefusal = 0;
}

int RoamingTreePowerOn(std::string *text)
{
   if (gCache == nullptr) {
      return 0;
   }
   // While the VM was off its session may have been committed or discarded (a user
   // interface does that at a power-off): the cache is read again from the files.
   char *master = Snapshot_GetMasterConfigFile(gCache);
   RoamingVMCache *fresh = nullptr;
   if (master != nullptr && Snapshot_IsSuccess(Snapshot_InitRoamingVMCache(master, FALSE, &fresh)) &&
       fresh != nullptr) {
      Snapshot_FreeRoamingVMCache(gCache);
      gCache = fresh;
   }
   free(master);
   if (Snapshot_GetRawShadowLevel(gCache) >= 3) {
      return 0;
   }
   SnapshotError e = Snapshot_SessionShadow(gCache, 3, NULL, NULL);
   if (!Snapshot_IsSuccess(e)) {
      *text = Why(e);
      return VMDB_E_FAIL;
   }
   return 0;
}

void RoamingTreeConfigSaved(const std::vector<std::pair<std::string, std::string>> &changed)
{
   if (gCache == nullptr || changed.empty()) {
      return;
   }
   char *path = Snapshot_GetShadowConfigFile(gCache);
   if (path != nullptr && access(path, F_OK) == 0) {
      Dictionary *d = Dictionary_Create();
      if (Dictionary_Load(d, path, 0)) {
         for (const auto &[name, text] : changed) {
            Dict_SetStringPlain(d, text.c_str(), "%s", name.c_str());
         }
         if (!Dictionary_WriteFileIO(d, path)) {
            fprintf(stderr, "kyrn-standin: the shadow configuration '%s' was not written\n", path);
         }
      }
      Dictionary_Free(d);
   }
   free(path);
}

bool RoamingTreeCommand(VmdbCtx *ctx, const std::string &cmd, const std::string &op,
                        int *code, std::string *text)
{
   if (op != "combineRoamingVMPendingDisks") {
      return false;
   }
   if (gCache == nullptr) {
      *code = VMDB_E_FAIL;
      *text = "The virtual machine is not a roaming virtual machine.";
      return true;
   }
   Progress progress{ctx, cmd + "status/inProgress/percentDone"};
   Vmdb_Set(ctx, (cmd + "status").c_str(), "inProgress");
   SnapshotError e = Snapshot_CombineRoamingVMPendingDisks(gCache, OnProgress, &progress);
   if (Snapshot_IsSuccess(e)) {
      *code = 0;
   } else {
      *code = VMDB_E_FAIL;
      *text = Why(e);
   }
   return true;
}

} // namespace standin
