/*
 * Disk chains: links from the top down to the base, opened by following parent hints,
 * with reads routed down to the first link that holds the data.
 */
#define ZV_SOURCE_FILE "lib/disklib/chain"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bitVector.h"
#include "chain.h"
#include "diskCrypt.h"
#include "diskLibPending.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

// Manages a disk built from stacked links. Each DiskChainNode lives in its link's caller area and
// points to the parent below and the child above. ChainOpen builds the stack from parent hints;
// transfers enter at the top through DiskChainRWv, and DiskChainContinueIO takes a piece with the
// disposition found in one link and serves it there, passes it down or answers with zeros.
// Transfer results travel through tokens. genNode and genNode2 mark the links with generation
// data, genNode being the lower when both are set. The remaining operations address the top link
// or walk a run of links downwards.
const SectorType READCACHE_CHUNK = 128;

// Valid because ChainOpen has each link opened with a caller area of sizeof(DiskChainNode).
inline DiskChainNode *
NodeOf(DiskLink *link)
{
   return (DiskChainNode *)link->callerArea;
}

// Returns NULL only for a chain without links.
DiskChainNode *
BottomNode(DiskChain *chain)
{
   DiskChainNode *n = chain->top;
   while (n != NULL && n->parent != NULL) {
      n = n->parent;
   }
   return n;
}

void
CloseLinks(DiskChainNode *top)
{
   while (top != NULL) {
      // The node is part of its link's memory, so the parent pointer has to be read before the
      // link is closed. A NULL top is fine and closes nothing.
      DiskChainNode *parent = top->parent;
      top->link->ops->close(top->link);
      top = parent;
   }
}

DiskLibError DiskChainGetInfo(DiskChain *chain, DiskChainInfo **out);
void DiskChainFreeInfo(DiskChainInfo *info);
DiskLibError DiskChainGenCompare(DiskChain *chain, DiskChain *other, uint32 unused, Bool sync);

/* ---- open, close ---- */

DiskLibError
ChainOpen(const char *fileName, uint32 flags, size_t callerAreaSize, KeySafeUserRing *ring,
          DiskChain **out)
{
   // Opens links from the top down, one per round, until a link has no parent hint or following
   // parents is not wanted. Links opened so far hang below top, so any break with an error leaves
   // them for CloseLinks at the end.
   char *logName = DiskLibLogName(fileName);
   DiskLibEncryptionList *list = DiskLibAllocEncryptionList();
   DiskChainNode *top = NULL, *child = NULL;
   DiskChainNode *genNode = NULL, *genNode2 = NULL;
   std::string current = fileName;
   std::string failedName;
   DiskLibError err = DISKLIBERR_SUCCESS;
   bool isTop = true;

   for (;;) {
      DiskLink *link = NULL;
      Bool hasGen = FALSE;
      // Parents are opened read-only unless DISKLIB_OPEN_PARENT_RW is given; only the top link
      // gets the caller's flags unchanged.
      uint32 linkFlags = isTop || (flags & DISKLIB_OPEN_PARENT_RW)
                            ? flags : flags | DISKLIB_OPEN_RDONLY;
      // The read cache is the top link, so no parent may be opened as one.
      if (!isTop) {
         linkFlags &= ~(uint32)DISKLIB_OPEN_READCACHE;
      }
      err = linkInterface.open(current.c_str(), linkFlags, sizeof(DiskChainNode), ring, &list,
                               &link, &hasGen);
      if (DiskLib_IsFailure(err)) {
         if (!isTop) {
            failedName = current;
            uint32 c = DISKLIB_ERROR_CLASS(err);
            // A missing key and a shortage of file handles keep their own error class, so the
            // caller can tell them apart. Other parent failures become DISKLIBERR_OPENPARENT, with
            // the cause in the log.
            if (c != DISKLIBERR_NEEDKEY && c != DISKLIBERR_TOOMANYOPENFILES) {
               Log("DISKLIB-CHAIN :\"%s\": Failed to open parent \"%s\": %s.\n", logName,
                   current.c_str(), DiskLib_Err2String(err));
               err = DISKLIB_MAKE_ERROR(DISKLIBERR_OPENPARENT);
            }
         }
         break;
      }
      DiskChainNode *node = NodeOf(link);
      node->link = link;
      node->parent = NULL;
      node->child = child;
      if (child == NULL) {
         top = node;
      } else {
         // The node is hooked in before canAttach is asked, so a refused parent is still reached
         // and closed by CloseLinks.
         child->parent = node;
         if (!link->ops->canAttach(link, child->link)) {
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_CID_MISMATCH);
            break;
         }
      }
      // A chain holds at most two links with generation data. The first one found becomes genNode;
      // a second, lower one must compare well with it, then takes over genNode while the upper
      // moves to genNode2. A third is refused.
      if (hasGen) {
         if (genNode == NULL) {
            genNode = node;
         } else if (genNode2 == NULL) {
            err = link->ops->genCompare(link, genNode->link, NULL, TRUE);
            if (DiskLib_IsFailure(err)) {
               break;
            }
            genNode2 = genNode;
            genNode = node;
         } else {
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVGENATTACH);
            break;
         }
      }
      child = node;
      isTop = false;
      if (!(flags & DISKLIB_OPEN_FOLLOW_PARENT)) {
         break;
      }
      DiskLinkInfo *info = NULL;
      err = link->ops->getInfo(link, &info);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-CHAIN : ChainOpen: failed to get info: %s(%d)\n", DiskLib_Err2String(err),
             (int)err);
         break;
      }
      // The hint is copied because freeInfo releases the string on the next line.
      std::string hint = info->parentFileNameHint != NULL ? info->parentFileNameHint : "";
      link->ops->freeInfo(info);
      if (hint.empty()) {
         break;
      }
      char *full = File_FullPath(current.c_str());
      if (full == NULL) {
         Log("DISKLIB-CHAIN : ChainOpen: Failed to get full path for '%s'.\n", current.c_str());
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         break;
      }
      std::string fullPath = full;
      free(full);
      std::string parent;
      if (hint.compare(0, 7, "http://") == 0) {
         // Without I/O a remote parent is not opened. The chain ends here with err still success,
         // and complete is later worked out from this link's parent CID.
         if (flags & DISKLIB_OPEN_NOIO) {
            break;
         }
         parent = hint;
      } else if (hint[0] == '/') {
         parent = hint;
      } else {
         // A relative hint is taken from the directory of the disk that names it, not the working
         // directory: "base.vmdk" found in "/vm/a.vmdk" leads to "/vm/base.vmdk".
         char *dir = NULL;
         File_GetPathName(fullPath.c_str(), &dir, NULL);
         parent = std::string(dir) + "/" + hint;
         free(dir);
      }
      // Without this test a disk naming itself would be opened again in every round.
      if (parent == fullPath) {
         Log("DISKLIB-CHAIN : Disk '%s' points to itself as parent\n", fullPath.c_str());
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
         break;
      }
      current = parent;
   }

   if (DiskLib_IsSuccess(err)) {
      // Rounds the structure size up to a multiple of 16, for example 100 to 112, so the caller
      // area behind it in the same allocation is aligned for any ordinary type.
      size_t size = (sizeof(DiskChain) + 15) & ~(size_t)15;
      DiskChain *chain = (DiskChain *)Util_SafeCalloc(1, size + callerAreaSize);
      chain->header = 0;
      chain->allocSize = (uint32)(size + callerAreaSize);
      chain->ops = &chainInterface;
      chain->callerArea = callerAreaSize != 0 ? (char *)chain + size : NULL;
      // A caller area with room for a pointer begins with a back pointer to its chain.
      if (chain->callerArea != NULL && callerAreaSize >= sizeof(void *)) {
         *(DiskChain **)chain->callerArea = chain;
      }
      chain->top = top;
      chain->genNode = genNode;
      chain->genNode2 = genNode2;
      DiskChainInfo *info = NULL;
      err = DiskChainGetInfo(chain, &info);
      if (DiskLib_IsSuccess(err)) {
         chain->capacity = info->linkInfo[0]->capacity;
         // A chain is complete when its lowest opened link declares that it has no parent. A chain
         // opened without following parents is therefore complete only for a base disk.
         chain->complete =
            info->linkInfo[info->numLinks - 1]->parentCID == DISKLINK_NO_PARENT_CID;
         chain->readCacheNode = (flags & DISKLIB_OPEN_READCACHE) ? top : NULL;
         DiskChainFreeInfo(info);
         DiskLibFreeEncryptionList(list);
         free(logName);
         *out = chain;
         return DISKLIBERR_SUCCESS;
      }
      // Only the chain structure is freed here; the links are still held by top and are closed
      // below.
      free(chain);
   }
   // Names the parent that could not be opened if there was one, otherwise the disk the caller
   // asked for.
   Log("DISKLIB-CHAIN : \"%s\" : failed to open (%s).\n",
       failedName.empty() ? logName : failedName.c_str(), DiskLib_Err2String(err));
   CloseLinks(top);
   DiskLibFreeEncryptionList(list);
   free(logName);
   return err;
}

