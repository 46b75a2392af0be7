/*
 * Whole-disk rewrites of open disks: combining links, copying a disk into another,
 * shrinking, defragmenting, and the chunk bitmaps that size and steer them. Each call
 * checks the handle and the range, then drives the chain's operation.
 */
#define ZV_SOURCE_FILE "lib/disklib/diskLibCombine"

#include "diskLibCombine.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bitVector.h"
#include "chain.h"
#include "ctk.h"
#include "diskLibCreate.h"
#include "diskLibDB.h"
#include "diskLibInt.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

// Chunk size in sectors, 64 KiB at 512 bytes a sector, used when no extent of a range reports a
// grain. Falling back to it also keeps 0 from reaching BitsFor, which divides by the chunk.
const uint64 kDefaultChunk = 128;
/* The detail field of a DiskLibError holds 24 bits. */
const uint64 kMaxErrorDetail = 0xFFFFFF;

// Owns one DiskChainInfo for the length of a scope, so the many early returns below need no free
// call. The chain pointer is borrowed. Pass a holder by reference, as TakeInfo does: a copy would
// free the same info a second time.
struct ChainInfoHolder {
   DiskChain *chain = NULL;
   DiskChainInfo *info = NULL;
   ~ChainInfoHolder()
   {
      /* Not through the chain: a completion may have closed it by now. */
      if (info != NULL) {
         chainInterface.freeInfo(info);
      }
   }
};

// Stores the chain before asking for the info, so callers can go on through holder.chain. Read
// holder.info only after a success; the destructor skips it when it is NULL.
DiskLibError
TakeInfo(DiskHandle h, ChainInfoHolder &holder)
{
   holder.chain = h->chain;
   return h->chain->ops->getInfo(h->chain, &holder.info);
}

/* Smallest non-zero grain of the extents of links [first, first + count); 0 if none. */
uint64
SmallestGrain(const DiskChainInfo *info, uint32 first, uint32 count)
{
   uint64 grain = 0;
   // The second test clips the range to the chain, so a range that runs past the bottom reads no
   // link beyond it. With count 0, as for the sources of a one-link combine, the loop does not run
   // and the result is 0.
   for (uint32 i = first; i < first + count && i < info->numLinks; i++) {
      const DiskLinkInfo *li = info->linkInfo[i];
      for (uint32 k = 0; k < li->numExtents; k++) {
         uint64 g = li->extentInfo[k]->grainSize;
         // A grain of 0 is skipped because it would otherwise win as the smallest. Extents with
         // grains 0, 128 and 16 give 16.
         if (g != 0 && (grain == 0 || g < grain)) {
            grain = g;
         }
      }
   }
   return grain;
}

/*
 * Checks a range against the chain (count 0: to the bottom) and gives its count; FALSE
 * when it does not lie inside.
 */
bool
ResolveRange(uint32 numLinks, uint32 offset, uint32 *count)
{
   // Works on a copy, so the caller's count is still the one it was given when the check fails and
   // the caller logs it.
   uint32 c = *count;
   if (c == 0 && offset < numLinks) {
      c = numLinks - offset;
   }
   // The count is compared with numLinks first and the sum is done in 64 bits, so a huge count
   // cannot wrap round to a small index. With 4 links and offset 1, count 3 ends at index 3 and
   // passes, while count 4 ends at index 4 and fails.
   if (offset >= numLinks || c > numLinks || c == 0 || (uint64)offset + c - 1 >= numLinks) {
      return false;
   }
   *count = c;
   return true;
}

// Rounds up so that a partial last chunk still has its bit: 1000 sectors in chunks of 128 give
// (1000 + 127) / 128 = 8 bits. A capacity of 0 still gives one bit, so no bitmap is asked for with
// none. The chunk must not be 0, and the result has to fit 32 bits.
uint32
BitsFor(SectorType capacity, uint64 chunk)
{
   return (uint32)MAX((capacity + chunk - 1) / chunk, (uint64)1);
}

// Jumps from one run of set bits to the next instead of testing each bit. Runs at bits 2 to 4 and
// at bit 9 add 3 and 1, which gives 4.
uint64
CountSet(const BitVector *bv)
{
   uint64 n = 0;
   uint32 first = 0, len = 0, start = 0;
   // The bound is tested first, so that no search starts at numBits after a run that reaches the
   // end of the bitmap.
   while (start < bv->numBits && BitVector_NextExtent(bv, start, TRUE, &first, &len)) {
      n += len;
      start = first + len;
   }
   return n;
}

