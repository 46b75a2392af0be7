/*
 * VM database contexts: allocation and parameters, the current path, cross-reference
 * resolution, the one-of rule, access checks and the common access step under every
 * get, set and unset.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "log.h"
#include "base64.h"
#include "vmdbCtxInt.h"
#include "pathIndex.h"
#include "vm_assert.h"

#undef ZV_SOURCE_FILE
#define ZV_SOURCE_FILE "lib/vmdb/vmdbCtx"

static const char kHiddenValue[] = "<not logged>";

namespace {

class CtxLock {
public:
   explicit CtxLock(VmdbCtx *ctx) : db_(ctx->db) { VmdbDbLock(db_); }
   ~CtxLock() { VmdbDbUnlock(db_); }

private:
   VmdbDb *db_;
};

char *
CopyOut(MemPool *pool, const char *s)
{
   if (pool != NULL) {
      return VmdbUtil_PoolStrdup(pool, s);
   }
   return s != NULL ? strdup(s) : NULL;
}

} // namespace

/* ---- Small helpers shared with the other context files -------------------------------- */

/* The view every look-up and insert here takes (a call to the exported one is not inlined). */
static inline void
EntriesView(VmdbCtx *ctx, StrTree *view)
{
   StrTree_View(view, &ctx->db->pool, NULL, NULL, ctx->state->entries);
}

void
VmdbCtxEntriesAsIs(VmdbCtx *ctx, StrTree *view)
{
   EntriesView(ctx, view);
}

/* Takes a deferred entry into the tree; FALSE without memory (it stays deferred). */
static Bool
TakeIn(VmdbCtx *ctx, VmdbDeferredEntry *d, VmdbLookup *lookup)
{
   VmdbCtxState *st = ctx->state;
   if (d->node != 0) {
      /* Made and indexed already: only its place in the tree is missing. */
      StrTree view;
      EntriesView(ctx, &view);
      StrTreeNode *n = StrTree_LinkNear(&view, (StrTreeNode *)VmdbPtr(ctx->db, d->node),
                                        (StrTreeNode *)VmdbPtr(ctx->db, st->lastEntry),
                                        &st->lastEntryIsLast);
      st->lastEntry = VmdbOff(ctx->db, n);
   } else if (VmdbCtxAddEntryFor(ctx, VmdbStr(ctx->db, d->path), lookup, d->entry) == NULL) {
      return FALSE;
   }
   d->entry = 0;
   st->deferredLeft--;
   return TRUE;
}

/*
 * Sorts items by key (byte order). A file's names come in a few ascending runs (array
 * indices of one length sort as numbers): the runs are merged as they are found, each
 * into the one before it while that one is less than twice its size, so that a few runs
 * take about one pass and any order at most log2 of them. The keys share their leading
 * components, which the comparisons skip. buf holds count items.
 */
void
VmdbSortKeyed(VmdbKeyed *items, VmdbKeyed *buf, int32 count)
{
   if (count < 2) {
      return;
   }
   const char *first = items[0].key;
   size_t skip = strlen(first);
   for (int32 i = 1; i < count; i++) {
      const char *k = items[i].key;
      if (skip > 0 && strncmp(first, k, skip) != 0) {
         size_t j = 0;
         while (j < skip && first[j] == k[j]) {
            j++;
         }
         skip = j;   // no key ends before it: each shares the first skip bytes
      }
   }
   for (int32 i = 0; i < count; i++) {
      items[i].key += skip;
   }
   auto before = [](const char *x, const char *y) { return strcmp(x, y) < 0; };
   /* Merges items[lo, mid) and items[mid, hi), both in order. */
   auto merge = [&](int32 lo, int32 mid, int32 hi) {
      memcpy(buf, items + lo, (size_t)(mid - lo) * sizeof *items);
      int32 i = 0, left = mid - lo, j = mid, o = lo;
      while (i < left && j < hi) {
         items[o++] = before(items[j].key, buf[i].key) ? items[j++] : buf[i++];
      }
      while (i < left) {
         items[o++] = buf[i++];
      }
   };
   int32 starts[64];   // of the runs merged so far; each at least twice the next in size
   int32 depth = 0;
   for (int32 lo = 0; lo < count;) {
      int32 hi = lo + 1;
      while (hi < count && before(items[hi - 1].key, items[hi].key)) {
         hi++;
      }
      starts[depth++] = lo;
      while (depth > 1 && starts[depth - 1] - starts[depth - 2] < 2 * (hi - starts[depth - 1])) {
         merge(starts[depth - 2], starts[depth - 1], hi);
         depth--;
      }
      lo = hi;
   }
   for (; depth > 1; depth--) {
      merge(starts[depth - 2], starts[depth - 1], count);
   }
   for (int32 i = 0; i < count; i++) {
      items[i].key -= skip;
   }
}

/* Sorts the entries set aside by path; FALSE without memory (their order stays). */
static Bool
SortAside(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   int32 count = st->asideCount;
   if (count < 2) {
      return TRUE;
   }
   VmdbKeyed *items = (VmdbKeyed *)VmdbCtxArenaAlloc(ctx, (size_t)count * sizeof *items);
   VmdbKeyed *buf = (VmdbKeyed *)VmdbCtxArenaAlloc(ctx, (size_t)count * sizeof *buf);
   if (items == NULL || buf == NULL) {
      return FALSE;
   }
   uint32 *a = (uint32 *)VmdbPtr(db, st->aside);
   for (int32 i = 0; i < count; i++) {
      items[i] = {VmdbStr(db, ((const StrTreeNode *)VmdbPtr(db, a[i]))->key), a[i]};
   }
   VmdbSortKeyed(items, buf, count);
   for (int32 i = 0; i < count; i++) {
      a[i] = items[i].tag;
   }
   return TRUE;
}

/* Links every entry set aside into the tree (in path order when there is memory to sort). */
static void
LinkAside(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   if (st->asideCount == 0) {
      return;
   }
   (void)SortAside(ctx);   // unsorted, each takes a search instead
   StrTree view;
   EntriesView(ctx, &view);
   const uint32 *a = (const uint32 *)VmdbPtr(db, st->aside);
   for (int32 i = 0; i < st->asideCount; i++) {
      StrTreeNode *n = StrTree_LinkNear(&view, (StrTreeNode *)VmdbPtr(db, a[i]),
                                        (StrTreeNode *)VmdbPtr(db, st->lastEntry),
                                        &st->lastEntryIsLast);
      st->lastEntry = VmdbOff(db, n);
   }
   st->asideCount = 0;
}

const uint32 *
VmdbCtxAsideSorted(VmdbCtx *ctx, int32 *count)
{
   VmdbCtxState *st = ctx->state;
   if (!SortAside(ctx)) {
      LinkAside(ctx);   // the tree keeps them in order instead
   }
   *count = st->asideCount;
   return (const uint32 *)VmdbPtr(ctx->db, st->aside);
}

/* Puts every entry's node that is indexed already into the tree (no memory needed). */
static void
LinkIndexed(VmdbCtx *ctx)
{
   VmdbCtxState *st = ctx->state;
   VmdbDeferredEntry *d = (VmdbDeferredEntry *)VmdbPtr(ctx->db, st->deferred);
   for (int32 i = 0; i < st->deferredCount && st->deferredLeft > 0; i++) {
      if (d[i].entry != 0 && d[i].node != 0) {
         (void)TakeIn(ctx, &d[i], NULL);
      }
   }
   LinkAside(ctx);
}

