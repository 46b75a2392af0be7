/*
 * Locks, recursive locks, condition variables and events over pipe semaphores.
 *
 * A lock's word counts its holder and its waiters; a release that sees waiters posts
 * the lock's wait slot and leaves the word held, so the woken waiter owns the lock
 * without racing for it.
 *
 * A condition variable is one word: the head (the waiter to wake next), the top of a
 * stack of later arrivals, the signalled count and the queued count. Waiters link
 * through the next bytes of their thread records: from the head towards newer waiters,
 * and inside the stack from newer to older. Only the head's semaphore is posted; the
 * head, leaving, takes the stack when its own chain ends (reversing it so the oldest
 * comes first) and hands a pending wake-up to its successor.
 */
#include <string.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <new>

#include "mutexUL.h"
#include "vm_assert.h"
#include "vthread.h"

namespace {

// Builds locks, condition waits and events on SemaUL, with all pooled semaphores kept in one heap
// record behind gState. MutexUL_Init must publish that record before a lock is made, because
// MXUser_InitLock claims a wait slot from it and the contended paths index into it. Condition
// waits use the per-thread semaphores instead, and reach the plain or recursive lock through a
// pair of release and acquire callbacks. Events carry their own semaphore and need no pool entry.
struct WaitSlot {
   SemaUL sema;
   volatile int32 inUse;
};

// One record per thread id. A thread sleeps on one condition at a time, so a single semaphore and
// a single link are enough for every condition variable.
struct ThreadRec {
   SemaUL sema;
   volatile uint8 next;     // next waiting thread, MXUSER_NO_THREAD none
   // Set while sema holds an open pipe; whoever changes it from 1 to 0 closes the pipe.
   volatile int32 active;
};

struct MutexULState {
   uint64 startStamp;
   volatile int32 locksInUse;
   int spinCount;
   Bool initialised;
   WaitSlot slots[MXUSER_MAX_LOCKS];
   ThreadRec threads[VTHREAD_MAX_THREADS];
};

MutexULState *gState;

uint64
TimeStamp()
{
#if defined(__x86_64__) || defined(__i386__)
   return __rdtsc();
#else
   return 0;
#endif
}

inline void
CpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
   _mm_pause();
#endif
}

// The flag is stored last with release order, so a thread that reads active as 1 also sees the
// finished semaphore and the empty link.
void
CreateThreadSema(int id)
{
   ThreadRec *t = &gState->threads[id];
   SemaUL_Create(&t->sema);
   __atomic_store_n(&t->next, (uint8)MXUSER_NO_THREAD, __ATOMIC_RELAXED);
   __atomic_store_n(&t->active, 1, __ATOMIC_RELEASE);
}

void
DestroyThreadSema(int id)
{
   ThreadRec *t = &gState->threads[id];
   // The exchange lets one caller win, so the hook, MutexUL_ThreadExit and MutexUL_Exit may all
   // ask for the same record and the pipe is closed once.
   if (__atomic_exchange_n(&t->active, 0, __ATOMIC_ACQ_REL)) {
      SemaUL_Destroy(&t->sema);
   }
}

void
ThreadHook(VThreadID id, Bool starting)
{
   // Ids outside the table get no record and are ignored here; CurThread asserts on them if such a
   // thread waits on a condition.
   if (gState == nullptr || id < 0 || id >= VTHREAD_MAX_THREADS) {
      return;
   }
   if (starting) {
      DestroyThreadSema(id);   // a record reused without an orderly end
      CreateThreadSema(id);
   } else {
      DestroyThreadSema(id);
   }
}

ThreadRec *
CurThread(int *idOut)
{
   int id = VThread_CurID();
   ASSERT(id >= 0 && id < VTHREAD_MAX_THREADS);
   ThreadRec *t = &gState->threads[id];
   if (!__atomic_load_n(&t->active, __ATOMIC_ACQUIRE)) {
      CreateThreadSema(id);   // registered before the hook was in place
   }
   *idOut = id;
   return t;
}

inline uint8
Next(int id)
{
   return __atomic_load_n(&gState->threads[id].next, __ATOMIC_ACQUIRE);
}

// The release store pairs with the acquire load in Next, since links are written by one thread and
// followed by another.
inline void
SetNext(int id, uint8 v)
{
   __atomic_store_n(&gState->threads[id].next, v, __ATOMIC_RELEASE);
}

