/*
 * Changing values through a context: sets (typed and binary), unsets of whole subtrees
 * and the local removal of ordered-array elements. Outside a transaction each change
 * runs in an implicit transaction that is committed before the call returns.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.h"
#include "base64.h"
#include "vmdbCtxInt.h"
#include "mempoolList.h"
#include "pathIndex.h"
#include "vm_assert.h"

#undef ZV_SOURCE_FILE
#define ZV_SOURCE_FILE "lib/vmdb/vmdbCtxSet"

static const char kHiddenValue[] = "<not logged>";

namespace {

/* Runs op in its own transaction when none is open. */
template <class F>
VmdbError
InTransaction(VmdbCtx *ctx, F op, bool *ran)
{
   *ran = false;
   if (ctx->state->inTxn) {
      return 0;
   }
   *ran = true;
   VmdbError err = Vmdb_BeginTransaction(ctx);
   if (err != 0) {
      return err;
   }
   err = op();
   if (err < 0) {
      Vmdb_EndTransaction(ctx, FALSE);
      return err;
   }
   return Vmdb_EndTransaction(ctx, TRUE);
}

VmdbError
UnsetOne(VmdbCtx *ctx, const char *path, void *data)
{
   VmdbLookup lookup = {};
   VmdbError err = VmdbCtxAccess(ctx, VMDB_OP_UNSET, false, path, &lookup, NULL, NULL,
                                 (char *)data);
   return err < 0 ? err : 0;
}

/* Whether a placeholder at or below the declared path gen shows a derived array's elements. */
bool
DerivedArrayAtOrBelow(VmdbDb *db, const char *gen)
{
   size_t glen = strlen(gen);
   for (StrTreeNode *n = StrTree_LowerBound(&db->schema, gen);
        n != NULL && strncmp(StrTree_Key(&db->schema, n), gen, glen) == 0;
        n = StrTree_Next(&db->schema, n)) {
      VmdbSchemaRec *rec = (VmdbSchemaRec *)VmdbPtr(db, n->value);
      if (rec->derivSrc != 0 && VmdbCtxIsPlaceholder(StrTree_Key(&db->schema, n))) {
         return true;
      }
   }
   return false;
}

/* A committed path below an unset's start: the tuple key it is or begins (its length). */
struct Found {
   const char *key;
   size_t len;
   VmdbTuple *tuple;
   bool element;   // an array element's path (its last component begins with "#")
};

using FoundList = MemPoolList<Found>;

/*
 * Whether the unset of start (len bytes) in ctx's transaction is the one a single pass
 * over the committed tuples makes: the transaction holds nothing yet, and no array below
 * start is derived from another.
 */
bool
UnsetsCommittedOnly(VmdbCtx *ctx, const char *start, size_t len)
{
   char gen[VMDB_PATH_SIZE];
   if (!ctx->state->inTxn || len == 0 || start[len - 1] != '/' ||
       VmdbCtxIsPlaceholder(start) || VmdbUtil_GeneralizePath(start, gen) != 0) {
      return false;
   }
   StrTree entries;
   VmdbCtxEntries(ctx, &entries);
   return StrTree_Count(&entries) == 0 && !DerivedArrayAtOrBelow(ctx->db, gen);
}

/*
 * The paths such an unset reaches, in key order: start itself when it is an element or a
 * tuple, then every tuple key below it and the elements they lie in, each once. The
 * tuples and their keys stay where they are, so nothing is copied.
 */
VmdbError
FindCommitted(VmdbDb *db, const char *start, size_t len, FoundList *paths)
{
   VmdbTuple *startTuple = VmdbDbFindTuple(db, start);
   bool startElement = VmdbUtil_IsArrayLeaf(start);
   if (startElement || startTuple != NULL) {
      if (!paths->Add({start, len, startTuple, startElement})) {
         return VMDB_E_NO_MEMORY;
      }
   }
   /*
    * start ends in "/": the keys that begin with it follow it, up to the first key at or
    * after start with its "/" raised to the next byte, and none else between.
    */
   std::string bound(start, len);
   bound.back() = '/' + 1;
   StrTreeNode *stop = StrTree_LowerBound(&db->tuples, bound.c_str());
   const char *previous = "";
   for (StrTreeNode *n = StrTree_LowerBound(&db->tuples, start); n != stop;
        n = StrTree_Next(&db->tuples, n)) {
      const char *key = StrTree_Key(&db->tuples, n);
      /*
       * The elements between start and the tuple. Keys come in order, so the keys below
       * an element are contiguous: one the previous key lay in was taken already.
       */
      const char *c = key + len;
      for (;;) {
         const char *slash = strchr(c, '/');
         if (slash == NULL) {
            break;
         }
         size_t elen = (size_t)(slash - key) + 1;
         if (*c == '#' && strncmp(previous, key, elen) != 0) {
            /* A tuple of the element itself comes before those below it: this one. */
            if (!paths->Add({key, elen,
                             key[elen] == '\0' ? (VmdbTuple *)VmdbPtr(db, n->value) : NULL,
                             true})) {
               return VMDB_E_NO_MEMORY;
            }
         }
         c = slash + 1;
      }
      size_t klen = (size_t)(c - key) + strlen(c);
      if (key[len] != '\0' &&
          (paths->empty() || paths->back().len != klen ||
           memcmp(paths->back().key, key, klen) != 0)) {
         if (!paths->Add({key, klen, (VmdbTuple *)VmdbPtr(db, n->value), false})) {
            return VMDB_E_NO_MEMORY;
         }
      }
      previous = key;
   }
   return 0;
}

