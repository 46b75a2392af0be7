/*
 * Overlapped streams on this platform: nothing is started in the background; a start
 * tries the transfer once, and a transfer that would block is remembered for the
 * caller to retry when the descriptor is ready.
 */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "ovl.h"
#include "sslSocket.h"

// Each transfer runs on the calling thread: a start tries once and, when the handle would block,
// leaves the buffer and length in the stream's slot for that direction. A completion replays that
// slot and frees it on any result but pending, so a stream can hold one waiting read and one
// waiting write at the same time. Creating, starting and completing are refused while the init
// count is zero, whereas fetching the poll descriptor and closing do not look at the count.
struct OvlStream {
   intptr_t handle;
   int kind;
   struct {
      Bool pending;
      void *buf;
      size_t len;
      int event;
   } dir[2];
};

namespace {

int gOvlInitCount;

OvlStatus
Transfer(OvlStream *s, int direction, void *buf, size_t len, size_t *done)
{
   ssize_t n;
   do {
      if (s->kind == OVL_HANDLE_SSL) {
         SSLSock ssl = reinterpret_cast<SSLSock>(s->handle);
         n = direction == OVL_READ ? SSL_SocketRead(ssl, buf, len)
                                   : SSL_SocketWrite(ssl, buf, len);
      } else {
         int fd = (int)s->handle;
         n = direction == OVL_READ ? read(fd, buf, len) : write(fd, buf, len);
      }
   } while (n < 0 && errno == EINTR);
   *done = 0;
   // A short transfer is a success too: if 100 bytes are asked for and 30 move, *done is 30 and
   // the caller starts again for the other 70.
   if (n > 0) {
      *done = (size_t)n;
      return OVL_STATUS_SUCCESS;
   }
   if (n == 0) {
      return direction == OVL_READ ? OVL_STATUS_EOF : OVL_STATUS_SUCCESS;
   }
   if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // On a retry from OvlStream_Complete the slot is already filled, with the very values passed
      // in, so it is left as it is.
      if (!s->dir[direction].pending) {
         s->dir[direction].pending = TRUE;
         s->dir[direction].buf = buf;
         s->dir[direction].len = len;
      }
      return OVL_STATUS_PENDING;
   }
   return OVL_STATUS_IOERR;
}

} // namespace

extern "C" Bool
Ovl_Init(void)
{
   // Nothing to set up on this platform.
   gOvlInitCount++;
   return TRUE;
}

extern "C" void
Ovl_Exit(void)
{
   if (gOvlInitCount > 0) {
      gOvlInitCount--;
   }
}

extern "C" OvlStatus
OvlStream_Create(intptr_t handle, int kind, OvlStream **out)
{
   if (gOvlInitCount == 0) {
      return OVL_STATUS_NOTINIT;
   }
   if (kind < 0 || kind > OVL_HANDLE_SSL) {
      return OVL_STATUS_INVALID;
   }
   // The zeroed memory matters: it makes both directions start out as not pending.
   OvlStream *s = static_cast<OvlStream *>(calloc(1, sizeof *s));
   if (s == nullptr) {
      return OVL_STATUS_NOMEM;
   }
   s->handle = handle;
   s->kind = kind;
   int fd = kind == OVL_HANDLE_SSL ? SSL_GetFd(reinterpret_cast<SSLSock>(handle)) : (int)handle;
   // One descriptor serves both directions, so the caller must choose by direction whether to poll
   // it for reading or for writing.
   s->dir[OVL_READ].event = fd;
   s->dir[OVL_WRITE].event = fd;
   *out = s;
   return OVL_STATUS_SUCCESS;
}

extern "C" OvlStatus
OvlStream_Start(OvlStream *s, int direction, void *buf, size_t len, size_t *done)
{
   if (gOvlInitCount == 0) {
      return OVL_STATUS_NOTINIT;
   }
   if (direction != OVL_READ && direction != OVL_WRITE) {
      return OVL_STATUS_INVALID;
   }
   if (s->dir[direction].pending) {
      return OVL_STATUS_BUSY;
   }
   return Transfer(s, direction, buf, len, done);
}

extern "C" OvlStatus
OvlStream_Complete(OvlStream *s, int direction, size_t *done)
{
   if (gOvlInitCount == 0) {
      return OVL_STATUS_NOTINIT;
   }
   if (direction != OVL_READ && direction != OVL_WRITE) {
      return OVL_STATUS_INVALID;
   }
   if (!s->dir[direction].pending) {
      return OVL_STATUS_NOTPENDING;
   }
   OvlStatus st = Transfer(s, direction, s->dir[direction].buf, s->dir[direction].len, done);
   // End of file and errors free the slot as well, so a further completion then gets
   // OVL_STATUS_NOTPENDING.
   if (st != OVL_STATUS_PENDING) {
      s->dir[direction].pending = FALSE;
   }
   return st;
}

extern "C" OvlStatus
OvlStream_GetEvent(OvlStream *s, int direction, int *fd)
{
   if (direction != OVL_READ && direction != OVL_WRITE) {
      *fd = -1;
      return OVL_STATUS_INVALID;
   }
   *fd = s->dir[direction].event;
   return OVL_STATUS_SUCCESS;
}

extern "C" void
OvlStream_Close(OvlStream *s)
{
   if (s == nullptr) {
      return;
   }
   if (s->kind == OVL_HANDLE_SSL) {
      SSL_CloseSocket(reinterpret_cast<SSLSock>(s->handle));
   } else {
      close((int)s->handle);
   }
   free(s);
}
