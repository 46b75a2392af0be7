/*
 * Combining a range of links of a chain into one of them, and copying the data of one
 * open chain into another. Both walk the source with a virtual read vector that carries
 * a copy hook: the links hand every piece back with its disposition, and the hook decides
 * per piece whether it is read and written, skipped, or sent further down.
 */
#define ZV_SOURCE_FILE "lib/disklib/chainCombine"

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "chain.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

enum {
   HOOK_COMBINE = 0,
   HOOK_READCACHE = 1,
   HOOK_COPY = 2,
};

struct CombineHook {
   DiskChainCopyHook head;
   DiskChainNode *dest;
   DiskChainNode *bottom;          /* the deepest node of the range */
   DiskLibProgress *meter;
   Bool fillReadCache;
   Bool skipAbsent;
   Bool downward;
};

struct ReadCacheHook {
   DiskChainCopyHook head;
   Bool skipAbsent;
};

struct CopyHook {
   DiskChainCopyHook head;
   DiskChain *dstChain;
   DiskLink *dstTop;
   DiskLibProgress *meter;
   Bool fullChain;
};

struct CombineState {
   DiskChainNode *source;
   uint64 issued;
   DiskLibProgress *meter;
   DiskLibCompletionCB cb;
   void *cbData;
   DiskLibCompletionCB stepCB;
   void *stepData;
   uint32 newCID;
   CombineHook *hook;
   uint64 stepSize;
   DiskLinkIOToken token;
   uint32 deferred;
   Bool inFlight;                  /* the step's token has not completed yet */
   Bool draining;                  /* an abort is draining the chain's I/O */
   Bool stepOutstanding;
   Bool downward;
   Bool stopped;
   bool *finished;                 /* set when the combine finishes (the issuing loop's) */
};

inline DiskChainNode *
NodeOf(DiskLink *link)
{
   return (DiskChainNode *)link->callerArea;
}

inline CombineState *
StateOf(DiskChain *chain)
{
   return (CombineState *)chain->combineState;
}

/* A virtual vector: a sector range without a data buffer. */
IOVector *
VirtualVector(Bool read, SectorType start, SectorType count)
{
   IOVector *v = IOV_Allocate(1);
   v->read = read;
   v->startSector = start;
   v->numSectors = count;
   v->numBytes = count * 512;
   v->numEntries = 1;
   v->entries[0].iov_base = IOV_NODATA_BASE;
   v->entries[0].iov_len = 0;
   return v;
}

IOVector *
BufferVector(Bool read, SectorType start, SectorType count, void *buf)
{
   IOVector *v = IOV_Allocate(1);
   v->read = read;
   v->startSector = start;
   v->numSectors = count;
   v->numBytes = count * 512;
   v->numEntries = 1;
   v->entries[0].iov_base = buf;
   v->entries[0].iov_len = (size_t)(count * 512);
   return v;
}

void *
AlignedBuffer(uint64 bytes)
{
   void *buf = NULL;
   if (posix_memalign(&buf, 4096, (size_t)MAX(bytes, (uint64)512)) != 0 || buf == NULL) {
      Panic("MEM_ALLOC %s:%d\n", "lib/public/memaligned", 78);
   }
   return buf;
}

/* A piece that needs no data moved: it counts as done. */
DiskLibError
Skip(DiskLibProgress *meter, IOVector *iov, DiskLinkIOToken *token)
{
   DiskLib_ProgressUpdate(meter, iov->numBytes);
   DiskLibError status = DISKLIBERR_SUCCESS;
   if (meter != NULL && meter->cancelled) {
      status = DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED);
   }
   DiskLinkIODone(token, iov->numBytes, status);
   return DISKLIBERR_ASYNC;
}

