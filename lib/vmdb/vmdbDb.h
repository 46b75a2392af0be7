/*
 * The VM database core: the store under every context. It keeps the committed tuples,
 * the schema, the reference-path, mount and connection tables and the lock, all in one
 * memory pool, linked by offsets so that the shared part can be mapped by several
 * processes. Contexts and connections change it only through VmdbDb_Commit.
 *
 * The functions here are for the VM database's own modules (contexts, transactions,
 * callbacks, connections) and for code that declares schemas; ordinary code uses the
 * context API of vmdb.h. Unless noted, a function takes the database lock itself.
 */
#ifndef VMDB_DB_H
#define VMDB_DB_H

#include "vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VmdbCnx VmdbCnx;

VmdbError VmdbDb_AllocInPool(const MemPool *pool, const char *name, VmdbDb **db);
/* Fills a handle for a shared state that already exists in the pool (offset or 0). */
void VmdbDb_Attach(VmdbDb *db, const MemPool *pool, VmdbSecurityOps *ops,
                   uint32 sharedOffset, Bool owns);
uint32 VmdbDb_GetSharedOffset(VmdbDb *db);
/* Handle storage for VmdbDb_Attach, and its release (for a handle that owns nothing). */
size_t VmdbDb_HandleSize(void);
void VmdbDb_Detach(VmdbDb *db);

void VmdbDbLock(VmdbDb *db);
void VmdbDbUnlock(VmdbDb *db);
VmdbError VmdbDb_SetSecurityOps(VmdbDb *db, VmdbSecurityOps *ops);
VmdbSecurityOps *VmdbDb_GetSecurityOps(VmdbDb *db);
void VmdbDb_SetDebugLevel(VmdbDb *db, int level);
int VmdbDb_GetDebugLevel(VmdbDb *db);
void VmdbDb_SetFailureHook(VmdbDb *db, VmdbFailureHook hook);
uint32 VmdbDb_NewInstanceId(VmdbDb *db);
MemPool *VmdbDb_GetPool(VmdbDb *db);

VmdbError VmdbAddSchema(VmdbDb *db, const char *path, const VmdbSchemaNode *node,
                        Bool verify);
VmdbError VmdbDb_DeclareSchemaNode(VmdbDb *db, const char *path,
                                   const VmdbSchemaNode *node);
VmdbError VmdbDb_VerifySchemaNode(VmdbDb *db, const char *path,
                                  const VmdbSchemaNode *node);
VmdbError VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                              const char *value);
VmdbError VmdbDb_GetSchemaNode(VmdbDb *db, const char *path, VmdbSchemaNode *copy);
void VmdbDb_ClearSchemaNodeCopy(VmdbDb *db, VmdbSchemaNode *copy);
/* The declared type of path, without copying the node. */
VmdbError VmdbDb_GetSchemaType(VmdbDb *db, const char *path, int32 *type);
VmdbError VmdbDb_CheckAccess(VmdbDb *db, const char *path, int32 mask);
/*
 * Reads path through ctx and sets value there when the text read differs (an absent
 * value reads as ""): what a read and a set do, in one access inside a transaction.
 */
VmdbError VmdbCtxSetStringIfChanged(VmdbCtx *ctx, const char *path, const char *value);
/*
 * A declared schema node as the store keeps it. Declared nodes never change or go, so a
 * caller may keep one between calls and hand it back.
 */
typedef struct VmdbSchemaRec VmdbSchemaRec;
/* The declared node of path, or NULL when there is none. */
const VmdbSchemaRec *VmdbDb_FindSchemaRec(VmdbDb *db, const char *path);
/*
 * VmdbCtxSetStringIfChanged for a caller that has already resolved path and found its
 * node: abs (absLen bytes long) is what path resolves to through ctx, cross references
 * aside, and node is the declared node of abs. Whatever either would leave to chance (a
 * cross reference on abs) goes the ordinary way.
 */
VmdbError VmdbCtxSetStringIfChangedAt(VmdbCtx *ctx, const char *path, const char *abs,
                                      size_t absLen, const VmdbSchemaRec *node,
                                      const char *value);

/* One set of a subtree's read: what VmdbCtxSetStringIfChangedAt takes but the path. */
typedef struct VmdbSubtreeValue {
   const char *abs;
   size_t absLen;
   const VmdbSchemaRec *node;
   const char *value;
} VmdbSubtreeValue;
/*
 * Whether a set may be one of VmdbCtxReplaceSubtree's: a value (no node, one-of or
 * reference) with no one-of above it, not derived, that the set's check takes as it is.
 * Asks nothing that changes: no lock.
 */
Bool VmdbCtxSubtreeValueOk(VmdbCtx *ctx, const VmdbSubtreeValue *v);
/*
 * What Vmdb_Unset(ctx, start) and then VmdbCtxSetStringIfChangedAt of each value in turn
 * leave in ctx's open transaction, made at once and committed (Vmdb_EndTransaction(ctx,
 * TRUE)), for a transaction that holds nothing yet. Every value was taken by
 * VmdbCtxSubtreeValueOk and lies below start. The commit's result, with the transaction
 * ended; 1 when this does not apply, with the transaction as it was: the caller makes the
 * calls.
 */
VmdbError VmdbCtxReplaceSubtree(VmdbCtx *ctx, const char *start,
                                const VmdbSubtreeValue *values, size_t count);

/* Calls fn(data, path, entryPath, entryValue) over the subtree, in key order. */
typedef VmdbError (*VmdbDbEnumFn)(void *data, const char *path, const char *entryPath,
                                  const void *entry);
VmdbError VmdbDb_Enumerate(VmdbDb *db, const char *path, Bool schema, VmdbDbEnumFn fn,
                           void *data);
void VmdbDb_SetSchemaFlags(VmdbDb *db, const char *path, int32 flags);
VmdbError VmdbDb_DeriveSchema(VmdbDb *db, const char *dst, const char *srcRel);

VmdbError VmdbDb_Commit(VmdbDb *db, VmdbOp *ops, VmdbCtx *ctx, VmdbCnx *cnx, Bool queued,
                        Bool *applied);
VmdbError VmdbDb_ApplyOps(VmdbDb *db, VmdbOp *ops, VmdbCtxState *committer);
VmdbError VmdbDb_SetTuple(VmdbDb *db, int kind, const char *path, uint64 version,
                          const char *value);
VmdbError VmdbDb_DispatchCallbacks(VmdbDb *db, VmdbOp *ops, VmdbCtxState *committer);
void VmdbDb_ScheduleDelivery(VmdbDb *db, VmdbCtxState *state);
VmdbError VmdbDb_CloseAllConnections(VmdbDb *db);

/* Number of tuples (schema FALSE) or schema nodes in the subtree of path. */
int32 VmdbDb_CountEntries(VmdbDb *db, const char *path, Bool schema);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_DB_H */
