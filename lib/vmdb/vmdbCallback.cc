/*
 * VM database callbacks: registration, matching committed changes through the callback
 * tree, delivery in batches per array element, and the poll registration of contexts.
 *
 * Everything that dispatch and registration touch is under the database lock; delivery
 * takes it only around its own bookkeeping and calls user functions without it, so a
 * callback may use its context and the database freely.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log.h"
#include "safeAlloc.h"
#include "util.h"
#include "vmdbCbInt.h"
#include "vmdbCtxInt.h"
#include "vm_assert.h"
#include "wqPool.h"

#undef ZV_SOURCE_FILE
// Links each registration twice: from the callback tree, through an entry on its path's node, and
// from its context's list. VmdbCbDispatchList looks up each set or unset operation and climbs from
// the node found to the root, marking matching records fired and storing updates in those that
// collect. VmdbCtxDeliver later walks the context's list, passes the updates to the user functions
// and finally takes out registrations marked as removed. Links are pool offsets, with 0 for none,
// and tree handles are rebuilt on the stack for each use.
#define ZV_SOURCE_FILE "lib/vmdb/vmdbCallback"

namespace {

// Holds the database lock for a scope, so early returns such as those in Unregister and
// Vmdb_GetPoll release it too.
class DbLock {
public:
   explicit DbLock(VmdbDb *db) : db_(db) { VmdbDbLock(db_); }
   ~DbLock() { VmdbDbUnlock(db_); }

private:
   VmdbDb *db_;
};

// Turns a pool offset into a typed pointer. The list walks rely on offset 0 giving NULL to stop.
template <typename T>
T *
At(VmdbDb *db, uint32 off)
{
   return (T *)VmdbPtr(db, off);
}

// Free handler of the update trees, whose node values are offsets of VmdbCbUpdate records. The
// value string goes first, because its offset is read from the record.
void
FreeUpdateH(StrTree *view, uint32 value)
{
   VmdbCbUpdate *u = (VmdbCbUpdate *)MemPool_Ptr(&view->pool, value);
   if (u != NULL) {
      MemPool_Free(&view->pool, MemPool_Ptr(&view->pool, u->value));
      MemPool_Free(&view->pool, u);
   }
}

// The record keeps only the offset of the tree's body. The handle around it, with the pool and the
// free handler, is built anew for each use and needs no cleanup.
void
UpdatesView(VmdbDb *db, VmdbCallbackRecord *rec, StrTree *view)
{
   StrTree_View(view, &db->pool, NULL, FreeUpdateH, rec->updates);
}

// Accepts NULL because Register's failure path may come here before a record exists. A record that
// does not collect has updates 0 and no tree to destroy.
void
FreeRecord(VmdbDb *db, VmdbCallbackRecord *rec)
{
   if (rec == NULL) {
      return;
   }
   if (rec->updates != 0) {
      StrTree view;
      UpdatesView(db, rec, &view);
      StrTree_Destroy(&view);
   }
   MemPool_Free(&db->pool, rec);
}

// Frees memory only. The tree entry holds reg's offset, so it has to be taken out first, by
// RemoveRegistration or VmdbCbRemoveAll, or a later dispatch would follow it into freed memory.
void
FreeRegistration(VmdbDb *db, VmdbCbRegistration *reg)
{
   FreeRecord(db, At<VmdbCallbackRecord>(db, reg->record));
   MemPool_Free(&db->pool, VmdbPtr(db, reg->path));
   MemPool_Free(&db->pool, reg);
}

/* The database's in-place handle on the pool whose shared record is at poolOff. */
void
DbWqPool(VmdbDb *db, WqPool *h, uint32 poolOff)
{
   h->pool = db->pool;
   h->owns = 0;
   h->ownerId = (int32)db->instance;
   h->shared = At<WqPoolShared>(db, poolOff);
}

void
DbWqPool(VmdbDb *db, WqPool *h)
{
   DbWqPool(db, h, db->shared->wqPool);
}

/* Takes reg out of the tree and the context's list and frees it; false if the tree refused. */
bool
RemoveRegistration(VmdbCtx *ctx, VmdbCbRegistration *reg)
{
   VmdbDb *db = ctx->db;
   Cbtree tree;
   VmdbCbTreeView(db, &tree);
   const char *path = VmdbStr(db, reg->path);
   // The tree comes first: if it refuses, the registration is still on the context's list and
   // nothing has been freed.
   if (!CbtreeRemove(&tree, path, VmdbOff(db, reg))) {
      Warning("FAILED : cbtree remove failed for %s\n", path);
      return false;
   }
   // Walking the address of each link lets the head and a middle element be unlinked by the same
   // assignment.
   for (uint32 *link = &ctx->state->registrations; *link != 0;
        link = &At<VmdbCbRegistration>(db, *link)->next) {
      if (*link == VmdbOff(db, reg)) {
         *link = reg->next;
         break;
      }
   }
   FreeRegistration(db, reg);
   return true;
}

