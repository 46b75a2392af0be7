/*
 * Opening, closing and attaching disks, and their information records.
 */
#define ZV_SOURCE_FILE "lib/disklib/diskLibOpen"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "chain.h"
#include "dataCache.h"
#include "devCreate.h"
#include "diskLibCreateInt.h"
#include "diskLibPending.h"
#include "diskLibRequest.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "util.h"
#include "vm_assert.h"

namespace {

// Manages the life of an open disk handle. Opening a chain of links places the handle in memory
// that the chain provides, registers it, then adds a request pool and, where wanted, a data cache
// and a change tracker. Closing takes these down again and closes the chain last, after which the
// handle must not be used. Attaching joins two open handles so that the child's lives on and the
// parent's is retired. The information calls turn the chain's link records into a record the
// caller owns and write chosen fields back; reparenting is built on them.
const uint32 DATA_CACHE_SIZE_LO = DATACACHE_OPT_SIZE_LO;
const uint32 DATA_CACHE_SIZE_HI = DATACACHE_OPT_SIZE_HI;

// One nonzero entry of the two is enough. The options belong to the library as a whole, not to a
// handle.
bool
DataCacheWanted(void)
{
   return diskLibMiscOptions.dataCache[DATA_CACHE_SIZE_LO] != 0 ||
          diskLibMiscOptions.dataCache[DATA_CACHE_SIZE_HI] != 0;
}

// Pairs with DiskLibHandleTearDown. DiskLib_Attach destroys the pools of both handles and calls
// this again for each handle that lives on.
void
HandleInitPool(DiskLibHandleInt *h)
{
   PoolCtx_Init(&h->requestPool, sizeof(DiskLibRequest));
}

} // namespace

// Prepares a handle for having its chain closed or attached. The cache goes before the pool,
// because the data cache works with the same request records that the pool holds.
void
DiskLibHandleTearDown(DiskLibHandleInt *h)
{
   if (h->dataCache != NULL) {
      DataCache_Exit(h);
      // NULL is the mark for "no cache" that this method and DiskLib_Attach test; a stale pointer
      // here would lead to a second DataCache_Exit.
      h->dataCache = NULL;
   }
   PoolCtx_Destroy(&h->requestPool);
}

namespace {

void
HandleTearDown(DiskLibHandleInt *h)
{
   DiskLibHandleTearDown(h);
}

// Returns a failure only if getInfo fails. The info record is needed just while DataCache_Init
// runs and is freed whether or not that succeeds.
DiskLibError
SetUpDataCache(DiskLibHandleInt *h)
{
   DiskChainInfo *info = NULL;
   DiskLibError err = h->chain->ops->getInfo(h->chain, &info);
   if (DiskLib_IsSuccess(err)) {
      err = DataCache_Init(h, info, diskLibMiscOptions.dataCache);
      if (DiskLib_IsFailure(err)) {
         /* Bad cache settings cost the cache, not the open. */
         Log("DISKLIB-LIB   : Initializing data-cache failed.\n");
         err = DISKLIBERR_SUCCESS;
      }
      h->chain->ops->freeInfo(info);
   }
   return err;
}

// Copies the heap string from File_GetPathName so that callers have nothing to free. "/vm/a.dsk"
// gives "/vm"; a bare "a.dsk" gives an empty string, which DiskLibResumeChangeTracking tests for.
std::string
DirectoryOf(const char *path)
{
   char *dir = NULL;
   File_GetPathName(path, &dir, NULL);
   std::string d = dir;
   free(dir);
   return d;
}

// Counterpart of DirectoryOf for the last path component: "/vm/a.dsk" gives "a.dsk".
std::string
BaseOf(const char *path)
{
   char *base = NULL;
   File_GetPathName(path, NULL, &base);
   std::string b = base;
   free(base);
   return b;
}

} // namespace

