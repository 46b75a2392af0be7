/*
 * The library's own mutexes, independent of any thread library: SyncMutex is one atomic
 * lock word and a wait queue (the uncontended paths make no system call); SyncRecMutex is
 * the recursive form, owned by a kernel thread id. Named mutexes (a FIFO path prefix) work
 * across processes. Records are the caller's, embedded by value; SyncMutex_CreateSingleton
 * hands out a process-wide mutex that is never destroyed.
 */
#ifndef SYNC_MUTEX_H
#define SYNC_MUTEX_H

#include "syncWaitQ.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SyncMutex {
   SyncWaitQ wq;
   volatile uint32 unlocked;   /* 1 free, 0 held */
} SyncMutex;

typedef struct SyncRecMutex {
   SyncMutex mutex;
   volatile int32 ownerId;     /* kernel thread id, -1 for none */
   uint32 refCount;
} SyncRecMutex;

Bool SyncMutex_Init(SyncMutex *that, const char *path);
void SyncMutex_Destroy(SyncMutex *that);
Bool SyncMutex_Lock(SyncMutex *that);
Bool SyncMutex_TryLock(SyncMutex *that);
Bool SyncMutex_Unlock(SyncMutex *that);
/* *lckStorage starts NULL; every caller gets the same mutex. */
SyncMutex *SyncMutex_CreateSingleton(SyncMutex *volatile *lckStorage);

Bool SyncRecMutex_Init(SyncRecMutex *that, const char *path);
void SyncRecMutex_Destroy(SyncRecMutex *that);
Bool SyncRecMutex_Lock(SyncRecMutex *that);
Bool SyncRecMutex_TryLock(SyncRecMutex *that);
/* Unlocking a mutex the caller does not hold is a broken invariant (the process ends). */
Bool SyncRecMutex_Unlock(SyncRecMutex *that);

#ifdef __cplusplus
}
#endif

#endif /* SYNC_MUTEX_H */