// Builds the record, the registration and the path copy, inserts the tree entry, and links the
// registration to the context last. A failure before that point releases the pieces, so no
// half-made registration is visible.
VmdbError
Register(VmdbCtx *ctx, const char *pathIn, uint32 flags, VmdbGenericFn fn, bool list)
{
   VmdbDb *db = ctx->db;
   char path[VMDB_PATH_SIZE];
   DbLock lock(db);
   VmdbError err = VmdbCtxResolve(ctx, pathIn, path);
   if (err == 0) {
      if (!Vmdb_IsSchemaPath(db, path)) {
         err = VMDB_E_NOT_FOUND;
      } else {
         MemPool *pool = &db->pool;
         VmdbCallbackRecord *rec =
            (VmdbCallbackRecord *)MemPool_Calloc(pool, 1, sizeof *rec);
         VmdbCbRegistration *reg =
            (VmdbCbRegistration *)MemPool_Calloc(pool, 1, sizeof *reg);
         char *copy = VmdbUtil_PoolStrdup(pool, path);
         bool ok = rec != NULL && reg != NULL && copy != NULL;
         if (ok) {
            // Kept as a 64-bit integer; Unregister compares it and DeliverOne casts it back to
            // call the function.
            rec->function = (uint64)(uintptr_t)fn;
            // A list callback collects whatever flags the caller gave, since its delivery reads
            // commitData and error from a stored update.
            rec->flags = flags | (list ? VMDB_CB_COLLECT : 0);
            rec->list = list;
            if ((rec->flags & VMDB_CB_COLLECT) != 0) {
               StrTree view;
               StrTree_View(&view, pool, NULL, FreeUpdateH, 0);
               ok = StrTree_Init(&view);
               rec->updates = ok ? VmdbOff(db, view.body) : 0;
            }
         }
         if (ok) {
            reg->record = VmdbOff(db, rec);
            reg->path = VmdbOff(db, copy);
            reg->pathLen = (uint32)strlen(copy);
            VmdbCbNode tmpl = {VmdbOff(db, reg), VmdbOff(db, ctx->state), 0};
            Cbtree tree;
            VmdbCbTreeView(db, &tree);
            /* The add operation copies the template; it only has to live for the call. */
            VmdbCbNode *t = (VmdbCbNode *)MemPool_Alloc(pool, sizeof *t);
            // CbtreeInsert passes this on as an offset, which VmdbCbAddCb resolves in the pool, so
            // a template on the stack would not do.
            ok = t != NULL;
            if (ok) {
               *t = tmpl;
               ok = CbtreeInsert(&tree, path, VmdbOff(db, t)) != NULL;
               MemPool_Free(pool, t);
               if (!ok) {
                  Warning("FAILED : CbtreeInsert for %s\n", path);
               }
            }
         }
         if (ok) {
            // New registrations go to the head. A delivery already walking the list is past that
            // point, so one made inside a callback waits for a later delivery.
            reg->next = ctx->state->registrations;
            ctx->state->registrations = VmdbOff(db, reg);
         } else {
            FreeRecord(db, rec);
            MemPool_Free(pool, copy);
            MemPool_Free(pool, reg);
            err = VMDB_E_NO_MEMORY;
         }
      }
   }
   if (err != 0) {
      // For a bad path the resolved text may not be usable, so the caller's own text is logged.
      Warning("Vmdb_RegisterCallback failed: %s (%s)\n", err == VMDB_E_BAD_PATH ? pathIn
                                                                              : path,
              Vmdb_GetErrorText(err));
   }
   return err;
}

// Matches on path, function and kind of callback, not on flags. Duplicates are removed one per
// call, the newest first, and entries already marked removed are passed over, so a second call
// inside a callback finds the next duplicate. Returns VMDB_S_FALSE when nothing matches.
VmdbError
Unregister(VmdbCtx *ctx, const char *pathIn, VmdbGenericFn fn, bool list)
{
   VmdbDb *db = ctx->db;
   char path[VMDB_PATH_SIZE];
   DbLock lock(db);
   VmdbError err = VmdbCtxResolve(ctx, pathIn, path);
   if (err != 0) {
      return err;
   }
   for (VmdbCbRegistration *reg = At<VmdbCbRegistration>(db, ctx->state->registrations);
        reg != NULL; reg = At<VmdbCbRegistration>(db, reg->next)) {
      VmdbCallbackRecord *rec = At<VmdbCallbackRecord>(db, reg->record);
      if (rec->removed || rec->function != (uint64)(uintptr_t)fn ||
          (rec->list != 0) != list || strcmp(VmdbStr(db, reg->path), path) != 0) {
         continue;
      }
      // During a delivery, VmdbCtxDeliver still holds a pointer to a registration and will read
      // its next link, so freeing it here would break that walk.
      if (ctx->state->deliveryDepth > 0) {
         rec->removed = 1;   // the delivery removes it when it ends
      } else {
         (void)RemoveRegistration(ctx, reg);
      }
      return 0;
   }
   return VMDB_S_FALSE;
}

