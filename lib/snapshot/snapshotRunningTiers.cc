// Rolling tiers (moving windows of automatic snapshots), the most-recently-used list and
// the editable information of a snapshot.
//
// Tier UIDs come from the snapshot UID counter, so a tier and a snapshot never share
// one. A snapshot that a clean-up removes from its last tier is deleted. Outside the VM
// process every operation here writes the record it changed and releases it; inside it
// the process-wide record is changed, and the two removals that do not write there take
// effect with the next operation that does.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "snapshotInt.h"
#include "snapshotRunning.h"
#include "vm_assert.h"

namespace {

void LogFailure(const char *fmt, SnapshotError e)
{
   Log(fmt, Snapshot_Err2String(e), (int)e.type);
}

SnapshotError ReadInfo(const char *cfgPath, KeyLocatorState *kl, KeySafeUserRing *ring,
                       int lockMode, SnapshotConfigInfo **info)
{
   return SnapshotConfigInfoRead(cfgPath, kl, ring, isKYRN, lockMode, info);
}

// Writes and releases the record: the result of the write, or e when it failed before.
SnapshotError WriteAndFree(SnapshotConfigInfo *info, SnapshotError e)
{
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return e;
}

bool NodeHasTier(const SnapshotTreeNode *n, uint32 tier)
{
   for (int i = 0; n->tiers != NULL && n->tiers[i] != 0; i++) {
      if (n->tiers[i] == tier) {
         return true;
      }
   }
   return false;
}

struct OldestInTier {
   uint32 tier;
   uint32 oldestUID;
   uint64 oldestTime;
   int32 members;
};

SnapshotError SnapshotFindOldestInTier(SnapshotTreeNode *n, void *data)
{
   OldestInTier *o = static_cast<OldestInTier *>(data);
   if (NodeHasTier(n, o->tier)) {
      o->members++;
      uint64 created = ((uint64)n->createTimeHigh << 32) | n->createTimeLow;
      if (created < o->oldestTime) {
         o->oldestTime = created;
         o->oldestUID = n->uid;
      }
   }
   return Ok();
}

OldestInTier FindOldest(SnapshotConfigInfo *info, uint32 tier)
{
   OldestInTier o = {tier, 0, (uint64)INT64_MAX, 0};
   SnapshotTreeIterate(info->root, SnapshotFindOldestInTier, &o);
   return o;
}

SnapshotError SnapshotRemoveTierFromNode(SnapshotTreeNode *n, void *data)
{
   uint32 tier = *static_cast<uint32 *>(data);
   for (int i = 0; n->tiers != NULL && n->tiers[i] != 0; i++) {
      if (n->tiers[i] == tier) {
         // The terminating 0 moves down with the rest.
         for (int j = i; n->tiers[j] != 0; j++) {
            n->tiers[j] = n->tiers[j + 1];
         }
         break;
      }
   }
   return Ok();
}

SnapshotRollingTier *FindTier(SnapshotConfigInfo *info, uint32 uid)
{
   for (int i = 0; i < info->numRollingTiers; i++) {
      if (info->rollingTiers[i].uid == uid) {
         return &info->rollingTiers[i];
      }
   }
   return NULL;
}

} // namespace

SnapshotError SnapshotRemoveSnapshotFromTier(SnapshotConfigInfo *info, uint32 uid,
                                             uint32 tierUID, Bool *wasLast)
{
   SnapshotTreeNode *n = uid != 0 ? SnapshotFindNode(info->root, uid) : NULL;
   if (uid == 0 || tierUID == 0 || wasLast == NULL || n == NULL) {
      SnapshotError e = Err(SNAPSHOT_ERROR_INVAL);
      LogFailure("SNAPSHOT:RemoveSnapshotFromTier failed: %s (%d)\n", e);
      return e;
   }
   SnapshotRemoveTierFromNode(n, &tierUID);
   Log("SNAPSHOT: Removed UID %d from rolling snapshot tier %d.\n", (int)uid, (int)tierUID);
   OldestInTier o = FindOldest(info, tierUID);
   if (o.oldestUID != 0) {
      // The oldest remaining member carries on what the leaving snapshot showed.
      SnapshotError e = SnapshotSetInfo(info, o.oldestUID, n->displayName, n->description,
                                        n->clientFlags, -1, NULL);
      if (!Snapshot_IsSuccess(e)) {
         LogFailure("SNAPSHOT:RemoveSnapshotFromTier failed: %s (%d)\n", e);
         return e;
      }
   } else {
      Log("SNAPSHOT: Can't find the oldest snapshot in tier %d\n", (int)tierUID);
   }
   *wasLast = n->tiers == NULL || n->tiers[0] == 0;
   return Ok();
}

