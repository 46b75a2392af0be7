/*
 * Cbtree: keys stored under separator-split paths, for finding every key that applies to
 * a changed path with one walk from the root (the path's node and its ancestors).
 *
 * Array placeholders are what makes it more than a trie: a component "#" or "##" stands
 * for every element of an array, "#12" or "##3" for one element. A key stored under a
 * placeholder applies to every element; an element that gets a node of its own starts
 * with copies of its placeholder's keys and keeps receiving keys added there later. Each
 * node counts the keys of its subtree, so empty branches are pruned at once.
 *
 * The tree lives in a memory pool (nodes, names and children arrays are pool memory and
 * link by offsets), so it can sit in memory shared between processes. It does not know
 * what keys mean: every node carries one data word, and the three operations of the view
 * add a key to a data word, remove one, and copy a data word for a cloned node. The view
 * is the caller's (kept on the stack around a stored body) unless a create operation
 * made it; nodes are returned as pointers into pool memory, valid until removed.
 */
#ifndef VMDB_CBTREE_H
#define VMDB_CBTREE_H

#include "mempool.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Cbtree Cbtree;

typedef struct CbtreeBody {
   uint32 root;         /* offset of the root node */
   uint32 numNodes;     /* nodes below the root */
   uint32 defaultData;  /* data word of new nodes */
   int32 capacity;      /* initial capacity of children arrays */
   int32 step;          /* growth step of children arrays */
   uint8 separator;
} CbtreeBody;

typedef struct CbtreeNode {
   uint32 parent;    /* offset; 0 for the root */
   uint32 children;  /* SortedStrArray body of child node offsets, 0 until the first */
   uint32 name;      /* pool string; "" for the root */
   uint32 data;
   uint32 count;     /* keys held in this subtree, this node included */
} CbtreeNode;

typedef void (*CbtreeDataFreeFn)(uint32 data);
typedef void (*CbtreeDataFreeMethod)(Cbtree *tree, uint32 data);
/* Copies a data word for a cloned node; TRUE on success. */
typedef Bool (*CbtreeCloneDataFn)(Cbtree *tree, uint32 data, uint32 *out);
/* Adds a key to a data word; TRUE on success. */
typedef Bool (*CbtreeAddDataFn)(Cbtree *tree, uint32 data, uint32 key, uint32 *out);
/* Removes a key from a data word; TRUE when it was there. */
typedef Bool (*CbtreeRemoveDataFn)(Cbtree *tree, uint32 data, uint32 key, uint32 *out);

struct Cbtree {
   MemPool pool;
   CbtreeDataFreeFn dataFreeFn;          /* setting one of the two clears the other */
   CbtreeDataFreeMethod dataFreeMethod;
   uint8 ownsView;
   CbtreeBody *body;
   CbtreeCloneDataFn cloneData;
   CbtreeAddDataFn addData;
   CbtreeRemoveDataFn removeData;
};

/* Owned views in the process heap pool or a given pool; NULL on failure. */
Cbtree *CbtreeCreate(char separator, uint32 defaultData, int32 capacity, int32 step);
Cbtree *CbtreeCreateInPool(const MemPool *pool, char separator, uint32 defaultData,
                           int32 capacity, int32 step);
/* Body and root for a view whose pool is filled in; FALSE when memory runs out. */
Bool CbtreeInit(Cbtree *tree, char separator, uint32 defaultData, int32 capacity,
                int32 step);
/* Frees every node below the root, the root's children array and its data. */
void CbtreeClear(Cbtree *tree);
/* Clears, frees the root and the body, and the view when owned; NULL is ignored. */
void CbtreeDestroy(Cbtree *tree);

/* Adds key under path (which begins with the separator); the node, or NULL. */
CbtreeNode *CbtreeInsert(Cbtree *tree, const char *path, uint32 key);
/* Removes key under path; FALSE only when the path cannot be copied. */
Bool CbtreeRemove(Cbtree *tree, const char *path, uint32 key);
/* The deepest node for path, exact components first, then placeholders. */
CbtreeNode *CbtreeLookup(Cbtree *tree, const char *path, Bool *wholePath);
/* The node of path by exact components only, or NULL. */
CbtreeNode *CbtreeFind(Cbtree *tree, const char *path);
/* As CbtreeFind, creating missing nodes; data is stored in the last node. */
CbtreeNode *CbtreeFindOrCreate(Cbtree *tree, const char *path, uint32 data);

CbtreeNode *CbtreeFindChild(Cbtree *tree, CbtreeNode *node, const char *name);
CbtreeNode *CbtreeAddChild(Cbtree *tree, CbtreeNode *parent, const char *name,
                           uint32 data);
Bool CbtreeAttachChild(Cbtree *tree, CbtreeNode *parent, CbtreeNode *child);
/* Unlinks node from its parent and frees its subtree; counts are the caller's. */
void CbtreeRemoveNode(Cbtree *tree, CbtreeNode *node);
/* A copy of src named name, its parent link set to parent but not attached. */
CbtreeNode *CbtreeCloneSubtree(Cbtree *tree, CbtreeNode *src, CbtreeNode *parent,
                               const char *name);
void CbtreeFreeSubtree(Cbtree *tree, CbtreeNode *node);
void CbtreeAddCount(Cbtree *tree, CbtreeNode *node, int32 delta);

/* Accessors; children by index in name order. */
CbtreeNode *Cbtree_GetChild(Cbtree *tree, CbtreeNode *node, int32 index);
int32 Cbtree_GetChildCount(Cbtree *tree, CbtreeNode *node);
CbtreeNode *Cbtree_GetParent(Cbtree *tree, CbtreeNode *node);
CbtreeNode *Cbtree_GetRoot(Cbtree *tree);
const char *Cbtree_GetName(Cbtree *tree, CbtreeNode *node);
uint32 Cbtree_GetData(Cbtree *tree, CbtreeNode *node);
void Cbtree_SetData(Cbtree *tree, CbtreeNode *node, uint32 data);
uint32 Cbtree_GetCount(Cbtree *tree, CbtreeNode *node);
uint32 Cbtree_GetNodeCount(Cbtree *tree);
void Cbtree_SetValueFreeFn(Cbtree *tree, CbtreeDataFreeFn fn);
void Cbtree_SetValueFreeMethod(Cbtree *tree, CbtreeDataFreeMethod method);

/* "#" or "##". */
Bool Cbtree_IsPlaceholder(const char *component);
/* "#" for "#12", "##" for "##3"; NULL for anything else, placeholders included. */
const char *Cbtree_PlaceholderOf(const char *component);
/* A concrete index ("#12", "##3"). */
Bool Cbtree_IsIndexed(const char *component);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_CBTREE_H */