// Closes every link even after a failure and returns the last error seen. A chain whose top is
// NULL, as DiskChainAttach leaves its parent, just loses its structure.
DiskLibError
DiskChainClose(DiskChain *chain)
{
   if (chain->combineState != NULL && chain->ops->combineAbort != NULL) {
      Log("DISKLIB-CHAIN : closing handle while combine in progress. aborting combine.\n");
      // Has to come before the links are closed, since a combine in progress works on this chain.
      chain->ops->combineAbort(chain);
   }
   DiskLibError last = DISKLIBERR_SUCCESS;
   DiskChainNode *n = chain->top;
   while (n != NULL) {
      DiskChainNode *parent = n->parent;
      DiskLibError err = n->link->ops->close(n->link);
      if (DiskLib_IsFailure(err)) {
         last = err;
      }
      n = parent;
   }
   free(chain);
   return last;
}

/* ---- I/O ---- */

DiskLibError
DiskChainRWv(DiskChain *chain, IOVector *iov, DiskLinkIOToken *token, uint32 flags)
{
   DiskLink *top = chain->top->link;
   // All requests start at the top link, which has the newest data; lower links are reached only
   // when DiskChainContinueIO passes a read on.
   return top->ops->rwv(top, chain, iov, token, NULL, flags | DISKLINK_REQ_UPDATE_CID);
}

// A vector without a buffer counts as zeros; otherwise the whole data is examined.
bool
IsZeroData(const IOVector *iov)
{
   return IOV_IsNoData(iov) || IOV_IsZero(iov);
}

/*
 * A zero write that must hide what a parent holds goes to the extent in slices, each
 * pointed at the library's shared zero buffer, one slice after the other. The entry array
 * of a slice has a fixed small size, so the memory a zero write takes (here and in every
 * split or copy of its vector below) does not grow with the size of the write.
 */
constexpr uint32 kZeroSliceEntries = 16;
constexpr SectorType kZeroSliceSectors =
   (SectorType)kZeroSliceEntries * (DISKLIB_ZERO_BUFFER_SIZE / 512);

// State of one large zero write. Token, vector and entries are embedded, so only one slice may be
// in flight at a time. The caller's token is completed once, for the full callerBytes, after the
// last slice or the first failure.
struct ZeroWrite {
   DiskChain *chain;
   DiskLink *link;
   DiskExtent *extent;
   DiskLinkIOToken *caller;
   uint64 callerBytes;
   uint32 flags;
   SectorType next;             /* first disk sector not yet issued */
   SectorType end;
   uint64 bytesLeft;
   DiskLibError status;
   bool issuing;                /* inside ZeroWriteIssue: completions only mark the slice */
   bool sliceDone;
   DiskLinkIOToken token;       /* the slice in flight */
   IOVector iov;
   struct iovec entries[kZeroSliceEntries];
};

void ZeroWriteIssue(ZeroWrite *z);

void
ZeroSliceDone(void *data, DiskLibError err)
{
   ZeroWrite *z = (ZeroWrite *)data;
   if (DiskLib_IsFailure(err)) {
      z->status = err;
   }
   z->sliceDone = true;
   // A completion that arrives inside the extentIO call only leaves its mark, and the loop in
   // ZeroWriteIssue goes on. Continuing from here in that case would nest one call deeper for each
   // slice. After the call z may have been freed.
   if (!z->issuing) {
      ZeroWriteIssue(z);
   }
}