// Succeeds without doing anything for NOIO flags or when the top link records no tracker file. An
// error returned here makes DiskLib_Open fail, unlike a data cache that cannot start.
DiskLibError
DiskLibResumeChangeTracking(DiskLibHandleInt *h, const char *path, uint32 flags)
{
   // Zero selects the flags the handle was opened with. DiskLib_Unlink passes a nonzero value
   // because its own handle is a NOIO one and would return at the next test.
   if (flags == 0) {
      flags = h->openFlags;
   }
   if (flags & DISKLIB_OPEN_NOIO) {
      return DISKLIBERR_SUCCESS;
   }
   DiskChainInfo *info = NULL;
   DiskLibError err = h->chain->ops->getInfo(h->chain, &info);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   const DiskLinkInfo *top = info->linkInfo[0];
   if (top->changeTrackPath != NULL) {
      Log("DISKLIB-LIB   : Resuming change tracking.\n");
      // The tracker name is taken relative to the disk's directory: path "/vm/a.dsk" with tracker
      // "a-t.dsk" gives "/vm/a-t.dsk". Without a directory the recorded name is used as it stands.
      std::string dir = path != NULL ? DirectoryOf(path) : "";
      std::string tracker = dir.empty() ? top->changeTrackPath
                                        : dir + "/" + top->changeTrackPath;
      uint32 terr = ChangeTracker_Resume(tracker.c_str(), (flags & DISKLIB_OPEN_RDONLY) != 0,
                                       top->capacity, &h->changeTracker);
      if (terr != 0) {
         // Other methods take a non-NULL pointer as a running tracker, so a failed resume must
         // leave NULL whatever was stored through the out argument.
         h->changeTracker = NULL;
         Log("DISKLIB-LIB   : Could not open change tracker %s: %s.\n", tracker.c_str(),
             ChangeTracker_ErrorString(terr));
         err = DiskLibErrorFromChangeTracker(terr);
      }
   }
   h->chain->ops->freeInfo(info);
   return err;
}

// With how 0 the tracker keeps running, with 1 it is suspended, with other values it is ended, and
// 2 also clears the tracker path in the descriptor. The result is success in each case: tracker
// errors are only logged, so that closing or deleting can go on.
DiskLibError
DiskLibStopChangeTracking(DiskLibHandleInt *h, int how)
{
   if (h->changeTracker == NULL || how == 0) {
      return DISKLIBERR_SUCCESS;
   }
   const char *verb = how == 1 ? "suspend" : "stop";
   uint32 terr = how == 1 ? ChangeTracker_Suspend(h->changeTracker)
                          : ChangeTracker_End(h->changeTracker);
   // The pointer is dropped even if the tracker reported an error, so a later call, such as the
   // one in DiskLib_Close, returns at once.
   h->changeTracker = NULL;
   if (terr != 0) {
      DiskLibError err = DiskLibErrorFromChangeTracker(terr);
      Log("DISKLIB-LIB   : Warning: could not %s change tracking info: %s (%d).\n", verb,
          DiskLib_Err2String(err), (int)err);
   } else if (how == 2) {
      // Done only after the tracker ended without error. If the path stayed recorded, the next
      // open would try to resume a tracker that has ended.
      if (DiskLib_IsFailure(h->chain->ops->setChangeTrackPath(h->chain, 0, NULL))) {
         Log("DISKLIB-LIB   : Warning: Could not update disk descriptor.");
      }
   }
   return DISKLIBERR_SUCCESS;
}

