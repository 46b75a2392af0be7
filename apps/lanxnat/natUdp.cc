/*
 * UDP NAT: one host socket per guest source, idle expiry in batches, static forwards,
 * privileged host ports, and ICMP errors about relayed datagrams.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "natd.h"

NatPrivPorts natPriv[2] = { { {0}, 0, 0, 1024 }, { {0}, 0, 0, 1024 } };

namespace {

struct Link {
   Link *next, *prev;
};

struct NatUdpMapping {
   NatPollEntry entry;
   Link table, lru;
   uint32_t guest;
   uint16_t guestPort;
   struct sockaddr_in local;
   uint16_t ipId, udpCsum, udpLen;   /* last guest datagram, as on the wire */
   int ttl;
   long lastUse;
   int dynamic;
   bool counted;   /* a live dynamic mapping, in its guest's share of the caps */
};

Link table = { &table, &table };
Link lru = { &lru, &lru };
size_t tableCount, lruCount;
NatTimer idleTimer;
int udpTimeout = 60, clusterDiff = 10;
NatGuestUse guestUse;
const char capName[] = "UDP mappings";
const uint32_t loopback = htonl(INADDR_LOOPBACK);

#define FROM_TABLE(l) reinterpret_cast<NatUdpMapping *>( \
   reinterpret_cast<char *>(l) - offsetof(NatUdpMapping, table))
#define FROM_LRU(l) reinterpret_cast<NatUdpMapping *>( \
   reinterpret_cast<char *>(l) - offsetof(NatUdpMapping, lru))

void
LinkFront(Link *head, Link *l)
{
   l->next = head->next;
   l->prev = head;
   head->next->prev = l;
   head->next = l;
}

void
Unlink(Link *l)
{
   l->prev->next = l->next;
   l->next->prev = l->prev;
   l->next = l->prev = l;
}

void
Uncount(NatUdpMapping *m)
{
   if (m->counted) {
      m->counted = false;
      if (guestUse.Drop(m->guest)) {
         NatLimits_ForgetGuest(capName, m->guest);
      }
   }
}

void
DeleteMapping(NatUdpMapping *m)
{
   Uncount(m);
   NatPoll_Delete(&m->entry);
}

void
Destroy(NatPollEntry *e)
{
   NatUdpMapping *m = reinterpret_cast<NatUdpMapping *>(e);
   Uncount(m);
   if (m->dynamic) {
      Unlink(&m->lru);
      lruCount--;
   }
   Unlink(&m->table);
   tableCount--;
   if (e->fd >= 0) {
      close(e->fd);
   }
   if (lru.next == &lru) {
      NatTimer_Remove(&idleTimer);
   }
   free(m);
}

void
IdleExpired(NatTimer *, void *)
{
   long b = udpTimeout;
   for (Link *l = lru.prev; l != &lru; l = l->prev) {
      NatUdpMapping *m = FROM_LRU(l);
      if (m->entry.deleted) {
         continue;
      }
      long idle = natNow.tv_sec - m->lastUse;
      if (idle >= udpTimeout) {
         DeleteMapping(m);
         continue;
      }
      long r = udpTimeout - idle;
      if (r > b + clusterDiff) {
         break;
      }
      b = r;
   }
   idleTimer.deadline.tv_sec = natNow.tv_sec + b;
   idleTimer.deadline.tv_usec = natNow.tv_usec;
   NatTimer_Add(&idleTimer);
}

/* Datagrams for one receive call: the call that finds the socket drained is the one that
 * read the last datagram, not one more. Each is copied into a buffer of its own size, so
 * what waits in the ARP queues holds no 64 KiB receive area. */
#define HOST_BATCH 8
#define HOST_BURST 256
uint8_t hostSlots[HOST_BATCH][65536];