/* Issues slices until one stays outstanding (its completion goes on) or all are done. */
void
ZeroWriteIssue(ZeroWrite *z)
{
   z->issuing = true;
   while (z->next < z->end && z->bytesLeft > 0 && DiskLib_IsSuccess(z->status)) {
      SectorType n = MIN(z->end - z->next, kZeroSliceSectors);
      uint64 bytes = MIN(z->bytesLeft, (uint64)n * 512);
      IOVector *v = &z->iov;
      memset(v, 0, sizeof *v);
      v->read = FALSE;
      v->startSector = z->next;
      v->numSectors = n;
      v->numBytes = bytes;
      v->entries = z->entries;
      // Rounds up to whole zero buffers. With a buffer of B bytes, a slice of 2.5 B needs 3
      // entries.
      v->numEntries = (uint32)((bytes + DISKLIB_ZERO_BUFFER_SIZE - 1) / DISKLIB_ZERO_BUFFER_SIZE);
      for (uint32 i = 0; i < v->numEntries; i++) {
         z->entries[i].iov_base = diskLibZeroBufferPtr;
         z->entries[i].iov_len = DISKLIB_ZERO_BUFFER_SIZE;
      }
      // The first entry takes the odd part so that the lengths add up to bytes: for 2.5 B it is B
      // / 2, and for exactly 2 B it is a full B. The -1 and +1 prevent a length of 0 in the second
      // case.
      z->entries[0].iov_len = (size_t)((bytes - 1) % DISKLIB_ZERO_BUFFER_SIZE) + 1;
      z->next += n;
      z->bytesLeft -= bytes;
      memset(&z->token, 0, sizeof z->token);
      z->token.bytesRemaining = bytes;
      z->token.callback = ZeroSliceDone;
      z->token.callbackData = z;
      // Must be cleared before the I/O starts, as the completion may set it before extentIO
      // returns.
      z->sliceDone = false;
      DiskLibError r = z->link->ops->extentIO(z->link, z->chain, z->extent, v, &z->token,
                                              z->flags);
      // If the slice has completed already, the loop simply issues the next one. Otherwise either
      // the extent refused it, or it is outstanding and ZeroSliceDone will resume.
      if (!z->sliceDone) {
         if (r != DISKLIBERR_ASYNC && DiskLib_IsFailure(r)) {
            /* Refused without taking the slice: nothing of it will complete later. */
            z->status = r;
            break;
         }
         z->issuing = false;
         return;
      }
   }
   // What the final completion needs is copied out first, so z is gone before the caller's
   // callback runs.
   DiskLinkIOToken *caller = z->caller;
   uint64 bytes = z->callerBytes;
   DiskLibError status = z->status;
   free(z);
   DiskLinkIODone(caller, bytes, status);
}

// Takes the range and byte count from iov but keeps no pointer to it, so the caller may free iov
// on return. The write may have finished by then; the outcome reaches token alone, and the return
// value is always DISKLIBERR_ASYNC.
DiskLibError
ZeroWriteStart(DiskChain *chain, DiskLink *link, DiskExtent *e, const IOVector *iov,
               DiskLinkIOToken *token, uint32 flags)
{
   ZeroWrite *z = (ZeroWrite *)Util_SafeCalloc(1, sizeof *z);
   z->chain = chain;
   z->link = link;
   z->extent = e;
   z->caller = token;
   z->callerBytes = iov->numBytes;
   z->flags = flags;
   z->next = iov->startSector;
   z->end = iov->startSector + iov->numSectors;
   z->bytesLeft = iov->numBytes;
   z->status = DISKLIBERR_SUCCESS;
   ZeroWriteIssue(z);
   return DISKLIBERR_ASYNC;
}

// Lives from FillReadCache through two steps that reuse token: the widened read from the lower
// link, then the write of the same buffer into the cache link. It is released when the write
// completes or when the read fails.
struct ReadCacheFill {
   DiskChain *chain;
   DiskLinkIOToken *callerToken;
   uint64 callerBytes;
   IOVector *callerIov;          /* a copy of the caller's piece (entries only) */
   SectorType callerOffset;      /* sectors into the widened range */
   IOVector *wide;
   void *buffer;
   DiskLinkIOToken token;
};

void
ReadCacheWriteDone(void *data, DiskLibError err)
{
   ReadCacheFill *f = (ReadCacheFill *)data;
   // A failed cache write is only logged, because the caller's read has already been answered with
   // good data.
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-CHAIN : Failed to write to the read-cache link: %s (%d)\n",
          DiskLib_Err2String(err), (int)err);
   }
   IOV_Free(f->wide);
   IOV_Free(f->callerIov);
   free(f->buffer);
   free(f);
}

void
ReadCacheReadDone(void *data, DiskLibError err)
{
   ReadCacheFill *f = (ReadCacheFill *)data;
   if (DiskLib_IsFailure(err)) {
      // The widened read failed, so the caller gets the error for its own byte count, and nothing
      // is written to the cache.
      DiskLinkIODone(f->callerToken, f->callerBytes, err);
      IOV_Free(f->wide);
      IOV_Free(f->callerIov);
      free(f->buffer);
      free(f);
      return;
   }
   // Picks the caller's part out of the wider buffer. The caller is answered before the cache
   // write starts and does not wait for it.
   IOV_CopyBufToEntries((char *)f->buffer + f->callerOffset * 512, (size_t)f->callerBytes,
                        f->callerIov->entries, f->callerIov->numEntries);
   DiskLinkIODone(f->callerToken, f->callerBytes, DISKLIBERR_SUCCESS);

   f->wide->read = FALSE;
   f->wide->startSector = f->wide->startSector; /* link-relative already */
   f->token = DiskLinkIOToken{};
   f->token.bytesRemaining = f->wide->numBytes;
   f->token.callback = ReadCacheWriteDone;
   f->token.callbackData = f;
   DiskLink *rc = f->chain->readCacheNode->link;
   // Copying parent data up does not change the disk's contents, so the write carries
   // DISKLINK_REQ_NEVER_GEN and is not recorded as a change. The CID update flag is left out too.
   rc->ops->rwv(rc, f->chain, f->wide, &f->token, NULL, DISKLINK_REQ_NEVER_GEN);
}

