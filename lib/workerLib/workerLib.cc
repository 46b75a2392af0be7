/*
 * The worker pool. One lock guards the three lists (pending, active, completed), the
 * groups and the counters; work and completion functions run without it.
 */
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "log.h"
#include "mutexUL.h"
#include "pollInterface.h"
#include "vm_assert.h"
#include "vthread.h"
#include "workerLib.h"

// One concurrency limit, kept in the pool's list of groups. The running field counts the group's
// operations on workers only, not those a waiting caller runs itself, and changes under the pool's
// lock; numThreads stays as it was given.
struct WorkerGroup {
   int numThreads;
   int running;
   WorkerGroup *next;
};

namespace {

// A first-in, first-out list linked through the operations' own next field, so an operation can be
// in just one list at a time. It does no locking itself. The highest field keeps the greatest
// length reached, for the totals line at exit.
struct OpList {
   WorkerOp *head = nullptr;
   WorkerOp *tail = nullptr;
   int length = 0;
   int highest = 0;

   void Append(WorkerOp *op)
   {
      op->next = nullptr;
      if (tail != nullptr) {
         tail->next = op;
      } else {
         head = op;
      }
      tail = op;
      if (++length > highest) {
         highest = length;
      }
   }

   // Searches from the head because the links go one way; the operation has to be in this list,
   // otherwise the search ends in NOT_REACHED.
   void Remove(WorkerOp *op)
   {
      WorkerOp *prev = nullptr;
      for (WorkerOp *o = head; o != nullptr; prev = o, o = o->next) {
         if (o == op) {
            if (prev != nullptr) {
               prev->next = o->next;
            } else {
               head = o->next;
            }
            if (tail == o) {
               tail = prev;
            }
            o->next = nullptr;
            length--;
            return;
         }
      }
      NOT_REACHED();
   }
};

struct WorkerSlot {
   VThreadID id;
   int opsRun;
};

// Selects operations by one criterion: a given operation, else a group, else a pair of keys; with
// none given everything matches.
struct Filter {
   WorkerOp *op;
   WorkerGroup *group;
   uint32 key1, key2;

