// The VM's tree over TLS: a client that reached the process over TCP (through a login to
// the daemon) runs TLS with it, as with a VM process. The process takes the server side
// of the handshake and relays the session to a plain socket pair on a thread of its own,
// so that the tree's code reads and writes a plain descriptor as for a local client.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cnxInt.h"
#include "sslRelay.h"
#include "standin.h"

namespace standin {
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
   std::thread(SSL_RelayToPlain, sock, pair[1]).detach();
   return pair[0];
}

} // namespace standin