/* A read a lower link serves, widened to whole chunks so the read cache can keep it. */
DiskLibError
FillReadCache(DiskChain *chain, DiskLink *link, DiskExtent *e, IOVector *iov,
              DiskLinkIOToken *token, uint32 flags)
{
   DiskLinkExtentEntry *entry = (DiskLinkExtentEntry *)e->linkArea;
   // Rounds the range outwards to multiples of 128 sectors. A read of 10 sectors at 200 becomes
   // 128 to 256, and callerOffset is then 72.
   SectorType start = iov->startSector / READCACHE_CHUNK * READCACHE_CHUNK;
   SectorType end = (iov->startSector + iov->numSectors + READCACHE_CHUNK - 1) /
                    READCACHE_CHUNK * READCACHE_CHUNK;
   /* Stay inside the extent that serves the piece. */
   start = MAX(start, entry->firstSector);
   end = MIN(end, entry->firstSector + entry->length);
   uint64 bytes = (end - start) * 512;
   void *buf = NULL;
   if (posix_memalign(&buf, 4096, (size_t)bytes) != 0 || buf == NULL) {
      Panic("MEM_ALLOC %s:%d\n", "lib/public/memaligned", 78);
   }
   ReadCacheFill *f = (ReadCacheFill *)Util_SafeCalloc(1, sizeof *f);
   f->chain = chain;
   f->callerToken = token;
   f->callerBytes = iov->numBytes;
   // The caller's vector is freed as soon as this function returns, so the later copy into its
   // buffers needs a duplicate of the entries.
   f->callerIov = IOV_Duplicate(iov);
   f->callerOffset = iov->startSector - start;
   f->buffer = buf;
   f->wide = IOV_Allocate(1);
   f->wide->read = TRUE;
   f->wide->startSector = start;
   f->wide->numSectors = end - start;
   f->wide->numBytes = bytes;
   f->wide->entries[0].iov_base = buf;
   f->wide->entries[0].iov_len = (size_t)bytes;
   f->token.bytesRemaining = bytes;
   f->token.callback = ReadCacheReadDone;
   f->token.callbackData = f;

   /* The extent I/O rebases the start sector; hand it a copy so the fill keeps its own. */
   IOVector *read = IOV_Duplicate(f->wide);
   DiskLibError r = link->ops->extentIO(link, chain, e, read, &f->token, flags);
   IOV_Free(read);
   return r;
}

// Carries out one piece after a link has reported where its data stands. It takes ownership of iov
// and frees it on every path; whatever must live longer, like the read-cache fill, makes its own
// copy. The first decision is a copy hook, then data held in this link, then a read that must look
// elsewhere, then a write to a place this link does not hold yet.
DiskLibError
DiskChainContinueIO(DiskChain *chain, DiskLink *link, DiskExtent *e, IOVector *iov,
                    DiskLinkIOToken *token, uint32 disposition, void *hook, uint32 flags)
{
   DiskLibError r;
   DiskChainNode *node = NodeOf(link);

   if (hook != NULL) {
      DiskChainCopyHook *h = (DiskChainCopyHook *)hook;
      // A hook replaces the normal handling completely and receives the disposition to judge for
      // itself.
      r = h->fn(chain, link, e, iov, token, disposition, h);
      IOV_Free(iov);
      return r;
   }
   if (disposition == DISKLINK_DISPOSITION_HERE) {
      if (iov->read && chain->readCacheNode != NULL && chain->readCacheNode != node &&
          !(flags & DISKLINK_REQ_NO_READCACHE)) {
         // Filling makes sense only if the cache link lies above the link that serves the read, so
         // the walk goes upwards through child.
         bool above = false;
         for (DiskChainNode *n = node->child; n != NULL && !above; n = n->child) {
            above = n == chain->readCacheNode;
         }
         if (above) {
            r = FillReadCache(chain, link, e, iov, token, flags);
            IOV_Free(iov);
            return r;
         }
      }
      // Writes to a link with generation data are marked for recording unless the request forbids
      // it.
      if (!iov->read && (node == chain->genNode || node == chain->genNode2) &&
          !(flags & DISKLINK_REQ_NEVER_GEN)) {
         flags |= DISKLINK_REQ_RECORD_GEN;
      }
      if (!iov->read && IOV_IsNoData(iov)) {
         /* A write without a buffer stands for zeros: the extent gets them as data. */
         r = ZeroWriteStart(chain, link, e, iov, token, flags);
         IOV_Free(iov);
         return r;
      }
      r = link->ops->extentIO(link, chain, e, iov, token, flags);
      IOV_Free(iov);
      return r;
   }
   if (iov->read) {
      // Not present means a parent may hold the data, so the read restarts one link down. A zero
      // disposition ends the search even if a parent exists.
      if (node->parent != NULL && disposition == DISKLINK_DISPOSITION_NOT_PRESENT) {
         DiskLink *parent = node->parent->link;
         r = parent->ops->rwv(parent, chain, iov, token, NULL,
                              flags | DISKLINK_REQ_UPDATE_CID);
      } else {
         // Nothing below can supply data, so the piece reads as zeros and completes at once. A
         // vector without a buffer has nothing to fill.
         if (!IOV_IsNoData(iov)) {
            IOV_Zero(iov);
         }
         DiskLinkIODone(token, iov->numBytes, DISKLIBERR_SUCCESS);
         r = DISKLIBERR_ASYNC;
      }
      IOV_Free(iov);
      return r;
   }
   bool zero = IsZeroData(iov);
   if (zero) {
      // Zeros need no space where the range already reads as zeros: no parent could show through,
      // or the link marks it as zero. The write completes without touching the extent and without
      // a generation record.
      if (node->parent == NULL || disposition == DISKLINK_DISPOSITION_ZERO) {
         DiskLinkIODone(token, iov->numBytes, DISKLIBERR_SUCCESS);
         IOV_Free(iov);
         return DISKLIBERR_ASYNC;
      }
   }
   if ((node == chain->genNode || node == chain->genNode2) && !(flags & DISKLINK_REQ_NEVER_GEN)) {
      flags |= DISKLINK_REQ_RECORD_GEN;
   }
   // A parent may hold data here, so the zeros must really be stored in this link to hide it.
   if (zero) {
      r = ZeroWriteStart(chain, link, e, iov, token, flags);
      IOV_Free(iov);
      return r;
   }
   // Ordinary data for a place not yet held by this link; the extent makes room for it as part of
   // the write.
   r = link->ops->extentIO(link, chain, e, iov, token, flags);
   IOV_Free(iov);
   return r;
}