   bool All() const
   {
      return op == nullptr && group == nullptr && key1 == WORKERLIB_ANY_KEY &&
             key2 == WORKERLIB_ANY_KEY;
   }
   bool Matches(const WorkerOp *o) const
   {
      if (op != nullptr) {
         // Compares the address only and does not read through op, whose record may have been
         // completed and recycled by now.
         return o == op;
      }
      if (group != nullptr) {
         return o->group == group;
      }
      if (key1 != WORKERLIB_ANY_KEY || key2 != WORKERLIB_ANY_KEY) {
         // Both keys have to agree: (7, 0) matches an operation added with 7 and 0, but not one
         // added with 7 and 1.
         return o->key1 == key1 && o->key2 == key2;
      }
      return true;
   }
};

// The lock guards all of this except live and counter, which are changed atomically. The slots are
// a fixed array because each thread keeps a pointer to its own; created only grows while the pool
// exists, and so does maxThreads.
struct WorkerPool {
   MXUserLock lock;
   int maxThreads;
   int created;
   volatile int32 live;
   WorkerSlot slots[WORKERLIB_MAX_THREADS];
   OpList pending, active, completed;
   MXUserCondVar workAvailable;
   MXUserCondVar opFinished;
   MXUserEvent completedEvent;
   Bool exiting;
   int submitted;
   WorkerOp *freeOps;   // the fixed-size record allocator's free list
   WorkerGroup *groups;
   volatile uint64 counter;
};

WorkerPool *gPool;

Filter
Everything()
{
   return Filter{ nullptr, nullptr, WORKERLIB_ANY_KEY, WORKERLIB_ANY_KEY };
}

void
CheckFilter(const Filter &f)
{
   // The two keys count as one criterion, so a filter by keys passes, while one by operation and
   // group together does not.
   int given = (f.op != nullptr) + (f.group != nullptr) +
               (f.key1 != WORKERLIB_ANY_KEY || f.key2 != WORKERLIB_ANY_KEY);
   if (given > 1) {
      NOT_IMPLEMENTED();
   }
}

// Needs the lock. Reuses a finished record before asking malloc for a new one; the clearing also
// wipes the old free-list link.
WorkerOp *
AllocOp()
{
   WorkerOp *op = gPool->freeOps;
   if (op != nullptr) {
      gPool->freeOps = op->next;
   } else {
      op = static_cast<WorkerOp *>(malloc(sizeof *op));
      ASSERT_MEM_ALLOC(op);
   }
   memset(op, 0, sizeof *op);
   return op;
}

void
FreeOp(WorkerOp *op)
{
   op->next = gPool->freeOps;
   gPool->freeOps = op;
}

/* Under the lock: whether a worker may run it now (its group has room). */
bool
WorkerMayRun(const WorkerOp *op)
{
   if (op->group == nullptr) {
      return true;
   }
   // Only workers raise the count, and only after this check under the same lock, so it cannot
   // pass the limit.
   VERIFY(op->group->running <= op->group->numThreads);
   return op->group->running < op->group->numThreads;
}

// Needs the lock. Returns the oldest match that may run: for a worker, operations of full groups
// are skipped and do not hold up other groups behind them; for a waiting caller the limits do not
// apply.
WorkerOp *
FindPending(const Filter &f, bool forWorker)
{
   for (WorkerOp *op = gPool->pending.head; op != nullptr; op = op->next) {
      if (f.Matches(op) && (!forWorker || WorkerMayRun(op))) {
         return op;
      }
   }
   return nullptr;
}

/* Runs matching pending operations until none is left; runner NULL: on the caller. */
bool
RunPending(const Filter &f, WorkerSlot *runner)
{
   bool ran = false;
   for (;;) {
      MXUser_Acquire(&gPool->lock);
      WorkerOp *op = FindPending(f, runner != nullptr);
      if (op == nullptr) {
         MXUser_Release(&gPool->lock);
         return ran;
      }
      // Moved between the lists within one hold of the lock, so a waiter finds the operation
      // either pending or active and never misses it in between.
      gPool->pending.Remove(op);
      gPool->active.Append(op);
      if (runner != nullptr) {
         if (op->group != nullptr) {
            op->group->running++;
         }
         runner->opsRun++;
      }
      MXUser_Release(&gPool->lock);

      // Runs without the lock, so the work may add operations itself and other workers go on
      // meanwhile.
      op->work(op->workData);
      ran = true;

      MXUser_Acquire(&gPool->lock);
      gPool->active.Remove(op);
      gPool->completed.Append(op);
      // No wake-up is needed for the freed place: this worker goes round the loop and looks for
      // the next pending operation itself.
      if (runner != nullptr && op->group != nullptr) {
         op->group->running--;
      }
      MXUser_SignalEvent(&gPool->completedEvent);
      // A broadcast, because the waiters may be waiting for different operations. After the
      // release below op must not be touched: another thread may complete it and recycle its
      // record.
      MXUser_BroadcastCondVar(&gPool->opFinished);
      MXUser_Release(&gPool->lock);
   }
}

// Completes matching operations one by one on the calling thread, starting from the head each time
// since the list can change while the lock is free. Returns whether it completed any.
bool
Complete(const Filter &f, bool reset)
{
   bool done = false;
   for (;;) {
      MXUser_Acquire(&gPool->lock);
      WorkerOp *op = gPool->completed.head;
      while (op != nullptr && !f.Matches(op)) {
         op = op->next;
      }
      if (op == nullptr) {
         // The event is taken back only when the list is empty and under the lock that also covers
         // signalling it, so a newly completed operation cannot lose its wake-up. Waiters pass
         // false and leave the event to the poll callback.
         if (reset && gPool->completed.length == 0) {
            MXUser_TryConsumeEvent(&gPool->completedEvent);
         }
         MXUser_Release(&gPool->lock);
         return done;
      }
      gPool->completed.Remove(op);
      MXUser_Release(&gPool->lock);

      if (op->complete != nullptr) {
         op->complete(op->completeData);
      }
      done = true;

      MXUser_Acquire(&gPool->lock);
      FreeOp(op);
      MXUser_Release(&gPool->lock);
   }
}

bool
AnyActive(const Filter &f)
{
   for (WorkerOp *op = gPool->active.head; op != nullptr; op = op->next) {
      if (f.Matches(op)) {
         return true;
      }
   }
   return false;
}

// Repeats running, waiting and completing until a whole round finds nothing, since a work or
// completion function may have added more matching operations. A single pending operation thus
// takes two rounds: one that runs and completes it, one that finds nothing.
void
Wait(const Filter &f)
{
   CheckFilter(f);
   bool happened;
   do {
      happened = RunPending(f, nullptr);
      MXUser_Acquire(&gPool->lock);
      while (AnyActive(f)) {
         MXUser_WaitCondVar(&gPool->opFinished, &gPool->lock);
         happened = true;
      }
      MXUser_Release(&gPool->lock);
      // Complete stands on the left so that it runs even when happened is already true.
      happened = Complete(f, false) || happened;
   } while (happened);
}

void
WorkerBody(void *data)
{
   WorkerSlot *me = static_cast<WorkerSlot *>(data);
   // Has to come before the first acquire: the creating thread holds the lock while it waits for
   // this count to rise, and the two would block each other.
   __atomic_fetch_add(&gPool->live, 1, __ATOMIC_ACQ_REL);
   Filter all = Everything();
   MXUser_Acquire(&gPool->lock);
   for (;;) {
      // Looked up under the lock just before sleeping, so an operation appended earlier is seen
      // and one appended later signals a thread that already waits.
      if (FindPending(all, true) != nullptr) {
         MXUser_Release(&gPool->lock);
         RunPending(all, me);
         MXUser_Acquire(&gPool->lock);
         if (gPool->exiting) {
            break;
         }
         continue;
      }
      if (gPool->exiting) {
         break;
      }
      MXUser_WaitCondVar(&gPool->workAvailable, &gPool->lock);
   }
   MXUser_Release(&gPool->lock);
   // Runs what may have been added before the lock was released. Lowering live is the last use of
   // the pool here, as the exit goes on once it reaches 0.
   RunPending(all, me);
   __atomic_fetch_sub(&gPool->live, 1, __ATOMIC_ACQ_REL);
}

/* Under the lock: the three-part rule for one more thread. */
void
MaybeStartThread(WorkerGroup *group)
{
   int live = __atomic_load_n(&gPool->live, __ATOMIC_ACQUIRE);
   int active = gPool->active.length;
   // Threads not busy plus the group's running operations must stay below its limit. For a
   // one-thread group whose worker is busy, 1 + 1 - 1 is not below 1, so a second operation starts
   // no thread.
   bool groupRoom = group == nullptr ||
                    live + group->running - active < group->numThreads;
   if (!(live < gPool->maxThreads && live < gPool->pending.length + active && groupRoom) ||
       gPool->created >= WORKERLIB_MAX_THREADS) {
      return;
   }
   int index = gPool->created;
   WorkerSlot *slot = &gPool->slots[index];
   slot->opsRun = 0;
   char name[32];
   snprintf(name, sizeof name, "Worker#%d", index);
   VThreadID id = VThread_CreateThread(WorkerBody, slot, VTHREAD_INVALID_ID, name);
   if (id < 0) {
      Warning("WORKER: Failed to create thread. Currently %d threads.\n", live);
      // With other workers alive the operation just waits for one of them; with none there is no
      // worker to run it.
      if (live == 0) {
         NOT_IMPLEMENTED();
      }
      return;
   }
   slot->id = id;
   VThread_SetIsWatched(id, TRUE);
   gPool->created++;
   // Waits until the new thread has counted itself, so that the next call does not read a stale
   // live and start one thread too many. This relies on workers leaving only at exit.
   while (__atomic_load_n(&gPool->live, __ATOMIC_ACQUIRE) != gPool->created) {
      sched_yield();
   }
}

} // namespace