/* Drops the entries' hash index, after which the tree alone serves look-ups. */
static void
DropIndex(VmdbCtx *ctx)
{
   VmdbCtxState *st = ctx->state;
   LinkIndexed(ctx);   // nodes only the index knew of
   PathIndex_Destroy(&ctx->db->pool, st->entriesIndex);
   st->entriesIndex = 0;
}

void
VmdbCtxEntries(VmdbCtx *ctx, StrTree *view)
{
   /* A scan sees every entry: the deferred ones go in first (in order, each after the last). */
   VmdbCtxState *st = ctx->state;
   if (st->deferredLeft > 0) {
      VmdbDeferredEntry *d = (VmdbDeferredEntry *)VmdbPtr(ctx->db, st->deferred);
      for (int32 i = 0; i < st->deferredCount; i++) {
         if (d[i].entry != 0) {
            (void)TakeIn(ctx, &d[i], NULL);
         }
      }
   }
   LinkAside(ctx);
   EntriesView(ctx, view);
}

/*
 * The deferred entry of path, taken into the tree (NULL: none). Only array elements'
 * entries need this search: a value's deferred entry is in the hash index, which found
 * it already. Other paths, most look-ups, leave at the first test.
 */
static VmdbTxnEntry *
FindDeferred(VmdbCtx *ctx, const char *path, VmdbLookup *lookup)
{
   VmdbCtxState *st = ctx->state;
   size_t len = lookup != NULL && lookup->pathLen != 0 ? lookup->pathLen : strlen(path);
   if (len < 2 || path[len - 1] != '/' || !VmdbUtil_IsArrayLeafLen(path, len)) {
      return NULL;
   }
   VmdbDeferredEntry *d = (VmdbDeferredEntry *)VmdbPtr(ctx->db, st->deferred);
   int32 lo = 0, hi = st->deferredCount;
   while (lo < hi) {
      int32 mid = lo + (hi - lo) / 2;
      int cmp = strcmp(VmdbStr(ctx->db, d[mid].path), path);
      if (cmp == 0) {
         uint32 entry = d[mid].entry;
         if (entry == 0) {
            return NULL;   // taken in: the tree answered
         }
         (void)TakeIn(ctx, &d[mid], lookup);   // short of memory it stays deferred
         return (VmdbTxnEntry *)VmdbPtr(ctx->db, entry);
      }
      if (cmp < 0) {
         lo = mid + 1;
      } else {
         hi = mid;
      }
   }
   return NULL;
}

static void
ForgetDeferred(VmdbCtxState *st)
{
   st->deferred = 0;   // the arrays and their entries are the arena's
   st->deferredCount = 0;
   st->deferredLeft = 0;
   st->aside = 0;
   st->asideCount = 0;
   st->asideRoom = 0;
}

/*
 * The arena: blocks from the pool, each headed by this record, newest first. They grow
 * from small (most transactions are one implicit set) to a bound, so that a read of
 * thousands of entries takes a few dozen allocations where each entry took three and
 * the end of the transaction freed them one by one.
 */
struct ArenaBlock {
   uint32 next;
   uint32 used;
   uint32 size;   /* bytes after the header */
   uint32 spare;
};

static const uint32 kArenaFirst = 1024 - sizeof(ArenaBlock);
static const uint32 kArenaMost = 256 * 1024;

/* A new block for size bytes (rounded already), or NULL without memory. */
static void *
ArenaGrow(VmdbCtx *ctx, size_t size)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   ArenaBlock *b = (ArenaBlock *)VmdbPtr(db, st->arena);
   if (size > 0xFFFFFFFFu - sizeof *b) {
      return NULL;
   }
   /* A value larger than a block gets a block of its own. */
   uint32 want = b == NULL ? kArenaFirst : std::min<uint32>(2 * b->size + 16, kArenaMost);
   want = std::max<uint32>(want, (uint32)size);
   ArenaBlock *fresh = (ArenaBlock *)MemPool_Alloc(&db->pool, sizeof *fresh + want);
   if (fresh == NULL) {
      return NULL;
   }
   fresh->next = st->arena;
   fresh->used = (uint32)size;
   fresh->size = want;
   st->arena = VmdbOff(db, fresh);
   return fresh + 1;
}

/* Each entry takes two or three pieces: the common case stays inline in its callers. */
static inline void *
ArenaTake(VmdbCtx *ctx, size_t size)
{
   size = (size + 7) & ~(size_t)7;
   ArenaBlock *b = (ArenaBlock *)VmdbPtr(ctx->db, ctx->state->arena);
   if (b == NULL || b->size - b->used < size) {
      return ArenaGrow(ctx, size);
   }
   void *p = (char *)(b + 1) + b->used;
   b->used += (uint32)size;
   return p;
}

void *
VmdbCtxArenaAlloc(VmdbCtx *ctx, size_t size)
{
   return ArenaTake(ctx, size);
}

static void
ArenaRelease(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   while (st->arena != 0) {
      ArenaBlock *b = (ArenaBlock *)VmdbPtr(db, st->arena);
      st->arena = b->next;
      MemPool_Free(&db->pool, b);
   }
}

VmdbTxnEntry *
VmdbCtxNewEntry(VmdbCtx *ctx)
{
   VmdbTxnEntry *e = (VmdbTxnEntry *)ArenaTake(ctx, sizeof *e);
   if (e != NULL) {
      memset((void *)e, 0, sizeof *e);
   }
   return e;
}

Bool
VmdbCtxSetEntryValue(VmdbCtx *ctx, VmdbTxnEntry *entry, const char *value)
{
   if (value == NULL) {
      entry->value = 0;
      return TRUE;
   }
   size_t len = strlen(value);
   char *old = (char *)VmdbPtr(ctx->db, entry->value);
   /* A transaction that sets one path over and over does not grow its arena each time. */
   if (old != NULL && strlen(old) >= len) {
      memmove(old, value, len + 1);
      return TRUE;
   }
   char *copy = (char *)ArenaTake(ctx, len + 1);
   if (copy == NULL) {
      return FALSE;
   }
   memcpy(copy, value, len + 1);
   entry->value = VmdbOff(ctx->db, copy);
   return TRUE;
}

/* Asked by every look-up and insert here, mostly known already: no call for that. */
static inline uint32
LookupHash(VmdbLookup *lookup, const char *path)
{
   if (!lookup->hashKnown) {
      lookup->hash = lookup->pathLen != 0 ? PathIndex_HashLen(path, lookup->pathLen)
                                          : PathIndex_Hash(path);
      lookup->hashKnown = true;
   }
   return lookup->hash;
}

uint32
VmdbLookupHash(VmdbLookup *lookup, const char *path)
{
   return LookupHash(lookup, path);
}

StrTreeNode *
VmdbCtxAddEntryFor(VmdbCtx *ctx, const char *path, VmdbLookup *lookup, uint32 entry)
{
   StrTree view;
   EntriesView(ctx, &view);
   VmdbCtxState *st = ctx->state;
   void *room = ArenaTake(ctx, StrTree_NodeSizeLen(strlen(path)));
   if (room == NULL) {
      return NULL;
   }
   /* Entries come in runs (a subtree's tuples in order, a file's names one after another). */
   StrTreeNode *n = StrTree_InsertNearIn(&view, path, entry,
                                         (StrTreeNode *)VmdbPtr(ctx->db, st->lastEntry), room,
                                         &st->lastEntryIsLast);
   if (n == NULL) {
      return NULL;
   }
   st->lastEntry = VmdbOff(ctx->db, n);
   if (lookup != NULL) {
      VmdbTxnEntry *e = (VmdbTxnEntry *)VmdbPtr(ctx->db, entry);
      e->hash = LookupHash(lookup, path);   // the commit looks the tuple up by it
      e->hashKnown = 1;
   }
   if (st->entriesIndex != 0 &&
       !(lookup != NULL ? PathIndex_AddHashed(&view, st->entriesIndex, n,
                                              LookupHash(lookup, path))
                        : PathIndex_Add(&view, st->entriesIndex, n))) {
      DropIndex(ctx);
   }
   return n;
}

