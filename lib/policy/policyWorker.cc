/*
 * Asynchronous policy operations: each runs on a worker thread of its own with its own
 * clone of the caller's state, and its result is handed back on the poll loop's thread.
 * A finished worker pushes its operation on the completed list and writes one byte to a
 * non-blocking pipe (at most one byte is outstanding); the poll callback on the pipe's
 * read end delivers every completed operation it finds.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log.h"
#include "pollInterface.h"
#include "policyServerInt.h"
#include "safeAlloc.h"
#include "syncMutex.h"
#include "vm_assert.h"
#include "vthread.h"

namespace {

const size_t kWorkerStackSize = 524288;
const uint32 kPollClassSet = POLL_CS_MAIN_AND_1;
const int kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_WRAPPED | POLL_FLAG_READ;

struct AsyncModule {
   Bool initialised;
   volatile Bool shuttingDown;
   PolicyAsyncOp *running;
   SyncRecMutex runningLock;
   PolicyAsyncOp *completed;
   SyncRecMutex completedLock;
   int pending;                     /* atomic */
   PolicyWakePipe wake;
};

AsyncModule gAsync;

/*
 * The signal that interrupts a worker's blocking call before it is joined. Its handler
 * does nothing: the default action of SIGTERM would end the whole process.
 */
int
KillSignal(void)
{
   return SIGRTMIN + 7;
}

void
KillHandler(int)
{
}

pthread_once_t gKillHandlerOnce = PTHREAD_ONCE_INIT;

void
InstallKillHandler(void)
{
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = KillHandler;
   sigemptyset(&sa.sa_mask);
   sa.sa_flags = 0;   /* no restart: a blocking call returns EINTR */
   sigaction(KillSignal(), &sa, NULL);
}

void *PolicyThreadMain(void *data);

void
PolicyAsyncOpsComplete(PolicyAsyncOp *op)
{
   if (gAsync.shuttingDown) {
      return;   /* the exit reaps it from the running list */
   }
   SyncRecMutex_Lock(&gAsync.runningLock);
   SyncRecMutex_Lock(&gAsync.completedLock);
   for (PolicyAsyncOp **link = &gAsync.running; *link != NULL; link = &(*link)->next) {
      if (*link == op) {
         *link = op->next;
         break;
      }
   }
   __atomic_add_fetch(&gAsync.pending, 1, __ATOMIC_SEQ_CST);
   op->next = gAsync.completed;
   gAsync.completed = op;
   SyncRecMutex_Unlock(&gAsync.completedLock);
   SyncRecMutex_Unlock(&gAsync.runningLock);
   PolicyWakePipe_Signal(&gAsync.wake);
}

PolicyError
PolicyAsyncOpRun(PolicyThread *thread)
{
   PolicyAsyncOp *op = thread->op;
   VThreadID id = VThread_InitThread(VTHREAD_INVALID_ID, "policy");
   PolicyError err = 0;

   switch (op->kind) {
   case POLICY_ASYNC_START_SESSION:
      err = PolicyServerStartSession(op->state, NULL);
      break;
   case POLICY_ASYNC_REFRESH:
      err = op->state->useServer ? PolicyServerRefreshPolicies(op->state) : 0;
      break;
   case POLICY_ASYNC_GUEST_INFO:
      err = PolicyImcPostGuestInfoToServer(op->state, op->guestInfo);
      break;
   default:
      NOT_REACHED();
   }
   /* The registry has few dynamic ids; a finished worker gives its id back. */
   if (id != VTHREAD_INVALID_ID) {
      VThread_DestroyThread(id);
   }
   return err;
}

void *
PolicyThreadMain(void *data)
{
   PolicyThread *thread = (PolicyThread *)data;
   PolicyAsyncOp *op = thread->op;

   if (thread->start == NULL || op == NULL) {
      return NULL;
   }
   if (__atomic_load_n(&thread->cancel, __ATOMIC_SEQ_CST)) {
      return NULL;
   }
   op->result = thread->start(thread);
   if (!__atomic_load_n(&thread->cancel, __ATOMIC_SEQ_CST)) {
      PolicyAsyncOpsComplete(op);
   }
   return NULL;
}

void
DeliverCallback(void *clientData)
{
   PolicyAsyncOpsDeliver(clientData);
}

} // namespace

/* ---- Wake pipe ------------------------------------------------------------------------- */

extern "C" Bool
PolicyWakePipe_Init(PolicyWakePipe *p)
{
   p->valid = FALSE;
   p->signalled = 0;
   p->readFd = -1;
   p->writeFd = -1;
   int fds[2];
   if (pipe(fds) != 0) {
      return FALSE;
   }
   p->readFd = fds[0];
   p->writeFd = fds[1];
   for (int fd : fds) {
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ||
          fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
         PolicyWakePipe_Close(p);
         return FALSE;
      }
   }
   p->valid = TRUE;
   return TRUE;
}

