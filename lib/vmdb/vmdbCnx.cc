/*
 * Connections: set-up and handshake, mount requests and the mount state, the
 * publisher's subscriptions, remote commits, the pump that keeps one receive registered
 * and sends what is ready, and how a connection goes down and is closed.
 *
 * Poll registrations carry the connection's key in the process-wide key table, never
 * its address: a poll call that comes after the close finds nothing. Lock order: request
 * serialiser, then state lock (or request lock), then the database lock.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "vmdbCnxInt.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"
#include "log.h"

namespace {

// The process's one key table. It starts empty and is made by the first call to Keys(), which is
// why the code below reaches it through that function and not directly.
std::atomic<VmdbIdRegistry *> gKeys{nullptr};

// Creates the table on first use without a lock. Two threads may each build one, but the
// compare-exchange publishes a single winner. On failure it also loads the winner into reg, so the
// loser destroys its own table and returns the published one.
VmdbIdRegistry *
Keys()
{
   VmdbIdRegistry *reg = gKeys.load();
   if (reg == nullptr) {
      VmdbIdRegistry *fresh = VmdbIdRegistry_Create();
      VERIFY(fresh != nullptr);
      if (gKeys.compare_exchange_strong(reg, fresh)) {
         reg = fresh;
      } else {
         VmdbIdRegistry_Destroy(fresh);
      }
   }
   return reg;
}

// Packs the integer key into the callback data word; Acquire undoes it with the same casts.
// Registering and unregistering a poll call both go through here, so they pass identical data.
void *
KeyData(int32 key)
{
   return (void *)(intptr_t)key;
}

/* The connection under a key with a reference added, or NULL. */
VmdbCnx *
Acquire(void *data)
{
   VmdbIdRegistry *reg = Keys();
   VmdbIdRegistry_Lock(reg);
   VmdbCnx *cnx = (VmdbCnx *)VmdbIdRegistry_Lookup(reg, (int32)(intptr_t)data);
   if (cnx != nullptr) {
      int32 old = __atomic_load_n(&cnx->refCount, __ATOMIC_SEQ_CST);
      // The reference is taken under the registry lock, which Close also needs to remove the key.
      // A count of zero means the last reference has gone and the close was requested, so such a
      // connection is treated as not found. A successful caller must pair this with
      // VmdbCnxRelease.
      if (old <= 0) {
         cnx = nullptr;
      } else {
         __atomic_add_fetch(&cnx->refCount, 1, __ATOMIC_SEQ_CST);
      }
   }
   VmdbIdRegistry_Unlock(reg);
   return cnx;
}

// Fills a view, built on the caller's stack, of the database's work-queue pool. The shared part is
// found by offset from this mapping of the database, and the owner id is that of the calling
// instance, not of the connection's owner.
void
DbWqPool(VmdbDb *db, WqPool *h)
{
   h->pool = db->pool;
   h->owns = 0;
   h->ownerId = (int32)db->instance;
   h->shared = (WqPoolShared *)VmdbPtr(db, db->shared->wqPool);
}

// Mode 1 is the publisher, which stores "pub" as its type in Setup; mode 0 is the subscriber. Much
// of the code below branches on this.
bool
IsPub(const VmdbCnx *cnx)
{
   return cnx->mode == 1;
}

// The connection's absolute path in the database. It ends in a slash, so callers append a name
// such as "lastError" directly.
const char *
CnxPath(const VmdbCnx *cnx)
{
   return VmdbCnxStr(cnx, cnx->cnxPath);
}

const char *
LocalAt(const VmdbCnx *cnx, int32 i)
{
   return VmdbCnxStr(cnx, VmdbCnxArray(cnx, cnx->localPaths)[i]);
}

// Valid for a subscriber only: AddSubscriptions makes no remote array for a publisher.
const char *
RemoteAt(const VmdbCnx *cnx, int32 i)
{
   return VmdbCnxStr(cnx, VmdbCnxArray(cnx, cnx->remotePaths)[i]);
}

// Compares whole paths, not prefixes: with /a/ subscribed, /a/b/ still counts as not subscribed.
bool
Subscribed(const VmdbCnx *cnx, const std::string &local)
{
   for (int32 i = 0; i < cnx->subCount; i++) {
      if (local == LocalAt(cnx, i)) {
         return true;
      }
   }
   return false;
}

// A plain switch and not a counter. A nested user that switches it off leaves it off for its
// caller, so Close has to switch it on again after RemoveSubscriptions.
void
SetTrusted(VmdbCtx *ctx, bool on)
{
   Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_TRUSTED, on ? 1 : 0);
}

void CnxCallback(void *cbData, VmdbGenericFn registered, VmdbOp *ops);
void DeliverCb(void *data);
void RecvDoneCb(void *data);
void SendDoneCb(void *data);
void TimerCb(void *data);
int Pump(VmdbCnx *cnx);
void Destroy(VmdbCnx *cnx);

// A missing pipe reads as broken, so callers can test state bits without checking the pointer
// first.
int
IoState(VmdbCnx *cnx)
{
   return cnx->pipe != NULL ? cnx->pipe->GetIoState(cnx->pipe) : VMDB_PIPE_BROKEN;
}

/* Delivers the connection context's pending callbacks, once at a time. */
int
DeliverCallbacks(VmdbCnx *cnx)
{
   // Delivery runs CnxCallback, which can come back here through a mount's pump or through
   // VmdbCnxDropPipe. The flag turns such an inner call into a mere check of the pipe.
   if (!cnx->delivering) {
      cnx->delivering = 1;
      VmdbCtxDeliver(cnx->ctx);
      cnx->delivering = 0;
   }
   // Tested after the delivery because a callback may have dropped the transport; the error tells
   // Pump to stop before it touches the pipe again.
   return cnx->pipe == NULL ? VMDB_E_PIPE_BROKEN : 0;
}

/* ---- Subscription lists ------------------------------------------------------------ */

bool
AddSubscriptions(VmdbCnx *cnx, const VmdbPathSet &set)
{
   // Builds complete new arrays before touching the old ones, so a failure leaves the
   // subscriptions as they were. With two existing entries and three new ones, n is 5: the new
   // ones fill slots 2 to 4 first, and the old ones are copied into 0 and 1 once nothing can fail.
   MemPool *pool = &cnx->pool;
   int32 n = cnx->subCount + (int32)set.size();
   // The extra element keeps the request above zero when both the list and the set are empty.
   // Zeroed slots let the failure path walk all new positions, filled or not.
   uint32 *local = (uint32 *)MemPool_Calloc(pool, (size_t)n + 1, sizeof(uint32));
   uint32 *remote = IsPub(cnx) ? NULL
                               : (uint32 *)MemPool_Calloc(pool, (size_t)n + 1, sizeof(uint32));
   bool ok = local != NULL && (IsPub(cnx) || remote != NULL);
   int32 i = cnx->subCount;
   for (auto it = set.begin(); ok && it != set.end(); ++it, i++) {
      char *l = VmdbUtil_PoolStrdup(pool, it->first.c_str());
      char *r = IsPub(cnx) ? NULL : VmdbUtil_PoolStrdup(pool, it->second.c_str());
      local[i] = MemPool_Off(pool, l);
      if (remote != NULL) {
         remote[i] = MemPool_Off(pool, r);
      }
      // Checked after both offsets are stored, so that a pair of which only one copy succeeded is
      // still found and freed below.
      ok = l != NULL && (IsPub(cnx) || r != NULL);
   }
   if (!ok) {
      for (int32 j = cnx->subCount; local != NULL && j < n; j++) {
         MemPool_Free(pool, MemPool_Ptr(pool, local[j]));
         if (remote != NULL) {
            MemPool_Free(pool, MemPool_Ptr(pool, remote[j]));
         }
      }
      MemPool_Free(pool, local);
      MemPool_Free(pool, remote);
      return false;
   }
   for (int32 j = 0; j < cnx->subCount; j++) {
      // Only offsets move; the strings stay where they are. This matters for a publisher, because
      // the address of a local path string is also the function value its callback was registered
      // with.
      local[j] = VmdbCnxArray(cnx, cnx->localPaths)[j];
      if (remote != NULL) {
         remote[j] = VmdbCnxArray(cnx, cnx->remotePaths)[j];
      }
   }
   MemPool_Free(pool, MemPool_Ptr(pool, cnx->localPaths));
   MemPool_Free(pool, MemPool_Ptr(pool, cnx->remotePaths));
   cnx->localPaths = MemPool_Off(pool, local);
   cnx->remotePaths = MemPool_Off(pool, remote);
   cnx->subCount = n;
   return true;
}

