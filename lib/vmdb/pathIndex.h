/*
 * A hash index beside a string tree of the VM database: finds a node by its whole key with
 * one key comparison, where the tree's search compares the long shared prefixes of paths
 * once per level. The tree stays the store and gives the order; the index only points at
 * its nodes, so whoever inserts or removes a node of an indexed tree tells the index too.
 *
 * Like the tree, the index lives in the memory pool and holds offsets only (a slot names
 * a tree node by its offset), so every process that maps the pool can use it. It locks
 * nothing. Growing may fail for want of memory; the owner then drops the index and
 * searches the tree again, which finds the same nodes.
 */
#ifndef VMDB_PATH_INDEX_H
#define VMDB_PATH_INDEX_H

#include "rbtree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PathIndexSlot {
   uint32 hash;
   uint32 node;   /* offset of the tree node; 0 empty, PATH_INDEX_DEAD removed */
} PathIndexSlot;

typedef struct PathIndexBody {
   uint32 slots;   /* offset of the slot array */
   uint32 mask;    /* slot count - 1 (a power of two) */
   int32 used;     /* slots naming a node */
   int32 dead;     /* slots whose node was removed */
} PathIndexBody;

#define PATH_INDEX_DEAD 0xFFFFFFFFu

uint32 PathIndex_Hash(const char *key);
/* The same of a key whose length (len bytes, no NUL among them) the caller holds. */
uint32 PathIndex_HashLen(const char *key, size_t len);
/* A new, empty index in pool (its body offset), or 0 without memory. */
uint32 PathIndex_Create(const MemPool *pool);
void PathIndex_Destroy(const MemPool *pool, uint32 body);
/* The node of tree whose key is key, or NULL. */
StrTreeNode *PathIndex_Find(const StrTree *tree, uint32 body, const char *key);
/* The same with the key's PathIndex_Hash already known (a path is looked up in several
 * indexes, and more than once, by one operation). */
StrTreeNode *PathIndex_FindHashed(const StrTree *tree, uint32 body, const char *key,
                                  uint32 hash);
/* Forgets every node (the tree was emptied), giving back the room a very large tree
 * took, and half of room that was mostly empty. */
void PathIndex_Clear(const MemPool *pool, uint32 body);
/* Adds a node just inserted into tree (its key not yet indexed); FALSE without memory. */
Bool PathIndex_Add(const StrTree *tree, uint32 body, const StrTreeNode *node);
Bool PathIndex_AddHashed(const StrTree *tree, uint32 body, const StrTreeNode *node,
                         uint32 hash);
/* Forgets a node about to be removed from tree. */
void PathIndex_Remove(const StrTree *tree, uint32 body, const StrTreeNode *node);

/*
 * Starts loading the slot a look-up of hash begins at (body 0: none). An index of
 * thousands of keys is mostly out of the cache by the next look-up, and one operation
 * looks a path up in two indexes one after the other: started together, the two loads
 * wait once.
 */
static inline void
PathIndex_Prefetch(const MemPool *pool, uint32 body, uint32 hash)
{
   if (body != 0) {
      const PathIndexBody *b = (const PathIndexBody *)MemPool_Ptr(pool, body);
      const PathIndexSlot *slots = (const PathIndexSlot *)MemPool_Ptr(pool, b->slots);
      __builtin_prefetch(slots + (hash & b->mask));
   }
}

#ifdef __cplusplus
}
#endif

#endif /* VMDB_PATH_INDEX_H */