/*
 * The declared node of a found path, NULL for a position the schema does not declare
 * (one the walk never reaches). An element's last component ("#<index>" or "##<index>")
 * generalises to its marks alone: one whose leading text and marks are the last
 * element's has its node, which the search keeps at hand.
 */
class FoundNodes {
public:
   explicit FoundNodes(VmdbDb *db) : db_(db) {}
   VmdbSchemaRec *Of(const Found &f)
   {
      if (f.tuple != NULL && f.tuple->schema != 0) {
         return (VmdbSchemaRec *)VmdbPtr(db_, f.tuple->schema);
      }
      const char *path = f.key;
      size_t head = f.len - 1;
      while (head > 0 && path[head - 1] != '/') {
         head--;
      }
      bool isElem = f.len >= 2 && path[f.len - 1] == '/' && path[head] == '#';
      if (isElem && lastElem_ != NULL && head == lastHead_ &&
          memcmp(path, lastElem_->key, head) == 0 &&
          (path[head + 1] == '#') == (lastElem_->key[head + 1] == '#')) {
         return lastElemNode_;
      }
      const char *whole = path;
      if (path[f.len] != '\0') {
         memcpy(elem_, path, f.len);   // the search takes the path by itself
         elem_[f.len] = '\0';
         whole = elem_;
      }
      VmdbSchemaRec *node = NULL;
      VmdbDb_FindSchemaNode(db_, whole, &node);
      if (isElem && node != NULL) {
         lastElem_ = &f;
         lastHead_ = head;
         lastElemNode_ = node;
      }
      return node;
   }

private:
   VmdbDb *db_;
   const Found *lastElem_ = NULL;
   size_t lastHead_ = 0;
   VmdbSchemaRec *lastElemNode_ = NULL;
   char elem_[VMDB_PATH_SIZE];
};

/*
 * The unset of a subtree in a transaction that holds nothing yet, below which no array is
 * derived from another: the walk would reach exactly the committed tuples below start and
 * the array elements they lie in, and unset only those. One pass over the tuples finds
 * them, where the walk visits every declared position of every element (each with its
 * own searches) to unset nothing at most of them. 1 when it does not apply.
 */