void
HostInput(NatPollEntry *e, struct pollfd *pfd)
{
   NatUdpMapping *m = reinterpret_cast<NatUdpMapping *>(e);
   if (!(pfd->revents & (POLLIN | POLLERR))) {
      return;
   }
   struct mmsghdr msgs[HOST_BATCH];
   struct iovec iov[HOST_BATCH];
   struct sockaddr_in from[HOST_BATCH];
   for (int got = 0; got < HOST_BURST;) {
      int k = HOST_BURST - got < HOST_BATCH ? HOST_BURST - got : HOST_BATCH;
      memset(msgs, 0, sizeof msgs[0] * (size_t)k);
      for (int i = 0; i < k; i++) {
         iov[i].iov_base = hostSlots[i];
         iov[i].iov_len = sizeof hostSlots[i];
         msgs[i].msg_hdr.msg_iov = &iov[i];
         msgs[i].msg_hdr.msg_iovlen = 1;
         msgs[i].msg_hdr.msg_name = &from[i];
         msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int n = recvmmsg(e->fd, msgs, (unsigned)k, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
         return;
      }
      for (int i = 0; i < n; i++) {
         unsigned len = msgs[i].msg_len;
         if (msgs[i].msg_hdr.msg_namelen < sizeof from[i] || from[i].sin_family != AF_INET) {
            continue;
         }
         SkBuff *skb = SkBuff_Alloc(NAT_HEADROOM + len);
         if (skb == nullptr) {
            continue;
         }
         SkBuff_Reserve(skb, NAT_HEADROOM);
         memcpy(SkBuff_Put(skb, len), hostSlots[i], len);
         uint32_t src = m->guestPort == htons(5353) || from[i].sin_addr.s_addr == loopback
                           ? natG.gateway : from[i].sin_addr.s_addr;
         NatUdp_Send(m->guest, m->guestPort, src, from[i].sin_port, skb);
      }
      got += n;
      if (n < k) {
         return;
      }
   }
}

/* A mapping with its socket bound and registered; nullptr on any failure. */
NatUdpMapping *
NewMapping(uint32_t guest, uint16_t guestPort, int dynamic, uint16_t hostPort, uint16_t dport)
{
   NatUdpMapping *m = static_cast<NatUdpMapping *>(calloc(1, sizeof *m));
   if (m == nullptr) {
      return nullptr;
   }
   NatPoll_InitEntry(&m->entry, HostInput, Destroy);
   m->guest = guest;
   m->guestPort = guestPort;
   m->ttl = -1;
   m->lastUse = natNow.tv_sec;
   m->dynamic = dynamic;
   int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   int one = 1;
   if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) {
      goto fail;
   }
   if (dynamic) {
      if (NatPriv_Bind(1, fd, guestPort, dport) < 0) {
         goto fail;
      }
   } else {
      struct sockaddr_in sin;
      memset(&sin, 0, sizeof sin);
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = natG.extIP;
      sin.sin_port = hostPort;
      if (bind(fd, (struct sockaddr *)&sin, sizeof sin) < 0) {
         goto fail;
      }
   }
   {
      socklen_t sl = sizeof m->local;
      if (getsockname(fd, (struct sockaddr *)&m->local, &sl) < 0) {
         m->local.sin_family = 0;
      }
   }
   m->entry.fd = fd;
   if (NatPoll_Add(&m->entry) < 0) {
      goto fail;
   }
   if (dynamic) {
      if (udpTimeout > 0 && !NatTimer_IsArmed(&idleTimer)) {
         NatTimer_AddIn(&idleTimer, udpTimeout * 1000L);
      }
      LinkFront(&lru, &m->lru);
      lruCount++;
      m->counted = true;
      guestUse.Add(guest);
   } else {
      m->lru.next = m->lru.prev = &m->lru;
   }
   LinkFront(&table, &m->table);
   tableCount++;
   NatPoll_SetEvents(&m->entry, POLLIN);
   return m;
fail:
   if (fd >= 0) {
      close(fd);
   }
   free(m);
   return nullptr;
}

/* The guest's least recently used dynamic mapping closes. */
void
Evict(uint32_t guest)
{
   for (Link *l = lru.prev; l != &lru; l = l->prev) {
      NatUdpMapping *m = FROM_LRU(l);
      if (m->counted && m->guest == guest) {
         DeleteMapping(m);
         return;
      }
   }
}

/* Room for one more mapping of guest: past its own share its oldest goes, past the
 * table's the oldest of the guest holding most. */