inline uint32 Head(uint32 w) { return w & 0xff; }
inline uint32 Top(uint32 w) { return (w >> 8) & 0xff; }
inline uint32 Signalled(uint32 w) { return (w >> 16) & 0xff; }
inline uint32 Queued(uint32 w) { return w >> 24; }
// Ids are below 96 and a thread queues once, so the queued count fits its byte and 255 can't be
// mistaken for an id. Signalled never exceeds queued. With thread 5 as head, an empty stack, one
// signal and two queued, the word is 0x0201ff05.
inline uint32
Pack(uint32 head, uint32 top, uint32 sig, uint32 queued)
{
   return head | (top << 8) | (sig << 16) | (queued << 24);
}

void
PostThread(uint32 id)
{
   // Also catches MXUSER_NO_THREAD: a wake-up handed on with no successor would mean the counts
   // and the links disagree.
   ASSERT(id < VTHREAD_MAX_THREADS);
   SemaUL_Post(&gState->threads[id].sema);
}

// Called with the lock held and returns with it held. Example: A, B and C wait in that order,
// giving head A, top C and C linked to B. After a broadcast A takes the stack, relinks it as B
// then C, leaves head B with two signalled and two queued, and posts B. B follows its link to C,
// and C leaves the word empty.
void
CondWait(MXUserCondVar *cv, void (*release)(void *), void (*acquire)(void *), void *lock)
{
   int self;
   ThreadRec *me = CurThread(&self);
   (void)me;

   // 1. Enqueue: first waiter becomes the head, later ones go on the stack.
   uint32 w = __atomic_load_n(&cv->word, __ATOMIC_ACQUIRE);
   for (;;) {
      uint32 nw;
      if (Head(w) == MXUSER_NO_THREAD) {
         // The link has to be in place before the exchange publishes this thread, because the head
         // may walk the stack right after it. A failed exchange reloads w, so the link is chosen
         // afresh on each try.
         SetNext(self, MXUSER_NO_THREAD);
         nw = Pack(self, Top(w), Signalled(w), Queued(w) + 1);
      } else {
         SetNext(self, (uint8)Top(w));
         nw = Pack(Head(w), self, Signalled(w), Queued(w) + 1);
      }
      if (__atomic_compare_exchange_n(&cv->word, &w, nw, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
         break;
      }
   }

   // 2. Sleep until woken as the head.
   release(lock);
   SemaUL_Wait(&gState->threads[self].sema);

   // 3. Dequeue and find the successor.
   uint32 oldSig;
   uint32 n;
   w = __atomic_load_n(&cv->word, __ATOMIC_ACQUIRE);
   for (;;) {
      // Only the head is posted and only the head leaves, so this thread stays head, and its link
      // stays its own, until the exchange below succeeds.
      n = Next(self);
      if (n == MXUSER_NO_THREAD) {
         // Take the whole stack and reverse it: its oldest member comes next.
         uint32 top;
         for (;;) {
            top = Top(w);
            // Empties the top byte only; head and both counts stay. Newcomers then start a new
            // stack, which is taken when the present chain runs out.
            uint32 nw = (w & ~0xff00u) | (MXUSER_NO_THREAD << 8);
            if (__atomic_compare_exchange_n(&cv->word, &w, nw, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
               w = nw;
               break;
            }
         }
         uint32 prev = MXUSER_NO_THREAD;
         uint32 cur = top;
         // Reverses in place. A stack of C then B becomes B then C, and prev ends as the oldest,
         // or as no thread when the stack was empty.
         while (cur != MXUSER_NO_THREAD) {
            uint32 older = Next(cur);
            SetNext(cur, (uint8)prev);
            prev = cur;
            cur = older;
         }
         n = prev;
         // Chain the taken waiters behind us, so a retry below does not take again.
         SetNext(self, (uint8)n);
      }
      oldSig = Signalled(w);
      ASSERT(oldSig > 0 && Queued(w) > 0);
      // The head's departure consumes one signal and one queue place. If a newcomer or a signal
      // changed the word meanwhile, the exchange fails and the successor is looked up again, which
      // matters when n was no thread and the newcomer went on the stack.
      uint32 nw = Pack(n, Top(w), oldSig - 1, Queued(w) - 1);
      if (__atomic_compare_exchange_n(&cv->word, &w, nw, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
         break;
      }
   }

   // 4. Leave the chain, take the lock back, hand on a pending wake-up.
   SetNext(self, MXUSER_NO_THREAD);
   // The lock is taken before the successor is posted, so waiters of a broadcast get the lock in
   // queue order.
   acquire(lock);
   // oldSig includes this thread's own signal. At 1 nothing is left to pass on, and a later signal
   // finds the count at 0 and posts the new head itself; above 1, signallers rely on this post.
   if (oldSig != 1) {
      PostThread(n);
   }
}

void
PlainRelease(void *l)
{
   MXUser_Release(static_cast<MXUserLock *>(l));
}

void
PlainAcquire(void *l)
{
   MXUser_Acquire(static_cast<MXUserLock *>(l));
}

// Carries a recursive lock's owner and level count across a condition wait, on the waiting
// thread's stack.
struct RecSave {
   MXUserRecLock *lock;
   int32 owner;
   int32 count;
};

void
RecRelease(void *p)
{
   RecSave *s = static_cast<RecSave *>(p);
   s->owner = s->lock->owner;
   s->count = s->lock->count;
   // Count and owner are cleared while the inner lock is still held; after the release they belong
   // to the next holder. All levels go at once, so a lock held four deep is really free during the
   // wait.
   s->lock->count = 0;
   __atomic_store_n(&s->lock->owner, -1, __ATOMIC_RELEASE);
   MXUser_Release(&s->lock->lock);
}

void
RecAcquire(void *p)
{
   RecSave *s = static_cast<RecSave *>(p);
   MXUser_Acquire(&s->lock->lock);
   // Restores the levels directly instead of acquiring repeatedly, so the caller's later releases
   // still balance.
   __atomic_store_n(&s->lock->owner, s->owner, __ATOMIC_RELEASE);
   s->lock->count = s->count;
}

} // namespace

// Repeated calls return early. The test of gState is not atomic, hence the rule that this runs
// before other threads exist.
extern "C" void
MutexUL_Init(void)
{
   if (gState != nullptr) {
      return;
   }
   // The parentheses zero the record, so every inUse and active flag starts clear.
   MutexULState *st = new (std::nothrow) MutexULState();
   ASSERT_MEM_ALLOC(st);
   st->startStamp = TimeStamp();
   // With one processor the holder can't run while another thread spins, so waiters go straight to
   // sleep. A failed sysconf gives -1 and also means no spinning.
   st->spinCount = sysconf(_SC_NPROCESSORS_ONLN) >= 2 ? MXUSER_SPIN_COUNT : 0;
   // Zero is a valid descriptor, so the zeroed semaphores must be marked absent with -1 before a
   // Destroy could close them.
   for (auto &s : st->slots) {
      SemaUL_Init(&s.sema);
   }
   for (auto &t : st->threads) {
      SemaUL_Init(&t.sema);
      t.next = MXUSER_NO_THREAD;
   }
   st->initialised = TRUE;
   // Published before the hook is installed and before CreateThreadSema, since both work through
   // gState.
   gState = st;
   vthreadThreadHook = ThreadHook;
   // The calling thread was registered before the hook existed, so its record is made by hand.
   CreateThreadSema(VThread_CurID());
}

extern "C" void
MutexUL_Exit(void)
{
   if (gState == nullptr) {
      return;
   }
   // Removes the hook only if it is still this one. No lock or condition may be in use any more,
   // as their semaphores are closed and the record is freed below.
   if (vthreadThreadHook == ThreadHook) {
      vthreadThreadHook = nullptr;
   }
   for (auto &s : gState->slots) {
      if (s.inUse) {
         SemaUL_Destroy(&s.sema);
      }
   }
   for (int i = 0; i < VTHREAD_MAX_THREADS; i++) {
      DestroyThreadSema(i);
   }
   delete gState;
   gState = nullptr;
}

extern "C" void
MutexUL_ThreadExit(int threadId)
{
   if (gState != nullptr && threadId >= 0 && threadId < VTHREAD_MAX_THREADS) {
      DestroyThreadSema(threadId);
   }
}

extern "C" uint64
MutexUL_StartStamp(void)
{
   return gState != nullptr ? gState->startStamp : 0;
}

extern "C" int
MutexUL_SpinCount(void)
{
   return gState != nullptr ? gState->spinCount : 0;
}

extern "C" int
MutexUL_LocksInUse(void)
{
   return gState != nullptr ? __atomic_load_n(&gState->locksInUse, __ATOMIC_ACQUIRE) : 0;
}

extern "C" void
MXUser_InitLock(MXUserLock *lock, uint32 rank)
{
   ASSERT(gState != nullptr);
   lock->word = 0;
   lock->rank = rank;
   lock->noSpin = FALSE;
   // Counted before a slot is claimed, while DestroyLock frees the slot before lowering the count,
   // so the count is never below the number of taken slots. The 61st lock reads 60 here and fails
   // the check.
   int32 before = __atomic_fetch_add(&gState->locksInUse, 1, __ATOMIC_ACQ_REL);
   VERIFY(before < MXUSER_MAX_LOCKS);
   for (int i = 0; i < MXUSER_MAX_LOCKS; i++) {
      // The exchange claims the slot atomically: an old value of 0 makes it ours, 1 means another
      // lock has it.
      if (__atomic_exchange_n(&gState->slots[i].inUse, 1, __ATOMIC_ACQ_REL) == 0) {
         lock->slot = i;
         SemaUL_Create(&gState->slots[i].sema);
         return;
      }
   }
   NOT_REACHED();
}

extern "C" void
MXUser_DestroyLock(MXUserLock *lock)
{
   WaitSlot *s = &gState->slots[lock->slot];
   // The pipe is closed before the slot is given back, because a new lock may claim the slot at
   // once and create its own pipe there.
   SemaUL_Destroy(&s->sema);
   __atomic_store_n(&s->inUse, 0, __ATOMIC_RELEASE);
   __atomic_fetch_sub(&gState->locksInUse, 1, __ATOMIC_ACQ_REL);
   lock->slot = -1;
}

// Tries a free word first, then spins for a while, then counts itself as a waiter and sleeps. Not
// recursive: a holder that calls this again waits for itself.
extern "C" void
MXUser_Acquire(MXUserLock *lock)
{
   uint32 expect = 0;
   if (LIKELY(__atomic_compare_exchange_n(&lock->word, &expect, 1, false, __ATOMIC_ACQUIRE,
                                          __ATOMIC_RELAXED))) {
      return;
   }
   if (!lock->noSpin) {
      for (int i = 0; i < gState->spinCount; i++) {
         // Spins on a plain load and tries the exchange only when the word looks free, which keeps
         // the cache line shared among spinners.
         uint32 w = __atomic_load_n(&lock->word, __ATOMIC_RELAXED);
         if (w == 0) {
            expect = 0;
            if (__atomic_compare_exchange_n(&lock->word, &expect, 1, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED)) {
               return;
            }
         } else if (w > 1) {
            break;   // others already sleep on it
         }
         CpuPause();
      }
   }
   // An old value of 0 means the lock came free after the spin and is now held. Otherwise the
   // increment registers a waiter, which the releaser must see before it decides whether to post.
   if (__atomic_fetch_add(&lock->word, 1, __ATOMIC_ACQUIRE) == 0) {
      return;
   }
   // The releaser hands the lock over with the wake-up.
   SemaUL_Wait(&gState->slots[lock->slot].sema);
   __atomic_thread_fence(__ATOMIC_ACQUIRE);
}

extern "C" void
MXUser_Release(MXUserLock *lock)
{
   // With the word at 3, one holder and two waiters, it drops to 2: the woken waiter holds the
   // lock and one still waits. The word never passes through 0, so no newcomer can slip in.
   if (__atomic_fetch_sub(&lock->word, 1, __ATOMIC_RELEASE) > 1) {
      SemaUL_Post(&gState->slots[lock->slot].sema);
   }
}

extern "C" void
MXUser_InitRecLock(MXUserRecLock *lock, uint32 rank)
{
   MXUser_InitLock(&lock->lock, rank);
   lock->owner = -1;
   lock->count = 0;
}

extern "C" void
MXUser_DestroyRecLock(MXUserRecLock *lock)
{
   MXUser_DestroyLock(&lock->lock);
}

extern "C" Bool
MXUser_IsCurThreadOwner(const MXUserRecLock *lock)
{
   return __atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) == VThread_CurID();
}

extern "C" void
MXUser_AcquireRec(MXUserRecLock *lock)
{
   int self = VThread_CurID();
   // Reading the owner without the lock is enough, since only this thread stores its own id there;
   // any other value means it doesn't hold the lock.
   if (__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) != self) {
      MXUser_Acquire(&lock->lock);
      __atomic_store_n(&lock->owner, self, __ATOMIC_RELEASE);
   }
   lock->count++;
}