// On success *out holds a handle to be released with DiskLib_Close. On failure *out is not
// written, so a caller that tests it afterwards must set it to NULL first, as DiskLib_Reparent
// does.
DiskLibError
DiskLib_Open(const char *path, uint32 flags, KeySafeUserRing *ring, DiskHandle *out)
{
   if (diskLibMiscOptions.openTrace) {
      Warning("DISKLIB-LIB   : Opening '%s' with flags %#x\n", path != NULL ? path : "", flags);
      Util_Backtrace(0);
   }
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   // Built before the arguments are checked, because the failure message at the end prints it for
   // a NULL path too.
   char *logName = DiskLibLogName(path != NULL ? path : "");
   DiskLibError err = DISKLIBERR_SUCCESS;
   DiskLibHandleInt *h = NULL;

   if (path == NULL || out == NULL) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   } else if ((flags & DISKLIB_OPEN_READCACHE) &&
              (flags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY))) {
      Log("DISKLIB-LIB   : Need write access to read cache link.\n");
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (DiskLib_IsSuccess(err)) {
      // This comes before the flags are stored in the handle, so DiskLib_GetInfo reports BUFFERED
      // along with NOIO.
      if (flags & DISKLIB_OPEN_NOIO) {
         flags |= DISKLIB_OPEN_BUFFERED;
      }
      DiskChain *chain = NULL;
      DiskLibRenameRecover(path, ring);
      // The size argument reserves room for the handle in the chain's callerArea. Handle and chain
      // therefore share one lifetime and there is no separate allocation to free.
      err = chainInterface.open(path, flags, sizeof(DiskLibHandleInt), ring, &chain);
      if (DiskLib_IsSuccess(err)) {
         h = (DiskLibHandleInt *)chain->callerArea;
         h->chain = chain;
         h->openFlags = flags;
         // Registration and pool setup come before the steps that can fail, since the cleanup
         // below goes through DiskLib_Close, which rejects unregistered handles and destroys the
         // pool.
         DiskLibHandleAdd(h);
         HandleInitPool(h);
         // A NOIO handle serves only for descriptor work, so it gets neither the partition table
         // check nor a cache.
         if (!(flags & DISKLIB_OPEN_NOIO)) {
            DiskChainInfo *info = NULL;
            err = chain->ops->getInfo(chain, &info);
            if (DiskLib_IsSuccess(err)) {
               err = DevCreate_CheckPartitionTable(h, info);
               chain->ops->freeInfo(info);
            }
            if (DiskLib_IsSuccess(err) && DataCacheWanted()) {
               err = SetUpDataCache(h);
            }
         }
         if (DiskLib_IsSuccess(err)) {
            err = DiskLibResumeChangeTracking(h, path, 0);
         }
         if (DiskLib_IsSuccess(err)) {
            *out = h;
            if (!(flags & DISKLIB_OPEN_NOIO)) {
               Log("DISKLIB-LIB   : Opened \"%s\" (flags %#x).\n", logName, flags);
            }
            free(logName);
            return DISKLIBERR_SUCCESS;
         }
         // The result of the close is ignored so that err keeps the cause of the failed open for
         // the log and the caller.
         DiskLib_Close(h);
      }
   }
   Log("DISKLIB-LIB   : Failed to open '%s' with flags %#x (%s).\n", logName, flags,
       DiskLib_Err2String(err));
   free(logName);
   return err;
}

// Suspends change tracking rather than ending it, so the tracker path stays recorded and the next
// open can resume it. If closing the chain fails, the error is returned, but the handle is already
// torn down and unregistered.
DiskLibError
DiskLib_Close(DiskHandle h)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(h)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibStopChangeTracking(h, 1);
   HandleTearDown(h);
   DiskLibHandleRemove(h);
   // The handle lies inside the chain's memory, so the chain pointer is fetched before the close.
   // Afterwards only the value of h is printed and nothing is read through it.
   DiskChain *chain = h->chain;
   DiskLibError err = chain->ops->close(chain);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to close handle \"%p\".\n", (void *)h);
   }
   return err;
}

// After success only child may be used: parent has lost its registration, pool and cache. After a
// failed attach both handles are registered again with new pools, and a cache is set up for each
// that had one.
DiskLibError
DiskLib_Attach(DiskHandle parent, DiskHandle child)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(parent) || !DiskLibHandleIsValid(child) || parent == child) {
      Log("DISKLIB-LIB   : Failed to attach %p to %p: %s.\n", (void *)child, (void *)parent,
          "One of the handles passed in is invalid");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibStopChangeTracking(parent, 1);
   // These must be read before the teardown, which resets both pointers to NULL.
   bool parentCache = parent->dataCache != NULL;
   bool childCache = child->dataCache != NULL;
   HandleTearDown(parent);
   HandleTearDown(child);
   DiskLibHandleRemove(parent);

   DiskLibError err = child->chain->ops->attach(parent->chain, child->chain);
   if (DiskLib_IsFailure(err)) {
      // Only parent needs to be added again; child was never taken off the list.
      DiskLibHandleAdd(parent);
      HandleInitPool(parent);
      HandleInitPool(child);
      if (parentCache) {
         SetUpDataCache(parent);
      }
      if (childCache) {
         SetUpDataCache(child);
      }
      Log("DISKLIB-LIB   : Failed to attach %p to %p: %s.\n", (void *)child, (void *)parent,
          "Chain->attach failed");
      return err;
   }
   HandleInitPool(child);
   // The joined disk gets a cache if either side had one. A failure here does not undo the attach,
   // so the result is not checked.
   if (parentCache || childCache) {
      SetUpDataCache(child);
   }
   return DISKLIBERR_SUCCESS;
}