void
MakeRoom(uint32_t guest)
{
   if (guestUse.Of(guest) >= natCaps.udpGuest) {
      NatLimits_NoteCap(capName, guest, natCaps.udpGuest);
      Evict(guest);
   }
   if (guestUse.total >= natCaps.udpTotal) {
      Evict(guestUse.Heaviest());
   }
}

} // namespace

int
NatPriv_Bind(int proto, int fd, uint16_t guestPort, uint16_t dstPort, bool connectBinds)
{
   NatPrivPorts *pp = &natPriv[proto];
   bool privileged = pp->autodetect && ntohs(guestPort) < 1024;
   for (int i = 0; !privileged && i < pp->count; i++) {
      privileged = pp->ports[i] == ntohs(dstPort);
   }
   struct sockaddr_in sin;
   memset(&sin, 0, sizeof sin);
   sin.sin_family = AF_INET;
   sin.sin_addr.s_addr = natG.extIP;
   if (privileged) {
      for (int tries = 0; tries < 512; tries++) {
         pp->counter = pp->counter <= 256 ? 1023 : pp->counter - 1;
         sin.sin_port = htons((uint16_t)pp->counter);
         if (bind(fd, (struct sockaddr *)&sin, sizeof sin) == 0) {
            return 0;
         }
      }
   }
   if (connectBinds && natG.extIP == htonl(INADDR_ANY)) {
      return 0;
   }
   sin.sin_port = 0;
   return bind(fd, (struct sockaddr *)&sin, sizeof sin);
}

void
NatUdp_Init(void)
{
   udpTimeout = NatConf_GetInt("udp", "timeout", 60);
   clusterDiff = NatConf_GetInt("udp", "clusterDiff", 10);
   if (clusterDiff < 0) {
      clusterDiff = -clusterDiff;
   }
   NatTimer_Init(&idleTimer, IdleExpired, nullptr);
}

