/*
 * The thread registry on POSIX threads.
 *
 * New threads start with every signal blocked, then take their creator's mask and block
 * the asynchronous signals so that those reach the main thread only; crash signals stay
 * deliverable everywhere. The creator waits until the new thread has registered itself.
 */
#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "err.h"
#include "log.h"
#include "msg.h"
#include "procId.h"
#include "sig.h"
#include "vm_assert.h"
#include "vm_atomic.h"
#include "vthread.h"

extern "C" {
VThreadInfo vthreadInfo[VTHREAD_MAX_THREADS];
uint32 vthreadMaxVCPUID = VTHREAD_FIRST_VCPU_ID;
VThreadThreadHook vthreadThreadHook = NULL;
}

namespace {
const VThreadIdentity *vthreadIdentity;

/*
 * The fields another thread's reaper reads (VThread_ReapThreads) while their owner
 * changes them: every such access goes through these, so that a reaper sees each word
 * whole and in the order it was written.
 */
template <typename T>
T
Shared(const T &field)
{
   return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <typename T, typename V>
void
SetShared(T &field, V value)
{
   __atomic_store_n(&field, (T)value, __ATOMIC_RELEASE);
}
}

namespace {

bool vthreadInitialized;
pthread_once_t vthreadKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t vthreadKey;
bool vthreadKeyFailed;
int vthreadBasePriority;
int32 vthreadMinPriority;
int32 vthreadMaxPriority;
bool vthreadLimitsSet;
bool vthreadNoGettid;

struct VThreadStart {
   void (*fn)(void *);
   void *data;
   VThreadID id;
   struct itimerval profTimer;
   sem_t started;
   sigset_t creatorMask;
};

void
VThreadCreateKey(void)
{
   vthreadKeyFailed = pthread_key_create(&vthreadKey, NULL) != 0;
}

void
VThreadEnsureKey(void)
{
   pthread_once(&vthreadKeyOnce, VThreadCreateKey);
   if (vthreadKeyFailed) {
      NOT_IMPLEMENTED();
   }
}

int32
VThreadHostThreadId(void)
{
   if (!vthreadNoGettid) {
      long tid = syscall(SYS_gettid);

      if (tid >= 0) {
         return (int32)tid;
      }
      if (errno != ENOSYS) {
         return -1;
      }
      vthreadNoGettid = true;
   }
   return (int32)getpid();
}

void
VThreadSetName(VThreadID id, const char *name)
{
   VThreadInfo *info = &vthreadInfo[id];

   memset(info->name, 0, sizeof info->name);
   if (name != NULL) {
      strncpy(info->name, name, sizeof info->name - 1);
   } else {
      snprintf(info->name, sizeof info->name, "vthread-%d", id);
   }
}

/* Reserves a fixed id (fatal when it is taken). */
void
VThreadReserveID(VThreadID id)
{
   if (Atomic_ReadIfEqualWrite32(&vthreadInfo[id].state, 0, 1) != 0) {
      NOT_REACHED();
   }
}

VThreadID
VThreadAllocDynamicID(void)
{
   for (VThreadID id = VTHREAD_FIRST_DYNAMIC_ID; id < VTHREAD_MAX_THREADS; id++) {
      /* Other threads take and release slots at the same time: the quick look must be an
       * atomic load too, not only the exchange. */
      if (__atomic_load_n(&vthreadInfo[id].state, __ATOMIC_ACQUIRE) == 0 &&
          Atomic_ReadIfEqualWrite32(&vthreadInfo[id].state, 0, 1) == 0) {
         vthreadInfo[id].isDynamic = TRUE;
         return id;
      }
   }
   ASSERT_BUG(0, FALSE);   /* every dynamic id is in use */
   return VTHREAD_INVALID_ID;
}

void
VThreadReleaseID(VThreadID id)
{
   VThreadInfo *info = &vthreadInfo[id];

   if (Atomic_ReadIfEqualWrite32(&info->state, 1, 2) != 1) {
      NOT_REACHED();
   }
   /* Field by field: a reaper may still be reading the record it saw in use. */
   memset(info->name, 0, sizeof info->name);
   SetShared(info->isWatched, FALSE);
   SetShared(info->isAdopted, FALSE);
   info->isMain = FALSE;
   info->isDynamic = FALSE;
   SetShared(info->parentID, VTHREAD_INVALID_ID);
   SetShared(info->exitCount, 0);
   info->exitHook = NULL;
   SetShared(info->exited, FALSE);
   memset(info->priorityCounters, 0, sizeof info->priorityCounters);
   info->priority = 0;
   SetShared(info->hostThreadId, 0);
   info->pthread = pthread_t();
   SetShared(info->inSignalHandler, FALSE);
   __atomic_store_n(&info->state, 0, __ATOMIC_SEQ_CST);
}

/* Registers the calling thread under id (key, handle, host thread id). */
void
VThreadRegisterSelf(VThreadID id)
{
   VThreadEnsureKey();
   pthread_setspecific(vthreadKey, (void *)(intptr_t)(id + 1));
   vthreadInfo[id].pthread = pthread_self();
   SetShared(vthreadInfo[id].hostThreadId, VThreadHostThreadId());
}

VThreadID
VThreadCurIDIfRegistered(void)
{
   VThreadEnsureKey();
   return (VThreadID)(intptr_t)pthread_getspecific(vthreadKey) - 1;
}

/* The kernel's priority for the record; errno set on failure. */
bool
VThreadApplyPriority(VThreadID id, int32 level)
{
   VThreadInfo *info = &vthreadInfo[id];
   uid_t savedEuid;
   int r;
   int err;

   if (vthreadLimitsSet) {
      level = MAX(vthreadMinPriority, MIN(vthreadMaxPriority, level));
   }
   if (level == info->priority) {
      return true;
   }
   info->priority = level;
   if (Shared(info->hostThreadId) == 0) {
      Log("VTHREAD setting priority of destroyed thread\n");
      errno = ESRCH;
      return false;
   }
   /* Raising priority needs root for this one call. */
   savedEuid = geteuid();
   (void)ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1);
   r = setpriority(PRIO_PROCESS, (id_t)Shared(info->hostThreadId), level + vthreadBasePriority);
   err = errno;
   (void)ProcId_SetResUid((uid_t)-1, savedEuid != 0 ? getuid() : 0, (uid_t)-1);
   if (r < 0) {
      Log("VTHREAD setpriority failed: %s\n", Err_Errno2String(err));
      errno = err;
      return false;
   }
   return true;
}

void *
VThreadStartRoutine(void *arg)
{
   VThreadStart start = *(VThreadStart *)arg;
   VThreadStart *shared = (VThreadStart *)arg;
   VThreadInfo *info = &vthreadInfo[start.id];

   VThreadRegisterSelf(start.id);
   info->priority = 0;
   pthread_sigmask(SIG_SETMASK, &start.creatorMask, NULL);
   Sig_BlockAsyncSignals();
   setitimer(ITIMER_PROF, &start.profTimer, NULL);
   if (vthreadThreadHook != NULL) {
      vthreadThreadHook(start.id, TRUE);
   }
   sem_post(&shared->started);   /* the creator owns *shared from here on */
   start.fn(start.data);
   VThread_ExitThread(TRUE);
}

bool
VThreadIsAlive(const VThreadInfo *info)
{
   int32 tid = Shared(info->hostThreadId);

   if (tid == 0 || Shared(info->exited)) {
      return false;
   }
   if (kill(tid, 0) == 0 || errno == EPERM) {
      return true;
   }
   if (errno == ESRCH) {
      return false;
   }
   NOT_IMPLEMENTED();
}

NORETURN void
VThreadExitInt(Bool clean, VThreadID watched)
{
   VThreadID id = VThread_CurID();
   VThreadInfo *info = &vthreadInfo[id];
   sigset_t all;

   if (__atomic_add_fetch(&info->exitCount, 1, __ATOMIC_SEQ_CST) == 1) {
      if (watched != VTHREAD_INVALID_ID) {
         Log("VTHREAD watched thread %d \"%s\" died\n", watched, vthreadInfo[watched].name);
      }
      if (info->exitHook != NULL) {
         info->exitHook(0);
      }
      if (clean) {
         SetShared(info->isWatched, FALSE);
      }
   }
   SetShared(info->exited, TRUE);
   if (info->inSignalHandler) {
      _exit(1);
   }
   sigfillset(&all);
   pthread_sigmask(SIG_BLOCK, &all, NULL);
   pthread_exit((void *)(intptr_t)(clean ? 0 : 1));
}

} // namespace

