/*
 * Block cache and grain-table cache. See grainTableCache.h.
 */
#include "grainTableCache.h"

#include <stdlib.h>
#include <string.h>

#include "safeAlloc.h"
#include "sparseMem.h"
#include "vm_assert.h"

// Keeps one slot per table number and hands out the block behind it, allocating blocks on demand.
// A slot holds NULL (nothing inserted), a block of its own, or this marker, which stands for a
// block found all zero and freed; readers then get the shared zeroItem and writers a fresh block.
// The table cache wraps that array with a loaded flag per slot and a list of waiters. A caller
// starts a fill with Load, parks callbacks with Wait, and later calls SetLoaded and then Wake,
// which runs nothing while the flag is clear.
#define BLOCKCACHE_ZERO_MARKER ((void *)(uintptr_t)0xDEADBEEF)

struct BlockCache {
   uint32 param;
   uint32 numItems;
   uint32 itemSize;
   void **items;
   uint8 *pins;
   // Made by the first release and shared by every marked slot, so a write through a pointer from
   // Get would show up in all of them.
   void *zeroItem;
};

struct GrainTableCacheWaiter {
   uint32 index;
   GrainTableCacheWaitFn cb;
   void *data;
   GrainTableCacheWaiter *next;
};

struct GrainTableCache {
   BlockCache *bc;
   uint32 numItems;
   // Set only through SetLoaded: a slot can be cached, with its fill still running, and not loaded
   // yet.
   uint8 *loaded;
   GrainTableCacheWaiter *waiters; /* newest first */
};

namespace {

void *NewItem(const BlockCache *bc)
{
   return SparseAlignedCalloc(bc->itemSize);
}

// Compares four bytes at a time through memcpy, which needs no alignment, then the leftover bytes.
// With size 10, words is 2 and the second loop checks bytes 8 and 9.
bool AllZero(const void *p, uint32 size)
{
   const uint8 *b = (const uint8 *)p;
   uint32 words = size / 4;
   for (uint32 k = 0; k < words; k++) {
      uint32 w;
      memcpy(&w, b + 4 * k, 4);
      if (w != 0) {
         return false;
      }
   }
   for (uint32 k = words * 4; k < size; k++) {
      if (b[k] != 0) {
         return false;
      }
   }
   return true;
}

} // namespace

