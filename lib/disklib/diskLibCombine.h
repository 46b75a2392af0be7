/*
 * Operations that rewrite the data of an open disk as a whole: combining a range of
 * adjacent links into one of them (upward into the deepest, or downward into the top),
 * copying one open disk into another, shrinking and defragmenting, and the chunk bitmaps
 * that size and steer such work.
 *
 * Link indices count from the top link (0). A range (offset, count) names the links
 * offset to offset + count - 1; a count of 0, where allowed, means "to the bottom".
 * Bitmaps from DiskLib_GetAllocatedChunks belong to the caller (BitVector_Free); the name
 * from DiskLib_GetFailedFileName is a heap copy the caller frees. The links merged by a
 * combine stay in the chain: removing them is the caller's work.
 */
#ifndef DISKLIB_COMBINE_H
#define DISKLIB_COMBINE_H

#include "diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct BitVector;

/*
 * The combine worker. With a step-request callback the combine is asynchronous: it moves
 * the disk in steps and asks for each next step through that callback, which the owner
 * answers with DiskLib_CombineStep; the outcome goes to the completion callback.
 */
DiskLibError DiskLib_CombineInt(DiskHandle handle, uint32 linkOffset, uint32 linkCount,
                                DiskLibProgressFunc pf, void *pd, DiskLibCompletionCB cb,
                                void *cbData, DiskLibCompletionCB stepCB, void *stepData,
                                Bool fillReadCache, Bool skipAbsent, Bool downward);
DiskLibError DiskLib_Combine(DiskHandle handle, uint32 linkOffset, uint32 linkCount,
                             DiskLibProgressFunc pf, void *pd);
DiskLibError DiskLib_CombineEx(DiskHandle handle, uint32 linkOffset, uint32 linkCount,
                               DiskLibProgressFunc pf, void *pd, DiskLibCompletionCB cb,
                               void *cbData, DiskLibCompletionCB stepCB, void *stepData);
DiskLibError DiskLib_CombineDownward(DiskHandle handle, uint32 linkOffset, uint32 linkCount,
                                     DiskLibProgressFunc pf, void *pd,
                                     DiskLibCompletionCB cb, void *cbData,
                                     DiskLibCompletionCB stepCB, void *stepData);
DiskLibError DiskLib_CombineWithReadCache(DiskHandle handle, uint32 linkOffset,
                                          uint32 linkCount, DiskLibProgressFunc pf, void *pd,
                                          DiskLibCompletionCB cb, void *cbData,
                                          DiskLibCompletionCB stepCB, void *stepData,
                                          Bool skipAbsent);
DiskLibError DiskLib_CombineStep(DiskHandle handle);
DiskLibError DiskLib_CombineAbort(DiskHandle handle);

/* Bytes a combine of the range needs on the destination's file system. */
DiskLibError DiskLib_SpaceNeededForCombine(DiskHandle handle, uint32 linkOffset,
                                           uint32 linkCount, Bool downward, uint64 *bytes);
/* Bytes a clone of the whole disk needs; targetType NULL means "like the source". */
DiskLibError DiskLib_SpaceNeededForClone(DiskHandle handle,
                                         const DiskLibCreateType *targetType, uint64 *bytes);
/* One bit per chunk of *chunkSize sectors that some link of the range holds. */
DiskLibError DiskLib_GetAllocatedChunks(DiskHandle handle, uint32 linkOffset,
                                        uint32 linkCount, uint64 *chunkSize,
                                        struct BitVector **bitmap);
/* Drops the data of the marked chunks (chunkSize a power of two, in sectors). */
DiskLibError DiskLib_ProcessChunks(DiskHandle handle, uint32 linkOffset, uint32 linkCount,
                                   DiskLibProgressFunc pf, void *pd, uint64 chunkSize,
                                   struct BitVector *bitmap);

/* Without a completion callback the call waits for the end. */
DiskLibError DiskLib_Shrink(DiskHandle handle, DiskLibProgressFunc pf, void *pd,
                            DiskLibCompletionCB cb, void *cbData, uint32 options);
DiskLibError DiskLib_Defragment(DiskHandle handle, DiskLibProgressFunc pf, void *pd);

/*
 * Copies the source's data into the destination (every link's with fullChain, else only
 * the source's top link's), then gives the destination the source content ID. Waits for
 * the end.
 */
DiskLibError DiskLib_CopyDisk(DiskHandle source, DiskHandle dest, DiskLibProgressFunc pf,
                              void *pd, uint32 sourceCID, Bool fullChain, uint32 ctkRequest);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_COMBINE_H */
