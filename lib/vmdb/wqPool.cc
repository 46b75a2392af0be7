/*
 * The work-queue pool (see wqPool.h).
 *
 * Locks: the pool lock (recursive, named when the pool is, so processes sharing the pool
 * share it) guards the queue list, the item lists and the running counts; the
 * process-wide queue table has its own mutex, which is never held while the pool lock is
 * taken. Signalling takes neither: the pending flag in pool memory and the wait queue
 * are the whole hand-over.
 *
 * A queue's running count is changed only under the pool lock. A removal therefore either
 * sees the walk coming (and only marks the item) or finishes before the walk starts, so
 * it never frees an item that a walk is about to run.
 */
#include <stdio.h>
#include <string.h>

#include "log.h"
#include "syncMutex.h"
#include "vmdbCallback.h"
#include "vmdbUtil.h"
#include "vm_assert.h"
#include "wqPool.h"

#undef ZV_SOURCE_FILE
#define ZV_SOURCE_FILE "lib/vmdb/wqPool"

struct WqPoolShared {
   uint32 name;
   uint32 queues;
   SyncRecMutex lock;
   uint8 destroyPending;
};

struct WqPoolQueue {
   uint32 next;
   int32 ownerId;
   SyncWaitQ waitQ;
   IVmdbPoll *poll;
   int32 fd;
   uint32 items;       /* atomic: a running walk reads it without the lock */
   int32 running;
   int32 key;
   int32 refCount;     /* atomic */
   MemPool pool;
   uint32 shared;
   uint8 inTable;
   uint8 listed;       /* in the shared record's list, holding the creation reference */
};

struct WqPoolItem {
   uint32 queue;
   int32 pending;      /* atomic */
   uint32 next;        /* atomic for the same reason as the queue's items */
   uint32 prev;
   WqPoolItemFn fn;
   void *data;
   uint8 removed;      /* atomic */
};