// Fills a record that the caller frees with DiskLib_FreeInfo. Fields come from both ends of the
// chain, and DiskLib_SetInfo writes its fields back to the same ends.
DiskLibError
DiskLib_GetInfo(DiskHandle h, DiskLibInfo **out)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(h) || out == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskChainInfo *ci = NULL;
   DiskLibError err = h->chain->ops->getInfo(h->chain, &ci);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to get info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
   }
   // Link 0 is the top and the last link the bottom. With three links, capacity and cid come from
   // linkInfo[0], while createType and the parent hint come from linkInfo[2].
   const DiskLinkInfo *top = ci->linkInfo[0];
   const DiskLinkInfo *bottom = ci->linkInfo[ci->numLinks - 1];
   // Zeroed memory lets DiskLib_FreeInfo take a record that is only partly filled, as on the
   // partition list failure below.
   DiskLibInfo *info = (DiskLibInfo *)Util_SafeCalloc(1, sizeof *info);
   info->capacity = top->capacity;
   info->createType = bottom->createType;
   info->encodingRecorded = top->encodingRecorded;
   info->encoding = top->encoding;
   info->parentFileNameHint = bottom->parentFileNameHint != NULL
                                 ? Util_SafeStrdup(bottom->parentFileNameHint) : NULL;
   info->numLinks = ci->numLinks;
   // The extra element stays NULL and ends the list, so two links give three slots.
   info->linkFileNames = (char **)Util_SafeCalloc(ci->numLinks + 1, sizeof(char *));
   for (uint32 i = 0; i < ci->numLinks; i++) {
      // If no full path can be formed, the name recorded in the link is used, so each slot below
      // numLinks holds a heap string.
      char *full = File_FullPath(ci->linkInfo[i]->descriptorFileName);
      info->linkFileNames[i] = full != NULL ? full
                                            : Util_SafeStrdup(ci->linkInfo[i]->descriptorFileName);
   }
   info->cid = top->cid;
   info->parentCID = bottom->parentCID;
   info->keyID = top->keyID;
   info->allocatedBytes = top->extentSizes;
   info->unchangedSinceCreation = top->cid == top->parentCID;
   info->openFlags = h->openFlags;
   // The record holds a reference of its own, which outlives the freeing of ci and is given back
   // in DiskLib_FreeInfo.
   info->dataKey = DiskLibSectorCipher_AddRef(top->keyRecord);
   info->firstExtentGrainSize = top->firstExtentWord;
   info->numIOs = h->numIOs;
   info->numMergedIOs = h->numMergedIOs;
   info->numSplitIOs = h->numSplitIOs;
   info->descriptorEncrypted = top->descriptorEncrypted;
   info->diskEncrypted = top->diskEncrypted;
   // The first extent of the top link speaks for the whole disk; a link without extents reports 0.
   info->compression = top->numExtents > 0 ? top->extentInfo[0]->compression : 0;
   DiskLibCreateType t = bottom->createType;
   // For these types the first extent's file name is the device itself. A partitioned device takes
   // its name from the partition list instead, and other types leave deviceName NULL.
   if ((t == CREATETYPE_FULL_DEVICE || t == CREATETYPE_LEGACY_SAFE_RAW ||
        t == CREATETYPE_GRELT_RAW) && bottom->numExtents > 0 &&
       bottom->extentInfo[0]->fileName != NULL) {
      info->deviceName = Util_SafeStrdup(bottom->extentInfo[0]->fileName);
   } else if (t == CREATETYPE_PARTITIONED_DEVICE) {
      err = DevCreate_MatchPartitionsToExtents(ci->linkInfo[ci->numLinks - 1],
                                               &info->partitionList);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   : Failed to get partition list\n");
         DiskLib_FreeInfo(info);
         h->chain->ops->freeInfo(ci);
         Log("DISKLIB-LIB   : Failed to get info : %s (%d).\n", DiskLib_Err2String(err),
             (int)err);
         return err;
      }
      const char *dev = info->partitionList->devicePath;
      info->deviceName = dev != NULL ? Util_SafeStrdup(dev) : NULL;
   }
   h->chain->ops->freeInfo(ci);
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Accepts NULL. A field moved out of the record must be set to NULL first, as DiskLib_GetDataKey
// does, or the caller's copy would be released here.
void
DiskLib_FreeInfo(DiskLibInfo *info)
{
   if (info == NULL) {
      return;
   }
   free(info->parentFileNameHint);
   if (info->linkFileNames != NULL) {
      for (uint32 i = 0; i < info->numLinks; i++) {
         free(info->linkFileNames[i]);
      }
      free(info->linkFileNames);
   }
   DevCreate_FreePartitionList(info->partitionList);
   free(info->deviceName);
   free(info->ownedBlock);
   DiskLibSectorCipher_Release(info->dataKey);
   free(info);
}

