/*
 * The work-queue pool: turns a signal given on any thread, or in any process that shares
 * the pool's memory, into one function call on the poll loop of the process that added
 * the work.
 *
 * Work lives in queues, one per owner (a database handle, or a pool handle of its own)
 * and poll interface; each queue has a wait queue whose descriptor is registered with
 * the poll interface. A work item is a function and its data in a queue. Signalling an
 * item marks it pending and wakes its queue; the poll loop then runs every pending item
 * once. Signals need no lock; a pool with a name uses named FIFOs below that name (a
 * directory), so other processes mapping the same pool memory can signal too.
 *
 * Items and queues are pool memory owned by the pool: WqPool_RemoveItem gives an item
 * back (the last item takes its queue along). Results are VmdbError codes.
 */
#ifndef VMDB_WQPOOL_H
#define VMDB_WQPOOL_H

#include "mempool.h"
#include "vmdbPoll.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WqPoolShared WqPoolShared;
typedef struct WqPoolItem WqPoolItem;
typedef void (*WqPoolItemFn)(void *data);

/* A handle on a pool; the database builds one in place for each of its handles. */
typedef struct WqPool {
   MemPool pool;
   uint8 owns;             /* freed through the pool by WqPool_Destroy */
   int32 ownerId;          /* queues belong to the handle with this id */
   WqPoolShared *shared;
} WqPool;

/* A handle of its own (owner id -1) with its shared record; 0 or -7. */
int WqPool_Create(const MemPool *pool, const char *name, WqPool **out);
/* The shared record for a handle built in place; 0 or -7. */
int WqPool_InitShared(WqPool *pool, const char *name);
/* Destroys the shared record (or leaves that to the last running queue). */
void WqPool_Destroy(WqPool *pool);
/* 0; -9 for a NULL poll or function; -7. */
int WqPool_AddItem(WqPool *pool, IVmdbPoll *poll, WqPoolItemFn fn, void *data,
                   WqPoolItem **item);
/* Marks the item pending and wakes its queue: 0, or -1 when the wake-up failed. */
int WqPool_SignalItem(WqPool *pool, WqPoolItem *item);
/* 0, or -49 for an item of another owner. */
int WqPool_RemoveItem(WqPool *pool, WqPoolItem *item);
/* The poll interface of the item's queue with a reference added; 0 or -49. */
int WqPool_GetItemPoll(WqPool *pool, WqPoolItem *item, IVmdbPoll **poll);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_WQPOOL_H */
