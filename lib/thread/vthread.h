/*
 * The thread registry: every thread that runs library code has a small id (0-95) and a
 * record in vthreadInfo. Ids 0-3 are fixed (a program's main thread claims one in
 * VThread_Init), 4 up to vthreadMaxVCPUID - 1 are virtual-CPU ids, 36-95 are handed out
 * to threads created or adopted with id -1. Names (at most 31 characters) prefix every log
 * line. Records belong to the registry; names returned are the registry's, valid until
 * the thread's record is destroyed.
 */
#ifndef VTHREAD_H
#define VTHREAD_H

#include <pthread.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int VThreadID;

#define VTHREAD_INVALID_ID      (-1)
#define VTHREAD_MAX_THREADS     96
#define VTHREAD_OTHER_ID        3    /* the main thread's id when VThread_Init gets -1 */
#define VTHREAD_FIRST_VCPU_ID   4
#define VTHREAD_FIRST_DYNAMIC_ID 36
#define VTHREAD_NAME_SIZE       32

typedef void (*VThreadExitHook)(int);
typedef void (*VThreadThreadHook)(VThreadID id, Bool starting);

typedef struct VThreadInfo {
   volatile uint32 state;          /* 0 free, 1 in use, 2 being released */
   char name[VTHREAD_NAME_SIZE];
   Bool isWatched;
   Bool isAdopted;
   Bool isMain;
   Bool isDynamic;
   int32 parentID;
   volatile int32 exitCount;
   VThreadExitHook exitHook;
   volatile Bool exited;
   int32 priorityCounters[3];
   int32 priority;
   volatile int32 hostThreadId;    /* kernel thread id, 0 when gone */
   pthread_t pthread;
   volatile Bool inSignalHandler;
} VThreadInfo;

/*
 * Who answers the identity calls. A program that runs one thread installs its own record
 * (VThread_SetIdentity) before any library code runs; VThread_CurID, VThread_CurName,
 * VThread_InitThread, VThread_SetExiting and VThread_ExitThread then answer from it and
 * the registry's records stay unused, so the library code is the same in both kinds of
 * program. Every slot must be set.
 */
typedef struct VThreadIdentity {
   const char *name;
   /* The calling thread's id (0 to 95). */
   VThreadID (*curId)(void);
   /* The calling thread's name, owned by the record's module. */
   const char *(*curName)(void);
   /* Registers the calling thread under the id (-1: the record's choice) and the name
    * (NULL: "vthread-%d"); returns the id it now has. */
   VThreadID (*initThread)(VThreadID id, const char *name);
   /* Stores the exiting mark of a thread. */
   void (*setExiting)(VThreadID id, Bool exiting);
   /* Ends the calling thread (clean: TRUE for an orderly end); does not return. */
   void (*exitThread)(Bool clean);
} VThreadIdentity;

/* Installs the record (NULL: the registry answers again). */
void VThread_SetIdentity(const VThreadIdentity *identity);
const VThreadIdentity *VThread_GetIdentity(void);

extern VThreadInfo vthreadInfo[VTHREAD_MAX_THREADS];
extern uint32 vthreadMaxVCPUID;
extern VThreadThreadHook vthreadThreadHook;

void VThread_Init(VThreadID id, const char *name);
/* -1 on failure (a message is appended for the user). */
VThreadID VThread_CreateThread(void (*fn)(void *), void *data, VThreadID id,
                               const char *name);
VThreadID VThread_InitThread(VThreadID id, const char *name);
VThreadID VThread_CurID(void);
const char *VThread_CurName(void);
void VThread_ExitThread(Bool clean) NORETURN;
/* Marks a thread as on its way out (the registry's exited flag). */
void VThread_SetExiting(VThreadID id, Bool exiting);
void VThread_DestroyThread(VThreadID id);
void VThread_JoinThread(VThreadID id);
void VThread_ReapThreads(void);
void VThread_WatchThreads(void);   /* the same as VThread_ReapThreads */

void VThread_SetIsWatched(VThreadID id, Bool isWatched);
void VThread_SetParent(VThreadID id, VThreadID parentID);
void VThread_SetInSignalHandler(VThreadID id, Bool inHandler);
int32 VThread_GetHostThreadId(VThreadID id);
void VThread_SetExitHook(VThreadExitHook hook);
void VThread_SetThreadHook(VThreadThreadHook hook);
void VThread_SetNumVCPUs(uint32 numVCPUs);
void VThread_SetPriorityLimits(int32 minimum, int32 maximum);
Bool VThread_AdjustPriority(VThreadID id, int32 delta1, int32 delta2, int32 delta3);
/* The level the three priority counters give (0, -10, -15 or -19). */
int32 VThread_PriorityLevel(int32 counter1, int32 counter2, int32 counter3);

#ifdef __cplusplus
}
#endif

#endif /* VTHREAD_H */