// Writes createType, the parent fields, cid and keyID. Since createType, cid and keyID are stored
// unconditionally, start from a record filled by DiskLib_GetInfo and change only what is meant to
// change. The record stays the caller's; strings are copied.
DiskLibError
DiskLib_SetInfo(DiskHandle h, DiskLibInfo *info)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   DiskLibError err;
   if (!DiskLibHandleIsValid(h) || info == NULL) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      Log("DISKLIB-LIB   : Failed to set info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
   }
   DiskChainInfo *ci = NULL;
   err = h->chain->ops->getInfo(h->chain, &ci);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to set info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
   }
   uint32 n = ci->numLinks;
   DiskLinkInfo *bottom = ci->linkInfo[n - 1];
   bottom->createType = info->createType;
   bool remoteBottom = strncmp(bottom->descriptorFileName, "http://", 7) == 0;
   // A given hint is stored in the bottom link, and for a local bottom link a NULL hint removes
   // the old one. Only a remote bottom link without a hint takes the other branch, which cuts the
   // local links off from the remote ones.
   if (!remoteBottom || info->parentFileNameHint != NULL) {
      free(bottom->parentFileNameHint);
      bottom->parentFileNameHint = info->parentFileNameHint != NULL
                                      ? Util_SafeStrdup(info->parentFileNameHint) : NULL;
      bottom->parentCID = info->parentCID;
   } else {
      uint32 remote = 0;
      // Finds the topmost remote link. The bottom link is known to be remote, so the search stops
      // at n - 1 at the latest; 0 means that there are no local links above it to change.
      while (remote < n && strncmp(ci->linkInfo[remote]->descriptorFileName, "http://", 7) != 0) {
         remote++;
      }
      // Points each local link at the next local one. With four links of which only the last is
      // remote, remote is 3: link 0 gets link 1 as parent, link 1 gets link 2, and link 2 is
      // handled after the loop.
      for (uint32 i = 0; remote > 0 && i + 1 < remote; i++) {
         char *childFull = File_FullPath(ci->linkInfo[i]->descriptorFileName);
         char *parentFull = File_FullPath(ci->linkInfo[i + 1]->descriptorFileName);
         if (parentFull == NULL || childFull == NULL) {
            Log(parentFull == NULL ? "DISKLIB-LIB   : SetInfo: Failed to get parent disk full "
                                     "path.\n"
                                   : "DISKLIB-LIB   : SetInfo: Failed to get child disk full "
                                     "path\n");
            free(childFull);
            free(parentFull);
            h->chain->ops->freeInfo(ci);
            return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         }
         std::string cd = DirectoryOf(childFull), pd = DirectoryOf(parentFull);
         // A parent in the same directory is recorded by its bare name, so the pair can be moved
         // together; otherwise the full path is kept.
         std::string hint = File_IsSameFile(cd.c_str(), pd.c_str()) ? BaseOf(parentFull)
                                                                    : parentFull;
         free(ci->linkInfo[i]->parentFileNameHint);
         ci->linkInfo[i]->parentFileNameHint = Util_SafeStrdup(hint.c_str());
         free(childFull);
         free(parentFull);
      }
      if (remote > 0) {
         // The lowest local link becomes the base of the chain, so both its hint and its parent
         // CID are cleared.
         DiskLinkInfo *last = ci->linkInfo[remote - 1];
         free(last->parentFileNameHint);
         last->parentFileNameHint = NULL;
         last->parentCID = DISKLINK_NO_PARENT_CID;
      }
   }
   ci->linkInfo[0]->cid = info->cid;
   if (!remoteBottom || info->parentFileNameHint != NULL) {
      bottom->parentCID = info->parentCID;
   }
   ci->linkInfo[0]->keyID = info->keyID;
   // The edits above were made in ci and are handed to the chain here, so the early return in the
   // loop leaves before setInfo is called.
   err = h->chain->ops->setInfo(h->chain, ci);
   h->chain->ops->freeInfo(ci);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to set info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
   }
   return err;
}

