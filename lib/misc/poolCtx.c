/*
 * Free-list pool of fixed-size blocks. Each block carries two words in front of the
 * caller's area: the next free block and the owning pool.
 */
#include <stdlib.h>
#include <string.h>

#include "poolCtx.h"
#include "vm_assert.h"

typedef struct PoolBlockHeader {
   struct PoolBlockHeader *next;
   PoolCtx *owner;
} PoolBlockHeader;

void
PoolCtx_Init(PoolCtx *pool, size_t blockSize)
{
   pool->blockSize = blockSize;
   pool->freeList = NULL;
}

void *
PoolCtx_Alloc(PoolCtx *pool)
{
   PoolBlockHeader *h = pool->freeList;

   if (h != NULL) {
      VERIFY(h->owner == pool);
      pool->freeList = h->next;
      h->next = NULL;
   } else {
      h = malloc(sizeof *h + pool->blockSize);
      ASSERT_MEM_ALLOC(h);
      h->next = NULL;
      h->owner = pool;
   }
   return h + 1;
}

void
PoolCtx_Free(void *area)
{
   PoolBlockHeader *h;

   if (area == NULL) {
      return;
   }
   h = (PoolBlockHeader *)area - 1;
   h->next = h->owner->freeList;
   h->owner->freeList = h;
}

void
PoolCtx_Destroy(PoolCtx *pool)
{
   PoolBlockHeader *h = pool->freeList;

   while (h != NULL) {
      PoolBlockHeader *next = h->next;

      memset(h + 1, 0, pool->blockSize);
      free(h);
      h = next;
   }
   pool->freeList = NULL;
}