extern "C" void
MXUser_ReleaseRec(MXUserRecLock *lock)
{
   ASSERT(MXUser_IsCurThreadOwner(lock) && lock->count > 0);
   if (--lock->count == 0) {
      // The owner is cleared before the release, or it could overwrite the id stored by the next
      // holder.
      __atomic_store_n(&lock->owner, -1, __ATOMIC_RELEASE);
      MXUser_Release(&lock->lock);
   }
}

extern "C" Bool
MXUser_TryAcquireRec(MXUserRecLock *lock)
{
   int self = VThread_CurID();
   if (__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) == self) {
      lock->count++;
      return TRUE;
   }
   uint32 expect = 0;
   // A single attempt on the inner word that never registers as a waiter, so a failure leaves
   // nothing to undo.
   if (!__atomic_compare_exchange_n(&lock->lock.word, &expect, 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      return FALSE;
   }
   __atomic_store_n(&lock->owner, self, __ATOMIC_RELEASE);
   lock->count = 1;
   return TRUE;
}

extern "C" void
MXUser_InitCondVar(MXUserCondVar *cv)
{
   // The empty word is 0x0000ffff: no head, no stack, nothing signalled or queued.
   cv->word = Pack(MXUSER_NO_THREAD, MXUSER_NO_THREAD, 0, 0);
}

