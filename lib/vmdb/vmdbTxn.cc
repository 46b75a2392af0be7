/*
 * Transactions: beginning and ending, the ordered operation list handed to the commit,
 * and the subtree operations (read a whole subtree, copy committed values).
 *
 * The list runs: unsets of plain paths, unsets of array elements, sets and reads, local
 * operations; each group in path order.
 */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "log.h"
#include "vmdbCtxInt.h"

namespace {

void
ClearTransaction(VmdbCtx *ctx)
{
   VmdbCtxClearEntries(ctx);
   ctx->state->inTxn = 0;
   ctx->state->changed = 0;
}

enum EndMode { kDiscard = 0, kAtOnce = 1, kQueued = 2 };

void
FreeQueuedOps(VmdbDb *db, VmdbOp *ops)
{
   while (ops != NULL) {
      VmdbOp *next = (VmdbOp *)VmdbPtr(db, ops->nextOff);
      MemPool_Free(&db->pool, VmdbPtr(db, ops->pathOff));
      MemPool_Free(&db->pool, VmdbPtr(db, ops->valueOff));
      MemPool_Free(&db->pool, ops);
      ops = next;
   }
}

VmdbError
EndTransaction(VmdbCtx *ctx, EndMode mode, void *data)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   if (!st->inTxn) {
      return mode == kDiscard ? VMDB_S_FALSE : VMDB_E_NOT_IN_TRANSACTION;
   }
   if (mode == kDiscard || !st->changed) {
      ClearTransaction(ctx);
      return 0;
   }

   /*
    * The deferred entries and those set aside go into the list in their places in path
    * order among the others (sorting may link the latter into the tree: first).
    */
   int32 asideCount;
   const uint32 *aside = VmdbCtxAsideSorted(ctx, &asideCount);
   StrTree entries;
   VmdbCtxEntriesAsIs(ctx, &entries);
   VmdbDeferredEntry *deferred = (VmdbDeferredEntry *)VmdbPtr(db, st->deferred);
   int32 count = StrTree_Count(&entries) + st->deferredLeft + asideCount;
   MemPool *pool = &db->pool;
   VmdbError err = 0;

   /* A commit at once borrows the entries' strings and needs only one block of records. */
   VmdbOp *block = NULL;
   if (mode == kAtOnce) {
      /* Each record is cleared as it is filled, while it is in the cache anyway. */
      block = (VmdbOp *)MemPool_Alloc(pool, (size_t)count * sizeof *block);
      if (block == NULL) {
         ClearTransaction(ctx);
         return VMDB_E_NO_MEMORY;
      }
   }

