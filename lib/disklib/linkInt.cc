/*
 * Disk links: a descriptor with its extents. Splits requests over the extents, carries
 * the content ID, the disk database and the per-link side of the maintenance operations.
 */
#define ZV_SOURCE_FILE "lib/disklib/linkInt"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bitVector.h"
#include "chain.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "diskCrypt.h"
#include "keySafe.h"
#include "diskLibPending.h"
#include "linkCreate.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "strutil.h"
#include "vm_assert.h"

namespace {

// Requests with up to this many entries borrow a block from the link's pool in DiskLinkRWv; larger
// ones use entries from the heap. DiskLinkOpen sizes the pool blocks from the same constant, so
// the two uses must stay tied to it.
const uint32 LINK_INLINE_ENTRIES = 128;
const uint32 GEN_CHUNK_SHIFT = 7;            /* chunks of 128 sectors */

inline bool
LinkIsReadOnly(const DiskLink *link)
{
   return (link->openFlags & DISKLIB_OPEN_RDONLY) != 0;
}

inline bool
LinkIsNoIO(const DiskLink *link)
{
   return (link->openFlags & DISKLIB_OPEN_NOIO) != 0;
}

// The list entry sits in the extent's linkArea, so code that holds just an extent can reach its
// firstSector without walking the link's list.
inline DiskLinkExtentEntry *
EntryOf(DiskExtent *e)
{
   return (DiskLinkExtentEntry *)e->linkArea;
}

/* A token that calls the completion of a link-level operation and frees itself. */
DiskLinkIOToken *
CompletionToken(uint64 bytes, DiskLibCompletionCB cb, void *data)
{
   return DiskLinkIOTokenNew(bytes, cb, data);
}

// A NULL callback is allowed and means that nobody waits for the result.
void
Complete(DiskLibCompletionCB cb, void *data, DiskLibError err)
{
   if (cb != NULL) {
      cb(data, err);
   }
}

} // namespace

/* ---- tokens ---- */

void
DiskLinkIODone(DiskLinkIOToken *token, uint64 bytes, DiskLibError status)
{
   // A failure sticks: later pieces that succeed do not clear it, and a later failure replaces it.
   // The callback thus sees an error if one of the pieces failed.
   if (DiskLib_IsFailure(status)) {
      token->status = status;
   }
   // The count stops at zero instead of wrapping, so reporting too many bytes still completes the
   // token. A token of 10240 bytes, credited 5120 twice, completes on the second call.
   token->bytesRemaining = bytes >= token->bytesRemaining ? 0 : token->bytesRemaining - bytes;
   if (token->bytesRemaining == 0) {
      // The fields are copied out first because the token may be freed before the callback runs.
      // After the call that brings the count to zero, a token with freeWhenDone set must not be
      // touched.
      DiskLibCompletionCB cb = token->callback;
      void *data = token->callbackData;
      DiskLibError result = token->status;
      if (token->freeWhenDone) {
         free(token);
      }
      if (cb != NULL) {
         cb(data, result);
      }
   }
}

// The new token belongs to whoever reports the bytes: DiskLinkIODone frees it once they have all
// been accounted for. A token made for 0 bytes does not complete by itself; it still needs one
// DiskLinkIODone call.
DiskLinkIOToken *
DiskLinkIOTokenNew(uint64 bytes, DiskLibCompletionCB cb, void *data)
{
   DiskLinkIOToken *t = (DiskLinkIOToken *)Util_SafeCalloc(1, sizeof *t);
   t->bytesRemaining = bytes;
   t->callback = cb;
   t->callbackData = data;
   t->freeWhenDone = TRUE;
   return t;
}

// Remembers how much of a shared token one queued transfer stands for. Ownership passes with the
// queued request, and DiskLinkSafeQueueCB frees the record.
DiskLinkSafeQueueRecord *
DiskLinkQueueRecord_New(DiskLinkIOToken *token, uint64 bytes)
{
   DiskLinkSafeQueueRecord *r = (DiskLinkSafeQueueRecord *)Util_SafeMalloc(sizeof *r);
   r->bytes = bytes;
   r->token = token;
   return r;
}

// The transfer's own byte argument is not used. The token is credited with the amount noted when
// the record was made, so its count also goes down in full when the transfer fails or falls short.
void
DiskLinkSafeQueueCB(void *record, void *arg, uint64 bytes, AIOMgrError err)
{
   DiskLinkSafeQueueRecord *r = (DiskLinkSafeQueueRecord *)record;
   DiskLinkIOToken *token = r->token;
   uint64 n = r->bytes;
   free(r);
   DiskLinkIODone(token, n, DiskLibErrorFromIOMgr(err));
}

// Closes the whole list even when an extent fails to close, and returns the last failure seen. An
// empty list gives success.
DiskLibError
DiskLinkCloseExtents(DiskLinkExtentEntry *list)
{
   DiskLibError last = DISKLIBERR_SUCCESS;
   while (list != NULL) {
      // The next pointer is read before the close because the entry lives in the extent's linkArea
      // and must not be used once the extent is gone.
      DiskLinkExtentEntry *next = list->next;
      DiskExtent *e = list->extent;
      DiskLibError err = e->ops->close(e);
      if (DiskLib_IsFailure(err)) {
         last = err;
      }
      list = next;
   }
   return last;
}