/* A piece that the link does not hold goes on to the parent, still carrying the hook. */
DiskLibError
ContinueDown(DiskChain *chain, DiskLink *link, IOVector *iov, DiskLinkIOToken *token,
             DiskChainCopyHook *hook)
{
   DiskChainNode *node = NodeOf(link);
   if (node->parent == NULL) {
      DiskLinkIODone(token, iov->numBytes, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   DiskLink *parent = node->parent->link;
   return parent->ops->rwv(parent, chain, iov, token, hook, DISKLINK_REQ_UPDATE_CID);
}

/* ---- combine pieces ---- */

/*
 * One handed-back piece of a combine on its way from the link that holds it into the
 * destination. A piece can span a whole flat extent, so it moves in slices of at most the
 * combine step, one after the other: the buffers stay small whatever the extent's size.
 */
struct CombineRun {
   DiskChain *chain;
   CombineHook *hook;              /* a combine's piece, or */
   CopyHook *copy;                 /* a copy's piece */
   DiskLibProgress *meter;
   uint64 sliceSectors;
   DiskLink *link;
   DiskExtent *extent;
   DiskChainNode *served;          /* the node that holds the data */
   uint32 disposition;
   DiskLinkIOToken *pieceToken;
   SectorType next;
   SectorType end;
   Bool inLoop;                    /* the slice loop is issuing */
   Bool outstanding;               /* the current slice has not completed */
};

struct CombineSlice {
   CombineRun *run;
   uint64 bytes;
   void *buffer;
   IOVector *data;                 /* the buffer over the slice's sectors */
   DiskLinkIOToken readToken;
   DiskLinkIOToken writeToken;
};

void RunSlices(CombineRun *run);

/* A run over the piece iov that node's extent e holds; the caller names its hook. */
CombineRun *
NewRun(DiskChain *chain, DiskLink *link, DiskExtent *e, DiskChainNode *node,
       uint32 disposition, DiskLinkIOToken *token, const IOVector *iov)
{
   CombineRun *run = (CombineRun *)Util_SafeCalloc(1, sizeof *run);
   run->chain = chain;
   run->link = link;
   run->extent = e;
   run->served = node;
   run->disposition = disposition;
   run->pieceToken = token;
   run->next = iov->startSector;
   run->end = iov->startSector + iov->numSectors;
   return run;
}

void
SliceDone(CombineSlice *c, DiskLibError err)
{
   CombineRun *run = c->run;
   uint64 bytes = c->bytes;
   IOV_Free(c->data);
   free(c->buffer);
   free(c);
   bool more = run->next < run->end;
   /* The last slice's credit may finish the whole combine: touch only the run after it. */
   DiskLinkIODone(run->pieceToken, bytes, err);
   run->outstanding = FALSE;
   if (run->inLoop) {
      return;
   }
   if (more) {
      RunSlices(run);
   } else {
      free(run);
   }
}

void
CombineSliceWritten(void *data, DiskLibError err)
{
   CombineSlice *c = (CombineSlice *)data;
   DiskLibProgress *meter = c->run->meter;
   DiskLib_ProgressUpdate(meter, c->bytes);
   if (meter != NULL && meter->cancelled && DiskLib_IsSuccess(err)) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED);
   }
   SliceDone(c, err);
}

bool
ReadCacheCovers(DiskChain *chain, DiskChainNode *served)
{
   for (DiskChainNode *n = served; n != NULL; n = n->parent) {
      if (n == chain->readCacheNode) {
         return true;
      }
   }
   return false;
}