SnapshotError SnapshotSetInfo(SnapshotConfigInfo *info, uint32 uid, const char *displayName,
                              const char *description, uint32 clientFlags, int32 tierCount,
                              const uint32 *tiers)
{
   SnapshotTreeNode *n = SnapshotFindNode(info->root, uid);
   if (n == NULL) {
      return Err(SNAPSHOT_ERROR_NOTFOUND);
   }
   // The new texts may be the node's own (a tier takeover passes another node's).
   char *name = Dup(displayName);
   char *desc = Dup(description);
   free(n->displayName);
   free(n->description);
   n->displayName = name;
   n->description = desc;
   n->clientFlags = clientFlags;
   if (tierCount >= 0) {
      uint32 *list = static_cast<uint32 *>(calloc((size_t)tierCount + 1, sizeof *list));
      VERIFY(list != NULL);
      for (int32 i = 0; i < tierCount; i++) {
         list[i] = tiers[i];
      }
      free(n->tiers);
      n->tiers = list;
   }
   return Ok();
}

extern "C" {

SnapshotError Snapshot_AddRollingTier(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                      struct KeySafeUserRing *userRing, int32 interval,
                                      int32 maximum, uint32 clientFlags, Bool recording,
                                      Bool replaying, Bool live, uint32 *uid)
{
   if (cfgPath == NULL || uid == NULL || interval == 0) {
      // A tier without an interval could not be read back: the VM would be unreadable.
      SnapshotError e = Err(SNAPSHOT_ERROR_INVAL);
      LogFailure("SNAPSHOT: AddRollingTier failed: %s (%d)\n", e);
      return e;
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT: AddRollingTier failed: %s (%d)\n", e);
      return e;
   }
   SnapshotRollingTier *grown = static_cast<SnapshotRollingTier *>(realloc(
      info->rollingTiers, ((size_t)info->numRollingTiers + 1) * sizeof *grown));
   VERIFY(grown != NULL);
   info->rollingTiers = grown;
   SnapshotRollingTier *t = &grown[info->numRollingTiers];
   memset(t, 0, sizeof *t);
   t->uid = ++info->lastUID;
   t->interval = interval;
   t->maximum = maximum;
   t->clientFlags = clientFlags;
   t->recording = recording;
   t->replaying = replaying;
   t->live = live;
   info->numRollingTiers++;
   uint32 newUID = t->uid;
   e = WriteAndFree(info, Ok());
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT: AddRollingTier failed: %s (%d)\n", e);
      return e;
   }
   *uid = newUID;
   return e;
}