namespace {

/* ---- open and close ---- */

void
FreeLinkParts(DiskLink *link)
{
   // Extents are not touched here: callers close them first, while the descriptor and the key
   // record still exist. The generation file is absent when the descriptor names none or when
   // opening it failed.
   if (link->genFile != NULL) {
      GenFile_Close(link->genFile);
   }
   free(link->genFileName);
   free(link->changeTrackPath);
   DiskLibSectorCipher_Release(link->keyRecord);
   DescriptorFree(link->descriptor);
   PoolCtx_Destroy(&link->pool);
   free(link);
}

// Opens the descriptor, which also yields the extent list and the data key, then builds the link
// around them, opens the generation file and lays the extents end to end. On success the caller
// owns the link and gives it back through DiskLinkClose; on failure everything opened so far is
// released and *out is not written.
DiskLibError
DiskLinkOpen(const char *fileName, uint32 flags, size_t callerAreaSize, KeySafeUserRing *ring,
             DiskLibEncryptionList **list, DiskLink **out, Bool *hasGenFile)
{
   char *logName = DiskLibLogName(fileName);
   const char *extra = "";
   Descriptor *desc = NULL;
   DiskLinkExtentEntry *entries = NULL;
   DiskLibSectorCipher *key = NULL;
   DiskLink *link = NULL;
   DiskLibError err;

   if (hasGenFile != NULL) {
      *hasGenFile = FALSE;
   }
   // Checked before the descriptor is opened, so a character device is refused without being read.
   if (File_Exists(fileName) && File_IsCharDevice(fileName)) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      extra = " Target fileName is a character device.";
      goto failed;
   }
   err = DescriptorOpen(fileName, &desc, flags, ring, list, &entries, &key);
   if (DiskLib_IsFailure(err)) {
      goto failed;
   }
   // The caller's area is allocated in one block with the link, directly behind it. It is zeroed,
   // and it is freed together with the link.
   link = (DiskLink *)Util_SafeCalloc(1, sizeof *link + callerAreaSize);
   link->header = DISKLINK_KIND;
   link->allocSize = (uint32)(sizeof *link + callerAreaSize);
   link->callerArea = callerAreaSize != 0 ? (void *)(link + 1) : NULL;
   // When the area can hold a pointer, its first word is set to point back to the link, so the
   // caller can get from its own area to the link.
   if (link->callerArea != NULL && callerAreaSize >= sizeof(void *)) {
      *(DiskLink **)link->callerArea = link;
   }
   // The block-list kind gets its own table, which reads the disk database from the block-list
   // server and leaves the creation and generation slots NULL.
   link->ops = desc->kind == DESCRIPTOR_BLKLST ? &blklstLinkInterface : &linkInterface;
   // From here on the link owns the entries, the descriptor and the key. The failure path relies
   // on this: with a link it frees them through the link, without one it frees them singly.
   link->extents = entries;
   link->descriptor = desc;
   link->openFlags = flags;
   link->keyRecord = key;
   PoolCtx_Init(&link->pool, LINK_INLINE_ENTRIES * sizeof(struct iovec));
   // Both database handles come from the first extent and are not released in FreeLinkParts, so
   // they must not be used after the extents are closed.
   if (desc->kind == DESCRIPTOR_BLKLST && entries != NULL) {
      link->blklstDB = BlklstExtentGetServer(entries->extent);
   }
   if (desc->kind == DESCRIPTOR_NBD && entries != NULL) {
      link->remoteDB = NbdExtentGetRemoteDB(entries->extent);
   }
   if (desc->genFilePath != NULL) {
      /* A bare name lives beside the descriptor. */
      std::string genPath = desc->genFilePath;
      // With the descriptor "/vms/disk.ext", the name "disk-gen.ext" becomes "/vms/disk-gen.ext".
      // An absolute path, or a descriptor name without a slash, leaves the name as it is.
      if (genPath[0] != '/' && desc->fileName != NULL && strchr(desc->fileName, '/') != NULL) {
         genPath = std::string(desc->fileName, strrchr(desc->fileName, '/') + 1) + genPath;
      }
      err = GenFile_Open(genPath.c_str(), &link->genFile);
      if (DiskLib_IsFailure(err)) {
         // Cleared so that FreeLinkParts on the failure path does not try to close a file that
         // never opened.
         link->genFile = NULL;
         goto failed;
      }
      link->genFileName = Util_SafeStrdup(genPath.c_str());
      if (hasGenFile != NULL) {
         *hasGenFile = TRUE;
      }
   }
   if (desc->changeTrackPath != NULL) {
      link->changeTrackPath = Util_SafeStrdup(desc->changeTrackPath);
   }
   {
      // Running total that gives the extents their place on the disk. Lengths of 1000 and 500
      // sectors put the extents at 0 and 1000 and make the capacity 1500. A link without extents
      // gets capacity 0.
      SectorType sum = 0;
      for (DiskLinkExtentEntry *e = entries; e != NULL; e = e->next) {
         // An empty extent is refused, and so is a total that wraps around. The searches by sector
         // range in DiskLinkRWv depend on ranges that are not empty and that rise through the
         // list.
         if (e->length == 0 || sum + e->length < sum) {
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
            goto failed;
         }
         e->firstSector = sum;
         sum += e->length;
      }
      link->capacity = sum;
   }
   // Opens that do no I/O are not logged when they succeed; failures are logged for all opens.
   if (!(flags & DISKLIB_OPEN_NOIO)) {
      char *typeName = DiskLib_CreateTypeToString(desc->createType);
      char *size = StrUtil_FormatSizeInBytes(link->capacity * 512);
      Log("DISKLIB-LINK  : Opened '%s' (%#x): %s, %llu sectors / %s.\n", logName, flags,
          typeName != NULL ? typeName : "", (unsigned long long)link->capacity, size);
      free(typeName);
      free(size);
   }
   free(logName);
   *out = link;
   return DISKLIBERR_SUCCESS;

failed:
   // The extents are closed before the rest of the link, in the same order as in DiskLinkClose.
   if (link != NULL) {
      DiskLinkCloseExtents(link->extents);
      FreeLinkParts(link);
   } else {
      DiskLinkCloseExtents(entries);
      DiskLibSectorCipher_Release(key);
      DescriptorFree(desc);
   }
   Log("DISKLIB-LINK  : \"%s\" : failed to open (%s).  %s\n", logName, DiskLib_Err2String(err),
       extra);
   free(logName);
   return err;
}

// The link is gone afterwards whatever the result. An error from closing the extents takes
// precedence over one from writing the descriptor.
DiskLibError
DiskLinkClose(DiskLink *link)
{
   DiskLibError writeErr = DISKLIBERR_SUCCESS;
   if (!LinkIsReadOnly(link)) {
      // This has to come before the extents are closed, because the write is handed the extent
      // list.
      writeErr = DescriptorWrite(link->descriptor, link->extents);
   }
   DiskLibError closeErr = DiskLinkCloseExtents(link->extents);
   FreeLinkParts(link);
   return DiskLib_IsFailure(closeErr) ? closeErr : writeErr;
}

/* ---- I/O ---- */

DiskLibError
DiskLinkReturnIO(DiskLink *link, DiskChain *chain, DiskExtent *e, IOVector *iov,
                 DiskLinkIOToken *token, uint32 disposition, void *hook, uint32 flags)
{
   // An extent calls this for a request it does not serve itself. Its start is relative to the
   // extent, so the extent's first sector is added back before the chain decides where the request
   // goes next. Sector 5 of an extent that starts at 1000 becomes 1005.
   iov->startSector += EntryOf(e)->firstSector;
   return chain->ops->continueIO(chain, link, e, iov, token, disposition, hook, flags);
}