VmdbError
UnsetCommitted(VmdbCtx *ctx, const char *start)
{
   VmdbDb *db = ctx->db;
   size_t len = strlen(start);
   if (!UnsetsCommittedOnly(ctx, start, len)) {
      return 1;
   }
   FoundList paths{&db->pool};
   VmdbError err = FindCommitted(db, start, len, &paths);
   if (err != 0) {
      return err;
   }
   /* Each path comes once and the transaction held nothing: no entry to look for. Each
    * entry is the one the common access step makes for an unset. */
   FoundNodes nodes(db);
   /*
    * The entries stay out of the tree (VmdbCtxState.deferred): a read of a file into the
    * subtree finds the values' entries again by hash alone (they go into the hash index
    * here) and never looks at the elements'.
    */
   VmdbCtxState *st = ctx->state;
   VmdbDeferredEntry *deferred = NULL;
   if (!paths.empty()) {
      deferred = (VmdbDeferredEntry *)VmdbCtxArenaAlloc(ctx, paths.size() * sizeof *deferred);
      if (deferred == NULL) {
         return VMDB_E_NO_MEMORY;
      }
      st->deferred = VmdbOff(db, deferred);
      st->deferredCount = 0;
      st->deferredLeft = 0;
   }
   for (const Found &f : paths) {
      /* An element's path may be the leading part of a tuple's key: f.len bytes of it. */
      const char *path = f.key;
      VmdbLookup lookup = {};
      lookup.node = nodes.Of(f);
      if (lookup.node == NULL) {
         continue;
      }
      VmdbTxnEntry *e = VmdbCtxNewEntry(ctx);
      if (e == NULL ||
          !VmdbCtxSetEntryValue(ctx, e, f.tuple != NULL ? VmdbStr(db, f.tuple->value) : NULL)) {
         return VMDB_E_NO_MEMORY;
      }
      e->kind = VMDB_OP_UNSET;
      e->version = f.tuple != NULL ? f.tuple->version + 1 : 1;
      e->schema = VmdbOff(db, lookup.node);
      if (f.tuple != NULL) {
         e->tuple = VmdbOff(db, f.tuple);
         e->tupleGen = db->shared->tupleGen;
      }
      st->changed = 1;
      VmdbDeferredEntry *d = &deferred[st->deferredCount];
      if (f.element) {
         char *copy = (char *)VmdbCtxArenaAlloc(ctx, f.len + 1);
         if (copy == NULL) {
            return VMDB_E_NO_MEMORY;
         }
         memcpy(copy, path, f.len);
         copy[f.len] = '\0';
         d->path = VmdbOff(db, copy);
         d->node = 0;
      } else {
         /* A value's entry is looked up by hash alone (a set finds it there): no tree yet. */
         lookup.hash = PathIndex_HashLen(path, f.len);   // the key's length is at hand
         lookup.hashKnown = true;
         lookup.pathLen = f.len;
         bool linked;
         StrTreeNode *n = VmdbCtxAddEntryAside(ctx, path, &lookup, VmdbOff(db, e), &linked);
         if (n == NULL) {
            return VMDB_E_NO_MEMORY;   // the entry stays in the arena until the end
         }
         if (linked) {
            continue;
         }
         d->path = n->key;
         d->node = VmdbOff(db, n);
      }
      d->entry = VmdbOff(db, e);
      st->deferredCount++;
      st->deferredLeft++;
   }
   return 0;
}


VmdbError
UnsetWalk(VmdbCtx *ctx, const char *start)
{
   VmdbError err = UnsetCommitted(ctx, start);
   if (err != 1) {
      return err;
   }
   char work[VMDB_PATH_SIZE];
   return VmdbCtxWalk(ctx, start, UnsetOne, work);
}

/* Whether tree holds a key below prefix (the prefix itself aside). */
bool
KeyBelow(StrTree *tree, const char *prefix, size_t len)
{
   for (StrTreeNode *n = StrTree_LowerBound(tree, prefix); n != NULL; n = StrTree_Next(tree, n)) {
      const char *k = StrTree_Key(tree, n);
      if (strncmp(k, prefix, len) != 0) {
         return false;
      }
      if (k[len] != '\0') {
         return true;
      }
   }
   return false;
}

/*
 * Whether a branch switch at abs has anything to remove: a committed tuple or an entry
 * of the open transaction below it, or an array derived from one outside it, whose
 * elements show without tuples of their own. A command's "op" declares thousands of
 * nodes below it (every operation's arguments) and a new command has no value among
 * them: walking them all to unset nothing took milliseconds of every command.
 */
bool
BranchHasData(VmdbCtx *ctx, const char *abs)
{
   VmdbDb *db = ctx->db;
   // Keys of nodes below abs start with "abs/".
   char dir[VMDB_PATH_SIZE + 1];
   size_t len = strlen(abs);
   if (len == 0 || len >= VMDB_PATH_SIZE) {
      return true;
   }
   memcpy(dir, abs, len + 1);
   if (dir[len - 1] != '/') {
      dir[len++] = '/';
      dir[len] = '\0';
   }
   if (KeyBelow(&db->tuples, dir, len)) {
      return true;
   }
   if (ctx->state->inTxn) {
      StrTree entries;
      VmdbCtxEntries(ctx, &entries);
      if (KeyBelow(&entries, dir, len)) {
         return true;
      }
   }
   char gen[VMDB_PATH_SIZE];
   if (VmdbUtil_GeneralizePath(dir, gen) != 0) {
      return true;
   }
   size_t glen = strlen(gen);
   for (StrTreeNode *n = StrTree_LowerBound(&db->schema, gen);
        n != NULL && strncmp(StrTree_Key(&db->schema, n), gen, glen) == 0;
        n = StrTree_Next(&db->schema, n)) {
      // Only a derived array shows elements of its own (a derived value is a default).
      const char *key = StrTree_Key(&db->schema, n);
      VmdbSchemaRec *rec = (VmdbSchemaRec *)VmdbPtr(db, n->value);
      if (rec->derivSrc == 0 || !VmdbCtxIsPlaceholder(key)) {
         continue;
      }
      char src[VMDB_PATH_SIZE];
      if (VmdbUtil_ResolvePath(key, VmdbStr(db, rec->derivSrc), src) != 0 ||
          strncmp(src, gen, glen) != 0) {
         return true;   // its elements may come from outside the branch
      }
   }
   return false;
}

} // namespace