namespace {

/*
 * The records hold 64-bit words that are used atomically and process pointers, but a
 * shared heap only promises 4-byte alignment: allocate 8 bytes more, align, and keep
 * the distance to the block just in front of the record.
 */
void *
AllocAligned(MemPool *pool, size_t size)
{
   char *raw = (char *)MemPool_Calloc(pool, 1, size + 8);
   if (raw == NULL) {
      return NULL;
   }
   char *rec = (char *)(((uintptr_t)raw + 8) & ~(uintptr_t)7);
   ((uint32 *)rec)[-1] = (uint32)(rec - raw);
   return rec;
}

void
FreeAligned(MemPool *pool, void *rec)
{
   if (rec != NULL) {
      MemPool_Free(pool, (char *)rec - ((uint32 *)rec)[-1]);
   }
}

VmdbIdRegistry *volatile gQueueTable;

VmdbIdRegistry *
QueueTable()
{
   VmdbIdRegistry *t = __atomic_load_n(&gQueueTable, __ATOMIC_ACQUIRE);
   if (t != NULL) {
      return t;
   }
   VmdbIdRegistry *fresh = VmdbIdRegistry_Create();
   if (fresh == NULL) {
      NOT_IMPLEMENTED();
   }
   VmdbIdRegistry *expected = NULL;
   if (!__atomic_compare_exchange_n(&gQueueTable, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      VmdbIdRegistry_Destroy(fresh);
      return expected;
   }
   return fresh;
}

template <typename T>
T *
At(const MemPool *pool, uint32 off)
{
   return (T *)MemPool_Ptr(pool, off);
}

WqPoolQueue *
QueueOf(WqPool *h, WqPoolItem *item)
{
   return At<WqPoolQueue>(&h->pool, item->queue);
}

void PollCb(void *data);

void
KeyData(int32 key, void **data)
{
   *data = (void *)(intptr_t)key;
}

/* Removes the queue's key from the table (the data of its poll registration). */
void
Untable(WqPoolQueue *q)
{
   if (q->inTable) {
      VmdbIdRegistry *table = QueueTable();
      VmdbIdRegistry_Lock(table);
      VmdbIdRegistry_Remove(table, q->key);
      VmdbIdRegistry_Unlock(table);
      q->inTable = 0;
   }
}

void
FreeItems(WqPoolQueue *q)
{
   uint32 off = q->items;
   while (off != 0) {
      WqPoolItem *it = At<WqPoolItem>(&q->pool, off);
      off = it->next;
      FreeAligned(&q->pool, it);
   }
   q->items = 0;
}

void
DestroyQueue(WqPoolQueue *q)
{
   Untable(q);
   if (q->poll != NULL) {
      void *data;
      KeyData(q->key, &data);
      q->poll->Unregister(q->poll, VMDB_POLL_CLASS_INPUT, PollCb, data);
      q->poll->Release(q->poll);
      q->poll = NULL;
   }
   if (q->fd >= 0) {
      SyncWaitQ_RemoveWaiter(&q->waitQ, q->fd);
      q->fd = -1;
   }
   FreeItems(q);
   SyncWaitQ_Destroy(&q->waitQ);
   MemPool pool = q->pool;
   FreeAligned(&pool, q);
}

void
ReleaseQueue(WqPoolQueue *q)
{
   if (__atomic_sub_fetch(&q->refCount, 1, __ATOMIC_ACQ_REL) == 0) {
      DestroyQueue(q);
   }
}

/* Takes an empty queue off the list (pool lock held); true when its reference must go. */
bool
Unlist(WqPool *h, WqPoolQueue *q)
{
   if (!q->listed) {
      return false;
   }
   uint32 off = MemPool_Off(&h->pool, q);
   for (uint32 *link = &h->shared->queues; *link != 0;
        link = &At<WqPoolQueue>(&h->pool, *link)->next) {
      if (*link == off) {
         *link = q->next;
         break;
      }
   }
   q->listed = 0;
   Untable(q);
   return true;
}

void
UnlinkItem(WqPoolQueue *q, WqPoolItem *it)
{
   WqPoolItem *prev = At<WqPoolItem>(&q->pool, it->prev);
   WqPoolItem *next = At<WqPoolItem>(&q->pool, it->next);
   if (prev != NULL) {
      __atomic_store_n(&prev->next, it->next, __ATOMIC_RELEASE);
   } else {
      __atomic_store_n(&q->items, it->next, __ATOMIC_RELEASE);
   }
   if (next != NULL) {
      next->prev = it->prev;
   }
   FreeAligned(&q->pool, it);
}

void
FreeShared(WqPool *h)
{
   WqPoolShared *s = h->shared;
   SyncRecMutex_Destroy(&s->lock);
   MemPool_Free(&h->pool, MemPool_Ptr(&h->pool, s->name));
   FreeAligned(&h->pool, s);
   h->shared = NULL;
}

/* The poll loop's call for the queue with this key. */
void
PollCb(void *data)
{
   int32 key = (int32)(intptr_t)data;
   VmdbIdRegistry *table = QueueTable();
   VmdbIdRegistry_Lock(table);
   WqPoolQueue *q = (WqPoolQueue *)VmdbIdRegistry_Lookup(table, key);
   if (q != NULL) {
      __atomic_add_fetch(&q->refCount, 1, __ATOMIC_ACQ_REL);
   }
   VmdbIdRegistry_Unlock(table);
   if (q == NULL) {
      return;   // the queue went away after the wake-up
   }

   WqPool h;
   h.pool = q->pool;
   h.owns = 0;
   h.ownerId = q->ownerId;
   h.shared = At<WqPoolShared>(&q->pool, q->shared);

   SyncRecMutex_Lock(&h.shared->lock);
   q->running++;
   SyncRecMutex_Unlock(&h.shared->lock);

   q->poll->Unregister(q->poll, VMDB_POLL_CLASS_INPUT, PollCb, data);
   SyncWaitQ_RemoveWaiter(&q->waitQ, q->fd);
   q->fd = SyncWaitQ_Add(&q->waitQ);
   if (q->fd < 0 || q->poll->Register(q->poll, VMDB_POLL_CLASS_INPUT, PollCb, data,
                                      q->fd) < 0) {
      NOT_IMPLEMENTED();
   }

   uint32 off = __atomic_load_n(&q->items, __ATOMIC_ACQUIRE);
   while (off != 0) {
      WqPoolItem *it = At<WqPoolItem>(&q->pool, off);
      off = __atomic_load_n(&it->next, __ATOMIC_ACQUIRE);
      if (!__atomic_load_n(&it->removed, __ATOMIC_ACQUIRE) &&
          __atomic_exchange_n(&it->pending, 0, __ATOMIC_ACQ_REL) != 0) {
         it->fn(it->data);
      }
   }

   bool destroyPending = false;
   bool dropCreation = false;
   SyncRecMutex_Lock(&h.shared->lock);
   if (--q->running == 0) {
      /*
       * Once the pool is destroyed nobody can remove these items any more: the queue
       * goes with this call, and the last queue to go takes the shared record along.
       */
      destroyPending = h.shared->destroyPending != 0;
      uint32 o = q->items;
      while (o != 0) {
         WqPoolItem *it = At<WqPoolItem>(&q->pool, o);
         o = it->next;
         if (it->removed || destroyPending) {
            UnlinkItem(q, it);
         }
      }
      if (q->items == 0) {
         dropCreation = Unlist(&h, q);   // its last items were removed during the walk
      }
   }
   SyncRecMutex_Unlock(&h.shared->lock);

   if (dropCreation) {
      ReleaseQueue(q);
   }
   ReleaseQueue(q);
   if (destroyPending) {
      WqPool_Destroy(&h);
   }
}

} // namespace

extern "C" int
WqPool_InitShared(WqPool *h, const char *name)
{
   WqPoolShared *s = (WqPoolShared *)AllocAligned(&h->pool, sizeof *s);
   if (s == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   if (name != NULL) {
      char *copy = VmdbUtil_PoolStrdup(&h->pool, name);
      if (copy == NULL) {
         FreeAligned(&h->pool, s);
         return VMDB_E_NO_MEMORY;
      }
      s->name = MemPool_Off(&h->pool, copy);
   }
   char lockName[1024];
   if (name != NULL) {
      snprintf(lockName, sizeof lockName, "%s/wqpoolMx%d.%p", name, h->ownerId,
               (void *)&s->lock);
   }
   if (!SyncRecMutex_Init(&s->lock, name != NULL ? lockName : NULL)) {
      MemPool_Free(&h->pool, MemPool_Ptr(&h->pool, s->name));
      FreeAligned(&h->pool, s);
      return VMDB_E_NO_MEMORY;
   }
   h->shared = s;
   return 0;
}

extern "C" int
WqPool_Create(const MemPool *pool, const char *name, WqPool **out)
{
   MemPool copy = *pool;
   *out = NULL;
   WqPool *h = (WqPool *)AllocAligned(&copy, sizeof *h);
   if (h == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   h->pool = copy;
   h->owns = 1;
   h->ownerId = -1;
   int err = WqPool_InitShared(h, name);
   if (err != 0) {
      FreeAligned(&copy, h);
      return err;
   }
   *out = h;
   return 0;
}

extern "C" void
WqPool_Destroy(WqPool *h)
{
   if (h == NULL) {
      return;
   }
   WqPoolShared *s = h->shared;
   if (s != NULL) {
      SyncRecMutex_Lock(&s->lock);
      bool busy = s->queues != 0;
      if (busy) {
         s->destroyPending = 1;   // the last poll call of the last queue finishes it
      }
      SyncRecMutex_Unlock(&s->lock);
      if (!busy) {
         FreeShared(h);
      }
   }
   if (h->owns) {
      MemPool pool = h->pool;
      FreeAligned(&pool, h);
   }
}

extern "C" int
WqPool_AddItem(WqPool *h, IVmdbPoll *poll, WqPoolItemFn fn, void *data, WqPoolItem **out)
{
   *out = NULL;
   if (poll == NULL || fn == NULL) {
      return VMDB_E_POINTER;
   }
   WqPoolShared *s = h->shared;
   SyncRecMutex_Lock(&s->lock);
   WqPoolQueue *q = NULL;
   for (uint32 off = s->queues; off != 0;) {
      WqPoolQueue *at = At<WqPoolQueue>(&h->pool, off);
      if (at->ownerId == h->ownerId && at->poll == poll) {
         q = at;
         break;
      }
      off = at->next;
   }
   bool created = false;
   if (q == NULL) {
      q = (WqPoolQueue *)AllocAligned(&h->pool, sizeof *q);
      if (q == NULL) {
         SyncRecMutex_Unlock(&s->lock);
         return VMDB_E_NO_MEMORY;
      }
      q->ownerId = h->ownerId;
      q->pool = h->pool;
      q->fd = -1;
      const char *name = (const char *)MemPool_Ptr(&h->pool, s->name);
      char wqName[1024];
      if (name != NULL) {
         snprintf(wqName, sizeof wqName, "%s/wqppollWQ%d.%p", name, h->ownerId,
                  (void *)&q->waitQ);
      }
      if (!SyncWaitQ_Init(&q->waitQ, name != NULL ? wqName : NULL)) {
         FreeAligned(&h->pool, q);
         SyncRecMutex_Unlock(&s->lock);
         return VMDB_E_NO_MEMORY;
      }
      q->poll = poll;
      poll->AddRef(poll);
      q->fd = SyncWaitQ_Add(&q->waitQ);
      VmdbIdRegistry *table = QueueTable();
      VmdbIdRegistry_Lock(table);
      if (!VmdbIdRegistry_Add(table, q, &q->key)) {
         NOT_IMPLEMENTED();
      }
      q->inTable = 1;
      q->refCount = 1;
      VmdbIdRegistry_Unlock(table);
      if (q->fd < 0) {
         NOT_IMPLEMENTED();
      }
      void *keyData;
      KeyData(q->key, &keyData);
      if (poll->Register(poll, VMDB_POLL_CLASS_INPUT, PollCb, keyData, q->fd) < 0) {
         NOT_IMPLEMENTED();
      }
      q->shared = MemPool_Off(&h->pool, s);
      q->next = s->queues;
      s->queues = MemPool_Off(&h->pool, q);
      q->listed = 1;
      created = true;
   }

   WqPoolItem *it = (WqPoolItem *)AllocAligned(&h->pool, sizeof *it);
   if (it == NULL) {
      bool drop = created && Unlist(h, q);
      SyncRecMutex_Unlock(&s->lock);
      if (drop) {
         ReleaseQueue(q);
      }
      return VMDB_E_NO_MEMORY;
   }
   it->queue = MemPool_Off(&h->pool, q);
   it->fn = fn;
   it->data = data;
   it->next = q->items;
   WqPoolItem *head = At<WqPoolItem>(&h->pool, q->items);
   if (head != NULL) {
      head->prev = MemPool_Off(&h->pool, it);
   }
   __atomic_store_n(&q->items, MemPool_Off(&h->pool, it), __ATOMIC_RELEASE);
   SyncRecMutex_Unlock(&s->lock);
   *out = it;
   return 0;
}

extern "C" int
WqPool_SignalItem(WqPool *h, WqPoolItem *item)
{
   __atomic_store_n(&item->pending, 1, __ATOMIC_RELEASE);
   return SyncWaitQ_WakeUp(&QueueOf(h, item)->waitQ) ? 0 : VMDB_E_FAIL;
}

extern "C" int
WqPool_RemoveItem(WqPool *h, WqPoolItem *item)
{
   WqPoolShared *s = h->shared;
   SyncRecMutex_Lock(&s->lock);
   WqPoolQueue *q = QueueOf(h, item);
   if (q->ownerId != h->ownerId) {
      SyncRecMutex_Unlock(&s->lock);
      return VMDB_E_WRONG_PROCESS;
   }
   if (q->running > 0) {
      __atomic_store_n(&item->removed, 1, __ATOMIC_RELEASE);
      SyncRecMutex_Unlock(&s->lock);
      return 0;
   }
   UnlinkItem(q, item);
   bool drop = q->items == 0 && Unlist(h, q);
   bool destroyPending = drop && s->destroyPending && s->queues == 0;
   SyncRecMutex_Unlock(&s->lock);
   if (drop) {
      ReleaseQueue(q);
   }
   if (destroyPending) {
      FreeShared(h);
   }
   return 0;
}

extern "C" int
WqPool_GetItemPoll(WqPool *h, WqPoolItem *item, IVmdbPoll **poll)
{
   *poll = NULL;
   WqPoolShared *s = h->shared;
   SyncRecMutex_Lock(&s->lock);
   WqPoolQueue *q = QueueOf(h, item);
   if (q->ownerId != h->ownerId) {
      SyncRecMutex_Unlock(&s->lock);
      return VMDB_E_WRONG_PROCESS;
   }
   *poll = q->poll;
   q->poll->AddRef(q->poll);
   SyncRecMutex_Unlock(&s->lock);
   return 0;
}