/* ---- creation (link slots 5-8) ---- */

DiskLibError
DiskChainValidateCustomExtents(void *params)
{
   return linkInterface.validateCustomExtents != NULL
             ? linkInterface.validateCustomExtents(params)
             : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

DiskLibError
DiskChainSpaceForCreate(void *params, DiskLibSpaceList **list, Bool *fits)
{
   return linkInterface.spaceForCreate != NULL
             ? linkInterface.spaceForCreate(params, list, fits)
             : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

DiskLibError
DiskChainCreateLink(void *params, DiskLibProgressFunc pf, void *pd)
{
   return linkInterface.create != NULL ? linkInterface.create(params, pf, pd)
                                       : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

// Extents are added to the top link only; its parents stay as they are.
DiskLibError
DiskChainAddExtents(DiskChain *chain, void *descs, uint32 count, DiskLibCreateType type,
                    Bool replace, DiskLibProgressFunc pf, void *pd)
{
   DiskLink *top = chain->top->link;
   return top->ops->addExtents != NULL
             ? top->ops->addExtents(top, descs, count, type, replace, pf, pd)
             : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

/* ---- attach ---- */

DiskLibError
DiskChainAttach(DiskChain *parent, DiskChain *child)
{
   DiskChainNode *bottom = BottomNode(child);
   DiskLink *ptop = parent->top->link;
   if (!ptop->ops->canAttach(ptop, bottom->link)) {
      Log("DISKLIB-CHAIN : failed to attach %s\n", "");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_CID_MISMATCH);
   }
   // Keeps the order used by ChainOpen: with data on both sides the child's link moves to genNode2
   // and the parent's lower one becomes genNode. If only the parent has some, both of its pointers
   // are taken over.
   if (parent->genNode != NULL) {
      if (child->genNode != NULL) {
         DiskLibError err = DiskChainGenCompare(parent, child, 0, TRUE);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-CHAIN : failed to attach %s\n", "");
            return err;
         }
         child->genNode2 = child->genNode;
         child->genNode = parent->genNode;
      } else {
         child->genNode = parent->genNode;
         child->genNode2 = parent->genNode2;
      }
   }
   bottom->parent = parent->top;
   parent->top->child = bottom;
   // The child now ends where the parent ended, so completeness is inherited from it.
   child->complete = parent->complete;
   if (child->readCacheNode == NULL) {
      child->readCacheNode = parent->readCacheNode;
   }
   // Detaches the links first, so that closing parent frees the structure and not the links just
   // handed to child.
   parent->top = NULL;
   DiskChainClose(parent);
   return DISKLIBERR_SUCCESS;
}

/* ---- information and database ---- */

DiskLibError
DiskChainGenUnsupported(DiskChain *chain)
{
   DiskLink *top = chain->top->link;
   return top->ops->genUnsupported != NULL ? top->ops->genUnsupported()
                                           : DISKLIB_MAKE_ERROR(DISKLIBERR_UNSUPPORTEDFEATURE);
}

// Collects one record per link, top first, so linkInfo[0] describes the top and the last entry the
// lowest link. The caller releases the result with DiskChainFreeInfo.
DiskLibError
DiskChainGetInfo(DiskChain *chain, DiskChainInfo **out)
{
   uint32 n = DiskChainCountLinks(chain);
   DiskChainInfo *info = (DiskChainInfo *)Util_SafeCalloc(1, sizeof *info);
   info->linkInfo = (DiskLinkInfo **)Util_SafeCalloc(MAX(n, 1u), sizeof *info->linkInfo);
   uint32 i = 0;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->parent, i++) {
      DiskLibError err = node->link->ops->getInfo(node->link, &info->linkInfo[i]);
      if (DiskLib_IsFailure(err)) {
         // Limits the cleanup to the records filled so far.
         info->numLinks = i;
         DiskChainFreeInfo(info);
         return err;
      }
   }
   info->numLinks = n;
   info->complete = chain->complete;
   *out = info;
   return DISKLIBERR_SUCCESS;
}

// Writes records back to the links in the order DiskChainGetInfo produced them, stopping at the
// shorter of list and chain.
DiskLibError
DiskChainSetInfo(DiskChain *chain, DiskChainInfo *info)
{
   uint32 i = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (DiskChainNode *node = chain->top; node != NULL && i < info->numLinks;
        node = node->parent, i++) {
      DiskLinkInfo *li = info->linkInfo[i];
      // A link whose descriptor is reached over http is not written, and neither are the links
      // below it.
      if (li->descriptorFileName != NULL && strncmp(li->descriptorFileName, "http://", 7) == 0) {
         break;
      }
      err = node->link->ops->setInfo(node->link, li);
      if (DiskLib_IsFailure(err)) {
         break;
      }
   }
   if (info->numLinks > 0) {
      chain->capacity = info->linkInfo[0]->capacity;
      chain->complete = info->linkInfo[info->numLinks - 1]->parentCID == DISKLINK_NO_PARENT_CID;
   }
   return err;
}

void
DiskChainFreeInfo(DiskChainInfo *info)
{
   if (info == NULL) {
      return;
   }
   for (uint32 i = 0; i < info->numLinks; i++) {
      linkInterface.freeInfo(info->linkInfo[i]);
   }
   free(info->linkInfo);
   free(info);
}

// The first link from the top that has a value wins, so an upper link overrides its parents. When
// none has it, the lowest link's result is returned with *value NULL.
DiskLibError
DiskChainDBGet(DiskChain *chain, const char *name, char **value, Bool partialFlag)
{
   DiskLibError err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   *value = NULL;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->parent) {
      err = node->link->ops->dbGet(node->link, name, value);
      if (DiskLib_IsSuccess(err) && *value != NULL) {
         return err;
      }
   }
   // Links missing from an incomplete chain might hold the key, so a miss is reported as a partial
   // chain if the caller asked for that. "deletable" is exempt.
   if (!chain->complete && partialFlag && strcmp(name, "deletable") != 0) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_PARTIALCHAIN);
   }
   return err;
}