/* Result slot for the calls that wait for their own completion. */
struct Waiter {
   DiskHandle handle;
   // Written by the completion; the starting call reads it after DiskLib_WaitIdle has returned.
   DiskLibError result;
   // ShrinkDone calls this one. The combine path fills it in too, but runs the callback itself
   // after its wait, and SyncCombineDone leaves it alone.
   DiskLibCompletionCB cb;
   void *cbData;
};

// Ends a combine that did not start. With a callback the error goes there and the return value is
// DISKLIBERR_ASYNC, so one failure is reported through one channel; without a callback it is the
// return value. The callback therefore runs inside the caller's own DiskLib_CombineInt call.
DiskLibError
Fail(DiskLibError err, DiskLibCompletionCB cb, void *cbData)
{
   Log("DISKLIB-LIB   : Failed to combine : %s (%d).\n", DiskLib_Err2String(err), (int)err);
   if (cb != NULL) {
      cb(cbData, err);
      return DISKLIBERR_ASYNC;
   }
   return err;
}

// Completion of a combine that DiskLib_CombineInt waits for. It sets modes 0 and 2, the
// counterparts of the 1 and 3 set before the start, and leaves the outcome in the Waiter on the
// waiting call's stack.
void
SyncCombineDone(void *data, DiskLibError err)
{
   Waiter *w = (Waiter *)data;
   DiskLibError m0 = DiskLib_SetIOMode(w->handle, 0);
   DiskLibError m2 = DiskLib_SetIOMode(w->handle, 2);
   // The combine's own error wins, and a mode error counts only after a good combine. When both
   // mode calls worked, m2 is simply the success value.
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_IsFailure(m0) ? m0 : m2;
   }
   w->result = err;
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to combine : %s (%d).\n", DiskLib_Err2String(err), (int)err);
   }
}

/*
 * The change tracker's part in a combine: the tracker the deepest link of the range will
 * carry, told the outcome before the caller's completion runs.
 */
struct TrackedCombine {
   DiskHandle handle;
   // Comes from ChangeTracker_PrepareCombine and goes back through ChangeTracker_EndCombine once,
   // on whichever path ends the combine.
   ChangeTracker *state;
   // The completion that would have been used without tracking: the caller's own, or
   // SyncCombineDone.
   DiskLibCompletionCB cb;
   void *cbData;
};

// Stands between the chain and the real completion: it closes the tracker's part with the outcome,
// may turn a success into a tracker error, and passes the result on.
void
TrackedCombineDone(void *data, DiskLibError err)
{
   TrackedCombine *t = (TrackedCombine *)data;
   uint32 terr = ChangeTracker_EndCombine(t->state, t->handle->changeTracker,
                                          DiskLib_IsSuccess(err));
   if (terr != CTK_OK) {
      Log("DISKLIB-LIB   : Combine: change tracking: %s.\n", ChangeTracker_ErrorString(terr));
      // A tracker error replaces a success only; an earlier combine error stays the one that is
      // reported.
      if (DiskLib_IsSuccess(err)) {
         err = DiskLibErrorFromChangeTracker(terr);
      }
   }
   // The callback and its data are copied out and t is freed before the call, so nothing here
   // depends on what the callback does with the disk or on whether it starts new work.
   DiskLibCompletionCB cb = t->cb;
   void *cbData = t->cbData;
   free(t);
   if (cb != NULL) {
      cb(cbData, err);
   }
}

// Gives the text before the last slash: "/a/b.dsk" gives "/a" and a bare name gives ".". A file
// right under the root gives an empty string, which still joins correctly because the caller adds
// the slash itself.
std::string
DirectoryOf(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash == NULL ? std::string(".") : std::string(path, (size_t)(slash - path));
}

} // namespace