extern "C" VmdbError
Vmdb_Set(VmdbCtx *ctx, const char *path, const char *value)
{
   bool ran;
   VmdbError err = InTransaction(ctx, [&] { return Vmdb_Set(ctx, path, value); }, &ran);
   if (ran) {
      return err;
   }
   char abs[VMDB_PATH_SIZE], work[VMDB_PATH_SIZE];
   err = VmdbCtxResolve(ctx, path, abs);
   if (err == 0) {
      VmdbDbLock(ctx->db);
      VmdbLookup lookup = {};
      err = VmdbCtxPrepare(ctx, path, abs, &lookup);
      if (err == 0 && lookup.node == NULL) {
         err = VmdbDb_FindSchemaNode(ctx->db, abs, &lookup.node);
      }
      if (err == 0 && lookup.node->type == VMDB_TYPE_ONEOF) {
         /* Selecting another branch removes the old one in the same transaction. */
         const char *cur = NULL;
         err = VmdbCtxAccess(ctx, VMDB_OP_GET, false, abs, &lookup, NULL, &cur, work);
         if (err >= 0) {
            err = 0;
            if (!VmdbUtil_ValuesEqual(cur, value) && BranchHasData(ctx, abs)) {
               err = Vmdb_Unset(ctx, abs);
               lookup.tupleKnown = lookup.entryKnown = false;
               lookup.tuple = NULL;
               lookup.entry = NULL;
            }
         }
      }
      if (err == 0) {
         err = VmdbCtxAccess(ctx, VMDB_OP_SET, false, abs, &lookup, value, NULL, work);
      }
      VmdbDbUnlock(ctx->db);
   }
   /* A path that does not resolve is a failure too; the hook is the user's, called unlocked. */
   if (err < 0) {
      VmdbCtxFailure(ctx, 1);
      Warning("Vmdb_Set: Failed to set %s to %s (%s)\n", path != NULL ? path : "(null)",
              value != NULL ? kHiddenValue : "(null)", Vmdb_GetErrorText(err));
   }
   return err;
}

/*
 * The read of path followed by a set when the value read differs, as one access where the
 * two would meet the same entry: inside a transaction the read leaves its entry behind and
 * the set finds it, so the set's own resolving, one-of check and searches give nothing
 * new. The entry ends as the two calls leave it (a read turned into a set, test-and-set).
 * Whatever this does not cover (no open transaction, a failed read, a one-of node, whose
 * set may remove a branch) goes through the two calls.
 */
namespace {

/*
 * The rest of VmdbCtxSetStringIfChanged once abs is resolved and prepared (err what the
 * preparing gave), inside a transaction with the lock held: released before it returns.
 */
VmdbError
SetIfChangedPrepared(VmdbCtx *ctx, const char *path, const char *abs, VmdbLookup *lookup,
                     VmdbError err, const char *value)
{
   VmdbDb *db = ctx->db;
   char work[VMDB_PATH_SIZE];
   const char *cur = NULL;
   if (err == 0) {
      err = VmdbCtxAccess(ctx, VMDB_OP_GET, false, abs, lookup, NULL, &cur, work);
   }
   if (err < 0) {
      VmdbDbUnlock(db);
      VmdbCtxFailure(ctx, 1);
      if (err != VMDB_E_ONEOF) {
         Warning("VmdbCtxGet: Failed to get %s (%s)\n", abs, Vmdb_GetErrorText(err));
      }
      return Vmdb_Set(ctx, path, value);
   }
   if (VmdbUtilSameValue(cur, value)) {
      VmdbDbUnlock(db);
      return 0;
   }
   if (lookup->node->type == VMDB_TYPE_ONEOF || !lookup->entryKnown || lookup->entry == NULL) {
      VmdbDbUnlock(db);
      return Vmdb_Set(ctx, path, value);
   }
   err = VmdbCtxSetEntryKnown(ctx, abs, lookup, value);
   VmdbDbUnlock(db);
   if (err < 0) {
      VmdbCtxFailure(ctx, 1);
      Warning("Vmdb_Set: Failed to set %s to %s (%s)\n", path != NULL ? path : "(null)",
              value != NULL ? kHiddenValue : "(null)", Vmdb_GetErrorText(err));
   }
   return err;
}

} // namespace

/*
 * The read of path followed by a set when the value read differs, as one access where the
 * two would meet the same entry: inside a transaction the read leaves its entry behind and
 * the set finds it, so the set's own resolving, one-of check and searches give nothing
 * new. The entry ends as the two calls leave it (a read turned into a set, test-and-set).
 * Whatever this does not cover (no open transaction, a failed read, a one-of node, whose
 * set may remove a branch) goes through the two calls.
 */