StrTreeNode *
VmdbCtxAddEntryAside(VmdbCtx *ctx, const char *path, VmdbLookup *lookup, uint32 entry,
                     bool *linked)
{
   VmdbCtxState *st = ctx->state;
   *linked = true;
   if (st->entriesIndex == 0) {
      return VmdbCtxAddEntryFor(ctx, path, lookup, entry);
   }
   StrTree view;
   EntriesView(ctx, &view);
   size_t len = lookup->pathLen != 0 ? lookup->pathLen : strlen(path);
   void *room = ArenaTake(ctx, StrTree_NodeSizeLen(len));
   if (room == NULL) {
      return NULL;
   }
   StrTreeNode *n = StrTree_PrepareInLen(&view, path, len, entry, room);
   VmdbTxnEntry *e = (VmdbTxnEntry *)VmdbPtr(ctx->db, entry);
   e->hash = LookupHash(lookup, path);   // the commit looks the tuple up by it
   e->hashKnown = 1;
   if (!PathIndex_AddHashed(&view, st->entriesIndex, n, e->hash)) {
      DropIndex(ctx);
      n = StrTree_LinkNear(&view, n, (StrTreeNode *)VmdbPtr(ctx->db, st->lastEntry),
                           &st->lastEntryIsLast);
      st->lastEntry = VmdbOff(ctx->db, n);
      return n;
   }
   *linked = false;
   return n;
}

StrTreeNode *
VmdbCtxAddEntrySetAside(VmdbCtx *ctx, const char *path, VmdbLookup *lookup, uint32 entry)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   /* The room to list the node comes first, so that a node is never in neither place. */
   if (st->entriesIndex != 0 && st->asideCount == st->asideRoom) {
      int32 room = st->asideRoom == 0 ? 64 : 2 * st->asideRoom;
      uint32 *grown = (uint32 *)VmdbCtxArenaAlloc(ctx, (size_t)room * sizeof *grown);
      if (grown == NULL) {
         return VmdbCtxAddEntryFor(ctx, path, lookup, entry);
      }
      if (st->asideCount > 0) {
         memcpy(grown, VmdbPtr(db, st->aside), (size_t)st->asideCount * sizeof *grown);
      }
      st->aside = VmdbOff(db, grown);
      st->asideRoom = room;
   }
   bool linked;
   StrTreeNode *n = VmdbCtxAddEntryAside(ctx, path, lookup, entry, &linked);
   if (n != NULL && !linked) {
      ((uint32 *)VmdbPtr(db, st->aside))[st->asideCount++] = VmdbOff(db, n);
   }
   return n;
}

StrTreeNode *
VmdbCtxAddEntry(VmdbCtx *ctx, const char *path, uint32 entry)
{
   return VmdbCtxAddEntryFor(ctx, path, NULL, entry);
}

void
VmdbCtxClearEntries(VmdbCtx *ctx)
{
   StrTree view;
   EntriesView(ctx, &view);
   ForgetDeferred(ctx->state);
   ctx->state->lastEntry = 0;
   ctx->state->lastEntryIsLast = FALSE;
   StrTree_Forget(&view);
   ArenaRelease(ctx);
   if (ctx->state->entriesIndex != 0) {
      PathIndex_Clear(&ctx->db->pool, ctx->state->entriesIndex);
   }
}

VmdbTxnEntry *
VmdbCtxFindEntry(VmdbCtx *ctx, const char *path)
{
   StrTree view;
   EntriesView(ctx, &view);
   uint32 index = ctx->state->entriesIndex;
   StrTreeNode *n = index != 0 ? PathIndex_Find(&view, index, path) : StrTree_Find(&view, path);
   if (n == NULL) {
      return ctx->state->deferredLeft > 0 ? FindDeferred(ctx, path, NULL) : NULL;
   }
   return (VmdbTxnEntry *)VmdbPtr(ctx->db, n->value);
}

VmdbTxnEntry *
VmdbCtxFindEntryFor(VmdbCtx *ctx, const char *path, VmdbLookup *lookup)
{
   StrTree view;
   EntriesView(ctx, &view);
   uint32 index = ctx->state->entriesIndex;
   StrTreeNode *n = index != 0 ? PathIndex_FindHashed(&view, index, path,
                                                      LookupHash(lookup, path))
                               : StrTree_Find(&view, path);
   if (n == NULL) {
      return ctx->state->deferredLeft > 0 ? FindDeferred(ctx, path, lookup) : NULL;
   }
   /*
    * The next new entry goes near the one met last, not the one made last: a file read
    * after its subtree was unset meets the entries the unset made for every other value
    * and makes the ones between (each a few nodes on from the last met, where the last
    * made lies a whole run of elements back). An entry taken in from the deferred ones
    * is linked near the last and becomes it; one the hash index alone knows of (the
    * unset's, not yet linked) has no place in the tree to start from.
    */
   if (StrTree_IsLinked(&view, n)) {
      ctx->state->lastEntry = VmdbOff(ctx->db, n);
      ctx->state->lastEntryIsLast = FALSE;
   }
   return (VmdbTxnEntry *)VmdbPtr(ctx->db, n->value);
}

void
VmdbCtxFailure(VmdbCtx *ctx, int threshold)
{
   VmdbShared *s = ctx->db->shared;
   if (s->debugLevel > threshold && s->failureHook != NULL) {
      s->failureHook();
   }
}

VmdbError
VmdbCtxResolve(VmdbCtx *ctx, const char *path, char *out)
{
   const char *cur = VmdbStr(ctx->db, ctx->state->curPath);
   const char *r = VmdbUtil_ResolvePathPtr(cur, path, out);
   if (r == NULL) {
      return VMDB_E_BAD_PATH;
   }
   if (r != out) {
      strcpy(out, r);
   }
   return 0;
}

/* ---- Allocation and freeing ------------------------------------------------------------ */