extern "C" {

// Picks the destination link and then tells three cases apart. A destination that is not sparse,
// or is grelt, needs nothing. Going downward from a sparse link over a non-sparse bottom, the
// extent sizes decide. Otherwise the chunks that the source links hold and the destination lacks
// are counted. *bytes is written on success only.
DiskLibError
DiskLib_SpaceNeededForCombine(DiskHandle h, uint32 offset, uint32 count, Bool downward,
                              uint64 *bytes)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (!DiskLibHandleIsValid(h) || bytes == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   ChainInfoHolder ci;
   DiskLibError err = TakeInfo(h, ci);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   DiskChainInfo *info = ci.info;
   if (downward && DiskLibTypeIsGrelt(info->linkInfo[0]->createType)) {
      Log("DISKLIB-LIB   : Cannot downward combine grelt disks.\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   uint32 n = info->numLinks;
   if (!ResolveRange(n, offset, &count)) {
      Log("DISKLIB-LIB   : bogus numLinks, linkOffset or their sum:%d %d, chainLen = %d\n",
          (int)count, (int)offset, (int)n);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // Upward the data goes into the deepest link of the range, downward into its top one. For
   // offset 1 and count 3 these are links 3 and 1.
   uint32 deepest = offset + count - 1;
   uint32 destIdx = downward ? offset : deepest;
   DiskLinkInfo *dest = info->linkInfo[destIdx];
   if (!DiskLibTypeIsSparse(dest->createType) || DiskLibTypeIsGrelt(dest->createType)) {
      *bytes = 0;
      return DISKLIBERR_SUCCESS;
   }
   DiskLinkInfo *bottom = info->linkInfo[deepest];
   if (downward && !DiskLibTypeIsSparse(bottom->createType)) {
      // The need is the amount by which the bottom's extents exceed the destination's. The
      // comparison keeps the unsigned subtraction from wrapping when the destination is already
      // the larger.
      uint64 have = dest->extentSizes, need = bottom->extentSizes;
      *bytes = need > have ? need - have : 0;
      return DISKLIBERR_SUCCESS;
   }
   // The sources are the range without its destination: offset + 1 to deepest going down, offset
   // to deepest - 1 going up. A count of 1 leaves no source, so no grain is found and the default
   // chunk is used.
   uint32 srcFirst = downward ? offset + 1 : offset;
   uint32 srcCount = count - 1;
   uint64 grain = SmallestGrain(info, srcFirst, srcCount);
   if (grain == 0) {
      grain = kDefaultChunk;
   }
   // Both bitmaps must have the same length and the same chunk size, since they are compared word
   // by word below.
   uint32 bits = BitsFor(ci.chain->capacity, grain);
   BitVector *src = BitVector_Alloc(bits);
   BitVector *dst = BitVector_Alloc(bits);
   uint64 unused = 0;
   err = ci.chain->ops->getAllocatedChunks(ci.chain, srcFirst, srcCount, grain, src, &unused);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : SpaceNeededForCombine: Failed to get allocated chunks for source "
          "disk(s).\n");
   } else {
      err = ci.chain->ops->getAllocatedChunks(ci.chain, destIdx, 1, grain, dst, &unused);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   : SpaceNeededForCombine: Failed to get allocated chunks for dest "
             "disk.\n");
      }
   }
   if (DiskLib_IsSuccess(err)) {
      uint64 missing = 0;
      for (uint32 w = 0; w < src->numWords; w++) {
         // src & ~dst leaves the chunks that the destination lacks. With src 1011 and dst 0010 in
         // binary, 1001 remains, so 2 chunks are missing; at a grain of 128 that is 256 sectors,
         // to which the reserve is added before the sum becomes bytes.
         missing += (uint64)__builtin_popcount(src->words[w] & ~dst->words[w]);
      }
      *bytes = (missing * grain + diskLibMiscOptions.freeSpaceReserve) * 512;
   }
   BitVector_Free(src);
   BitVector_Free(dst);
   return err;
}

// Answers with the full capacity when the source's deepest link or the requested target is not
// sparse, or when the deciding type is grelt. Otherwise the allocated chunks of the chain are
// counted, and the reserve and the largest value reported by the chain are added. The deciding
// type is the target's if one is given, else that of the source's deepest link.
DiskLibError
DiskLib_SpaceNeededForClone(DiskHandle h, const DiskLibCreateType *targetType, uint64 *bytes)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (!DiskLibHandleIsValid(h) || bytes == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   ChainInfoHolder ci;
   DiskLibError err = TakeInfo(h, ci);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   DiskChainInfo *info = ci.info;
   DiskLibCreateType deepestType = info->linkInfo[info->numLinks - 1]->createType;
   DiskLibCreateType deciding = targetType != NULL ? *targetType : deepestType;
   if (!DiskLibTypeIsSparse(deepestType) ||
       (targetType != NULL && !DiskLibTypeIsSparse(*targetType)) ||
       DiskLibTypeIsGrelt(deciding)) {
      *bytes = ci.chain->capacity * 512;
      return DISKLIBERR_SUCCESS;
   }
   uint64 grain = SmallestGrain(info, 0, info->numLinks);
   if (grain == 0) {
      grain = kDefaultChunk;
   }
   BitVector *bv = BitVector_Alloc(BitsFor(ci.chain->capacity, grain));
   uint64 largest = 0;
   // The whole chain is asked in one call, so a chunk held by several links sets one bit and is
   // counted once.
   err = ci.chain->ops->getAllocatedChunks(ci.chain, 0, info->numLinks, grain, bv, &largest);
   if (DiskLib_IsSuccess(err)) {
      *bytes = (CountSet(bv) * grain + diskLibMiscOptions.freeSpaceReserve + largest) * 512;
   }
   BitVector_Free(bv);
   return err;
}

