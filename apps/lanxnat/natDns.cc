/*
 * The DNS proxy: each query the guests send to the gateway is resolved by a child process
 * with the host's resolver, so the daemon's one thread never waits on DNS. The child
 * writes its answer (or the errno of its failure and the guest's datagram) to a pipe the
 * daemon polls. Names under ".localdomain" are looked up without the suffix; the TTLs of
 * every answer are cut to 5 seconds so guests follow changes of the host's network.
 *
 * Children are bounded: at most NAT_DNS_MAX_PENDING queries wait at a time and a child
 * that has not answered in NAT_DNS_CHILD_LIMIT_MS is killed.
 */
#include <arpa/nameser.h>
#include <errno.h>
#include <fcntl.h>
#include <resolv.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include "natd.h"

#define NAT_DNS_BUFSIZE 65756
#define NAT_DNS_MAX_PENDING 32
#define NAT_DNS_CHILD_LIMIT_MS 30000
#define NAT_DNS_ERROR_MAX 600

struct NatDnsQuery {
   NatPollEntry entry;
   NatDnsQuery *next, *prev;
   void *owner;
   uint32_t guest, dst;
   uint16_t guestPort, dstPort;
   SkBuff *answer;
   pid_t child;
   NatTimer limit;
};

namespace {

NatDnsQuery head = { {}, &head, &head, nullptr, 0, 0, 0, 0, nullptr, 0, {} };
size_t pending;
bool enabled;

void
Destroy(NatPollEntry *e)
{
   NatDnsQuery *q = reinterpret_cast<NatDnsQuery *>(e);
   q->prev->next = q->next;
   q->next->prev = q->prev;
   pending--;
   NatTimer_Remove(&q->limit);
   if (q->answer != nullptr) {
      SkBuff_Free(q->answer);
   }
   if (e->fd >= 0) {
      close(e->fd);
   }
   free(q);
}

void
TooSlow(NatTimer *, void *data)
{
   NatDnsQuery *q = static_cast<NatDnsQuery *>(data);
   if (q->child > 0) {
      kill(q->child, SIGKILL);
      q->child = 0;
   }
   NatPoll_Delete(&q->entry);
}

bool
WriteAll(int fd, const void *buf, size_t len)
{
   const uint8_t *p = static_cast<const uint8_t *>(buf);
   while (len > 0) {
      ssize_t n = write(fd, p, len);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      p += n;
      len -= (size_t)n;
   }
   return true;
}

bool
PutName(const char *name, uint8_t **p, const uint8_t *end, const uint8_t **dnptrs,
        const uint8_t **last)
{
   int n = dn_comp(name, *p, (int)(end - *p), const_cast<uint8_t **>(dnptrs),
                   const_cast<uint8_t **>(last));
   if (n < 0) {
      return false;
   }
   *p += n;
   return true;
}

/* The answer to the shortened name, rebuilt so that it answers the guest's question: the
 * guest's resolver drops an answer whose question differs from its own. Names equal to the
 * short one become the guest's again. Returns the new length, or alen when the answer
 * cannot be rebuilt (it then goes out as the resolver gave it). */
int
RestoreQuestion(const char *full, const char *shortName, int qtype, int qclass,
                uint8_t *ans, int alen, size_t room)
{
   static uint8_t out[65536];
   ns_msg m;
   if (ns_initparse(ans, alen, &m) < 0) {
      return alen;
   }
   const uint8_t *end = out + (room < sizeof out ? room : sizeof out);
   const uint8_t *dnptrs[64] = { out, nullptr };
   const uint8_t **last = dnptrs + 63;
   memcpy(out, ans, 12);
   NatPut16(out + 4, 1);
   uint8_t *p = out + 12;
   if (!PutName(full, &p, end, dnptrs, last) || end - p < 4) {
      return alen;
   }
   NatPut16(p, (uint16_t)qtype);
   NatPut16(p + 2, (uint16_t)qclass);
   p += 4;
   for (ns_sect sect : { ns_s_an, ns_s_ns, ns_s_ar }) {
      for (int i = 0; i < ns_msg_count(m, sect); i++) {
         ns_rr rr;
         if (ns_parserr(&m, sect, i, &rr) < 0) {
            return alen;
         }
         const char *name = strcasecmp(ns_rr_name(rr), shortName) == 0 ? full : ns_rr_name(rr);
         if (!PutName(name, &p, end, dnptrs, last) || end - p < 10) {
            return alen;
         }
         NatPut16(p, ns_rr_type(rr));
         NatPut16(p + 2, ns_rr_class(rr));
         uint32_t ttl = htonl(ns_rr_ttl(rr));
         memcpy(p + 4, &ttl, 4);
         uint8_t *rdlen = p + 8;
         p += 10;
         const uint8_t *rd = ns_rr_rdata(rr);
         const uint8_t *rdEnd = rd + ns_rr_rdlen(rr);
         int names = 0, fixedBefore = 0, fixedAfter = 0;
         switch (ns_rr_type(rr)) {
         case ns_t_cname: case ns_t_ns: case ns_t_ptr: names = 1; break;
         case ns_t_mx: names = 1; fixedBefore = 2; break;
         case ns_t_soa: names = 2; fixedAfter = 20; break;
         default: break;
         }
         uint8_t *rdStart = p;
         if (names == 0) {
            if (end - p < rdEnd - rd) {
               return alen;
            }
            memcpy(p, rd, (size_t)(rdEnd - rd));
            p += rdEnd - rd;
         } else {
            if (rdEnd - rd < fixedBefore || end - p < fixedBefore) {
               return alen;
            }
            memcpy(p, rd, (size_t)fixedBefore);
            p += fixedBefore;
            rd += fixedBefore;
            for (int k = 0; k < names; k++) {
               char target[NS_MAXDNAME];
               int used = dn_expand(ans, ans + alen, rd, target, sizeof target);
               if (used < 0 || rd + used > rdEnd) {
                  return alen;
               }
               rd += used;
               if (!PutName(strcasecmp(target, shortName) == 0 ? full : target, &p, end,
                            dnptrs, last)) {
                  return alen;
               }
            }
            if (rdEnd - rd != fixedAfter || end - p < fixedAfter) {
               return alen;
            }
            memcpy(p, rd, (size_t)fixedAfter);
            p += fixedAfter;
         }
         NatPut16(rdlen, (uint16_t)(p - rdStart));
      }
   }
   memcpy(ans, out, (size_t)(p - out));
   return (int)(p - out);
}

/* The child's whole life: resolve, report on fd, exit. */
[[noreturn]] void
Child(int fd, const uint8_t *query, size_t qlen, const uint8_t *iph, size_t iplen,
      uint8_t *answer, size_t room)
{
   enabled = false;
   struct __res_state rs;
   memset(&rs, 0, sizeof rs);
   uint32_t status = 0;
   int alen = -1;
   if (res_ninit(&rs) < 0) {
      status = (uint32_t)(errno != 0 ? errno : EINVAL);
   } else {
      ns_msg msg;
      ns_rr rr;
      bool local = false;
      char name[NS_MAXDNAME + 1], full[NS_MAXDNAME + 1];
      int qclass = 0, qtype = 0;
      if (qlen <= 65535 && ns_initparse(query, (int)qlen, &msg) == 0 &&
          !(ns_msg_getflag(msg, ns_f_qr)) && ns_msg_getflag(msg, ns_f_opcode) == 0 &&
          ns_msg_count(msg, ns_s_qd) == 1 && ns_parserr(&msg, ns_s_qd, 0, &rr) == 0) {
         const char *n = ns_rr_name(rr);
         if (*n == '\0') {
            n = ".";
         }
         size_t nl = strlen(n);
         static const char suffix[] = ".localdomain";
         if (nl > 12 && nl < sizeof name && strcmp(n + nl - 12, suffix) == 0) {
            memcpy(full, n, nl + 1);
            memcpy(name, n, nl - 12);
            name[nl - 12] = '\0';
            qclass = ns_rr_class(rr);
            qtype = ns_rr_type(rr);
            local = true;
         }
      }
      if (local) {
         alen = res_nquery(&rs, name, qclass, qtype, answer, (int)room);
         res_nclose(&rs);
         if (alen < 12) {
            close(fd);
            _exit(0);   /* no usable message: the guest gets no answer */
         }
         alen = RestoreQuestion(full, name, qtype, qclass, answer, alen, room);
         memcpy(answer, query, 2);
      } else {
         errno = 0;
         alen = res_nsend(&rs, query, (int)qlen, answer, (int)room);
         int err = errno;
         res_nclose(&rs);
         if (alen < 0) {
            status = (uint32_t)(err != 0 ? err : EIO);
         }
      }
   }
   if (status == 0) {
      if (WriteAll(fd, &status, sizeof status)) {
         WriteAll(fd, answer, (size_t)alen);
      }
   } else {
      size_t n = iplen < NAT_DNS_ERROR_MAX - sizeof status ? iplen
                                                           : NAT_DNS_ERROR_MAX - sizeof status;
      if (WriteAll(fd, &status, sizeof status)) {
         WriteAll(fd, iph, n);
      }
   }
   close(fd);
   _exit(0);
}

void
Answered(NatDnsQuery *q)
{
   SkBuff *a = q->answer;
   q->answer = nullptr;
   NatDns_Deliver(a, q->guest, q->guestPort, q->dst, q->dstPort);
}

void
AnswerInput(NatPollEntry *e, struct pollfd *)
{
   NatDnsQuery *q = reinterpret_cast<NatDnsQuery *>(e);
   SkBuff *a = q->answer;
   for (;;) {
      size_t room = (size_t)(a->end - a->tail);
      if (room == 0) {
         NatPoll_Delete(e);
         return;
      }
      ssize_t n = read(e->fd, a->tail, room);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return;   /* EAGAIN or an error: the next event says more */
      }
      if (n == 0) {
         q->child = 0;
         NatPoll_Delete(e);
         Answered(q);
         return;
      }
      SkBuff_Put(a, (unsigned)n);
   }
}