extern "C" void
VThread_Init(VThreadID id, const char *name)
{
   if (vthreadInitialized) {
      return;
   }
   vthreadInitialized = true;
   for (VThreadInfo &info : vthreadInfo) {
      info.parentID = VTHREAD_INVALID_ID;
   }
   VThreadEnsureKey();
   errno = 0;
   vthreadBasePriority = getpriority(PRIO_PROCESS, 0);
   if (vthreadBasePriority == -1 && errno != 0) {
      NOT_IMPLEMENTED();
   }
   if (id == VTHREAD_INVALID_ID) {
      id = VTHREAD_OTHER_ID;
   }
   VThreadReserveID(id);
   VThreadSetName(id, name);
   vthreadInfo[id].isMain = TRUE;
   VThreadRegisterSelf(id);
}

extern "C" VThreadID
VThread_CreateThread(void (*fn)(void *), void *data, VThreadID id, const char *name)
{
   VThreadStart start;
   pthread_attr_t attr;
   sigset_t all;
   pthread_t thread;
   int err;
   VThreadID parent = VThread_CurID();

   if (id == VTHREAD_INVALID_ID) {
      id = VThreadAllocDynamicID();
   }
   VThreadSetName(id, name);
   vthreadInfo[id].priority = 0;
   SetShared(vthreadInfo[id].parentID, parent);
   SetShared(vthreadInfo[id].exited, FALSE);
   SetShared(vthreadInfo[id].exitCount, 0);

   start.fn = fn;
   start.data = data;
   start.id = id;
   getitimer(ITIMER_PROF, &start.profTimer);
   sem_init(&start.started, 0, 0);
   pthread_attr_init(&attr);
   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);

   sigfillset(&all);
   pthread_sigmask(SIG_SETMASK, &all, &start.creatorMask);
   err = pthread_create(&thread, &attr, VThreadStartRoutine, &start);
   pthread_sigmask(SIG_SETMASK, &start.creatorMask, NULL);
   pthread_attr_destroy(&attr);

   if (err != 0) {
      memset(vthreadInfo[id].name, 0, sizeof vthreadInfo[id].name);
      if (vthreadInfo[id].isDynamic) {
         VThreadReleaseID(id);
      }
      sem_destroy(&start.started);
      Msg_Append("@&!*@*@(msg.vthreadPosix.createThreadFailed)Cannot start thread: %s\n",
                 Err_Errno2String(err));
      return VTHREAD_INVALID_ID;
   }
   while (sem_wait(&start.started) != 0 && errno == EINTR) {
   }
   sem_destroy(&start.started);
   if (Shared(vthreadInfo[id].hostThreadId) == 0) {
      NOT_IMPLEMENTED();
   }
   return id;
}

