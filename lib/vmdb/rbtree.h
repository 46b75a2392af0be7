/*
 * Ordered containers of the VM database, stored entirely in a memory pool.
 *
 * One red-black tree design in three instances that differ only in their keys:
 *   StrTree   string keys in strcmp order;
 *   PathTree  string keys where a key ending in "/" equals every key below it;
 *   IdTree    signed 32-bit keys;
 * and SortedStrArray, an array of (string key, value) entries kept sorted.
 *
 * Every link inside a container is a 32-bit offset from the pool base, so a stored
 * container does not depend on the address it is mapped at. The caller works through a
 * small view (a copy of the pool record, the value-freeing choice, an owned flag and a
 * pointer to the stored body); owners that outlive their views keep only the body offset
 * and build a view around it when they need one (StrTree_View).
 *
 * Nodes are returned as pointers into pool memory: read their key with StrTree_Key (or
 * node->key for IdTree) and their value word directly. A node stays valid until it is
 * removed itself, whatever else is inserted or removed. No container locks anything.
 * Storage comes from the view's pool only; key strings are copied into the pool.
 */
#ifndef VMDB_RBTREE_H
#define VMDB_RBTREE_H

#include "mempool.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StrTreeNode {
   uint32 parent;
   uint32 left;
   uint32 right;
   uint32 color;   /* 1 red, 0 black */
   uint32 key;     /* offset of the key copy; IdTree: the key itself */
   uint32 value;   /* the caller's word, never interpreted */
} StrTreeNode;

typedef struct StrTreeBody {
   uint32 root;
   uint32 sentinel;
   int32 count;
} StrTreeBody;

typedef struct StrTree StrTree;
typedef void (*StrTreeValueFreeFn)(uint32 value);
typedef void (*StrTreeValueFreeMethod)(StrTree *view, uint32 value);

struct StrTree {
   MemPool pool;
   StrTreeValueFreeFn valueFreeFn;
   StrTreeValueFreeMethod valueFreeMethod;
   uint8 owned;
   StrTreeBody *body;
};

typedef StrTree PathTree;
typedef StrTree IdTree;
typedef StrTreeNode PathTreeNode;
typedef StrTreeNode IdTreeNode;
typedef StrTreeValueFreeFn PathTreeValueFreeFn;
typedef StrTreeValueFreeFn IdTreeValueFreeFn;
typedef StrTreeValueFreeMethod PathTreeValueFreeMethod;
typedef StrTreeValueFreeMethod IdTreeValueFreeMethod;

/* Key of a node of a string tree. */
static inline const char *
StrTree_Key(const StrTree *t, const StrTreeNode *n)
{
   return (const char *)MemPool_Ptr(&t->pool, n->key);
}
#define PathTree_Key StrTree_Key

/* A non-owned view around a stored body (bodyOffset from the pool base). */
static inline void
StrTree_View(StrTree *view, const MemPool *pool, StrTreeValueFreeFn fn,
             StrTreeValueFreeMethod method, uint32 bodyOffset)
{
   view->pool = *pool;
   view->valueFreeFn = fn;
   view->valueFreeMethod = method;
   view->owned = 0;
   view->body = (StrTreeBody *)MemPool_Ptr(pool, bodyOffset);
}
#define PathTree_View StrTree_View
#define IdTree_View StrTree_View

/* PathTree order: a non-empty key ending in "/" equals every key that extends it. */
int PathTree_Compare(const char *a, const char *b);

#define RBTREE_DECLARE(P, KEY)                                                       \
   StrTree *P##_Create(void);                                                       \
   StrTree *P##_CreateInPool(const MemPool *pool);                                  \
   Bool P##_Init(StrTree *view);                                                    \
   void P##_Destroy(StrTree *view);                                                 \
   void P##_Clear(StrTree *view);                                                   \
   int32 P##_Count(const StrTree *view);                                            \
   StrTreeValueFreeFn P##_SetValueFreeFn(StrTree *view, StrTreeValueFreeFn fn);     \
   StrTreeValueFreeMethod P##_SetValueFreeMethod(StrTree *view,                     \
                                                 StrTreeValueFreeMethod method);    \
   StrTreeNode *P##_Insert(StrTree *view, KEY key, uint32 value);                   \
   /* Insert, trying first the few places right after hint (a node of the tree). */   \
   StrTreeNode *P##_InsertNear(StrTree *view, KEY key, uint32 value,                \
                               const StrTreeNode *hint);                            \
   StrTreeNode *P##_Find(const StrTree *view, KEY key);                             \
   StrTreeNode *P##_LowerBound(const StrTree *view, KEY key);                       \
   StrTreeNode *P##_UpperBound(const StrTree *view, KEY key);                       \
   StrTreeNode *P##_First(const StrTree *view);                                     \
   StrTreeNode *P##_Next(const StrTree *view, const StrTreeNode *node);             \
   StrTreeNode *P##_Prev(const StrTree *view, const StrTreeNode *node);             \
   void P##_Remove(StrTree *view, StrTreeNode *node);                               \
   void P##_RemoveRange(StrTree *view, StrTreeNode *first, StrTreeNode *end);