/* Records one matched operation in a registration; 0 or -7. */
VmdbError
Collect(VmdbDb *db, VmdbCallbackRecord *rec, const VmdbOp *op)
{
   // Set before anything can fail, so a record that runs out of memory below still counts as
   // fired.
   rec->fired = 1;
   if ((rec->flags & VMDB_CB_COLLECT) == 0) {
      return 0;
   }
   MemPool *pool = &db->pool;
   // The copy is made before the tree is touched; if it fails, an earlier update for the same path
   // stays as it was.
   char *value = NULL;
   if (op->value != NULL) {
      value = VmdbUtil_PoolStrdup(pool, op->value);
      if (value == NULL) {
         return VMDB_E_NO_MEMORY;
      }
   }
   StrTree view;
   UpdatesView(db, rec, &view);
   // One update is kept per path, the latest. Setting a path to 1 and then to 2 before delivery
   // reports only 2.
   StrTreeNode *n = StrTree_Find(&view, op->path);
   VmdbCbUpdate *u;
   if (n != NULL) {
      u = At<VmdbCbUpdate>(db, n->value);
      MemPool_Free(pool, VmdbPtr(db, u->value));
   } else {
      u = (VmdbCbUpdate *)MemPool_Calloc(pool, 1, sizeof *u);
      if (u == NULL || StrTree_Insert(&view, op->path, VmdbOff(db, u)) == NULL) {
         MemPool_Free(pool, u);
         MemPool_Free(pool, value);
         return VMDB_E_NO_MEMORY;
      }
   }
   u->kind = op->kind;
   u->value = VmdbOff(db, value);
   u->version = op->version;
   u->commitData = (uint64)(uintptr_t)op->commitData;
   u->error = op->error;
   return 0;
}

/* Matches the entries of one node's list; subtreeOnly for ancestors and partial matches. */
VmdbError
DispatchNode(VmdbDb *db, CbtreeNode *node, bool subtreeOnly, const VmdbOp *op,
             VmdbCtxState *committer)
{
   for (VmdbCbNode *e = At<VmdbCbNode>(db, node->data); e != NULL;
        e = At<VmdbCbNode>(db, e->next)) {
      VmdbCbRegistration *reg = At<VmdbCbRegistration>(db, e->registration);
      VmdbCallbackRecord *rec = At<VmdbCallbackRecord>(db, reg->record);
      VmdbCtxState *st = At<VmdbCtxState>(db, e->state);
      // A registration without the subtree flag fires only for a change of exactly its own path.
      if (subtreeOnly && (rec->flags & VMDB_CB_SUBTREE) == 0) {
         continue;
      }
      // A context that asked to ignore its own commits is skipped; other contexts on the same node
      // still get the change.
      if (st == committer && st->ignoreOwn) {
         continue;
      }
      VmdbError err = Collect(db, rec, op);
      if (err < 0) {
         return err;
      }
      if (err == 0) {
         st->cbPending = 1;
      }
   }
   return 0;
}

/* End key of the batch that holds path, for a registration path of n components. */
std::string
BatchEnd(const char *path, int n)
{
   // With one component there is no element level to split on; an empty key means that the batch
   // runs to the end of the tree.
   if (n <= 1) {
      return std::string();
   }
   int seen = 0;
   for (const char *p = path + 1; *p != '\0'; p++) {
      // For n = 3 and the key "/a/k1/c", the second slash after the first character ends the
      // prefix "/a/k1", and the result is "/a/k10". The character "0" directly follows "/" in
      // ASCII, so in byte order each key beginning "/a/k1/" sorts before it.
      if (*p == '/' && ++seen == n - 1) {
         return std::string(path, (size_t)(p - path)) + "0";
      }
   }
   return std::string();
}

// Counts slashes after the first character, so "/a/b" gives 2 and an empty path gives 1.
int
Components(const char *path)
{
   int n = 1;
   for (const char *p = path + (path[0] != '\0'); *p != '\0'; p++) {
      n += *p == '/';
   }
   return n;
}

// Releases a list built by TakeBatch. DeliverOne does this right after the user function returns,
// so the function must copy any path or value it wants to keep.
void
FreeOps(VmdbOp *ops)
{
   while (ops != NULL) {
      VmdbOp *next = ops->next;
      free((void *)ops->path);
      free((void *)ops->value);
      free(ops);
      ops = next;
   }
}

