/*
 * ICMP: local echo answers, echo NAT through one raw socket, translation of errors from
 * outside, and the errors the daemon makes itself.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "natd.h"

#define NAT_ECHO_LIFETIME_MS 20000
#define NAT_ECHO_MAX 1024
#define NAT_ERROR_QUOTE 536

namespace {

struct RawSocket {
   NatPollEntry entry;
   int ttl;
};

struct NatIcmpEcho {
   NatIcmpEcho *next, *prev;
   void *owner;
   NatTimer timer;
   uint32_t guest, remote;
   uint16_t id, seq;   /* as in the packets */
};

RawSocket *raw;
NatIcmpEcho echoHead = { &echoHead, &echoHead };
size_t echoCount;

const uint32_t loopback = htonl(INADDR_LOOPBACK);

void
EchoDelete(NatIcmpEcho *m)
{
   m->prev->next = m->next;
   m->next->prev = m->prev;
   NatTimer_Remove(&m->timer);
   free(m);
   echoCount--;
}

void
EchoExpired(NatTimer *, void *data)
{
   EchoDelete(static_cast<NatIcmpEcho *>(data));
}

NatIcmpEcho *
EchoFind(uint32_t remote, uint16_t id, uint16_t seq, uint32_t guest, bool matchGuest)
{
   for (NatIcmpEcho *m = echoHead.next; m != &echoHead; m = m->next) {
      if (m->remote == remote && m->id == id && m->seq == seq &&
          (!matchGuest || m->guest == guest)) {
         return m;
      }
   }
   return nullptr;
}

void
RawDestroy(NatPollEntry *e)
{
   RawSocket *r = reinterpret_cast<RawSocket *>(e);
   if (e->fd >= 0) {
      close(e->fd);
   }
   if (raw == r) {
      raw = nullptr;
   }
   free(r);
   while (echoHead.next != &echoHead) {
      EchoDelete(echoHead.next);
   }
}

void
RawInput(NatPollEntry *e, struct pollfd *pfd)
{
   if (!(pfd->revents & (POLLIN | POLLERR))) {
      return;
   }
   for (int burst = 0; burst < 256; burst++) {
      SkBuff *skb = SkBuff_Alloc(NAT_RECV_BUFSIZE);
      static uint8_t scratch[70000];
      struct sockaddr_in from;
      socklen_t fl = sizeof from;
      ssize_t n;
      if (skb == nullptr) {
         n = recvfrom(e->fd, scratch, sizeof scratch, MSG_DONTWAIT,
                      (struct sockaddr *)&from, &fl);
         if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
         }
         continue;
      }
      SkBuff_Reserve(skb, NAT_HEADROOM);
      n = recvfrom(e->fd, skb->data, 65536, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
      if (n < 0) {
         SkBuff_Free(skb);
         if (errno == EAGAIN || errno == EINTR) {
            return;
         }
         continue;
      }
      if (fl < sizeof from || from.sin_family != AF_INET) {
         SkBuff_Free(skb);
         continue;
      }
      SkBuff_Put(skb, (unsigned)n);
      NatIcmp_HostInput(skb);
      SkBuff_Free(skb);
   }
}

/* A quoted datagram at q, len bytes: its header length when it holds a whole IPv4 header
 * and 8 payload bytes, else 0. */
unsigned
QuotedHeader(const uint8_t *q, unsigned len)
{
   if (len < 20 || (q[0] >> 4) != 4 || (q[0] & 0x0F) < 5) {
      return 0;
   }
   unsigned ihl = (q[0] & 0x0F) * 4u;
   return ihl + 8 <= len ? ihl : 0;
}

} // namespace

int
NatIcmp_Init(void)
{
   int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
   if (fd < 0) {
      return -1;
   }
   struct icmp_filter filt;
   filt.data = 0xFFFFE7F6u;
   struct sockaddr_in sin;
   memset(&sin, 0, sizeof sin);
   sin.sin_family = AF_INET;
   sin.sin_addr.s_addr = natG.extIP;
   RawSocket *r = static_cast<RawSocket *>(calloc(1, sizeof *r));
   if (r == nullptr || fcntl(fd, F_SETFL, O_NONBLOCK) < 0 ||
       setsockopt(fd, SOL_RAW, ICMP_FILTER, &filt, sizeof filt) < 0 ||
       bind(fd, (struct sockaddr *)&sin, sizeof sin) < 0) {
      free(r);
      close(fd);
      return -1;
   }
   NatPoll_InitEntry(&r->entry, RawInput, RawDestroy);
   r->entry.fd = fd;
   r->ttl = -1;
   if (NatPoll_Add(&r->entry) < 0) {
      free(r);
      close(fd);
      return -1;
   }
   NatPoll_SetEvents(&r->entry, POLLIN | POLLERR);
   raw = r;
   return 0;
}