/*
 * The chunk size the links of a range keep their data in: their smallest grain when the
 * deepest link is sparse; otherwise a flat deepest link says nothing, so the links above
 * it decide (a lone flat link uses the default chunk).
 */
static uint64
RangeChunk(const DiskChainInfo *info, uint32 offset, uint32 count)
{
   uint32 deepest = offset + count - 1;
   uint64 g;
   if (DiskLibTypeIsSparse(info->linkInfo[deepest]->createType)) {
      g = SmallestGrain(info, offset, count);
   } else if (count == 1) {
      g = kDefaultChunk;
   } else {
      // The count is at least 2 here, so the shortened range still has a link in it. For links 0
      // to 2 with a flat link 2, the grains of links 0 and 1 decide.
      g = SmallestGrain(info, offset, count - 1);
   }
   return g != 0 ? g : kDefaultChunk;
}

// The chunk size is chosen by RangeChunk and not by the caller, so the bitmap means something only
// together with *chunkSize. Both outputs are written on success only; on failure the bitmap is
// freed here and the caller owns nothing.
DiskLibError
DiskLib_GetAllocatedChunks(DiskHandle h, uint32 offset, uint32 count, uint64 *chunkSize,
                           BitVector **bitmap)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (!DiskLibHandleIsValid(h) || chunkSize == NULL || bitmap == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   ChainInfoHolder ci;
   DiskLibError err = TakeInfo(h, ci);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (!ResolveRange(ci.info->numLinks, offset, &count)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   uint64 chunk = RangeChunk(ci.info, offset, count);
   BitVector *bv = BitVector_Alloc(BitsFor(ci.chain->capacity, chunk));
   uint64 unused = 0;
   err = ci.chain->ops->getAllocatedChunks(ci.chain, offset, count, chunk, bv, &unused);
   if (DiskLib_IsFailure(err)) {
      BitVector_Free(bv);
      return err;
   }
   *chunkSize = chunk;
   *bitmap = bv;
   return DISKLIBERR_SUCCESS;
}

// Hands the bitmap straight to the chain when its chunk size is the one the range uses. Otherwise
// it builds a second bitmap in the range's size, passes that and frees it. The caller's own bitmap
// is not freed here in either case.
DiskLibError
DiskLib_ProcessChunks(DiskHandle h, uint32 offset, uint32 count, DiskLibProgressFunc pf,
                      void *pd, uint64 chunkSize, BitVector *bitmap)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(h) || bitmap == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // A power of two has a single bit set, so the AND gives 0: 128 & 127 is 0, but 96 & 95 is 64.
   // Zero would pass that test and is refused separately.
   if (chunkSize == 0 || (chunkSize & (chunkSize - 1)) != 0) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   ChainInfoHolder ci;
   DiskLibError err = TakeInfo(h, ci);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (!ResolveRange(ci.info->numLinks, offset, &count)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   uint32 deepest = offset + count - 1;
   // A single link that is not sparse has no grain to respect, so the caller's chunk size is taken
   // as it is and no conversion follows.
   uint64 g = !DiskLibTypeIsSparse(ci.info->linkInfo[deepest]->createType) && count == 1
                 ? chunkSize
                 : RangeChunk(ci.info, offset, count);
   if (g == chunkSize) {
      return ci.chain->ops->processChunks(ci.chain, offset, count, chunkSize, pf, pd, bitmap);
   }
   uint32 bits = BitsFor(ci.chain->capacity, g);
   BitVector *conv = BitVector_Alloc(bits);
   uint32 k = 0;
   // The position found is written back into k itself, and the k++ at the end of the loop steps
   // past it so that the same bit is not found again.
   while (k < bitmap->numBits && BitVector_NextBit(bitmap, k, TRUE, &k)) {
      if (chunkSize > g) {
         // One coarse bit becomes several fine ones: chunk size 256 and grain 64 give per = 4, so
         // bit 3 sets bits 12 to 15. The bound cuts off the part of the last chunk that lies past
         // the end of the disk.
         uint64 per = chunkSize / g;
         for (uint64 j = 0; j < per && (uint64)k * per + j < conv->numBits; j++) {
            BitVector_Set(conv, (uint32)((uint64)k * per + j));
         }
      } else {
         uint64 bit = k / (g / chunkSize);
         if (bit < conv->numBits) {
            BitVector_Set(conv, (uint32)bit);
         }
      }
      k++;
   }
   err = ci.chain->ops->processChunks(ci.chain, offset, count, g, pf, pd, conv);
   BitVector_Free(conv);
   return err;
}

// The common path of the combine calls: check the space, set the handle's modes if the call is to
// wait, put the tracker's completion in front of the real one, then start the chain's combine.
// stepCB decides the kind: with it the call returns once the work has started, without it the call
// waits. Past the initialization check, failures before the start go through Fail, so a given cb
// hears of them.
DiskLibError
DiskLib_CombineInt(DiskHandle h, uint32 offset, uint32 count, DiskLibProgressFunc pf, void *pd,
                   DiskLibCompletionCB cb, void *cbData, DiskLibCompletionCB stepCB,
                   void *stepData, Bool fillReadCache, Bool skipAbsent, Bool downward)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   // Unlike in the sizing call, a count of 0 does not mean "to the bottom" here, since a combine
   // needs at least two links.
   if (!DiskLibHandleIsValid(h) || count < 2) {
      Log("DISKLIB-LIB   : Invalid handle or numLinksToCombine.\n");
      return Fail(DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL), cb, cbData);
   }
   uint64 needed = 0;
   // This call also checks the range against the chain. The indexing of linkInfo below relies on
   // its success.
   DiskLibError err = DiskLib_SpaceNeededForCombine(h, offset, count, downward, &needed);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Combine: Failed to get space requirements.\n");
      return Fail(err, cb, cbData);
   }
   ChainInfoHolder ci;
   err = TakeInfo(h, ci);
   if (DiskLib_IsFailure(err)) {
      return Fail(err, cb, cbData);
   }
   const char *destFile = ci.info->linkInfo[downward ? offset : offset + count - 1]
                             ->descriptorFileName;
   int64 freeSpace = File_GetFreeSpace(destFile);
   if (freeSpace < 0) {
      Log("DISKLIB-LIB   : Combine: Could not get free space on disk using %s.\n", destFile);
      return Fail(DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL), cb, cbData);
   }
   if ((uint64)freeSpace < needed) {
      Log("DISKLIB-LIB   : Insufficient space for combine. Have %llu bytes, need %llu bytes.\n",
          (unsigned long long)freeSpace, (unsigned long long)needed);
      // The detail carries the needed size in units of 64 KiB, rounded up: 100000 bytes give
      // (100000 + 65535) / 65536 = 2. It is capped to fit its 24 bits, so needs of about 1 TiB and
      // more all show the same value.
      uint64 units = MIN((needed + 0xFFFF) / 0x10000, kMaxErrorDetail);
      return Fail(DiskLib_MakeError(DISKLIBERR_NOSPACE, (uint32)units), cb, cbData);
   }
   Log("DISKLIB-LIB   : %s Combine %d links at offset %d in chain %p.\n",
       downward ? "Downward" : "Upward", (int)count, (int)offset, (void *)h);

   // The Waiter can live on the stack because a waiting call does not leave before
   // DiskLib_WaitIdle returns. An asynchronous combine uses neither the Waiter nor the mode
   // changes made here.
   bool async = stepCB != NULL;
   Waiter w = {h, DISKLIBERR_SUCCESS, cb, cbData};
   if (!async) {
      err = DiskLib_SetIOMode(h, 1);
      if (DiskLib_IsFailure(err)) {
         return Fail(err, cb, cbData);
      }
      DiskLib_SetIOMode(h, 3);
   }
   DiskLibCompletionCB doneCB = async ? cb : SyncCombineDone;
   void *doneData = async ? cbData : (void *)&w;

   /* The change tracker learns of the combine through the range's deepest link. */
   uint32 deepest = offset + count - 1;
   const DiskLinkInfo *deep = ci.info->linkInfo[deepest];
   std::string trackPath;
   // A relative tracker path is resolved against the directory of the link's descriptor, not the
   // working directory: descriptor /d/a.dsk with path t.ctk gives /d/t.ctk.
   if (deep->changeTrackPath != NULL) {
      trackPath = deep->changeTrackPath[0] == '/'
                     ? std::string(deep->changeTrackPath)
                     : DirectoryOf(deep->descriptorFileName) + "/" + deep->changeTrackPath;
   }
   const char *diskPath =
      DiskLibTypeSupportsChangeTracking(deep->createType) ? deep->descriptorFileName : NULL;
   // If this is still NULL after the preparation, the completion is not wrapped and the combine
   // runs without a tracker step at its end.
   ChangeTracker *ctState = NULL;
   if (diskPath != NULL || !trackPath.empty() || h->changeTracker == NULL) {
      uint32 terr = ChangeTracker_PrepareCombine(h->changeTracker, diskPath,
                                                 trackPath.empty() ? NULL : trackPath.c_str(),
                                                 &ctState);
      err = DiskLibErrorFromChangeTracker(terr);
   }
   if (DiskLib_IsSuccess(err) && ctState != NULL) {
      // The link names no tracker yet but the prepared state has a path, so the link gets that
      // path before any data moves.
      if (trackPath.empty() && ctState->path != NULL) {
         err = h->chain->ops->setChangeTrackPath(h->chain, deepest, ctState->path);
      }
      // The wrapper remembers the completion chosen above and takes its place, so the tracker is
      // finished before that completion runs. It lives on the heap because an asynchronous combine
      // goes on after this call has returned.
      TrackedCombine *t = (TrackedCombine *)Util_SafeCalloc(1, sizeof *t);
      t->handle = h;
      t->state = ctState;
      t->cb = doneCB;
      t->cbData = doneData;
      doneCB = TrackedCombineDone;
      doneData = t;
      if (DiskLib_IsFailure(err)) {
         /* Nothing is merged: the tracker is told so, and the caller learns below. */
         TrackedCombine copy = *t;
         free(t);
         ChangeTracker_EndCombine(copy.state, h->changeTracker, FALSE);
      }
   } else if (DiskLib_IsSuccess(err) && !trackPath.empty()) {
      // The link names a tracker but no state was prepared for it, so the name is removed from the
      // link before its data changes.
      err = h->chain->ops->setChangeTrackPath(h->chain, deepest, NULL);
   }
   if (DiskLib_IsSuccess(err)) {
      err = h->chain->ops->combine(h->chain, offset, count, 0, pf, pd, doneCB, doneData, stepCB,
                                   stepData, async, fillReadCache, skipAbsent, downward);
      // Relies on the chain not running doneCB when combine itself returns a failure; the
      // tracker's part is ended and t is freed here instead, and both must happen once.
      if (DiskLib_IsFailure(err) && doneCB == TrackedCombineDone) {
         TrackedCombine *t = (TrackedCombine *)doneData;
         ChangeTracker_EndCombine(t->state, h->changeTracker, FALSE);
         free(t);
      }
   }
   if (DiskLib_IsFailure(err)) {
      // Takes the modes back in reverse order: 1 then 3 on the way in, 2 then 0 on the way out.
      if (!async) {
         DiskLib_SetIOMode(h, 2);
         DiskLib_SetIOMode(h, 0);
      }
      return Fail(err, cb, cbData);
   }
   if (async) {
      return DISKLIBERR_ASYNC;
   }
   DiskLib_WaitIdle(h);
   // SyncCombineDone has filled in w.result by now. With a callback the outcome goes there and the
   // return value is DISKLIBERR_ASYNC, the same convention as in Fail, although the work is
   // already over.
   if (cb != NULL) {
      cb(cbData, w.result);
      return DISKLIBERR_ASYNC;
   }
   return w.result;
}