/* Cuts the first batch off the update tree into a C-heap list; the caller holds the lock. */
VmdbOp *
TakeBatch(VmdbDb *db, VmdbCallbackRecord *rec, int n)
{
   StrTree view;
   UpdatesView(db, rec, &view);
   StrTreeNode *first = StrTree_First(&view);
   std::string end = BatchEnd(StrTree_Key(&view, first), n);
   StrTreeNode *last = end.empty() ? NULL : StrTree_LowerBound(&view, end.c_str());
   // A batch holds at least one update. This needs a tree that is not empty, which DeliverOne
   // checks under the same lock.
   ASSERT(first != last);
   VmdbOp *head = NULL;
   VmdbOp **tail = &head;
   for (StrTreeNode *it = first; it != last; it = StrTree_Next(&view, it)) {
      VmdbCbUpdate *u = At<VmdbCbUpdate>(db, it->value);
      // Everything is copied out of the pool because the user function reads the list after the
      // lock is released.
      VmdbOp *op = (VmdbOp *)calloc(1, sizeof *op);
      char *path = strdup(StrTree_Key(&view, it));
      const char *value = VmdbStr(db, u->value);
      char *valueCopy = value != NULL ? strdup(value) : NULL;
      if (op == NULL || path == NULL || (value != NULL && valueCopy == NULL)) {
         NOT_IMPLEMENTED();
      }
      op->kind = u->kind;
      op->path = path;
      op->value = valueCopy;
      op->version = u->version;
      op->error = u->error;
      op->commitData = (void *)(uintptr_t)u->commitData;
      *tail = op;
      tail = &op->next;
   }
   // Only now, with the copies complete, may the originals leave the tree.
   StrTree_RemoveRange(&view, first, last);
   return head;
}

// A hold affects only registrations made with the holdable flag; the others are delivered while
// holdCount is above zero.
bool
Held(VmdbCtxState *st, VmdbCallbackRecord *rec)
{
   return (rec->flags & VMDB_CB_HOLDABLE) != 0 && st->holdCount > 0;
}

// State 2 means the context was freed while a delivery was running. The read is atomic because
// DeliverOne asks without holding the lock.
bool
Freed(VmdbCtxState *st)
{
   return __atomic_load_n(&st->deliveryState, __ATOMIC_SEQ_CST) == 2;
}

/* Delivers one fired registration; false when the context was freed meanwhile. */
bool
DeliverOne(VmdbCtx *ctx, VmdbCbRegistration *reg)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   VmdbCallbackRecord *rec = At<VmdbCallbackRecord>(db, reg->record);
   VmdbGenericFn fn = (VmdbGenericFn)(uintptr_t)rec->function;

   VmdbDbLock(db);
   // Cleared before the function is called, so that a change committed during the call sets it
   // again and is not lost.
   rec->fired = 0;
   // Without collected updates the function just learns that something changed: one call, with
   // NULL for the operations.
   if ((rec->flags & VMDB_CB_COLLECT) == 0) {
      VmdbDbUnlock(db);
      if (ctx->callbackFn != NULL) {
         ctx->callbackFn(ctx->callbackData, fn, NULL);
      }
      return !Freed(st);
   }
   int n = Components(VmdbStr(db, reg->path));
   for (;;) {
      StrTree view;
      UpdatesView(db, rec, &view);
      // Checked again for each batch, because the previous call ran without the lock: it may have
      // unregistered this callback, and commits may have added updates, which this loop then
      // delivers too.
      if (StrTree_Count(&view) == 0 || rec->removed) {
         break;
      }
      VmdbOp *ops = TakeBatch(db, rec, n);
      VmdbDbUnlock(db);
      if (rec->list) {
         if (ctx->completionFn != NULL) {
            // A list callback is told only the commit data and error of the first operation in the
            // batch.
            ctx->completionFn(ctx->callbackData, fn, ops->commitData, ops->error);
         }
      } else if (ctx->callbackFn != NULL) {
         ctx->callbackFn(ctx->callbackData, fn, ops);
      }
      FreeOps(ops);
      // Tested before the lock is taken again: once the context is freed, the remaining batches
      // are dropped.
      if (Freed(st)) {
         return false;
      }
      VmdbDbLock(db);
      // The function itself may have started a hold. Marking the record fired again keeps the
      // remaining updates for the delivery that follows the release.
      if (Held(st, rec)) {
         rec->fired = 1;
         break;
      }
   }
   VmdbDbUnlock(db);
   return true;
}

void
DeliverCb(void *data)
{
   (void)VmdbCtxDeliver((VmdbCtx *)data);
}

} // namespace

/* ---- The tree's data operations --------------------------------------------------------- */

extern "C" Bool
VmdbCbAddCb(Cbtree *tree, uint32 data, uint32 key, uint32 *out)
{
   *out = data;
   // Key 0 adds no entry and leaves the node's list as it is.
   if (key == 0) {
      return TRUE;
   }
   const VmdbCbNode *tmpl = (const VmdbCbNode *)MemPool_Ptr(&tree->pool, key);
   VmdbCbNode *e = (VmdbCbNode *)MemPool_Alloc(&tree->pool, sizeof *e);
   if (e == NULL) {
      return FALSE;
   }
   // The template is copied, so Register can free it after the insert. The new entry becomes the
   // head of the list.
   e->registration = tmpl->registration;
   e->state = tmpl->state;
   e->next = data;
   *out = MemPool_Off(&tree->pool, e);
   return TRUE;
}