extern "C" void
PolicyWakePipe_Close(PolicyWakePipe *p)
{
   if (p->readFd >= 0) {
      close(p->readFd);
      p->readFd = -1;
   }
   if (p->writeFd >= 0) {
      close(p->writeFd);
      p->writeFd = -1;
   }
   p->valid = FALSE;
}

extern "C" void
PolicyWakePipe_Signal(PolicyWakePipe *p)
{
   if (__atomic_exchange_n(&p->signalled, 1, __ATOMIC_SEQ_CST) == 0) {
      ssize_t n;
      do {
         n = write(p->writeFd, "C", 1);
      } while (n < 0 && errno == EINTR);
   }
}

extern "C" Bool
PolicyWakePipe_Clear(PolicyWakePipe *p)
{
   char c;
   ssize_t n = read(p->readFd, &c, 1);
   (void)n;
   return __atomic_exchange_n(&p->signalled, 0, __ATOMIC_SEQ_CST) == 1;
}

extern "C" void
PolicyWakePipe_Wait(PolicyWakePipe *p)
{
   while (!PolicyWakePipe_Clear(p)) {
      struct pollfd pfd = {p->readFd, POLLIN, 0};
      poll(&pfd, 1, -1);
   }
}

extern "C" int
PolicyWakePipe_GetReadFd(const PolicyWakePipe *p)
{
   return p->readFd;
}

/* ---- Threads --------------------------------------------------------------------------- */

extern "C" PolicyThread *
PolicyThread_Create(PolicyError (*start)(PolicyThread *), PolicyAsyncOp *op)
{
   PolicyThread *thread = (PolicyThread *)Util_SafeCalloc(1, sizeof *thread);
   thread->start = start;
   thread->op = op;
   pthread_attr_t attr;
   if (pthread_attr_init(&attr) != 0) {
      free(thread);
      return NULL;
   }
   bool ok = pthread_attr_setstacksize(&attr, kWorkerStackSize) == 0 &&
             pthread_create(&thread->handle, &attr, PolicyThreadMain, thread) == 0;
   pthread_attr_destroy(&attr);
   if (!ok) {
      free(thread);
      return NULL;
   }
   return thread;
}

extern "C" void
PolicyThread_Join(PolicyThread *thread)
{
   if (thread == NULL) {
      return;
   }
   __atomic_store_n(&thread->cancel, 1, __ATOMIC_SEQ_CST);
   pthread_join(thread->handle, NULL);
   free(thread);
}

/*
 * Cancels a worker: it is interrupted by the module's own signal (no change of user ids,
 * nothing that could end the process) and joined; it completes nothing afterwards.
 */
extern "C" void
PolicyThread_Kill(PolicyThread *thread)
{
   if (thread == NULL) {
      return;
   }
   pthread_once(&gKillHandlerOnce, InstallKillHandler);
   __atomic_store_n(&thread->cancel, 1, __ATOMIC_SEQ_CST);
   int err = pthread_kill(thread->handle, KillSignal());
   if (err != 0) {
      Log("Policy: cannot kill thread: %s\n", strerror(err));
      free(thread);
      return;
   }
   pthread_join(thread->handle, NULL);
   free(thread);
}

extern "C" Bool
PolicyThread_IsCurrent(const PolicyThread *thread)
{
   return thread != NULL && pthread_equal(thread->handle, pthread_self());
}

/* ---- Operations ------------------------------------------------------------------------ */

extern "C" PolicyError
PolicyAsyncOpCreate(PolicyAsyncCompletion completion, PolicyAsyncOpKind kind, void *userData,
                    PolicyState *source, PolicyAsyncOp **out)
{
   if (gAsync.shuttingDown) {
      return POLICY_ERROR_TIMEOUT;
   }
   PolicyAsyncOp *op = (PolicyAsyncOp *)Util_SafeCalloc(1, sizeof *op);
   PolicyError err = PolicyCloneState(source, &op->state);
   if (err != 0) {
      free(op);
      return err;
   }
   op->result = 0;
   op->kind = kind;
   op->completion = completion;
   op->userData = userData;
   *out = op;
   return 0;
}

extern "C" PolicyError
PolicyAsyncOpStart(PolicyAsyncOp *op)
{
   if (gAsync.shuttingDown) {
      return POLICY_ERROR_TIMEOUT;
   }
   /*
    * The operation is on the running list before its worker can finish (completion takes
    * this lock), so the exit finds every started operation.
    */
   SyncRecMutex_Lock(&gAsync.runningLock);
   PolicyThread *thread = PolicyThread_Create(PolicyAsyncOpRun, op);
   if (thread != NULL) {
      op->thread = thread;
      op->next = gAsync.running;
      gAsync.running = op;
   }
   SyncRecMutex_Unlock(&gAsync.runningLock);
   return thread == NULL ? POLICY_ERROR_CREATE : 0;
}

