/*
 * Disk chains: the links of an open disk from the top link (which takes the writes) down
 * to the base disk. Reads go down to the first link that holds the data; parents are
 * found by their file name hints and checked by content ID. The disk API reaches the
 * chain only through chainInterface.
 *
 * A chain is made by slot 0 with room for its caller's record behind it (the disk handle
 * lives there) and freed by slot 1. Information records from slot 14 are freed with
 * slot 16; name arrays from slot 24 belong to the caller.
 */
#ifndef DISKLIB_CHAIN_H
#define DISKLIB_CHAIN_H

#include "diskLink.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskChainNode {
   DiskLink *link;
   struct DiskChainNode *parent;   /* toward the base; NULL for the bottom link */
   struct DiskChainNode *child;    /* toward the top; NULL for the top link */
} DiskChainNode;

typedef struct DiskChain {
   uint32 header;                  /* 0 */
   uint32 allocSize;
   const struct DiskChainInterface *ops;
   void *callerArea;               /* first word points back to the chain */
   DiskChainNode *top;
   SectorType capacity;
   Bool complete;                  /* the bottom link is a base disk */
   DiskChainNode *readCacheNode;
   DiskChainNode *genNode;
   DiskChainNode *genNode2;
   void *combineState;
   Bool busy;
   Bool readsZero;                 /* every sector reads as zero: a copy skips zero pieces */
} DiskChain;

typedef struct DiskChainInfo {
   uint32 numLinks;
   Bool complete;
   DiskLinkInfo **linkInfo;        /* top first */
} DiskChainInfo;

struct DiskChainCopyHook;
/* Called for every handed-back piece of a request that carries the hook. */
typedef DiskLibError (*DiskChainHookFn)(DiskChain *chain, DiskLink *link, DiskExtent *e,
                                        IOVector *iov, DiskLinkIOToken *token,
                                        uint32 disposition, struct DiskChainCopyHook *hook);
/* The head of every copy hook; combine and copy records extend it. */
typedef struct DiskChainCopyHook {
   uint32 kind;
   DiskChainHookFn fn;
} DiskChainCopyHook;

/* One element per link, top first, holding that link's check results (or NULL). */
typedef struct DiskChainCheckElement {
   DiskLinkCheckResult *results;
   struct DiskChainCheckElement *next;
} DiskChainCheckElement;

/* Chunk lists of the generation links (slot 37). */
typedef struct DiskChainGenChunks {
   uint16 count;
   DiskLinkGenChunkList *lists[2];
} DiskChainGenChunks;