// Here key is the offset of the registration itself, whereas VmdbCbAddCb takes the offset of a
// template entry. Returns FALSE if no entry names it.
extern "C" Bool
VmdbCbRemoveCb(Cbtree *tree, uint32 data, uint32 key, uint32 *out)
{
   *out = data;
   if (key == 0) {
      return FALSE;
   }
   // Starting at out means that removing the first entry also hands the tree its new list head.
   for (uint32 *link = out; *link != 0;
        link = &((VmdbCbNode *)MemPool_Ptr(&tree->pool, *link))->next) {
      VmdbCbNode *e = (VmdbCbNode *)MemPool_Ptr(&tree->pool, *link);
      if (e->registration == key) {
         *link = e->next;
         MemPool_Free(&tree->pool, e);
         return TRUE;
      }
   }
   return FALSE;
}

// Copies the entries but not the registrations they name, which both lists then share. Entries are
// pushed at the head, so the copy runs in reverse order. On failure the partial copy is freed and
// out is left unwritten.
extern "C" Bool
VmdbCbCloneCb(Cbtree *tree, uint32 data, uint32 *out)
{
   uint32 copy = 0;
   for (VmdbCbNode *e = (VmdbCbNode *)MemPool_Ptr(&tree->pool, data); e != NULL;
        e = (VmdbCbNode *)MemPool_Ptr(&tree->pool, e->next)) {
      VmdbCbNode *c = (VmdbCbNode *)MemPool_Alloc(&tree->pool, sizeof *c);
      if (c == NULL) {
         VmdbCbFreeCbNodeList(tree, copy);
         return FALSE;
      }
      c->registration = e->registration;
      c->state = e->state;
      c->next = copy;
      copy = MemPool_Off(&tree->pool, c);
   }
   *out = copy;
   return TRUE;
}

// Frees only the entries; registrations belong to the context's list. The next offset is read
// before its entry is freed.
extern "C" void
VmdbCbFreeCbNodeList(Cbtree *tree, uint32 data)
{
   while (data != 0) {
      VmdbCbNode *e = (VmdbCbNode *)MemPool_Ptr(&tree->pool, data);
      data = e->next;
      MemPool_Free(&tree->pool, e);
   }
}

// Fills a handle for the given tree body, including the methods that manage the entry lists.
// VmdbCbDestroyTree passes a body of its own instead of the database's current one.
static void
TreeView(VmdbDb *db, Cbtree *view, uint32 body)
{
   memset((void *)view, 0, sizeof *view);
   view->pool = db->pool;
   view->dataFreeMethod = VmdbCbFreeCbNodeList;
   view->body = At<CbtreeBody>(db, body);
   view->cloneData = VmdbCbCloneCb;
   view->addData = VmdbCbAddCb;
   view->removeData = VmdbCbRemoveCb;
}

extern "C" void
VmdbCbTreeView(VmdbDb *db, Cbtree *view)
{
   TreeView(db, view, db->shared->cbTree);
}

// Counts stored updates, not firings: a registration that does not collect reports 0 even when it
// has fired. It takes no lock itself.
extern "C" int32
VmdbCbUpdateCount(VmdbDb *db, VmdbCbRegistration *reg)
{
   VmdbCallbackRecord *rec = At<VmdbCallbackRecord>(db, reg->record);
   if (rec->updates == 0) {
      return 0;
   }
   StrTree view;
   UpdatesView(db, rec, &view);
   return StrTree_Count(&view);
}

/* ---- Seams of the database core --------------------------------------------------------- */

extern "C" VmdbError
VmdbCbInitTree(VmdbDb *db, uint32 *out)
{
   Cbtree view;
   memset((void *)&view, 0, sizeof view);
   view.pool = db->pool;
   if (!CbtreeInit(&view, '/', 0, 10, 10)) {
      *out = 0;
      return VMDB_E_NO_MEMORY;
   }
   *out = VmdbOff(db, view.body);
   return 0;
}

extern "C" void
VmdbCbDestroyTree(VmdbDb *db, uint32 body)
{
   Cbtree view;
   TreeView(db, &view, body);
   CbtreeDestroy(&view);
}