extern "C" VmdbError
VmdbCtxSetStringIfChanged(VmdbCtx *ctx, const char *path, const char *value)
{
   char abs[VMDB_PATH_SIZE];
   if (!ctx->state->inTxn || VmdbCtxResolve(ctx, path, abs) != 0) {
      char *cur = NULL;
      VmdbError err = Vmdb_GetAlloc(ctx, NULL, path, &cur);
      bool same = err >= 0 && VmdbUtil_ValuesEqual(cur, value);
      free(cur);
      return same ? 0 : Vmdb_Set(ctx, path, value);
   }
   VmdbDbLock(ctx->db);
   VmdbLookup lookup = {};
   VmdbError err = VmdbCtxPrepare(ctx, path, abs, &lookup);
   return SetIfChangedPrepared(ctx, path, abs, &lookup, err, value);
}

/*
 * A file's reader walks each name down the schema and so holds the path resolved and its
 * node: the resolving and the node's search (generalising the whole path, hashing it)
 * would only find them again. No reference redirects abs when none lies on it, and then
 * the one-of check is what is left of the preparing. len is strlen(abs).
 */
extern "C" VmdbError
VmdbCtxSetStringIfChangedAt(VmdbCtx *ctx, const char *path, const char *abs, size_t len,
                            const VmdbSchemaRec *node, const char *value)
{
   if (!ctx->state->inTxn || node == NULL || len >= VMDB_PATH_SIZE) {
      return VmdbCtxSetStringIfChanged(ctx, path, value);
   }
   VmdbDb *db = ctx->db;
   VmdbDbLock(db);
   VmdbLookup lookup = {};
   lookup.node = const_cast<VmdbSchemaRec *>(node);
   lookup.hash = PathIndex_HashLen(abs, len);   // its length is known: no strlen to hash it
   lookup.hashKnown = true;
   lookup.pathLen = len;
   /* The read looks for the entry, and for the tuple when there is none. */
   PathIndex_Prefetch(&db->pool, ctx->state->entriesIndex, lookup.hash);
   PathIndex_Prefetch(&db->pool, db->shared->tupleIndex, lookup.hash);
   if (VmdbCtxXrefMayApply(ctx, abs, node)) {
      VmdbDbUnlock(db);
      return VmdbCtxSetStringIfChanged(ctx, path, value);
   }
   /*
    * With no one-of above the node the check passes whatever the path holds: its look-ups
    * of the entry and the tuple are left to the read, which makes them anyway.
    */
   VmdbError err = node->belowOneof ? VmdbCtxCheckOneof(ctx, abs, &lookup) : 0;
   return SetIfChangedPrepared(ctx, path, abs, &lookup, err, value);
}

extern "C" VmdbError
Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64 value)
{
   char buf[40];
   snprintf(buf, sizeof buf, "%lld", (long long)value);
   return Vmdb_Set(ctx, path, buf);
}

extern "C" VmdbError
Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32 value)
{
   return Vmdb_SetInt64(ctx, path, value);
}

extern "C" VmdbError
Vmdb_SetUint64(VmdbCtx *ctx, const char *path, uint64 value)
{
   char buf[40];
   snprintf(buf, sizeof buf, "%llu", (unsigned long long)value);
   return Vmdb_Set(ctx, path, buf);
}

extern "C" VmdbError
Vmdb_SetBool(VmdbCtx *ctx, const char *path, Bool value)
{
   return Vmdb_Set(ctx, path, value ? "1" : "0");
}

