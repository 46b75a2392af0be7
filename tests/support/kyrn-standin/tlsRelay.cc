// The VM's tree over TLS: a client that reached the process over TCP (through a login to
// the daemon) runs TLS with it, as with a VM process. The process takes the server side
// of the handshake and relays the session to a plain socket pair on a thread of its own,
// so that the tree's code reads and writes a plain descriptor as for a local client.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cnxInt.h"
#include "sslSocket.h"
#include "standin.h"

namespace standin {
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

// Both directions until either side ends; a wanted read or write waits for the next pass.
void
Relay(SSLSock ssl, int plain)
{
   int sfd = SSL_GetFd(ssl);
   fcntl(sfd, F_SETFL, fcntl(sfd, F_GETFL) | O_NONBLOCK);
   std::string out;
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

} // namespace

int
TlsAcceptRelayed(int fd)
{
   int flags = fcntl(fd, F_GETFL);
   fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
   SSLSock sock = SSL_NewSocket(fd, TRUE);
   if (sock == NULL) {
      close(fd);
      return -1;
   }
   // The server key is root's: read it with the set-uid identity, then drop it again.
   CnxBecomeRoot();
   Bool ok = SSL_SocketAccept(sock) && SSL_CompleteAccept(sock);
   CnxBecomeUser();
   int pair[2];
   if (!ok || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      SSL_CloseSocket(sock);
      return -1;
   }
   std::thread(Relay, sock, pair[1]).detach();
   return pair[0];
}

} // namespace standin
