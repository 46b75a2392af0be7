/*
 * Block tracking of open disks: the handle side of the change tracker (enable, disable,
 * change IDs and change queries).
 */
#define ZV_SOURCE_FILE "lib/disklib/diskLibBlockTrack"

#include <stdlib.h>
#include <string.h>

#include "chain.h"
#include "ctk.h"
#include "diskLibBlockTrack.h"
#include "diskLibInt.h"
#include "log.h"
#include "safeAlloc.h"

// Each call first turns a disk handle into its change tracker through DiskLibGetTracker, then asks
// the tracker and wraps its code in the CHANGETRACK error class. Enabling and disabling keep two
// places in step: the tracker pointer on the handle and the tracking path recorded in link 0 of
// the chain. A change ID carries the tracker's UUID, an epoch and the failure of an earlier query,
// and queries turn one or two of them into an answer that owns its epoch object. Walking and
// freeing an answer need no handle.
static_assert(DISKLIB_CHANGE_UUID_SIZE == CTK_UUID_TEXT, "change UUID texts are one size");

namespace {

DiskLibError
TrackError(uint32 code)
{
   return DiskLib_MakeError(DISKLIBERR_CHANGETRACK, code);
}

bool
HasStoredFailure(const DiskLibChangeID *id)
{
   return DISKLIB_ERROR_CLASS(id->storedFailure) != DISKLIBERR_SUCCESS;
}

/* The two sizes of an answer: block counts times the block size, kept to 64 bits. */
DiskLibChangeQuery *
NewQuery(ChangeTrackerEpoch *e, uint64 blockSize)
{
   // The answer takes over e, which DiskLib_BlockTrackFreeQuery releases later. With 3 changed
   // blocks of 128 sectors, changedSize becomes 384.
   DiskLibChangeQuery *q =
      static_cast<DiskLibChangeQuery *>(Util_SafeCalloc(1, sizeof *q));
   q->inMemoryChangedSize = (uint64)e->count2 * blockSize;
   q->changedSize = (uint64)e->count * blockSize;
   q->query = e;
   return q;
}

} // namespace

extern "C" {

// The checks run in a fixed order: a handle barred by its open flags gets RDONLY even when it has
// no tracker, and CTK_NOT_ACTIVE means the handle itself was acceptable. The tracker handed out
// still belongs to the handle.
DiskLibError
DiskLibGetTracker(DiskHandle h, Bool readOnlyAllowed, ChangeTracker **out)
{
   *out = NULL;
   if (!DiskLibHandleIsValid(h)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (!readOnlyAllowed && (h->openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY)) != 0) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY);
   }
   if (h->changeTracker == NULL) {
      return TrackError(CTK_NOT_ACTIVE);
   }
   *out = h->changeTracker;
   return DISKLIBERR_SUCCESS;
}

Bool
DiskLib_BlockTrackIsActive(DiskHandle h)
{
   // An invalid handle answers FALSE like a disk without tracking; just the log line tells the two
   // apart.
   if (!DiskLibHandleIsValid(h)) {
      Log("DISKLIB-LIB   : DiskLib_BlockTrackIsActive called on invalid disk handle.\n");
      return FALSE;
   }
   return h->changeTracker != NULL;
}

DiskLibError
DiskLib_BlockTrackEnable(DiskHandle h, uint64 blockSize, Bool persistentOnly)
{
   if (!DiskLibHandleIsValid(h)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // NOIO handles are let through here, unlike in DiskLibGetTracker: DiskLibPostCreateChild
   // enables tracking on a child it opened with that flag.
   if (h->openFlags & DISKLIB_OPEN_RDONLY) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY);
   }
   if (h->changeTracker != NULL) {
      return TrackError(CTK_ALREADY_ACTIVE);
   }
   DiskChainInfo *info = NULL;
   DiskLibError err = h->chain->ops->getInfo(h->chain, &info);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   const DiskLinkInfo *top = info->linkInfo[0];
   const char *diskPath = NULL;
   // A type that supports tracking passes its descriptor name on. For others diskPath stays NULL,
   // which asks for in-memory tracking, unless the caller insists on persistence or the type is
   // CREATETYPE_GRELT_RDMP.
   if (DiskLibTypeSupportsChangeTracking(top->createType)) {
      diskPath = top->descriptorFileName;
   } else if (persistentOnly || top->createType == CREATETYPE_GRELT_RDMP) {
      h->chain->ops->freeInfo(info);
      return TrackError(21);
   }
   ChangeTracker *ct = NULL;
   uint32 terr = ChangeTracker_CreateForDisk(diskPath, top->capacity, blockSize, &ct);
   if (terr != CTK_OK) {
      err = TrackError(terr);
   } else {
      // The handle gets the tracker only after link 0 names its path, so a failure here leaves
      // changeTracker NULL and enabling can be tried again.
      err = h->chain->ops->setChangeTrackPath(h->chain, 0, ct->path);
      if (DiskLib_IsFailure(err)) {
         /* A tracker the descriptor does not name would never be resumed: drop it. */
         ChangeTracker_Stop(ct);
      } else {
         h->changeTracker = ct;
      }
   }
   // diskPath and top point into info, so it may be freed only once the tracker has been created.
   h->chain->ops->freeInfo(info);
   return err;
}