extern "C" void
VThread_SetIdentity(const VThreadIdentity *identity)
{
   vthreadIdentity = identity;
}

extern "C" const VThreadIdentity *
VThread_GetIdentity(void)
{
   return vthreadIdentity;
}

extern "C" void
VThread_SetExiting(VThreadID id, Bool exiting)
{
   if (vthreadIdentity != NULL) {
      vthreadIdentity->setExiting(id, exiting);
      return;
   }
   SetShared(vthreadInfo[id].exited, exiting);
}

extern "C" VThreadID
VThread_InitThread(VThreadID id, const char *name)
{
   if (vthreadIdentity != NULL) {
      return vthreadIdentity->initThread(id, name);
   }
   ASSERT_BUG(0, VThreadCurIDIfRegistered() == VTHREAD_INVALID_ID);
   if (id == VTHREAD_INVALID_ID) {
      id = VThreadAllocDynamicID();
   }
   VThreadSetName(id, name);
   SetShared(vthreadInfo[id].isAdopted, TRUE);
   SetShared(vthreadInfo[id].parentID, VTHREAD_INVALID_ID);
   VThreadRegisterSelf(id);
   if (vthreadThreadHook != NULL) {
      vthreadThreadHook(id, TRUE);
   }
   return id;
}

extern "C" VThreadID
VThread_CurID(void)
{
   if (vthreadIdentity != NULL) {
      return vthreadIdentity->curId();
   }
   VThreadID id = VThreadCurIDIfRegistered();

   if (UNLIKELY(id == VTHREAD_INVALID_ID)) {
      id = VThread_InitThread(VTHREAD_INVALID_ID, NULL);
      Warning("XXX initialized unknown thread %d %s\n", id, vthreadInfo[id].name);
   }
   return id;
}

extern "C" const char *
VThread_CurName(void)
{
   if (vthreadIdentity != NULL) {
      return vthreadIdentity->curName();
   }
   VThreadID id = VThreadCurIDIfRegistered();

   return id == VTHREAD_INVALID_ID ? "unknown" : vthreadInfo[id].name;
}

extern "C" void
VThread_ExitThread(Bool clean)
{
   if (vthreadIdentity != NULL) {
      vthreadIdentity->exitThread(clean);
      _exit(clean ? 0 : 1);   /* a record's exit slot must not return */
   }
   VThreadExitInt(clean, VTHREAD_INVALID_ID);
}