// Checks the request, splits it at extent boundaries and offers each piece to its extent's map
// call. The return value is DISKLIBERR_ASYNC on all paths, refusals included; the real result
// reaches the caller through the token, possibly before this function returns.
DiskLibError
DiskLinkRWv(DiskLink *link, DiskChain *chain, IOVector *iov, DiskLinkIOToken *token,
            void *hook, uint32 flags)
{
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (LinkIsNoIO(link)) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOIO);
   } else if (!iov->read && LinkIsReadOnly(link)) {
      // The first two tests bound the start and the length by the capacity, which keeps the sum in
      // the third from wrapping. With capacity 1500, start 1490 and 20 sectors end at 1510 and are
      // refused. A start equal to the capacity is refused even for zero sectors.
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY);
   } else if (iov->startSector >= link->capacity || iov->numSectors > link->capacity ||
              iov->startSector + iov->numSectors > link->capacity) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_OUTOFRANGE);
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LINK  : RWv failed : %s (%d).\n", DiskLib_Err2String(err), (int)err);
      // The whole byte count is reported along with the error; otherwise the token would wait for
      // pieces that are never sent.
      DiskLinkIODone(token, iov->numBytes, err);
      return DISKLIBERR_ASYNC;
   }
   // The content ID changes once per open link, on the first write that carries the flag, and
   // before data reaches an extent. A child that recorded the old ID then no longer matches in
   // DiskLinkCanAttach.
   if (!iov->read && (flags & DISKLINK_REQ_UPDATE_CID) && !link->cidUpdated) {
      link->cidUpdated = TRUE;
      link->descriptor->cid = DiskLibNewContentID();
      link->descriptor->dirty = TRUE;
      (void)DescriptorWrite(link->descriptor, link->extents);
   }
   // The flag has been dealt with here and is not passed on to the extents.
   flags &= ~(uint32)DISKLINK_REQ_UPDATE_CID;
   // A request of zero sectors would enter no extent in the loop below, so nothing else would
   // complete its token.
   if (iov->numSectors == 0) {
      DiskLinkIODone(token, iov->numBytes, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }

   // The request is split on a private copy, so the caller's vector keeps its position and size.
   IOVector priv;
   struct iovec *block = NULL;
   if (iov->numEntries <= LINK_INLINE_ENTRIES) {
      block = (struct iovec *)PoolCtx_Alloc(&link->pool);
   }
   IOV_DuplicateInto(iov, block != NULL ? LINK_INLINE_ENTRIES : 0, block, &priv);

   bool released = false;
   // Gives back the memory of the private copy. It can be reached both inside the loop and after
   // it, so the flag makes the second call do nothing.
   auto release = [&]() {
      if (!released) {
         released = true;
         if (block != NULL) {
            PoolCtx_Free(block);
         }
         free(priv.ownedEntries);
      }
   };

   for (DiskLinkExtentEntry *e = link->extents; e != NULL && priv.numSectors > 0; e = e->next) {
      SectorType end = e->firstSector + e->length;
      // Extents that end at or before the current position hold nothing of the request.
      if (end <= priv.startSector) {
         continue;
      }
      // With extents at 0 to 999 and 1000 to 1499, a request for 20 sectors at 990 gives min(1000
      // - 990, 20) = 10 sectors for the first extent. The other 10 start at 1000 and go to the
      // second extent.
      SectorType n = MIN(end - priv.startSector, priv.numSectors);
      IOVector *piece = IOV_Split(&priv, n, 512);
      // Extents count sectors from their own start, so sector 1000 of the disk is sector 0 of an
      // extent that begins there.
      piece->startSector -= e->firstSector;
      uint64 restBytes = priv.numBytes;
      // After the last split the copy is no longer needed. The pool block goes back before the map
      // call, since that call can complete the token and run the caller's callback.
      if (priv.numSectors == 0) {
         release();
      }
      DiskLibError r;
      // Access is a property of the extent's entry, not of the link: NOACCESS refuses reads and
      // writes, RDONLY refuses writes. Setting linkIOSwitch turns this check off.
      if (!diskLibMiscOptions.linkIOSwitch &&
          (e->access == EXTENT_ACCESS_NOACCESS ||
           (!piece->read && e->access == EXTENT_ACCESS_RDONLY))) {
         r = DISKLIB_MAKE_ERROR(DISKLIBERR_PERMISSIONS);
      } else {
         DiskExtent *ext = e->extent;
         r = ext->ops->map(ext, link, chain, piece, token, hook, flags);
      }
      // Any answer other than ASYNC leaves the piece with this function, so it is freed here. The
      // piece and the part not yet split off are reported together with the result, while earlier
      // pieces report their own bytes. If the second half of a 20-sector request is refused, this
      // call accounts for 5120 bytes and the first extent for the other 5120.
      if (r != DISKLIBERR_ASYNC) {
         /* The piece was neither served nor handed on. */
         uint64 bytes = piece->numBytes + restBytes;
         IOV_Free(piece);
         release();
         DiskLinkIODone(token, bytes, r);
         return DISKLIBERR_ASYNC;
      }
   }
   release();
   return DISKLIBERR_ASYNC;
}

DiskLibError
DiskLinkExtentIO(DiskLink *link, DiskChain *chain, DiskExtent *e, IOVector *iov,
                 DiskLinkIOToken *token, uint32 flags)
{
   // Touched chunks are recorded before the data is written. If recording fails, the write is not
   // issued and the token receives the error.
   if (!iov->read && link->genFile != NULL && (flags & DISKLINK_REQ_RECORD_GEN) &&
       iov->numSectors > 0) {
      // Chunk numbers count from the start of the disk, so this must run while startSector is
      // still relative to the disk. A write of 20 sectors at 120 covers sectors 120 to 139, which
      // gives chunks 120 >> 7 = 0 to 139 >> 7 = 1, two in all.
      uint32 firstChunk = (uint32)(iov->startSector >> GEN_CHUNK_SHIFT);
      uint32 lastChunk = (uint32)MIN((iov->startSector + iov->numSectors - 1) >> GEN_CHUNK_SHIFT,
                                     link->capacity >> GEN_CHUNK_SHIFT);
      DiskLinkGenChunkList list;
      list.count = lastChunk - firstChunk + 1;
      std::vector<DiskLinkGenChunk> chunks(list.count);
      for (uint32 i = 0; i < list.count; i++) {
         chunks[i].chunk = firstChunk + i;
         chunks[i].generation = 0;
      }
      list.chunks = chunks.data();
      // The list passes through the chain first with generations of 0. The generations it holds
      // afterwards are raised by one, and that result goes into this link's own generation file.
      DiskLibError err = chain->ops->genRecordChunks(chain, &list);
      if (DiskLib_IsSuccess(err)) {
         for (auto &c : chunks) {
            c.generation++;
         }
         err = GenFile_RecordChunks(link->genFile, 0, &list);
      }
      if (DiskLib_IsFailure(err)) {
         DiskLinkIODone(token, iov->numBytes, err);
         return DISKLIBERR_ASYNC;
      }
   }
   // The opposite of the step in DiskLinkReturnIO: the extent's rwv expects a start relative to
   // the extent.
   iov->startSector -= EntryOf(e)->firstSector;
   return e->ops->rwv(e, chain, iov, token);
}

/* ---- information ---- */

void DiskLinkFreeInfo(DiskLinkInfo *info);

