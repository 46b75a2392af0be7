/*
 * User-level locks of the remote console: semaphores on non-blocking pipes, locks made
 * of an atomic word and a pipe semaphore from a fixed pool of wait slots, recursive
 * locks, condition variables packed into one 32-bit word, and one-shot events whose
 * descriptor a poll loop can watch. No kernel futex or pthread object is used: sleeping
 * is poll(2) on a pipe, which is also how a worker wakes the poll loop.
 *
 * MutexUL_Init sets up the process-wide state once, before any other thread exists; it
 * installs the thread registry's thread hook so every registered thread gets its own
 * semaphore (used when it waits on a condition) from creation until it ends. Condition
 * variables need registered threads (ids below 96); plain locks and semaphores work from
 * any thread. At most MXUSER_MAX_LOCKS locks exist at once; the caller owns every lock,
 * condition and event record and gives them back with the matching Destroy call.
 *
 * There is no recoverable failure: pipe errors and a lock past the limit end the process
 * through Panic.
 */
#ifndef MUTEX_UL_H
#define MUTEX_UL_H

#include <stdint.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MXUSER_MAX_LOCKS      60
#define MXUSER_SPIN_COUNT     3000   /* on hosts with two or more processors */
#define MXUSER_NO_THREAD      255    /* an empty link of the condition queues */
#define MXUSER_RANK_WORKER    0xfffe

typedef struct SemaUL {
   int readFd;              /* -1 when absent */
   int writeFd;             /* -1 when absent */
   volatile int32 count;    /* pending posts (atomic) */
} SemaUL;

typedef struct MXUserLock {
   volatile uint32 word;    /* 0 free, 1 held, n > 1 held with n - 1 waiters */
   int32 slot;              /* wait slot (index into the process's pool) */
   uint32 rank;             /* recorded, not enforced */
   Bool noSpin;
} MXUserLock;

typedef struct MXUserRecLock {
   MXUserLock lock;
   volatile int32 owner;    /* thread id, -1 none */
   int32 count;             /* recursion levels */
} MXUserRecLock;

/* Bytes: 0 head (next to wake), 1 top of the later arrivals' stack, 2 signalled, 3 queued. */
typedef struct MXUserCondVar {
   volatile uint32 word;
} MXUserCondVar;

typedef struct MXUserEvent {
   SemaUL sema;
   uint32 rank;
   volatile int32 signalled;
   char name[32];
} MXUserEvent;

/* Process state. */
void MutexUL_Init(void);
void MutexUL_Exit(void);
void MutexUL_ThreadExit(int threadId);
/* The start time stamp and the spin count in use (for logs and tests). */
uint64 MutexUL_StartStamp(void);
int MutexUL_SpinCount(void);
int MutexUL_LocksInUse(void);

/* Semaphores. */
void SemaUL_Init(SemaUL *s);
void SemaUL_Create(SemaUL *s);
void SemaUL_Destroy(SemaUL *s);
void SemaUL_Post(SemaUL *s);
Bool SemaUL_TryWait(SemaUL *s);
Bool SemaUL_TryWaitDrain(SemaUL *s);
void SemaUL_Wait(SemaUL *s);

/* Locks. */
void MXUser_InitLock(MXUserLock *lock, uint32 rank);
void MXUser_DestroyLock(MXUserLock *lock);
void MXUser_Acquire(MXUserLock *lock);
void MXUser_Release(MXUserLock *lock);

/* Recursive locks. */
void MXUser_InitRecLock(MXUserRecLock *lock, uint32 rank);
void MXUser_DestroyRecLock(MXUserRecLock *lock);
void MXUser_AcquireRec(MXUserRecLock *lock);
void MXUser_ReleaseRec(MXUserRecLock *lock);
Bool MXUser_TryAcquireRec(MXUserRecLock *lock);
Bool MXUser_IsCurThreadOwner(const MXUserRecLock *lock);

/* Condition variables: the caller holds the lock. */
void MXUser_InitCondVar(MXUserCondVar *cv);
void MXUser_WaitCondVar(MXUserCondVar *cv, MXUserLock *lock);
void MXUser_WaitCondVarRec(MXUserCondVar *cv, MXUserRecLock *lock);
void MXUser_SignalCondVar(MXUserCondVar *cv);
void MXUser_BroadcastCondVar(MXUserCondVar *cv);

/* Events: the descriptor becomes readable when the event is signalled. */
void MXUser_CreateEvent(const char *name, uint32 rank, MXUserEvent *event);
void MXUser_SignalEvent(MXUserEvent *event);
Bool MXUser_TryConsumeEvent(MXUserEvent *event);
int MXUser_GetEventFd(const MXUserEvent *event);
void MXUser_DestroyEvent(MXUserEvent *event);

#ifdef __cplusplus
}
#endif

#endif /* MUTEX_UL_H */