extern "C" Bool
WorkerLib_Init(void)
{
   if (gPool != nullptr) {
      return TRUE;
   }
   // The parentheses zero the members that have no initialiser of their own, such as the counters,
   // the slots and the list heads for groups and free records.
   WorkerPool *pool = new (std::nothrow) WorkerPool();
   ASSERT_MEM_ALLOC(pool);
   MXUser_InitLock(&pool->lock, MXUSER_RANK_WORKER);
   MXUser_InitCondVar(&pool->workAvailable);
   MXUser_InitCondVar(&pool->opFinished);
   MXUser_CreateEvent("CompletedOpsAvailable", MXUSER_RANK_WORKER, &pool->completedEvent);
   // Set before the registration, because the callback reaches the pool through gPool and not
   // through its client data.
   gPool = pool;
   int res = Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                           WorkerLib_ProcessCompleted, nullptr, POLL_DEVICE,
                           MXUser_GetEventFd(&pool->completedEvent), nullptr);
   if (res != 0) {
      Warning("WORKER: Poll_Callback failed: %d\n", res);
      MXUser_DestroyEvent(&pool->completedEvent);
      MXUser_DestroyLock(&pool->lock);
      delete pool;
      gPool = nullptr;
      return FALSE;
   }
   return TRUE;
}