   /* Four groups, each kept in path order. */
   VmdbOpGroups<4> groups;
   int32 i = 0;
   StrTreeNode *n = StrTree_First(&entries);
   int32 d = 0;
   int32 a = 0;
   for (;;) {
      while (d < st->deferredCount && deferred[d].entry == 0) {
         d++;   // taken into the tree
      }
      /* The first in path order of the three (no path is in two of them). */
      const StrTreeNode *asideNode =
         a < asideCount ? (const StrTreeNode *)VmdbPtr(db, aside[a]) : NULL;
      const char *path = n != NULL ? StrTree_Key(&entries, n) : NULL;
      int from = 0;
      if (d < st->deferredCount) {
         const char *k = VmdbStr(db, deferred[d].path);
         if (path == NULL || strcmp(k, path) < 0) {
            path = k;
            from = 1;
         }
      }
      if (asideNode != NULL) {
         const char *k = StrTree_Key(&entries, asideNode);
         if (path == NULL || strcmp(k, path) < 0) {
            path = k;
            from = 2;
         }
      }
      if (path == NULL) {
         break;
      }
      uint32 pathOff;
      VmdbTxnEntry *e;
      bool element = false;   // known to be an array element's path
      if (from == 0) {
         pathOff = n->key;
         e = (VmdbTxnEntry *)VmdbPtr(db, n->value);
         n = StrTree_Next(&entries, n);
      } else if (from == 1) {
         pathOff = deferred[d].path;
         e = (VmdbTxnEntry *)VmdbPtr(db, deferred[d].entry);
         element = deferred[d].node == 0;   // a value's entry has its node made
         d++;
      } else {
         pathOff = asideNode->key;
         e = (VmdbTxnEntry *)VmdbPtr(db, asideNode->value);
         a++;
      }
      VmdbOp *op;
      if (mode == kAtOnce) {
         op = &block[i++];
         /* A copy of a cleared record becomes a few vector stores; a memset of this size
          * becomes a string store, whose start-up cost was a third of this loop. */
         static const VmdbOp kCleared = {};
         memcpy((void *)op, &kCleared, sizeof *op);
         op->pathOff = pathOff;
         op->valueOff = e->value;
      } else {
         op = (VmdbOp *)MemPool_Calloc(pool, 1, sizeof *op);
         char *p = op != NULL ? VmdbUtil_PoolStrdup(pool, path) : NULL;
         char *v = p != NULL && e->value != 0 ? VmdbUtil_PoolStrdup(pool, VmdbStr(db, e->value))
                                              : NULL;
         if (p == NULL || (e->value != 0 && v == NULL)) {
            MemPool_Free(pool, p);
            MemPool_Free(pool, op);
            err = VMDB_E_NO_MEMORY;
            break;
         }
         op->pathOff = VmdbOff(db, p);
         op->valueOff = VmdbOff(db, v);
         op->commitData = data;
      }
      op->kind = e->kind;
      op->tupleHint = e->tuple;
      op->tupleHintGen = e->tupleGen;
      op->noTupleSince = e->tuple == 0 ? st->txnInserts + 1 : 0;
      op->schemaHint = e->schema;
      op->pathHash = e->hash;
      op->pathHashKnown = e->hashKnown != 0;
      op->local = e->local;
      op->testAndSet = e->testAndSet;
      op->version = e->version;
      int g;
      if (e->local) {
         g = 3;
      } else if (e->kind == VMDB_OP_UNSET) {
         g = element || VmdbUtil_IsArrayLeaf(path) ? 1 : 0;
         op->elementUnset = g == 1;
      } else {
         g = 2;
      }
      groups.Add(db, g, op);
   }
   VmdbOp *first = groups.Join(db);

   Bool applied = FALSE;
   if (err == 0) {
      err = VmdbDb_Commit(db, first, ctx, NULL, mode == kQueued, &applied);
   }
   if (mode == kAtOnce) {
      MemPool_Free(pool, block);
   } else if (err < 0 || applied) {
      FreeQueuedOps(db, first);
   }
   /* Otherwise the list went to a peer: the connection completes and frees it. */
   ClearTransaction(ctx);
   return err;
}

/* ReadTree: a get of every reachable position, so that the commit checks them all. */
VmdbError
ReadOne(VmdbCtx *ctx, const char *path, void *data)
{
   VmdbDb *db = ctx->db;
   char parent[VMDB_PATH_SIZE], leaf[VMDB_PATH_SIZE], work[VMDB_PATH_SIZE];
   if (VmdbUtil_SplitPath(path, parent, leaf)) {
      VmdbSchemaRec *pnode;
      if (VmdbDb_FindSchemaNode(db, parent, &pnode) == 0 && pnode->type == VMDB_TYPE_ONEOF) {
         VmdbLookup pl = {};
         const char *value = NULL;
         VmdbError err = VmdbCtxAccess(ctx, VMDB_OP_GET, false, parent, &pl, NULL, &value,
                                       work);
         if (err < 0) {
            return err;
         }
         if (strcmp(value != NULL ? value : "", leaf) != 0) {
            return 1;   // an unselected branch is neither read nor entered
         }
      }
   }
   VmdbLookup lookup = {};
   const char *value;
   VmdbError err = VmdbCtxAccess(ctx, VMDB_OP_GET, false, path, &lookup, NULL, &value, work);
   return err < 0 ? err : 0;
}

