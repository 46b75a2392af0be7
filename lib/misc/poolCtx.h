/*
 * Free-list pool of fixed-size blocks (the disk library's I/O records).
 *
 * Blocks handed out by PoolCtx_Alloc go back with PoolCtx_Free (to the pool that made
 * them). PoolCtx_Destroy releases the free list only: blocks still held by callers are
 * theirs to return first. Exhausted memory ends the process. Nothing here locks.
 */
#ifndef POOLCTX_H
#define POOLCTX_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct PoolBlockHeader;

typedef struct PoolCtx {
   size_t blockSize;
   struct PoolBlockHeader *freeList;
} PoolCtx;

void PoolCtx_Init(PoolCtx *pool, size_t blockSize);
void *PoolCtx_Alloc(PoolCtx *pool);
void PoolCtx_Free(void *area);
void PoolCtx_Destroy(PoolCtx *pool);

#ifdef __cplusplus
}
#endif

#endif /* POOLCTX_H */