// Works in two phases: lists and mount table change under the database lock, then callbacks are
// unregistered and tuples unset after its release. The unset argument has an effect for a
// subscriber only, and only for paths whose mount entry belonged to this connection.
void
RemoveSubscriptions(VmdbCnx *cnx, const VmdbPathSet &set, bool unset)
{
   VmdbDb *db = cnx->db;
   MemPool *pool = &cnx->pool;
   std::vector<uint32> gone;
   SetTrusted(cnx->ctx, true);
   VmdbDbLock(db);
   uint32 *local = VmdbCnxArray(cnx, cnx->localPaths);
   uint32 *remote = VmdbCnxArray(cnx, cnx->remotePaths);
   int32 o = 0;
   for (int32 i = 0; i < cnx->subCount; i++) {
      // The local string is set aside instead of freed, since a publisher still needs its address
      // to unregister the callback further down.
      if (set.count(VmdbCnxStr(cnx, local[i])) != 0) {
         gone.push_back(local[i]);
         if (remote != NULL) {
            MemPool_Free(pool, MemPool_Ptr(pool, remote[i]));
         }
         continue;
      }
      // Closes the gaps in place. With a, b, c and b removed, c moves to slot 1 and the count
      // becomes 2; the arrays keep their size.
      local[o] = local[i];
      if (remote != NULL) {
         remote[o] = remote[i];
      }
      o++;
   }
   cnx->subCount = o;
   std::vector<std::string> unsets;
   if (!IsPub(cnx)) {
      for (auto &kv : set) {
         StrTreeNode *m = PathTree_Find(&db->mounts, kv.first.c_str());
         // The entry must have exactly this path and belong to this connection; another
         // connection's mount or one at a different path is left alone.
         if (m != NULL && kv.first == PathTree_Key(&db->mounts, m) &&
             VmdbPtr(db, m->value) == cnx) {
            PathTree_Remove(&db->mounts, m);
            if (unset) {
               unsets.push_back(kv.first);
            }
         }
      }
   }
   VmdbDbUnlock(db);
   for (uint32 off : gone) {
      if (IsPub(cnx)) {
         // The string serves as both path and registered function value, so it has to outlive this
         // call and is freed right after it.
         Vmdb_UnregisterCallback(cnx->ctx, VmdbCnxStr(cnx, off),
                                 (VmdbGenericFn)(void *)VmdbCnxStr(cnx, off));
      }
      MemPool_Free(pool, MemPool_Ptr(pool, off));
   }
   for (auto &p : unsets) {
      Vmdb_Unset(cnx->ctx, p.c_str());
   }
   SetTrusted(cnx->ctx, false);
}

/* ---- Transport ------------------------------------------------------------------------ */

/* Sends what was written and reads sections until one of the wanted kind arrives. */
int
Exchange(VmdbCnx *cnx, int mask, int until, int *status)
{
   // The blocking half of the protocol, used for the handshake, for mounts and for synchronous
   // commits. The mask tells which sections are acceptable at this point, and until names the one
   // that ends the wait.
   int res = cnx->pipe->Send(cnx->pipe, VMDB_CNX_WAIT_MS);
   // A failed send is not final while a message is waiting: the peer may have answered before it
   // went away, and that answer is worth more than the send error.
   if (res < 0 && (IoState(cnx) & VMDB_PIPE_MSG_READY) == 0) {
      return res;
   }
   for (;;) {
      if ((IoState(cnx) & VMDB_PIPE_MSG_READY) == 0) {
         res = cnx->pipe->Recv(cnx->pipe, VMDB_CNX_WAIT_MS);
         /* A peer that answers and leaves: its last message is still read. */
         if (res < 0 && (IoState(cnx) & VMDB_PIPE_MSG_READY) == 0) {
            return res;
         }
      }
      int bit = 0;
      res = VmdbCnxRecvStatus(cnx, mask, &bit);
      // The wanted section ends the loop even when it carries a negative status, which then
      // becomes the result. Other sections are processed by the receive call and the loop goes on.
      // The earlier returns leave *status untouched, so callers initialise it.
      if (bit == until || res < 0) {
         if (status != NULL) {
            *status = res;
         }
         return res;
      }
   }
}

} // namespace

// Starts sending what has been written; completion arrives through SendDoneCb, which looks the
// connection up by key. Positive results are folded into 0, so callers need only test for a
// negative value.
int
VmdbCnxStartSend(VmdbCnx *cnx)
{
   if (cnx->pipe == NULL) {
      return VMDB_E_PIPE_BROKEN;
   }
   int res = cnx->pipe->SendInitiate(cnx->pipe, SendDoneCb, KeyData(cnx->key));
   return res < 0 ? res : 0;
}

// Frees a whole list with its paths and values. The next offset is read before the record is
// freed; an empty list is fine.
void
VmdbCnxFreeOps(VmdbDb *db, VmdbOp *ops)
{
   while (ops != NULL) {
      VmdbOp *next = (VmdbOp *)VmdbPtr(db, ops->nextOff);
      MemPool_Free(&db->pool, VmdbPtr(db, ops->pathOff));
      MemPool_Free(&db->pool, VmdbPtr(db, ops->valueOff));
      MemPool_Free(&db->pool, ops);
      ops = next;
   }
}

