/*
 * PPTP: the control connection to port 1723 is relayed by the TCP NAT; this file watches
 * the server's replies on it and, when a call is set up (Outgoing-Call-Reply), opens a raw
 * GRE socket on the host that carries the call's enhanced-GRE packets between the guest
 * and the server, the guest's address replaced by the host's. Server packets reach the
 * guest only with the guest's call ID.
 */
#include <errno.h>
#include <fcntl.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "natd.h"
#include "natPptp.h"

#define GRE_PROTO 47
#define GRE_RECV_MAX 2048

struct PptpGreRelay {
   NatPollEntry entry;
   PptpGreRelay *next, *prev;
   struct PptpAlgState *owner;   /* the control connection's state; nullptr when gone */
   PptpGreRelay *ownerNext;
   uint32_t guest;
   uint16_t guestCallId;          /* network order, as on the wire */
   uint32_t server;
   uint16_t serverCallId;
   uint32_t hostAddr;
};

struct PptpAlgState {
   const TcpNatOps *saved;
   PptpGreRelay *relays;   /* every relay made for this control connection */
};

namespace {

PptpGreRelay head = { {}, &head, &head, nullptr, nullptr, 0, 0, 0, 0, 0 };
size_t relayCount;

void
RelayDestroy(NatPollEntry *e)
{
   PptpGreRelay *r = reinterpret_cast<PptpGreRelay *>(e);
   if (r->owner != nullptr) {
      for (PptpGreRelay **l = &r->owner->relays; *l != nullptr; l = &(*l)->ownerNext) {
         if (*l == r) {
            *l = r->ownerNext;
            break;
         }
      }
   }
   r->prev->next = r->next;
   r->next->prev = r->prev;
   relayCount--;
   if (e->fd >= 0) {
      close(e->fd);
   }
   free(r);
}

void
RelayInput(NatPollEntry *e, struct pollfd *)
{
   PptpGreRelay *r = reinterpret_cast<PptpGreRelay *>(e);
   uint8_t buf[GRE_RECV_MAX];
   for (int k = 0; k < 64; k++) {
      ssize_t n = recv(e->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
         return;
      }
      PptpGre_FromServer(r, buf, (size_t)n);
   }
}

PptpGreRelay *
FindRelay(uint32_t guest, uint32_t server, uint16_t serverCallId)
{
   for (PptpGreRelay *r = head.next; r != &head; r = r->next) {
      if (!r->entry.deleted && r->guest == guest && r->server == server &&
          r->serverCallId == serverCallId) {
         return r;
      }
   }
   return nullptr;
}

ssize_t
Read(TcpNatConn *c, int fd, void *buf, size_t len)
{
   PptpAlgState *s = static_cast<PptpAlgState *>(TcpNat_AlgState(c));
   ssize_t n = s->saved->read(c, fd, buf, len);
   uint16_t guestCallId, serverCallId;
   if (n > 0 && PptpAlg_ParseCallReply(static_cast<const uint8_t *>(buf), (size_t)n,
                                       &serverCallId, &guestCallId)) {
      PptpGreRelay *r = PptpGre_CreateRelay(TcpNat_Guest(c), guestCallId, TcpNat_Remote(c),
                                            serverCallId, TcpNat_LocalAddr(c));
      if (r == nullptr) {
         errno = ECONNRESET;
         return -1;
      }
      r->owner = s;
      r->ownerNext = s->relays;
      s->relays = r;
   }
   return n;
}

ssize_t
Write(TcpNatConn *c, int fd, const void *buf, size_t len)
{
   return static_cast<PptpAlgState *>(TcpNat_AlgState(c))->saved->write(c, fd, buf, len);
}

int
Shutdown(TcpNatConn *c, int fd)
{
   return static_cast<PptpAlgState *>(TcpNat_AlgState(c))->saved->shutdown(c, fd);
}

int
Close(TcpNatConn *c, int fd)
{
   PptpAlgState *s = static_cast<PptpAlgState *>(TcpNat_AlgState(c));
   const TcpNatOps *saved = s->saved;
   int rc = saved->close(c, fd);
   for (PptpGreRelay *r = s->relays; r != nullptr; r = r->ownerNext) {
      r->owner = nullptr;
      NatPoll_Delete(&r->entry);
   }
   TcpNat_SetOps(c, saved);
   TcpNat_SetAlgState(c, nullptr);
   free(s);
   return rc;
}

bool
Notify(TcpNatConn *c, const uint8_t *data, size_t len, bool fin, std::string *out)
{
   return static_cast<PptpAlgState *>(TcpNat_AlgState(c))->saved->notify(c, data, len, fin,
                                                                          out);
}

const TcpNatOps pptpOps = { Read, Write, Shutdown, Close, Notify };

} // namespace

bool
PptpAlg_ParseCallReply(const uint8_t *p, size_t n, uint16_t *callId, uint16_t *peerCallId)
{
   if (n < 32 || NatGet16(p) != 32 || NatGet16(p + 2) != 1 || p[4] != 0x1a || p[5] != 0x2b ||
       p[6] != 0x3c || p[7] != 0x4d || NatGet16(p + 8) != 8) {
      return false;
   }
   memcpy(callId, p + 12, 2);
   memcpy(peerCallId, p + 14, 2);
   return true;
}