DiskLibError
ReadCacheHookFn(DiskChain *chain, DiskLink *link, DiskExtent *e, IOVector *iov,
                DiskLinkIOToken *token, uint32 disposition, DiskChainCopyHook *h)
{
   ReadCacheHook *hook = (ReadCacheHook *)h;
   if (disposition == DISKLINK_DISPOSITION_NOT_PRESENT && hook->skipAbsent) {
      DiskLinkIODone(token, iov->numBytes, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   IOVector *w = IOV_Duplicate(iov);
   DiskLibError r = link->ops->extentIO(link, chain, e, w, token, 0);
   IOV_Free(w);
   return r;
}

void
CombineWrite(CombineSlice *c)
{
   CombineRun *run = c->run;
   DiskChain *chain = run->chain;
   CombineHook *hook = run->hook;
   bool genDest = hook->dest == chain->genNode || hook->dest == chain->genNode2;
   uint32 flags = !hook->downward && genDest ? DISKLINK_REQ_RECORD_GEN : 0;
   bool toCache = hook->fillReadCache && chain->readCacheNode != NULL &&
                  ReadCacheCovers(chain, run->served);
   DiskLink *dest = hook->dest->link;
   c->data->read = FALSE;
   c->writeToken = DiskLinkIOToken{};
   c->writeToken.bytesRemaining = c->bytes * (toCache ? 2 : 1);
   c->writeToken.callback = CombineSliceWritten;
   c->writeToken.callbackData = c;
   /* The slice may be freed by the writes' completions: keep what the calls need. */
   IOVector *data = IOV_Duplicate(c->data);
   DiskLinkIOToken *token = &c->writeToken;
   if (toCache) {
      ReadCacheHook rcHook = {{HOOK_READCACHE, ReadCacheHookFn}, hook->skipAbsent};
      DiskLink *rc = chain->readCacheNode->link;
      /* The hook is consulted only while the call runs. */
      rc->ops->rwv(rc, chain, data, token, &rcHook, 0);
   }
   dest->ops->rwv(dest, chain, data, token, NULL, flags);
   IOV_Free(data);
}

void
CombineSliceRead(void *data, DiskLibError err)
{
   CombineSlice *c = (CombineSlice *)data;
   if (DiskLib_IsFailure(err)) {
      SliceDone(c, err);
      return;
   }
   if (c->run->copy != NULL) {
      /* Through the destination chain, so that its top link takes a new content ID once. */
      c->data->read = FALSE;
      c->writeToken = DiskLinkIOToken{};
      c->writeToken.bytesRemaining = c->bytes;
      c->writeToken.callback = CombineSliceWritten;
      c->writeToken.callbackData = c;
      DiskChain *dst = c->run->copy->dstChain;
      IOVector *data = IOV_Duplicate(c->data);
      dst->ops->rwv(dst, data, &c->writeToken, 0);
      IOV_Free(data);
      return;
   }
   CombineWrite(c);
}

void
RunSlices(CombineRun *run)
{
   for (;;) {
      if (run->next >= run->end) {
         free(run);
         return;
      }
      DiskLibError held = run->pieceToken->status;
      if (DiskLib_IsFailure(held)) {
         /* An earlier slice (or piece) failed: the rest fails with it. */
         uint64 rest = (run->end - run->next) * 512;
         run->next = run->end;
         DiskLinkIOToken *token = run->pieceToken;
         free(run);
         DiskLinkIODone(token, rest, held);
         return;
      }
      SectorType n = MIN(run->sliceSectors, run->end - run->next);
      CombineSlice *c = (CombineSlice *)Util_SafeCalloc(1, sizeof *c);
      c->run = run;
      c->bytes = n * 512;
      c->buffer = AlignedBuffer(c->bytes);
      c->data = BufferVector(TRUE, run->next, n, c->buffer);
      run->next += n;
      run->outstanding = TRUE;
      run->inLoop = TRUE;
      if (run->disposition == DISKLINK_DISPOSITION_ZERO) {
         memset(c->buffer, 0, (size_t)c->bytes);
         CombineWrite(c);
      } else {
         c->readToken.bytesRemaining = c->bytes;
         c->readToken.callback = CombineSliceRead;
         c->readToken.callbackData = c;
         /* The extent I/O rebases the start sector; the slice keeps its own. */
         IOVector *read = IOV_Duplicate(c->data);
         run->link->ops->extentIO(run->link, run->chain, run->extent, read, &c->readToken, 0);
         IOV_Free(read);
      }
      run->inLoop = FALSE;
      if (run->outstanding) {
         return;                    /* the slice's completion carries on */
      }
   }
}

DiskLibError
CombineHookFn(DiskChain *chain, DiskLink *link, DiskExtent *e, IOVector *iov,
              DiskLinkIOToken *token, uint32 disposition, DiskChainCopyHook *h)
{
   CombineHook *hook = (CombineHook *)h;
   DiskChainNode *node = NodeOf(link);

   if (DiskLib_IsFailure(token->status)) {
      DiskLinkIODone(token, iov->numBytes, token->status);
      return DISKLIBERR_ASYNC;
   }
   if (disposition == DISKLINK_DISPOSITION_NOT_PRESENT) {
      if (!hook->downward && node->parent == hook->dest) {
         return Skip(hook->meter, iov, token);
      }
      if (hook->downward && node == hook->bottom) {
         return Skip(hook->meter, iov, token);
      }
      return ContinueDown(chain, link, iov, token, h);
   }
   if (hook->downward && node == hook->dest) {
      return Skip(hook->meter, iov, token);
   }
   if (iov->numSectors == 0) {
      DiskLinkIODone(token, iov->numBytes, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   CombineRun *run = NewRun(chain, link, e, node, disposition, token, iov);
   run->hook = hook;
   run->meter = hook->meter;
   run->sliceSectors = MAX((uint64)diskLibMiscOptions.combineStep, (uint64)1);
   RunSlices(run);
   return DISKLIBERR_ASYNC;
}

/* ---- combine steps ---- */

void
FinishCombine(DiskChain *chain, DiskLibError status)
{
   CombineState *s = StateOf(chain);
   if (s == NULL) {
      return;
   }
   if (DiskLib_IsSuccess(status) && !s->downward) {
      DiskChainNode *dest = s->hook->dest;
      DiskLibError err = DiskChainUpdateLinkCID(dest, 0, s->newCID);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-CHAIN : Combine: Failed to update cid of the destination.\n");
      } else if (dest->child != NULL) {
         err = DiskChainUpdateLinkCID(dest->child, 1, s->newCID);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-CHAIN : Combine: Failed to update parentCID of the destination's "
                "child.\n");
         }
      }
      if (DiskLib_IsSuccess(err) && s->hook->fillReadCache && chain->readCacheNode != NULL) {
         DiskChainNode *rc = chain->readCacheNode;
         err = DiskChainUpdateLinkCID(rc, 0, s->newCID);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-CHAIN : Combine: Failed to update cid of the readCache.\n");
         } else if (rc->child != NULL) {
            err = DiskChainUpdateLinkCID(rc->child, 1, s->newCID);
            if (DiskLib_IsFailure(err)) {
               Log("DISKLIB-CHAIN : Combine: Failed to update parentCID of the readCache's "
                   "child.\n");
            }
         }
      }
      status = err;
   }
   chain->combineState = NULL;
   if (s->finished != NULL) {
      *s->finished = true;
   }
   if (s->cb != NULL) {
      s->cb(s->cbData, status);
   }
   free(s->hook);
   free(s->meter);
   free(s);
}