static VmdbError
AllocCtx(VmdbDb *db, const char *user, VmdbCtx **out)
{
   *out = NULL;
   if (db == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   MemPool *pool = &db->pool;
   VmdbCtx *ctx = (VmdbCtx *)MemPool_Calloc(pool, 1, sizeof *ctx);
   VmdbCtxState *st = ctx != NULL ? (VmdbCtxState *)MemPool_Calloc(pool, 1, sizeof *st)
                                  : NULL;
   bool ok = st != NULL;
   if (ok) {
      StrTree view;
      StrTree_View(&view, pool, NULL, NULL, 0);
      ok = StrTree_Init(&view);
      st->entries = ok ? VmdbOff(db, view.body) : 0;
      st->entriesIndex = PathIndex_Create(pool);   // 0: transactions search the tree
      st->curPath = VmdbOff(db, VmdbUtil_PoolStrdup(pool, "/"));
      ok = ok && st->curPath != 0;
      if (ok && user != NULL) {
         st->user = VmdbOff(db, VmdbUtil_PoolStrdup(pool, user));
         ok = st->user != 0;
      }
   }
   if (!ok) {
      if (st != NULL) {
         if (st->entries != 0) {
            StrTree view;
            StrTree_View(&view, pool, NULL, NULL, st->entries);
            StrTree_Destroy(&view);
         }
         PathIndex_Destroy(pool, st->entriesIndex);
         MemPool_Free(pool, VmdbPtr(db, st->curPath));
         MemPool_Free(pool, st);
      }
      MemPool_Free(pool, ctx);
      return VMDB_E_NO_MEMORY;
   }
   ctx->db = db;
   ctx->state = st;
   Vmdb_AddRefDb(db);
   VmdbDbLock(db);
   st->next = db->shared->ctxList;
   db->shared->ctxList = VmdbOff(db, st);
   VmdbDbUnlock(db);
   *out = ctx;
   return 0;
}

extern "C" VmdbError
Vmdb_AllocCtx(VmdbDb *db, VmdbCtx **ctx)
{
   return AllocCtx(db, NULL, ctx);
}

extern "C" VmdbError
Vmdb_AllocCtx_Secure(VmdbDb *db, const char *user, VmdbCtx **ctx)
{
   return AllocCtx(db, user, ctx);
}

void
VmdbCtxFinishFree(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   MemPool *pool = &db->pool;
   VmdbCtxState *st = ctx->state;

   VmdbDbLock(db);
   VmdbCbRemoveAll(ctx);
   uint32 off = VmdbOff(db, st);
   for (uint32 *link = &db->shared->ctxList; *link != 0;
        link = &((VmdbCtxState *)VmdbPtr(db, *link))->next) {
      if (*link == off) {
         *link = st->next;
         break;
      }
   }
   VmdbDbUnlock(db);

   StrTree view;
   EntriesView(ctx, &view);
   ForgetDeferred(st);
   StrTree_Forget(&view);   // the nodes are the arena's
   StrTree_Destroy(&view);
   ArenaRelease(ctx);
   PathIndex_Destroy(pool, st->entriesIndex);
   VmdbCbFreeRegistrations(db, st);
   MemPool_Free(pool, VmdbPtr(db, st->name));
   MemPool_Free(pool, VmdbPtr(db, st->curPath));
   MemPool_Free(pool, VmdbPtr(db, st->user));
   MemPool_Free(pool, st);
   memset((void *)ctx, 0, sizeof *ctx);
   MemPool_Free(pool, ctx);
   Vmdb_ReleaseDb(db);
}

extern "C" void
Vmdb_FreeCtx(VmdbCtx *ctx)
{
   if (ctx == NULL) {
      return;
   }
   ASSERT(ctx->state != NULL);
   if (__atomic_load_n(&ctx->state->deliveryState, __ATOMIC_SEQ_CST) != 2) {
      VmdbCtxPollUnregister(ctx);
   }
   if (__atomic_exchange_n(&ctx->state->deliveryState, 2, __ATOMIC_SEQ_CST) == 1) {
      return;   // the running delivery finishes the free
   }
   VmdbCtxFinishFree(ctx);
}

extern "C" VmdbError
Vmdb_CloneCtx(VmdbCtx *src, int flags, VmdbCtx **out)
{
   VmdbCtx *clone;
   *out = NULL;
   VmdbError err = AllocCtx(src->db, (flags & VMDB_CLONE_USER) != 0
                                        ? VmdbStr(src->db, src->state->user) : NULL,
                            &clone);
   if (err != 0) {
      return err;
   }
   if ((flags & VMDB_CLONE_CALLBACKS) != 0) {
      clone->callbackFn = src->callbackFn;
      clone->callbackData = src->callbackData;
      clone->waitFn = src->waitFn;
      clone->state->ignoreOwn = src->state->ignoreOwn;
      clone->state->trust = src->state->trust;
   }
   if ((flags & VMDB_CLONE_CUR_PATH) != 0) {
      (void)Vmdb_SetCurrentPath(clone, VmdbStr(src->db, src->state->curPath));
   }
   if ((flags & VMDB_CLONE_POLL) != 0) {
      clone->waitFn = src->waitFn;
      err = VmdbCtxPollClone(src, clone);
      if (err != 0) {
         Vmdb_FreeCtx(clone);
         return err;
      }
   }
   *out = clone;
   return 0;
}

extern "C" VmdbDb *
Vmdb_GetDb(VmdbCtx *ctx)
{
   return ctx->db;
}

extern "C" uint32
Vmdb_GetCtxRef(VmdbCtx *ctx)
{
   return ctx->state != NULL ? VmdbOff(ctx->db, ctx->state) : 0;
}

extern "C" VmdbError
Vmdb_SetCtxParam(VmdbCtx *ctx, VmdbCtxParam id, uintptr_t value)
{
   switch (id) {
   case VMDB_CTX_PARAM_CALLBACK_FN:
      ctx->callbackFn = (VmdbCallbackFn)value;
      return 0;
   case VMDB_CTX_PARAM_CALLBACK_CTX:
      ctx->callbackData = (void *)value;
      return 0;
   case VMDB_CTX_PARAM_IGNORE_OWN_CHANGES:
      ctx->state->ignoreOwn = (uint8)(value & 0xFF);
      return 0;
   case VMDB_CTX_PARAM_WAIT_FN:
      ctx->waitFn = (VmdbWaitFn)value;
      return 0;
   case VMDB_CTX_PARAM_NAME: {
      CtxLock lock(ctx);
      uint32 copy = 0;
      if (value != 0) {
         copy = VmdbOff(ctx->db, VmdbUtil_PoolStrdup(&ctx->db->pool, (const char *)value));
         if (copy == 0) {
            return VMDB_E_NO_MEMORY;
         }
      }
      MemPool_Free(&ctx->db->pool, VmdbPtr(ctx->db, ctx->state->name));
      ctx->state->name = copy;
      return 0;
   }
   case VMDB_CTX_PARAM_TRUSTED:
      ctx->state->trust = (ctx->state->trust & ~1u) | (value != 0 ? 1u : 0u);
      return 0;
   case VMDB_CTX_PARAM_COMPLETION_FN:
      ctx->completionFn = (VmdbCompletionFn)value;
      return 0;
   default:
      return VMDB_E_INVALID_ARG;
   }
}

extern "C" VmdbError
Vmdb_GetCtxParam(VmdbCtx *ctx, VmdbCtxParam id, uintptr_t *value)
{
   switch (id) {
   case VMDB_CTX_PARAM_CALLBACK_FN:
      *value = (uintptr_t)ctx->callbackFn;
      return 0;
   case VMDB_CTX_PARAM_CALLBACK_CTX:
      *value = (uintptr_t)ctx->callbackData;
      return 0;
   case VMDB_CTX_PARAM_IGNORE_OWN_CHANGES:
      *value = (uintptr_t)(intptr_t)(int8)ctx->state->ignoreOwn;
      return 0;
   case VMDB_CTX_PARAM_WAIT_FN:
      *value = (uintptr_t)ctx->waitFn;
      return 0;
   case VMDB_CTX_PARAM_NAME:
      *value = (uintptr_t)VmdbStr(ctx->db, ctx->state->name);
      return 0;
   case VMDB_CTX_PARAM_TRUSTED:
      *value = ctx->state->trust & 1u;
      return 0;
   default:
      return VMDB_E_INVALID_ARG;
   }
}

extern "C" VmdbError
Vmdb_GetUser(VmdbCtx *ctx, MemPool *pool, char **user)
{
   const char *u = VmdbStr(ctx->db, ctx->state->user);
   if (u == NULL) {
      return 0;
   }
   char *copy = CopyOut(pool, u);
   if (copy == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   *user = copy;
   return 0;
}

extern "C" void
Vmdb_SetFailureHook(VmdbCtx *ctx, VmdbFailureHook hook)
{
   VmdbDb_SetFailureHook(ctx->db, hook);
}

extern "C" void
Vmdb_SetDebugLevel(VmdbCtx *ctx, int level)
{
   VmdbDb_SetDebugLevel(ctx->db, level);
}

/* ---- Access checks --------------------------------------------------------------------- */

VmdbError
VmdbCtxCheckAccess(VmdbCtx *ctx, VmdbTuple *tuple, const char *path, int kind,
                   const char *value)
{
   VmdbSecurityOps *ops = VmdbDb_GetSecurityOps(ctx->db);
   if ((ctx->state->trust & 1) != 0 || ops == NULL) {
      return 0;
   }
   VmdbDb *db = ctx->db;
   VmdbDbLock(db);
   if (tuple == NULL) {
      tuple = VmdbDbFindTuple(db, path);
   }
   uint64 cache = ctx->state->accessCache;
   VmdbError err = ops->CheckOp(ops, VmdbStr(db, ctx->state->user), path, kind, value,
                                &cache, tuple != NULL ? tuple->access : NULL);
   ctx->state->accessCache = cache;
   VmdbDbUnlock(db);
   return err;
}

VmdbError
VmdbCtxCheckAccessList(VmdbCtx *ctx, VmdbOp *ops)
{
   VmdbSecurityOps *sec = VmdbDb_GetSecurityOps(ctx->db);
   if ((ctx->state->trust & 1) != 0 || sec == NULL || ops == NULL) {
      return 0;
   }
   if (sec->CheckList == NULL) {
      return 1;
   }
   VmdbDb *db = ctx->db;
   VmdbDbLock(db);
   VmdbOpsFillPointers(db, ops);
   uint64 cache = ctx->state->accessCache;
   VmdbError err = sec->CheckList(sec, VmdbStr(db, ctx->state->user), &cache, ops);
   ctx->state->accessCache = cache;
   VmdbDbUnlock(db);
   return err;
}

extern "C" VmdbError
Vmdb_CheckAccess(VmdbCtx *ctx, const char *path, int kind)
{
   VmdbCtx *reader;
   char abs[VMDB_PATH_SIZE];
   char *value = NULL;
   VmdbError err = Vmdb_AllocCtx(ctx->db, &reader);
   if (err == 0) {
      err = Vmdb_GetAbsPath(ctx, path, abs);
      if (err == 0) {
         err = Vmdb_GetAlloc(reader, NULL, abs, &value);
      }
      if (err >= 0) {
         err = VmdbCtxCheckAccess(ctx, NULL, abs, kind, value);
      }
      Vmdb_FreeCtx(reader);
      free(value);
   }
   if (err < 0 && err != VMDB_E_ACCESS_DENIED) {
      Warning("Unexpected error while checking access: %d\n", err);
   }
   return err;
}

/* ---- The common access step ------------------------------------------------------------ */

/*
 * The value a set of path (of the declared node) stores: an enumeration's own spelling, a
 * reference relative to path, checked against the node. *value is replaced when either
 * applies (pointing into spelling or relBuf).
 */
static inline VmdbError
SetValueFor(VmdbDb *db, const VmdbSchemaRec *node, const char *path, const char **value,
            std::string *spelling, char *relBuf)
{
   if (VmdbDbEnumSpelling(db, node, *value, spelling)) {
      *value = spelling->c_str();
   }
   if (node->type == VMDB_TYPE_XREF && *value != NULL && (*value)[0] == '/') {
      *value = VmdbUtil_MakeRelativeKeepLeaf(*value, path, relBuf);
      if (*value == NULL) {
         return VMDB_E_BAD_PATH;
      }
   }
   return VmdbDbCheckRec(db, node, path, *value);
}

/*
 * An entry of the open transaction turned into a set (value stored) or an unset; a read
 * turned so becomes test-and-set. FALSE without memory for the value.
 */
static inline bool
ChangeEntry(VmdbCtx *ctx, VmdbTxnEntry *entry, int kind, bool hasValue, bool local,
            const char *value)
{
   /* The value first: a set that finds no room must leave the entry as it was (an unset
    * turned into a set of the old value would put that value back at the commit). */
   if (kind == VMDB_OP_SET && value != VmdbStr(ctx->db, entry->value) &&
       !VmdbCtxSetEntryValue(ctx, entry, value)) {
      return false;
   }
   if (entry->kind == VMDB_OP_GET) {
      entry->testAndSet = 1;
   }
   entry->kind = kind;
   entry->hasValue = hasValue;
   entry->local = local;
   return true;
}

VmdbError
VmdbCtxSetEntryKnown(VmdbCtx *ctx, const char *path, VmdbLookup *lookup, const char *value)
{
   VmdbDb *db = ctx->db;
   char relBuf[VMDB_PATH_SIZE];
   std::string spelling;
   VmdbError err = SetValueFor(db, lookup->node, path, &value, &spelling, relBuf);
   if (err != 0) {
      return err;
   }
   if (!ChangeEntry(ctx, lookup->entry, VMDB_OP_SET, true, false, value)) {
      return VMDB_E_NO_MEMORY;
   }
   ctx->state->changed = 1;
   return 0;
}

VmdbError
VmdbCtxAccess(VmdbCtx *ctx, int kind, bool local, const char *path, VmdbLookup *lookup,
              const char *newValue, const char **outValue, char *work)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   VmdbError err;
   char relBuf[VMDB_PATH_SIZE];

   VmdbSchemaRec *node = lookup->node;
   if (node == NULL && lookup->tupleKnown && lookup->tuple != NULL) {
      node = (VmdbSchemaRec *)VmdbPtr(db, lookup->tuple->schema);
      lookup->node = node;
   }
   if (node == NULL) {
      err = VmdbDb_FindSchemaNode(db, path, &node);
      if (err != 0) {
         return err;
      }
      lookup->node = node;
   }

   const char *carried = NULL;
   bool hasValue = kind == VMDB_OP_SET;
   std::string spelling;
   if (kind == VMDB_OP_SET) {
      err = SetValueFor(db, node, path, &newValue, &spelling, relBuf);
      if (err != 0) {
         return err;
      }
      carried = newValue;
   }

   VmdbTxnEntry *entry = NULL;
   VmdbTuple *tuple = NULL;
   uint64 version = 1;
   if (st->inTxn) {
      entry = lookup->entryKnown ? lookup->entry : VmdbCtxFindEntryFor(ctx, path, lookup);
      lookup->entry = entry;
      lookup->entryKnown = true;
   }
   if (entry == NULL) {
      tuple = lookup->tupleKnown ? lookup->tuple : VmdbDbFindTupleFor(db, path, lookup);
      lookup->tuple = tuple;
      lookup->tupleKnown = true;
      if (tuple == NULL) {
         if (kind == VMDB_OP_UNSET && !VmdbUtil_IsArrayLeaf(path)) {
            return 0;
         }
      } else {
         if (kind != VMDB_OP_SET) {
            carried = VmdbStr(db, tuple->value);
            hasValue = kind == VMDB_OP_GET && tuple->hasValue;
         }
         version = tuple->version + 1;
      }
   }

   if (kind == VMDB_OP_GET && VmdbDb_GetSecurityOps(db) != NULL) {
      if (!lookup->tupleKnown) {
         lookup->tuple = VmdbDbFindTupleFor(db, path, lookup);
         lookup->tupleKnown = true;
      }
      tuple = lookup->tuple;
      err = VmdbCtxCheckAccess(ctx, tuple, path, VMDB_OP_GET,
                               tuple != NULL ? VmdbStr(db, tuple->value) : NULL);
      if (err != 0) {
         return err;
      }
   }

   if (st->inTxn) {
      if (entry == NULL) {
         entry = VmdbCtxNewEntry(ctx);
         if (entry == NULL) {
            return VMDB_E_NO_MEMORY;
         }
         entry->kind = kind;
         entry->version = version;
         entry->hasValue = hasValue;
         entry->local = local;
         entry->schema = VmdbOff(db, node);
         if (tuple != NULL) {
            entry->tuple = VmdbOff(db, tuple);
            entry->tupleGen = db->shared->tupleGen;
         }
         /* On failure the entry stays in the arena until the transaction ends. */
         if (!VmdbCtxSetEntryValue(ctx, entry, carried) ||
             VmdbCtxAddEntrySetAside(ctx, path, lookup, VmdbOff(db, entry)) == NULL) {
            return VMDB_E_NO_MEMORY;
         }
         lookup->entry = entry;
         if (kind == VMDB_OP_GET) {
            carried = VmdbStr(db, entry->value);
         }
      } else if (kind == VMDB_OP_GET) {
         carried = VmdbStr(db, entry->value);
         hasValue = entry->hasValue;
      } else if (!ChangeEntry(ctx, entry, kind, hasValue, local, carried)) {
         return VMDB_E_NO_MEMORY;
      }
   }

   VmdbError result = 0;
   if (kind == VMDB_OP_GET && !hasValue && node->type != VMDB_TYPE_NODE) {
      result = VMDB_S_FALSE;
      if (node->derivSrc != 0 && node->derivDst != 0) {
         char src[VMDB_PATH_SIZE];
         if (VmdbUtil_RebasePath(VmdbStr(db, node->derivSrc), VmdbStr(db, node->derivDst),
                                 path, src) == NULL) {
            return VMDB_E_BAD_PATH;
         }
         VmdbLookup nested = {};
         char nestedWork[VMDB_PATH_SIZE];
         err = VmdbCtxAccess(ctx, VMDB_OP_GET, false, src, &nested, NULL, &carried,
                             nestedWork);
         if (err < 0) {
            return err;
         }
         if (outValue != NULL && carried == nestedWork) {
            strcpy(work, nestedWork);
            carried = work;
         }
      } else {
         carried = VmdbStr(db, node->defaultValue);
      }
   }

   if (kind != VMDB_OP_GET) {
      st->changed = 1;
   }

   if (kind == VMDB_OP_GET && outValue != NULL) {
      if (node->type == VMDB_TYPE_XREF && carried != NULL && carried != work) {
         if (VmdbUtil_ResolvePath(path, carried, work) != 0) {
            return VMDB_E_BAD_PATH;
         }
         carried = work;
      }
      *outValue = carried;
   }
   return result;
}

/* ---- Cross references and the one-of rule --------------------------------------------- */

static size_t
CountComponents(const char *path)
{
   size_t n = 0;
   for (const char *p = path + 1; *p != '\0'; p++) {
      n += *p == '/';
   }
   return n;
}

/* The level reached from level by the component c (clen bytes), or -1. */
static int32
RefNext(const VmdbDb::RefLevel &level, const char *c, size_t clen)
{
   for (const auto &[comp, index] : level.next) {
      if (comp.size() == clen && memcmp(comp.data(), c, clen) == 0) {
         return index;
      }
   }
   return -1;
}

/*
 * Whether an XREF schema path (with its final "/") begins the generalised form of path:
 * only then can a reference redirect it. Each component is generalised as it is met
 * (a "#" ends the component's text, "##" stays two), so nothing is copied or hashed.
 */
static bool
RefOnPath(VmdbDb *db, const char *path)
{
   int32 count = PathTree_Count(&db->refs);
   if (count == 0) {
      return false;
   }
   if (count != db->refLevelsCount) {
      db->refLevels.assign(1, VmdbDb::RefLevel());
      for (StrTreeNode *n = PathTree_First(&db->refs); n != NULL;
           n = PathTree_Next(&db->refs, n)) {
         const char *key = PathTree_Key(&db->refs, n);
         if (key[0] != '/') {
            continue;
         }
         int32 at = 0;
         bool whole = true;
         for (const char *c = key + 1; *c != '\0';) {
            const char *slash = strchr(c, '/');
            if (slash == NULL) {
               whole = false;   // keys end in "/"; one that does not sends every path
               break;           // to the search
            }
            size_t clen = (size_t)(slash - c);
            int32 next = RefNext(db->refLevels[at], c, clen);
            if (next < 0) {
               next = (int32)db->refLevels.size();
               db->refLevels[at].next.emplace_back(std::string(c, clen), next);
               db->refLevels.emplace_back();
            }
            at = next;
            c = slash + 1;
         }
         db->refLevels[whole ? at : 0].isRef = true;
      }
      db->refLevelsCount = count;
      db->refFreePrefix.clear();
   }
   if (path[0] != '/') {
      return true;   // not a form the levels know: let the search decide
   }
   /* Paths of one subtree come in runs: the same leading components leave at the same place. */
   const std::string &free = db->refFreePrefix;
   if (!free.empty() && strncmp(path, free.data(), free.size()) == 0) {
      return false;
   }
   if (db->refLevels[0].isRef) {
      return true;
   }
   int32 at = 0;
   for (const char *c = path + 1; *c != '\0';) {
      const char *slash = strchr(c, '/');
      if (slash == NULL) {
         return false;   // a last component without "/" ends no path of refs
      }
      size_t clen = (size_t)(slash - c);
      const char *mark = (const char *)memchr(c, '#', clen);
      if (mark != NULL) {
         clen = (size_t)(mark - c) + (mark + 1 < slash && mark[1] == '#' ? 2 : 1);
      }
      at = RefNext(db->refLevels[at], c, clen);
      if (at < 0) {
         db->refFreePrefix.assign(path, (size_t)(slash - path) + 1);
         return false;
      }
      if (db->refLevels[at].isRef) {
         return true;
      }
      c = slash + 1;
   }
   return false;
}

bool
VmdbCtxRefOnPath(VmdbCtx *ctx, const char *path)
{
   return RefOnPath(ctx->db, path);
}

VmdbError
VmdbCtxResolveXrefs(VmdbCtx *ctx, char *path)
{
   VmdbDb *db = ctx->db;
   if (!RefOnPath(db, path)) {
      return 0;
   }
   int32 count = PathTree_Count(&db->refs);
   if (db->xrefFreeCount != count) {
      db->xrefFree.clear();
      db->xrefFreeCount = count;
   }
   for (int i = 0; i < 1000; i++) {
      if (i > 0 && !RefOnPath(db, path)) {
         return 0;
      }
      char genBuf[VMDB_PATH_SIZE];
      const char *gen = path;
      if (strchr(path, '#') != NULL) {
         VmdbUtil_GeneralizePath(path, genBuf);
         gen = genBuf;
      }
      if (db->xrefFree.find(std::string_view(gen)) != db->xrefFree.end()) {
         return 0;
      }
      StrTreeNode *n = PathTree_Find(&db->refs, gen);
      if (n == NULL || strlen(PathTree_Key(&db->refs, n)) > strlen(gen)) {
         if (db->xrefFree.size() >= 65536) {
            db->xrefFree.clear();   // paths outside the schema must not grow it without end
         }
         db->xrefFree.emplace(gen);
         return 0;
      }
      const char *key = PathTree_Key(&db->refs, n);
      /* Split the concrete path after as many components as the XREF's path has. */
      size_t comps = CountComponents(key);
      const char *p = path + 1;
      for (size_t c = 0; c < comps; c++) {
         p = strchr(p, '/') + 1;
      }
      char head[VMDB_PATH_SIZE], tail[VMDB_PATH_SIZE], work[VMDB_PATH_SIZE];
      memcpy(head, path, (size_t)(p - path));
      head[p - path] = '\0';
      strcpy(tail, p);

      const char *target = VmdbStr(db, n->value);
      char targetAbs[VMDB_PATH_SIZE];
      if (target != NULL) {
         if (VmdbUtil_ResolvePath(head, target, targetAbs) != 0) {
            return VMDB_E_BAD_PATH;
         }
      } else {
         if (tail[0] == '\0') {
            return 0;
         }
         VmdbLookup lookup = {};
         const char *value = NULL;
         VmdbError err = VmdbCtxAccess(ctx, VMDB_OP_GET, false, head, &lookup, NULL,
                                       &value, work);
         if (err < 0) {
            return err;
         }
         if (value == NULL) {
            return VMDB_E_NULL_XREF;
         }
         if (VmdbUtil_ResolvePath(head, value, targetAbs) != 0) {
            return VMDB_E_BAD_PATH;
         }
      }
      if (VmdbUtil_ResolvePath(targetAbs, tail, path) != 0) {
         return VMDB_E_BAD_PATH;
      }
   }
   return VMDB_E_CIRCULAR_XREF;
}

extern "C" VmdbError
VmdbCtxCheckOneof(VmdbCtx *ctx, const char *path, VmdbLookup *lookup)
{
   VmdbDb *db = ctx->db;
   VmdbLookup local = {};
   if (lookup == NULL) {
      lookup = &local;
   }
   bool hasValue = false;
   if (ctx->state->inTxn) {
      lookup->entry = VmdbCtxFindEntryFor(ctx, path, lookup);
      lookup->entryKnown = true;
   }
   if (lookup->entry != NULL) {
      hasValue = lookup->entry->hasValue;
   } else {
      lookup->tuple = VmdbDbFindTupleFor(db, path, lookup);
      lookup->tupleKnown = true;
      hasValue = lookup->tuple != NULL && lookup->tuple->hasValue;
   }
   if (hasValue) {
      return 0;
   }
   /*
    * Most paths have no ONEOF above them: their own node says so. A committed tuple
    * keeps its node (nodes are never removed), also one that the transaction's entry saw,
    * as long as no tuple was freed since; other paths take one search.
    */
   if (lookup->node == NULL) {
      VmdbTuple *t = lookup->tupleKnown ? lookup->tuple : NULL;
      VmdbTxnEntry *e = lookup->entry;
      if (t == NULL && e != NULL && e->schema != 0) {
         lookup->node = (VmdbSchemaRec *)VmdbPtr(db, e->schema);   // the node its access found
      } else {
         if (t == NULL && e != NULL && e->tuple != 0 && e->tupleGen == db->shared->tupleGen) {
            t = (VmdbTuple *)VmdbPtr(db, e->tuple);
         }
         lookup->node = t != NULL ? (VmdbSchemaRec *)VmdbPtr(db, t->schema) : NULL;
      }
   }
   if (lookup->node == NULL) {
      VmdbSchemaRec *self;
      if (VmdbDb_FindSchemaNode(db, path, &self) == 0) {
         lookup->node = self;
      }
   }
   if (lookup->node != NULL && !lookup->node->belowOneof) {
      return 0;
   }

   char cur[VMDB_PATH_SIZE], parent[VMDB_PATH_SIZE], leaf[VMDB_PATH_SIZE];
   strcpy(cur, path);
   while (VmdbUtil_SplitPath(cur, parent, leaf)) {
      VmdbSchemaRec *node;
      VmdbError err = VmdbDb_FindSchemaNode(db, parent, &node);
      if (err != 0) {
         return err;
      }
      if (node->type == VMDB_TYPE_ONEOF) {
         VmdbLookup pl = {};
         pl.node = node;
         const char *value = NULL;
         char work[VMDB_PATH_SIZE];
         err = VmdbCtxAccess(ctx, VMDB_OP_GET, false, parent, &pl, NULL, &value, work);
         if (err < 0) {
            return err;
         }
         if (strcmp(value != NULL ? value : "", leaf) != 0) {
            Log("VmdbCtxCheckOneof: One-of: %s %s [%s]\n", parent, leaf,
                value != NULL ? value : "");
            return VMDB_E_ONEOF;
         }
      }
      strcpy(cur, parent);
   }
   return 0;
}

/* Resolve, lock, follow references, check the one-of rule: the start of every read. */
VmdbError
VmdbCtxPrepare(VmdbCtx *ctx, const char *path, char *abs, VmdbLookup *lookup)
{
   VmdbError err = VmdbCtxResolveXrefs(ctx, abs);
   if (err == 0) {
      err = VmdbCtxCheckOneof(ctx, abs, lookup);
   }
   return err;
}

/* ---- Current path ---------------------------------------------------------------------- */

extern "C" VmdbError
Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxResolve(ctx, path, abs);
   if (err == 0) {
      CtxLock lock(ctx);
      err = VmdbCtxResolveXrefs(ctx, abs);
   }
   if (err == 0 && !Vmdb_IsSchemaPath(ctx->db, abs)) {
      err = VMDB_E_NOT_FOUND;
   }
   if (err == 0) {
      uint32 copy = VmdbOff(ctx->db, VmdbUtil_PoolStrdup(&ctx->db->pool, abs));
      if (copy == 0) {
         err = VMDB_E_NO_MEMORY;
      } else {
         MemPool_Free(&ctx->db->pool, VmdbPtr(ctx->db, ctx->state->curPath));
         ctx->state->curPath = copy;
      }
   }
   if (err != 0) {
      VmdbCtxFailure(ctx, 0);
      Warning("Vmdb_SetCurrentPath Failed: %s (%s)\n", path != NULL ? path : "(null)",
              Vmdb_GetErrorText(err));
   }
   return err;
}