// Builds a separate copy of the link's state. Strings are duplicated and the key record gets its
// own reference, so the result can outlive the link; it is released with DiskLinkFreeInfo.
DiskLibError
DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **out)
{
   Descriptor *d = link->descriptor;
   DiskLinkInfo *info = (DiskLinkInfo *)Util_SafeCalloc(1, sizeof *info);
   info->descriptorFileName = Util_SafeStrdup(d->fileName);
   info->genFileName = link->genFileName != NULL ? Util_SafeStrdup(link->genFileName) : NULL;
   info->changeTrackPath = link->changeTrackPath != NULL ? Util_SafeStrdup(link->changeTrackPath)
                                                         : NULL;
   info->encodingRecorded = d->encodingGiven;
   info->encoding = d->encoding;
   if (link->genFile != NULL) {
      GenFile_GetIds(link->genFile, &info->genOwnId, &info->genParentId);
   }
   info->capacity = link->capacity;
   info->createType = d->createType;
   // An empty hint is reported as NULL, so readers need to test for one case only.
   info->parentFileNameHint = d->parentFileNameHint != NULL && d->parentFileNameHint[0] != '\0'
                                 ? Util_SafeStrdup(d->parentFileNameHint) : NULL;
   info->parentCID = d->parentCID;
   info->keyID = d->keyID;
   // Two different things: descriptorEncrypted says that the descriptor text itself is sealed,
   // diskEncrypted that the descriptor carries keys for the data. A disk can have either without
   // the other.
   info->descriptorEncrypted = d->kind == DESCRIPTOR_ENCRYPTED;
   info->diskEncrypted = d->encryptionKeysText != NULL || d->keySafe != NULL;
   info->keyRecord = DiskLibSectorCipher_AddRef(link->keyRecord);

   uint32 n = 0;
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
      n++;
   }
   // One slot more than needed, zeroed, so the array ends in NULL and is valid for a link without
   // extents.
   info->extentInfo = (DiskLibExtentInfo **)Util_SafeCalloc(n + 1, sizeof *info->extentInfo);
   uint32 i = 0;
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next, i++) {
      DiskExtent *ext = e->extent;
      DiskLibExtentInfo *ei = NULL;
      DiskLibError err = ext->ops->getInfo != NULL
                            ? ext->ops->getInfo(ext, &ei)
                            : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      if (DiskLib_IsFailure(err)) {
         // Just the first i slots are filled, and DiskLinkFreeInfo walks numExtents of them.
         info->numExtents = i;
         DiskLinkFreeInfo(info);
         return err;
      }
      // Access and capacity are taken from the link's entry and replace what the extent reported.
      ei->access = e->access;
      ei->capacity = e->length;
      info->extentInfo[i] = ei;
      info->extentSizes += ei->fileSize;
   }
   info->numExtents = n;
   if (n > 0) {
      info->firstExtentWord = info->extentInfo[0]->grainSize;
   }
   // Where the content ID comes from depends on the type: legacy plain disks report 0, legacy
   // disks of the grelt type use the ID held by their first extent, and the rest use the
   // descriptor's.
   if (DiskLibTypeIsLegacyPlain(d->createType)) {
      info->cid = 0;
   } else if (DiskLibTypeIsGrelt(d->createType) && DiskLibTypeIsLegacy(d->createType) && n > 0) {
      info->cid = info->extentInfo[0]->cid;
   } else {
      info->cid = d->cid;
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Accepts NULL as well as a partly filled structure, as DiskLinkGetInfo passes after a failure.
void
DiskLinkFreeInfo(DiskLinkInfo *info)
{
   if (info == NULL) {
      return;
   }
   for (uint32 i = 0; i < info->numExtents; i++) {
      DiskLibExtentInfo_Free(info->extentInfo[i]);
   }
   free(info->extentInfo);
   free(info->descriptorFileName);
   free(info->genFileName);
   free(info->changeTrackPath);
   free(info->parentFileNameHint);
   DiskLibSectorCipher_Release(info->keyRecord);
   free(info);
}

// Takes a structure obtained from DiskLinkGetInfo and changed by the caller, applies it to the
// extents and the descriptor, and writes the descriptor out. An extent that refuses its new name
// ends the call before the descriptor is written; extents earlier in the list keep their new
// names.
DiskLibError
DiskLinkSetInfo(DiskLink *link, DiskLinkInfo *info)
{
   Descriptor *d = link->descriptor;
   uint32 i = 0;
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next, i++) {
      DiskExtent *ext = e->extent;
      if (i < info->numExtents && info->extentInfo[i] != NULL) {
         DiskLibExtentInfo *ei = info->extentInfo[i];
         ei->cid = info->cid;
         if (ext->ops->setFileName != NULL && ei->fileName != NULL) {
            DiskLibError err = ext->ops->setFileName(ext, &ei->fileName);
            if (DiskLib_IsFailure(err)) {
               return err;
            }
         }
      }
      // The extent's descriptor line is made anew after the rename, so that it carries the new
      // file name.
      if (i < d->numExtents && ext->ops->describe != NULL) {
         char *text = ext->ops->describe(ext);
         free(d->extents[i].text);
         d->extents[i].text = text;
      }
   }
   // The new hint is copied before the old one is freed, so the call also works if both are the
   // same string.
   char *hint = info->parentFileNameHint != NULL ? Util_SafeStrdup(info->parentFileNameHint)
                                                 : NULL;
   free(d->parentFileNameHint);
   d->parentFileNameHint = hint;
   d->createType = info->createType;
   d->cid = info->cid;
   d->parentCID = info->parentCID;
   d->keyID = info->keyID;
   d->dirty = TRUE;
   return DescriptorWrite(d, link->extents);
}

void
DiskLinkLogName(DiskLink *link)
{
   Log("%s", link->descriptor->fileName);
}