void
NextChunkDone(void *data, DiskLibError status)
{
   DiskChain *chain = (DiskChain *)data;
   CombineState *s = StateOf(chain);
   if (s == NULL) {
      Log("DISKLIB-CHAIN : NextChunkDone: Combine state has already been torn apart.\n");
      return;
   }
   s->inFlight = FALSE;
   if (s->stopped) {
      /* An abort stopped the combine; it finishes here unless the abort is still waiting. */
      s->stepOutstanding = FALSE;
      if (!s->draining) {
         FinishCombine(chain, DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED));
      }
      return;
   }
   if (DiskLib_IsFailure(status)) {
      Log("DISKLIB-CHAIN : Combine failed due to %s (0x%x). Aborting.\n",
          DiskLib_Err2String(status), status);
      FinishCombine(chain, status);
      return;
   }
   if (s->issued >= chain->capacity) {
      FinishCombine(chain, DISKLIBERR_SUCCESS);
      return;
   }
   if (s->stepOutstanding) {
      s->stepOutstanding = FALSE;
      return;
   }
   if (s->stepCB != NULL) {
      s->stepCB(s->stepData, DISKLIBERR_SUCCESS);
   }
}

} // namespace

extern "C" {

DiskLibError
DiskChainUpdateLinkCID(DiskChainNode *node, uint32 which, uint32 value)
{
   DiskLink *link = node->link;
   DiskLinkInfo *info = NULL;
   DiskLibError err = link->ops->getInfo(link, &info);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (which == 0) {
      info->cid = value;
   } else {
      info->parentCID = value;
   }
   err = link->ops->setInfo(link, info);
   link->ops->freeInfo(info);
   return err;
}

DiskLibError
DiskChainCombineStep(DiskChain *chain)
{
   CombineState *s = StateOf(chain);
   if (s == NULL) {
      Log("DISKLIB-CHAIN : either combine is not set-up for asynchronous mode or hasbeen "
          "completed or aborted or cancelled.\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (chain->busy) {
      s->deferred++;
      return DISKLIBERR_ASYNC;
   }
   if (s->issued >= chain->capacity) {
      Log("DISKLIB-CHAIN : either combine has already been completed or enough workhas been "
          "started to complete the operation.\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibError r = DISKLIBERR_ASYNC;
   for (;;) {
      SectorType n = MIN(s->stepSize, chain->capacity - s->issued);
      IOVector *iov = VirtualVector(TRUE, s->issued, n);
      /*
       * One byte more than the step moves is held back until the request has been handed
       * out: the step completes only after the links' calls have returned, so that its
       * completion (and the owner's callback behind it) may close the disk.
       */
      s->token = DiskLinkIOToken{};
      s->token.bytesRemaining = n * 512 + 1;
      s->token.callback = NextChunkDone;
      s->token.callbackData = chain;
      s->issued += n;
      s->stepOutstanding = TRUE;
      s->inFlight = TRUE;
      DiskLink *top = s->source->link;
      r = top->ops->rwv(top, chain, iov, &s->token, s->hook, DISKLINK_REQ_UPDATE_CID);
      IOV_Free(iov);
      /* The completion may finish the combine and its owner close the disk: then stop. */
      bool finished = false;
      s->finished = &finished;
      DiskLinkIODone(&s->token, 1, DISKLIBERR_SUCCESS);
      if (finished) {
         break;
      }
      s->finished = NULL;
      if (s->stepOutstanding) {
         s->stepOutstanding = FALSE;
         break;
      }
      if (s->issued >= chain->capacity || s->stopped) {
         break;
      }
   }
   return r;
}

DiskLibError
DiskChainCombineAbort(DiskChain *chain)
{
   CombineState *s = StateOf(chain);
   if (s == NULL) {
      Log("DISKLIB-CHAIN : Either combine has already completed or been aborted or is not "
          "cancellable.\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   s->stopped = TRUE;
   s->draining = TRUE;
   chain->ops->drainIO(chain);
   s->draining = FALSE;
   if (s->inFlight) {
      /*
       * The step is still in flight (the abort came from inside it, or its I/O outlived
       * the drain): its pieces use the state, so its completion finishes the combine.
       */
      return DISKLIBERR_SUCCESS;
   }
   FinishCombine(chain, DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED));
   return DISKLIBERR_SUCCESS;
}

void
DiskChainCombineRunDeferred(DiskChain *chain)
{
   while (StateOf(chain) != NULL && StateOf(chain)->deferred > 0 && !chain->busy) {
      StateOf(chain)->deferred--;
      DiskChainCombineStep(chain);
   }
}

DiskLibError
ChainCombine(DiskChain *chain, uint32 linkOffset, uint32 linkCount, uint32 unused,
             DiskLibProgressFunc pf, void *pd, DiskLibCompletionCB cb, void *cbData,
             DiskLibCompletionCB stepCB, void *stepData, Bool async, Bool fillReadCache,
             Bool skipAbsent, Bool downward)
{
   if (chain->combineState != NULL) {
      Log("DISKLIB-CHAIN : combine is already in progress.\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   uint32 numLinks = DiskChainCountLinks(chain);
   if (linkCount == 0 || linkCount > numLinks || linkOffset + linkCount > numLinks ||
       linkOffset >= numLinks) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (chain->busy) {
      Log("DISKLIB-CHAIN : ChainCombine: the chain is draining its I/O.\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskChainNode *top = DiskChainNodeAt(chain, linkOffset);
   DiskChainNode *bottom = DiskChainNodeAt(chain, linkOffset + linkCount - 1);
   DiskChainNode *dest = downward ? top : bottom;
   uint32 newCID = 0;
   if (!downward) {
      DiskLinkInfo *info = NULL;
      DiskLibError err = top->link->ops->getInfo(top->link, &info);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-CHAIN : ChainCombine: Failed to get link info of bottommost link.\n");
         return err;
      }
      newCID = info->cid;
      top->link->ops->freeInfo(info);
   }

   /*
    * Data base entries: the links are walked from the deepest up, so that an upper link's
    * value wins as it does in the chain's own look-ups. A downward destination keeps the
    * entries it has; it only takes those it lacks.
    */
   std::set<std::string> keep;
   if (downward) {
      char **names = dest->link->ops->dbGetNames(dest->link);
      for (char **n = names; n != NULL && *n != NULL; n++) {
         keep.insert(*n);
         free(*n);
      }
      free(names);
   }
   DiskChainNode *from = downward ? bottom : bottom->child;
   DiskChainNode *to = downward ? top : top->child;
   for (DiskChainNode *n = from; n != NULL && n != to; n = n->child) {
      char **names = n->link->ops->dbGetNames(n->link);
      DiskLibError err = DISKLIBERR_SUCCESS;
      for (char **p = names; p != NULL && *p != NULL; p++) {
         if (DiskLib_IsSuccess(err) && keep.count(*p) == 0) {
            char *value = NULL;
            n->link->ops->dbGet(n->link, *p, &value);
            if (value != NULL) {
               err = dest->link->ops->dbSet(dest->link, *p, value);
               if (DiskLib_IsFailure(err)) {
                  Log("DISKLIB-CHAIN : CombineCopyDDB: Failed to set DDB entry: %s (%d).\n",
                      DiskLib_Err2String(err), (int)err);
               }
               free(value);
            }
         }
         free(*p);
      }
      free(names);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
   }

   CombineState *s = (CombineState *)Util_SafeCalloc(1, sizeof *s);
   s->meter = pf != NULL ? DiskLibProgressNew(pf, pd, chain->capacity) : NULL;
   CombineHook *hook = (CombineHook *)Util_SafeCalloc(1, sizeof *hook);
   hook->head.kind = HOOK_COMBINE;
   hook->head.fn = CombineHookFn;
   hook->dest = dest;
   hook->bottom = bottom;
   hook->meter = s->meter;
   hook->fillReadCache = fillReadCache && !downward;
   hook->skipAbsent = skipAbsent;
   hook->downward = downward;
   s->source = top;
   s->cb = cb;
   s->cbData = cbData;
   s->stepCB = stepCB;
   s->stepData = stepData;
   s->newCID = newCID;
   s->hook = hook;
   s->stepSize = async ? MAX((uint64)diskLibMiscOptions.combineStep, (uint64)1)
                       : MAX(chain->capacity, (uint64)1);
   s->downward = downward;
   chain->combineState = s;
   if (chain->capacity == 0) {
      FinishCombine(chain, DISKLIBERR_SUCCESS);
   } else {
      DiskChainCombineStep(chain);
   }
   return DISKLIBERR_SUCCESS;
}

} // extern "C"

/* ---- copying a chain into another ---- */

namespace {

struct CopyRun {
   DiskLinkIOToken token;
   CopyHook *hook;
   DiskLibCompletionCB cb;
   void *cbData;
};

void
CopyDone(void *data, DiskLibError err)
{
   CopyRun *run = (CopyRun *)data;
   DiskLibCompletionCB cb = run->cb;
   void *cbData = run->cbData;
   free(run->hook->meter);
   free(run->hook);
   free(run);
   if (cb != NULL) {
      cb(cbData, err);
   }
}

/*
 * Zeroes a destination piece that its extent stores, from the shared zero buffer, in
 * writes of a bounded number of entries (a flat destination hands back its whole extent).
 */
DiskLibError
WriteZeroPiece(DiskChain *chain, DiskLink *link, DiskExtent *e, IOVector *iov,
               DiskLinkIOToken *token)
{
   const uint64 entryBytes = DISKLIB_ZERO_BUFFER_SIZE;
   const uint32 maxEntries = 16;
   SectorType start = iov->startSector;
   SectorType left = iov->numSectors;
   while (left > 0) {
      SectorType n = MIN(left, (SectorType)(maxEntries * entryBytes / 512));
      uint64 bytes = n * 512;
      uint32 count = (uint32)((bytes + entryBytes - 1) / entryBytes);
      IOVector *w = IOV_Allocate(count);
      w->read = FALSE;
      w->startSector = start;
      w->numSectors = n;
      w->numBytes = bytes;
      w->numEntries = count;
      for (uint32 i = 0; i < count; i++) {
         w->entries[i].iov_base = diskLibZeroBufferPtr;
         w->entries[i].iov_len = (size_t)MIN(entryBytes, bytes - i * entryBytes);
      }
      start += n;
      left -= n;
      link->ops->extentIO(link, chain, e, w, token, 0);
      IOV_Free(w);
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError
CopyHookFn(DiskChain *chain, DiskLink *link, DiskExtent *e, IOVector *iov,
           DiskLinkIOToken *token, uint32 disposition, DiskChainCopyHook *h)
{
   CopyHook *hook = (CopyHook *)h;
   if (DiskLib_IsFailure(token->status)) {
      DiskLinkIODone(token, iov->numBytes, token->status);
      return DISKLIBERR_ASYNC;
   }
   if (chain == hook->dstChain) {
      /*
       * A piece of the zero fill of the destination: what the extent stores is zeroed,
       * what it does not hold already reads as zero on a disk without parent.
       */
      if (disposition == DISKLINK_DISPOSITION_HERE) {
         return WriteZeroPiece(chain, link, e, iov, token);
      }
      DiskLinkIODone(token, iov->numBytes, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   DiskChainNode *node = NodeOf(link);
   if (disposition == DISKLINK_DISPOSITION_HERE) {
      if (iov->numSectors == 0) {
         DiskLinkIODone(token, iov->numBytes, DISKLIBERR_SUCCESS);
         return DISKLIBERR_ASYNC;
      }
      CombineRun *run = NewRun(chain, link, e, node, disposition, token, iov);
      run->copy = hook;
      run->meter = hook->meter;
      run->sliceSectors = MAX((uint64)diskLibMiscOptions.copyChunk, (uint64)1);
      RunSlices(run);
      return DISKLIBERR_ASYNC;
   }
   if (disposition == DISKLINK_DISPOSITION_NOT_PRESENT && node->parent != NULL &&
       hook->fullChain) {
      return ContinueDown(chain, link, iov, token, h);
   }
   DiskChainNode *dstTopNode = NodeOf(hook->dstTop);
   if (dstTopNode->parent == NULL && hook->fullChain && !hook->dstChain->readsZero) {
      DiskLib_ProgressUpdate(hook->meter, iov->numBytes);
      IOVector *z = VirtualVector(FALSE, iov->startSector, iov->numSectors);
      DiskLibError r = hook->dstTop->ops->rwv(hook->dstTop, hook->dstChain, z, token, h,
                                              DISKLINK_REQ_UPDATE_CID);
      IOV_Free(z);
      return r;
   }
   return Skip(hook->meter, iov, token);
}

} // namespace

extern "C" {

DiskLibError
DiskChainCopy(DiskChain *src, DiskChain *dst, DiskLibProgressFunc pf, void *pd,
              DiskLibCompletionCB cb, void *cbData, Bool fullChain)
{
   CopyRun *run = (CopyRun *)Util_SafeCalloc(1, sizeof *run);
   CopyHook *hook = (CopyHook *)Util_SafeCalloc(1, sizeof *hook);
   hook->head.kind = HOOK_COPY;
   hook->head.fn = CopyHookFn;
   hook->dstChain = dst;
   hook->dstTop = dst->top->link;
   hook->meter = pf != NULL ? DiskLibProgressNew(pf, pd, src->capacity) : NULL;
   hook->fullChain = fullChain;
   run->hook = hook;
   run->cb = cb;
   run->cbData = cbData;
   /* As for a combine step: one held-back byte keeps the completion out of the links' calls. */
   run->token.bytesRemaining = src->capacity * 512 + 1;
   run->token.callback = CopyDone;
   run->token.callbackData = run;
   if (src->capacity != 0) {
      IOVector *iov = VirtualVector(TRUE, 0, src->capacity);
      DiskLink *top = src->top->link;
      top->ops->rwv(top, src, iov, &run->token, hook, DISKLINK_REQ_UPDATE_CID);
      IOV_Free(iov);
   }
   DiskLinkIODone(&run->token, 1, DISKLIBERR_SUCCESS);
   return DISKLIBERR_ASYNC;
}

} // extern "C"
