// What the VM object tells of its roaming session, from the master's session list and
// the shadow as the snapshot library reads them; nothing is kept between questions.
#include "cuiVM.h"
#include "cuiVMRoamingExit.h"
#include "snapshotRoaming.h"

namespace cui {

namespace {

// The level of this host's shadow and whether its session is syncing; false when the
// VM is no roaming VM or its cache cannot be opened.
bool
ReadOwnSession(const utf::string &cfgPath, uint32 *level, bool *syncing)
{
   if (cfgPath.empty() || !Snapshot_IsRoamingVM(cfgPath.c_str())) {
      return false;
   }
   RoamingVMCache *cache = nullptr;
   SnapshotError e = Snapshot_InitRoamingVMCache(cfgPath.c_str(), FALSE, &cache);
   if (!Snapshot_IsSuccess(e) || cache == nullptr) {
      return false;
   }
   *level = Snapshot_GetRawShadowLevel(cache);
   *syncing = Snapshot_IsSessionSyncing(cache) != FALSE;
   Snapshot_FreeRoamingVMCache(cache);
   return true;
}

} // namespace

// A VM of a server runs from the server's files, which this computer neither reads nor
// writes: its roaming cache is the server's own business.
bool
VM::IsRoaming() const
{
   return GetConnection() == nullptr && !GetConfigPath().empty() &&
          Snapshot_IsRoamingVM(GetConfigPath().c_str());
}

bool
VM::HasRoamingVMSessionOfThisHost() const
{
   uint32 level = 0;
   bool syncing = false;
   // A shadow of level 3 or more opens only when the master lists its session.
   return GetConnection() == nullptr && ReadOwnSession(GetConfigPath(), &level, &syncing) &&
          level >= 3;
}

bool
VM::IsRoamingRecoveryNeeded() const
{
   uint32 level = 0;
   bool syncing = false;
   return GetConnection() == nullptr && ReadOwnSession(GetConfigPath(), &level, &syncing) &&
          level >= 3 && syncing;
}

int
VM::GetRoamingVMExitBehavior() const
{
   VMRoamingExit exit(const_cast<VM *>(this));
   if (!exit.Load()) {
      return VMRoamingExit::ROAMING_EXIT_ASK;
   }
   return exit.GetRoamingVMExitBehavior();
}

} // namespace cui
