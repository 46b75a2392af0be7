/*
 * Block cache and grain-table cache: a never-evicting array of equally sized, 4096-byte
 * aligned items indexed by number, and on top of it the table cache that adds a loaded
 * flag per item and a wait list of callbacks run once an item is loaded.
 *
 * Items belong to the cache and live until it is destroyed. An item found to hold only
 * zeros may be released and then served from one shared zero item; writing to it gives a
 * fresh item again (GetForWrite, Item, SetEntry). No locks: one extent owns a cache.
 */
#ifndef DISKLIB_BLOCK_CACHE_H
#define DISKLIB_BLOCK_CACHE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BlockCache BlockCache;
typedef int (*BlockCacheFillFn)(void *data, void *item);

BlockCache *BlockCache_Create(uint32 param, uint32 numItems, uint32 itemSize);
void BlockCache_Destroy(BlockCache *bc);
void *BlockCache_Get(BlockCache *bc, uint32 i);
Bool BlockCache_Has(const BlockCache *bc, uint32 i);
int BlockCache_Insert(BlockCache *bc, uint32 i, BlockCacheFillFn fill, void *data);
void *BlockCache_GetForWrite(BlockCache *bc, uint32 i);
void BlockCache_ReleaseIfZero(BlockCache *bc, uint32 i);
void BlockCache_Pin(BlockCache *bc, uint32 i);
void BlockCache_Unpin(BlockCache *bc, uint32 i);
Bool BlockCache_IsPinned(const BlockCache *bc, uint32 i);

typedef struct GrainTableCache GrainTableCache;
typedef void (*GrainTableCacheWaitFn)(void *data);

/* Returns 0 (success); the out cache is the new cache. */
int GrainTableCache_Create(uint32 numItems, uint32 itemSize, GrainTableCache **out);
void GrainTableCache_Destroy(GrainTableCache *gtc);
uint32 *GrainTableCache_Item(GrainTableCache *gtc, uint32 i);
/* Item i for reading: a released all-zero item reads as the shared zero item. */
const uint32 *GrainTableCache_Peek(const GrainTableCache *gtc, uint32 i);
uint32 GrainTableCache_GetEntry(GrainTableCache *gtc, uint32 i, uint32 j);
void GrainTableCache_SetEntry(GrainTableCache *gtc, uint32 i, uint32 j, uint32 value);
Bool GrainTableCache_IsCached(const GrainTableCache *gtc, uint32 i);
Bool GrainTableCache_IsLoaded(const GrainTableCache *gtc, uint32 i);
void GrainTableCache_SetLoaded(GrainTableCache *gtc, uint32 i);
void GrainTableCache_ClearLoaded(GrainTableCache *gtc, uint32 i);
void GrainTableCache_Pin(GrainTableCache *gtc, uint32 i);
void GrainTableCache_Unpin(GrainTableCache *gtc, uint32 i);
Bool GrainTableCache_IsPinned(const GrainTableCache *gtc, uint32 i);
void GrainTableCache_ReleaseIfZero(GrainTableCache *gtc, uint32 i);
uint32 *GrainTableCache_Add(GrainTableCache *gtc, uint32 i);
int GrainTableCache_Load(GrainTableCache *gtc, uint32 i, BlockCacheFillFn start, void *data);
void GrainTableCache_Wait(GrainTableCache *gtc, uint32 i, GrainTableCacheWaitFn cb,
                          void *data);
Bool GrainTableCache_HasWaiters(const GrainTableCache *gtc, uint32 i);
void GrainTableCache_Wake(GrainTableCache *gtc, uint32 i);
/* Item bytes, and the number of items. */
uint32 GrainTableCache_ItemSize(const GrainTableCache *gtc);
uint32 GrainTableCache_NumItems(const GrainTableCache *gtc);

#ifdef __cplusplus
}
#endif

#endif