SnapshotError Snapshot_RemoveRollingTier(const char *cfgPath,
                                         struct KeyLocatorState *keyLocator,
                                         struct KeySafeUserRing *userRing, uint32 tierUID)
{
   if (cfgPath == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   for (int i = 0; i < info->numRollingTiers; i++) {
      if (info->rollingTiers[i].uid == tierUID) {
         info->rollingTiers[i].uid = 0; // a tier with UID 0 is not stored
      }
   }
   if (isKYRN) {
      // The VM process writes its record with its next change.
      return Ok();
   }
   return WriteAndFree(info, e);
}

SnapshotError Snapshot_KillTier(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                struct KeySafeUserRing *userRing, uint32 tierUID)
{
   SnapshotError e = Ok();
   SnapshotConfigInfo *info = NULL;
   if (cfgPath == NULL || tierUID == 0) {
      e = Err(SNAPSHOT_ERROR_INVAL);
   } else {
      e = ReadInfo(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotTreeIterate(info->root, SnapshotRemoveTierFromNode, &tierUID);
      e = WriteAndFree(info, e);
   }
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT:KillTier failed: %s (%d)\n", e);
   }
   return e;
}

SnapshotError Snapshot_UpdateTierTimes(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                       struct KeySafeUserRing *userRing, const uint32 *tierUIDs,
                                       const int32 *times, int32 count)
{
   SnapshotError e = Ok();
   SnapshotConfigInfo *info = NULL;
   if (cfgPath == NULL || tierUIDs == NULL || times == NULL) {
      e = Err(SNAPSHOT_ERROR_INVAL);
   } else {
      e = ReadInfo(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   }
   if (Snapshot_IsSuccess(e)) {
      for (int t = 0; t < info->numRollingTiers; t++) {
         for (int32 i = 0; i < count; i++) {
            if (info->rollingTiers[t].uid == tierUIDs[i]) {
               info->rollingTiers[t].timeSincelast = times[i];
            }
         }
      }
      e = WriteAndFree(info, e);
   }
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT:KillTier failed: %s (%d)\n", e);
   }
   return e;
}

SnapshotError Snapshot_GetRollingTiers(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                       struct KeySafeUserRing *userRing,
                                       SnapshotRollingTierInfo **tiers, int32 *count)
{
   if (cfgPath == NULL || tiers == NULL || count == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = ReadInfo(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_SHARED, &info);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   int32 n = info->numRollingTiers;
   SnapshotRollingTierInfo *copy = NULL;
   if (n > 0) {
      copy = static_cast<SnapshotRollingTierInfo *>(calloc((size_t)n, sizeof *copy));
      VERIFY(copy != NULL);
   }
   for (int32 i = 0; i < n; i++) {
      const SnapshotRollingTier *t = &info->rollingTiers[i];
      copy[i].uid = t->uid;
      copy[i].interval = t->interval;
      copy[i].timeSincelast = t->timeSincelast;
      copy[i].maximum = t->maximum;
      copy[i].recording = t->recording;
      copy[i].replaying = t->replaying;
      copy[i].live = t->live;
      copy[i].clientFlags = t->clientFlags;
      copy[i].displayName = Dup(t->displayName);
      copy[i].description = Dup(t->description);
   }
   SnapshotConfigInfoFree(info);
   *tiers = copy;
   *count = n;
   return Ok();
}

void Snapshot_FreeRollingTiers(SnapshotRollingTierInfo *tiers, int32 count)
{
   for (int32 i = 0; tiers != NULL && i < count; i++) {
      free(tiers[i].displayName);
      free(tiers[i].description);
   }
   free(tiers);
}

SnapshotError Snapshot_AddSnapshotToTier(const char *cfgPath,
                                         struct KeyLocatorState *keyLocator,
                                         struct KeySafeUserRing *userRing, uint32 uid,
                                         uint32 tierUID)
{
   SnapshotError e = Ok();
   SnapshotConfigInfo *info = NULL;
   if (cfgPath == NULL || uid == 0 || tierUID == 0) {
      e = Err(SNAPSHOT_ERROR_INVAL);
   } else {
      e = ReadInfo(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   }
   if (Snapshot_IsSuccess(e)) {
      SnapshotTreeNode *n = SnapshotFindNode(info->root, uid);
      if (n == NULL || NodeHasTier(n, tierUID)) {
         e = Err(SNAPSHOT_ERROR_INVAL);
         SnapshotConfigInfoFree(info);
      } else {
         int len = 0;
         while (n->tiers != NULL && n->tiers[len] != 0) {
            len++;
         }
         uint32 *list =
            static_cast<uint32 *>(realloc(n->tiers, ((size_t)len + 2) * sizeof *list));
         VERIFY(list != NULL);
         list[len] = tierUID;
         list[len + 1] = 0;
         n->tiers = list;
         e = WriteAndFree(info, e);
      }
   }
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT:AddSnapshotToTier failed: %s (%d)\n", e);
   }
   return e;
}

SnapshotError Snapshot_RemoveSnapshotFromTier(const char *cfgPath,
                                              struct KeyLocatorState *keyLocator,
                                              struct KeySafeUserRing *userRing, uint32 uid,
                                              uint32 tierUID, Bool *wasLast)
{
   if (cfgPath == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = ReadInfo(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT:RemoveSnapshotFromTier failed: %s (%d)\n", e);
      return e;
   }
   e = SnapshotRemoveSnapshotFromTier(info, uid, tierUID, wasLast);
   if (isKYRN) {
      // The process-wide record is written by the VM process's next change.
      SnapshotConfigInfoFree(info);
      return e;
   }
   e = WriteAndFree(info, e);
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT:RemoveSnapshotFromTier failed: %s (%d)\n", e);
   }
   return e;
}

SnapshotError Snapshot_CleanUpTier(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                   struct KeySafeUserRing *userRing, uint32 tierUID,
                                   Bool deleteState, int32 *numDeleted)
{
   if (numDeleted != NULL) {
      *numDeleted = 0;
   }
   if (cfgPath == NULL || tierUID == 0) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError e = ReadInfo(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT:CleanUpTier failed: %s (%d)\n", e);
      return e;
   }
   Log("SNAPSHOT: Cleaning up tier %d\n", (int)tierUID);
   int32 deleted = 0;
   // Each round takes one member out of the tier, so the members bound the rounds.
   for (;;) {
      OldestInTier o = FindOldest(info, tierUID);
      const SnapshotRollingTier *t = FindTier(info, tierUID);
      if (t == NULL) {
         break;
      }
      int32 excess = o.members - t->maximum;
      if (excess < 1 || t->maximum == 0 || o.oldestUID == 0) {
         break;
      }
      uint32 victim = o.oldestUID;
      Bool last = FALSE;
      e = SnapshotRemoveSnapshotFromTier(info, victim, tierUID, &last);
      if (Snapshot_IsSuccess(e) && last) {
         e = SnapshotDelete(info, &victim, 1, FALSE, deleteState);
         deleted++; // counted also when the deletion failed
      }
      if (!Snapshot_IsSuccess(e)) {
         LogFailure("SNAPSHOT:CleanUpTier failed: %s (%d)\n", e);
         SnapshotConfigInfoFree(info);
         if (numDeleted != NULL) {
            *numDeleted = deleted;
         }
         return e;
      }
      if (excess == 1) {
         break;
      }
   }
   e = WriteAndFree(info, Ok());
   if (numDeleted != NULL) {
      *numDeleted = deleted;
   }
   return e;
}

SnapshotError Snapshot_PushMRU(const char *cfgPath, struct KeyLocatorState *keyLocator,
                               struct KeySafeUserRing *userRing, uint32 uid, int32 maximum)
{
   SnapshotError e = Ok();
   SnapshotConfigInfo *info = NULL;
   if (cfgPath == NULL || uid < 1 || maximum < 1) {
      e = Err(SNAPSHOT_ERROR_INVAL);
   } else {
      e = ReadInfo(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   }
   if (Snapshot_IsSuccess(e)) {
      uint32 *list = static_cast<uint32 *>(calloc((size_t)maximum, sizeof *list));
      VERIFY(list != NULL);
      int32 filled = 0;
      list[filled++] = uid;
      for (int32 i = 0; i < info->mruCount && filled < maximum; i++) {
         if (info->mru[i] != uid) {
            list[filled++] = info->mru[i];
         }
      }
      free(info->mru);
      info->mru = list;
      info->mruCount = maximum;
      SnapshotFilterUIDs(info, info->mruCount, info->mru);
      e = WriteAndFree(info, e);
   }
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT: Failed to PushMRU: %s (%d)\n", e);
   }
   return e;
}

SnapshotError Snapshot_SetMRU(const char *cfgPath, struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing, int32 count, uint32 *uids)
{
   SnapshotError e = Ok();
   SnapshotConfigInfo *info = NULL;
   if (cfgPath == NULL || count < 0 || (count > 0 && uids == NULL)) {
      e = Err(SNAPSHOT_ERROR_INVAL);
   } else {
      e = ReadInfo(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   }
   if (Snapshot_IsSuccess(e)) {
      free(info->mru);
      info->mru = NULL;
      info->mruCount = count;
      if (count > 0) {
         SnapshotFilterUIDs(info, count, uids);
         info->mru = static_cast<uint32 *>(calloc((size_t)count, sizeof *info->mru));
         VERIFY(info->mru != NULL);
         memcpy(info->mru, uids, (size_t)count * sizeof *uids);
      }
      e = WriteAndFree(info, e);
   }
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT: Failed to SetMRU: %s (%d)\n", e);
   }
   return e;
}

SnapshotError Snapshot_SetInfo(const char *cfgPath, struct KeyLocatorState *keyLocator,
                               struct KeySafeUserRing *userRing, uint32 uid,
                               const char *displayName, const char *description,
                               uint32 clientFlags, int32 tierCount, const uint32 *tiers)
{
   SnapshotError e = Ok();
   SnapshotConfigInfo *info = NULL;
   if (cfgPath == NULL || uid == 0 || (tierCount > 0 && tiers == NULL)) {
      e = Err(SNAPSHOT_ERROR_INVAL);
   } else {
      e = SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   }
   if (Snapshot_IsSuccess(e)) {
      e = SnapshotSetInfo(info, uid, displayName, description, clientFlags, tierCount, tiers);
      e = WriteAndFree(info, e);
   }
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT: SetInfo failed: %s (%d)\n", e);
   }
   return e;
}

SnapshotError Snapshot_GetInfo(const char *cfgPath, struct KeyLocatorState *keyLocator,
                               struct KeySafeUserRing *userRing, uint32 uid,
                               char **displayName, char **description, uint32 *clientFlags)
{
   SnapshotError e = Ok();
   SnapshotConfigInfo *info = NULL;
   if (cfgPath == NULL || uid == 0) {
      e = Err(SNAPSHOT_ERROR_INVAL);
   } else {
      e = SnapshotConfigInfoLoad(cfgPath, keyLocator, userRing, SNAPSHOT_LOCK_EXCLUSIVE, &info);
   }
   if (Snapshot_IsSuccess(e)) {
      const SnapshotTreeNode *n = SnapshotFindNode(info->root, uid);
      if (n == NULL) {
         e = Err(SNAPSHOT_ERROR_NOTFOUND);
      } else {
         if (displayName != NULL) {
            *displayName = Dup(n->displayName);
         }
         if (description != NULL) {
            *description = Dup(n->description);
         }
         if (clientFlags != NULL) {
            *clientFlags = n->clientFlags;
         }
      }
      SnapshotConfigInfoFree(info);
   }
   if (!Snapshot_IsSuccess(e)) {
      LogFailure("SNAPSHOT: GetInfo failed: %s (%d)\n", e);
   }
   return e;
}

} // extern "C"