struct CopyState {
   VmdbCtx *dst;
   const char *srcBase;
   const char *dstBase;
};

} // namespace

extern "C" VmdbError
Vmdb_BeginTransaction(VmdbCtx *ctx)
{
   VmdbDbLock(ctx->db);
   VmdbError err = 0;
   if (ctx->state->inTxn) {
      err = VMDB_E_IN_TRANSACTION;
   } else {
      ctx->state->inTxn = 1;
      ctx->state->txnInserts = ctx->db->shared->tupleInserts;
   }
   VmdbDbUnlock(ctx->db);
   return err;
}

extern "C" Bool
Vmdb_NotInTransaction(VmdbCtx *ctx)
{
   return !ctx->state->inTxn;
}

extern "C" VmdbError
Vmdb_EndTransaction(VmdbCtx *ctx, Bool commit)
{
   if (Vmdb_GetDbMode(ctx->db) == VMDB_MODE_SYNC) {
      return EndTransaction(ctx, commit ? kAtOnce : kDiscard, NULL);
   }
   return Vmdb_EndTransactionWithData(ctx, commit, NULL);
}

extern "C" VmdbError
Vmdb_EndTransactionWithData(VmdbCtx *ctx, Bool commit, void *data)
{
   return EndTransaction(ctx, commit ? kQueued : kDiscard, data);
}