extern "C" VmdbError
Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *bytes, uint32 length)
{
   size_t size = Base64_EncodedLength(bytes, length);
   char *text = (char *)calloc(1, size);
   if (text == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   if (!Base64_Encode(bytes, length, text, size, NULL)) {
      NOT_REACHED();
   }
   VmdbError err = Vmdb_Set(ctx, path, text);
   free(text);
   return err;
}

extern "C" VmdbError
Vmdb_SetIfChanged(VmdbCtx *ctx, const char *path, const char *value, Bool *changed)
{
   VmdbError err = Vmdb_TestEqual(ctx, path, value);
   if (err < 0) {
      return err;
   }
   if (changed != NULL) {
      *changed = err == 1;
   }
   return err == 1 ? Vmdb_Set(ctx, path, value) : 0;
}

extern "C" VmdbError
Vmdb_SetIfChangedBool(VmdbCtx *ctx, const char *path, Bool value, Bool *changed)
{
   return Vmdb_SetIfChanged(ctx, path, value ? "1" : "0", changed);
}

extern "C" VmdbError
Vmdb_SetIfChangedInt(VmdbCtx *ctx, const char *path, int32 value, Bool *changed)
{
   char buf[40];
   snprintf(buf, sizeof buf, "%lld", (long long)value);
   return Vmdb_SetIfChanged(ctx, path, buf, changed);
}

extern "C" VmdbError
Vmdb_SetAsync(VmdbCtx *ctx, const char *path, const char *value)
{
   if (ctx->state->inTxn) {
      return Vmdb_Set(ctx, path, value);
   }
   VmdbError err = Vmdb_BeginTransaction(ctx);
   if (err != 0) {
      return err;
   }
   err = Vmdb_Set(ctx, path, value);
   if (err < 0) {
      Vmdb_EndTransaction(ctx, FALSE);
      return err;
   }
   return Vmdb_EndTransactionWithData(ctx, TRUE, NULL);
}

extern "C" VmdbError
Vmdb_Unset(VmdbCtx *ctx, const char *path)
{
   bool ran;
   VmdbError err = InTransaction(ctx, [&] { return Vmdb_Unset(ctx, path); }, &ran);
   if (ran) {
      return err;
   }
   char abs[VMDB_PATH_SIZE];
   err = VmdbCtxResolve(ctx, path, abs);
   if (err == 0) {
      VmdbDbLock(ctx->db);
      VmdbLookup lookup = {};
      err = VmdbCtxPrepare(ctx, path, abs, &lookup);
      if (err == 0) {
         err = UnsetWalk(ctx, abs);
      }
      VmdbDbUnlock(ctx->db);
   }
   if (err < 0) {
      VmdbCtxFailure(ctx, 1);
      Warning("Vmdb_Unset failed: %s (%s)\n", path != NULL ? path : "(null)",
              Vmdb_GetErrorText(err));
   }
   return err;
}

extern "C" VmdbError
Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, Bool force)
{
   char abs[VMDB_PATH_SIZE], work[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxResolve(ctx, path, abs);
   if (err == 0 && !force) {
      /* Only elements a connection made (tagged "##<connection>_<index>") are local. */
      const char *index = VmdbUtil_GetOrderedIndex(abs);
      if (index != NULL) {
         size_t len = strcspn(index, "/");
         if (len == 0 || memchr(index, '_', len) == NULL) {
            return 0;
         }
      }
   }
   if (err == 0) {
      bool ran;
      err = InTransaction(ctx, [&] { return Vmdb_LocalArrayUnset(ctx, abs, force); }, &ran);
      if (ran) {
         return err;
      }
      if (!VmdbUtil_IsOrderedArrayLeaf(abs)) {
         err = VMDB_E_BAD_PATH;
      }
   }
   if (err == 0) {
      VmdbDbLock(ctx->db);
      VmdbLookup lookup = {};
      err = VmdbCtxPrepare(ctx, path, abs, &lookup);
      if (err == 0) {
         err = VmdbCtxAccess(ctx, VMDB_OP_UNSET, true, abs, &lookup, NULL, NULL, work);
      }
      VmdbDbUnlock(ctx->db);
   }
   if (err < 0) {
      Warning("Vmdb_LocalArrayUnset failed: %s (%s)\n", path != NULL ? path : "(null)",
              Vmdb_GetErrorText(err));
   }
   return err;
}

/*
 * A read of a file into a subtree, in a transaction of its own, unsets the subtree and
 * then sets each value of the file: thousands of entries made, found again and changed,
 * then turned into the commit's records. Where nothing else can meet them (no one-of on
 * the way, no reference, no security interface, nothing else in the transaction), the
 * records are made here at once, as the entries would leave them.
 */
namespace {

/*
 * One entry of the transaction a subtree's read leaves. Its strings are copied as they
 * are met (the tuples' keys and values are in the cache then), each with its NUL.
 */
struct ReplaceEntry {
   size_t pathAt;         // the path's copy in the text (len bytes)
   size_t len;
   size_t valueAt;        // the unset's carried value or the set's; kNoValue none
   VmdbTuple *tuple;      // the committed one, NULL none
   VmdbSchemaRec *node;
   uint64 version;
   uint32 hash;
   int32 kind;
   bool hashKnown;
   bool element;          // an array element's unset
   bool testAndSet;       // a read turned into a set
};

const size_t kNoValue = (size_t)-1;

/* Appends s (n bytes) and a NUL to text: where it begins, or kNoValue without memory. */
inline size_t
CopyIn(MemPoolList<char> *text, const char *s, size_t n)
{
   char *at = text->Extend(n + 1);
   if (at == NULL) {
      return kNoValue;
   }
   memcpy(at, s, n);
   at[n] = '\0';
   return (size_t)(at - text->data());
}

/*
 * The entries in path order, or false when a set would meet something they do not show: a
 * tuple the unset did not reach, a path set twice. The sets are sorted and walked beside
 * the committed paths, so that neither is searched for. Under the lock.
 */
bool
ReplaceEntries(VmdbCtx *ctx, const char *start, size_t len, const VmdbSubtreeValue *values,
               size_t count, MemPoolList<ReplaceEntry> *out, MemPoolList<char> *text)
{
   VmdbDb *db = ctx->db;
   FoundList paths{&db->pool};
   MemPoolList<VmdbKeyed> order(&db->pool), scratch(&db->pool);
   MemPoolList<ReplaceEntry> &entries = *out;
   /* A file's values mostly lie in elements of their own: room for both at once. */
   if (!paths.Reserve(2 * count + 16) || FindCommitted(db, start, len, &paths) != 0 ||
       !entries.Reserve(paths.size() + count) ||
       !order.Reserve(count) || !scratch.Reserve(count)) {
      return false;
   }
   /* Room for the strings as a file's paths and values mostly are: grown, each copied over. */
   text->Reserve((paths.size() + count) * (len + 48));
   for (size_t i = 0; i < count; i++) {
      order.Add({values[i].abs, (uint32)i});
   }
   VmdbSortKeyed(order.data(), scratch.data(), (int32)count);
   FoundNodes nodes(db);
   size_t f = 0, k = 0;
   while (f < paths.size() || k < count) {
      const Found *found = f < paths.size() ? &paths[f] : NULL;
      const VmdbSubtreeValue *v = k < count ? &values[order[k].tag] : NULL;
      int c = found == NULL ? 1 : v == NULL ? -1 : 0;
      if (c == 0) {
         c = memcmp(found->key, v->abs, std::min(found->len, v->absLen));
         if (c == 0) {
            c = found->len < v->absLen ? -1 : found->len > v->absLen ? 1 : 0;
         }
      }
      ReplaceEntry e = {};
      if (c <= 0) {
         f++;
         VmdbSchemaRec *node = nodes.Of(*found);
         if (node == NULL) {
            if (c == 0) {
               return false;   // a tuple the unset leaves: the set would read it
            }
            continue;   // no entry: a position the walk never reaches
         }
         const char *value = found->tuple != NULL ? VmdbStr(db, found->tuple->value) : NULL;
         e.len = found->len;
         e.pathAt = CopyIn(text, found->key, found->len);
         e.valueAt = value != NULL ? CopyIn(text, value, strlen(value)) : kNoValue;
         if (e.pathAt == kNoValue || (value != NULL && e.valueAt == kNoValue) ||
             (c == 0 && found->element)) {
            return false;
         }
         e.tuple = found->tuple;
         e.node = node;
         e.version = found->tuple != NULL ? found->tuple->version + 1 : 1;
         e.kind = VMDB_OP_UNSET;
         e.element = found->element;
      } else {
         /* A read's entry: the path has no tuple. */
         e.len = v->absLen;
         e.pathAt = CopyIn(text, v->abs, v->absLen);
         e.valueAt = kNoValue;
         if (e.pathAt == kNoValue) {
            return false;
         }
         e.node = const_cast<VmdbSchemaRec *>(v->node);
         e.version = 1;
         e.hash = PathIndex_HashLen(v->abs, v->absLen);   // the commit makes its tuple
         e.hashKnown = true;
         e.kind = VMDB_OP_GET;
      }
      if (c >= 0) {
         k++;
         const VmdbSubtreeValue *next = k < count ? &values[order[k].tag] : NULL;
         if (next != NULL && next->absLen == v->absLen &&
             memcmp(next->abs, v->abs, v->absLen) == 0) {
            return false;   // set twice
         }
         /* Unset or not yet set, the path reads as its declared default. */
         if (!VmdbUtilSameValue(VmdbStr(db, v->node->defaultValue), v->value)) {
            /* Checked when it was kept: only an enumeration's spelling may differ. */
            const char *value = v->value;
            std::string spelling;
            if (VmdbDbEnumSpelling(db, v->node, value, &spelling)) {
               value = spelling.c_str();
            }
            e.valueAt = CopyIn(text, value, strlen(value));
            if (e.valueAt == kNoValue) {
               return false;
            }
            e.testAndSet = e.kind == VMDB_OP_GET;
            e.kind = VMDB_OP_SET;
         }
      }
      entries.Add(e);   // room was made
   }
   return true;
}

} // namespace

extern "C" Bool
VmdbCtxSubtreeValueOk(VmdbCtx *ctx, const VmdbSubtreeValue *v)
{
   const VmdbSchemaRec *node = v->node;
   if (node == NULL || v->value == NULL || v->absLen >= VMDB_PATH_SIZE ||
       node->type == VMDB_TYPE_NODE || node->type == VMDB_TYPE_ONEOF ||
       node->type == VMDB_TYPE_XREF || node->belowOneof || node->belowXref ||
       node->derivSrc != 0 || VmdbUtil_IsArrayLeafLen(v->abs, v->absLen)) {
      return FALSE;
   }
   /* A file's values are mostly strings and flags, which every set takes as they are. */
   const char *value = v->value;
   if (node->type == VMDB_TYPE_STR ||
       (node->type == VMDB_TYPE_BOOL && (value[0] == '0' || value[0] == '1') && value[1] == '\0')) {
      return TRUE;
   }
   /* Asked quietly: a value refused here goes to its set, whose check says so. */
   std::string spelling;
   if (VmdbDbEnumSpelling(ctx->db, node, value, &spelling)) {
      value = spelling.c_str();
   }
   return VmdbDbCheckRecQuiet(ctx->db, node, v->abs, value) == 0;
}

extern "C" VmdbError
VmdbCtxReplaceSubtree(VmdbCtx *ctx, const char *start, const VmdbSubtreeValue *values,
                      size_t count)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   size_t len = strlen(start);
   if (Vmdb_GetDbMode(db) != VMDB_MODE_SYNC || !st->inTxn || st->changed ||
       st->asideCount != 0 || st->deferredCount != 0) {
      return 1;
   }
   MemPoolList<ReplaceEntry> entries(&db->pool);
   MemPoolList<char> text(&db->pool);
   VmdbDbLock(db);
   /*
    * The unset's own start: no reference redirects it and no one-of above it is read,
    * so that it makes no entry but the ones it leaves. No mount: a mounted subtree's
    * records go to its peer, which reads more of them than a local commit does.
    */
   VmdbSchemaRec *root = NULL;
   bool taken = VmdbDb_GetSecurityOps(db) == NULL && PathTree_Count(&db->mounts) == 0 &&
                UnsetsCommittedOnly(ctx, start, len) &&
                VmdbDb_FindSchemaNode(db, start, &root) == 0 && !root->belowOneof &&
                !VmdbCtxXrefMayApply(ctx, start, root);
   for (size_t i = 0; taken && i < count; i++) {
      taken = values[i].absLen > len && !VmdbCtxXrefMayApply(ctx, values[i].abs, values[i].node);
   }
   taken = taken && ReplaceEntries(ctx, start, len, values, count, &entries, &text);
   /* Made for the commit as the end of a transaction makes them. */
   bool changed = false;
   for (const ReplaceEntry &e : entries) {
      changed = changed || e.kind != VMDB_OP_GET;
   }
   VmdbOp *block = NULL;
   if (taken && changed) {
      block = (VmdbOp *)MemPool_Alloc(&db->pool, entries.size() * sizeof *block);
      taken = block != NULL;
   }
   VmdbOp *first = NULL;
   if (taken && changed) {
      /* Three groups, each in path order: unsets, elements' unsets, then sets and reads. */
      VmdbOpGroups<3> groups;
      char *strings = text.data();
      VmdbOp *op = block;
      for (const ReplaceEntry &e : entries) {
         /* An element's path comes from the scan marked as one (e.element). */
         int g = e.kind != VMDB_OP_UNSET ? 2 : e.element ? 1 : 0;
         static const VmdbOp kCleared = {};
         memcpy((void *)op, &kCleared, sizeof *op);
         op->pathOff = VmdbOff(db, strings + e.pathAt);
         op->valueOff = e.valueAt != kNoValue ? VmdbOff(db, strings + e.valueAt) : 0;
         op->kind = e.kind;
         op->tupleHint = e.tuple != NULL ? VmdbOff(db, e.tuple) : 0;
         op->tupleHintGen = e.tuple != NULL ? db->shared->tupleGen : 0;
         op->noTupleSince = e.tuple == NULL ? st->txnInserts + 1 : 0;
         op->schemaHint = VmdbOff(db, e.node);
         op->pathHash = e.hash;
         op->pathHashKnown = e.hashKnown;
         op->testAndSet = e.testAndSet;
         op->version = e.version;
         op->elementUnset = g == 1;
         groups.Add(db, g, op);
         op++;
      }
      first = groups.Join(db);
   }
   VmdbDbUnlock(db);
   if (!taken) {
      MemPool_Free(&db->pool, block);
      return 1;
   }
   VmdbError err = 0;
   if (changed) {
      Bool applied = FALSE;
      err = VmdbDb_Commit(db, first, ctx, NULL, FALSE, &applied);
      MemPool_Free(&db->pool, block);
   }
   Vmdb_EndTransaction(ctx, FALSE);
   return err;
}
