/*
 * Whole-VM queries and repairs beside cloning and deleting (snapshot.h). Lists are
 * freed with Snapshot_FreeStringList, texts with free(), a failed-file record with
 * Snapshot_FreeFailedFile (which frees the record itself too).
 */
#ifndef SNAPSHOT_WHOLE_VM_H
#define SNAPSHOT_WHOLE_VM_H

#include "snapshot.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SnapshotFailedFile;
void Snapshot_FreeFailedFile(struct SnapshotFailedFile *failed);

/* A snapshot's (or, uid 0, the current state's) disks, last disk first. */
SnapshotError Snapshot_GetDisks(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                struct KeySafeUserRing *userRing, uint32 uid,
                                SnapshotStringList **devices, SnapshotStringList **files,
                                int32 *count);
SnapshotError Snapshot_GetDisksFromBuffers(const char *cfgText, const char *vmsdText,
                                           uint32 uid, SnapshotStringList **devices,
                                           SnapshotStringList **files, int32 *count);
SnapshotError Snapshot_FindDiskUser(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                    struct KeySafeUserRing *userRing, const char *diskPath,
                                    Bool *used, Bool *usedByCurrent, int32 *count);
SnapshotError Snapshot_GetConfigBuffers(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                        struct KeySafeUserRing *userRing, char **cfgText,
                                        size_t *cfgLength, char **vmsdText,
                                        size_t *vmsdLength);
/* The first file the VM cannot use (kind 0 disk, 1 state file, 2 clone parent). */
SnapshotError Snapshot_FindMissingFile(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                       struct KeySafeUserRing *userRing, Bool openWritable,
                                       struct SnapshotFailedFile **failed);
SnapshotError Snapshot_RelocateFile(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                    struct KeySafeUserRing *userRing,
                                    const struct SnapshotFailedFile *failed,
                                    const char *newPath);
SnapshotError Snapshot_SetSuspendFile(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                      struct KeySafeUserRing *userRing, const char *suspendPath,
                                      Bool readOnly);
/* Defragments the links of the device's chain more fragmented than threshold percent. */
SnapshotError Snapshot_Defragment(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                  struct KeySafeUserRing *userRing, const char *device,
                                  uint32 threshold, SnapshotProgressFunc progress,
                                  void *clientData);

#ifdef __cplusplus
}
#endif

#endif /* SNAPSHOT_WHOLE_VM_H */