extern "C" void
WorkerLib_Exit(void)
{
   if (gPool == nullptr) {
      return;
   }
   MXUser_Acquire(&gPool->lock);
   gPool->exiting = TRUE;
   MXUser_Release(&gPool->lock);
   // A signal wakes one worker, and a busy one misses it, so signalling repeats until every worker
   // has counted itself out.
   while (__atomic_load_n(&gPool->live, __ATOMIC_ACQUIRE) > 0) {
      MXUser_SignalCondVar(&gPool->workAvailable);
      sched_yield();
   }
   for (int i = 0; i < gPool->created; i++) {
      // A worker lowers live shortly before its function returns, so only the join makes sure that
      // the thread has ended.
      VThread_JoinThread(gPool->slots[i].id);
      VThread_DestroyThread(gPool->slots[i].id);
   }
   while (gPool->freeOps != nullptr) {
      WorkerOp *next = gPool->freeOps->next;
      free(gPool->freeOps);
      gPool->freeOps = next;
   }
   // The arguments repeat those of the registration, and the callback goes before the event and
   // the pool it uses.
   Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ,
                       WorkerLib_ProcessCompleted, nullptr, POLL_DEVICE);
   Log("WORKER: asyncOps=%d maxActiveOps=%d maxPending=%d maxCompleted=%d\n",
       gPool->submitted, gPool->active.highest, gPool->pending.highest,
       gPool->completed.highest);
   // Completed operations nobody completed: their records go with the pool.
   for (OpList *l : { &gPool->pending, &gPool->active, &gPool->completed }) {
      while (l->head != nullptr) {
         WorkerOp *op = l->head;
         l->head = op->next;
         free(op);
      }
   }
   // Frees the groups the caller did not free, so no group pointer outlives the pool.
   while (gPool->groups != nullptr) {
      WorkerGroup *g = gPool->groups;
      gPool->groups = g->next;
      free(g);
   }
   MXUser_DestroyEvent(&gPool->completedEvent);
   MXUser_DestroyLock(&gPool->lock);
   delete gPool;
   gPool = nullptr;
}