DiskLibError
DiskLib_BlockTrackDisable(DiskHandle h)
{
   ChangeTracker *ct = NULL;
   DiskLibError err = DiskLibGetTracker(h, FALSE, &ct);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // The handle and the descriptor forget the tracker even if stopping it fails. The stop error
   // then wins over the result of clearing the path.
   uint32 terr = ChangeTracker_Stop(ct);
   h->changeTracker = NULL;
   err = h->chain->ops->setChangeTrackPath(h->chain, 0, NULL);
   return terr != CTK_OK ? TrackError(terr) : err;
}

DiskLibError
DiskLib_BlockTrackGetInfo(DiskHandle h, DiskLibChangeID *changeID)
{
   if (changeID == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   ChangeTracker *ct = NULL;
   DiskLibError err = DiskLibGetTracker(h, TRUE, &ct);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // The tracker fills locals first, so a failed call leaves the caller's change ID unchanged.
   char uuid[CTK_UUID_TEXT];
   uint32 epoch = 0;
   uint32 terr = ChangeTracker_GetChangeId(ct, uuid, &epoch);
   if (terr != CTK_OK) {
      return TrackError(terr);
   }
   memcpy(changeID->changeUUID, uuid, sizeof uuid);
   changeID->changeEpoch = epoch;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_BlockTrackGetChangeID(DiskHandle h, DiskLibChangeID **out)
{
   if (out == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   *out = NULL;
   ChangeTracker *ct = NULL;
   DiskLibError err = DiskLibGetTracker(h, FALSE, &ct);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   DiskLibChangeID *id = static_cast<DiskLibChangeID *>(Util_SafeCalloc(1, sizeof *id));
   uint32 epoch = 0;
   // This opens a new epoch in the tracker, which is why a read-only handle is refused above. The
   // caller owns the returned ID until DiskLib_BlockTrackFinishQuery frees it.
   uint32 terr = ChangeTracker_NewEpoch(ct, id->changeUUID, &epoch);
   if (terr != CTK_OK) {
      free(id);
      return TrackError(terr);
   }
   id->changeEpoch = epoch;
   id->storedFailure = DISKLIBERR_SUCCESS;
   *out = id;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_BlockTrackQueryChangesSince(DiskHandle h, DiskLibChangeID *changeID,
                                    DiskLibChangeQuery **out)
{
   if (changeID == NULL || out == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   *out = NULL;
   ChangeTracker *ct = NULL;
   DiskLibError err = DiskLibGetTracker(h, FALSE, &ct);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // A failure sticks: after one failed query the same ID returns that error without asking the
   // tracker again. Handle errors found above are not stored, so they can be retried.
   if (HasStoredFailure(changeID)) {
      return changeID->storedFailure;
   }
   ChangeTrackerEpoch *e = NULL;
   uint32 terr = ChangeTracker_ChangesSince(ct, changeID->changeUUID,
                                            (uint32)changeID->changeEpoch, &e);
   if (terr != CTK_OK) {
      changeID->storedFailure = TrackError(terr);
      return changeID->storedFailure;
   }
   DiskLibChangeQuery *q = NewQuery(e, ct->blockSize);
   memcpy(q->startChangeUUID, changeID->changeUUID, DISKLIB_CHANGE_UUID_SIZE);
   memcpy(q->endChangeUUID, changeID->changeUUID, DISKLIB_CHANGE_UUID_SIZE);
   // The range comes from the tracker's answer. If it runs from epoch 4 to 7, the change ID moves
   // to 7 and the next query starts there.
   q->startChangeEpoch = e->start;
   q->endChangeEpoch = e->end;
   /* The tracker opened an epoch at the answer's end: the change ID now names it. */
   changeID->changeEpoch = e->end;
   *out = q;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_BlockTrackQueryChangesBetween(DiskHandle h, const DiskLibChangeID *first,
                                      const DiskLibChangeID *second, DiskLibChangeQuery **out)
{
   if (first == NULL || second == NULL || out == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   *out = NULL;
   ChangeTracker *ct = NULL;
   DiskLibError err = DiskLibGetTracker(h, TRUE, &ct);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // Epoch numbers mean something only within one tracker. The call below passes just the first
   // UUID, so this comparison is what ties the second ID to the same tracker.
   if (memcmp(first->changeUUID, second->changeUUID, DISKLIB_CHANGE_UUID_SIZE) != 0) {
      return TrackError(CTK_UUID_MISMATCH);
   }
   ChangeTrackerEpoch *e = NULL;
   uint32 terr = ChangeTracker_ChangesBetween(ct, first->changeUUID, (uint32)first->changeEpoch,
                                              (uint32)second->changeEpoch, &e);
   if (terr != CTK_OK) {
      return TrackError(terr);
   }
   DiskLibChangeQuery *q = NewQuery(e, ct->blockSize);
   memcpy(q->startChangeUUID, first->changeUUID, DISKLIB_CHANGE_UUID_SIZE);
   memcpy(q->endChangeUUID, second->changeUUID, DISKLIB_CHANGE_UUID_SIZE);
   // Both change IDs stay as they are, so the same pair can be queried again, also on a read-only
   // handle.
   q->startChangeEpoch = first->changeEpoch;
   q->endChangeEpoch = second->changeEpoch;
   *out = q;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_BlockTrackGetChanges(const DiskLibChangeQuery *query, uint64 startSector,
                             uint32 maxCount, DiskLibBlockTrackArea **areas, uint32 *count,
                             uint64 *nextSector)
{
   if (query == NULL || query->query == NULL || maxCount == 0 || areas == NULL ||
       count == NULL || nextSector == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   *areas = NULL;
   *count = 0;
   *nextSector = startSector;
   ChangeTrackerArea *found = NULL;
   uint32 n = 0;
   uint64 covered = 0;
   // The outputs were preset, so a failure leaves no areas and nextSector at startSector. On
   // success it advances by the sectors covered: from 1000 with 256 covered, the next call starts
   // at 1256.
   uint32 terr = ChangeTracker_QueryAreas(query->query, startSector, maxCount, &found, &n,
                                          &covered);
   if (terr != CTK_OK) {
      return TrackError(terr);
   }
   // The assertion checks the size alone; the cast also needs both structs to keep the same field
   // order.
   static_assert(sizeof(DiskLibBlockTrackArea) == sizeof(ChangeTrackerArea),
                 "areas are handed out as they are");
   *areas = reinterpret_cast<DiskLibBlockTrackArea *>(found);
   *count = n;
   *nextSector = startSector + covered;
   return DISKLIBERR_SUCCESS;
}

void
DiskLib_BlockTrackFreeQuery(DiskLibChangeQuery *query)
{
   if (query == NULL) {
      return;
   }
   // The epoch goes first, since its pointer is stored in the struct freed next.
   ChangeTracker_FreeEpoch(query->query);
   free(query);
}

DiskLibError
DiskLib_BlockTrackFinishQuery(DiskHandle h, DiskLibChangeID *changeID)
{
   if (changeID == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   ChangeTracker *ct = NULL;
   DiskLibError err = DiskLibGetTracker(h, FALSE, &ct);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // From here the change ID is gone whatever is returned, so its contents are copied before the
   // free. On the earlier error returns the caller still owns it.
   DiskLibChangeID id = *changeID;
   free(changeID);
   // An ID with a stored failure reports that failure and skips the release of its epoch.
   if (HasStoredFailure(&id)) {
      return id.storedFailure;
   }
   uint32 terr = ChangeTracker_ReleaseEpoch(ct, id.changeUUID, (uint32)id.changeEpoch);
   return terr != CTK_OK ? TrackError(terr) : (DiskLibError)DISKLIBERR_SUCCESS;
}

} // extern "C"