extern "C" void
MXUser_WaitCondVar(MXUserCondVar *cv, MXUserLock *lock)
{
   CondWait(cv, PlainRelease, PlainAcquire, lock);
}

extern "C" void
MXUser_WaitCondVarRec(MXUserCondVar *cv, MXUserRecLock *lock)
{
   // The owner and count given here are placeholders that RecRelease fills before the wait.
   RecSave save = { lock, -1, 0 };
   CondWait(cv, RecRelease, RecAcquire, &save);
}

extern "C" void
MXUser_SignalCondVar(MXUserCondVar *cv)
{
   uint32 w = __atomic_load_n(&cv->word, __ATOMIC_ACQUIRE);
   for (;;) {
      // Every queued waiter already has a signal, or there is none at all, so the signal is
      // dropped and not remembered for later waiters.
      if (Signalled(w) == Queued(w)) {
         return;
      }
      uint32 nw = Pack(Head(w), Top(w), Signalled(w) + 1, Queued(w));
      if (__atomic_compare_exchange_n(&cv->word, &w, nw, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
         break;
      }
   }
   // After a successful exchange w still holds the old word. Only the step from 0 posts the head;
   // otherwise a wake-up is already under way and the departing waiter passes it on.
   if (Signalled(w) == 0) {
      PostThread(Head(w));
   }
}

extern "C" void
MXUser_BroadcastCondVar(MXUserCondVar *cv)
{
   uint32 w = __atomic_load_n(&cv->word, __ATOMIC_ACQUIRE);
   for (;;) {
      if (Signalled(w) == Queued(w)) {
         return;
      }
      // Raises signalled to the number queued now, so threads that queue later are not covered.
      // One post starts the chain and each leaver wakes the next.
      uint32 nw = Pack(Head(w), Top(w), Queued(w), Queued(w));
      if (__atomic_compare_exchange_n(&cv->word, &w, nw, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
         break;
      }
   }
   if (Signalled(w) == 0) {
      PostThread(Head(w));
   }
}

extern "C" void
MXUser_CreateEvent(const char *name, uint32 rank, MXUserEvent *event)
{
   memset(event, 0, sizeof *event);
   event->rank = rank;
   if (name != nullptr) {
      // The last byte stays zero from the memset, so a longer name is cut to 31 characters and
      // still terminated.
      strncpy(event->name, name, sizeof event->name - 1);
   }
   SemaUL_Create(&event->sema);
   __atomic_store_n(&event->signalled, 0, __ATOMIC_RELEASE);
}

extern "C" void
MXUser_SignalEvent(MXUserEvent *event)
{
   int32 expect = 0;
   // Signals coalesce: only the change from 0 to 1 posts, and further ones do nothing until the
   // event is consumed.
   if (__atomic_compare_exchange_n(&event->signalled, &expect, 1, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
      SemaUL_Post(&event->sema);
   }
}

extern "C" Bool
MXUser_TryConsumeEvent(MXUserEvent *event)
{
   // Draining empties the pipe, so a poll loop stops seeing the descriptor as readable. A signal
   // that arrives before the flag is cleared merges with the one being consumed.
   if (SemaUL_TryWaitDrain(&event->sema)) {
      __atomic_store_n(&event->signalled, 0, __ATOMIC_RELEASE);
      return TRUE;
   }
   return FALSE;
}

extern "C" int
MXUser_GetEventFd(const MXUserEvent *event)
{
   return event->sema.readFd;
}

extern "C" void
MXUser_DestroyEvent(MXUserEvent *event)
{
   // Closes the descriptor that GetEventFd handed out, so a poll loop must have stopped watching
   // it.
   SemaUL_Destroy(&event->sema);
}
