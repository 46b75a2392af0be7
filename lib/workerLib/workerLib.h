/*
 * Worker thread groups: asynchronous operations for work that may take long. An
 * operation is a work function that runs on a worker thread (or on a caller that waits
 * for it) and an optional completion function that runs later on the thread that runs
 * the poll loop (or on that waiting caller), never on a worker.
 *
 * Callers put their operations in groups; a group's thread count limits how many of its
 * operations run at once, and the pool grows its threads on demand up to the sum of the
 * groups' counts, at most WORKERLIB_MAX_THREADS. Completed operations are announced by
 * the "CompletedOpsAvailable" event, whose descriptor the poll loop watches in the main
 * class.
 *
 * Needs the user-level locks (MutexUL_Init) and a poll implementation. The pool owns the
 * operation records: the WorkerOp a caller gets back is valid until its completion ran,
 * and serves only as a key for WorkerLib_WaitForOp. Groups belong to the caller until
 * WorkerLib_FreeGroup.
 */
#ifndef WORKER_LIB_H
#define WORKER_LIB_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WORKERLIB_MAX_THREADS 59
#define WORKERLIB_ANY_KEY     ((uint32)-1)

typedef void (*WorkerLibFn)(void *data);

typedef struct WorkerGroup WorkerGroup;

typedef struct WorkerOp {
   WorkerLibFn work;
   void *workData;
   WorkerLibFn complete;      /* may be NULL */
   void *completeData;
   uint32 key1;
   uint32 key2;
   WorkerGroup *group;        /* may be NULL: no concurrency limit of its own */
   struct WorkerOp *next;     /* link in the pending, active or completed list */
} WorkerOp;

/* Creates the pool and watches its event; FALSE when the poll registration failed. */
Bool WorkerLib_Init(void);
/* Waits for the workers to finish what is pending, joins them and frees the pool. */
void WorkerLib_Exit(void);

WorkerGroup *WorkerLib_NewGroup(int numThreads);
void WorkerLib_FreeGroup(WorkerGroup *group);

WorkerOp *WorkerLib_AddOp(WorkerGroup *group, uint32 key1, uint32 key2, WorkerLibFn work,
                          void *workData, WorkerLibFn complete, void *completeData);

/* Run what is still pending here, wait for what runs, complete on this thread. */
void WorkerLib_WaitForOp(WorkerOp *op);
void WorkerLib_WaitForGroup(WorkerGroup *group);
void WorkerLib_WaitForKeys(uint32 key1, uint32 key2);

/* The poll callback: completes every completed operation. */
void WorkerLib_ProcessCompleted(void *clientData);

/* Counters for logs and tests. */
int WorkerLib_MaxThreads(void);
int WorkerLib_ThreadsCreated(void);
int WorkerLib_CompletedEventFd(void);
/* The 64-bit counter: adds one and returns the new value. */
uint64 WorkerLib_IncrementCounter(void);

#ifdef __cplusplus
}
#endif

#endif /* WORKER_LIB_H */
