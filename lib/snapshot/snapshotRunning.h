/*
 * Snapshot operations of a running VM and of the user interface beside it: the screen
 * image that a checkpoint carries, screenshot entries, the VM process's main-memory disk
 * and its page I/O, record/replay records of a take, rolling tiers, the most-recently-
 * used list and a snapshot's editable information.
 *
 * Every operation takes the VM's configuration path, a key locator and a user key ring
 * (both may be NULL) and returns a SnapshotError. Out values are written only on
 * success; images, strings and tier arrays handed out belong to the caller (free(),
 * Snapshot_FreeRollingTiers). Inside the VM process (isKYRN) they all work on the
 * process-wide record.
 */
#ifndef SNAPSHOT_RUNNING_H
#define SNAPSHOT_RUNNING_H

#include "snapshot.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskLibHandleInt *DiskHandle;

/* ---- screen images ---- */

/* The image of the VM's suspend file; no data and length 0 when it has none. */
SnapshotError Snapshot_GetSuspendedScreenshot(const char *cfgPath,
                                              struct KeyLocatorState *keyLocator,
                                              struct KeySafeUserRing *userRing, void **data,
                                              int64 *length);
/* The image of a stateful snapshot's state file, or of a screenshot entry's own file;
 * no data for a powered-off snapshot. */
SnapshotError Snapshot_GetSnapshotScreenshot(const char *cfgPath,
                                             struct KeyLocatorState *keyLocator,
                                             struct KeySafeUserRing *userRing, uint32 uid,
                                             void **data, int64 *length);
SnapshotError Snapshot_GetSnapshotScreenshotFromBuffers(const char *cfgText,
                                                        const char *vmsdText, uint32 uid,
                                                        void **data, int64 *length);
/* A screenshot entry holding the suspended VM's image ("<base>-Screenshot<uid>.png"). */
SnapshotError Snapshot_CreateScreenshot(const char *cfgPath,
                                        struct KeyLocatorState *keyLocator,
                                        struct KeySafeUserRing *userRing,
                                        const char *displayName, const char *description,
                                        uint32 clientFlags, uint32 *uid);

/* ---- main memory (the VM process) ---- */

/* A new memory disk "mainMem-NNNNNN.vmem": a child of *handle when one is open, else a
 * one-file sparse disk of memSize bytes. *handle becomes the new disk's. */
SnapshotError Snapshot_BranchMainMem(const char *cfgPath, uint64 memSize, DiskHandle *handle,
                                     char **fileName);
SnapshotError Snapshot_MainMemOpen(const char *cfgPath, const char *fileName, void *reserved,
                                   DiskHandle *handle);
/* Pages of 4096 bytes. */
SnapshotError Snapshot_MainMemRead(DiskHandle handle, uint32 firstPage, uint32 numPages,
                                   void *buf);
SnapshotError Snapshot_MainMemWrite(DiskHandle handle, uint32 firstPage, uint32 numPages,
                                    const void *buf);
SnapshotError Snapshot_MainMemClose(DiskHandle handle);

/* ---- record/replay records (the VM process) ---- */

SnapshotError Snapshot_TakeAddReplo(SnapshotTakeContext *ctx, int64 elapsedTime, int64 brCnt,
                                    int64 eip, int64 ecx, Bool newLog, Bool nameAfterLog,
                                    uint32 sourceUID);
SnapshotError Snapshot_GetReploFile(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                    struct KeySafeUserRing *userRing, uint32 uid,
                                    char **fileName, char **fullPath);
SnapshotError Snapshot_TakeGetReploFile(SnapshotTakeContext *ctx, uint32 uid, char **fileName,
                                        char **fullPath);

/* ---- rolling tiers, the MRU list and a snapshot's information ---- */

typedef struct SnapshotRollingTierInfo {
   uint32 uid;
   int32 interval;
   int32 timeSincelast;
   int32 maximum;
   Bool recording;
   Bool replaying;
   Bool live;
   uint32 clientFlags;
   char *displayName;
   char *description;
} SnapshotRollingTierInfo;

/* An interval of 0 is refused: such a tier would make the VM's record unreadable. */
SnapshotError Snapshot_AddRollingTier(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                      struct KeySafeUserRing *userRing, int32 interval,
                                      int32 maximum, uint32 clientFlags, Bool recording,
                                      Bool replaying, Bool live, uint32 *uid);
SnapshotError Snapshot_RemoveRollingTier(const char *cfgPath,
                                         struct KeyLocatorState *keyLocator,
                                         struct KeySafeUserRing *userRing, uint32 tierUID);
SnapshotError Snapshot_KillTier(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                struct KeySafeUserRing *userRing, uint32 tierUID);
SnapshotError Snapshot_UpdateTierTimes(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                       struct KeySafeUserRing *userRing, const uint32 *tierUIDs,
                                       const int32 *times, int32 count);
SnapshotError Snapshot_GetRollingTiers(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                       struct KeySafeUserRing *userRing,
                                       SnapshotRollingTierInfo **tiers, int32 *count);
void Snapshot_FreeRollingTiers(SnapshotRollingTierInfo *tiers, int32 count);
SnapshotError Snapshot_AddSnapshotToTier(const char *cfgPath,
                                         struct KeyLocatorState *keyLocator,
                                         struct KeySafeUserRing *userRing, uint32 uid,
                                         uint32 tierUID);
SnapshotError Snapshot_RemoveSnapshotFromTier(const char *cfgPath,
                                              struct KeyLocatorState *keyLocator,
                                              struct KeySafeUserRing *userRing, uint32 uid,
                                              uint32 tierUID, Bool *wasLast);
SnapshotError Snapshot_CleanUpTier(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                   struct KeySafeUserRing *userRing, uint32 tierUID,
                                   Bool deleteState, int32 *numDeleted);
SnapshotError Snapshot_PushMRU(const char *cfgPath, struct KeyLocatorState *keyLocator,
                               struct KeySafeUserRing *userRing, uint32 uid, int32 maximum);
SnapshotError Snapshot_SetMRU(const char *cfgPath, struct KeyLocatorState *keyLocator,
                              struct KeySafeUserRing *userRing, int32 count, uint32 *uids);
/* tierCount -1 keeps the snapshot's tier list. */
SnapshotError Snapshot_SetInfo(const char *cfgPath, struct KeyLocatorState *keyLocator,
                               struct KeySafeUserRing *userRing, uint32 uid,
                               const char *displayName, const char *description,
                               uint32 clientFlags, int32 tierCount, const uint32 *tiers);
SnapshotError Snapshot_GetInfo(const char *cfgPath, struct KeyLocatorState *keyLocator,
                               struct KeySafeUserRing *userRing, uint32 uid,
                               char **displayName, char **description, uint32 *clientFlags);

#ifdef __cplusplus
}
#endif

#endif /* SNAPSHOT_RUNNING_H */