extern "C" VmdbError
Vmdb_ReadTree(VmdbCtx *ctx, const char *path)
{
   if (!ctx->state->inTxn) {
      return VMDB_E_NOT_IN_TRANSACTION;
   }
   char abs[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(ctx, path, abs);
   if (err != 0) {
      return err;
   }
   VmdbDbLock(ctx->db);
   VmdbSchemaRec *node;
   err = VmdbDb_FindSchemaNode(ctx->db, abs, &node);
   if (err == 0) {
      err = VmdbCtxWalk(ctx, abs, ReadOne, NULL);
   }
   VmdbDbUnlock(ctx->db);
   return err;
}

extern "C" VmdbError
Vmdb_DuplicateTree(VmdbCtx *ctx, const char *srcPath, const char *dstPath)
{
   VmdbDb *db = ctx->db;
   if (ctx->state->inTxn) {
      return VMDB_E_IN_TRANSACTION;
   }
   char src[VMDB_PATH_SIZE], dst[VMDB_PATH_SIZE], end[VMDB_PATH_SIZE + 1];
   if (VmdbUtil_ResolvePath(srcPath, "", src) != 0 ||
       VmdbUtil_ResolvePath(dstPath, "", dst) != 0) {
      return VMDB_E_BAD_PATH;
   }
   VmdbUtil_SubtreeEndKey(src, end);
   MemPool *pool = &db->pool;
   VmdbError err = 0;
   VmdbOp *ops = NULL;

   VmdbDbLock(db);
   for (StrTreeNode *n = StrTree_LowerBound(&db->tuples, src);
        n != NULL && strcmp(StrTree_Key(&db->tuples, n), end) < 0;
        n = StrTree_Next(&db->tuples, n)) {
      VmdbTuple *t = (VmdbTuple *)VmdbPtr(db, n->value);
      if (!t->hasValue) {
         continue;   // an unset marker holds no value to copy
      }
      char rel[VMDB_PATH_SIZE], target[VMDB_PATH_SIZE];
      err = VmdbUtil_MakeRelativePath(StrTree_Key(&db->tuples, n), src, rel);
      if (err == 0) {
         err = VmdbUtil_ResolvePath(dst, rel, target);
      }
      if (err != 0) {
         break;
      }
      VmdbTuple *existing = VmdbDbFindTuple(db, target);
      VmdbOp *op = (VmdbOp *)MemPool_Calloc(pool, 1, sizeof *op);
      char *copy = op != NULL ? VmdbUtil_PoolStrdup(pool, target) : NULL;
      if (copy == NULL) {
         MemPool_Free(pool, op);
         err = VMDB_E_NO_MEMORY;
         break;
      }
      op->kind = VMDB_OP_SET;
      op->pathOff = VmdbOff(db, copy);
      op->valueOff = t->value;
      op->version = existing != NULL ? existing->version + 1 : 1;
      op->nextOff = VmdbOff(db, ops);
      ops = op;
   }
   if (err == 0) {
      Bool applied;
      err = VmdbDb_Commit(db, ops, ctx, NULL, FALSE, &applied);
   }
   VmdbDbUnlock(db);
   while (ops != NULL) {
      VmdbOp *next = (VmdbOp *)VmdbPtr(db, ops->nextOff);
      MemPool_Free(pool, VmdbPtr(db, ops->pathOff));
      MemPool_Free(pool, ops);
      ops = next;
   }
   return err;
}

extern "C" VmdbError
VmdbUtilCopyTuplesCb(void *data, const char *srcBase, const char *path, const void *entry)
{
   CopyState *cs = (CopyState *)data;
   const VmdbTuple *t = (const VmdbTuple *)entry;
   VmdbCtx *dst = cs->dst;
   VmdbDb *db = dst->db;
   if (!t->hasValue) {
      return 0;
   }
   char target[VMDB_PATH_SIZE];
   size_t baseLen = strlen(cs->srcBase);
   if (strlen(cs->dstBase) + strlen(path) - baseLen > VMDB_MAX_PATH_LEN) {
      return VMDB_E_BAD_PATH;
   }
   strcpy(target, cs->dstBase);
   strcat(target, path + baseLen);

   const char *value = VmdbStr(db, t->value);
   VmdbTxnEntry *found = VmdbCtxFindEntry(dst, target);
   if (found != NULL) {
      /* Already in the transaction: the copy replaces what it would have written. */
      VmdbTxnEntry *e = found;
      if (!VmdbCtxSetEntryValue(dst, e, value)) {
         return VMDB_E_NO_MEMORY;
      }
      if (e->kind == VMDB_OP_GET) {
         e->testAndSet = 1;
      }
      e->kind = VMDB_OP_SET;
      e->hasValue = 1;
      e->local = 0;
   } else {
      VmdbTxnEntry *e = VmdbCtxNewEntry(dst);
      if (e == NULL) {
         return VMDB_E_NO_MEMORY;
      }
      e->kind = VMDB_OP_SET;
      e->hasValue = 1;
      VmdbTuple *existing = VmdbDbFindTuple(db, target);
      e->version = existing != NULL ? existing->version + 1 : 1;
      if (existing != NULL) {   // an entry without a tuple saw none
         e->tuple = VmdbOff(db, existing);
         e->tupleGen = db->shared->tupleGen;
      }
      if (!VmdbCtxSetEntryValue(dst, e, value) ||
          VmdbCtxAddEntry(dst, target, VmdbOff(db, e)) == NULL) {
         return VMDB_E_NO_MEMORY;   // the entry stays in the arena until the end
      }
   }
   dst->state->changed = 1;
   return 0;
}

extern "C" VmdbError
Vmdb_CopyTuplesToCtx(VmdbCtx *ctx, const char *srcPath, VmdbCtx *dstCtx,
                     const char *dstPath)
{
   char src[VMDB_PATH_SIZE], dst[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(ctx, srcPath, src);
   if (err == 0) {
      err = Vmdb_GetAbsPath(dstCtx, dstPath, dst);
   }
   if (err != 0) {
      return err;
   }
   if (!dstCtx->state->inTxn) {
      return VMDB_E_NOT_IN_TRANSACTION;
   }
   CopyState cs = {dstCtx, src, dst};
   return VmdbDb_Enumerate(ctx->db, src, FALSE, VmdbUtilCopyTuplesCb, &cs);
}