/* Skips a name at p; nullptr when it runs past end or holds a label length of 64-191. */
const uint8_t *
SkipName(const uint8_t *p, const uint8_t *end)
{
   while (p < end) {
      uint8_t l = *p;
      if (l == 0) {
         return p + 1;
      }
      if (l >= 192) {
         return end - p >= 2 ? p + 2 : nullptr;
      }
      if (l >= 64) {
         return nullptr;
      }
      if ((size_t)(end - p) < 1u + l) {
         return nullptr;
      }
      p += 1 + l;
   }
   return nullptr;
}

} // namespace

void
NatDns_Deliver(SkBuff *a, uint32_t guest, uint16_t guestPort, uint32_t dst, uint16_t dstPort)
{
   if (a->len < 4) {
      SkBuff_Free(a);
      return;
   }
   uint32_t status;
   memcpy(&status, a->data, 4);
   SkBuff_Pull(a, 4);
   if (status != 0) {
      /* The guest's own datagram, quoted in the ICMP error. */
      if (a->len >= 20) {
         a->nh = a->data;
         a->pktType = 0;
         NatIcmp_SendErrno(a, (int)status);
      }
      SkBuff_Free(a);
      return;
   }
   if (a->len == 0) {
      SkBuff_Free(a);
      return;
   }
   NatDns_RewriteTtl(a->data, a->len);
   NatUdp_Send(guest, guestPort, dst, dstPort, a);
}