extern "C" VmdbError
Vmdb_GetCurrentPath(VmdbCtx *ctx, char *buf)
{
   strcpy(buf, VmdbStr(ctx->db, ctx->state->curPath));
   return 0;
}

extern "C" Bool
Vmdb_XrefNear(VmdbCtx *ctx, const char *path)
{
   char abs[VMDB_PATH_SIZE], gen[VMDB_PATH_SIZE];
   if (Vmdb_GetAbsPath(ctx, path, abs) != 0 || VmdbUtil_GeneralizePath(abs, gen) != 0) {
      return TRUE;
   }
   size_t glen = strlen(gen);
   CtxLock lock(ctx);
   PathTree *refs = &ctx->db->refs;
   for (StrTreeNode *n = PathTree_First(refs); n != NULL; n = PathTree_Next(refs, n)) {
      const char *key = PathTree_Key(refs, n);
      size_t klen = strlen(key);
      if (strncmp(key, gen, glen) == 0 || (klen <= glen && strncmp(gen, key, klen) == 0)) {
         return TRUE;
      }
   }
   return FALSE;
}

extern "C" VmdbError
Vmdb_GetAbsPath(VmdbCtx *ctx, const char *path, char *out)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxResolve(ctx, path, abs);
   if (err == 0) {
      CtxLock lock(ctx);
      err = VmdbCtxResolveXrefs(ctx, abs);
   }
   if (err == 0) {
      strcpy(out, abs);
   }
   return err;
}

