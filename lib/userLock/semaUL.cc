/*
 * Pipe semaphores. The count holds the pending posts; the pipe holds a wake-up byte for
 * every transition of the count from 0 to 1 and for every wake-up handed on to the next
 * waiter, so a sleeper in poll(2) never misses a post.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "mutexUL.h"
#include "vm_assert.h"
#include "vthread.h"

namespace {

void
WakeByte(SemaUL *s)
{
   char c = 0;
   ssize_t n;
   do {
      n = write(s->writeFd, &c, 1);
   } while (n < 0 && errno == EINTR);
   // A full pipe already holds enough wake-ups.
   if (n != 1 && !(n < 0 && errno == EAGAIN)) {
      NOT_IMPLEMENTED();
   }
}

} // namespace

extern "C" void
SemaUL_Init(SemaUL *s)
{
   s->readFd = -1;
   s->writeFd = -1;
   s->count = 0;
}

extern "C" void
SemaUL_Create(SemaUL *s)
{
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      NOT_IMPLEMENTED();
   }
   for (int fd : fds) {
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
         NOT_IMPLEMENTED();
      }
   }
   s->readFd = fds[0];
   s->writeFd = fds[1];
   __atomic_store_n(&s->count, 0, __ATOMIC_RELEASE);
}

extern "C" void
SemaUL_Destroy(SemaUL *s)
{
   if (s->readFd >= 0) {
      close(s->readFd);
   }
   if (s->writeFd >= 0) {
      close(s->writeFd);
   }
   SemaUL_Init(s);
}

extern "C" void
SemaUL_Post(SemaUL *s)
{
   if (__atomic_fetch_add(&s->count, 1, __ATOMIC_ACQ_REL) == 0) {
      WakeByte(s);
   }
}

extern "C" Bool
SemaUL_TryWait(SemaUL *s)
{
   int32 c = __atomic_load_n(&s->count, __ATOMIC_ACQUIRE);
   while (c != 0) {
      if (__atomic_compare_exchange_n(&s->count, &c, c - 1, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
         if (c > 1) {
            WakeByte(s);   // more posts are pending: let the next waiter see one
         }
         return TRUE;
      }
   }
   return FALSE;
}

extern "C" Bool
SemaUL_TryWaitDrain(SemaUL *s)
{
   char buf[64];
   ssize_t n;
   do {
      n = read(s->readFd, buf, sizeof buf);
   } while (n < 0 && errno == EINTR);
   return SemaUL_TryWait(s);
}

extern "C" void
SemaUL_Wait(SemaUL *s)
{
   for (;;) {
      struct pollfd p = { s->readFd, POLLIN, 0 };
      int r = poll(&p, 1, 100);
      if (r < 0) {
         if (errno != EINTR) {
            Panic("Semaphore %d wait poll failed: %s\n", s->readFd, strerror(errno));
         }
         continue;
      }
      if (r == 0) {
         VThread_ReapThreads();
         continue;
      }
      char buf[64];
      ssize_t n = read(s->readFd, buf, sizeof buf);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
         Panic("Semaphore %d wait read failed: %s\n", s->readFd, strerror(errno));
      }
      if (SemaUL_TryWait(s)) {
         return;
      }
      VThread_ReapThreads();
   }
}