// Upward combine without callbacks: it waits, and the outcome is the return value.
DiskLibError
DiskLib_Combine(DiskHandle h, uint32 offset, uint32 count, DiskLibProgressFunc pf, void *pd)
{
   return DiskLib_CombineInt(h, offset, count, pf, pd, NULL, NULL, NULL, NULL, FALSE, FALSE,
                             FALSE);
}

// A NULL stepCB makes this call wait even when cb is given; cb then runs before the call returns.
DiskLibError
DiskLib_CombineEx(DiskHandle h, uint32 offset, uint32 count, DiskLibProgressFunc pf, void *pd,
                  DiskLibCompletionCB cb, void *cbData, DiskLibCompletionCB stepCB,
                  void *stepData)
{
   return DiskLib_CombineInt(h, offset, count, pf, pd, cb, cbData, stepCB, stepData, FALSE,
                             FALSE, FALSE);
}

DiskLibError
DiskLib_CombineDownward(DiskHandle h, uint32 offset, uint32 count, DiskLibProgressFunc pf,
                        void *pd, DiskLibCompletionCB cb, void *cbData,
                        DiskLibCompletionCB stepCB, void *stepData)
{
   return DiskLib_CombineInt(h, offset, count, pf, pd, cb, cbData, stepCB, stepData, FALSE,
                             FALSE, TRUE);
}

