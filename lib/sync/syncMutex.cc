/*
 * SyncMutex and SyncRecMutex: an atomic lock word (1 free, 0 held) in front of a wait
 * queue. Unlock stores 1 and wakes every waiter; woken waiters and newcomers race for the
 * word again (not fair). A wake-up missed through the waiters hint costs a waiter at most
 * one poll slice.
 */
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "syncMutex.h"
#include "util.h"
#include "vm_assert.h"
#include "vm_atomic.h"

#define ZV_MUTEX_SOURCE "lib/sync/syncMutex"

static const int SYNC_MUTEX_POLL_MS = 5000;

/* Kernel thread id of the caller, the owner stored in recursive mutexes. */
static int32
SyncMutexThreadId(void)
{
   return (int32)Util_GetThreadId();
}

extern "C" Bool
SyncMutex_Init(SyncMutex *that, const char *path)
{
   if (!SyncWaitQ_Init(&that->wq, path)) {
      return FALSE;
   }
   that->unlocked = 1;
   return TRUE;
}

extern "C" void
SyncMutex_Destroy(SyncMutex *that)
{
   SyncWaitQ_Destroy(&that->wq);
}

/* The uncontended paths stay inside this file: no call through the symbol table. */
static inline bool
SyncMutexTryLockInt(SyncMutex *that)
{
   return Atomic_ReadIfEqualWrite32(&that->unlocked, 1, 0) == 1;
}

extern "C" Bool
SyncMutex_TryLock(SyncMutex *that)
{
   return SyncMutexTryLockInt(that);
}

/* The contended path, kept out of line so that the fast path stays a few instructions. */
static __attribute__((noinline)) Bool
SyncMutexLockContended(SyncMutex *that)
{
   for (;;) {
      struct pollfd pfd;
      int fd = SyncWaitQ_Add(&that->wq);
      int r;

      if (fd < 0) {
         return FALSE;
      }
      if (SyncMutexTryLockInt(that)) {
         return SyncWaitQ_RemoveWaiter(&that->wq, fd);
      }
      pfd.fd = fd;
      pfd.events = POLLIN;
      do {
         pfd.revents = 0;
         r = poll(&pfd, 1, SYNC_MUTEX_POLL_MS);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
         SyncWaitQ_RemoveWaiter(&that->wq, fd);
         return FALSE;
      }
      if (!SyncWaitQ_RemoveWaiter(&that->wq, fd)) {
         return FALSE;
      }
   }
}

extern "C" Bool
SyncMutex_Lock(SyncMutex *that)
{
   if (LIKELY(SyncMutexTryLockInt(that))) {
      return TRUE;
   }
   return SyncMutexLockContended(that);
}

extern "C" Bool
SyncMutex_Unlock(SyncMutex *that)
{
   __atomic_store_n(&that->unlocked, 1, __ATOMIC_RELEASE);
   if (LIKELY(that->wq.waiters == 0)) {
      return that->wq.initialized;   /* what the wake-up would answer, without the call */
   }
   return SyncWaitQ_WakeUp(&that->wq);
}

extern "C" SyncMutex *
SyncMutex_CreateSingleton(SyncMutex *volatile *lckStorage)
{
   SyncMutex *lck = __atomic_load_n(lckStorage, __ATOMIC_ACQUIRE);
   SyncMutex *mine;
   SyncMutex *winner;

   if (lck != NULL) {
      return lck;
   }
   mine = (SyncMutex *)calloc(1, sizeof *mine);
   if (mine == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_MUTEX_SOURCE, __LINE__);
   }
   VERIFY(SyncMutex_Init(mine, NULL));
   winner = (SyncMutex *)Atomic_ReadIfEqualWritePtr((void *volatile *)lckStorage, NULL, mine);
   if (winner != NULL) {
      SyncMutex_Destroy(mine);
      free(mine);
      return winner;
   }
   return mine;
}

extern "C" Bool
SyncRecMutex_Init(SyncRecMutex *that, const char *path)
{
   that->ownerId = -1;
   that->refCount = 0;
   return SyncMutex_Init(&that->mutex, path);
}

extern "C" void
SyncRecMutex_Destroy(SyncRecMutex *that)
{
   SyncMutex_Destroy(&that->mutex);
}

static Bool
SyncRecMutexTake(SyncRecMutex *that, Bool (*take)(SyncMutex *))
{
   int32 self = SyncMutexThreadId();

   if (__atomic_load_n(&that->ownerId, __ATOMIC_RELAXED) == self) {
      that->refCount++;
      return TRUE;
   }
   if (!take(&that->mutex)) {
      return FALSE;
   }
   __atomic_store_n(&that->ownerId, self, __ATOMIC_RELAXED);
   that->refCount++;
   return TRUE;
}

extern "C" Bool
SyncRecMutex_Lock(SyncRecMutex *that)
{
   return SyncRecMutexTake(that, SyncMutex_Lock);
}

extern "C" Bool
SyncRecMutex_TryLock(SyncRecMutex *that)
{
   return SyncRecMutexTake(that, SyncMutex_TryLock);
}

extern "C" Bool
SyncRecMutex_Unlock(SyncRecMutex *that)
{
   /* Releasing someone else's hold would let two threads in at once. */
   VERIFY(that->refCount > 0 && that->ownerId == SyncMutexThreadId());
   if (--that->refCount == 0) {
      __atomic_store_n(&that->ownerId, -1, __ATOMIC_RELAXED);
      return SyncMutex_Unlock(&that->mutex);
   }
   return TRUE;
}