RBTREE_DECLARE(StrTree, const char *)
RBTREE_DECLARE(PathTree, const char *)
RBTREE_DECLARE(IdTree, int32)

/*
 * String-tree nodes whose memory the caller owns (a transaction's entries, given back
 * all at once when it ends): StrTree_InsertNearIn places the node in room, which holds
 * StrTree_NodeSize(key) bytes of the tree's pool; a tree holding such nodes is emptied
 * with StrTree_Forget, which frees no node and no value, and is never removed from.
 * last, when not NULL, says on entry whether hint is the tree's last node, and on return
 * whether the new node is (FALSE may stand for "not known").
 */
size_t StrTree_NodeSize(const char *key);
/* The same for a key of keyLen bytes (a caller that measured it, inline). */
static inline size_t
StrTree_NodeSizeLen(size_t keyLen)
{
   return sizeof(StrTreeNode) + keyLen + 1;
}
StrTreeNode *StrTree_InsertNearIn(StrTree *view, const char *key, uint32 value,
                                  const StrTreeNode *hint, void *room, Bool *last);
/*
 * A node of key and value made in room (as StrTree_InsertNearIn would make it) but left
 * out of the tree, where StrTree_LinkNear puts it later (it finds it by its own key);
 * until then nothing in the tree knows of it.
 */
StrTreeNode *StrTree_PrepareIn(StrTree *view, const char *key, uint32 value, void *room);
/* The same for a key of keyLen bytes. */
StrTreeNode *StrTree_PrepareInLen(StrTree *view, const char *key, size_t keyLen, uint32 value,
                                  void *room);
StrTreeNode *StrTree_LinkNear(StrTree *view, StrTreeNode *node, const StrTreeNode *hint,
                              Bool *last);
/* Whether node is in the tree (false for one StrTree_PrepareIn made and none linked yet). */
Bool StrTree_IsLinked(const StrTree *view, const StrTreeNode *node);
void StrTree_Forget(StrTree *view);

/* ---- SortedStrArray ------------------------------------------------------------------ */

typedef struct SortedStrArrayEntry {
   uint32 key;     /* offset of the key copy */
   uint32 value;
} SortedStrArrayEntry;

typedef struct SortedStrArrayBody {
   uint32 storage;   /* offset of the entry array, 0 when none */
   int32 count;
   int32 capacity;
   int32 step;       /* growth and shrink step, at least 1 */
} SortedStrArrayBody;

typedef struct SortedStrArray SortedStrArray;
typedef void (*SortedStrArrayValueFreeFn)(uint32 value);
typedef void (*SortedStrArrayValueFreeMethod)(SortedStrArray *view, uint32 value);

struct SortedStrArray {
   MemPool pool;
   SortedStrArrayValueFreeFn valueFreeFn;
   SortedStrArrayValueFreeMethod valueFreeMethod;
   uint8 owned;
   SortedStrArrayBody *body;
};

SortedStrArray *SortedStrArray_Create(int32 capacity, int32 step);
SortedStrArray *SortedStrArray_CreateInPool(const MemPool *pool, int32 capacity,
                                            int32 step);
Bool SortedStrArray_Init(SortedStrArray *view, int32 capacity, int32 step);
void SortedStrArray_Destroy(SortedStrArray *view);
int32 SortedStrArray_Count(const SortedStrArray *view);
int32 SortedStrArray_SetStep(SortedStrArray *view, int32 step);
SortedStrArrayValueFreeFn SortedStrArray_SetValueFreeFn(SortedStrArray *view,
                                                        SortedStrArrayValueFreeFn fn);
SortedStrArrayValueFreeMethod
SortedStrArray_SetValueFreeMethod(SortedStrArray *view, SortedStrArrayValueFreeMethod m);
Bool SortedStrArray_Insert(SortedStrArray *view, const char *key, uint32 value);
Bool SortedStrArray_Find(const SortedStrArray *view, const char *key, int32 *index);
const char *SortedStrArray_KeyAt(const SortedStrArray *view, int32 index);
uint32 SortedStrArray_ValueAt(const SortedStrArray *view, int32 index);
Bool SortedStrArray_SetValueAt(SortedStrArray *view, int32 index, uint32 value);
Bool SortedStrArray_RemoveAt(SortedStrArray *view, int32 index);
Bool SortedStrArray_RemoveRange(SortedStrArray *view, int32 start, int32 end);
Bool SortedStrArray_RemoveAll(SortedStrArray *view);
/* Storage capacity in entries (for callers that watch memory use, and tests). */
int32 SortedStrArray_Capacity(const SortedStrArray *view);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_RBTREE_H */