Bool
DiskLinkCanAttach(DiskLink *parent, DiskLink *child)
{
   // Parent and child must cover the same sectors, because a request that the child does not serve
   // is passed on by sector number.
   if (parent->capacity != child->capacity) {
      Log("DISKLIB-LINK  : Attach: the capacity of each link is different (%llu != %llu).\n",
          (unsigned long long)parent->capacity, (unsigned long long)child->capacity);
      return FALSE;
   }
   // The parent's ID is read through DiskLinkGetInfo rather than straight from the descriptor,
   // since for legacy types it comes from elsewhere.
   DiskLinkInfo *pinfo = NULL;
   if (DiskLib_IsFailure(DiskLinkGetInfo(parent, &pinfo))) {
      Log("DISKLIB-LINK  : Attach: failed to get parent CID\n");
      return FALSE;
   }
   Bool ok = FALSE;
   uint32 childParentCID = child->descriptor->parentCID;
   if (!DiskLibTypeCanHaveChild(pinfo->createType)) {
      Log("DISKLIB-LINK  : Attach: base disk type %d not allowed as parent.\n",
          (int)pinfo->createType);
   } else if (childParentCID == DISKLINK_NO_PARENT_CID) {
      // A child whose parent ID is the "no parent" value is a base disk itself and cannot be
      // placed on another one.
      Log("DISKLIB-LINK  : Attach: can't attach 2 root links.\n");
   } else if (childParentCID == pinfo->cid) {
      ok = TRUE;
   } else {
      Log("DISKLIB-LINK  : Attach: Content ID mismatch (%08x != %08x).\n", childParentCID,
          parent->descriptor->cid);
      // Differing content IDs do not settle the matter when both links have generation files. The
      // attach is still allowed if the parent's own generation ID equals the parent ID in the
      // child's file; which chunks differ can then be found with DiskLinkGenCompare.
      if (parent->genFile != NULL && child->genFile != NULL) {
         uint32 pOwn, pParent, cOwn, cParent;
         GenFile_GetIds(parent->genFile, &pOwn, &pParent);
         GenFile_GetIds(child->genFile, &cOwn, &cParent);
         ok = pOwn == cParent;
         if (!ok) {
            Log("DISKLIB-LINK  : Attach: GenFile ID mismatch (%08x != %08x).\n", pOwn, cParent);
         }
      }
   }
   DiskLinkFreeInfo(pinfo);
   return ok;
}

/* ---- database ---- */

DiskLibError
DiskLinkDBGet(DiskLink *link, const char *name, char **value)
{
   *value = NULL;
   // Disks of the NBD kind keep their database on the server. A failed lookup there still returns
   // success with a NULL value, so callers have to test the value as well as the result.
   if (link->descriptor->kind == DESCRIPTOR_NBD) {
      if (RemoteDBGet(link->remoteDB, name, value) != 0) {
         *value = NULL;
      }
      return DISKLIBERR_SUCCESS;
   }
   *value = DDB_Get(link->descriptor->ddb, name);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLinkDBSet(DiskLink *link, const char *name, const char *value)
{
   if (LinkIsReadOnly(link)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY);
   }
   if (link->descriptor->kind == DESCRIPTOR_NBD) {
      uint32 r = RemoteDBSet(link->remoteDB, name, value);
      return r == 0 ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLibErrorFromNBD(r);
   }
   // DDB_Set takes a format, so the value goes in as an argument and percent signs in it stay as
   // they are.
   if (!DDB_Set(link->descriptor->ddb, name, "%s", value)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // The change is written to disk at once rather than when the link is closed.
   link->descriptor->dirty = TRUE;
   return DescriptorWrite(link->descriptor, link->extents);
}

// Returns NULL when the remote server cannot list its names, so for that kind NULL does not prove
// that the database is empty.
char **
DiskLinkDBGetNames(DiskLink *link)
{
   if (link->descriptor->kind == DESCRIPTOR_NBD) {
      char **names = NULL;
      return RemoteDBGetNames(link->remoteDB, &names) == 0 ? names : NULL;
   }
   return DDB_GetAllKeys(link->descriptor->ddb);
}

DiskLibError
DiskLinkBlklstDBGet(DiskLink *link, const char *name, char **value)
{
   // The block-list server keeps disk database entries among others and marks them with the prefix
   // "ddb.". Callers use names without it.
   std::string key = std::string("ddb.") + name;
   *value = BlklstServerGetValue(link->blklstDB, key.c_str());
   return DISKLIBERR_SUCCESS;
}

// The database of a block-list disk cannot be changed through the link, whatever flags it was
// opened with.
DiskLibError
DiskLinkBlklstDBSet(DiskLink *link, const char *name, const char *value)
{
   return DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY);
}

// Picks the database entries from all names on the server and strips their prefix, so "ddb.uuid"
// is returned as "uuid". The result is an array ending in NULL, or NULL if nothing matches; the
// caller owns the array and its strings.
char **
DiskLinkBlklstDBGetNames(DiskLink *link)
{
   char **all = BlklstServerGetNames(link->blklstDB);
   if (all == NULL) {
      return NULL;
   }
   std::vector<char *> keep;
   for (char **p = all; *p != NULL; p++) {
      if (strncmp(*p, "ddb.", 4) == 0) {
         keep.push_back(Util_SafeStrdup(*p + 4));
      }
      // The server's list belongs to this function, so names that are not kept are freed too.
      free(*p);
   }
   free(all);
   if (keep.empty()) {
      return NULL;
   }
   char **out = (char **)Util_SafeCalloc(keep.size() + 1, sizeof *out);
   memcpy(out, keep.data(), keep.size() * sizeof *out);
   return out;
}

/* ---- maintenance ---- */

DiskLibError
DiskLinkGetFragmentation(DiskLink *link, uint32 *fragmented, uint32 *allocated)
{
   *fragmented = 0;
   *allocated = 0;
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
      uint32 f = 0, a = 0;
      DiskExtent *ext = e->extent;
      // An extent that cannot be fragmented has no such operation and counts as zero instead of
      // failing the call.
      if (ext->ops->fragmentation == NULL) {
         continue;
      }
      DiskLibError err = ext->ops->fragmentation(ext, &f, &a);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
      *fragmented += f;
      *allocated += a;
   }
   return DISKLIBERR_SUCCESS;
}

/* Runs a per-extent operation that completes through a shared token. */
template <typename Op>
void
WalkWithToken(DiskLink *link, DiskLinkIOToken *token, Op op)
{
   // An extent's operation may answer in two ways. ASYNC means that it reports its bytes to the
   // token itself; any other result means that it is finished, and the walk reports for it. The
   // token must have been made for the bytes of all extents together, or the callback would come
   // too early or not at all.
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
      DiskExtent *ext = e->extent;
      DiskLibError r = op(ext);
      if (r == DISKLIBERR_ASYNC) {
         continue;
      }
      DiskLibExtentInfo *info = NULL;
      DiskLibError ierr = ext->ops->getInfo != NULL
                             ? ext->ops->getInfo(ext, &info)
                             : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      if (DiskLib_IsFailure(ierr) || DiskLib_IsFailure(r)) {
         if (DiskLib_IsFailure(ierr)) {
            Log("DISKLIB-LINK  :Failed to get info.\n");
         }
         DiskLibExtentInfo_Free(info);
         DiskLinkIODone(token, token->bytesRemaining, DiskLib_IsFailure(r) ? r : ierr);
         return;
      }
      // Credits the extent's full size, whatever amount of work was done: 2048 sectors count as
      // 1048576 bytes.
      uint64 bytes = info->capacity * 512;
      DiskLibExtentInfo_Free(info);
      DiskLinkIODone(token, bytes, r);
   }
}