// Takes the transport down but leaves the connection object alive. A second call returns at once.
// A negative code is recorded as lastError after pending callbacks have been delivered; Close
// passes 0 and gets neither.
void
VmdbCnxDropPipe(VmdbCnx *cnx, int code)
{
   if (cnx->pipe == NULL) {
      return;
   }
   if (IsPub(cnx) && cnx->poll->UnregisterPeriodic != NULL) {
      cnx->poll->UnregisterPeriodic(cnx->poll, TimerCb, KeyData(cnx->key));
   }
   VmdbPipe2 *pipe = cnx->pipe;
   // Cleared before the release and the delivery, so that callbacks which lead back here, or into
   // Pump, already see a connection without transport.
   cnx->pipe = NULL;
   pipe->Release(pipe);
   if (code < 0) {
      DeliverCallbacks(cnx);
   }
   VmdbCtx *ctx = cnx->ctx;
   SetTrusted(ctx, true);
   // Callers may be in the middle of work with relative paths, as MountRequest is, so the current
   // path is put back at the end.
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   Vmdb_SetCurrentPath(ctx, CnxPath(cnx));
   // Joins a transaction already open on the context and leaves its end to whoever began it.
   // Otherwise the error and the unset below are committed together.
   bool ownTxn = Vmdb_NotInTransaction(ctx);
   if (ownTxn) {
      Vmdb_BeginTransaction(ctx);
   }
   if (code < 0) {
      Vmdb_SetInt(ctx, "lastError", code);
   }
   if (IsPub(cnx)) {
      // A publisher is of no use without its transport. Unsetting its own path fires the
      // registration made in Setup, and CnxCallback then disconnects it. A subscriber's entry
      // stays, with lastError readable on it.
      Vmdb_Unset(ctx, CnxPath(cnx));
   }
   if (ownTxn) {
      Vmdb_EndTransaction(ctx, TRUE);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   SetTrusted(ctx, false);
}

// Rewrites the list of current subscriptions below mountState/val/path from scratch. It works on a
// cloned context, so a transaction or current path of the connection's own context is not
// disturbed.
VmdbError
VmdbCnxUpdateMountStateVal(VmdbCnx *cnx)
{
   VmdbCtx *clone;
   VmdbError err = Vmdb_CloneCtx(cnx->ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS, &clone);
   if (err != 0) {
      return err;
   }
   SetTrusted(clone, true);
   Vmdb_BeginTransaction(clone);
   // A connection whose entry has already been unset gets nothing written; err is still 0 and the
   // empty transaction ends normally.
   if (Vmdb_IsUnset(clone, CnxPath(cnx)) == 0) {
      err = Vmdb_SetCurrentPath(clone, VmdbCnxStr(cnx, cnx->typePath));
      if (err == 0) err = Vmdb_Unset(clone, "mountState/val/path");
      if (err == 0) err = Vmdb_SetCurrentPath(clone, "mountState/val/path");
      for (int32 i = 1; err == 0 && i <= cnx->subCount; i++) {
         char elem[32];
         // Elements count from 1 while the arrays count from 0, and the index is hexadecimal: the
         // tenth subscription is written as #a and the sixteenth as #10.
         snprintf(elem, sizeof elem, "#%x", (unsigned)i);
         err = Vmdb_SetCurrentPath(clone, elem);
         if (err == 0) err = Vmdb_Set(clone, "local", LocalAt(cnx, i - 1));
         if (err == 0 && !IsPub(cnx)) err = Vmdb_Set(clone, "remote", RemoteAt(cnx, i - 1));
         if (err == 0) err = Vmdb_SetCurrentPath(clone, "..");
      }
   }
   // A distributed commit error is returned like the others but not logged. In both cases the
   // transaction is ended with FALSE.
   if (err != 0 && err != VMDB_E_DISTRIBUTED_COMMIT) {
      Warning("VmdbCnxUpdateMountStateVal failed: %s\n", Vmdb_GetErrorText(err));
   }
   Vmdb_EndTransaction(clone, err == 0);
   Vmdb_FreeCtx(clone);
   return err;
}

// Applies a list of operations received from the peer and frees it in every case. With mapped
// false nothing is committed and the result is 0.
int
VmdbCnxApplyReceived(VmdbCnx *cnx, VmdbOp *ops, bool mapped)
{
   VmdbDb *db = cnx->db;
   int res = 0;
   if (mapped) {
      // The connection's own context is the committer. Its own changes are ignored for the
      // duration, so that a publisher does not send the peer's update straight back to it.
      Vmdb_SetCtxParam(cnx->ctx, VMDB_CTX_PARAM_IGNORE_OWN_CHANGES, 1);
      Bool applied = FALSE;
      VmdbError err = ops != NULL ? VmdbDb_Commit(db, ops, cnx->ctx, cnx, FALSE, &applied) : 0;
      Vmdb_SetCtxParam(cnx->ctx, VMDB_CTX_PARAM_IGNORE_OWN_CHANGES, 0);
      if (IsPub(cnx)) {
         // A publisher reports the commit's outcome, good or bad, to the subscriber waiting for a
         // status. A refused commit is therefore not an error of the connection; only a failure to
         // answer is.
         res = VmdbCnxSendStatus(cnx, err);
         if (res >= 0) {
            res = VmdbCnxStartSend(cnx);
         }
      } else if (err < 0 && err != VMDB_E_ACCESS_DENIED) {
         // A subscriber that cannot apply what it was sent returns the error, except for denied
         // access, which is only recorded below.
         res = err;
      }
      if (err < 0) {
         /* A refused update stays visible on the connection. */
         SetTrusted(cnx->ctx, true);
         std::string last = std::string(CnxPath(cnx)) + "lastError";
         Vmdb_SetInt(cnx->ctx, last.c_str(), err);
         SetTrusted(cnx->ctx, false);
      }
   }
   VmdbCnxFreeOps(db, ops);
   return res;
}

// Answers a subscription request with the schema, then the current tuples, then PUBLISH, the
// section the subscriber's Exchange waits for. On failure the peer is sent the error if the pipe
// still works, and the subscriptions added here are taken back.
int
VmdbCnxRecvSubscribe(VmdbCnx *cnx)
{
   VmdbPathSet set;
   int res = VmdbCnxRecvSubscribePaths(cnx, &set);
   if (res >= 0 && cnx->db->mountRefusal.load() < 0) {
      // A refusal is an answer, not a broken connection: the subscriber reads it and
      // the connection stays for it to close.
      res = VmdbCnxSendStatus(cnx, cnx->db->mountRefusal.load());
      if (res >= 0) res = VmdbCnxStartSend(cnx);
      return res;
   }
   bool added = false;
   if (res >= 0) {
      for (auto it = set.begin(); it != set.end();) {
         // Paths the peer already has are dropped from the set, so they are neither registered a
         // second time nor sent again.
         it = Subscribed(cnx, it->first) ? set.erase(it) : std::next(it);
      }
      added = AddSubscriptions(cnx, set);
      res = added ? 0 : VMDB_E_NO_MEMORY;
   }
   for (int32 i = 0; res >= 0 && i < cnx->subCount; i++) {
      if (set.count(LocalAt(cnx, i)) != 0) {
         // Flags 7 is 1 + 2 + 4: subtree, collected changes, holdable. The loop runs over the
         // stored list and not the set because the pool string's address becomes the function
         // value that CnxCallback turns back into a path. Registering before the tuples are sent
         // means a change made meanwhile is still noticed.
         res = Vmdb_RegisterCallback(cnx->ctx, LocalAt(cnx, i), 7,
                                     (VmdbGenericFn)(void *)LocalAt(cnx, i));
      }
   }
   if (res >= 0) {
      std::vector<std::string> paths;
      for (auto &kv : set) {
         paths.push_back(kv.first);
      }
      res = VmdbCnxSendSchema(cnx, paths);
   }
   if (res >= 0) res = VmdbCnxSendAllTuples(cnx, set);
   if (res >= 0) res = VmdbCnxWriteSection(cnx, "PUBLISH", {});
   if (res >= 0) res = VmdbCnxStartSend(cnx);
   if (res >= 0) {
      VmdbCnxUpdateMountStateVal(cnx);
      return res;
   }
   if (cnx->pipe != NULL && (IoState(cnx) & VMDB_PIPE_BROKEN) == 0) {
      VmdbCnxSendStatus(cnx, res);
      VmdbCnxStartSend(cnx);
   }
   if (added) {
      RemoveSubscriptions(cnx, set, false);
   }
   Warning("VmdbCnxRecvSubscribe failed: (%d) %s\n", res, Vmdb_GetErrorText(res));
   return res;
}

// The peer has ended these subscriptions. A publisher finds its own paths in the message; a
// subscriber must map the peer's paths to local ones first and skips those with no mapping. On the
// subscriber the local copies are unset too.
int
VmdbCnxRecvEnd(VmdbCnx *cnx, const VmdbPathSet &paths)
{
   VmdbPathSet local;
   for (auto &kv : paths) {
      char l[VMDB_PATH_SIZE];
      if (IsPub(cnx)) {
         local[kv.first] = "";
      } else if (VmdbCnxMapPath(cnx, kv.first.c_str(), 0, l)) {
         local[l] = kv.first;
      }
   }
   RemoveSubscriptions(cnx, local, !IsPub(cnx));
   VmdbCnxUpdateMountStateVal(cnx);
   return 0;
}

namespace {

// Unlinks and frees a queued transaction with its mount path. The list is circular around
// cnx->queue, so both neighbours exist. The operations are not freed here; each caller deals with
// them first.
void
FreeTxn(VmdbCnx *cnx, VmdbCnxTxn *t)
{
   t->prev->next = t->next;
   t->next->prev = t->prev;
   MemPool_Free(&cnx->pool, t->mountPath);
   free(t);
}

// Writes a failed queued commit to the log when its first operation carries no commit data. A
// missing path is printed as an empty string, since %s needs a valid pointer.
void
ReportLostFailure(VmdbDb *db, VmdbOp *ops, int code)
{
   static const char kDashes[] = "------------------------------------------------------------";
   Warning("%s\n", kDashes);
   Warning("Bug 68812: Unhandled async transaction failure. %d %s\n", code,
           Vmdb_GetErrorText(code));
   for (VmdbOp *op = ops; op != NULL; op = (VmdbOp *)VmdbPtr(db, op->nextOff)) {
      const char *path = VmdbStr(db, op->pathOff);
      Log("%s action:%u, testAndSet:%u, seq:%u\n", path != NULL ? path : "",
          (unsigned)op->kind, (unsigned)op->testAndSet, (unsigned)op->version);
   }
   Warning("\n");
   Warning("BUG FILING INSTRUCTIONS:\n");
   Warning("Please submit the UI and KYRN log files.  Backtraces and core\n");
   Warning("dumps are not necessary.\n");
   Warning("%s\n", kDashes);
}

} // namespace

// Applies a status to the oldest queued transaction. Since one transaction is in flight at a time,
// the head of the queue is the one being answered. With an empty queue *had is false and the code
// is handed back for the caller to interpret.
int
VmdbCnxCompleteAsync(VmdbCnx *cnx, int code, bool *had)
{
   VmdbCnxTxn *t = cnx->queue.next;
   *had = t != &cnx->queue;
   if (!*had) {
      return code;
   }
   VmdbDb *db = cnx->db;
   VmdbOp *ops = (VmdbOp *)VmdbPtr(db, t->ops);
   int res = 0;
   if (code == 0) {
      // Only now, after the peer accepted them, do the operations reach the local database.
      res = VmdbDb_ApplyOps(db, ops, t->committer);
   } else {
      for (VmdbOp *op = ops; op != NULL; op = (VmdbOp *)VmdbPtr(db, op->nextOff)) {
         // Marked on every operation before the dispatch, so that the callbacks see the error. The
         // function then returns 0: the commit failed, the connection did not.
         op->error = code;
      }
      if (ops != NULL && ops->commitData == NULL) {
         ReportLostFailure(db, ops, code);
      }
      VmdbDb_DispatchCallbacks(db, ops, t->committer);
   }
   VmdbCnxFreeOps(db, ops);
   FreeTxn(cnx, t);
   // Lets the next pump send the following transaction in the queue.
   cnx->inFlight = 0;
   return res;
}

namespace {

/* ---- Requests ------------------------------------------------------------------------- */

int
SyncCommit(VmdbCnx *cnx, const char *mountPath, VmdbOp *ops, VmdbCtxState *committer)
{
   // Sends the operations, waits for the peer's status and applies them locally only if it was
   // favourable. Neither the mount path nor the operations are freed here.
   if (cnx->pipe == NULL) {
      return VMDB_E_PIPE_BROKEN;
   }
   // A status names no transaction, so with queued commits outstanding the next one to arrive
   // would belong to them and not to this commit.
   if (cnx->queue.next != &cnx->queue) {
      return VMDB_E_ASYNC_PENDING;
   }
   int res = VmdbCnxSendTuples(cnx, mountPath, ops, false);
   // Concerns this commit's path and not the transport, so the pipe is kept, unlike with other
   // send errors.
   if (res == VMDB_E_BAD_SUBSCRIPTION) {
      return res;
   }
   if (res < 0) {
      VmdbCnxDropPipe(cnx, res);
      return res;
   }
   int status = 0;
   res = Exchange(cnx, VMDB_MASK_SUB, VMDB_SEC_STATUS, &status);
   if (res == VMDB_E_TIMEOUT) {
      // An answer that came after the timeout would be taken for that of the next commit, so the
      // transport is given up.
      VmdbCnxDropPipe(cnx, res);
      return VMDB_E_PIPE_BROKEN;
   }
   if (res >= 0) {
      res = VmdbDb_ApplyOps(cnx->db, ops, committer);
   }
   // Runs after success and failure alike, to handle what arrived during the exchange and to get a
   // receive registered again. A pump failure replaces the commit's own result.
   int pumped = Pump(cnx);
   return pumped < 0 ? pumped : res;
}

// Queues a commit and returns without waiting for the answer. On 0 the queue owns the path and the
// operations until VmdbCnxCompleteAsync or Destroy frees them. On an error the path has been freed
// here and the operations remain the caller's.
int
AsyncCommit(VmdbCnx *cnx, char *mountPath, VmdbOp *ops, VmdbCtxState *committer)
{
   VmdbDb *db = cnx->db;
   VmdbCnxTxn *t = (VmdbCnxTxn *)calloc(1, sizeof *t);
   if (t == NULL) {
      MemPool_Free(&cnx->pool, mountPath);
      return VMDB_E_NO_MEMORY;
   }
   t->mountPath = mountPath;
   t->committer = committer;
   t->ops = VmdbOff(db, ops);
   VmdbDbLock(db);
   for (VmdbOp *op = ops; op != NULL; op = (VmdbOp *)VmdbPtr(db, op->nextOff)) {
      // Reads and test-and-set operations keep the version they came with.
      if (op->kind == VMDB_OP_GET || op->testAndSet) {
         continue;
      }
      const char *path = VmdbStr(db, op->pathOff);
      VmdbTuple *tuple = VmdbDbFindTuple(db, path);
      if (tuple != NULL) {
         // Predicts the version the tuple will have once everything ahead has been applied. With
         // version 5 stored the operation gets 6; if a queued write to the same path already has
         // 6, it gets 7. The queue is walked from oldest to newest, so the last match decides.
         op->version = tuple->version + 1;
      }
      for (VmdbCnxTxn *q = cnx->queue.next; q != &cnx->queue; q = q->next) {
         for (VmdbOp *qo = (VmdbOp *)VmdbPtr(db, q->ops); qo != NULL;
              qo = (VmdbOp *)VmdbPtr(db, qo->nextOff)) {
            if (qo->kind != VMDB_OP_GET && !qo->testAndSet &&
                strcmp(VmdbStr(db, qo->pathOff), path) == 0) {
               op->version = qo->version + 1;
            }
         }
      }
   }
   VmdbDbUnlock(db);
   // Taken before the new entry is linked in; afterwards the queue would not be empty in any case.
   bool earlier = cnx->queue.next != &cnx->queue;
   t->prev = cnx->queue.prev;
   t->next = &cnx->queue;
   cnx->queue.prev->next = t;
   cnx->queue.prev = t;
   // Nothing to send yet: Pump takes the entry from the queue when the earlier ones are answered
   // or the running send has finished.
   if (earlier || (IoState(cnx) & VMDB_PIPE_SEND_PENDING) != 0) {
      return 0;
   }
   int res = VmdbCnxSendTuples(cnx, mountPath, ops, false);
   if (res >= 0) {
      cnx->inFlight = 1;
      res = VmdbCnxStartSend(cnx);
   }
   if (res < 0) {
      // Unlinked before the transport is dropped, because that delivers callbacks and nothing may
      // find a freed entry in the queue.
      t->prev->next = t->next;
      t->next->prev = t->prev;
      free(t);   // the operations go back to the caller, the path is ours
      MemPool_Free(&cnx->pool, mountPath);
      VmdbCnxDropPipe(cnx, res);
      return res;
   }
   /*
    * The send may have read input that no poll call will announce. The commit is queued
    * whatever the pump meets; a failure there takes the transport down as it would from
    * the poll loop.
    */
   (void)Pump(cnx);
   return 0;
}

void Close(VmdbCnx *cnx);

// Pushes out everything pending, in two rounds. The first wait finishes the send in progress,
// without which Pump would deliver nothing. Pump then delivers callbacks and starts sending what
// they wrote, and the second wait sees that through. Failure takes the transport down.
int
Flush(VmdbCnx *cnx)
{
   if (cnx->pipe == NULL) {
      return 0;
   }
   int res = cnx->pipe->WaitSend(cnx->pipe, VMDB_CNX_WAIT_MS);
   if (res >= 0 && (IoState(cnx) & VMDB_PIPE_SEND_PENDING) != 0) {
      res = VMDB_E_FAIL;
   }
   if (res >= 0) res = Pump(cnx);
   if (res >= 0 && cnx->pipe != NULL) res = cnx->pipe->WaitSend(cnx->pipe, VMDB_CNX_WAIT_MS);
   if (res >= 0) res = Pump(cnx);
   if (res < 0) {
      VmdbCnxDropPipe(cnx, res);
   }
   return res;
}

// Runs with the state lock held, in the instance that owns the connection. The types are 1
// synchronous commit, 2 close, 3 flush and 4 queued commit; the commits take mount path,
// operations and committer as arguments.
int
RunRequest(VmdbCnx *cnx)
{
   switch (cnx->reqType) {
   case 1:
      return SyncCommit(cnx, (const char *)cnx->reqArgs[0], (VmdbOp *)cnx->reqArgs[1],
                        (VmdbCtxState *)cnx->reqArgs[2]);
   case 4:
      return AsyncCommit(cnx, (char *)cnx->reqArgs[0], (VmdbOp *)cnx->reqArgs[1],
                         (VmdbCtxState *)cnx->reqArgs[2]);
   case 2:
      Close(cnx);
      return 0;
   case 3:
      return Flush(cnx);
   default:
      return VMDB_E_INVALID_ARG;
   }
}

// The owner's side of a request from another instance, started through the work item. The result
// must be stored before the request lock is released, and the connection must not be touched after
// that, since the requester may then free it.
void
RequestWorkItem(void *data)
{
   VmdbCnx *cnx = (VmdbCnx *)data;
   VERIFY(SyncMutex_Lock(&cnx->stateLock));
   cnx->reqResult = RunRequest(cnx);
   VERIFY(SyncMutex_Unlock(&cnx->stateLock));
   VERIFY(SyncMutex_Unlock(&cnx->reqLock));   // wakes the requester
}

/*
 * A requester of another instance waits on the request lock, possibly in another
 * process: a lock that silently failed would let it read the result (or free the
 * object) while the owner still runs the request, so every failure here is fatal.
 */
int
Request(VmdbCnx *cnx, VmdbDb *db, int type, uintptr_t a0, uintptr_t a1, uintptr_t a2)
{
   // Serialises requests, so one set of type, argument and result fields is enough. The owning
   // instance runs the request directly; others signal the owner and wait.
   VERIFY(SyncMutex_Lock(&cnx->reqSerial));
   cnx->reqType = type;
   cnx->reqArgs[0] = a0;
   cnx->reqArgs[1] = a1;
   cnx->reqArgs[2] = a2;
   int res;
   if ((int32)db->instance == cnx->ownerId) {
      VERIFY(SyncMutex_Lock(&cnx->stateLock));
      res = RunRequest(cnx);
      if (!cnx->destroyPending) {
         VERIFY(SyncMutex_Unlock(&cnx->stateLock));
      }
   } else {
      // The first lock is taken freely, the second blocks until RequestWorkItem in the owner
      // unlocks it. The lock thus works as a completion signal, and the result is read only after
      // it.
      VERIFY(SyncMutex_Lock(&cnx->reqLock));
      cnx->reqResult = -1;
      WqPool h;
      DbWqPool(db, &h);
      VERIFY(WqPool_SignalItem(&h, cnx->workItem) == 0);
      VERIFY(SyncMutex_Lock(&cnx->reqLock));
      VERIFY(SyncMutex_Unlock(&cnx->reqLock));
      res = cnx->reqResult;
   }
   cnx->reqType = 0;
   // Destroy saw a request in progress and left the locks and the memory, which this function was
   // still using, to be freed here.
   if (cnx->destroyPending) {
      SyncMutex_Destroy(&cnx->stateLock);
      SyncMutex_Destroy(&cnx->reqLock);
      VERIFY(SyncMutex_Unlock(&cnx->reqSerial));
      SyncMutex_Destroy(&cnx->reqSerial);
      // The pool handle lies inside the connection, so a copy is needed to free the object it is
      // stored in. A request other than a close that ends here reports a broken pipe.
      MemPool pool = cnx->pool;
      MemPool_Free(&pool, cnx);
      return type == 2 ? res : VMDB_E_PIPE_BROKEN;
   }
   VERIFY(SyncMutex_Unlock(&cnx->reqSerial));
   return res;
}

// Frees everything the connection owns. It is reached from Close and from a Setup that failed
// after the locks were made. Each part is tested first because Setup may have stopped half-way.
void
Destroy(VmdbCnx *cnx)
{
   VmdbDb *db = cnx->db;
   MemPool *pool = &cnx->pool;
   VmdbDbLock(db);
   StrTreeNode *n = cnx->cnxPath != 0 ? StrTree_Find(&db->cnxs, CnxPath(cnx)) : NULL;
   // The entry may already be gone through VmdbCnxDisconnect, so it is removed only if it still
   // refers to this connection.
   if (n != NULL && VmdbPtr(db, n->value) == cnx) {
      StrTree_Remove(&db->cnxs, n);
   }
   VmdbDbUnlock(db);
   for (int32 i = 0; i < cnx->subCount; i++) {
      MemPool_Free(pool, VmdbPtr(db, VmdbCnxArray(cnx, cnx->localPaths)[i]));
      if (cnx->remotePaths != 0) {
         MemPool_Free(pool, VmdbPtr(db, VmdbCnxArray(cnx, cnx->remotePaths)[i]));
      }
   }
   MemPool_Free(pool, MemPool_Ptr(pool, cnx->localPaths));
   MemPool_Free(pool, MemPool_Ptr(pool, cnx->remotePaths));
   MemPool_Free(pool, MemPool_Ptr(pool, cnx->cnxPath));
   MemPool_Free(pool, MemPool_Ptr(pool, cnx->typePath));
   MemPool_Free(pool, MemPool_Ptr(pool, cnx->tag));
   MemPool_Free(pool, MemPool_Ptr(pool, cnx->user));
   delete cnx->pendingSchema;
   cnx->pendingSchema = NULL;
   if (cnx->pipe != NULL) {
      cnx->pipe->Release(cnx->pipe);
      cnx->pipe = NULL;
   }
   if (cnx->workItem != NULL) {
      WqPool h;
      DbWqPool(db, &h);
      WqPool_RemoveItem(&h, cnx->workItem);
   }
   if (cnx->ctx != NULL) {
      // Unregistered before the context is freed, and before the poll reference is released
      // further down.
      Vmdb_PollUnregister(cnx->ctx);
      Vmdb_FreeCtx(cnx->ctx);
      cnx->ctx = NULL;
   }
   int pending = 0;
   while (cnx->queue.next != &cnx->queue) {
      VmdbCnxTxn *t = cnx->queue.next;
      // Transactions still queued are dropped without being applied and without a callback; only
      // their number is logged.
      VmdbCnxFreeOps(db, (VmdbOp *)VmdbPtr(db, t->ops));
      FreeTxn(cnx, t);
      pending++;
   }
   if (pending > 0) {
      Warning("Destroyed VmdbCnx object with %d pending, async transactions.\n", pending);
   }
   if (cnx->poll != NULL) {
      cnx->poll->Release(cnx->poll);
      cnx->poll = NULL;
   }
   // A non-zero type means Request is further up the stack, or waiting in another instance, and
   // still needs the locks and the memory. It finishes the job when it sees the flag.
   if (cnx->reqType != 0) {
      cnx->destroyPending = 1;
      return;
   }
   SyncMutex_Destroy(&cnx->stateLock);
   SyncMutex_Destroy(&cnx->reqLock);
   SyncMutex_Destroy(&cnx->reqSerial);
   MemPool_Free(pool, cnx);
}

// The close itself, run as request type 2 after the last reference has gone. The key goes first,
// then the transport, then subscriptions, registration and database entry, and the object last.
void
Close(VmdbCnx *cnx)
{
   VmdbIdRegistry *reg = Keys();
   VmdbIdRegistry_Lock(reg);
   VmdbIdRegistry_Remove(reg, cnx->key);
   VmdbIdRegistry_Unlock(reg);
   if (cnx->pipe != NULL) {
      VmdbCnxDropPipe(cnx, 0);
   }
   VmdbPathSet all;
   for (int32 i = 0; i < cnx->subCount; i++) {
      // A separate copy, since RemoveSubscriptions changes the list it would otherwise be reading.
      all[LocalAt(cnx, i)] = "";
   }
   RemoveSubscriptions(cnx, all, true);
   SetTrusted(cnx->ctx, true);
   // Removed before the path is unset below; that change would otherwise be reported back to this
   // connection as a request to close.
   Vmdb_UnregisterCallback(cnx->ctx, CnxPath(cnx), NULL);
   Vmdb_Unset(cnx->ctx, CnxPath(cnx));
   Destroy(cnx);
}

/* ---- Mount requests --------------------------------------------------------------- */

int
Mount(VmdbCnx *cnx, VmdbPathSet &present)
{
   // Mounts remote trees at local paths, the set mapping local to remote. It reserves the paths in
   // the mount table, then subscribes and blocks until the peer's PUBLISH, by which time the
   // schema and tuples sent ahead of it have been processed.
   VmdbDb *db = cnx->db;
   if (IsPub(cnx)) {
      return VMDB_E_INVALID_ARG;
   }
   if (cnx->pipe == NULL) {
      return VMDB_E_PIPE_BROKEN;
   }
   VmdbDbLock(db);
   for (auto &kv : present) {
      for (StrTreeNode *m = PathTree_First(&db->mounts); m != NULL;
           m = PathTree_Next(&db->mounts, m)) {
         const char *key = PathTree_Key(&db->mounts, m);
         // Overlap is refused in both directions, whichever connection holds the mount: with /a/b/
         // mounted, neither /a/ nor /a/b/c/ can be.
         if (VmdbUtil_IsPathPrefix(key, kv.first.c_str()) ||
             VmdbUtil_IsPathPrefix(kv.first.c_str(), key)) {
            VmdbDbUnlock(db);
            return VMDB_E_ALREADY_SUBSCRIBED;
         }
      }
   }
   int res = 0;
   bool inserted = false;
   for (auto &kv : present) {
      VmdbOp *op = (VmdbOp *)MemPool_Calloc(&db->pool, 1, sizeof *op);
      char *p = op != NULL ? VmdbUtil_PoolStrdup(&db->pool, kv.first.c_str()) : NULL;
      if (p == NULL) {
         MemPool_Free(&db->pool, op);
         res = VMDB_E_NO_MEMORY;
         break;
      }
      // What is stored locally at the path is removed before the mount entry is made, so the
      // mounted tree starts empty and is filled from the peer.
      op->kind = VMDB_OP_UNSET;
      op->pathOff = VmdbOff(db, p);
      res = VmdbDb_Commit(db, op, NULL, cnx, FALSE, NULL);
      VmdbCnxFreeOps(db, op);
      if (res == VMDB_E_NOT_FOUND) {
         res = 0;   // nothing can be stored at a path the local schema lacks yet
      }
      if (res < 0) {
         break;
      }
      if (PathTree_Insert(&db->mounts, kv.first.c_str(), VmdbOff(db, cnx)) == NULL) {
         res = VMDB_E_NO_MEMORY;
         break;
      }
      inserted = true;
   }
   VmdbDbUnlock(db);
   if (res >= 0 && !AddSubscriptions(cnx, present)) {
      res = VMDB_E_NO_MEMORY;
   }
   if (res >= 0) {
      std::vector<std::string> remote;
      for (auto &kv : present) {
         remote.push_back(kv.second);
      }
      res = VmdbCnxWriteSection(cnx, "SUBSCRIBE", remote);
   }
   if (res >= 0) res = Exchange(cnx, VMDB_MASK_SUBSCRIBE, VMDB_SEC_PUBLISH, NULL);
   if (res >= 0) res = Pump(cnx);
   if (res < 0 && inserted) {
      // Also undoes a partial run: RemoveSubscriptions looks up each path of the set in the mount
      // table, so entries are found even if the subscription lists were not extended yet.
      RemoveSubscriptions(cnx, present, true);
   }
   return res;
}

// Tells the peer which paths end, in the peer's own terms, and then forgets them locally. With no
// pipe or a broken one only the local part is done. The section is written here but no send is
// started.
int
Unmount(VmdbCnx *cnx, VmdbPathSet &withUnset, VmdbPathSet &withoutUnset)
{
   if (cnx->pipe != NULL && (IoState(cnx) & VMDB_PIPE_BROKEN) == 0) {
      std::vector<std::string> remote;
      for (VmdbPathSet *set : {&withUnset, &withoutUnset}) {
         for (auto &kv : *set) {
            char r[VMDB_PATH_SIZE];
            if (IsPub(cnx)) {
               remote.push_back(kv.first);
            } else {
               // The caller has reduced both sets to subscribed paths, so a missing mapping would
               // mean corrupt lists.
               VERIFY(VmdbCnxMapPath(cnx, kv.first.c_str(), 1, r));
               remote.push_back(r);
            }
         }
      }
      int res = VmdbCnxWriteSection(cnx, "END", remote);
      if (res < 0) {
         return res;
      }
   }
   RemoveSubscriptions(cnx, withUnset, true);
   RemoveSubscriptions(cnx, withoutUnset, false);
   return 0;
}

// Carries out a mount request that a client has written below mountState/new. The elements are
// sorted into paths to mount and paths to unmount, the outcome is written as a status, and the
// request is removed.
void
MountRequest(VmdbCnx *cnx)
{
   VmdbCtx *ctx = cnx->ctx;
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   SetTrusted(ctx, true);
   Vmdb_SetCurrentPath(ctx, VmdbCnxStr(cnx, cnx->typePath));
   char buf[VMDB_PATH_SIZE];
   // No request there. This is also the normal case when the callback fires for other changes or
   // for the removal at the end of this function.
   if (Vmdb_Get(ctx, "mountState/new", buf, sizeof buf) != 0) {
      Vmdb_SetCurrentPath(ctx, saved);
      SetTrusted(ctx, false);
      return;
   }
   VmdbPathSet present, withUnset, withoutUnset;
   char elem[VMDB_PATH_SIZE] = "mountState/new/val/path/#";
   char next[VMDB_PATH_SIZE];
   while (Vmdb_GetNextSibling(ctx, elem, next) == 0) {
      strcpy(elem, next);
      // The sibling's path may or may not end in a slash; the names appended below need one.
      std::string e = std::string(elem) + (elem[strlen(elem) - 1] == '/' ? "" : "/");
      char local[VMDB_PATH_SIZE] = "", remote[VMDB_PATH_SIZE] = "";
      char absL[VMDB_PATH_SIZE], absR[VMDB_PATH_SIZE];
      // Defaults for elements that leave these out: mount the path, and on unmounting clear its
      // tuples.
      Bool isPresent = TRUE, doUnset = TRUE;
      Vmdb_Get(ctx, (e + "local").c_str(), local, sizeof local);
      Vmdb_GetBool(ctx, (e + "present").c_str(), &isPresent);
      if (!IsPub(cnx)) {
         Vmdb_GetBool(ctx, (e + "doUnset").c_str(), &doUnset);
         Vmdb_Get(ctx, (e + "remote").c_str(), remote, sizeof remote);
      }
      if (local[0] == '\0' || Vmdb_GetAbsPath(ctx, local, absL) != 0) {
         continue;
      }
      // A missing or unusable remote path means the same path on both sides; a publisher has no
      // separate remote path at all.
      if (IsPub(cnx) || remote[0] == '\0' || VmdbUtil_ResolvePath("/", remote, absR) != 0) {
         strcpy(absR, absL);
      }
      // For example, present=1 goes to the mounts whatever doUnset says, while present=0 with
      // doUnset=0 is unmounted with its tuples left in place.
      VmdbPathSet &to = isPresent ? present : doUnset ? withUnset : withoutUnset;
      to[absL] = absR;
   }
   for (auto it = present.begin(); it != present.end();) {
      // Mounting what is mounted and, below, unmounting what is not are left out and so count as
      // done.
      it = Subscribed(cnx, it->first) ? present.erase(it) : std::next(it);
   }
   for (VmdbPathSet *set : {&withUnset, &withoutUnset}) {
      for (auto it = set->begin(); it != set->end();) {
         it = !Subscribed(cnx, it->first) ? set->erase(it) : std::next(it);
      }
   }
   int res = 0;
   if (!present.empty()) {
      res = Mount(cnx, present);
   }
   // Unmounts are skipped when the mounts failed, so the status reports the first failure.
   if (res >= 0 && (!withUnset.empty() || !withoutUnset.empty())) {
      res = Unmount(cnx, withUnset, withoutUnset);
   }
   Vmdb_SetCurrentPath(ctx, VmdbCnxStr(cnx, cnx->typePath));
   bool ownTxn = Vmdb_NotInTransaction(ctx);
   if (ownTxn) {
      Vmdb_BeginTransaction(ctx);
   }
   // Status and removal of the request belong to one transaction, whether begun here or already
   // open.
   if (res >= 0) {
      Vmdb_Set(ctx, "mountState/new/status", "done");
   } else {
      Vmdb_Set(ctx, "mountState/new/status", "error");
      Vmdb_SetInt(ctx, "mountState/new/status/error", res);
   }
   Vmdb_Unset(ctx, "mountState/new");
   if (ownTxn) {
      Vmdb_EndTransaction(ctx, TRUE);
   }
   VmdbCnxUpdateMountStateVal(cnx);
   Vmdb_SetCurrentPath(ctx, saved);
   SetTrusted(ctx, false);
   // Put off until the status has been written, since dropping the transport changes the
   // connection's state in the database as well.
   if (res < 0 && cnx->pipe != NULL && (IoState(cnx) & VMDB_PIPE_BROKEN) != 0) {
      VmdbCnxDropPipe(cnx, res);
   }
}

/* ---- The connection callback -------------------------------------------------------- */

void
CnxCallback(void *cbData, VmdbGenericFn registered, VmdbOp *ops)
{
   // Receives all deliveries of the connection's context. A non-null function value is the address
   // of a local path string given at registration; it is read as the changed subscription and is
   // not called. NULL marks the registrations on the connection's own entries.
   VmdbCnx *cnx = (VmdbCnx *)cbData;
   VmdbDb *db = cnx->db;
   if (registered != NULL) {
      const char *sub = (const char *)(void *)registered;
      std::vector<std::string> schema;
      VmdbDbLock(db);
      // Taken over under the database lock because VmdbCnxNoteSchema adds to the list. The schema
      // is sent ahead of the tuples, which may lie at paths the peer does not know yet.
      schema.swap(*cnx->pendingSchema);
      VmdbDbUnlock(db);
      int res = cnx->pipe != NULL ? 0 : VMDB_E_PIPE_BROKEN;
      if (res >= 0 && !schema.empty()) {
         res = VmdbCnxSendSchema(cnx, schema);
      }
      if (res >= 0) {
         res = VmdbCnxSendTuples(cnx, sub, ops, true);
      }
      // Skipped once the connection's entry is gone, so that writing the user does not bring it
      // back.
      if (res >= 0 && cnx->user != 0 && Vmdb_IsUnset(cnx->ctx, CnxPath(cnx)) == 0) {
         std::string path = std::string(CnxPath(cnx)) + "user";
         SetTrusted(cnx->ctx, true);
         Vmdb_SetIfChanged(cnx->ctx, path.c_str(), VmdbCnxStr(cnx, cnx->user), NULL);
         SetTrusted(cnx->ctx, false);
      }
      if (res < 0) {
         VmdbCnxDropPipe(cnx, res);
      }
      return;
   }
   // Unsetting a connection's entry in the database is a way to close it.
   if (Vmdb_IsUnset(cnx->ctx, CnxPath(cnx)) != 0) {
      VmdbCnxDisconnect(db, cnx);
      return;
   }
   MountRequest(cnx);
}

/* ---- The pump and poll calls ---------------------------------------------------------- */

int
Pump(VmdbCnx *cnx)
{
   // Drives the connection until it has to wait: reads what is ready, delivers callbacks, sends
   // what they wrote, and registers a receive. It needs the state lock. A negative result means
   // the transport is already down, so callers with nothing to report may ignore it.
   int res = 0;
   if (cnx->pipe == NULL) {
      return VMDB_E_PIPE_BROKEN;
   }
   for (;;) {
      // True only when a message is ready and no send is running. While one is, messages wait
      // until its completion calls the pump again.
      while ((IoState(cnx) & (VMDB_PIPE_MSG_READY | VMDB_PIPE_SEND_PENDING)) ==
             VMDB_PIPE_MSG_READY) {
         res = VmdbCnxRecvStatus(cnx, cnx->mode != 0 ? VMDB_MASK_PUB : VMDB_MASK_SUB, NULL);
         if (res < 0) {
            goto fail;
         }
         // Handling a message can drop the transport without returning an error.
         if (cnx->pipe == NULL) {
            return VMDB_E_PIPE_BROKEN;
         }
      }
      if ((IoState(cnx) & VMDB_PIPE_SEND_PENDING) == 0) {
         res = DeliverCallbacks(cnx);
         if (res < 0) {
            // Returned directly and not through fail, because the pipe is already gone at this
            // point.
            return res;
         }
         // One queued commit travels at a time. VmdbCnxCompleteAsync matches a status to the head
         // of the queue and would pick the wrong one otherwise.
         if (!IsPub(cnx) && cnx->queue.next != &cnx->queue && !cnx->inFlight) {
            VmdbCnxTxn *t = cnx->queue.next;
            res = VmdbCnxSendTuples(cnx, t->mountPath, (VmdbOp *)VmdbPtr(cnx->db, t->ops), false);
            if (res < 0) {
               goto fail;
            }
            cnx->inFlight = 1;
         }
         if ((IoState(cnx) & VMDB_PIPE_UNSENT) != 0) {
            res = VmdbCnxStartSend(cnx);
            if (res < 0) {
               goto fail;
            }
         }
      }
      int state = IoState(cnx);
      if ((state & VMDB_PIPE_RECV_PENDING) != 0) {
         if ((state & VMDB_PIPE_MSG_READY) == 0) {
            return 0;
         }
         /*
          * A message came in with other traffic while the receive stayed registered: its
          * descriptor has nothing more to say, so nothing would call us for it. Take the
          * receive as complete and read on.
          */
         res = cnx->pipe->CheckIOCompletion(cnx->pipe, 1);
         if (res < 0) {
            goto fail;
         }
         continue;
      }
      res = cnx->pipe->RecvInitiate(cnx->pipe, RecvDoneCb, KeyData(cnx->key));
      if (res < 0) {
         goto fail;
      }
      // Here the receive is registered and the poll loop will call back. With 0 there may be
      // something to read already, so the loop goes round again, unless a send is running, whose
      // completion resumes the pump.
      if (res == 1) {
         return 1;
      }
      if ((IoState(cnx) & VMDB_PIPE_SEND_PENDING) != 0) {
         return 0;
      }
   }
fail:
   VmdbCnxDropPipe(cnx, res);
   return res;
}

// Shared completion handler: Direction 0 is a send, 1 a receive. The reference from Acquire keeps
// the connection alive until the end; the database pointer is copied first because the release may
// free the connection.
template <int Direction>
void
IoDoneCb(void *data)
{
   VmdbCnx *cnx = Acquire(data);
   if (cnx == NULL) {
      return;
   }
   VmdbDb *db = cnx->db;
   VmdbSyncMutexLock(&cnx->stateLock);
   // The transport may have gone, or the operation may have been completed by a request, while
   // this call waited for the lock. A completion is therefore taken only if it is still pending.
   if (cnx->pipe != NULL) {
      int state = IoState(cnx);
      int pending = Direction == 0 ? VMDB_PIPE_SEND_PENDING : VMDB_PIPE_RECV_PENDING;
      int res = (state & pending) != 0 ? cnx->pipe->CheckIOCompletion(cnx->pipe, Direction)
                                       : 0;
      if (res >= 0) {
         // A finished send shows that the peer is taking data, so the count kept by TimerCb starts
         // over.
         cnx->timerTicks = Direction == 0 ? 0 : cnx->timerTicks;
         res = Pump(cnx);
      } else {
         VmdbCnxDropPipe(cnx, res);
      }
   }
   VmdbSyncMutexUnlock(&cnx->stateLock);
   VmdbCnxRelease(db, cnx);
}

void
RecvDoneCb(void *data)
{
   IoDoneCb<1>(data);
}

void
SendDoneCb(void *data)
{
   IoDoneCb<0>(data);
}

void
DeliverCb(void *data)
{
   VmdbCnx *cnx = Acquire(data);
   if (cnx == NULL) {
      return;
   }
   VmdbDb *db = cnx->db;
   VmdbSyncMutexLock(&cnx->stateLock);
   if (cnx->pipe == NULL) {
      // Delivery goes on without a transport, because unsetting the connection's entry must still
      // lead to its close. With a send running nothing is done here: its completion runs the pump,
      // which delivers.
      DeliverCallbacks(cnx);
   } else if ((IoState(cnx) & VMDB_PIPE_SEND_PENDING) == 0) {
      /*
       * The pump delivers and sends what that wrote; unlike a bare send it also reads
       * whatever the send's flush took in, which no poll call would report later.
       */
      (void)Pump(cnx);
   }
   VmdbSyncMutexUnlock(&cnx->stateLock);
   VmdbCnxRelease(db, cnx);
}

void
TimerCb(void *data)
{
   VmdbCnx *cnx = Acquire(data);
   if (cnx == NULL) {
      return;
   }
   VmdbDb *db = cnx->db;
   VmdbSyncMutexLock(&cnx->stateLock);
   if (cnx->pipe != NULL && (IoState(cnx) & VMDB_PIPE_SEND_PENDING) != 0) {
      // Counts timer calls that find a send unfinished. The first sees 0, the second 1, the third
      // 2 and drops the transport. Completed sends set the count back to 0.
      if (cnx->timerTicks++ > 1) {
         VmdbCnxDropPipe(cnx, VMDB_E_TIMEOUT);
      }
   }
   VmdbSyncMutexUnlock(&cnx->stateLock);
   VmdbCnxRelease(db, cnx);
}

/* ---- Set-up --------------------------------------------------------------------------- */

/*
 * A database with a name may be mapped by other processes, which wait on these mutexes
 * for the owner: they then meet at FIFOs below the name (a directory). Anonymous ones
 * would only wake waiters of this process.
 */
bool
InitLocks(VmdbDb *db, VmdbCnx *cnx)
{
   const char *name = VmdbStr(db, db->shared->name);
   SyncMutex *locks[] = {&cnx->stateLock, &cnx->reqLock, &cnx->reqSerial};
   for (int i = 0; i < 3; i++) {
      char *base = NULL;
      // The path is made unique by the lock's number, the owner's id and the lock's address, so
      // several connections can share one directory.
      if (name != NULL &&
          asprintf(&base, "%s/cnxRPCMX%d-%d.%p", name, i + 1, (int)cnx->ownerId,
                   (void *)locks[i]) < 0) {
         // After a failed asprintf the pointer's content is undefined, and free below needs a
         // valid value.
         base = NULL;
      }
      bool ok = (name == NULL || base != NULL) && SyncMutex_Init(locks[i], base);
      free(base);
      if (!ok) {
         // Undoes the locks already made: if the third fails, the second and first are destroyed.
         // The caller can thus rely on having all three or none.
         while (i-- > 0) {
            SyncMutex_Destroy(locks[i]);
         }
         return false;
      }
   }
   return true;
}

// Builds a connection in stages: its database entry inside an open transaction, the object, its
// listing and key, then commit and registrations, and for a subscriber the handshake. How a
// failure is undone depends on the stage reached. The path is written to out before the last
// stages, so it may be filled in on an error too.
int
Setup(VmdbDb *db, int mode, VmdbPipe2 *pipe, IVmdbPoll *poll, const char *user,
      int32 flags, char *out)
{
   VmdbCtx *ctx = NULL;
   VmdbError err = Vmdb_AllocCtx_Secure(db, user, &ctx);
   if (err != 0) {
      return err;
   }
   SetTrusted(ctx, true);
   Vmdb_BeginTransaction(ctx);
   char path[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE];
   err = Vmdb_NewArrayIndex(ctx, "/db/connection/#", elem);
   if (err >= 0) err = Vmdb_GetAbsPath(ctx, elem, path);
   if (err >= 0) err = Vmdb_SetCurrentPath(ctx, path);
   if (err >= 0) err = Vmdb_Set(ctx, "type", mode == 1 ? "pub" : "sub");
   if (err < 0) {
      Vmdb_EndTransaction(ctx, FALSE);
      Vmdb_FreeCtx(ctx);
      return err;
   }

   MemPool *pool = VmdbDb_GetPool(db);
   VmdbCnx *cnx = (VmdbCnx *)MemPool_Calloc(pool, 1, sizeof *cnx);
   if (cnx == NULL) {
      Vmdb_EndTransaction(ctx, FALSE);
      Vmdb_FreeCtx(ctx);
      return VMDB_E_NO_MEMORY;
   }
   cnx->ownerId = (int32)db->instance;
   cnx->pool = *pool;
   cnx->db = db;
   cnx->mode = mode;
   cnx->ctx = ctx;
   cnx->pipe = pipe;
   pipe->AddRef(pipe);
   cnx->poll = poll;
   poll->AddRef(poll);
   cnx->flags = flags;
   // An empty queue is a head linked to itself, which is what the comparisons with &cnx->queue
   // test for.
   cnx->queue.prev = cnx->queue.next = &cnx->queue;
   cnx->pendingSchema = new std::vector<std::string>;
   char *u = NULL;
   if (Vmdb_GetUser(ctx, pool, &u) != 0) {
      err = VMDB_E_NO_MEMORY;
   }
   cnx->user = MemPool_Off(pool, u);

   char typePath[VMDB_PATH_SIZE];
   if (err >= 0) err = Vmdb_SetCurrentPath(ctx, mode == 1 ? "type/pub" : "type/sub");
   if (err >= 0) err = Vmdb_GetCurrentPath(ctx, typePath);
   const char *hash = strrchr(path, '#');
   VERIFY(hash != NULL);
   std::string tag(hash + 1);
   // The path ends in a slash, which is replaced here: a path ending in "#5/" gives "5/" and then
   // the tag "5_".
   tag.back() = '_';
   bool locks = false;
   if (err >= 0) {
      locks = InitLocks(db, cnx);
      if (!locks) err = VMDB_E_NO_MEMORY;
   }
   if (err >= 0) {
      char *a = VmdbUtil_PoolStrdup(pool, path);
      char *b = VmdbUtil_PoolStrdup(pool, typePath);
      char *c = VmdbUtil_PoolStrdup(pool, tag.c_str());
      cnx->cnxPath = MemPool_Off(pool, a);
      cnx->typePath = MemPool_Off(pool, b);
      cnx->tag = MemPool_Off(pool, c);
      if (a == NULL || b == NULL || c == NULL) err = VMDB_E_NO_MEMORY;
   }
   // The reference that belongs to being registered; VmdbCnxDisconnect gives it up.
   cnx->refCount = 1;
   bool listed = false;
   if (err >= 0) {
      VmdbDbLock(db);
      listed = StrTree_Insert(&db->cnxs, path, VmdbOff(db, cnx)) != NULL;
      VmdbDbUnlock(db);
      cnx->registered = listed ? 1 : 0;
      if (!listed) err = VMDB_E_NO_MEMORY;
   }
   if (err < 0) {
      Vmdb_EndTransaction(ctx, FALSE);
      // Destroy also destroys the three locks, so it can be used only once they exist. Before
      // that, the few parts made so far are released by hand.
      if (locks) {
         Destroy(cnx);   // frees the context with it
      } else {
         pipe->Release(pipe);
         poll->Release(poll);
         delete cnx->pendingSchema;
         MemPool_Free(pool, MemPool_Ptr(pool, cnx->user));
         MemPool_Free(pool, cnx);
         Vmdb_FreeCtx(ctx);
      }
      return err;
   }
   strcpy(out, path);

   // Held from before the key is published, so a poll call on another thread that finds the
   // connection waits until set-up is over.
   VmdbSyncMutexLock(&cnx->stateLock);
   VmdbIdRegistry *reg = Keys();
   VmdbIdRegistry_Lock(reg);
   bool keyed = VmdbIdRegistry_Add(reg, cnx, &cnx->key);
   VmdbIdRegistry_Unlock(reg);
   bool committed = false;
   if (!keyed) {
      err = VMDB_E_NO_MEMORY;
   }
   if (err >= 0) {
      // The callback must be in place before the registrations below can fire.
      Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)CnxCallback);
      Vmdb_SetCtxParam(ctx, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)cnx);
      err = Vmdb_EndTransaction(ctx, TRUE);
      committed = err >= 0;
      SetTrusted(ctx, false);
   }
   if (err >= 0) {
      WqPool h;
      DbWqPool(db, &h);
      err = WqPool_AddItem(&h, poll, RequestWorkItem, cnx, &cnx->workItem);
   }
   if (err >= 0) err = Vmdb_PollRegisterFn(ctx, poll, DeliverCb, KeyData(cnx->key));
   // Flags 3 is 1 + 2: subtree and collected changes. The NULL function leads CnxCallback to its
   // own-entry branch, as does the registration below, which covers just the path of a mount
   // request.
   if (err >= 0) err = Vmdb_RegisterCallback(ctx, path, 3, NULL);
   if (err >= 0) err = Vmdb_SetCurrentPath(ctx, typePath);
   if (err >= 0) err = Vmdb_RegisterCallback(ctx, "mountState/new", 0, NULL);
   if (err >= 0 && mode == 1) {
      if (poll->RegisterPeriodic != NULL) {
         err = poll->RegisterPeriodic(poll, TimerCb, KeyData(cnx->key), 120000000u);
      }
   } else if (err >= 0 && mode == 0) {
      // The subscriber opens the conversation and waits for a status; a publisher sends nothing
      // here and is driven by what the pump receives.
      err = VmdbCnxSendVersion(cnx);
      if (err >= 0) err = Exchange(cnx, VMDB_MASK_HANDSHAKE, VMDB_SEC_STATUS, NULL);
   }
   if (err >= 0) {
      /* A failing pump takes the transport down itself; the connection was made. */
      (void)Pump(cnx);
      VmdbSyncMutexUnlock(&cnx->stateLock);
      return 0;
   }
   // Before the commit, ending the transaction with FALSE suffices. After it the entry exists in
   // the database and has to be unset.
   if (!committed) {
      Vmdb_EndTransaction(ctx, FALSE);
   } else {
      SetTrusted(ctx, true);
      Vmdb_Unset(ctx, path);
   }
   if (cnx->pipe != NULL) {
      VmdbPipe2 *p = cnx->pipe;
      // Released directly and not through VmdbCnxDropPipe, so no callbacks are delivered and no
      // error is recorded for a connection that was not made.
      cnx->pipe = NULL;
      p->Release(p);
   }
   VmdbSyncMutexUnlock(&cnx->stateLock);
   // Called after the unlock, because dropping the last reference runs a close request, which
   // takes the state lock itself.
   VmdbCnxDisconnect(db, cnx);
   return err;
}

} // namespace