extern "C" VmdbError
Vmdb_GetRelPath(VmdbCtx *ctx, const char *absPath, char *out)
{
   return VmdbUtil_MakeRelativePath(absPath, VmdbStr(ctx->db, ctx->state->curPath), out);
}

extern "C" VmdbError
Vmdb_GetParentPath(VmdbCtx *ctx, const char *path, char *out)
{
   char abs[VMDB_PATH_SIZE], parent[VMDB_PATH_SIZE];
   if (VmdbCtxResolve(ctx, path, abs) != 0 || VmdbUtil_GetParentPath(abs, parent) != 0) {
      return VMDB_E_BAD_PATH;
   }
   return Vmdb_GetRelPath(ctx, parent, out);
}

/* ---- Getters --------------------------------------------------------------------------- */

extern "C" VmdbError
VmdbCtxGet(VmdbCtx *ctx, MemPool *pool, const char *path, void *dest, int32 size)
{
   char abs[VMDB_PATH_SIZE], work[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxResolve(ctx, path, abs);
   if (err != 0) {
      VmdbCtxFailure(ctx, 1);
      Warning("VmdbCtxGet: Failed to get %s (%s)\n", path != NULL ? path : "(null)",
              Vmdb_GetErrorText(err));
      return err;
   }
   VmdbDbLock(ctx->db);
   VmdbLookup lookup = {};
   const char *value = NULL;
   err = VmdbCtxPrepare(ctx, path, abs, &lookup);
   if (err == 0) {
      err = VmdbCtxAccess(ctx, VMDB_OP_GET, false, abs, &lookup, NULL, &value, work);
   }
   if (err >= 0) {
      if (size == -1) {
         char *copy = NULL;
         if (value != NULL) {
            copy = CopyOut(pool, value);
            if (copy == NULL) {
               err = VMDB_E_NO_MEMORY;
            }
         }
         if (err >= 0) {
            *(char **)dest = copy;
         }
      } else if (size > 0) {
         size_t len = value != NULL ? strlen(value) : 0;
         if (len < (size_t)size) {
            memcpy(dest, value != NULL ? value : "", len + 1);
         } else {
            err = VMDB_E_BUFFER_TOO_SMALL;
         }
      }
   }
   VmdbDbUnlock(ctx->db);
   /* The hook is the user's: called unlocked, as for a set or an unset. */
   if (err < 0) {
      VmdbCtxFailure(ctx, 1);
      if (err != VMDB_E_ONEOF) {
         Warning("VmdbCtxGet: Failed to get %s (%s)\n", abs, Vmdb_GetErrorText(err));
      }
   }
   return err;
}

extern "C" VmdbError
Vmdb_Get(VmdbCtx *ctx, const char *path, char *buf, int32 size)
{
   if (size == -1) {
      return VMDB_E_INVALID_ARG;
   }
   return VmdbCtxGet(ctx, NULL, path, buf, size);
}

extern "C" VmdbError
Vmdb_GetAlloc(VmdbCtx *ctx, MemPool *pool, const char *path, char **value)
{
   return VmdbCtxGet(ctx, pool, path, value, -1);
}

extern "C" VmdbError
Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64 *value)
{
   char buf[40];
   VmdbError err = Vmdb_Get(ctx, path, buf, sizeof buf);
   if (err < 0) {
      return err;
   }
   long long v;
   if (!VmdbParseInt64(buf, &v)) {
      return VMDB_E_TYPE_MISMATCH;
   }
   *value = v;
   return 0;
}