void
NatUdp_Input(SkBuff *skb)
{
   uint8_t *uh = skb->data;
   if (skb->len < 8) {
      return;
   }
   unsigned ulen = NatGet16(uh + 4);
   if (ulen < 8 || ulen > skb->len) {
      return;
   }
   SkBuff_Trim(skb, ulen);
   SkBuff_Pull(skb, 8);
   skb->h = uh;
   uint16_t sport, dport;
   memcpy(&sport, uh, 2);
   memcpy(&dport, uh + 2, 2);
   uint32_t src = NatGetAddr(skb->nh + 12);
   uint32_t dst = NatGetAddr(skb->nh + 16);

   if (skb->route != 2) {
      if (dport == htons(137) && skb->route == 0) {
         Nbns_Relay(skb, true);
      } else if (dport == htons(67)) {
         if (natG.enableNatDhcp) {
            NatDhcp_Input(skb);
         }
      } else if (dport == htons(53)) {
         NatDns_Input(skb);
      }
      return;
   }
   if (dport == htons(67)) {
      return;
   }
   NatUdpMapping *m = nullptr;
   for (Link *l = table.next; l != &table; l = l->next) {
      NatUdpMapping *c = FROM_TABLE(l);
      if (!c->entry.deleted && c->guest == src && c->guestPort == sport) {
         m = c;
         break;
      }
   }
   if (m != nullptr) {
      m->lastUse = natNow.tv_sec;
      if (m->dynamic) {
         Unlink(&m->lru);
         LinkFront(&lru, &m->lru);
      }
   } else {
      MakeRoom(src);
      m = NewMapping(src, sport, 1, 0, dport);
      if (m == nullptr) {
         return;
      }
   }
   if (dport == htons(137)) {
      Nbns_Relay(skb, false);
      return;
   }
   if (dport == htons(138) && Nbds_Rewrite(skb) < 0) {
      return;
   }
   memcpy(&m->ipId, skb->nh + 4, 2);
   memcpy(&m->udpCsum, uh + 6, 2);
   memcpy(&m->udpLen, uh + 4, 2);
   if (skb->ttl != m->ttl) {
      int ttl = skb->ttl;
      if (setsockopt(m->entry.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0) {
         m->ttl = ttl;
      }
   }
   struct sockaddr_in to;
   memset(&to, 0, sizeof to);
   to.sin_family = AF_INET;
   to.sin_addr.s_addr = dst;
   to.sin_port = dport;
   if (sendto(m->entry.fd, skb->data, skb->len, 0, (struct sockaddr *)&to, sizeof to) < 0) {
      NatIcmp_SendErrno(skb, errno);
   }
}

void
NatUdp_Send(uint32_t dst, uint16_t dport, uint32_t src, uint16_t sport, SkBuff *skb)
{
   uint8_t *uh = SkBuff_Push(skb, 8);
   memcpy(uh, &sport, 2);
   memcpy(uh + 2, &dport, 2);
   NatPut16(uh + 4, (uint16_t)skb->len);
   NatPut16(uh + 6, 0);
   uint8_t pseudo[12];
   NatPutAddr(pseudo, src);
   NatPutAddr(pseudo + 4, dst);
   pseudo[8] = 0;
   pseudo[9] = 17;
   NatPut16(pseudo + 10, (uint16_t)skb->len);
   uint16_t sum = NatCsumFold(NatCsumPartial(uh, skb->len, NatCsumPartial(pseudo, 12, 0)));
   NatPut16(uh + 6, sum == 0 ? 0xFFFF : sum);
   NatIp_Send(dst, src, 17, skb);
}

int
NatUdp_AddForward(uint32_t guest, uint16_t guestPort, uint32_t ext, uint16_t hostPort)
{
   uint32_t saved = natG.extIP;
   natG.extIP = ext;
   NatUdpMapping *m = NewMapping(guest, guestPort, 0, hostPort, 0);
   natG.extIP = saved;
   return m != nullptr ? 0 : 2;
}

void
NatUdp_TranslateIcmpError(SkBuff *skb, uint8_t *qip, uint8_t *qudp)
{
   uint16_t qsport;
   memcpy(&qsport, qudp, 2);
   uint32_t qsrc = NatGetAddr(qip + 12);
   NatUdpMapping *m = nullptr;
   for (Link *l = table.next; l != &table; l = l->next) {
      NatUdpMapping *c = FROM_TABLE(l);
      if (c->local.sin_family == AF_INET && c->local.sin_port == qsport &&
          (c->local.sin_addr.s_addr == 0 || c->local.sin_addr.s_addr == qsrc)) {
         m = c;
         break;
      }
   }
   if (m == nullptr) {
      return;
   }
   memcpy(qudp + 6, &m->udpCsum, 2);
   memcpy(qudp, &m->guestPort, 2);
   NatPutAddr(qip + 12, m->guest);
   if (NatGetAddr(qip + 16) == loopback) {
      NatPutAddr(qip + 16, natG.gateway);
   }
   memcpy(qip + 4, &m->ipId, 2);
   unsigned qihl = (qip[0] & 0x0F) * 4u;
   NatPut16(qip + 10, 0);
   NatPut16(qip + 10, NatCsum(qip, qihl));
   uint32_t from = NatGetAddr(skb->nh + 12);
   skb->users++;
   NatIcmp_Send(m->guest, from == loopback ? natG.gateway : from, skb);
}

void
NatUdp_DumpTable(std::string *out)
{
   char line[256];
   out->append("230-UDP NAT table\r\n");
   for (Link *l = table.next; l != &table; l = l->next) {
      NatUdpMapping *m = FROM_TABLE(l);
      const uint8_t *g = reinterpret_cast<const uint8_t *>(&m->guest);
      int n = snprintf(line, sizeof line, "231-fd %u, from %u.%u.%u.%u/%u",
                       (unsigned)m->entry.fd, g[0], g[1], g[2], g[3], ntohs(m->guestPort));
      if (m->local.sin_family == AF_INET) {
         n += snprintf(line + n, sizeof line - n, " via local port %u",
                       ntohs(m->local.sin_port));
      }
      if (m->dynamic) {
         long left = m->lastUse + udpTimeout - natNow.tv_sec;
         n += snprintf(line + n, sizeof line - n, " (timeout %d sec)",
                       (int)(left < 0 ? 0 : left));
      }
      snprintf(line + n, sizeof line - n, "\r\n");
      out->append(line);
   }
   snprintf(line, sizeof line, "239-%u entries\r\n", (unsigned)tableCount);
   out->append(line);
}

size_t
NatUdp_Count(void)
{
   return tableCount;
}