// Writes to the top link only, which is enough because DiskChainDBGet looks there first.
DiskLibError
DiskChainDBSet(DiskChain *chain, const char *name, const char *value, Bool partialFlag)
{
   if (!chain->complete && partialFlag && strcmp(name, "deletable") != 0) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_PARTIALCHAIN);
   }
   DiskLink *top = chain->top->link;
   return top->ops->dbSet(top, name, value);
}

// Joins the names of all links into one NULL-terminated array. A key present in two links appears
// twice. The strings move into the result, and only each link's array is freed.
char **
DiskChainDBGetNames(DiskChain *chain)
{
   std::vector<char *> all;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->parent) {
      char **names = node->link->ops->dbGetNames(node->link);
      if (names == NULL) {
         continue;
      }
      for (char **p = names; *p != NULL; p++) {
         all.push_back(*p);
      }
      free(names);
   }
   // The extra element supplies the terminating NULL, so a chain without names yields an empty
   // list and not NULL.
   char **out = (char **)Util_SafeCalloc(all.size() + 1, sizeof *out);
   if (!all.empty()) {
      memcpy(out, all.data(), all.size() * sizeof *out);
   }
   return out;
}

/* ---- maintenance ---- */

DiskLibError
DiskChainGetFragmentation(DiskChain *chain, uint32 *percent)
{
   /* 64-bit sums: fragmented * 100 overflows 32 bits on large disks. */
   uint64 fragmented = 0, allocated = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->parent) {
      uint32 f = 0, a = 0;
      err = node->link->ops->getFragmentation(node->link, &f, &a);
      if (DiskLib_IsFailure(err)) {
         break;
      }
      fragmented += f;
      allocated += a;
   }
   *percent = allocated == 0 ? 0 : (uint32)(fragmented * 100 / allocated);
   return err;
}

// Carries a defragmentation from link to link. It owns progress and is freed together with it in
// DefragStep after the last link or the first error.
struct DefragState {
   DiskChainNode *node;
   DiskLibProgress *progress;
   DiskLibCompletionCB cb;
   void *data;
};

void
DefragStep(void *data, DiskLibError err)
{
   DefragState *s = (DefragState *)data;
   // Each completion starts the next link down, so links are handled one at a time, top first. s
   // must not be touched after the call, as it may already have been freed.
   if (DiskLib_IsSuccess(err) && s->node->parent != NULL) {
      s->node = s->node->parent;
      s->node->link->ops->defragment(s->node->link, s->progress, DefragStep, s);
      return;
   }
   if (s->cb != NULL) {
      s->cb(s->data, err);
   }
   free(s->progress);
   free(s);
}

DiskLibError
DiskChainDefragment(DiskChain *chain, DiskLibProgressFunc pf, void *pd,
                    DiskLibCompletionCB cb, void *data)
{
   uint64 sum = 0;
   bool any = false;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->parent) {
      uint64 v = 0;
      // The estimates are added up first, so that one progress meter spans all links. If no link
      // gives an estimate, the callback gets DISKLIBERR_RDONLY and no work starts.
      if (node->link->ops->estimateWork(0, node->link, &v)) {
         any = true;
         sum += v;
      }
   }
   if (!any) {
      if (cb != NULL) {
         cb(data, DISKLIB_MAKE_ERROR(DISKLIBERR_RDONLY));
      }
      return DISKLIBERR_ASYNC;
   }
   DefragState *s = (DefragState *)Util_SafeCalloc(1, sizeof *s);
   s->node = chain->top;
   s->progress = pf != NULL ? DiskLibProgressNew(pf, pd, sum) : NULL;
   s->cb = cb;
   s->data = data;
   // DefragStep may run and free s before this call returns, so nothing may use s afterwards.
   s->node->link->ops->defragment(s->node->link, s->progress, DefragStep, s);
   return DISKLIBERR_ASYNC;
}

DiskLibError
DiskChainShrink(DiskChain *chain, DiskLibProgressFunc pf, void *pd, DiskLibCompletionCB cb,
                void *data, uint32 options)
{
   DiskLink *top = chain->top->link;
   return top->ops->shrink(top, pf, pd, cb, data, options);
}

// With a list the request goes straight to the top link. Without one the keys of all links below
// are gathered first, which needs a complete chain: keys of absent links would be left out of the
// new safe.
DiskLibError
DiskChainRekey(DiskChain *chain, DiskLibEncryptionList *list, KeySafeUserRing *ring)
{
   DiskLink *top = chain->top->link;
   if (list != NULL) {
      return top->ops->rekey(top, chain, list, ring);
   }
   if (!chain->complete) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_PARTIALCHAIN);
   }
   /* The top link's new key safe carries the data keys of every link below it too. */
   DiskLibEncryptionList *keys = DiskLibAllocEncryptionList();
   for (DiskChainNode *node = chain->top->parent; node != NULL; node = node->parent) {
      DiskLinkInfo *info = NULL;
      DiskLibError err = node->link->ops->getInfo(node->link, &info);
      if (DiskLib_IsFailure(err)) {
         DiskLibFreeEncryptionList(keys);
         return err;
      }
      // An encrypted link whose key record is absent would leave its data key out, so the rekey
      // stops before the top link is changed. The test is made before info is released.
      bool missing = info->diskEncrypted && info->keyRecord == NULL;
      if (info->keyRecord != NULL) {
         DiskLibAddEncryptionKey(keys, info->keyID, info->keyRecord);
      }
      node->link->ops->freeInfo(info);
      if (missing) {
         DiskLibFreeEncryptionList(keys);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_NOIO);
      }
   }
   DiskLibError err = top->ops->rekey(top, chain, keys, ring);
   DiskLibFreeEncryptionList(keys);
   return err;
}

