/*
 * Listing and deleting the files of a disk. Both open the named link alone (its parents
 * are other disks), read its link information and close it again before touching files.
 */
#include "diskLibCreate.h"

#include <errno.h>

#include <stdlib.h>
#include <strings.h>

#include "chain.h"
#include "diskLibCreateInt.h"
#include "diskLibInt.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"

namespace {

/* Removes one file; one that is already gone is no failure. Never follows a symlink. */
DiskLibError
RemoveFile(const char *name)
{
   if (File_Unlink(name) == 0) {
      return DISKLIBERR_SUCCESS;
   }
   // errno has to be read right after the failed unlink, before another call can change it.
   // Treating a missing file as removed lets a deletion that stopped halfway be repeated.
   DiskLibError err = DiskLibErrorFromErrno(errno);
   return DISKLIB_ERROR_CLASS(err) == DISKLIBERR_FILENOTFOUND ? (DiskLibError)DISKLIBERR_SUCCESS
                                                              : err;
}

/* An extent kept in a file of the disk's own; a ZERO extent has none. */
bool
HasFile(const DiskLibExtentInfo *e)
{
   return e->fileName != NULL && e->type != EXTENT_ZERO;
}

} // namespace

extern "C" {

// Calls back once per extent file with its name, the total and its index. The names belong to the
// info record, which is freed before the return, so a callback must copy what it wants to keep. A
// chain of more than one link is refused with INVAL.
DiskLibError
DiskLib_EnumerateFiles(const char *path, KeySafeUserRing *ring, DiskLibEnumFilesCB callback,
                       void *data)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (path == NULL || callback == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskHandle h = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, ring, &h);
   DiskChainInfo *info = NULL;
   if (DiskLib_IsSuccess(err)) {
      err = h->chain->ops->getInfo(h->chain, &info);
      // The info record stays usable after the close. Since the handle is gone by then, the record
      // is freed through chainInterface and not through h->chain->ops.
      DiskLib_Close(h);
   }
   if (DiskLib_IsSuccess(err)) {
      if (info->numLinks == 1) {
         /* The files that unlink removes and rename moves, numbered among themselves. */
         DiskLinkInfo *link = info->linkInfo[0];
         // Counted in a pass of its own because the first callback already needs the total.
         // Extents of a file, a ZERO extent and another file give the calls (2, 0) and (2, 1).
         uint32 files = 0;
         for (uint32 i = 0; i < link->numExtents; i++) {
            files += HasFile(link->extentInfo[i]);
         }
         for (uint32 i = 0, n = 0; i < link->numExtents; i++) {
            if (HasFile(link->extentInfo[i])) {
               callback(data, link->extentInfo[i]->fileName, files, n++);
            }
         }
      } else {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      chainInterface.freeInfo(info);
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to enum '%s' : %d\n", path, (int)err);
   }
   return err;
}

// Works in two phases: with the disk open it checks that deletion is allowed, reads the file names
// and ends change tracking; after the close it removes the files, stopping at the first failure.
DiskLibError
DiskLib_Unlink(const char *path, KeySafeUserRing *ring)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (path == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskHandle h = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &h);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Unlink() : Failed to open '%s' : %s\n", path,
          DiskLib_Err2String(err));
      return err;
   }
   DiskChainInfo *info = NULL;
   // The nonzero flags replace the handle's own, whose NOIO bit would skip the resume. A tracker
   // has to be resumed here so that it can be ended properly below.
   err = DiskLibResumeChangeTracking(h, path, 0x04);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Could not resume change tracking: %s.\n", DiskLib_Err2String(err));
   }
   if (DiskLib_IsSuccess(err)) {
      char *value = NULL;
      // An unset value or "true" in any letter case permits deletion, "false" refuses it, and any
      // other text, such as "no", counts as an invalid disk.
      err = h->chain->ops->dbGet(h->chain, "deletable", &value, FALSE);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   : Unlink() : Failed to DBGet deletable flag : %s\n",
             DiskLib_Err2String(err));
      } else if (value != NULL && strcasecmp(value, "false") == 0) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_MARKEDASNODELETE);
      } else if (value != NULL && strcasecmp(value, "true") != 0) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      }
      free(value);
   }
   if (DiskLib_IsSuccess(err)) {
      err = h->chain->ops->getInfo(h->chain, &info);
   }
   if (DiskLib_IsSuccess(err)) {
      // Ends tracking and clears its path in the descriptor, which needs the open chain and so
      // comes before the close. A disk refused by the deletable check does not get here; its
      // tracker is only suspended by DiskLib_Close.
      DiskLibStopChangeTracking(h, 2);
   }
   DiskLib_Close(h);

   if (DiskLib_IsSuccess(err) && info->numLinks != 1) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (DiskLib_IsSuccess(err)) {
      DiskLinkInfo *link = info->linkInfo[0];
      // For other types an extent's name can be that of a device, which must not be unlinked.
      if (DiskLibTypeHasExtentFiles(link->createType)) {
         for (uint32 i = 0; i < link->numExtents && DiskLib_IsSuccess(err); i++) {
            const char *name = link->extentInfo[i]->fileName;
            if (!HasFile(link->extentInfo[i])) {
               continue;
            }
            err = RemoveFile(name);
            if (DiskLib_IsFailure(err)) {
               Log("DISKLIB-LIB   : Cannot remove extent `%s': %s\n", name,
                   DiskLib_Err2String(err));
            }
         }
      }
      if (DiskLib_IsSuccess(err) && link->createType == CREATETYPE_PARTITIONED_DEVICE) {
         char *pt = nullptr;
         // The partition descriptor is not among the extents, so its name is derived from that of
         // the disk descriptor.
         pt = DiskLibExtentName(link->descriptorFileName, -1, "pt");
         err = RemoveFile(pt);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-LIB   : Cannot remove partition descriptor `%s': %s\n", pt,
                DiskLib_Err2String(err));
         }
         free(pt);
      }
      if (DiskLib_IsSuccess(err) && link->genFileName != NULL) {
         err = RemoveFile(link->genFileName);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-LIB   : Cannot remove `%s': %s\n", link->genFileName,
                DiskLib_Err2String(err));
         }
      }
      if (DiskLib_IsSuccess(err)) {
         // The descriptor goes last because it names the other files. If an earlier removal fails
         // it is still there, and the files already gone do not hinder a second attempt.
         err = RemoveFile(link->descriptorFileName);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-LIB   : Cannot remove disk descriptor `%s': %s\n",
                link->descriptorFileName, DiskLib_Err2String(err));
         }
      }
   }
   // Still NULL if a check failed before getInfo was reached.
   if (info != NULL) {
      chainInterface.freeInfo(info);
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to delete disk '%s' or one of its components: %s\n", path,
          DiskLib_Err2String(err));
   }
   return err;
}

} // extern "C"
