/*
 * Internals shared by the context, walking and transaction sources (private). Every
 * function here expects the caller to hold the database lock.
 */
#ifndef VMDB_CTX_INT_H
#define VMDB_CTX_INT_H

#include "vmdbInt.h"

extern "C" {

VmdbError VmdbCtxResolve(VmdbCtx *ctx, const char *path, char *out);
VmdbError VmdbCtxResolveXrefs(VmdbCtx *ctx, char *path);
/* Whether a declared reference lies on path (the search VmdbCtxXrefMayApply ends in). */
bool VmdbCtxRefOnPath(VmdbCtx *ctx, const char *path);

/*
 * Whether a cross reference may redirect path (of the declared node, when not NULL):
 * false when VmdbCtxResolveXrefs keeps it. Asked once per value a file's read sets, and
 * mostly answered by the node alone: inline, the search left to the call.
 */
static inline bool
VmdbCtxXrefMayApply(VmdbCtx *ctx, const char *path, const VmdbSchemaRec *node)
{
   VmdbDb *db = ctx->db;
   /*
    * The references are the declared XREF nodes, and a node's ancestors are all declared
    * before it: one with no XREF at or above it has none on its path. Unless the levels
    * are out of date, or hold a reference they cannot follow (which sends every path to
    * the search).
    */
   if (node != NULL && node->type != VMDB_TYPE_XREF && !node->belowXref &&
       db->refLevelsCount == PathTree_Count(&db->refs) &&
       (db->refLevels.empty() || !db->refLevels[0].isRef)) {
      return false;
   }
   return VmdbCtxRefOnPath(ctx, path);
}
VmdbError VmdbCtxPrepare(VmdbCtx *ctx, const char *path, char *abs, VmdbLookup *lookup);
VmdbTxnEntry *VmdbCtxFindEntry(VmdbCtx *ctx, const char *path);
VmdbTxnEntry *VmdbCtxFindEntryFor(VmdbCtx *ctx, const char *path, VmdbLookup *lookup);
/*
 * The common access step: kind get, set or unset of an absolute, resolved path. For a
 * get, *outValue points into the database (or into work) until the lock is released.
 */
VmdbError VmdbCtxAccess(VmdbCtx *ctx, int kind, bool local, const char *path,
                        VmdbLookup *lookup, const char *newValue, const char **outValue,
                        char *work);
/*
 * VmdbCtxAccess's set inside a transaction once a get of path met or made its entry
 * (lookup->node and lookup->entry known, the entry not NULL): the same checks and the
 * same entry, without the searches the get answered.
 */
VmdbError VmdbCtxSetEntryKnown(VmdbCtx *ctx, const char *path, VmdbLookup *lookup,
                               const char *value);
void VmdbCtxFinishFree(VmdbCtx *ctx);
/* Per-tuple step of Vmdb_CopyTuplesToCtx: 0 to go on, negative to stop. */
VmdbError VmdbUtilCopyTuplesCb(void *data, const char *srcBase, const char *path,
                               const void *tuple);

/* Tree walking over the schema, the transaction and the committed tuples. */
bool VmdbCtxElementFree(VmdbCtx *ctx, const char *elementPath);
/* 0 with the absolute path in out, 1 when there is none, negative on failure. */
VmdbError VmdbCtxFirstChild(VmdbCtx *ctx, const char *path, char *out);
VmdbError VmdbCtxNextSibling(VmdbCtx *ctx, const char *path, char *out);
/* The next declared sibling, skipping the elements of an array (for a placeholder). */
VmdbError VmdbCtxNextSchemaSibling(VmdbCtx *ctx, const char *path, char *out);
bool VmdbCtxIsPlaceholder(const char *path);
/*
 * Pre-order walk of start and every position below it (array placeholders replaced by
 * their elements). visit answers 0 to descend, 1 to skip the position's subtree, or a
 * negative error that ends the walk.
 */
typedef VmdbError (*VmdbCtxVisitFn)(VmdbCtx *ctx, const char *path, void *data);
VmdbError VmdbCtxWalk(VmdbCtx *ctx, const char *start, VmdbCtxVisitFn visit, void *data);

}

/* A key to sort and what it belongs to. */
struct VmdbKeyed {
   const char *key;
   uint32 tag;
};
/* Sorts items by key (byte order), fastest when they come in a few ascending runs. */
void VmdbSortKeyed(VmdbKeyed *items, VmdbKeyed *buf, int32 count);

#endif /* VMDB_CTX_INT_H */