namespace {

/*
 * Where the last lookup left the tree before its path's end. A path with the same bytes
 * up to the end of the first missing component ends at the same node (nothing changes
 * the tree during a dispatch), so a run of changes below a path no registration names
 * costs one lookup, and none of them a walk when no registration is on that branch.
 */
struct LookupRun {
   const char *path = NULL;   // NULL: none yet
   size_t len = 0;            // bytes of path up to the end of its first missing component
   uint32 node = 0;           // where the lookup ended
   bool held = false;         // that node or an ancestor holds a registration
};

/* Bytes of path through its component after the first depth ones, split as the lookup does. */
size_t
ComponentEnd(const char *path, int depth, char sep)
{
   const char *p = path;
   for (int i = 0; i <= depth; i++) {
      while (*p == sep) {
         p++;
      }
      while (*p != sep && *p != '\0') {
         p++;
      }
   }
   return (size_t)(p - path);
}

bool
InRun(const LookupRun &run, const char *path, char sep)
{
   // The next character must end the component, or a run of "/a/b" would also take in "/a/bc". It
   // can be read because the first len bytes matched.
   return run.path != NULL && strncmp(path, run.path, run.len) == 0 &&
          (path[run.len] == sep || path[run.len] == '\0');
}

// Climbs from node to the root. After the first step the nodes are ancestors of the changed path,
// so only subtree registrations can match there.
VmdbError
DispatchFrom(VmdbDb *db, Cbtree *tree, CbtreeNode *node, bool subtreeOnly, const VmdbOp *op,
             VmdbCtxState *committer)
{
   for (; node != NULL; node = Cbtree_GetParent(tree, node), subtreeOnly = true) {
      VmdbError err = DispatchNode(db, node, subtreeOnly, op, committer);
      if (err < 0) {
         return err;
      }
   }
   return 0;
}

/* inRun: whether op's path is in run (the list has asked). */
VmdbError
Dispatch(VmdbDb *db, Cbtree *tree, const VmdbOp *op, VmdbCtxState *committer,
         LookupRun *run, bool inRun)
{
   char sep = (char)tree->body->separator;
   if (inRun) {   // held: the list skips a run that is not
      // The remembered node replaces the lookup. The path goes deeper than that node, so only
      // subtree registrations match, even on the node itself.
      return DispatchFrom(db, tree, (CbtreeNode *)MemPool_Ptr(&tree->pool, run->node), true,
                          op, committer);
   }
   Bool whole;
   CbtreeNode *node = CbtreeLookup(tree, op->path, &whole);
   // Only a lookup that stopped short starts a new run. One that found its whole path leaves the
   // old run in place, which stays valid as the tree does not change.
   if (!whole && node != NULL) {
      int depth = 0;
      bool held = false;
      for (CbtreeNode *n = node; n != NULL; n = Cbtree_GetParent(tree, n)) {
         held = held || n->data != 0;
         // The root has no parent and is not counted. If the tree has only "/a" and the path is
         // "/a/b/c", depth is 1 and the run covers "/a/b".
         depth += n->parent != 0;
      }
      // Borrowed from the operation, so the list must outlive the run, as it does within
      // VmdbCbDispatchList.
      run->path = op->path;
      run->len = ComponentEnd(op->path, depth, sep);
      run->node = MemPool_Off(&tree->pool, node);
      run->held = held;
   }
   return DispatchFrom(db, tree, node, !whole, op, committer);
}

} // namespace

// Feeds committed changes to the registrations in list order; committer is the context state whose
// own changes may be ignored. The first failure ends the walk, and updates collected up to then
// remain stored.
extern "C" VmdbError
VmdbCbDispatchList(VmdbDb *db, VmdbOp *ops, VmdbCtxState *committer)
{
   Cbtree tree;
   VmdbCbTreeView(db, &tree);
   LookupRun run;
   char sep = (char)tree.body->separator;
   for (VmdbOp *op = ops; op != NULL; op = op->next) {
      if (op->kind != VMDB_OP_SET && op->kind != VMDB_OP_UNSET) {
         continue;
      }
      bool inRun = InRun(run, op->path, sep);
      if (!run.held && inRun) {
         continue;   // no registration on its branch: skipped for whatever reason
      }
      // Unsetting a path for which VmdbUtil_GetOrderedIndex finds an index is not reported to
      // callbacks.
      if (op->kind == VMDB_OP_UNSET && VmdbUtil_GetOrderedIndex(op->path) != NULL) {
         continue;
      }
      VmdbError err = Dispatch(db, &tree, op, committer, &run, inRun);
      if (err < 0) {
         return err;
      }
   }
   return 0;
}

// Takes the context's registrations out of the tree only, so that dispatch no longer reaches them.
// The records stay on the list until VmdbCbFreeRegistrations frees them, which has to come second.
extern "C" void
VmdbCbRemoveAll(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   Cbtree tree;
   VmdbCbTreeView(db, &tree);
   DbLock lock(db);
   for (VmdbCbRegistration *reg = At<VmdbCbRegistration>(db, ctx->state->registrations);
        reg != NULL; reg = At<VmdbCbRegistration>(db, reg->next)) {
      const char *path = VmdbStr(db, reg->path);
      if (!CbtreeRemove(&tree, path, VmdbOff(db, reg))) {
         Warning("FAILED : cbtree remove failed for %s\n", path);
      }
   }
}

extern "C" void
VmdbCbFreeRegistrations(VmdbDb *db, VmdbCtxState *st)
{
   uint32 off = st->registrations;
   st->registrations = 0;
   while (off != 0) {
      VmdbCbRegistration *reg = At<VmdbCbRegistration>(db, off);
      // Read before reg is freed, since the link lies inside it.
      off = reg->next;
      FreeRegistration(db, reg);
   }
}

extern "C" VmdbError
VmdbWqPoolCreate(VmdbDb *db, const char *name, uint32 *out)
{
   WqPool h;
   // Offset 0, because no shared record exists yet; WqPool_InitShared supplies it, and its offset
   // is what the caller receives.
   DbWqPool(db, &h, 0);
   VmdbError err = WqPool_InitShared(&h, name);
   *out = err == 0 ? VmdbOff(db, h.shared) : 0;
   return err;
}