// Works from the top down and stops at the first failure; links above that one have already been
// re-encrypted by then.
DiskLibError
DiskChainReencryptDescriptor(DiskChain *chain, KeySafeUserRing *ring)
{
   for (DiskChainNode *node = chain->top; node != NULL; node = node->parent) {
      DiskLibError err = node->link->ops->reencryptDescriptor(node->link, ring);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-CHAIN :DiskChainReencryptDescriptor: link ReencryptDescriptor failed\n");
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

void DiskChainFreeCheckResults(DiskChainCheckElement *list);

// Builds a list with one element per link, even for a link without results, because
// DiskChainRepair pairs elements and links by position. If no link reports anything, *out stays
// NULL and the call succeeds.
DiskLibError
DiskChainCheck(DiskChain *chain, uint32 options, DiskChainCheckElement **out)
{
   DiskChainCheckElement *head = NULL, **tail = &head;
   bool any = false;
   *out = NULL;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->parent) {
      DiskChainCheckElement *el = (DiskChainCheckElement *)Util_SafeCalloc(1, sizeof *el);
      *tail = el;
      tail = &el->next;
      DiskLibError err = node->link->ops->check(node->link, options, &el->results);
      if (DiskLib_IsFailure(err)) {
         DiskChainFreeCheckResults(head);
         return err;
      }
      any = any || el->results != NULL;
   }
   if (!any) {
      DiskChainFreeCheckResults(head);
      return DISKLIBERR_SUCCESS;
   }
   *out = head;
   return DISKLIBERR_SUCCESS;
}

// Expects a list from DiskChainCheck for the same chain with its links unchanged since; a
// different order would hand one link the results of another.
DiskLibError
DiskChainRepair(DiskChain *chain, DiskChainCheckElement *list)
{
   DiskChainCheckElement *el = list;
   for (DiskChainNode *node = chain->top; node != NULL && el != NULL;
        node = node->parent, el = el->next) {
      if (el->results != NULL) {
         DiskLibError err = node->link->ops->repair(node->link, el->results);
         if (DiskLib_IsFailure(err)) {
            return err;
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
DiskChainFreeCheckResults(DiskChainCheckElement *list)
{
   while (list != NULL) {
      DiskChainCheckElement *next = list->next;
      linkInterface.freeCheckResults(list->results);
      free(list);
      list = next;
   }
}

// Repeats full passes until one finds no progress anywhere. A single pass is not enough, since a
// completion in one link can start I/O in another, as when a finished read from a parent begins a
// write to the read cache.
DiskLibError
DiskChainDrainIO(DiskChain *chain)
{
   chain->busy = TRUE;
   Bool progress;
   do {
      progress = FALSE;
      for (DiskChainNode *node = chain->top; node != NULL; node = node->parent) {
         if (node->link->ops->drainIO(node->link)) {
            progress = TRUE;
         }
      }
   } while (progress);
   chain->busy = FALSE;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskChainSetIOMode(DiskChain *chain, uint32 mode)
{
   for (DiskChainNode *node = chain->top; node != NULL; node = node->parent) {
      DiskLibError err = node->link->ops->setIOMode(node->link, mode);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
DiskChainPoll(DiskChain *chain)
{
   for (DiskChainNode *node = chain->top; node != NULL; node = node->parent) {
      node->link->ops->poll(node->link);
   }
   // Deferred combine work runs after all links have been polled.
   DiskChainCombineRunDeferred(chain);
}

// Gives the top link a new content ID by reading its whole record, changing cid and writing it
// back. Parents keep theirs.
DiskLibError
UpdateContentID(DiskChain *chain)
{
   DiskLink *top = chain->top->link;
   DiskLinkInfo *info = NULL;
   DiskLibError err = top->ops->getInfo(top, &info);
   if (DiskLib_IsSuccess(err)) {
      uint32 old = info->cid;
      info->cid = DiskLibNewContentID();
      err = top->ops->setInfo(top, info);
      if (DiskLib_IsSuccess(err)) {
         Log("DISKLIB-CHAIN : UpdateContentID: old = %#x, new = %#x\n", old, info->cid);
      }
      top->ops->freeInfo(info);
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-CHAIN : UpdateContentID: failed: %s(%d)\n", DiskLib_Err2String(err),
          (int)err);
   }
   return err;
}

DiskLibError
DiskChainProcessChunks(DiskChain *chain, uint32 first, uint32 count, uint64 chunkSize,
                       DiskLibProgressFunc pf, void *pd, BitVector *chunks)
{
   DiskLibProgress *progress = NULL;
   if (pf != NULL) {
      uint64 set = 0;
      uint32 idx = 0, run = 0, start = 0;
      // Counts the set chunks run by run; start moves past each run so that the next search cannot
      // find it again.
      while (BitVector_NextExtent(chunks, start, TRUE, &idx, &run)) {
         set += run;
         start = idx + run;
      }
      /* Meters count sectors: the extents advance them by the bytes they drop. Every link
       * of the range drops the set chunks it holds, so each gets a share of the total. */
      uint32 all = DiskChainCountLinks(chain);
      // Counts only links that exist in the range: in a chain of 4, first 2 and count 5 give 2
      // links. With 3 set chunks of size 128 the total is then 3 * 128 * 2 = 768.
      uint32 links = first < all ? MIN(count, all - first) : 0;
      progress = DiskLibProgressNew(pf, pd, set * chunkSize * MAX(links, 1u));
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   DiskChainNode *node = DiskChainNodeAt(chain, first);
   for (uint32 i = 0; i < count && node != NULL && DiskLib_IsSuccess(err);
        i++, node = node->parent) {
      DiskLink *l = node->link;
      err = l->ops->processChunks != NULL ? l->ops->processChunks(l, chunkSize, progress, chunks)
                                          : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   free(progress);
   return err;
}

// All links of the range work on the same bit vector, while *bytes is the largest single figure
// and not the sum. On failure *bytes is not written, though chunks may already have been changed
// by earlier links.
DiskLibError
DiskChainGetAllocatedChunks(DiskChain *chain, uint32 first, uint32 count, uint64 chunkSize,
                            BitVector *chunks, uint64 *bytes)
{
   uint64 largest = 0;
   DiskChainNode *node = DiskChainNodeAt(chain, first);
   for (uint32 i = 0; i < count && node != NULL; i++, node = node->parent) {
      DiskLink *l = node->link;
      uint64 v = 0;
      DiskLibError err = l->ops->getAllocatedChunks != NULL
                            ? l->ops->getAllocatedChunks(l, chunkSize, chunks, &v)
                            : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
      largest = MAX(largest, v);
   }
   *bytes = largest;
   return DISKLIBERR_SUCCESS;
}

/* ---- generation files ---- */

DiskLibError
DiskChainGenCompare(DiskChain *chain, DiskChain *other, uint32 unused, Bool sync)
{
   if (chain->genNode2 != NULL || other->genNode2 != NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVGENATTACH);
   }
   if (chain->genNode == NULL || other->genNode == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLink *l = chain->genNode->link;
   return l->ops->genCompare != NULL ? l->ops->genCompare(l, other->genNode->link, NULL, sync)
                                     : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

// Records into genNode, which is the lower link when the chain has two.
DiskLibError
DiskChainGenRecordChunks(DiskChain *chain, DiskLinkGenChunkList *list)
{
   if (chain->genNode == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLink *l = chain->genNode->link;
   return l->ops->genRecordChunks != NULL ? l->ops->genRecordChunks(l, 1, list)
                                          : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

void
DiskChainGenFlush(DiskChain *chain)
{
   for (DiskChainNode *n : {chain->genNode, chain->genNode2}) {
      if (n != NULL && n->link->ops->genFlush != NULL) {
         n->link->ops->genFlush(n->link);
      }
   }
}

void DiskChainGenFreeChunks(DiskChainGenChunks *c);

// Returns one chunk list per generation link, the upper one first. With a single such link
// lists[0] belongs to genNode and count is 1.
DiskLibError
DiskChainGenGetChunks(DiskChain *chain, DiskChainGenChunks **out)
{
   if (chain->genNode == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskChainGenChunks *c = (DiskChainGenChunks *)Util_SafeCalloc(1, sizeof *c);
   DiskChainNode *order[2] = {chain->genNode2 != NULL ? chain->genNode2 : chain->genNode,
                              chain->genNode2 != NULL ? chain->genNode : NULL};
   for (DiskChainNode *n : order) {
      if (n == NULL) {
         continue;
      }
      DiskLink *l = n->link;
      DiskLibError err = l->ops->genGetChunks != NULL
                            ? l->ops->genGetChunks(l, &c->lists[c->count])
                            : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      if (DiskLib_IsFailure(err)) {
         DiskChainGenFreeChunks(c);
         return err;
      }
      // Raised only after the list has been fetched, so cleanup after a failure frees exactly the
      // lists that were filled.
      c->count++;
   }
   *out = c;
   return DISKLIBERR_SUCCESS;
}

void
DiskChainGenFreeChunks(DiskChainGenChunks *c)
{
   if (c == NULL) {
      return;
   }
   for (uint16 i = 0; i < c->count; i++) {
      GenFile_FreeChunks(c->lists[i]);
   }
   free(c);
}

// index counts links from the top, starting at 0; one beyond the lowest link is refused with
// DISKLIBERR_INVAL.
DiskLibError
DiskChainGenSetIds(DiskChain *chain, uint32 index, uint32 ownId, uint32 parentId)
{
   DiskChainNode *n = DiskChainNodeAt(chain, index);
   if (n == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLink *l = n->link;
   return l->ops->genSetIds != NULL ? l->ops->genSetIds(l, ownId, parentId)
                                    : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

DiskLibError
DiskChainSetChangeTrackPath(DiskChain *chain, uint32 index, const char *path)
{
   DiskChainNode *n = DiskChainNodeAt(chain, index);
   if (n == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLink *l = n->link;
   return l->ops->setChangeTrackPath != NULL ? l->ops->setChangeTrackPath(l, path)
                                             : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
}

} // namespace

extern "C" {

// The initializer is positional, so the order must match the slots of DiskChainInterface.
// ChainOpen stores this table in each chain it creates.
const DiskChainInterface chainInterface = {
   "chain",
   ChainOpen, DiskChainClose, DiskChainRWv, DiskChainContinueIO,
   DiskChainValidateCustomExtents, DiskChainSpaceForCreate, DiskChainCreateLink,
   DiskChainAddExtents, DiskChainAttach,
   ChainCombine, DiskChainCombineStep, DiskChainCombineAbort, DiskChainCopy,
   DiskChainGenUnsupported, DiskChainGetInfo, DiskChainSetInfo, DiskChainFreeInfo,
   DiskChainDBGet, DiskChainDBSet, DiskChainGetFragmentation, DiskChainDefragment,
   DiskChainShrink, DiskChainRekey, DiskChainReencryptDescriptor, DiskChainDBGetNames,
   DiskChainCheck, DiskChainRepair, DiskChainFreeCheckResults, DiskChainDrainIO,
   DiskChainSetIOMode, DiskChainPoll, UpdateContentID, DiskChainProcessChunks,
   DiskChainGetAllocatedChunks, DiskChainGenCompare, DiskChainGenRecordChunks, DiskChainGenFlush,
   DiskChainGenGetChunks, DiskChainGenFreeChunks, DiskChainGenSetIds,
   DiskChainSetChangeTrackPath,
};

// Walks the chain on every call; no count is stored that attaching a parent would have to correct.
uint32
DiskChainCountLinks(const DiskChain *chain)
{
   uint32 n = 0;
   for (DiskChainNode *node = chain->top; node != NULL; node = node->parent) {
      n++;
   }
   return n;
}

// Index 0 is the top link. An index past the lowest link gives NULL, which callers must handle.
DiskChainNode *
DiskChainNodeAt(DiskChain *chain, uint32 index)
{
   DiskChainNode *n = chain->top;
   while (n != NULL && index-- > 0) {
      n = n->parent;
   }
   return n;
}

} // extern "C"