extern "C" VmdbError
Vmdb_GetUint64(VmdbCtx *ctx, const char *path, uint64 *value)
{
   char buf[40];
   VmdbError err = Vmdb_Get(ctx, path, buf, sizeof buf);
   if (err < 0) {
      return err;
   }
   unsigned long long v;
   if (!VmdbParseUint64(buf, &v)) {
      return VMDB_E_TYPE_MISMATCH;
   }
   *value = v;
   return 0;
}

extern "C" VmdbError
Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32 *value)
{
   int64 v;
   VmdbError err = Vmdb_GetInt64(ctx, path, &v);
   if (err < 0) {
      return err;
   }
   /* Signed or unsigned 32-bit values only; anything wider would be cut silently. */
   if (v < (int64)MIN_INT32 || v > (int64)MAX_UINT32) {
      return VMDB_E_TYPE_MISMATCH;
   }
   *value = (int32)(uint32)v;
   return 0;
}

extern "C" VmdbError
Vmdb_GetBool(VmdbCtx *ctx, const char *path, Bool *value)
{
   int32 v;
   VmdbError err = Vmdb_GetInt(ctx, path, &v);
   if (err == 0) {
      *value = v != 0;
   }
   return err;
}

extern "C" VmdbError
Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buf, uint32 *length)
{
   char abs[VMDB_PATH_SIZE], work[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxResolve(ctx, path, abs);
   if (err == 0) {
      VmdbDbLock(ctx->db);
      VmdbLookup lookup = {};
      const char *value = NULL;
      err = VmdbCtxPrepare(ctx, path, abs, &lookup);
      if (err == 0) {
         err = VmdbCtxAccess(ctx, VMDB_OP_GET, false, abs, &lookup, NULL, &value, work);
      }
      if (err >= 0) {
         err = 0;
         if (value == NULL) {
            *length = 0;
         } else {
            size_t need = Base64_DecodedLength(value, strlen(value));
            size_t written = 0;
            if (need > *length) {
               *length = (uint32)need;
               err = VMDB_E_BUFFER_TOO_SMALL;
            } else if (!Base64_Decode(value, buf, *length, &written)) {
               err = VMDB_E_FAIL;
            } else {
               *length = (uint32)written;
            }
         }
      }
      VmdbDbUnlock(ctx->db);
   }
   if (err < 0 && err != VMDB_E_BUFFER_TOO_SMALL) {
      Warning("Vmdb_GetBinary: Failed to get %s (%s)\n", path != NULL ? path : "(null)",
              Vmdb_GetErrorText(err));
   }
   return err;
}

extern "C" VmdbError
Vmdb_IsUnset(VmdbCtx *ctx, const char *path)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxResolve(ctx, path, abs);
   if (err != 0) {
      return err;
   }
   CtxLock lock(ctx);
   VmdbLookup lookup = {};
   err = VmdbCtxPrepare(ctx, path, abs, &lookup);
   if (err != 0) {
      return err;
   }
   VmdbSchemaRec *node;
   if (VmdbDb_FindSchemaNode(ctx->db, abs, &node) != 0) {
      return VMDB_E_NOT_FOUND;
   }
   if (VmdbUtil_IsArrayLeaf(abs)) {
      return VmdbCtxElementFree(ctx, abs) ? 1 : 0;
   }
   VmdbTxnEntry *entry = lookup.entryKnown ? lookup.entry
                         : ctx->state->inTxn ? VmdbCtxFindEntry(ctx, abs) : NULL;
   if (entry != NULL) {
      return entry->hasValue ? 0 : 1;
   }
   VmdbTuple *t = lookup.tupleKnown ? lookup.tuple : VmdbDbFindTuple(ctx->db, abs);
   return t == NULL || !t->hasValue ? 1 : 0;
}

extern "C" VmdbError
Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *value)
{
   char abs[VMDB_PATH_SIZE], work[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxResolve(ctx, path, abs);
   const char *cur = NULL;
   if (err == 0) {
      CtxLock lock(ctx);
      VmdbLookup lookup = {};
      err = VmdbCtxPrepare(ctx, path, abs, &lookup);
      if (err == 0) {
         err = VmdbCtxAccess(ctx, VMDB_OP_GET, false, abs, &lookup, NULL, &cur, work);
      }
      if (err >= 0) {
         err = VmdbUtil_ValuesEqual(cur, value) ? 0 : 1;
      }
   }
   if (err < 0) {
      Warning("Vmdb_TestEqual failed: %s (%s)\n", path != NULL ? path : "(null)",
              Vmdb_GetErrorText(err));
   }
   return err;
}