extern "C" void
PolicyAsyncOpFree(PolicyAsyncOp *op)
{
   if (op == NULL) {
      return;
   }
   Policy_FreeGuestInfo(op->guestInfo);
   Policy_DestroyState(op->state);
   free(op);
}

extern "C" PolicyWakePipe *
PolicyAsyncOpsWakePipe(void)
{
   return &gAsync.wake;
}

extern "C" int
PolicyAsyncOpsPendingCount(void)
{
   return __atomic_load_n(&gAsync.pending, __ATOMIC_SEQ_CST);
}

extern "C" void
PolicyAsyncOpsDeliver(void *)
{
   PolicyWakePipe_Clear(&gAsync.wake);
   for (;;) {
      SyncRecMutex_Lock(&gAsync.completedLock);
      PolicyAsyncOp *op = gAsync.completed;
      if (op != NULL) {
         gAsync.completed = op->next;
         op->next = NULL;
      }
      SyncRecMutex_Unlock(&gAsync.completedLock);
      if (op == NULL) {
         return;
      }
      if (op->thread != NULL) {
         PolicyThread_Join(op->thread);
         op->thread = NULL;
      }
      if (op->completion != NULL) {
         op->completion(op->userData, op->result);
      }
      __atomic_sub_fetch(&gAsync.pending, 1, __ATOMIC_SEQ_CST);
      PolicyAsyncOpFree(op);
   }
}

/* Waits until every counted completion has been delivered. */
static void
DrainPending(void)
{
   while (__atomic_load_n(&gAsync.pending, __ATOMIC_SEQ_CST) != 0) {
      VThreadID self = VThread_CurID();
      if (self == 0 || self == 2) {
         PolicyAsyncOpsDeliver(NULL);
      } else {
         PolicyWakePipe_Signal(&gAsync.wake);
         sched_yield();
      }
   }
}

extern "C" PolicyError
Policy_AsyncOpsInit(void)
{
   if (gAsync.initialised) {
      return 0;
   }
   __atomic_store_n(&gAsync.pending, 0, __ATOMIC_SEQ_CST);
   gAsync.initialised = TRUE;
   bool completedOk = SyncRecMutex_Init(&gAsync.completedLock, NULL);
   bool runningOk = completedOk && SyncRecMutex_Init(&gAsync.runningLock, NULL);
   bool pipeOk = runningOk && PolicyWakePipe_Init(&gAsync.wake);
   PolicyError err = 0;
   if (!pipeOk) {
      err = POLICY_ERROR_CREATE;
   } else if (Poll_Callback(kPollClassSet, kPollFlags, DeliverCallback, NULL, POLL_DEVICE,
                            PolicyWakePipe_GetReadFd(&gAsync.wake), NULL) != POLL_OK) {
      err = POLICY_ERROR_POLL;
   }
   if (err != 0) {
      gAsync.initialised = FALSE;
      Poll_CallbackRemove(kPollClassSet, kPollFlags, DeliverCallback, NULL, POLL_DEVICE);
      if (runningOk) {
         SyncRecMutex_Destroy(&gAsync.runningLock);
      }
      if (completedOk) {
         SyncRecMutex_Destroy(&gAsync.completedLock);
      }
      if (pipeOk) {
         PolicyWakePipe_Close(&gAsync.wake);
      }
      return err;
   }
   gAsync.shuttingDown = FALSE;
   return 0;
}

extern "C" void
Policy_AsyncOpsExit(void)
{
   if (!gAsync.initialised) {
      return;
   }
   gAsync.shuttingDown = TRUE;
   for (;;) {
      DrainPending();
      /*
       * Joined outside the lock: a worker that was already completing when the exit
       * began takes it. Such an operation ends on the completed list and the next drain
       * delivers it; any other is freed here undelivered.
       */
      SyncRecMutex_Lock(&gAsync.runningLock);
      PolicyAsyncOp *op = gAsync.running;
      PolicyThread *thread = NULL;
      if (op != NULL) {
         thread = op->thread;
         op->thread = NULL;
      }
      SyncRecMutex_Unlock(&gAsync.runningLock);
      if (op == NULL) {
         break;
      }
      PolicyThread_Join(thread);
      SyncRecMutex_Lock(&gAsync.runningLock);
      bool stillRunning = false;
      for (PolicyAsyncOp **link = &gAsync.running; *link != NULL; link = &(*link)->next) {
         if (*link == op) {
            *link = op->next;
            stillRunning = true;
            break;
         }
      }
      SyncRecMutex_Unlock(&gAsync.runningLock);
      if (stillRunning) {
         PolicyAsyncOpFree(op);
      }
   }
   Poll_CallbackRemove(kPollClassSet, kPollFlags, DeliverCallback, NULL, POLL_DEVICE);
   SyncRecMutex_Destroy(&gAsync.runningLock);
   SyncRecMutex_Destroy(&gAsync.completedLock);
   PolicyWakePipe_Close(&gAsync.wake);
   gAsync.initialised = FALSE;
}