void
NatDns_RewriteTtl(uint8_t *msg, size_t len)
{
   if (len < 12) {
      return;
   }
   const uint8_t *end = msg + len;
   uint8_t *p = msg + 12;
   unsigned qd = NatGet16(msg + 4);
   for (unsigned i = 0; i < qd; i++) {
      const uint8_t *n = SkipName(p, end);
      if (n == nullptr || end - n < 4) {
         return;
      }
      p = const_cast<uint8_t *>(n) + 4;
   }
   unsigned records = (unsigned)NatGet16(msg + 6) + NatGet16(msg + 8) + NatGet16(msg + 10);
   for (unsigned i = 0; i < records; i++) {
      const uint8_t *n = SkipName(p, end);
      if (n == nullptr || end - n < 10) {
         return;
      }
      uint8_t *r = const_cast<uint8_t *>(n);
      unsigned rdlen = NatGet16(r + 8);
      r[4] = 0;
      r[5] = 0;
      r[6] = 0;
      r[7] = 5;
      if ((size_t)(end - (r + 10)) < rdlen) {
         return;
      }
      p = r + 10 + rdlen;
   }
}

void
NatDns_Enable(void)
{
   enabled = true;
}

void
NatDns_Input(SkBuff *skb)
{
   if (!enabled || pending >= NAT_DNS_MAX_PENDING) {
      return;
   }
   NatDnsQuery *q = static_cast<NatDnsQuery *>(calloc(1, sizeof *q));
   if (q == nullptr) {
      return;
   }
   NatPoll_InitEntry(&q->entry, AnswerInput, Destroy);
   q->owner = q;
   NatTimer_Init(&q->limit, TooSlow, q);
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) < 0) {
      free(q);
      return;
   }
   fcntl(fds[0], F_SETFL, O_NONBLOCK);
   q->answer = SkBuff_Alloc(NAT_DNS_BUFSIZE);
   if (q->answer == nullptr) {
      close(fds[0]);
      close(fds[1]);
      free(q);
      return;
   }
   SkBuff_Reserve(q->answer, NAT_HEADROOM);
   q->guest = NatGetAddr(skb->nh + 12);
   q->dst = NatGetAddr(skb->nh + 16);
   memcpy(&q->guestPort, skb->h, 2);
   memcpy(&q->dstPort, skb->h + 2, 2);
   size_t iplen = (size_t)(skb->tail - skb->nh);
   pid_t pid = fork();
   if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      SkBuff_Free(q->answer);
      free(q);
      return;
   }
   if (pid == 0) {
      close(fds[0]);
      Child(fds[1], skb->data, skb->len, skb->nh, iplen, q->answer->data,
            (size_t)(q->answer->end - q->answer->data));
   }
   close(fds[1]);
   q->child = pid;
   q->entry.fd = fds[0];
   q->next = head.next;
   q->prev = &head;
   head.next->prev = q;
   head.next = q;
   pending++;
   if (NatPoll_Add(&q->entry) < 0) {
      kill(pid, SIGKILL);
      Destroy(&q->entry);
      return;
   }
   NatPoll_SetEvents(&q->entry, POLLIN);
   NatTimer_AddIn(&q->limit, NAT_DNS_CHILD_LIMIT_MS);
}

void
NatDns_Shutdown(void)
{
   if (!enabled) {
      return;
   }
   /* Only the proxy's own children: the daemon may share its process group with the
    * program that started it. */
   for (NatDnsQuery *q = head.next; q != &head; q = q->next) {
      if (q->child > 0) {
         kill(q->child, SIGTERM);
      }
   }
   for (NatDnsQuery *q = head.next; q != &head; q = q->next) {
      if (q->child > 0) {
         while (waitpid(q->child, nullptr, 0) < 0 && errno == EINTR) {
         }
         q->child = 0;
      }
   }
   enabled = false;
}

size_t
NatDns_PendingCount(void)
{
   return pending;
}