void
NatIcmp_Send(uint32_t dst, uint32_t src, SkBuff *skb)
{
   NatPut16(skb->data + 2, 0);
   NatPut16(skb->data + 2, NatCsum(skb->data, skb->len));
   NatIp_Send(dst, src, 1, skb);
}

void
NatIcmp_Input(SkBuff *skb)
{
   const uint8_t *m = skb->data;
   if (skb->len < 8 || NatCsum(m, skb->len) != 0 || m[0] != 8) {
      return;
   }
   uint32_t src = NatGetAddr(skb->nh + 12);
   uint32_t dst = NatGetAddr(skb->nh + 16);
   if (skb->route == 0 || skb->route == 1) {
      SkBuff *r = SkBuff_Alloc(skb->len + 136);
      if (r == nullptr) {
         return;
      }
      SkBuff_Reserve(r, NAT_HEADROOM);
      uint8_t *p = SkBuff_Put(r, skb->len);
      memcpy(p, m, skb->len);
      p[0] = 0;
      p[1] = 0;
      NatIcmp_Send(src, natG.gateway, r);
      return;
   }
   if (raw == nullptr) {
      return;
   }
   uint16_t id, seq;
   memcpy(&id, m + 4, 2);
   memcpy(&seq, m + 6, 2);
   if (EchoFind(dst, id, seq, src, true) == nullptr) {
      if (echoCount >= NAT_ECHO_MAX) {
         EchoDelete(echoHead.prev);   /* the oldest */
      }
      NatIcmpEcho *e = static_cast<NatIcmpEcho *>(calloc(1, sizeof *e));
      if (e == nullptr) {
         return;
      }
      e->owner = e;
      e->guest = src;
      e->remote = dst;
      e->id = id;
      e->seq = seq;
      NatTimer_Init(&e->timer, EchoExpired, e);
      NatTimer_AddIn(&e->timer, NAT_ECHO_LIFETIME_MS);
      e->next = echoHead.next;
      e->prev = &echoHead;
      echoHead.next->prev = e;
      echoHead.next = e;
      echoCount++;
   }
   if (skb->ttl != raw->ttl) {
      int ttl = skb->ttl;
      if (setsockopt(raw->entry.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0) {
         raw->ttl = ttl;
      }
   }
   struct sockaddr_in to;
   memset(&to, 0, sizeof to);
   to.sin_family = AF_INET;
   to.sin_addr.s_addr = dst;
   if (sendto(raw->entry.fd, m, skb->len, 0, (struct sockaddr *)&to, sizeof to) < 0) {
      NatIcmp_SendErrno(skb, errno);
   }
}

void
NatIcmp_HostInput(SkBuff *skb)
{
   uint8_t *iph = skb->data;
   if (skb->len < 20 || (iph[0] >> 4) != 4 || (iph[0] & 0x0F) <= 4) {
      return;
   }
   unsigned ihl = (iph[0] & 0x0F) * 4u;
   unsigned tot = NatGet16(iph + 2);
   if (ihl > skb->len || NatCsum(iph, ihl) != 0 || tot > skb->len || tot < ihl) {
      return;
   }
   SkBuff_Trim(skb, tot);
   SkBuff_Pull(skb, ihl);
   skb->nh = iph;
   uint8_t *m = skb->data;
   if (iph[9] != 1 || skb->len < 8 || NatCsum(m, skb->len) != 0) {
      return;
   }
   uint32_t from = NatGetAddr(iph + 12);
   uint32_t shownFrom = from == loopback ? natG.gateway : from;
   if (m[0] == 0) {
      uint16_t id, seq;
      memcpy(&id, m + 4, 2);
      memcpy(&seq, m + 6, 2);
      NatIcmpEcho *e = EchoFind(from, id, seq, 0, false);
      if (e != nullptr) {
         skb->users++;
         NatIp_Send(e->guest, from, 1, skb);
      }
      return;
   }
   if (m[0] != 3 && m[0] != 11 && m[0] != 12) {
      return;
   }
   uint8_t *q = m + 8;
   unsigned qlen = skb->len - 8;
   unsigned qihl = QuotedHeader(q, qlen);
   if (qihl == 0) {
      return;
   }
   switch (q[9]) {
   case 17:
      NatUdp_TranslateIcmpError(skb, q, q + qihl);
      break;
   case 6:
      TcpNat_TranslateIcmpError(skb, q, q + qihl);
      break;
   case 1: {
      uint8_t *qi = q + qihl;
      uint16_t id, seq;
      memcpy(&id, qi + 4, 2);
      memcpy(&seq, qi + 6, 2);
      NatIcmpEcho *e = EchoFind(NatGetAddr(q + 16), id, seq, 0, false);
      if (e == nullptr) {
         return;
      }
      NatPutAddr(q + 12, e->guest);
      if (NatGetAddr(q + 16) == loopback) {
         NatPutAddr(q + 16, natG.gateway);
      }
      NatPut16(q + 10, 0);
      NatPut16(q + 10, NatCsum(q, qihl));
      skb->users++;
      NatIcmp_Send(e->guest, shownFrom, skb);
      break;
   }
   default:
      /* TCP errors go to the TCP relay once it exists. */
      break;
   }
}

void
NatIcmp_SendError(SkBuff *skb, int type, int code, uint32_t rest)
{
   const uint8_t *iph = skb->nh;
   if (iph == nullptr || skb->pktType != 0) {
      return;
   }
   const uint8_t *d = iph + 16, *s = iph + 12;
   if (d[0] >= 224 || (NatGet16(iph + 6) & 0x1FFF) != 0 || s[0] == 127 || s[0] == 0 ||
       s[0] >= 224) {
      return;
   }
   size_t quote = (size_t)(skb->tail - iph);
   if (quote > NAT_ERROR_QUOTE) {
      quote = NAT_ERROR_QUOTE;
   }
   SkBuff *r = SkBuff_Alloc((unsigned)quote + 136);
   if (r == nullptr) {
      return;
   }
   SkBuff_Reserve(r, NAT_HEADROOM);
   uint8_t *p = SkBuff_Put(r, (unsigned)quote + 8);
   p[0] = (uint8_t)type;
   p[1] = (uint8_t)code;
   NatPut16(p + 2, 0);
   uint32_t nrest = htonl(rest);
   memcpy(p + 4, &nrest, 4);
   memcpy(p + 8, iph, quote);
   NatIcmp_Send(NatGetAddr(s), natG.gateway, r);
}

void
NatIcmp_SendErrno(SkBuff *skb, int err)
{
   int code;
   switch (err) {
   case ENETUNREACH: code = 0; break;
   case EHOSTUNREACH: code = 1; break;
   case ENOPROTOOPT: code = 2; break;
   case ECONNREFUSED: code = 3; break;
   case EMSGSIZE: code = 4; break;
   case EOPNOTSUPP: code = 5; break;
   case ENETDOWN: code = 6; break;
   case EHOSTDOWN: code = 7; break;
   case ENONET: code = 8; break;
   default: return;
   }
   NatIcmp_SendError(skb, 3, code, 0);
}

void
NatIcmp_DumpTable(std::string *out)
{
   char line[1024];
   out->append("240-ICMP ECHO NAT table\r\n");
   for (NatIcmpEcho *e = echoHead.prev; e != &echoHead; e = e->prev) {
      const uint8_t *g = reinterpret_cast<const uint8_t *>(&e->guest);
      const uint8_t *r = reinterpret_cast<const uint8_t *>(&e->remote);
      time_t t = e->timer.deadline.tv_sec;
      struct tm tm;
      char when[64] = "";
      if (gmtime_r(&t, &tm) != nullptr && asctime_r(&tm, when) != nullptr) {
         when[strcspn(when, "\n")] = '\0';
      }
      snprintf(line, sizeof line,
               "241-from %u.%u.%u.%u to %u.%u.%u.%u, id=%u, seq=%u, expires at %s GMT\r\n",
               g[0], g[1], g[2], g[3], r[0], r[1], r[2], r[3], ntohs(e->id), ntohs(e->seq),
               when);
      out->append(line);
   }
   snprintf(line, sizeof line, "249-%u entries\r\n", (unsigned)echoCount);
   out->append(line);
}

size_t
NatIcmp_EchoCount(void)
{
   return echoCount;
}