extern "C" void
VThread_DestroyThread(VThreadID id)
{
   if (vthreadIdentity != NULL) {
      return;   /* a one-thread program keeps its only identity */
   }
   VThreadInfo *info = &vthreadInfo[id];
   bool self = VThreadCurIDIfRegistered() == id;

   if (self) {
      SetShared(info->isWatched, FALSE);
   } else if (!Shared(info->isAdopted) && Shared(info->hostThreadId) != 0) {
      pthread_join(info->pthread, NULL);
   }
   if (vthreadThreadHook != NULL) {
      vthreadThreadHook(id, FALSE);
   }
   if (self) {
      if (!info->isAdopted) {
         pthread_detach(pthread_self());
      }
      pthread_setspecific(vthreadKey, NULL);
   }
   info->pthread = pthread_t();
   SetShared(info->hostThreadId, 0);

   memset(info->name, 0, sizeof info->name);
   SetShared(info->isAdopted, FALSE);
   memset(info->priorityCounters, 0, sizeof info->priorityCounters);
   info->priority = 0;
   SetShared(info->parentID, VTHREAD_INVALID_ID);
   if (info->isDynamic) {
      VThreadReleaseID(id);
   }
}

extern "C" void
VThread_JoinThread(VThreadID id)
{
   pthread_join(vthreadInfo[id].pthread, NULL);
}

extern "C" void
VThread_ReapThreads(void)
{
   VThreadID self = VThread_CurID();
   VThreadID parent = Shared(vthreadInfo[self].parentID);

   for (VThreadID id = 0; id < VTHREAD_MAX_THREADS; id++) {
      VThreadInfo *info = &vthreadInfo[id];

      if (id == self || __atomic_load_n(&info->state, __ATOMIC_ACQUIRE) != 1) {
         continue;
      }
      if (Shared(info->isWatched) && (id == parent || Shared(info->parentID) == self) &&
          !VThreadIsAlive(info)) {
         VThreadExitInt(FALSE, id);
      }
      if (vthreadInfo[self].isMain && Shared(info->isAdopted) && !VThreadIsAlive(info)) {
         Warning("XXX destroying unknown thread %d %s\n", id, info->name);
         VThread_DestroyThread(id);
      }
   }
}

extern "C" void
VThread_WatchThreads(void)
{
   VThread_ReapThreads();
}

extern "C" void
VThread_SetIsWatched(VThreadID id, Bool isWatched)
{
   SetShared(vthreadInfo[id].isWatched, isWatched);
}

extern "C" void
VThread_SetParent(VThreadID id, VThreadID parentID)
{
   SetShared(vthreadInfo[id].parentID, parentID);
}

extern "C" void
VThread_SetInSignalHandler(VThreadID id, Bool inHandler)
{
   SetShared(vthreadInfo[id].inSignalHandler, inHandler);
}

extern "C" int32
VThread_GetHostThreadId(VThreadID id)
{
   return Shared(vthreadInfo[id].hostThreadId);
}

extern "C" void
VThread_SetExitHook(VThreadExitHook hook)
{
   VThreadInfo *info = &vthreadInfo[VThread_CurID()];

   if (hook != NULL && info->exitHook != NULL) {
      NOT_IMPLEMENTED();
   }
   info->exitHook = hook;
}

extern "C" void
VThread_SetThreadHook(VThreadThreadHook hook)
{
   if (hook != NULL && vthreadThreadHook != NULL) {
      NOT_IMPLEMENTED();
   }
   vthreadThreadHook = hook;
}

extern "C" void
VThread_SetNumVCPUs(uint32 numVCPUs)
{
   if (VThread_CurID() != 0) {
      NOT_IMPLEMENTED();
   }
   for (uint32 id = VTHREAD_FIRST_VCPU_ID; id < vthreadMaxVCPUID; id++) {
      VThreadReleaseID((VThreadID)id);
   }
   for (uint32 id = VTHREAD_FIRST_VCPU_ID; id < numVCPUs + VTHREAD_FIRST_VCPU_ID; id++) {
      VThreadReserveID((VThreadID)id);
   }
   vthreadMaxVCPUID = numVCPUs + VTHREAD_FIRST_VCPU_ID;
}

extern "C" void
VThread_SetPriorityLimits(int32 minimum, int32 maximum)
{
   vthreadMinPriority = minimum;
   vthreadMaxPriority = maximum;
   vthreadLimitsSet = true;
}

extern "C" int32
VThread_PriorityLevel(int32 counter1, int32 counter2, int32 counter3)
{
   if (counter1 <= 0) {
      return 0;
   }
   if (counter3 > 0) {
      return -19;
   }
   if (counter2 > 0) {
      return -15;
   }
   return -10;
}

extern "C" Bool
VThread_AdjustPriority(VThreadID id, int32 delta1, int32 delta2, int32 delta3)
{
   VThreadInfo *info = &vthreadInfo[id];

   info->priorityCounters[0] += delta1;
   info->priorityCounters[1] += delta2;
   info->priorityCounters[2] += delta3;
   return VThreadApplyPriority(id, VThread_PriorityLevel(info->priorityCounters[0],
                                                         info->priorityCounters[1],
                                                         info->priorityCounters[2]));
}
