// The session side is non-blocking: a read that wants more of a record and a write the
// peer is not ready for are taken up again on the next pass, so that neither direction
// waits for the other.
#include "sslRelay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace {

bool
WriteAll(int fd, const char *p, size_t n)
{
   while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w <= 0) {
         return false;
      }
      p += w;
      n -= (size_t)w;
   }
   return true;
}

} // namespace

extern "C" void
SSL_RelayToPlain(SSLSock ssl, int plain)
{
   int sfd = SSL_GetFd(ssl);
   fcntl(sfd, F_SETFL, fcntl(sfd, F_GETFL) | O_NONBLOCK);
   std::string out;   // read from the plain side, not yet taken by the session
   char buf[16384];
   for (bool open = true; open;) {
      struct pollfd p[2] = { { sfd, POLLIN, 0 }, { plain, (short)(out.empty() ? POLLIN : 0), 0 } };
      if (!out.empty() && SSL_WantWrite(ssl)) {
         p[0].events |= POLLOUT;
      }
      if (SSL_SocketPending(ssl) > 0) {
         p[0].revents = POLLIN;
      } else if (poll(p, 2, 1000) < 0 && errno != EINTR) {
         break;
      }
      if (p[0].revents != 0) {
         for (;;) {
            // Only a wanted read or write leaves EAGAIN; an end of the stream or an
            // error leaves the zero (the session's want state would say "reading" still).
            errno = 0;
            ssize_t n = SSL_SocketRead(ssl, buf, sizeof buf);
            if (n > 0) {
               open = WriteAll(plain, buf, (size_t)n);
               if (!open) {
                  break;
               }
               continue;
            }
            open = n < 0 && errno == EAGAIN;
            break;
         }
      }
      if (open && out.empty() && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
         ssize_t n = read(plain, buf, sizeof buf);
         if (n > 0) {
            out.assign(buf, (size_t)n);
         } else if (n == 0 || errno != EINTR) {
            open = false;
         }
      }
      while (open && !out.empty()) {
         // A write wanted again goes with the same bytes, as the session requires.
         errno = 0;
         ssize_t n = SSL_SocketWrite(ssl, out.data(), out.size());
         if (n > 0) {
            out.erase(0, (size_t)n);
         } else {
            open = n < 0 && errno == EAGAIN;
            break;
         }
      }
   }
   SSL_CloseSocket(ssl);
   close(plain);
}
