/*
 * Locks of the VM database (private).
 *
 * VmdbRecLock is the database lock: recursive, and usable between processes when the
 * database lives in a shared region (a process-shared pthread mutex kept in the
 * database's shared state). The pool lock of a shared heap is the caller's SyncMutex.
 */
#ifndef VMDB_SYNC_H
#define VMDB_SYNC_H

#include <pthread.h>

#include "vm_basic_types.h"
#include "vm_assert.h"

#include "syncMutex.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline void
VmdbSyncMutexLock(struct SyncMutex *m)
{
   SyncMutex_Lock(m);
}

static inline void
VmdbSyncMutexUnlock(struct SyncMutex *m)
{
   SyncMutex_Unlock(m);
}

/*
 * The database lock is taken several times by every operation, recursively, so it is a
 * process-shared recursive pthread mutex: re-entry costs no system call (the base
 * runtime's recursive mutex asks the kernel for the thread id on every take), and
 * contended waiters are woken at once instead of by a polling slice.
 */
/* Kept inside the shared state, so that every process mapping the pool shares it. */
typedef struct VmdbRecLock {
   unsigned char storage[sizeof(pthread_mutex_t)] __attribute__((aligned(8)));
} VmdbRecLock;

static inline pthread_mutex_t *
VmdbRecLockMutex(VmdbRecLock *l)
{
   return (pthread_mutex_t *)(void *)l->storage;
}

static inline Bool
VmdbRecLock_Init(VmdbRecLock *l)
{
   pthread_mutexattr_t attr;
   Bool ok;
   if (pthread_mutexattr_init(&attr) != 0) {
      return FALSE;
   }
   ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
        pthread_mutex_init(VmdbRecLockMutex(l), &attr) == 0;
   pthread_mutexattr_destroy(&attr);
   return ok;
}

static inline void
VmdbRecLock_Destroy(VmdbRecLock *l)
{
   pthread_mutex_destroy(VmdbRecLockMutex(l));
}

static inline void
VmdbRecLock_Lock(VmdbRecLock *l)
{
   VERIFY(pthread_mutex_lock(VmdbRecLockMutex(l)) == 0);
}

static inline void
VmdbRecLock_Unlock(VmdbRecLock *l)
{
   VERIFY(pthread_mutex_unlock(VmdbRecLockMutex(l)) == 0);
}

#ifdef __cplusplus
}
#endif

#endif /* VMDB_SYNC_H */