// Changes the recorded parent name and nothing else: parentCID goes back as it was read. The NOIO
// open avoids the partition check, the cache and change tracking.
DiskLibError
DiskLib_Reparent(const char *path, const char *newParent, KeySafeUserRing *ring)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (path == NULL || newParent == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskHandle h = NULL;
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO, ring, &h);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_GetInfo(h, &info);
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to reparent '%s' : %s (%d).\n", path, DiskLib_Err2String(err),
          (int)err);
      // A non-NULL handle means that the open worked and reading the info failed.
      if (h != NULL) {
         DiskLib_Close(h);
      }
      return err;
   }
   std::string hint;
   if (strncmp(newParent, "http://", 7) == 0) {
      hint = newParent;
   } else {
      char *pf = File_FullPath(newParent);
      char *df = File_FullPath(path);
      // Both names are made full before their directories are compared. "/vm/a.dsk" with parent
      // "/vm/b.dsk" records "b.dsk"; with parent "/base/b.dsk" it records the full path.
      if (pf != NULL && df != NULL && DirectoryOf(pf) == DirectoryOf(df)) {
         hint = BaseOf(pf);
      } else {
         hint = pf != NULL ? pf : newParent;
      }
      free(pf);
      free(df);
   }
   free(info->parentFileNameHint);
   info->parentFileNameHint = Util_SafeStrdup(hint.c_str());
   err = DiskLib_SetInfo(h, info);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   return err;
}

// Reads the whole info record, lets field pick one value from it and frees the record. The value
// must not point into the record unless field detaches it first. On failure *out is not written.
template <typename T, typename F>
static DiskLibError
GetField(DiskHandle h, T *out, F field)
{
   if (out == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_GetInfo(h, &info);
   if (DiskLib_IsSuccess(err)) {
      *out = field(info);
      DiskLib_FreeInfo(info);
   }
   return err;
}

DiskLibError
DiskLib_GetCompression(DiskHandle h, uint32 *out)
{
   return GetField(h, out, [](DiskLibInfo *i) { return i->compression; });
}

DiskLibError
DiskLib_GetDataKey(DiskHandle h, DiskLibSectorCipher **out)
{
   // Moves the key reference to the caller, who must release it. Clearing the field keeps
   // DiskLib_FreeInfo from releasing that same reference.
   return GetField(h, out, [](DiskLibInfo *i) {
      DiskLibSectorCipher *k = i->dataKey;
      i->dataKey = NULL;
      return k;
   });
}

DiskLibError
DiskLib_GetKeyID(DiskHandle h, uint32 *out)
{
   return GetField(h, out, [](DiskLibInfo *i) { return i->keyID; });
}

DiskLibError
DiskLib_GetCID(DiskHandle h, uint32 *out)
{
   return GetField(h, out, [](DiskLibInfo *i) { return i->cid; });
}

// The chain still belongs to the handle and is closed by DiskLib_Close, so the pointer must not be
// used after that.
DiskLibError
DiskLib_GetChain(DiskHandle h, DiskChain **out)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   *out = h->chain;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_WaitIdle(DiskHandle h)
{
   if (!DiskLibHandleIsValid(h)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // I/O is drained before the tracker is flushed, so that the flush comes after the changes made
   // by that I/O.
   h->chain->ops->drainIO(h->chain);
   if (h->changeTracker != NULL) {
      ChangeTracker_Flush(h->changeTracker, 0);
   }
   return DISKLIBERR_SUCCESS;
}