DiskLibError
DiskLinkDefragment(DiskLink *link, DiskLibProgress *progress, DiskLibCompletionCB cb,
                   void *data)
{
   // Having nothing to do, or not being allowed to do it, counts as success here, while
   // DiskLinkShrink reports a read-only link as an error.
   if (LinkIsReadOnly(link) || LinkIsNoIO(link) || link->extents == NULL) {
      Complete(cb, data, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   uint64 sum = 0;
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
      // The information itself is not used. Asking for it up front finds an extent that cannot
      // report before any extent has started to move data, and WalkWithToken needs the same call
      // later.
      DiskLibExtentInfo *info = NULL;
      DiskLibError err = e->extent->ops->getInfo != NULL
                            ? e->extent->ops->getInfo(e->extent, &info)
                            : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LINK  :Failed to get extent info.\n");
         Complete(cb, data, err);
         return DISKLIBERR_ASYNC;
      }
      sum += e->length * 512;
      DiskLibExtentInfo_Free(info);
   }
   // A token for zero bytes would have nobody to complete it, so the callback is called directly.
   if (sum == 0) {
      Complete(cb, data, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   DiskLinkIOToken *token = CompletionToken(sum, cb, data);
   WalkWithToken(link, token, [&](DiskExtent *ext) {
      return ext->ops->defragment != NULL ? ext->ops->defragment(ext, token, progress)
                                          : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   });
   return DISKLIBERR_ASYNC;
}

// Stands between the token and the caller's callback so that the progress object lives until the
// whole operation has completed.
struct ShrinkState {
   DiskLibCompletionCB cb;
   void *data;
   DiskLibProgress *progress;
};

// Runs as the token's callback and ends the life of the state. The progress pointer is NULL if the
// caller gave no progress function.
void
ShrinkDone(void *data, DiskLibError err)
{
   ShrinkState *s = (ShrinkState *)data;
   Complete(s->cb, s->data, err);
   free(s->progress);
   free(s);
}

Bool DiskLinkEstimateWork(uint32 mode, DiskLink *link, uint64 *bytes);

DiskLibError
DiskLinkShrink(DiskLink *link, DiskLibProgressFunc pf, void *pd, DiskLibCompletionCB cb,
               void *data, uint32 options)
{
   Descriptor *d = link->descriptor;
   Bool hasParent = d->parentCID != DISKLINK_NO_PARENT_CID;
   // This kind of descriptor can be shrunk as a base disk but not as a child.
   if (hasParent && d->kind == DESCRIPTOR_BIGCOW) {
      Complete(cb, data, DISKLIB_MAKE_ERROR(DISKLIBERR_CANTSHRINK));
      return DISKLIBERR_ASYNC;
   }
   if (LinkIsReadOnly(link) || LinkIsNoIO(link)) {
      Complete(cb, data, DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY));
      return DISKLIBERR_ASYNC;
   }
   // Without sectors there are no extents to report to a token, so the callback is called
   // directly.
   if (link->capacity == 0) {
      Complete(cb, data, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   ShrinkState *s = (ShrinkState *)Util_SafeCalloc(1, sizeof *s);
   s->cb = cb;
   s->data = data;
   if (pf != NULL) {
      // The progress total is the work estimated by the extents, whereas the token below counts
      // the full capacity. The two need not agree.
      uint64 total = 0;
      DiskLinkEstimateWork(1, link, &total);
      s->progress = DiskLibProgressNew(pf, pd, total);
   }
   DiskLinkIOToken *token = CompletionToken(link->capacity * 512, ShrinkDone, s);
   // Extents are told whether a parent lies below.
   WalkWithToken(link, token, [&](DiskExtent *ext) {
      return ext->ops->shrink != NULL
                ? ext->ops->shrink(ext, token, s->progress, hasParent, options)
                : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   });
   return DISKLIBERR_ASYNC;
}

// Seals the link's existing data key again for the given ring. The data is not rewritten, as the
// key that encrypts it does not change.
DiskLibError
DiskLinkRekey(DiskLink *link, void *unused, DiskLibEncryptionList *list, KeySafeUserRing *ring)
{
   if (LinkIsReadOnly(link)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY);
   }
   Descriptor *d = link->descriptor;
   if (d->encryptionKeysText == NULL && d->keySafe == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTENCRYPTED);
   }
   // The data key itself is needed to seal it again, so the link must have been opened with its
   // key unlocked.
   if (link->keyRecord == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDKEY);
   }
   // A caller may pass its own list, which then also gains this link's key and remains the
   // caller's to free. Otherwise a temporary list is used.
   bool ownList = list == NULL;
   if (ownList) {
      list = DiskLibAllocEncryptionList();
   }
   DiskLibAddEncryptionKey(list, d->keyID, link->keyRecord);
   char *text = NULL;
   size_t length = 0;
   DiskLibError err = DiskLibSealEncryptionKeys(ring, list, &text, &length);
   if (ownList) {
      DiskLibFreeEncryptionList(list);
   }
   // Nothing in the descriptor has changed yet, so after a failed sealing the link keeps its old,
   // working keys.
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   /* The old sealed key list goes; the data keys themselves stay the same. */
   char *old = d->encryptionKeysText;
   // The descriptor gets a copy from the ordinary heap, which free() can release later; the sealed
   // text itself has to go back through Crypto_Free with its length.
   d->encryptionKeysText = Util_SafeStrdup(text);
   Crypto_Free(text, length);
   if (old != NULL) {
      Util_Zero(old, strlen(old));
      free(old);
   }
   // From now on the keys are held as text, so the parsed form of the old ones is dropped.
   KeySafe_Destroy(d->keySafe);
   d->keySafe = NULL;
   d->dirty = TRUE;
   return DescriptorWrite(d, link->extents);
}

DiskLibError
DiskLinkReencryptDescriptor(DiskLink *link, KeySafeUserRing *ring)
{
   Descriptor *d = link->descriptor;
   /*
    * Text embedded in a sparse extent and text standing beside its extents (the split
    * types, and every child link converted on its own over its parent) are both sealed
    * the same way; a sealed descriptor goes back to text where it was.
    */
   bool standalone = d->embeddedOffset == 0;
   // The other descriptor kinds have no text that could be sealed.
   if (d->kind != DESCRIPTOR_TEXT && d->kind != DESCRIPTOR_ENCRYPTED) {
      Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: can only reencrypt normal and "
          "encrypted descriptors\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTNORMAL);
   }
   // A ring means that the descriptor is sealed under a fresh key; NULL means that it goes back to
   // plain text. In both cases this concerns the descriptor alone and not the data in the extents.
   if (ring != NULL) {
      const CryptoCipher *cipher = NULL;
      CryptoError cerr = CryptoCipher_FromString(
         diskLibMiscOptions.dataCipher != NULL ? diskLibMiscOptions.dataCipher : "AES-128",
         &cipher);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: CryptoCipher_FromString failed\n");
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
      }
      CryptoKey *key = NULL;
      cerr = CryptoKey_Generate(cipher, &key);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: CryptoCipher_Generate failed\n");
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
      }
      KeySafe *safe = NULL;
      KeySafeError kerr = KeySafe_Seal(ring, &key, &safe, NULL, NULL);
      // The safe now carries the key, so the local copy is dropped at once, whether or not sealing
      // worked.
      CryptoKey_Free(key);
      if (kerr != KEYSAFE_SUCCESS) {
         Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: KeySafe_Seal failed\n");
         return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
      }
      // The old safe is replaced only after all steps that can fail have succeeded, so an error
      // leaves the descriptor as it was.
      KeySafe_Destroy(d->sealingKeySafe);
      d->sealingKeySafe = safe;
      d->kind = DESCRIPTOR_ENCRYPTED;
   } else {
      KeySafe_Destroy(d->sealingKeySafe);
      d->sealingKeySafe = NULL;
      d->kind = DESCRIPTOR_TEXT;
      if (standalone) {
         /* The sealed file's length is no bound on the text that replaces it. */
         d->embeddedSize = 0;
      }
   }
   d->dirty = TRUE;
   return DescriptorWrite(d, link->extents);
}