PptpGreRelay *
PptpGre_CreateRelay(uint32_t guest, uint16_t guestCallId, uint32_t server,
                    uint16_t serverCallId, uint32_t hostAddr)
{
   for (PptpGreRelay *r = head.next; r != &head; r = r->next) {
      if (!r->entry.deleted && r->guestCallId == guestCallId && r->server == server) {
         return nullptr;
      }
   }
   PptpGreRelay *r = static_cast<PptpGreRelay *>(calloc(1, sizeof *r));
   if (r == nullptr) {
      return nullptr;
   }
   NatPoll_InitEntry(&r->entry, RelayInput, RelayDestroy);
   r->entry.owner = r;
   r->guest = guest;
   r->guestCallId = guestCallId;
   r->server = server;
   r->serverCallId = serverCallId;
   r->hostAddr = hostAddr;
   r->next = &head;
   r->prev = head.prev;
   head.prev->next = r;
   head.prev = r;
   relayCount++;
   int one = 1;
   struct sockaddr_in to;
   memset(&to, 0, sizeof to);
   to.sin_family = AF_INET;
   to.sin_addr.s_addr = server;
   int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, GRE_PROTO);
   r->entry.fd = fd;
   if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &one, sizeof one) < 0 ||
       connect(fd, (struct sockaddr *)&to, sizeof to) < 0 || NatPoll_Add(&r->entry) < 0) {
      RelayDestroy(&r->entry);
      return nullptr;
   }
   if (r->hostAddr == 0) {
      struct sockaddr_in me;
      socklen_t ml = sizeof me;
      if (getsockname(fd, (struct sockaddr *)&me, &ml) == 0) {
         r->hostAddr = me.sin_addr.s_addr;
      }
   }
   NatPoll_SetEvents(&r->entry, POLLIN);
   return r;
}

void
PptpGre_FromServer(PptpGreRelay *r, const uint8_t *p, size_t n)
{
   if (n < 20) {
      return;
   }
   size_t ihl = (p[0] & 0x0F) * 4u;
   /* The header length must lie within what arrived. */
   if (ihl < 20 || ihl > n || NatGetAddr(p + 16) != r->hostAddr ||
       NatGetAddr(p + 12) != r->server || p[9] != GRE_PROTO) {
      return;
   }
   const uint8_t *gre = p + ihl;
   size_t glen = n - ihl;
   if (glen < 8 || memcmp(gre + 6, &r->guestCallId, 2) != 0) {
      return;
   }
   SkBuff *skb = SkBuff_Alloc(NAT_HEADROOM + (unsigned)glen);
   if (skb == nullptr) {
      return;
   }
   SkBuff_Reserve(skb, NAT_HEADROOM);
   memcpy(SkBuff_Put(skb, (unsigned)glen), gre, glen);
   NatIp_Send(r->guest, r->server, GRE_PROTO, skb);
}

void
PptpGre_FromGuest(SkBuff *skb)
{
   const uint8_t *gre = skb->data;
   /* Enhanced GRE (version 1) only, and the call ID must be there. */
   if (skb->len < 8 || (gre[1] & 0x07) != 1) {
      return;
   }
   uint16_t callId;
   memcpy(&callId, gre + 6, 2);
   PptpGreRelay *r = FindRelay(NatGetAddr(skb->nh + 12), NatGetAddr(skb->nh + 16), callId);
   if (r == nullptr) {
      return;
   }
   size_t total = 20 + (size_t)skb->len;
   if (total > 65535) {
      return;
   }
   uint8_t *pkt = static_cast<uint8_t *>(malloc(total));
   if (pkt == nullptr) {
      return;
   }
   /* A fresh header: the guest's options and fragment fields do not go out. */
   memset(pkt, 0, 20);
   pkt[0] = 0x45;
   pkt[1] = skb->nh[1];
   NatPut16(pkt + 2, (uint16_t)total);
   memcpy(pkt + 4, skb->nh + 4, 2);
   pkt[8] = (uint8_t)(skb->ttl > 0 ? skb->ttl : 64);
   pkt[9] = GRE_PROTO;
   NatPutAddr(pkt + 12, r->hostAddr);
   NatPutAddr(pkt + 16, r->server);
   NatPut16(pkt + 10, NatCsum(pkt, 20));
   memcpy(pkt + 20, gre, skb->len);
   if (send(r->entry.fd, pkt, total, MSG_DONTWAIT) < 0) {
      NatIcmp_SendErrno(skb, errno);
   }
   free(pkt);
}

size_t
PptpGre_RelayCount(void)
{
   return relayCount;
}

void
PptpAlg_Attach(TcpNatConn *c)
{
   if (NatConf_GetInt("host", "activatepptp", 1) == 0) {
      return;
   }
   PptpAlgState *s = static_cast<PptpAlgState *>(calloc(1, sizeof *s));
   if (s == nullptr) {
      return;
   }
   TcpNat_SetAlgState(c, s);
   s->saved = TcpNat_SetOps(c, &pptpOps);
}
