/*
 * SyncWaitQ: a wait queue on which threads, or processes, block by polling a descriptor
 * until another party wakes all of them. Anonymous queues work inside one process (pipes);
 * named queues rendezvous through a FIFO whose path is the name, a dot and the queue's
 * sequence number in hexadecimal, so they work across processes that use the same name.
 *
 * The caller owns the descriptor SyncWaitQ_Add returns: it polls it for POLLIN, never
 * reads it, and gives it back with SyncWaitQ_RemoveWaiter. The queue record is the
 * caller's (embedded by value, zeroed before SyncWaitQ_Init).
 */
#ifndef SYNC_WAITQ_H
#define SYNC_WAITQ_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SyncWaitQ {
   Bool initialized;
   volatile uint64 seq;        /* generation: every wake-up adds one */
   volatile uint32 waiters;    /* hint: someone registered since the last wake-up */
   char *pathName;             /* named queues: the FIFO path prefix; NULL = anonymous */
   union {
      struct {
         int32 readFD;
         int32 writeFD;
      } fds;
      volatile uint64 pair;    /* replaced as one 64-bit value */
   } pipe;
} SyncWaitQ;

Bool SyncWaitQ_Init(SyncWaitQ *that, const char *path);
void SyncWaitQ_Destroy(SyncWaitQ *that);
int SyncWaitQ_Add(SyncWaitQ *that);
Bool SyncWaitQ_RemoveWaiter(SyncWaitQ *that, int fd);
Bool SyncWaitQ_WakeUp(SyncWaitQ *that);

#ifdef __cplusplus
}
#endif

#endif /* SYNC_WAITQ_H */
