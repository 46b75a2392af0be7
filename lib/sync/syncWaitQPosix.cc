/*
 * Wait queues over pipes (anonymous) and named FIFOs.
 *
 * A waiter registers under the current sequence number and gets a descriptor that becomes
 * readable at the next wake-up. Anonymous queues hand out duplicates of the current pipe's
 * read end; a wake-up swaps in a fresh pipe and writes a byte into the old one, so every
 * duplicate turns readable at once. Named queues meet at the FIFO of the sequence number;
 * the waker opens it for writing, removes it and writes one byte. A waiter that sees the
 * sequence move while registering gets an already readable descriptor: no wake-up is lost.
 */
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "syncWaitQ.h"
#include "vm_assert.h"
#include "vm_atomic.h"

#define ZV_WAITQ_SOURCE "lib/sync/syncWaitQPosix"

/* Descriptor exhaustion is fatal; every other errno goes back to the caller. */
static void
SyncWaitQPanicOnFdLimit(int err)
{
   if (err == ENFILE) {
      Panic("SyncWaitQ: The system limit on the total number of open files has been reached.\n");
   }
   if (err == EMFILE) {
      Panic("SyncWaitQ: Too many file descriptors are in use by the process.\n");
   }
}

static inline uint64
SyncWaitQPackPair(int readFD, int writeFD)
{
   return (uint64)(uint32)readFD | ((uint64)(uint32)writeFD << 32);
}

static inline void
SyncWaitQUnpackPair(uint64 pair, int *readFD, int *writeFD)
{
   *readFD = (int)(uint32)pair;
   *writeFD = (int)(uint32)(pair >> 32);
}

static char *
SyncWaitQPath(const SyncWaitQ *that, uint64 seq)
{
   char *path;

   if (asprintf(&path, "%s.%" PRIx64, that->pathName, seq) < 0) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_WAITQ_SOURCE, __LINE__);
   }
   return path;
}

static bool
SyncWaitQMakeNonBlockingPipe(int fds[2])
{
   if (pipe(fds) < 0) {
      SyncWaitQPanicOnFdLimit(errno);
      return false;
   }
   if (fcntl(fds[0], F_SETFL, O_NONBLOCK) < 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) < 0) {
      Warning("SyncWaitQWakeupAnon: fcntl failed, errno = %d\n", errno);
      close(fds[0]);
      close(fds[1]);
      return false;
   }
   return true;
}

extern "C" Bool
SyncWaitQ_Init(SyncWaitQ *that, const char *path)
{
   memset(that, 0, sizeof *that);
   if (path != NULL) {
      that->pathName = strdup(path);
      if (that->pathName == NULL) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_WAITQ_SOURCE,
               __LINE__);
      }
   } else {
      int fds[2];

      if (!SyncWaitQMakeNonBlockingPipe(fds)) {
         return FALSE;
      }
      that->pipe.pair = SyncWaitQPackPair(fds[0], fds[1]);
   }
   that->initialized = TRUE;
   return TRUE;
}

extern "C" void
SyncWaitQ_Destroy(SyncWaitQ *that)
{
   if (!that->initialized) {
      return;
   }
   if (that->pathName != NULL) {
      char *path = SyncWaitQPath(that, Atomic_Read64(&that->seq));

      unlink(path);   /* a missing FIFO is fine */
      free(path);
      free(that->pathName);
      that->pathName = NULL;
   } else {
      int readFD;
      int writeFD;

      SyncWaitQUnpackPair(that->pipe.pair, &readFD, &writeFD);
      close(readFD);
      close(writeFD);
   }
   that->initialized = FALSE;
}

extern "C" int
SyncWaitQ_Add(SyncWaitQ *that)
{
   uint64 seq;
   int fd = -1;
   int fds[2];

   if (!that->initialized) {
      return -1;
   }
   that->waiters = 1;
   seq = Atomic_Read64(&that->seq);

   if (that->pathName != NULL) {
      char *path = SyncWaitQPath(that, seq);

      if (mkfifo(path, 0600) == 0 || errno == EEXIST) {
         fd = open(path, O_RDONLY | O_NONBLOCK);
         if (fd < 0) {
            SyncWaitQPanicOnFdLimit(errno);
         }
      }
      free(path);
   } else {
      int readFD;
      int writeFD;

      SyncWaitQUnpackPair(Atomic_Read64(&that->pipe.pair), &readFD, &writeFD);
      fd = dup(readFD);
      if (fd < 0) {
         SyncWaitQPanicOnFdLimit(errno);
      }
   }

   if (Atomic_Read64(&that->seq) == seq) {
      if (fd >= 0) {
         that->waiters = 1;
      }
      return fd;
   }

   /* A wake-up landed while registering: answer with a descriptor that is ready now. */
   if (fd >= 0) {
      close(fd);
   }
   if (that->pathName != NULL) {
      char *path = SyncWaitQPath(that, seq);

      unlink(path);
      free(path);
   }
   if (pipe(fds) < 0) {
      SyncWaitQPanicOnFdLimit(errno);
      return -1;
   }
   if (fcntl(fds[0], F_SETFL, O_NONBLOCK) < 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) < 0 ||
       write(fds[1], "X", 1) != 1) {
      close(fds[0]);
      close(fds[1]);
      return -1;
   }
   close(fds[1]);
   return fds[0];
}