typedef struct DiskChainInterface {
   const char *name;                                                        /* "chain" */
   /* 0 */
   DiskLibError (*open)(const char *fileName, uint32 flags, size_t callerAreaSize,
                        struct KeySafeUserRing *ring, DiskChain **out);
   /* 1 */
   DiskLibError (*close)(DiskChain *chain);
   /* 2: a request enters at the top link; ASYNC. */
   DiskLibError (*rwv)(DiskChain *chain, IOVector *iov, DiskLinkIOToken *token, uint32 flags);
   /* 3: continuation of a handed-back piece; consumes the vector. */
   DiskLibError (*continueIO)(DiskChain *chain, DiskLink *link, DiskExtent *e, IOVector *iov,
                              DiskLinkIOToken *token, uint32 disposition, void *hook,
                              uint32 flags);
   /* 4-6: link slots 5-7 (NOTSUPPORTED when the link layer cannot create). */
   DiskLibError (*validateCustomExtents)(void *createParams);
   DiskLibError (*spaceForCreate)(void *createParams, DiskLibSpaceList **list, Bool *fits);
   DiskLibError (*createLink)(void *createParams, DiskLibProgressFunc pf, void *pd);
   /* 7 */
   DiskLibError (*addExtents)(DiskChain *chain, void *descs, uint32 count,
                              DiskLibCreateType type, Bool replace, DiskLibProgressFunc pf,
                              void *pd);
   /* 8: the parent chain's links go below the child's; the parent chain ends. */
   DiskLibError (*attach)(DiskChain *parent, DiskChain *child);
   /* 9-12: combining and copying. */
   DiskLibError (*combine)(DiskChain *chain, uint32 linkOffset, uint32 linkCount, uint32 unused,
                           DiskLibProgressFunc pf, void *pd, DiskLibCompletionCB cb,
                           void *cbData, DiskLibCompletionCB stepCB, void *stepData,
                           Bool async, Bool fillReadCache, Bool skipAbsent, Bool downward);
   DiskLibError (*combineStep)(DiskChain *chain);
   DiskLibError (*combineAbort)(DiskChain *chain);
   DiskLibError (*copy)(DiskChain *src, DiskChain *dst, DiskLibProgressFunc pf, void *pd,
                        DiskLibCompletionCB cb, void *cbData, Bool fullChain);
   /* 13 */
   DiskLibError (*genUnsupported)(DiskChain *chain);
   /* 14-16 */
   DiskLibError (*getInfo)(DiskChain *chain, DiskChainInfo **out);
   DiskLibError (*setInfo)(DiskChain *chain, DiskChainInfo *info);
   void (*freeInfo)(DiskChainInfo *info);
   /* 17-18 */
   DiskLibError (*dbGet)(DiskChain *chain, const char *name, char **value, Bool partialFlag);
   DiskLibError (*dbSet)(DiskChain *chain, const char *name, const char *value,
                         Bool partialFlag);
   /* 19-21 */
   DiskLibError (*getFragmentation)(DiskChain *chain, uint32 *percent);
   DiskLibError (*defragment)(DiskChain *chain, DiskLibProgressFunc pf, void *pd,
                              DiskLibCompletionCB cb, void *data);
   DiskLibError (*shrink)(DiskChain *chain, DiskLibProgressFunc pf, void *pd,
                          DiskLibCompletionCB cb, void *data, uint32 options);
   /* 22-23 */
   DiskLibError (*rekey)(DiskChain *chain, struct DiskLibEncryptionList *list,
                         struct KeySafeUserRing *ring);
   DiskLibError (*reencryptDescriptor)(DiskChain *chain, struct KeySafeUserRing *ring);
   /* 24 */
   char **(*dbGetNames)(DiskChain *chain);
   /* 25-27: one element per link, holding that link's result list. */
   DiskLibError (*check)(DiskChain *chain, uint32 options, DiskChainCheckElement **out);
   DiskLibError (*repair)(DiskChain *chain, DiskChainCheckElement *list);
   void (*freeCheckResults)(DiskChainCheckElement *list);
   /* 28-31 */
   DiskLibError (*drainIO)(DiskChain *chain);
   DiskLibError (*setIOMode)(DiskChain *chain, uint32 mode);
   void (*poll)(DiskChain *chain);
   DiskLibError (*updateContentID)(DiskChain *chain);
   /* 32-33 */
   DiskLibError (*processChunks)(DiskChain *chain, uint32 first, uint32 count,
                                 uint64 chunkSize, DiskLibProgressFunc pf, void *pd,
                                 struct BitVector *chunks);
   DiskLibError (*getAllocatedChunks)(DiskChain *chain, uint32 first, uint32 count,
                                      uint64 chunkSize, struct BitVector *chunks,
                                      uint64 *bytes);
   /* 34-39: generation files. */
   DiskLibError (*genCompare)(DiskChain *chain, DiskChain *other, uint32 unused,
                              Bool synchronise);
   DiskLibError (*genRecordChunks)(DiskChain *chain, DiskLinkGenChunkList *list);
   void (*genFlush)(DiskChain *chain);
   DiskLibError (*genGetChunks)(DiskChain *chain, DiskChainGenChunks **out);
   void (*genFreeChunks)(DiskChainGenChunks *chunks);
   DiskLibError (*genSetIds)(DiskChain *chain, uint32 linkIndex, uint32 ownId,
                             uint32 parentId);
   /* 40 */
   DiskLibError (*setChangeTrackPath)(DiskChain *chain, uint32 linkIndex, const char *path);
} DiskChainInterface;

extern const DiskChainInterface chainInterface;

/* Combining and copying (slots 9 to 12, chainCombine.cc). */
DiskLibError ChainCombine(DiskChain *chain, uint32 linkOffset, uint32 linkCount, uint32 unused,
                          DiskLibProgressFunc pf, void *pd, DiskLibCompletionCB cb,
                          void *cbData, DiskLibCompletionCB stepCB, void *stepData,
                          Bool async, Bool fillReadCache, Bool skipAbsent, Bool downward);
DiskLibError DiskChainCombineStep(DiskChain *chain);
DiskLibError DiskChainCombineAbort(DiskChain *chain);
DiskLibError DiskChainCopy(DiskChain *src, DiskChain *dst, DiskLibProgressFunc pf, void *pd,
                           DiskLibCompletionCB cb, void *cbData, Bool fullChain);
/* Runs the combine steps that were asked for while the chain drained its I/O. */
void DiskChainCombineRunDeferred(DiskChain *chain);
/* Sets a link's content ID (which 0) or parent content ID (which 1). */
DiskLibError DiskChainUpdateLinkCID(DiskChainNode *node, uint32 which, uint32 value);

/* The number of links from the top down. */
uint32 DiskChainCountLinks(const DiskChain *chain);
/* The link index links below the top (0: the top), NULL past the bottom. */
DiskChainNode *DiskChainNodeAt(DiskChain *chain, uint32 index);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_CHAIN_H */
