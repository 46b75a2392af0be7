/*
 * Two diagnostics of the snapshot library.
 *
 * The disk modification check answers, before a tool changes a virtual disk file in place,
 * whether that is safe: it looks at every VM configuration beside the disk and refuses
 * when the disk belongs to some VM's snapshot chain other than as that VM's current disk,
 * or (on request) to a suspended VM. Its reasons go to the console through Warning, its
 * reasoning to the log. An unreadable directory answers safe: there is nothing to go by.
 *
 * The printout lists a VM's snapshot settings, current disks, snapshot tree drawn as text
 * and disk tree, all through Warning, for people looking into a VM's snapshot state.
 */
#ifndef SNAPSHOT_CHECK_H
#define SNAPSHOT_CHECK_H

#include "snapshot.h"
#include "snapshotError.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct GrowBuf;
struct KeyLocatorState;
struct KeySafeUserRing;
struct SnapshotTreeNode;

Bool IsDiskModifySafe(const char *diskPath, Bool baseDiskOnly, Bool checkSuspended);
Bool Snapshot_IsBaseDiskModifySafe(const char *diskPath);
Bool Snapshot_IsDiskModifySafe(const char *diskPath);
Bool Snapshot_IsDiskModifySafeNotSuspended(const char *diskPath);

/*
 * Whether the configuration (read as a plain dictionary) names the disk, by its path or
 * its base name, ignoring case. FALSE only when the file cannot be loaded. Each out but
 * inUse may be NULL; *mode, when given and the disk is found, is a new string.
 */
Bool SnapshotConfigUsesDisk(const char *cfgPath, const char *diskPath, Bool *inUse,
                            Bool *hasRedo, char **mode, Bool *suspended);

SnapshotError Snapshot_PrintInfo(const char *cfgPath, struct KeyLocatorState *keyLocator,
                                 struct KeySafeUserRing *userRing);
/* Appends the drawing of the subtree (depth -1 from the root). */
void SnapshotPrintTree(struct SnapshotTreeNode *node, struct GrowBuf *buf, int depth);

#ifdef __cplusplus
}
#endif

#endif /* SNAPSHOT_CHECK_H */
