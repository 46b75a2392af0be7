/*
 * Incoming TCP forwards: a host port listened on for a fixed guest address and port. Each
 * accepted connection becomes a TCP NAT connection toward the guest.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "natd.h"

struct NatTcpForward {
   NatPollEntry entry;
   NatTcpForward *next, *prev;
   uint32_t guest;
   uint16_t guestPort;
   uint32_t peer;
   uint16_t peerPort;
   int remaining;
   NatTcpForward **link;   /* cleared when the listener goes away */
   NatTimer retry;         /* re-arms the listener after accept ran out of descriptors */
};

namespace {

NatTcpForward head = { {}, &head, &head, 0, 0, 0, 0, 0, nullptr, {} };
unsigned count;

void
Destroy(NatPollEntry *e)
{
   NatTcpForward *f = reinterpret_cast<NatTcpForward *>(e);
   NatTimer_Remove(&f->retry);
   if (f->link != nullptr) {
      *f->link = nullptr;
   }
   f->prev->next = f->next;
   f->next->prev = f->prev;
   count--;
   if (e->fd >= 0) {
      close(e->fd);
   }
   free(f);
}

void
Accept(NatPollEntry *e, struct pollfd *)
{
   NatTcpForward *f = reinterpret_cast<NatTcpForward *>(e);
   struct sockaddr_in from;
   socklen_t fl = sizeof from;
   int fd = accept4(e->fd, (struct sockaddr *)&from, &fl, SOCK_CLOEXEC | SOCK_NONBLOCK);
   if (fd < 0) {
      NatPoll_BackOffListener(e, &f->retry, errno);
      return;
   }
   if ((f->peer != 0 && f->peer != from.sin_addr.s_addr) ||
       (f->peerPort != 0 && f->peerPort != from.sin_port)) {
      close(fd);
      return;
   }
   if (TcpNat_AcceptForward(fd, f->guest, f->guestPort, from.sin_addr.s_addr,
                            from.sin_port) == nullptr) {
      close(fd);
      return;
   }
   if (f->remaining > 0 && --f->remaining == 0) {
      NatTcpForward_Delete(f);
   }
}

void
ListenAgain(NatTimer *, void *data)
{
   NatPoll_ListenAgain(static_cast<NatPollEntry *>(data));
}

} // namespace

NatTcpForward *
NatTcpForward_Create(uint32_t guest, uint16_t guestPort, uint32_t peer, uint16_t peerPort,
                     int remaining, uint16_t hostPort)
{
   NatTcpForward *f = static_cast<NatTcpForward *>(calloc(1, sizeof *f));
   if (f == nullptr) {
      return nullptr;
   }
   NatPoll_InitEntry(&f->entry, Accept, Destroy);
   NatTimer_Init(&f->retry, ListenAgain, &f->entry);
   f->entry.owner = f;
   f->guest = guest;
   f->guestPort = guestPort;
   f->peer = peer;
   f->peerPort = peerPort;
   f->remaining = remaining;
   f->next = &head;
   f->prev = head.prev;
   head.prev->next = f;
   head.prev = f;
   count++;
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   f->entry.fd = fd;
   int one = 1, buf = 64240;
   struct sockaddr_in sin;
   memset(&sin, 0, sizeof sin);
   sin.sin_family = AF_INET;
   sin.sin_addr.s_addr = natG.extIP;
   sin.sin_port = hostPort;
   if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
       setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) < 0 ||
       setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) < 0 ||
       bind(fd, (struct sockaddr *)&sin, sizeof sin) < 0 || listen(fd, 20) < 0 ||
       NatPoll_Add(&f->entry) < 0) {
      Destroy(&f->entry);
      return nullptr;
   }
   NatPoll_SetEvents(&f->entry, POLLIN);
   return f;
}

uint16_t
NatTcpForward_Port(const NatTcpForward *f)
{
   struct sockaddr_in sin;
   socklen_t sl = sizeof sin;
   if (getsockname(f->entry.fd, (struct sockaddr *)&sin, &sl) < 0) {
      return 0;
   }
   return sin.sin_port;
}

void
NatTcpForward_SetLink(NatTcpForward *f, NatTcpForward **link)
{
   f->link = link;
}

void
NatTcpForward_Delete(NatTcpForward *f)
{
   if (f->link != nullptr) {
      *f->link = nullptr;
      f->link = nullptr;
   }
   NatPoll_Delete(&f->entry);
}

void
NatTcpForward_DumpTable(std::string *out)
{
   char line[1024];
   out->append("260-TCP accept NAT table\r\n");
   for (NatTcpForward *f = head.prev; f != &head; f = f->prev) {
      int n = snprintf(line, sizeof line, "261-fd %u, from ", (unsigned)f->entry.fd);
      const uint8_t *p = reinterpret_cast<const uint8_t *>(&f->peer);
      n += f->peer != 0 ? snprintf(line + n, sizeof line - n, "%u.%u.%u.%u", p[0], p[1], p[2],
                                   p[3])
                        : snprintf(line + n, sizeof line - n, "*");
      n += f->peerPort != 0 ? snprintf(line + n, sizeof line - n, ":%u", ntohs(f->peerPort))
                            : snprintf(line + n, sizeof line - n, ":*");
      struct sockaddr_in sin;
      socklen_t sl = sizeof sin;
      n += getsockname(f->entry.fd, (struct sockaddr *)&sin, &sl) == 0
              ? snprintf(line + n, sizeof line - n, " via port %u", ntohs(sin.sin_port))
              : snprintf(line + n, sizeof line - n, " via <unknown>");
      const uint8_t *g = reinterpret_cast<const uint8_t *>(&f->guest);
      n += snprintf(line + n, sizeof line - n, " to %u.%u.%u.%u:%u", g[0], g[1], g[2], g[3],
                    ntohs(f->guestPort));
      n += f->remaining < 1 ? snprintf(line + n, sizeof line - n, " (persistent)")
                            : snprintf(line + n, sizeof line - n, " (%u conns left)",
                                       (unsigned)f->remaining);
      snprintf(line + n, sizeof line - n, "\r\n");
      out->append(line);
   }
   snprintf(line, sizeof line, "269-%u entries\r\n", count);
   out->append(line);
}