Bool
DiskLinkEstimateWork(uint32 mode, DiskLink *link, uint64 *bytes)
{
   // In mode 0 a link that cannot be written gives FALSE and leaves *bytes unset, so callers must
   // look at the result first.
   if (mode == 0 && (LinkIsReadOnly(link) || LinkIsNoIO(link))) {
      return FALSE;
   }
   uint64 sum = 0;
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
      uint64 v = 0;
      if (e->extent->ops->usedSectors != NULL) {
         e->extent->ops->usedSectors(mode, e->extent, &v);
      }
      sum += v;
   }
   *bytes = sum;
   return TRUE;
}

// Returns a list with one node per extent, in list order, or a NULL list if no extent had a
// result. The caller frees the list with DiskLinkFreeCheckResults.
DiskLibError
DiskLinkCheck(DiskLink *link, uint32 options, DiskLinkCheckResult **out)
{
   DiskLinkCheckResult *head = NULL, **tail = &head;
   bool any = false;
   *out = NULL;
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
      DiskExtent *ext = e->extent;
      void *result = NULL;
      if (ext->ops->check != NULL) {
         DiskLibError err = ext->ops->check(ext, options, &result);
         if (DiskLib_IsFailure(err)) {
            // Called through the table because the function is defined further down. It frees the
            // results gathered so far.
            linkInterface.freeCheckResults(head);
            return err;
         }
      }
      // Extents without a result get a node as well. DiskLinkRepair pairs nodes with extents by
      // position, so a missing node would shift all later ones.
      DiskLinkCheckResult *r = (DiskLinkCheckResult *)Util_SafeCalloc(1, sizeof *r);
      // Keeping the operations in the node lets the list be freed without the link.
      r->ops = ext->ops;
      r->result = result;
      // An extent type that has no repairable test is not marked as unrepairable.
      r->unrepairable = result != NULL && ext->ops->repairable != NULL &&
                        !ext->ops->repairable(result);
      any = any || result != NULL;
      *tail = r;
      tail = &r->next;
   }
   if (!any) {
      linkInterface.freeCheckResults(head);
      return DISKLIBERR_SUCCESS;
   }
   *out = head;
   return DISKLIBERR_SUCCESS;
}

// The list must come from DiskLinkCheck on this link with its extents unchanged, since the two
// lists are walked in step. The first failing repair ends the walk, and earlier repairs stay in
// place.
DiskLibError
DiskLinkRepair(DiskLink *link, DiskLinkCheckResult *list)
{
   if (LinkIsReadOnly(link)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY);
   }
   DiskLinkCheckResult *r = list;
   for (DiskLinkExtentEntry *e = link->extents; e != NULL && r != NULL;
        e = e->next, r = r->next) {
      if (r->result != NULL && e->extent->ops->repair != NULL) {
         DiskLibError err = e->extent->ops->repair(e->extent, r->result);
         if (DiskLib_IsFailure(err)) {
            return err;
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
DiskLinkFreeCheckResults(DiskLinkCheckResult *list)
{
   while (list != NULL) {
      DiskLinkCheckResult *next = list->next;
      if (list->result != NULL && list->ops->freeCheckResult != NULL) {
         list->ops->freeCheckResult(list->result);
      }
      free(list);
      list = next;
   }
}

// Syncs all extents in rounds until a full round reports no more work, and returns whether there
// was any. It ends only if each extent's sync comes to report FALSE.
Bool
DiskLinkDrainIO(DiskLink *link)
{
   Bool ever = FALSE;
   Bool progress;
   do {
      progress = FALSE;
      for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
         if (e->extent->ops->sync != NULL && e->extent->ops->sync(e->extent)) {
            progress = TRUE;
         }
      }
      ever = ever || progress;
   } while (progress);
   return ever;
}

// Stops at the first extent that refuses; the ones before it stay in the new mode.
DiskLibError
DiskLinkSetIOMode(DiskLink *link, uint32 mode)
{
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
      if (e->extent->ops->ioMode != NULL) {
         DiskLibError err = e->extent->ops->ioMode(e->extent, mode);
         if (DiskLib_IsFailure(err)) {
            return err;
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
DiskLinkPoll(DiskLink *link)
{
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
      if (e->extent->ops->periodicFlush != NULL) {
         e->extent->ops->periodicFlush(e->extent);
      }
   }
}

DiskLibError
DiskLinkProcessChunks(DiskLink *link, uint64 chunkSize, DiskLibProgress *progress,
                      BitVector *chunks)
{
   if (LinkIsReadOnly(link) || LinkIsNoIO(link)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
      // A missing operation is an error here, unlike in the fragmentation or polling walks: an
      // extent left out would keep chunks that the caller believes invalidated.
      DiskLibError err = e->extent->ops->invalidate != NULL
                            ? e->extent->ops->invalidate(e->extent, chunkSize, progress, chunks)
                            : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// The extents share one bitmap and their counts are added up. *bytes is set on success alone,
// while the bitmap may already have been changed when an error is returned.
DiskLibError
DiskLinkGetAllocatedChunks(DiskLink *link, uint64 chunkSize, BitVector *chunks, uint64 *bytes)
{
   uint64 sum = 0;
   for (DiskLinkExtentEntry *e = link->extents; e != NULL; e = e->next) {
      uint64 count = 0;
      DiskLibError err = e->extent->ops->allocationMap != NULL
                            ? e->extent->ops->allocationMap(e->extent, chunkSize, chunks, &count)
                            : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
      sum += count;
   }
   *bytes = sum;
   return DISKLIBERR_SUCCESS;
}

/* ---- generation files ---- */

DiskLibError
DiskLinkGenRecordChunks(DiskLink *link, uint32 mode, DiskLinkGenChunkList *list)
{
   if (link->genFile == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_GENFILE);
   }
   return GenFile_RecordChunks(link->genFile, mode, list);
}

// Compares the generation file of the other link with this link's. Without sync a difference is an
// error; with sync the differing chunks are invalidated in the other link and its generation file
// is brought up to date.
DiskLibError
DiskLinkGenCompare(DiskLink *link, DiskLink *other, DiskLibProgress *progress, Bool sync)
{
   if (link->genFile == NULL || other->genFile == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_GENFILE);
   }
   // The flag works both ways: it carries the caller's wish into the comparison and brings back
   // whether the files differ.
   Bool differ = sync;
   uint64 chunkSize = 0;
   DiskLinkGenChunkList *list = NULL;
   DiskLibError err = GenFile_Compare(other->genFile, link->genFile, &differ, &chunkSize, &list);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (differ && list != NULL && chunkSize != 0) {
      if (!sync) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVCHILDGEN);
      } else {
         // Rounded up so that a partial chunk at the end gets a bit: 1500 sectors in chunks of 128
         // give (1500 + 127) / 128 = 12 bits.
         uint32 bits = (uint32)((other->capacity + chunkSize - 1) / chunkSize);
         BitVector *bv = BitVector_Alloc(bits);
         ASSERT_MEM_ALLOC(bv);
         for (uint32 i = 0; i < list->count; i++) {
            // Chunks beyond the end of the other disk have no bit and are passed over.
            if (list->chunks[i].chunk < bits) {
               BitVector_Set(bv, list->chunks[i].chunk);
            }
         }
         err = DiskLinkProcessChunks(other, chunkSize, progress, bv);
         BitVector_Free(bv);
         // The new generations are recorded only after the chunks have been invalidated. If that
         // step fails, the files still differ and a later comparison finds the same chunks again.
         if (DiskLib_IsSuccess(err)) {
            err = GenFile_RecordChunks(other->genFile, 0, list);
         }
      }
   }
   GenFile_FreeChunks(list);
   return err;
}

void
DiskLinkGenFlush(DiskLink *link)
{
   if (link->genFile != NULL) {
      GenFile_Flush(link->genFile);
   }
}

DiskLibError
DiskLinkGenGetChunks(DiskLink *link, DiskLinkGenChunkList **out)
{
   if (link->genFile == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_GENFILE);
   }
   return GenFile_GetChunks(link->genFile, out);
}

DiskLibError
DiskLinkGenSetIds(DiskLink *link, uint32 ownId, uint32 parentId)
{
   if (link->genFile == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_GENFILE);
   }
   return GenFile_SetIds(link->genFile, ownId, parentId);
}