// This is the one entry point that sets fillReadCache; the other wrappers pass FALSE for it and
// for skipAbsent.
DiskLibError
DiskLib_CombineWithReadCache(DiskHandle h, uint32 offset, uint32 count, DiskLibProgressFunc pf,
                             void *pd, DiskLibCompletionCB cb, void *cbData,
                             DiskLibCompletionCB stepCB, void *stepData, Bool skipAbsent)
{
   return DiskLib_CombineInt(h, offset, count, pf, pd, cb, cbData, stepCB, stepData, TRUE,
                             skipAbsent, FALSE);
}

// NULL is the one thing caught here. The caller has to pass an open handle, since h->chain is
// followed right away.
DiskLibError
DiskLib_CombineStep(DiskHandle h)
{
   if (h == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   return h->chain->ops->combineStep(h->chain);
}

DiskLibError
DiskLib_CombineAbort(DiskHandle h)
{
   if (h == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   return h->chain->ops->combineAbort(h->chain);
}

} // extern "C"

namespace {

// Takes back the modes set by DiskLib_Shrink and settles who frees w. With a callback nobody is
// waiting, so w is freed here, after cb and cbData have been copied out of it. Without one,
// DiskLib_Shrink still reads w->result and frees w itself.
void
ShrinkDone(void *data, DiskLibError err)
{
   Waiter *w = (Waiter *)data;
   DiskLibError m0 = DiskLib_SetIOMode(w->handle, 0);
   DiskLibError m2 = DiskLib_SetIOMode(w->handle, 2);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_IsFailure(m0) ? m0 : m2;
   }
   DiskLibCompletionCB cb = w->cb;
   void *cbData = w->cbData;
   if (cb != NULL) {
      free(w);
      cb(cbData, err);
   } else {
      w->result = err;
   }
}

// DiskLib_Defragment sets mode 1 alone, so mode 0 is all there is to take back. An error of the
// defragmentation goes before one of the mode change.
void
DefragDone(void *data, DiskLibError err)
{
   Waiter *w = (Waiter *)data;
   DiskLibError m = DiskLib_SetIOMode(w->handle, 0);
   w->result = DiskLib_IsSuccess(err) ? m : err;
}

// State of one DiskLib_CopyDisk, kept on that call's stack. The content ID and the tracking
// request are carried along for the steps that CopyDiskDone runs after the data is copied.
struct CopyWaiter {
   DiskHandle source;
   DiskHandle dest;
   uint32 sourceCID;
   uint32 ctkRequest;
   DiskLibError result;
};

/* The destination's top link takes the source content ID; its parents stay as they are. */
DiskLibError
SetTopCID(DiskHandle h, uint32 cid)
{
   ChainInfoHolder ci;
   DiskLibError err = TakeInfo(h, ci);
   if (DiskLib_IsSuccess(err)) {
      // The info is read, changed in this one field and written back through the top link itself
      // rather than the chain, which is what keeps the parents out of it.
      ci.info->linkInfo[0]->cid = cid;
      DiskLink *top = h->chain->top->link;
      err = top->ops->setInfo(top, ci.info->linkInfo[0]);
   }
   return err;
}

/* The tracking the copy was asked for: a new tracker, or a copy of the source's. */
DiskLibError
TrackDest(CopyWaiter *w)
{
   ChangeTracker *src = w->source->changeTracker;
   // DISKLIB_CTK_FOLLOW on a tracked source gives a new tracker, not a copy, and DISKLIB_CTK_COPY
   // needs a source tracker to copy. Other requests, and a destination that already has a tracker,
   // succeed without any change.
   bool fresh = w->ctkRequest == DISKLIB_CTK_NEW ||
                (w->ctkRequest == DISKLIB_CTK_FOLLOW && src != NULL);
   bool copy = w->ctkRequest == DISKLIB_CTK_COPY && src != NULL;
   if ((!fresh && !copy) || w->dest->changeTracker != NULL) {
      return DISKLIBERR_SUCCESS;
   }
   ChainInfoHolder ci;
   DiskLibError err = TakeInfo(w->dest, ci);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   const DiskLinkInfo *top = ci.info->linkInfo[0];
   ChangeTracker *ct = NULL;
   uint32 terr = fresh ? ChangeTracker_CreateForDisk(top->descriptorFileName, top->capacity, 0,
                                                     &ct)
                       : ChangeTracker_CloneTo(src, top->descriptorFileName, &ct);
   // The clone starts with the source's capacity, so it is resized when the destination has
   // another one.
   if (terr == CTK_OK && copy && top->capacity != src->capacity) {
      terr = ChangeTracker_Resize(ct, top->capacity);
   }
   if (terr != CTK_OK) {
      // A tracker can exist although a later step failed, for example when the clone worked and
      // the resize did not. It is closed here because no handle owns it yet.
      if (ct != NULL) {
         ChangeTracker_End(ct);
      }
      return DiskLibErrorFromChangeTracker(terr);
   }
   // The link gets the path first and the handle takes the tracker last, so a failure here leaves
   // the handle without a tracker.
   err = w->dest->chain->ops->setChangeTrackPath(w->dest->chain, 0, ct->path);
   if (DiskLib_IsFailure(err)) {
      ChangeTracker_End(ct);
      return err;
   }
   w->dest->changeTracker = ct;
   return DISKLIBERR_SUCCESS;
}

// Takes back the modes, sets the content ID and then sets up tracking, each step running only if
// all before it worked. A failed copy therefore does not take on the source's content ID.
void
CopyDiskDone(void *data, DiskLibError err)
{
   CopyWaiter *w = (CopyWaiter *)data;
   DiskLibError m = DiskLib_SetIOMode(w->dest, 0);
   DiskLib_SetIOMode(w->dest, 2);
   DiskLib_SetIOMode(w->source, 2);
   if (DiskLib_IsSuccess(err)) {
      err = m;
   }
   if (DiskLib_IsSuccess(err)) {
      err = SetTopCID(w->dest, w->sourceCID);
   }
   if (DiskLib_IsSuccess(err)) {
      err = TrackDest(w);
   }
   w->result = err;
}

} // namespace