extern "C" WorkerGroup *
WorkerLib_NewGroup(int numThreads)
{
   ASSERT(gPool != nullptr && numThreads > 0);
   WorkerGroup *g = static_cast<WorkerGroup *>(calloc(1, sizeof *g));
   ASSERT_MEM_ALLOC(g);
   g->numThreads = numThreads;
   MXUser_Acquire(&gPool->lock);
   gPool->maxThreads += numThreads;
   // Two groups of 40 give 59 here, while each group keeps its own limit of 40.
   if (gPool->maxThreads > WORKERLIB_MAX_THREADS) {
      gPool->maxThreads = WORKERLIB_MAX_THREADS;
   }
   g->next = gPool->groups;
   gPool->groups = g;
   int max = gPool->maxThreads;
   MXUser_Release(&gPool->lock);
   Log("WORKER: Creating new group with numThreads=%d (%d)\n", numThreads, max);
   return g;
}

// Wait for the group first: the check covers only what runs on workers, while a pending operation
// would still point to the freed group.
extern "C" void
WorkerLib_FreeGroup(WorkerGroup *group)
{
   MXUser_Acquire(&gPool->lock);
   VERIFY(group->running == 0);
   for (WorkerGroup **pp = &gPool->groups; *pp != nullptr; pp = &(*pp)->next) {
      if (*pp == group) {
         *pp = group->next;
         break;
      }
   }
   MXUser_Release(&gPool->lock);
   free(group);
}

extern "C" WorkerOp *
WorkerLib_AddOp(WorkerGroup *group, uint32 key1, uint32 key2, WorkerLibFn work,
                void *workData, WorkerLibFn complete, void *completeData)
{
   ASSERT(gPool != nullptr && work != nullptr);
   MXUser_Acquire(&gPool->lock);
   gPool->submitted++;
   WorkerOp *op = AllocOp();
   op->work = work;
   op->workData = workData;
   op->complete = complete;
   op->completeData = completeData;
   op->key1 = key1;
   op->key2 = key2;
   op->group = group;
   gPool->pending.Append(op);
   // Comes after the append because the rule counts the pending list: for the first operation live
   // is 0 and the list holds 1, so a thread starts.
   MaybeStartThread(group);
   MXUser_Release(&gPool->lock);
   MXUser_SignalCondVar(&gPool->workAvailable);
   return op;
}

extern "C" void
WorkerLib_WaitForOp(WorkerOp *op)
{
   Wait(Filter{ op, nullptr, WORKERLIB_ANY_KEY, WORKERLIB_ANY_KEY });
}

extern "C" void
WorkerLib_WaitForGroup(WorkerGroup *group)
{
   Wait(Filter{ nullptr, group, WORKERLIB_ANY_KEY, WORKERLIB_ANY_KEY });
}

extern "C" void
WorkerLib_WaitForKeys(uint32 key1, uint32 key2)
{
   Wait(Filter{ nullptr, nullptr, key1, key2 });
}

extern "C" void
WorkerLib_ProcessCompleted(void *clientData)
{
   if (gPool != nullptr) {
      // Runs on the poll thread; passing true takes the event back once the completed list is
      // empty.
      Complete(Everything(), true);
   }
}

extern "C" int
WorkerLib_MaxThreads(void)
{
   return gPool != nullptr ? gPool->maxThreads : 0;
}

extern "C" int
WorkerLib_ThreadsCreated(void)
{
   return gPool != nullptr ? gPool->created : 0;
}

extern "C" int
WorkerLib_CompletedEventFd(void)
{
   // Without a pool this gives -1, a descriptor that poll() ignores.
   return gPool != nullptr ? MXUser_GetEventFd(&gPool->completedEvent) : -1;
}

extern "C" uint64
WorkerLib_IncrementCounter(void)
{
   // Needs the pool but not its lock; the first call after WorkerLib_Init returns 1.
   return __atomic_add_fetch(&gPool->counter, 1, __ATOMIC_ACQ_REL);
}