extern "C" void
VmdbWqPoolDestroy(VmdbDb *db, uint32 pool)
{
   WqPool h;
   DbWqPool(db, &h, pool);
   WqPool_Destroy(&h);
}

extern "C" void
VmdbWqPoolSignal(VmdbDb *db, uint32 item)
{
   WqPool h;
   DbWqPool(db, &h);
   (void)WqPool_SignalItem(&h, At<WqPoolItem>(db, item));
}

extern "C" void
VmdbCtxPollUnregister(VmdbCtx *ctx)
{
   Vmdb_PollUnregister(ctx);
}

extern "C" VmdbError
VmdbCtxPollClone(VmdbCtx *src, VmdbCtx *clone)
{
   // Vmdb_GetPoll hands over a reference, released below whether or not registering succeeds. A
   // source without a poll is no error. The clone gets the standard delivery function, even if the
   // source was registered with another one.
   IVmdbPoll *poll = Vmdb_GetPoll(src);
   if (poll == NULL) {
      return 0;
   }
   VmdbError err = Vmdb_PollRegister(clone, poll);
   poll->Release(poll);
   return err;
}

/* ---- Registration --------------------------------------------------------------------- */

extern "C" VmdbError
Vmdb_RegisterCallback(VmdbCtx *ctx, const char *path, uint32 flags, VmdbGenericFn fn)
{
   return Register(ctx, path, flags, fn, false);
}

extern "C" VmdbError
Vmdb_RegisterListCallback(VmdbCtx *ctx, const char *path, uint32 flags, VmdbGenericFn fn)
{
   return Register(ctx, path, flags, fn, true);
}

extern "C" VmdbError
Vmdb_UnregisterCallback(VmdbCtx *ctx, const char *path, VmdbGenericFn fn)
{
   return Unregister(ctx, path, fn, false);
}

extern "C" VmdbError
Vmdb_UnregisterListCallback(VmdbCtx *ctx, const char *path, VmdbGenericFn fn)
{
   return Unregister(ctx, path, fn, true);
}

extern "C" void
Vmdb_SetCallbacksHeld(VmdbCtx *ctx, Bool hold)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   DbLock lock(db);
   // Holds nest: after two holds, only the second release brings the count to zero and starts a
   // delivery.
   st->holdCount = (uint8)(st->holdCount + (hold ? 1 : -1));
   if (st->holdCount == 0) {
      if (!st->scheduled) {
         // The delivery queued here will pick up what has fired so far, so the pending mark is no
         // longer needed.
         st->cbPending = 0;
         st->scheduled = 1;
         VmdbDb_ScheduleDelivery(db, st);
      } else {
         st->cbPending = 1;   // the delivery under way queues the next one
      }
   }
}

/* ---- Poll registration ---------------------------------------------------------------- */

extern "C" VmdbError
Vmdb_PollRegisterFn(VmdbCtx *ctx, IVmdbPoll *poll, void (*fn)(void *data), void *data)
{
   // Drops the previous item first, so that a context has one poll registration at a time. If
   // adding the new one fails, the context is left with none.
   Vmdb_PollUnregister(ctx);
   WqPool h;
   DbWqPool(ctx->db, &h);
   WqPoolItem *item;
   VmdbError err = WqPool_AddItem(&h, poll, fn, data, &item);
   if (err != 0) {
      return err;
   }
   DbLock lock(ctx->db);
   ctx->state->pollReg = VmdbOff(ctx->db, item);
   /*
    * A delivery marked as scheduled before this registration (changes that came while the
    * context had none, or whose signal went with the item just replaced) would keep the
    * mark for good, and no later change would schedule another: signal it now.
    */
   if (ctx->state->scheduled) {
      VmdbDb_ScheduleDelivery(ctx->db, ctx->state);
   }
   return 0;
}

extern "C" VmdbError
Vmdb_PollRegister(VmdbCtx *ctx, IVmdbPoll *poll)
{
   return Vmdb_PollRegisterFn(ctx, poll, DeliverCb, ctx);
}

extern "C" void
Vmdb_PollUnregister(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   uint32 item;
   {
      // Reading and clearing the offset under one lock lets only one of two concurrent callers
      // remove the item.
      DbLock lock(db);
      item = ctx->state->pollReg;
      ctx->state->pollReg = 0;
   }
   if (item != 0) {
      WqPool h;
      DbWqPool(db, &h);
      (void)WqPool_RemoveItem(&h, At<WqPoolItem>(db, item));
   }
}

// Returns NULL when the context has no poll registration; otherwise the caller must release the
// result, as VmdbCtxPollClone does.
extern "C" IVmdbPoll *
Vmdb_GetPoll(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   DbLock lock(db);
   if (ctx->state->pollReg == 0) {
      return NULL;
   }
   WqPool h;
   DbWqPool(db, &h);
   IVmdbPoll *poll;
   if (WqPool_GetItemPoll(&h, At<WqPoolItem>(db, ctx->state->pollReg), &poll) != 0) {
      NOT_IMPLEMENTED();
   }
   return poll;
}