extern "C" {

DiskLibError
DiskLib_Shrink(DiskHandle h, DiskLibProgressFunc pf, void *pd, DiskLibCompletionCB cb,
               void *cbData, uint32 options)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(h)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibError err = DiskLib_SetIOMode(h, 1);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   Log("DISKLIB-LIB   : Shrink (%s) chain %p.\n", cb != NULL ? "Asynchronous" : "Synchronous",
       (void *)h);
   DiskLib_SetIOMode(h, 3);
   // Allocated on the heap because, with a callback, the shrink can go on after this call has
   // returned; ShrinkDone frees it in that case.
   Waiter *w = (Waiter *)Util_SafeCalloc(1, sizeof *w);
   w->handle = h;
   w->cb = cb;
   w->cbData = cbData;
   err = h->chain->ops->shrink(h->chain, pf, pd, ShrinkDone, w, options);
   if (cb != NULL) {
      return DISKLIBERR_ASYNC;
   }
   if (err == DISKLIBERR_ASYNC) {
      DiskLib_WaitIdle(h);
      err = w->result;
   }
   free(w);
   return err;
}

DiskLibError
DiskLib_Defragment(DiskHandle h, DiskLibProgressFunc pf, void *pd)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(h)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibError err = DiskLib_SetIOMode(h, 1);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   Log("DISKLIB-LIB   : Defragment chain %p.\n", (void *)h);
   // The stack is enough here: an asynchronous start is waited for below, so w outlives its use by
   // DefragDone.
   Waiter w = {h, DISKLIBERR_SUCCESS, NULL, NULL};
   err = h->chain->ops->defragment(h->chain, pf, pd, DefragDone, &w);
   if (err == DISKLIBERR_ASYNC) {
      DiskLib_WaitIdle(h);
      return w.result;
   }
   // DefragDone takes the mode back on the asynchronous path; this line does it when the chain
   // finished or failed at once.
   DiskLib_SetIOMode(h, 0);
   return err;
}

DiskLibError
DiskLib_CopyDisk(DiskHandle source, DiskHandle dest, DiskLibProgressFunc pf, void *pd,
                 uint32 sourceCID, Bool fullChain, uint32 ctkRequest)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(source) || !DiskLibHandleIsValid(dest)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLib_SetIOMode(source, 3);
   DiskLib_SetIOMode(dest, 3);
   CopyWaiter w = {source, dest, sourceCID, ctkRequest, DISKLIBERR_SUCCESS};
   DiskLibError err = source->chain->ops->copy(source->chain, dest->chain, pf, pd, CopyDiskDone,
                                               &w, fullChain);
   if (err == DISKLIBERR_ASYNC) {
      // Both disks are waited for, since the completion works on both handles and on w in this
      // stack frame. w.result then covers the copy as well as the content ID and tracking steps.
      DiskLib_WaitIdle(source);
      DiskLib_WaitIdle(dest);
      return w.result;
   }
   return err;
}

} // extern "C"