extern "C" Bool
SyncWaitQ_RemoveWaiter(SyncWaitQ *that, int fd)
{
   if (!that->initialized) {
      return FALSE;
   }
   return close(fd) == 0;
}

/*
 * The reader of a FIFO may close it between our open and our write; that is a wake-up
 * nobody needed (EPIPE), and must not end the process through SIGPIPE.
 */
static ssize_t
SyncWaitQWriteNoSigpipe(int fd)
{
   sigset_t pipeSet;
   sigset_t oldMask;
   sigset_t pending;
   bool wasPending;
   ssize_t ret;
   int err;

   sigemptyset(&pipeSet);
   sigaddset(&pipeSet, SIGPIPE);
   sigpending(&pending);
   wasPending = sigismember(&pending, SIGPIPE);
   pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
   ret = write(fd, "X", 1);
   err = errno;
   if (ret < 0 && err == EPIPE && !wasPending) {
      struct timespec zero = { 0, 0 };
      while (sigtimedwait(&pipeSet, NULL, &zero) < 0 && errno == EINTR) {
      }
   }
   pthread_sigmask(SIG_SETMASK, &oldMask, NULL);
   errno = err;
   return ret;
}

static Bool
SyncWaitQWakeUpNamed(SyncWaitQ *that)
{
   uint64 seq;
   char *path;
   int fd;
   int err;
   ssize_t ret;

   /*
    * The number moves on before the FIFO is looked for: a waiter registering meanwhile
    * then sees the move and takes a ready descriptor. Looking first would let it join a
    * FIFO that this wake-up, finding nobody there yet, removes unread.
    */
   do {
      seq = Atomic_Read64(&that->seq);
   } while (Atomic_ReadIfEqualWrite64(&that->seq, seq, seq + 1) != seq);

   path = SyncWaitQPath(that, seq);
   fd = open(path, O_WRONLY | O_NONBLOCK);
   err = errno;
   unlink(path);
   free(path);
   if (fd < 0) {
      SyncWaitQPanicOnFdLimit(err);
      if (err == ENXIO || err == ENOENT) {
         return TRUE;
      }
      Warning("SyncWaitQWakeUpNamed: open failed, errno = %d\n", err);
      return FALSE;
   }
   ret = SyncWaitQWriteNoSigpipe(fd);
   err = errno;
   close(fd);
   if (ret == 1 || (ret < 0 && err == EPIPE)) {
      return TRUE;
   }
   Warning("SyncWaitQWakeUpNamed: write failed, ret = %d, errno = %d\n", (int)ret, err);
   return FALSE;
}

static Bool
SyncWaitQWakeUpAnon(SyncWaitQ *that)
{
   int fds[2];
   uint64 old;
   uint64 seq;
   int oldRead;
   int oldWrite;
   ssize_t ret;
   int err;

   if (!SyncWaitQMakeNonBlockingPipe(fds)) {
      return FALSE;
   }
   uint64 fresh = SyncWaitQPackPair(fds[0], fds[1]);
   do {
      old = Atomic_Read64(&that->pipe.pair);
   } while (Atomic_ReadIfEqualWrite64(&that->pipe.pair, old, fresh) != old);
   do {
      seq = Atomic_Read64(&that->seq);
   } while (Atomic_ReadIfEqualWrite64(&that->seq, seq, seq + 1) != seq);

   SyncWaitQUnpackPair(old, &oldRead, &oldWrite);
   ret = write(oldWrite, "X", 1);
   err = errno;
   close(oldWrite);
   close(oldRead);
   if (ret != 1) {
      Warning("SyncWaitQWakeupAnon: write failed, ret = %d, errno = %d\n", (int)ret, err);
      return FALSE;
   }
   return TRUE;
}

extern "C" Bool
SyncWaitQ_WakeUp(SyncWaitQ *that)
{
   if (!that->initialized) {
      return FALSE;
   }
   if (that->waiters == 0) {
      return TRUE;
   }
   that->waiters = 0;
   return that->pathName != NULL ? SyncWaitQWakeUpNamed(that) : SyncWaitQWakeUpAnon(that);
}