/* ---- Entry points ----------------------------------------------------------------------- */

extern "C" VmdbError
VmdbCnxConnectOnPipe(VmdbDb *db, int mode, VmdbPipe *pipe, IVmdbPoll *poll,
                     const char *user, int32 flags, char *cnxPath)
{
   VmdbPipe2 *t = VmdbPipe2OnPipe_Create(pipe, poll);
   if (t == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   // Holds the transport during Setup, which takes a reference of its own for the connection and
   // gives it back if it fails.
   t->AddRef(t);
   int err = Setup(db, mode, t, poll, user, flags, cnxPath);
   t->Release(t);
   return err;
}

extern "C" VmdbError
Vmdb_ConnectOnPipe_Secure(VmdbDb *db, int mode, VmdbPipe *pipe, IVmdbPoll *poll,
                          const char *user, char *cnxPath)
{
   return VmdbCnxConnectOnPipe(db, mode, pipe, poll, user, 0, cnxPath);
}

extern "C" VmdbError
Vmdb_ConnectOnPipe(VmdbDb *db, int mode, VmdbPipe *pipe, IVmdbPoll *poll, char *cnxPath)
{
   return Vmdb_ConnectOnPipe_Secure(db, mode, pipe, poll, NULL, cnxPath);
}

/* ---- Seams of the database core ------------------------------------------------------- */

Bool
VmdbCnxIsRegistered(VmdbDb *db, VmdbCnx *cnx)
{
   // Becomes 0 at disconnect, although other references may keep the object alive for some time
   // after that.
   return cnx->registered != 0;
}

int
VmdbCnxMode(VmdbDb *db, VmdbCnx *cnx)
{
   return cnx->mode;
}

uint32
VmdbCnxFlags(VmdbDb *db, VmdbCnx *cnx)
{
   return (uint32)cnx->flags;
}

// The connection must be known to be alive: the caller has a reference already, or found it in the
// list and still holds the database lock.
void
VmdbCnxAddRef(VmdbDb *db, VmdbCnx *cnx)
{
   __atomic_add_fetch(&cnx->refCount, 1, __ATOMIC_SEQ_CST);
}

// Dropping the last reference closes the connection through a request and waits for it, in the
// owner's instance if that is another one. The caller must not hold the state lock or use the
// connection afterwards.
void
VmdbCnxRelease(VmdbDb *db, VmdbCnx *cnx)
{
   if (__atomic_sub_fetch(&cnx->refCount, 1, __ATOMIC_SEQ_CST) == 0) {
      Request(cnx, db, 2, 0, 0, 0);
   }
}

// A queued commit becomes request type 4 and returns before the answer; otherwise type 1 waits for
// it. Ownership of path and operations follows AsyncCommit and SyncCommit.
VmdbError
VmdbCnxCommit(VmdbDb *db, VmdbCnx *cnx, char *mountPath, VmdbOp *ops, VmdbCtxState *state,
              Bool queued)
{
   return Request(cnx, db, queued ? 4 : 1, (uintptr_t)mountPath, (uintptr_t)ops,
                  (uintptr_t)state);
}

// Makes the connection unreachable by name and by mount, then gives up the registration's
// reference. The object lives on while others hold references. NULL disconnects the listed
// connections one after the other and returns 1.
VmdbError
VmdbCnxDisconnect(VmdbDb *db, VmdbCnx *cnx)
{
   if (cnx == NULL) {
      VmdbError err = 0;
      for (;;) {
         // The lock is released in each round because a disconnect may run a close. The list is
         // started afresh each time, since the entry just handled is gone.
         VmdbDbLock(db);
         StrTreeNode *n = StrTree_First(&db->cnxs);
         VmdbCnx *c = n != NULL ? (VmdbCnx *)VmdbPtr(db, n->value) : NULL;
         VmdbDbUnlock(db);
         if (c == NULL) {
            return err == 0 ? 1 : err;
         }
         VmdbCnxDisconnect(db, c);
      }
   }
   VmdbDbLock(db);
   // The flag is tested and cleared under the lock, so the reference is given up once however
   // often this is called.
   if (!cnx->registered) {
      VmdbDbUnlock(db);
      return 0;
   }
   for (StrTreeNode *m = PathTree_First(&db->mounts); m != NULL;) {
      // Fetched before the current entry may be removed.
      StrTreeNode *next = PathTree_Next(&db->mounts, m);
      if (VmdbPtr(db, m->value) == cnx) {
         PathTree_Remove(&db->mounts, m);
      }
      m = next;
   }
   StrTreeNode *n = StrTree_Find(&db->cnxs, CnxPath(cnx));
   if (n != NULL && VmdbPtr(db, n->value) == cnx) {
      StrTree_Remove(&db->cnxs, n);
   }
   cnx->registered = 0;
   VmdbDbUnlock(db);
   VmdbCnxRelease(db, cnx);
   return 0;
}

// Notes a schema change for each publisher with a subscription covering the path; CnxCallback
// sends the list ahead of the next tuples. It takes no lock itself, so the caller must hold the
// database lock.
void
VmdbCnxNoteSchema(VmdbDb *db, const char *path)
{
   for (StrTreeNode *n = StrTree_First(&db->cnxs); n != NULL; n = StrTree_Next(&db->cnxs, n)) {
      VmdbCnx *cnx = (VmdbCnx *)VmdbPtr(db, n->value);
      if (!IsPub(cnx) || cnx->subCount == 0 || cnx->pendingSchema == NULL) {
         continue;
      }
      bool covered = false;
      for (int32 i = 0; i < cnx->subCount && !covered; i++) {
         covered = VmdbUtil_IsPathPrefix(LocalAt(cnx, i), path);
      }
      if (!covered) {
         continue;
      }
      auto &v = *cnx->pendingSchema;
      bool already = false;
      for (auto it = v.begin(); it != v.end();) {
         // Keeps the list free of paths that lie below one another. With /a/b/ and /a/c/ noted,
         // /a/ replaces both, and a later /a/b/x/ adds nothing because /a/ covers it.
         if (VmdbUtil_IsPathPrefix(it->c_str(), path)) {
            already = true;
            break;
         }
         it = VmdbUtil_IsPathPrefix(path, it->c_str()) ? v.erase(it) : std::next(it);
      }
      if (!already) {
         v.push_back(path);
      }
   }
}

// Finds the connection that serves a path: 0 with its path copied out, or 1 with an empty string
// when no mount covers it. The buffer must have room for a full path.
VmdbError
VmdbCnxGetMountConnection(VmdbDb *db, const char *path, char *cnxPath)
{
   cnxPath[0] = '\0';
   VmdbDbLock(db);
   for (StrTreeNode *m = PathTree_First(&db->mounts); m != NULL;
        m = PathTree_Next(&db->mounts, m)) {
      if (VmdbUtil_IsPathPrefix(PathTree_Key(&db->mounts, m), path)) {
         strcpy(cnxPath, CnxPath((VmdbCnx *)VmdbPtr(db, m->value)));
         break;
      }
   }
   VmdbDbUnlock(db);
   return cnxPath[0] != '\0' ? 0 : 1;
}

// The caller holds the database lock. No reference is added, so the result must be secured with
// VmdbCnxAddRef to be used after the unlock.
VmdbCnx *
VmdbCnxFind(VmdbDb *db, const char *cnxPath)
{
   StrTreeNode *n = StrTree_Find(&db->cnxs, cnxPath);
   return n != NULL ? (VmdbCnx *)VmdbPtr(db, n->value) : NULL;
}

// The old name is freed first, so after a NULL user or a failed copy the connection has no user,
// and CnxCallback then writes none.
VmdbError
VmdbCnxSetUser(VmdbDb *db, VmdbCnx *cnx, const char *user)
{
   MemPool_Free(&cnx->pool, MemPool_Ptr(&cnx->pool, cnx->user));
   cnx->user = 0;
   if (user == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   char *copy = VmdbUtil_PoolStrdup(&cnx->pool, user);
   cnx->user = MemPool_Off(&cnx->pool, copy);
   return copy != NULL ? 0 : VMDB_E_NO_MEMORY;
}

// Points into the connection's own memory and is valid until the next VmdbCnxSetUser or the close.
const char *
VmdbCnxGetUser(VmdbDb *db, VmdbCnx *cnx)
{
   return cnx->user != 0 ? VmdbCnxStr(cnx, cnx->user) : NULL;
}

extern "C" VmdbError
Vmdb_Disconnect(VmdbDb *db, const char *cnxPath)
{
   if (cnxPath == NULL) {
      return VmdbCnxDisconnect(db, NULL);
   }
   VmdbDbLock(db);
   VmdbCnx *cnx = VmdbCnxFind(db, cnxPath);
   VmdbDbUnlock(db);
   // An unknown path counts as already disconnected and gives 0.
   return cnx != NULL ? VmdbCnxDisconnect(db, cnx) : 0;
}

// While a negative code is stored, VmdbCnxRecvSubscribe answers new subscription requests with it.
// Zero or a positive value ends the refusal; existing subscriptions are not touched.
extern "C" void
Vmdb_SetMountRefusal(VmdbDb *db, VmdbError code)
{
   db->mountRefusal.store(code < 0 ? code : 0);
}

extern "C" VmdbError
Vmdb_FlushConnection(VmdbDb *db, const char *cnxPath)
{
   if (cnxPath == NULL) {
      // The paths are copied so that the flushes, which wait for sends and run callbacks, happen
      // without the database lock. A connection that disappears meanwhile is simply not found by
      // its path.
      std::vector<std::string> paths;
      VmdbDbLock(db);
      for (StrTreeNode *n = StrTree_First(&db->cnxs); n != NULL;
           n = StrTree_Next(&db->cnxs, n)) {
         paths.push_back(StrTree_Key(&db->cnxs, n));
      }
      VmdbDbUnlock(db);
      for (auto &p : paths) {
         Vmdb_FlushConnection(db, p.c_str());
      }
      return 1;
   }
   VmdbDbLock(db);
   VmdbCnx *cnx = VmdbCnxFind(db, cnxPath);
   if (cnx == NULL || !IsPub(cnx)) {
      VmdbDbUnlock(db);
      return 1;
   }
   // The reference is added before the unlock, so a disconnect in between cannot free the
   // connection. The flush's own result is not passed on: 0 means a publisher was found and
   // flushed, 1 that there was none under this path.
   VmdbCnxAddRef(db, cnx);
   VmdbDbUnlock(db);
   Request(cnx, db, 3, 0, 0, 0);
   VmdbCnxRelease(db, cnx);
   return 0;
}
