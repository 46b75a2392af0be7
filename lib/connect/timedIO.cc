/*
 * Timed descriptor I/O over poll(): one descriptor at a time, so any descriptor number
 * works, with absolute deadlines in milliseconds of the monotonic clock.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "timedIO.h"

/*
 * The kernel's monotonic clock itself: read without a system call or a lock, where the
 * process-wide timer takes a lock every thread shares, and a protocol step reads the
 * clock several times.
 */
extern "C" int64
TimedIO_NowMs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

extern "C" int
TimedIO_LeftMs(int64 deadline)
{
   int64 left = deadline - TimedIO_NowMs();
   if (left < 0) {
      return 0;
   }
   return left > INT_MAX ? INT_MAX : (int)left;
}

extern "C" int
TimedIO_Select(int count, fd_set *readSet, fd_set *writeSet, fd_set *errorSet,
               struct timeval *timeout)
{
   if (count < 0 || count > FD_SETSIZE) {
      errno = EINVAL;
      return -1;
   }
   int rc = select(count, readSet, writeSet, errorSet, timeout);
   if (rc < 0 && errno == EINTR && timeout != NULL && timeout->tv_sec == 0 &&
       timeout->tv_usec == 0) {
      return 0;
   }
   return rc;
}

extern "C" Bool
TimedIO_SetNonBlocking(int fd)
{
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0) {
      return FALSE;
   }
   return (flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

extern "C" Bool
TimedIO_Wait(int fd, int milliseconds, Bool forWrite)
{
   int64 now = TimedIO_NowMs();
   int64 deadline = now + milliseconds;
   if (deadline < now) {
      return FALSE;
   }
   short want = forWrite ? POLLOUT : POLLIN;
   /* Each round sleeps until the deadline or an event, so the count only bounds spins. */
   for (int timeout = milliseconds;; timeout = TimedIO_LeftMs(deadline)) {
      struct pollfd p = { fd, want, 0 };
      int rc = poll(&p, 1, timeout);
      if (rc == 1) {
         if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
            return FALSE;
         }
         return (p.revents & (want | POLLHUP)) != 0;
      }
      if (rc < 0 && errno != EINTR) {
         return FALSE;
      }
      if (TimedIO_NowMs() >= deadline) {
         return FALSE;
      }
   }
}

extern "C" Bool
TimedIO_WaitReadable(int fd, int milliseconds)
{
   return TimedIO_Wait(fd, milliseconds, FALSE);
}

extern "C" Bool
TimedIO_WaitWritable(int fd, int milliseconds)
{
   return TimedIO_Wait(fd, milliseconds, TRUE);
}

extern "C" Bool
TimedIO_ReadSome(int fd, void *buffer, int length, int *got, int milliseconds)
{
   if (!TimedIO_Wait(fd, milliseconds, FALSE)) {
      return FALSE;
   }
   ssize_t n = read(fd, buffer, length < 0 ? 0 : (size_t)length);
   *got = (int)n;
   return n > 0;
}

/*
 * On a socket a write is tried first without waiting, whatever the descriptor's own mode:
 * there is nearly always room, and a poll() before each write doubles the calls of every
 * protocol step. Only a full socket (EAGAIN) waits; other descriptors wait first as before.
 * (Reads keep waiting first: an answer is rarely there the moment its request has gone.)
 */
extern "C" Bool
TimedIO_WriteSome(int fd, const void *buffer, int length, int *written, int milliseconds)
{
   size_t want = length < 0 ? 0 : (size_t)length;
   ssize_t n;
   /* MSG_NOSIGNAL: a peer that went away is a failed write here, not a SIGPIPE. */
   while ((n = send(fd, buffer, want, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
   }
   if (n > 0) {
      if (written != NULL) {
         *written = (int)n;
      }
      return TRUE;
   }
   if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK)) {
      return FALSE;
   }
   if (!TimedIO_Wait(fd, milliseconds, TRUE)) {
      return FALSE;
   }
   n = write(fd, buffer, want);
   if (n <= 0) {
      return FALSE;
   }
   if (written != NULL) {
      *written = (int)n;
   }
   return TRUE;
}

namespace {

template <typename Buf, typename Step>
Bool
TransferAll(Buf *buffer, int length, int *total, int milliseconds, Step step)
{
   int64 now = TimedIO_NowMs();
   int64 deadline = now + milliseconds;
   int done = 0;
   if (total != NULL) {
      *total = 0;
   }
   if (length <= 0 || deadline < now) {
      return length == 0;
   }
   /* The first step starts at the deadline's reading; a transfer done needs no other. */
   for (int left = milliseconds; done < length; left = TimedIO_LeftMs(deadline)) {
      int moved = 0;
      if (!step(buffer + done, length - done, &moved, left)) {
         break;
      }
      done += moved;
      if (total != NULL) {
         *total = done;
      }
      if (done < length && TimedIO_NowMs() > deadline) {
         break;
      }
   }
   return done == length;
}

} // namespace

extern "C" Bool
TimedIO_ReadAll(int fd, void *buffer, int length, int *total, int milliseconds)
{
   return TransferAll(static_cast<char *>(buffer), length, total, milliseconds,
                      [fd](char *p, int n, int *moved, int ms) {
                         return TimedIO_ReadSome(fd, p, n, moved, ms);
                      });
}

extern "C" Bool
TimedIO_WriteAll(int fd, const void *buffer, int length, int *total, int milliseconds)
{
   return TransferAll(static_cast<const char *>(buffer), length, total, milliseconds,
                      [fd](const char *p, int n, int *moved, int ms) {
                         return TimedIO_WriteSome(fd, p, n, moved, ms);
                      });
}
