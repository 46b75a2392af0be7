/*
 * Roaming VMs: a VM whose master copy (configuration and disks) lies on slow or
 * removable storage runs on each machine from a local shadow in a cache directory. The
 * shadow holds a copy of the configuration and, once a session runs, read and write
 * caches stacked on the master's disks; a commit brings the session's changes back into
 * the master (combined at once or added as pending links), a discard throws them away.
 * The master lists the machines that hold a session, so that a second machine does not
 * use the VM at the same time.
 *
 * Snapshot_InitRoamingVMCache opens the roaming VM a configuration belongs to (master or
 * shadow) into a RoamingVMCache that the caller owns and frees with
 * Snapshot_FreeRoamingVMCache. Strings returned are new allocations the caller frees.
 * Every change of the master's session and discarded-session lists is made under the
 * master configuration's file lock (exclusive), so that two hosts opening one master at
 * once cannot both register a session. Results are SnapshotError values.
 *
 * The disk-space tracking of a running roaming VM keeps one process-wide record
 * (gDiskSpaceTrackingData); it runs on the thread that owns the VM's user interaction.
 */
#ifndef SNAPSHOT_ROAMING_H
#define SNAPSHOT_ROAMING_H

#include "dictionary.h"
#include "snapshot.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RoamingVMCache RoamingVMCache;

/* A list of host names of conflicting sessions, newest node first. */
typedef struct RoamingVMConflict {
   char *hostName;
   struct RoamingVMConflict *next;
} RoamingVMConflict;

/* Opening and inspecting. */
Bool Snapshot_IsRoamingVM(const char *cfgPath);
/* The same answer from the configuration's bytes, read already (the path names them). */
Bool Snapshot_IsRoamingVMBytes(const DictionaryFileBytes *bytes);
/* Success with *cache NULL for a configuration that does not load or is no roaming VM. */
SnapshotError Snapshot_InitRoamingVMCache(const char *cfgPath, Bool inProcess,
                                          RoamingVMCache **cache);
void Snapshot_FreeRoamingVMCache(RoamingVMCache *cache);
/* 1 for a stored level above 1 until the master's location has been checked. */
uint32 Snapshot_GetShadowLevel(const RoamingVMCache *cache);
uint32 Snapshot_GetRawShadowLevel(const RoamingVMCache *cache);
Bool Snapshot_IsSessionSyncing(const RoamingVMCache *cache);
char *Snapshot_GetMasterConfigFile(const RoamingVMCache *cache);
char *Snapshot_GetShadowConfigFile(const RoamingVMCache *cache);
SnapshotError Snapshot_GetConflicts(const char *cfgPath, RoamingVMConflict **conflicts);
void Snapshot_FreeConflicts(RoamingVMConflict *conflicts);
/* *seconds 0 and *text NULL when no full commit was recorded; either output may be NULL. */
SnapshotError Snapshot_GetLastFullSynchTime(const char *cfgPath, int64 *seconds, char **text);

/* Administering sessions and shadows (master or shadow path; the work is on the master). */
SnapshotError Snapshot_ValidateRoamingVMSessions(RoamingVMCache *cache);
SnapshotError Snapshot_DiscardAllSessions(const char *cfgPath);
SnapshotError Snapshot_DeleteDiscardedSessions(const char *cfgPath);
SnapshotError Snapshot_ChangeShadowDirectory(const char *cfgPath);
void Snapshot_SetRoamingVMInParent(const char *cfgPath, Bool enabled);
Bool Snapshot_RemoveRoamingVMEntries(const char *cfgPath);
/* The same, with edit (when not NULL) also applied to the configuration before its one write. */
Bool Snapshot_RemoveRoamingVMEntriesAnd(const char *cfgPath, void (*edit)(struct Dictionary *dict));

/* Shadowing and committing; progress may be NULL. */
SnapshotError Snapshot_SessionShadow(RoamingVMCache *cache, uint32 targetLevel,
                                     SnapshotProgressFunc progress, void *clientData);
SnapshotError Snapshot_SessionCommitPartial(RoamingVMCache *cache, Bool full,
                                            SnapshotProgressFunc progress, void *clientData);
/* Copies a managed roaming VM's policy files from its shadow back to its master. */
SnapshotError Snapshot_SessionCommitPolicyFiles(const char *cfgPath);
/* After a managed roaming VM's policy files were written at writtenCfgPath: the shadow's
 * go back to the master (as Snapshot_SessionCommitPolicyFiles), the master's go to the
 * shadow when it has been made. Success for a VM that does not roam. */
SnapshotError Snapshot_SessionSyncPolicyFiles(const char *writtenCfgPath);
SnapshotError Snapshot_CombineRoamingVMPendingDisks(RoamingVMCache *cache,
                                                    SnapshotProgressFunc progress,
                                                    void *clientData);
SnapshotError Snapshot_ResetRoamingVMCaches(RoamingVMCache *cache);
SnapshotError UnlockRoamingVM(RoamingVMCache *cache, struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing);
SnapshotError RoamingVMCommitAndEndSession(RoamingVMCache *cache,
                                           SnapshotProgressFunc progress, void *clientData);
SnapshotError RoamingVMDiscardSession(RoamingVMCache *cache);

/* Speed test and disk-space tracking. */
Bool Snapshot_IsFastEnoughForRoamingVM(const char *cfgPath, Bool checkRoaming);
Bool RoamingVMSpeedTest(const char *path, int32 durationMs, int32 readPercent,
                        int32 *kbPerSecond);

/* What ends a session, for the disk-space tracking. */
enum {
   ROAMINGVM_POLICY_COMMIT = 0,
   ROAMINGVM_POLICY_COMMIT_ALT = 1,
   ROAMINGVM_POLICY_KEEP = 2,
   ROAMINGVM_POLICY_DISCARD = 3,
};

typedef struct DiskSpaceTrackingData {
   char *masterConfig;
   char *shadowConfig;
   char *cacheDir;
   uint32 policy;
   uint64 freeAtInit;
   uint64 freeAtStart;
   int64 timeAtStart;
   uint64 freePrev;
   int64 timePrev;
   uint64 freeNow;
   int64 timeNow;
   uint64 avgStart;
   uint64 avgRuntime;
   uint64 avgEnd;
   uint64 margin;
} DiskSpaceTrackingData;

extern DiskSpaceTrackingData *gDiskSpaceTrackingData;

SnapshotError Snapshot_InitDiskSpaceTracking(RoamingVMCache *cache, uint32 policy);
void Snapshot_ResetDiskSpaceTracking(void);
/* TRUE when the VM must stop now; *powerOff tells power off (TRUE) from suspend. */
Bool Snapshot_CheckDiskSpace(Bool *powerOff);
SnapshotError Snapshot_RecordDiskStats(void);
void DiskSpaceTrackingFree(void);
Bool RoamingVMCommitProgress(void *clientData, int percent);

#ifdef __cplusplus
}
#endif

#endif /* SNAPSHOT_ROAMING_H */