extern "C" {

BlockCache *BlockCache_Create(uint32 param, uint32 numItems, uint32 itemSize)
{
   BlockCache *bc = (BlockCache *)Util_SafeCalloc(1, sizeof *bc);
   bc->param = param;
   bc->numItems = numItems;
   bc->itemSize = itemSize;
   // With numItems 0 one spare slot is still allocated, though no index passes the range checks.
   bc->items = (void **)Util_SafeCalloc(numItems ? numItems : 1, sizeof *bc->items);
   bc->pins = (uint8 *)Util_SafeCalloc(numItems ? numItems : 1, 1);
   return bc;
}

void BlockCache_Destroy(BlockCache *bc)
{
   if (bc == NULL) {
      return;
   }
   for (uint32 i = 0; i < bc->numItems; i++) {
      // The marker is not an address from the allocator, so it must never reach SparseAlignedFree.
      if (bc->items[i] != NULL && bc->items[i] != BLOCKCACHE_ZERO_MARKER) {
         SparseAlignedFree(bc->items[i]);
      }
   }
   SparseAlignedFree(bc->zeroItem);
   free(bc->items);
   free(bc->pins);
   free(bc);
}

void *BlockCache_Get(BlockCache *bc, uint32 i)
{
   ASSERT(i < bc->numItems);
   void *p = bc->items[i];
   return p == BLOCKCACHE_ZERO_MARKER ? bc->zeroItem : p;
}

Bool BlockCache_Has(const BlockCache *bc, uint32 i)
{
   ASSERT(i < bc->numItems);
   return bc->items[i] != NULL;
}

// The new block is in its slot before fill runs, and stays there when fill fails; the caller gets
// fill's result, or 0 without a fill.
int BlockCache_Insert(BlockCache *bc, uint32 i, BlockCacheFillFn fill, void *data)
{
   VERIFY(i < bc->numItems);
   void *item = NewItem(bc);
   void *old = bc->items[i];
   /* A pinned item may still be the target of an I/O; only an idle one can go. */
   if (old != NULL && old != BLOCKCACHE_ZERO_MARKER && bc->pins[i] == 0) {
      SparseAlignedFree(old);
   }
   bc->items[i] = item;
   return fill ? fill(data, item) : 0;
}

// A slot nothing was inserted into still gives NULL here; only a marked slot gets a new zeroed
// block.
void *BlockCache_GetForWrite(BlockCache *bc, uint32 i)
{
   VERIFY(i < bc->numItems);
   if (bc->items[i] == BLOCKCACHE_ZERO_MARKER) {
      bc->items[i] = NewItem(bc);
   }
   return bc->items[i];
}

void BlockCache_ReleaseIfZero(BlockCache *bc, uint32 i)
{
   VERIFY(i < bc->numItems);
   void *p = bc->items[i];
   if (p == NULL || p == BLOCKCACHE_ZERO_MARKER || !AllZero(p, bc->itemSize)) {
      return;
   }
   if (bc->zeroItem == NULL) {
      bc->zeroItem = NewItem(bc);
   }
   // From here on, pointers to the old block held by callers dangle; they must fetch the slot
   // again.
   SparseAlignedFree(p);
   bc->items[i] = BLOCKCACHE_ZERO_MARKER;
}

void BlockCache_Pin(BlockCache *bc, uint32 i)
{
   VERIFY(i < bc->numItems);
   bc->pins[i]++;
}

void BlockCache_Unpin(BlockCache *bc, uint32 i)
{
   VERIFY(i < bc->numItems && bc->pins[i] > 0);
   bc->pins[i]--;
}

Bool BlockCache_IsPinned(const BlockCache *bc, uint32 i)
{
   ASSERT(i < bc->numItems);
   return bc->pins[i] != 0;
}

int GrainTableCache_Create(uint32 numItems, uint32 itemSize, GrainTableCache **out)
{
   GrainTableCache *gtc = (GrainTableCache *)Util_SafeCalloc(1, sizeof *gtc);
   gtc->bc = BlockCache_Create(0, numItems, itemSize);
   gtc->numItems = numItems;
   gtc->loaded = (uint8 *)Util_SafeCalloc(numItems ? numItems : 1, 1);
   *out = gtc;
   return 0;
}

void GrainTableCache_Destroy(GrainTableCache *gtc)
{
   if (gtc == NULL) {
      return;
   }
   // Waiters left over are dropped without running their callbacks, so whatever data they carry
   // stays with its owner.
   while (gtc->waiters) {
      GrainTableCacheWaiter *w = gtc->waiters;
      gtc->waiters = w->next;
      free(w);
   }
   BlockCache_Destroy(gtc->bc);
   free(gtc->loaded);
   free(gtc);
}

uint32 *GrainTableCache_Item(GrainTableCache *gtc, uint32 i)
{
   return (uint32 *)BlockCache_GetForWrite(gtc->bc, i);
}

const uint32 *GrainTableCache_Peek(const GrainTableCache *gtc, uint32 i)
{
   return (const uint32 *)BlockCache_Get(gtc->bc, i);
}

uint32 GrainTableCache_GetEntry(GrainTableCache *gtc, uint32 i, uint32 j)
{
   const uint32 *t = (const uint32 *)BlockCache_Get(gtc->bc, i);
   VERIFY(t != NULL && j < gtc->bc->itemSize / 4);
   return t[j];
}

void GrainTableCache_SetEntry(GrainTableCache *gtc, uint32 i, uint32 j, uint32 value)
{
   uint32 *t = (uint32 *)BlockCache_GetForWrite(gtc->bc, i);
   VERIFY(t != NULL && j < gtc->bc->itemSize / 4);
   t[j] = value;
}

Bool GrainTableCache_IsCached(const GrainTableCache *gtc, uint32 i)
{
   return BlockCache_Has(gtc->bc, i);
}

Bool GrainTableCache_IsLoaded(const GrainTableCache *gtc, uint32 i)
{
   ASSERT(i < gtc->numItems);
   return gtc->loaded[i] != 0;
}

void GrainTableCache_SetLoaded(GrainTableCache *gtc, uint32 i)
{
   VERIFY(i < gtc->numItems);
   gtc->loaded[i] = 1;
}

void GrainTableCache_ClearLoaded(GrainTableCache *gtc, uint32 i)
{
   VERIFY(i < gtc->numItems);
   gtc->loaded[i] = 0;
}

void GrainTableCache_Pin(GrainTableCache *gtc, uint32 i) { BlockCache_Pin(gtc->bc, i); }
void GrainTableCache_Unpin(GrainTableCache *gtc, uint32 i) { BlockCache_Unpin(gtc->bc, i); }

Bool GrainTableCache_IsPinned(const GrainTableCache *gtc, uint32 i)
{
   return BlockCache_IsPinned(gtc->bc, i);
}

void GrainTableCache_ReleaseIfZero(GrainTableCache *gtc, uint32 i)
{
   BlockCache_ReleaseIfZero(gtc->bc, i);
}

uint32 *GrainTableCache_Add(GrainTableCache *gtc, uint32 i)
{
   BlockCache_Insert(gtc->bc, i, NULL, NULL);
   return (uint32 *)BlockCache_Get(gtc->bc, i);
}

int GrainTableCache_Load(GrainTableCache *gtc, uint32 i, BlockCacheFillFn start, void *data)
{
   return BlockCache_Insert(gtc->bc, i, start, data);
}

// Only queues: nothing runs here even if item i is already loaded, until the next Wake for i.
void GrainTableCache_Wait(GrainTableCache *gtc, uint32 i, GrainTableCacheWaitFn cb,
                          void *data)
{
   GrainTableCacheWaiter *w = (GrainTableCacheWaiter *)Util_SafeMalloc(sizeof *w);
   w->index = i;
   w->cb = cb;
   w->data = data;
   w->next = gtc->waiters;
   gtc->waiters = w;
}

Bool GrainTableCache_HasWaiters(const GrainTableCache *gtc, uint32 i)
{
   for (const GrainTableCacheWaiter *w = gtc->waiters; w; w = w->next) {
      if (w->index == i) {
         return TRUE;
      }
   }
   return FALSE;
}

void GrainTableCache_Wake(GrainTableCache *gtc, uint32 i)
{
   /* A callback may add waiters or re-enter; take one oldest entry per pass. */
   while (GrainTableCache_IsLoaded(gtc, i)) {
      GrainTableCacheWaiter **oldest = NULL;
      // New waiters go in at the head, so the last match on this walk is the oldest one.
      for (GrainTableCacheWaiter **pp = &gtc->waiters; *pp; pp = &(*pp)->next) {
         if ((*pp)->index == i) {
            oldest = pp;
         }
      }
      if (oldest == NULL) {
         return;
      }
      GrainTableCacheWaiter *w = *oldest;
      *oldest = w->next;
      GrainTableCacheWaitFn cb = w->cb;
      void *data = w->data;
      // The entry is off the list and freed before the call, so a re-entrant Wake cannot run it
      // twice. The cache must survive the callback, because the loop reads the loaded flag again.
      free(w);
      cb(data);
   }
}

uint32 GrainTableCache_ItemSize(const GrainTableCache *gtc) { return gtc->bc->itemSize; }
uint32 GrainTableCache_NumItems(const GrainTableCache *gtc) { return gtc->numItems; }

} // extern "C"