/* ---- Delivery ------------------------------------------------------------------------- */

extern "C" VmdbError
VmdbCtxDeliver(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   int32 self = (int32)Util_GetThreadId();

   VmdbDbLock(db);
   // Cleared before the walk, so changes that arrive from here on set it again and lead to another
   // delivery at the end.
   st->cbPending = 0;
   int32 old = 0;
   // Moving from 0 to 1 claims the delivery. On failure old holds the state found: 1 for one under
   // way, 2 for a freed context.
   if (!__atomic_compare_exchange_n(&st->deliveryState, &old, 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      /*
       * Only the thread that runs the delivery nests into it. Another thread leaves the
       * changes to it: the running delivery queues a new one when it ends. A freed
       * context is finished by the delivery still running on it, never here.
       */
      if (old == 2 || st->deliveryThread != self) {
         if (old == 1) {
            st->cbPending = 1;
         }
         VmdbDbUnlock(db);
         return old == 2 ? 0 : 1;
      }
   } else {
      st->deliveryThread = self;
   }
   // Counts nested deliveries on this thread. While it is above zero, Unregister only marks
   // registrations, which keeps the walk's pointers valid.
   st->deliveryDepth++;
   VmdbDbUnlock(db);

   uint32 off = st->registrations;
   bool alive = true;
   while (off != 0 && alive) {
      VmdbCbRegistration *reg = At<VmdbCbRegistration>(db, off);
      VmdbCallbackRecord *rec = At<VmdbCallbackRecord>(db, reg->record);
      VmdbDbLock(db);
      // A held registration stays fired and is passed over, so its updates wait for the hold to
      // end.
      bool skip = !rec->fired || Held(st, rec) || rec->removed;
      VmdbDbUnlock(db);
      if (!skip) {
         alive = DeliverOne(ctx, reg);
      }
      off = reg->next;   // read after the callback: a removal there only marks it
   }

   VmdbDbLock(db);
   // A nested delivery stops here. Removals and the state change are left to the outermost one,
   // whose walk may still stand on a marked registration.
   if (--st->deliveryDepth > 0) {
      VmdbDbUnlock(db);
      return 1;
   }
   uint32 *link = &st->registrations;
   while (*link != 0) {
      VmdbCbRegistration *reg = At<VmdbCbRegistration>(db, *link);
      if (At<VmdbCallbackRecord>(db, reg->record)->removed &&
          RemoveRegistration(ctx, reg)) {
         continue;   // *link now names the next one
      }
      // Reached also when the tree refused the removal: the entry stays marked, and moving on
      // keeps the loop from spinning on it.
      link = &reg->next;
   }
   old = 1;
   // This fails if the state became 2 during the delivery. The last delivery then finishes the
   // free, after unlocking, and returns 0 so that the caller knows the context is gone.
   if (!__atomic_compare_exchange_n(&st->deliveryState, &old, 0, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      VmdbDbUnlock(db);
      VmdbCtxFinishFree(ctx);
      return 0;
   }
   st->deliveryThread = 0;
   st->scheduled = 0;
   // With scheduled cleared, a later commit can queue a delivery again. If changes came in
   // meanwhile, the next one is queued at once under the same lock.
   if (st->cbPending) {
      st->cbPending = 0;
      st->scheduled = 1;
      VmdbDb_ScheduleDelivery(db, st);
   }
   VmdbDbUnlock(db);
   return 1;
}

/* ---- Debugging ------------------------------------------------------------------------ */

namespace {

// Prints a node's name, count and registrations, then its children, each level indented two more
// columns. The caller holds the lock.
void
PrintNode(VmdbDb *db, Cbtree *tree, CbtreeNode *node, int depth)
{
   Warning("%*s%s(%d) ", depth * 2, "", Cbtree_GetName(tree, node), (int)node->count);
   for (VmdbCbNode *e = At<VmdbCbNode>(db, node->data); e != NULL;
        e = At<VmdbCbNode>(db, e->next)) {
      VmdbCbRegistration *reg = At<VmdbCbRegistration>(db, e->registration);
      const char *path = VmdbStr(db, reg->path);   // NULL where the record holds no string
      Warning(" [ %s,%p ]", path != NULL ? path : "(none)", VmdbPtr(db, reg->record));
   }
   Warning("\n");
   for (int32 i = 0; i < Cbtree_GetChildCount(tree, node); i++) {
      PrintNode(db, tree, Cbtree_GetChild(tree, node, i), depth + 1);
   }
}

} // namespace

extern "C" void
VmdbCbPrintTree(VmdbDb *db)
{
   DbLock lock(db);
   Cbtree tree;
   VmdbCbTreeView(db, &tree);
   PrintNode(db, &tree, Cbtree_GetRoot(&tree), 0);
   Warning("Size = %d\n", (int)Cbtree_GetNodeCount(&tree));
}