DiskLibError
DiskLinkGenAttachFile(const char *fileName, uint32 flags, KeySafeUserRing *ring)
{
   /* Creating generation files belongs to the generation-file code. */
   return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

DiskLibError
DiskLinkGenUnsupported(void)
{
   return DISKLIB_MAKE_ERROR(DISKLIBERR_UNSUPPORTEDFEATURE);
}

// Sets or, with NULL, removes the change tracking file. The link keeps the path as given, while
// the descriptor stores the file name without its directory. The path must not be the link's own
// stored string, which is freed first.
DiskLibError
DiskLinkSetChangeTrackPath(DiskLink *link, const char *path)
{
   Descriptor *d = link->descriptor;
   free(link->changeTrackPath);
   link->changeTrackPath = path != NULL ? Util_SafeStrdup(path) : NULL;
   if (path != NULL) {
      char *base = NULL;
      File_GetPathName(path, NULL, &base);
      // If the descriptor already has this name, it is not marked as changed. Otherwise it takes
      // over the string, and base is cleared so that the free below does nothing.
      if (d->changeTrackPath == NULL || strcmp(d->changeTrackPath, base) != 0) {
         free(d->changeTrackPath);
         d->changeTrackPath = base;
         base = NULL;
         // A descriptor that names a change tracking file needs at least version 3. Removing the
         // file takes version 3 back to 2; higher versions are left alone in both directions.
         if (d->version <= 2) {
            d->version = 3;
         }
         d->dirty = TRUE;
      }
      free(base);
   } else {
      free(d->changeTrackPath);
      d->changeTrackPath = NULL;
      if (d->version == 3) {
         d->version = 2;
      }
      d->dirty = TRUE;
   }
   return DescriptorWrite(d, link->extents);
}

} // namespace

extern "C" {

// The entries are matched to the slots of DiskLinkInterface by position, so their order must
// follow that declaration. A new slot has to be added here and in the block-list table below.
const DiskLinkInterface linkInterface = {
   "link",
   DiskLinkOpen, DiskLinkClose, DiskLinkReturnIO, DiskLinkRWv, DiskLinkExtentIO,
   DiskLinkValidateCustomExtents, DiskLinkSpaceForCreate, DiskLinkCreate, DiskLinkAddExtents,
   DiskLinkLogName, DiskLinkCanAttach, DiskLinkGetInfo, DiskLinkSetInfo, DiskLinkFreeInfo,
   DiskLinkDBGet, DiskLinkDBSet, DiskLinkGetFragmentation, DiskLinkDefragment, DiskLinkShrink,
   DiskLinkRekey, DiskLinkReencryptDescriptor, DiskLinkEstimateWork, DiskLinkDBGetNames,
   DiskLinkCheck, DiskLinkRepair, DiskLinkFreeCheckResults, DiskLinkDrainIO, DiskLinkSetIOMode,
   DiskLinkPoll, DiskLinkProcessChunks, DiskLinkGetAllocatedChunks, DiskLinkGenCompare,
   DiskLinkGenRecordChunks, DiskLinkGenFlush, DiskLinkGenGetChunks, DiskLinkGenSetIds,
   DiskLinkGenAttachFile, DiskLinkGenUnsupported, DiskLinkSetChangeTrackPath,
};

// Block-list disks share the code for opening, I/O, information and maintenance, but have their
// own database functions. The slots for creation, chunk processing, generation files and change
// tracking are NULL, so a caller has to test them before use.
const DiskLinkInterface blklstLinkInterface = {
   "link",
   DiskLinkOpen, DiskLinkClose, DiskLinkReturnIO, DiskLinkRWv, DiskLinkExtentIO,
   NULL, NULL, NULL, NULL,
   DiskLinkLogName, DiskLinkCanAttach, DiskLinkGetInfo, DiskLinkSetInfo, DiskLinkFreeInfo,
   DiskLinkBlklstDBGet, DiskLinkBlklstDBSet, DiskLinkGetFragmentation, DiskLinkDefragment,
   DiskLinkShrink, DiskLinkRekey, DiskLinkReencryptDescriptor, DiskLinkEstimateWork,
   DiskLinkBlklstDBGetNames, DiskLinkCheck, DiskLinkRepair, DiskLinkFreeCheckResults,
   DiskLinkDrainIO, DiskLinkSetIOMode, DiskLinkPoll,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};

} // extern "C"
