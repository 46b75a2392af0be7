/*
 * Block (change) tracking of open disks: switching a disk's change tracker on and off,
 * and asking it which areas changed between two change IDs, so that a backup or
 * replication tool can copy only those.
 *
 * Call order: take a change ID (DiskLib_BlockTrackGetChangeID); later ask for the changes
 * since it (each answer moves the change ID on, so successive answers cover successive
 * periods) or between two change IDs of the same tracker; walk each answer with
 * DiskLib_BlockTrackGetChanges and free it with DiskLib_BlockTrackFreeQuery; end with
 * DiskLib_BlockTrackFinishQuery, which releases the tracker's epoch and frees the change
 * ID. An answer is detached from its disk: it can be walked and freed after the disk was
 * closed. Area arrays from DiskLib_BlockTrackGetChanges are the caller's to free().
 */
#ifndef DISKLIB_BLOCKTRACK_H
#define DISKLIB_BLOCKTRACK_H

#include "diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ChangeTracker;
struct ChangeTrackerEpoch;

#define DISKLIB_CHANGE_UUID_SIZE 48

typedef struct DiskLibChangeID {
   char changeUUID[DISKLIB_CHANGE_UUID_SIZE];    /* the tracker's identity, NUL-terminated */
   uint64 changeEpoch;                           /* the tracker's 32-bit epoch, high half 0 */
   DiskLibError storedFailure;                   /* set by a failed query since */
} DiskLibChangeID;

typedef struct DiskLibChangeQuery {
   char startChangeUUID[DISKLIB_CHANGE_UUID_SIZE];
   uint64 startChangeEpoch;
   char endChangeUUID[DISKLIB_CHANGE_UUID_SIZE];
   uint64 endChangeEpoch;
   uint64 inMemoryChangedSize;                   /* sectors */
   uint64 changedSize;                           /* sectors */
   struct ChangeTrackerEpoch *query;             /* owned */
} DiskLibChangeQuery;

typedef struct DiskLibBlockTrackArea {
   uint64 start;                                 /* sectors */
   uint64 length;                                /* sectors */
} DiskLibBlockTrackArea;

Bool DiskLib_BlockTrackIsActive(DiskHandle handle);
/* blockSize in sectors, 0 lets the tracker choose; persistentOnly refuses in-memory tracking. */
DiskLibError DiskLib_BlockTrackEnable(DiskHandle handle, uint64 blockSize,
                                      Bool persistentOnly);
DiskLibError DiskLib_BlockTrackDisable(DiskHandle handle);
DiskLibError DiskLib_BlockTrackGetInfo(DiskHandle handle, DiskLibChangeID *changeID);
DiskLibError DiskLib_BlockTrackGetChangeID(DiskHandle handle, DiskLibChangeID **out);
DiskLibError DiskLib_BlockTrackQueryChangesSince(DiskHandle handle, DiskLibChangeID *changeID,
                                                 DiskLibChangeQuery **out);
DiskLibError DiskLib_BlockTrackQueryChangesBetween(DiskHandle handle,
                                                   const DiskLibChangeID *first,
                                                   const DiskLibChangeID *second,
                                                   DiskLibChangeQuery **out);
/*
 * Up to maxCount changed areas from startSector on (the first may begin before it when
 * startSector lies inside a changed block); *nextSector is where the next call goes on.
 */
DiskLibError DiskLib_BlockTrackGetChanges(const DiskLibChangeQuery *query, uint64 startSector,
                                          uint32 maxCount, DiskLibBlockTrackArea **areas,
                                          uint32 *count, uint64 *nextSector);
void DiskLib_BlockTrackFreeQuery(DiskLibChangeQuery *query);
DiskLibError DiskLib_BlockTrackFinishQuery(DiskHandle handle, DiskLibChangeID *changeID);

/* The handle's tracker; unless readOnlyAllowed, handles opened with 0x01 or 0x04 get RDONLY. */
DiskLibError DiskLibGetTracker(DiskHandle handle, Bool readOnlyAllowed,
                               struct ChangeTracker **out);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_BLOCKTRACK_H */
