/*
 * TCP NAT: every guest connection ends in a TCP endpoint of the daemon's own and its byte
 * stream is relayed over an ordinary non-blocking host socket, so the host's kernel does
 * the real TCP. Toward the guest the daemon keeps its own sequence numbers, a send ring
 * read from the host only while the guest's window allows, out-of-order and write queues,
 * one coalesced ACK per connection per loop pass and a fixed 100 ms go-back-N resend.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <unordered_map>

#include "natd.h"

#define TCP_FIN 0x01
#define TCP_SYN 0x02
#define TCP_RST 0x04
#define TCP_PSH 0x08
#define TCP_ACK 0x10

#define NAT_TCP_MSS 1460
#define TCP_RING_LIMIT 64240
#define TCP_WINDOW 64240
/* Where both SYNs carry the window-scale option the windows toward and from the guest
 * outgrow 64 KB: an ACK-clocked relay with 64 KB in flight sleeps in poll(2) between
 * every few segments. Ours count 8-byte units. */
#define TCP_WS_SHIFT 3
#define TCP_RING_LIMIT_WS (256 * 1024)
#define TCP_WINDOW_WS (256 * 1024)

enum {
   ST_ESTABLISHED = 1, ST_SYN_SENT = 2, ST_SYN_RECEIVED = 3, ST_FIN_WAIT_1 = 4,
   ST_FIN_WAIT_2 = 5, ST_TIME_WAIT = 6, ST_CLOSED = 7, ST_CLOSE_WAIT = 8, ST_LAST_ACK = 9,
   ST_LISTEN = 10, ST_CLOSING = 11, ST_CONNECTING = 0x1003,
};

namespace {

struct Chunk {
   Chunk *next;
   uint32_t seq;
   unsigned len;
   bool fin;
   unsigned written;
   uint8_t data[];
};

} // namespace

struct TcpNatConn {
   NatPollEntry entry;
   TcpNatConn *next, *prev;
   uint32_t guest, remote;
   uint16_t guestPort, remotePort;
   struct sockaddr_in local;
   int prec;
   uint32_t iss, irs;
   unsigned mss;
   NatTimer ackTimer, rexmitTimer, timeWaitTimer, lifeTimer;
   int state;
   bool hostEof, hostRst, ackAfterWrite, blocked;
   int kaState;
   long kaLast;
   uint32_t rcvNxt, rcvRight;
   bool synKnown;
   Chunk *ooo, *wq, *wqTail;
   uint32_t sndUna, sndNxt, sndRight;
   uint8_t *ring;
   unsigned cap, start, queued, dataBytes;
   bool synQ, finQ, rstPending;
   uint16_t synIpId;
   uint32_t synSeq;
   short events;
   const TcpNatOps *ops;
   void *alg;
   long lastUse;     /* seconds: last segment from the guest or data from the host */
   bool writeDue;    /* guest data queued this pass, for the ACK timer to write */
   bool offerWs;     /* our SYN carries the window-scale option */
   bool guestWs;     /* the guest's SYN carried it, with this shift */
   uint8_t sndShift;
   bool wsOk;        /* both did: windows are scaled after the SYNs */
   bool counted;     /* in the guest's share of the caps */
};

namespace {

/* The host socket's local address is read only when something needs it (a rewriter, an
 * ICMP error, the control port's check): connect(2) chooses it, and most connections are
 * over before anyone asks. */
void
EnsureLocal(TcpNatConn *c)
{
   if ((c->local.sin_port == 0 || c->local.sin_addr.s_addr == 0) && c->entry.fd >= 0) {
      socklen_t sl = sizeof c->local;
      if (getsockname(c->entry.fd, (struct sockaddr *)&c->local, &sl) < 0) {
         memset(&c->local, 0, sizeof c->local);
      }
   }
}

ssize_t
DefRead(TcpNatConn *, int fd, void *buf, size_t len)
{
   return recv(fd, buf, len, MSG_DONTWAIT);
}

ssize_t
DefWrite(TcpNatConn *, int fd, const void *buf, size_t len)
{
   return send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int
DefShutdown(TcpNatConn *, int fd)
{
   return shutdown(fd, SHUT_WR);
}

int
DefClose(TcpNatConn *, int fd)
{
   return close(fd);
}

bool
DefNotify(TcpNatConn *, const uint8_t *, size_t, bool, std::string *)
{
   return false;
}

} // namespace

const TcpNatOps tcpNatDefaultOps = { DefRead, DefWrite, DefShutdown, DefClose, DefNotify };

namespace {

TcpNatConn head;
bool headInit;
size_t connCount;

/* The live connections by key; deleted ones leave it at once, so the per-segment
 * look-up never meets the connections waiting to be reaped. */
struct ConnKey {
   uint32_t guest, remote;
   uint16_t guestPort, remotePort;
   bool operator==(const ConnKey &o) const
   {
      return guest == o.guest && remote == o.remote && guestPort == o.guestPort &&
             remotePort == o.remotePort;
   }
};
struct ConnKeyHash {
   size_t operator()(const ConnKey &k) const
   {
      uint64_t a = (uint64_t)k.guest << 32 | k.remote;
      uint64_t b = (uint64_t)k.guestPort << 16 | k.remotePort;
      return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
   }
};
std::unordered_map<ConnKey, TcpNatConn *, ConnKeyHash> connTable;

ConnKey
KeyOf(const TcpNatConn *c)
{
   return ConnKey{ c->guest, c->remote, c->guestPort, c->remotePort };
}

void
Unindex(TcpNatConn *c)
{
   auto it = connTable.find(KeyOf(c));
   if (it != connTable.end() && it->second == c) {
      connTable.erase(it);
   }
}
NatGuestUse guestUse;
const char capName[] = "TCP connections";
int segmentsSent, rexmits;

/* x in (a, b] going forward from a; a == b admits only b. */
bool
InRange(uint32_t x, uint32_t a, uint32_t b)
{
   if (a == b) {
      return x == b;
   }
   return x - a - 1 < b - a;
}

bool
SeqLt(uint32_t a, uint32_t b)
{
   return (int32_t)(a - b) < 0;
}

void
InitHead(void)
{
   if (!headInit) {
      head.next = head.prev = &head;
      headInit = true;
   }
}

void
SetEvents(TcpNatConn *c, short ev)
{
   if (c->events != ev) {
      c->events = ev;
      NatPoll_SetEvents(&c->entry, ev);
   }
}

void
FreeChunks(Chunk *c)
{
   while (c != nullptr) {
      Chunk *n = c->next;
      free(c);
      c = n;
   }
}

void
StopTimers(TcpNatConn *c)
{
   NatTimer_Remove(&c->ackTimer);
   NatTimer_Remove(&c->rexmitTimer);
   NatTimer_Remove(&c->timeWaitTimer);
   NatTimer_Remove(&c->lifeTimer);
}

void
Uncount(TcpNatConn *c)
{
   if (c->counted) {
      c->counted = false;
      if (guestUse.Drop(c->guest)) {
         NatLimits_ForgetGuest(capName, c->guest);
      }
   }
}

void
Delete(TcpNatConn *c)
{
   StopTimers(c);
   Uncount(c);
   Unindex(c);
   if (!c->entry.deleted) {
      NatPoll_Delete(&c->entry);
   }
}

void
Destroy(NatPollEntry *e)
{
   TcpNatConn *c = reinterpret_cast<TcpNatConn *>(e);
   StopTimers(c);
   Uncount(c);
   Unindex(c);
   c->prev->next = c->next;
   c->next->prev = c->prev;
   connCount--;
   if (e->fd >= 0) {
      c->ops->close(c, e->fd);
   }
   FreeChunks(c->ooo);
   FreeChunks(c->wq);
   free(c->ring);
   free(c);
}

uint16_t
Window(const TcpNatConn *c, bool syn)
{
   uint32_t w = c->rcvRight - c->rcvNxt;
   if (c->wsOk && !syn) {
      w >>= TCP_WS_SHIFT;
   }
   return (uint16_t)(w > 65535 ? 65535 : w);
}

unsigned
RingLimit(const TcpNatConn *c)
{
   return c->wsOk ? TCP_RING_LIMIT_WS : TCP_RING_LIMIT;
}

uint16_t
TcpChecksum(uint32_t src, uint32_t dst, const uint8_t *seg, unsigned len)
{
   uint8_t pseudo[12];
   NatPutAddr(pseudo, src);
   NatPutAddr(pseudo + 4, dst);
   pseudo[8] = 0;
   pseudo[9] = 6;
   NatPut16(pseudo + 10, (uint16_t)len);
   uint32_t sum = NatCsumPartial(pseudo, 12, 0);
   return NatCsumFold(seg != nullptr ? NatCsumPartial(seg, len, sum) : sum);
}

/*
 * Sends one segment from src to dst; the data may come in two pieces (the ring's wrap).
 * With gso, a segment of more data than that is cut by the device into frames of gso
 * bytes each, the checksum left for it to complete.
 */
bool
Emit(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq, uint32_t ack,
     uint8_t flags, uint16_t win, const uint8_t *d1, unsigned l1, const uint8_t *d2,
     unsigned l2, bool mssOption, bool wsOption = false, unsigned gso = 0)
{
   unsigned hl = mssOption ? (wsOption ? 28 : 24) : 20;
   SkBuff *skb = SkBuff_Alloc(NAT_HEADROOM + hl + l1 + l2);
   if (skb == nullptr) {
      return false;
   }
   SkBuff_Reserve(skb, NAT_HEADROOM);
   uint8_t *t = SkBuff_Put(skb, hl + l1 + l2);
   memcpy(t, &sport, 2);
   memcpy(t + 2, &dport, 2);
   uint32_t v = htonl(seq);
   memcpy(t + 4, &v, 4);
   v = htonl(ack);
   memcpy(t + 8, &v, 4);
   t[12] = (uint8_t)((hl / 4) << 4);
   t[13] = flags;
   NatPut16(t + 14, win);
   NatPut16(t + 16, 0);
   NatPut16(t + 18, 0);
   if (mssOption) {
      t[20] = 2;
      t[21] = 4;
      NatPut16(t + 22, NAT_TCP_MSS);
      if (wsOption) {
         t[24] = 1;
         t[25] = 3;
         t[26] = 3;
         t[27] = TCP_WS_SHIFT;
      }
   }
   if (l1 > 0) {
      memcpy(t + hl, d1, l1);
   }
   if (l2 > 0) {
      memcpy(t + hl + l1, d2, l2);
   }
   if (gso > 0 && l1 + l2 > gso) {
      skb->gsoSize = gso;
      skb->h = t;
      NatPut16(t + 16, (uint16_t)~TcpChecksum(src, dst, nullptr, hl + l1 + l2));
   } else {
      NatPut16(t + 16, TcpChecksum(src, dst, t, hl + l1 + l2));
   }
   NatIp_Send(dst, src, 6, skb);
   return true;
}

bool
SendFlags(TcpNatConn *c, uint32_t seq, uint8_t flags, const uint8_t *d1, unsigned l1,
          const uint8_t *d2, unsigned l2, bool mss, unsigned gso = 0)
{
   if (c->synKnown) {
      flags |= TCP_ACK;
   }
   bool syn = (flags & TCP_SYN) != 0;
   bool ok = Emit(c->remote, c->remotePort, c->guest, c->guestPort, seq,
                  c->synKnown ? c->rcvNxt : 0, flags, Window(c, syn), d1, l1, d2, l2, mss,
                  mss && c->offerWs, gso);
   if (ok) {
      segmentsSent++;
      if (!c->writeDue) {
         /* This segment carried the ACK; with guest data still to write the timer stays
          * (it writes them and then updates the window). */
         NatTimer_Remove(&c->ackTimer);
      }
   }
   return ok;
}

void
SendAck(TcpNatConn *c)
{
   if (!SendFlags(c, c->sndNxt, 0, nullptr, 0, nullptr, 0, false)) {
      NatTimer_AddIn(&c->ackTimer, 10);
   }
}

void
ResetToGuest(TcpNatConn *c)
{
   SendFlags(c, c->sndNxt, TCP_RST, nullptr, 0, nullptr, 0, false);
   Delete(c);
}

void
ArmRexmit(TcpNatConn *c)
{
   NatTimer_Remove(&c->rexmitTimer);
   if (c->sndUna != c->sndNxt) {
      NatTimer_AddIn(&c->rexmitTimer, 100);
   }
}

/*
 * Data a segment toward the guest may carry: the guest's MSS, or where the device cuts
 * segments itself as many whole MSS as one IP datagram holds.
 */
unsigned
SegmentLimit(const TcpNatConn *c)
{
   if (natG.frameHeader == 0 || c->mss == 0) {
      return c->mss;
   }
   unsigned most = 65535 - 20 - 20;
   return most / c->mss * c->mss;
}

void
SendPath(TcpNatConn *c)
{
   if (c->rstPending) {
      ResetToGuest(c);
      return;
   }
   const unsigned limit = SegmentLimit(c);
   while (c->queued > c->sndNxt - c->sndUna) {
      unsigned off = c->sndNxt - c->sndUna;
      if (c->synQ && off == 0) {
         if (!SendFlags(c, c->sndNxt, TCP_SYN, nullptr, 0, nullptr, 0, true)) {
            break;
         }
         c->sndNxt++;
         continue;
      }
      unsigned dataOff = off - (c->synQ ? 1 : 0);
      unsigned avail = dataOff < c->dataBytes ? c->dataBytes - dataOff : 0;
      unsigned n = avail < limit ? avail : limit;
      bool fin = c->finQ && n == avail;
      if (n == 0 && !fin) {
         break;
      }
      uint8_t flags = 0;
      if (n > 0 && n == avail && !natG.disablePush) {
         flags |= TCP_PSH;
      }
      if (fin) {
         flags |= TCP_FIN;
      }
      unsigned pos = c->cap > 0 ? (c->start + dataOff) % c->cap : 0;
      unsigned l1 = n, l2 = 0;
      if (pos + n > c->cap) {
         l1 = c->cap - pos;
         l2 = n - l1;
      }
      if (!SendFlags(c, c->sndNxt, flags, c->ring + pos, l1, c->ring, l2, false, c->mss)) {
         break;
      }
      c->sndNxt += n + (fin ? 1 : 0);
      if (fin && c->state == ST_ESTABLISHED) {
         c->state = ST_FIN_WAIT_1;
      }
   }
   ArmRexmit(c);
}

bool
QueueSyn(TcpNatConn *c)
{
   if (c->queued != 0) {
      errno = EINVAL;
      return false;
   }
   c->queued = 1;
   c->synQ = true;
   NatTimer_AddIn(&c->lifeTimer, 30000);
   return true;
}

void
AckProcess(TcpNatConn *c, uint32_t a, unsigned w)
{
   if (InRange(a, c->sndUna, c->sndNxt) && a != c->sndUna) {
      unsigned n = a - c->sndUna;
      c->queued -= n < c->queued ? n : c->queued;
      if (c->synQ) {
         c->synQ = false;
         n--;
      }
      unsigned d = n < c->dataBytes ? n : c->dataBytes;
      c->dataBytes -= d;
      if (c->cap > 0) {
         c->start = (c->start + d) % c->cap;
      }
      if (c->queued == 0) {
         NatTimer_Remove(&c->lifeTimer);
         if (c->finQ) {
            c->finQ = false;
            if (c->state == ST_CLOSE_WAIT || c->state == ST_LAST_ACK) {
               Delete(c);
               return;
            }
            if (c->state == ST_CLOSING) {
               c->state = ST_TIME_WAIT;
               NatTimer_AddIn(&c->timeWaitTimer, natG.timeWaitTimeout * 1000L);
            } else {
               c->state = ST_FIN_WAIT_2;
            }
         }
      }
   }
   c->sndUna = a;
   uint32_t right = a + w;
   if (!SeqLt(right, c->sndRight) || w >= c->queued) {
      c->sndRight = right;
   }
   if (c->queued < w && !c->hostEof && !c->hostRst) {
      SetEvents(c, (short)(c->events | POLLIN));
   }
   ArmRexmit(c);
}

/* Drops the first n written bytes of the write queue (chunks wholly written are freed, a
 * FIN among them shuts the socket down for writing). */
void
Written(TcpNatConn *c, size_t n)
{
   c->rcvRight += (uint32_t)n;
   while (c->wq != nullptr) {
      Chunk *ch = c->wq;
      size_t take = ch->len - ch->written;
      if (take > n) {
         ch->written += (unsigned)n;
         return;
      }
      n -= take;
      ch->written = ch->len;
      if (ch->fin) {
         c->ops->shutdown(c, c->entry.fd);
      }
      c->wq = ch->next;
      if (c->wq == nullptr) {
         c->wqTail = nullptr;
      }
      free(ch);
   }
}

#define WRITE_IOV 64

void
WriteHost(TcpNatConn *c)
{
   c->blocked = false;
   c->writeDue = false;
   bool plain = c->ops->write == tcpNatDefaultOps.write;
   while (c->wq != nullptr) {
      Chunk *ch = c->wq;
      if (ch->written == ch->len) {
         Written(c, 0);   /* an empty chunk: its FIN alone */
         continue;
      }
      ssize_t n;
      if (plain) {
         /* Everything the guest sent since the last pass in one call: the kernel's cost
          * is per call, not per byte. */
         struct iovec iov[WRITE_IOV];
         int k = 0;
         for (Chunk *x = ch; x != nullptr && k < WRITE_IOV; x = x->next) {
            if (x->len > x->written) {
               iov[k].iov_base = x->data + x->written;
               iov[k].iov_len = x->len - x->written;
               k++;
            }
            if (x->fin) {
               break;   /* the shutdown comes after this chunk */
            }
         }
         struct msghdr mh;
         memset(&mh, 0, sizeof mh);
         mh.msg_iov = iov;
         mh.msg_iovlen = (size_t)k;
         n = sendmsg(c->entry.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
         n = c->ops->write(c, c->entry.fd, ch->data + ch->written, ch->len - ch->written);
      }
      if (n <= 0) {
         if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            c->blocked = true;
         }
         break;
      }
      Written(c, (size_t)n);
   }
   if (c->ackAfterWrite) {
      c->ackAfterWrite = false;
      SendAck(c);
   }
   SetEvents(c, (short)(c->blocked ? (c->events | POLLOUT) : (c->events & ~POLLOUT)));
}

Chunk *
NewChunk(uint32_t seq, const uint8_t *data, unsigned len, bool fin)
{
   Chunk *ch = static_cast<Chunk *>(malloc(sizeof *ch + len));
   if (ch == nullptr) {
      return nullptr;
   }
   ch->next = nullptr;
   ch->seq = seq;
   ch->len = len;
   ch->fin = fin;
   ch->written = 0;
   memcpy(ch->data, data, len);
   return ch;
}

void
Deliver(TcpNatConn *c, Chunk *ch)
{
   c->rcvNxt += ch->len + (ch->fin ? 1 : 0);
   if (ch->fin) {
      switch (c->state) {
      case ST_ESTABLISHED: c->state = ST_CLOSE_WAIT; break;
      case ST_FIN_WAIT_1: c->state = ST_CLOSING; break;
      case ST_FIN_WAIT_2:
         c->state = ST_TIME_WAIT;
         NatTimer_AddIn(&c->timeWaitTimer, natG.timeWaitTimeout * 1000L);
         break;
      default: break;
      }
   }
   std::string repl;
   if (c->ops->notify(c, ch->data, ch->len, ch->fin, &repl)) {
      /* The window offered to the guest counts what it sent, not what the rewriter made
       * of it: the right edge moves by the difference, and writing the new bytes moves it
       * back. */
      Chunk *n = NewChunk(ch->seq, reinterpret_cast<const uint8_t *>(repl.data()),
                          (unsigned)repl.size(), ch->fin);
      if (n != nullptr) {
         c->rcvRight += ch->len;
         c->rcvRight -= n->len;
         free(ch);
         ch = n;
      }
   }
   if (ch->len == 0 && !ch->fin) {
      free(ch);
      return;
   }
   ch->next = nullptr;
   if (c->wqTail != nullptr) {
      c->wqTail->next = ch;
   } else {
      c->wq = ch;
   }
   c->wqTail = ch;
}

/* Adds [s, s+len) to the out-of-order queue around what it already holds. */
void
AddOutOfOrder(TcpNatConn *c, uint32_t s, const uint8_t *data, unsigned len, bool fin)
{
   uint32_t e = s + len;
   uint32_t pos = s;
   Chunk **link = &c->ooo;
   while (*link != nullptr && SeqLt(pos, e)) {
      Chunk *ch = *link;
      uint32_t ce = ch->seq + ch->len;
      if (!SeqLt(pos, ce)) {
         link = &ch->next;
         continue;
      }
      if (SeqLt(pos, ch->seq)) {
         uint32_t pe = SeqLt(e, ch->seq) ? e : ch->seq;
         Chunk *p = NewChunk(pos, data + (pos - s), pe - pos, fin && pe == e);
         if (p == nullptr) {
            return;
         }
         p->next = ch;
         *link = p;
         link = &p->next;
         pos = pe;
         continue;
      }
      if (fin && ce == e) {
         ch->fin = true;
      }
      pos = ce;
      link = &ch->next;
   }
   if (len == 0 && fin) {
      /* A lone FIN: in sequence order, unless a chunk already ends there with it. */
      while (*link != nullptr && SeqLt((*link)->seq + (*link)->len, pos)) {
         link = &(*link)->next;
      }
      if (*link != nullptr && (*link)->seq + (*link)->len == pos) {
         (*link)->fin = true;
         return;
      }
   }
   if (SeqLt(pos, e) || (pos == e && fin && len == 0)) {
      Chunk *p = NewChunk(pos, data + (pos - s), e - pos, fin);
      if (p != nullptr) {
         p->next = *link;
         *link = p;
      }
   }
}

void
DataPath(TcpNatConn *c, uint32_t seq, const uint8_t *data, unsigned len, bool fin)
{
   uint32_t spanEnd = seq + len + (fin ? 1 : 0);
   if (!SeqLt(c->rcvNxt, spanEnd) || !SeqLt(seq, c->rcvRight)) {
      return;
   }
   if (SeqLt(seq, c->rcvNxt)) {
      unsigned d = c->rcvNxt - seq;
      if (d > len) {
         d = len;
      }
      data += d;
      len -= d;
      seq += d;
   }
   if (SeqLt(c->rcvRight, seq + len)) {
      len = c->rcvRight - seq;
      fin = false;
   }
   if (seq == c->rcvNxt) {
      Chunk *ch = NewChunk(seq, data, len, fin);
      if (ch == nullptr) {
         return;
      }
      Deliver(c, ch);
      while (c->ooo != nullptr) {
         Chunk *o = c->ooo;
         uint32_t oe = o->seq + o->len;
         if (SeqLt(c->rcvNxt, o->seq)) {
            break;
         }
         c->ooo = o->next;
         if (!SeqLt(c->rcvNxt, oe) && !(oe == c->rcvNxt && o->fin)) {
            free(o);
            continue;
         }
         unsigned d = c->rcvNxt - o->seq;
         if (d > 0) {
            memmove(o->data, o->data + d, o->len - d);
            o->len -= d;
            o->seq += d;
         }
         Deliver(c, o);
      }
      /* Written once per loop pass, by the ACK timer armed for now. */
      if (!c->blocked) {
         c->writeDue = true;
      }
      return;
   }
   AddOutOfOrder(c, seq, data, len, fin);
}

void
KeepAlive(TcpNatConn *c, bool probe)
{
   int t = (int)(natNow.tv_sec - c->kaLast);
   if (t < 1) {
      t = 1;
   }
   int one = 1;
   switch (c->kaState) {
   case 0:
      if (probe) {
         setsockopt(c->entry.fd, IPPROTO_TCP, TCP_KEEPIDLE, &t, sizeof t);
         setsockopt(c->entry.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
         c->kaState = 1;
      }
      break;
   case 1:
      if (probe) {
         setsockopt(c->entry.fd, IPPROTO_TCP, TCP_KEEPINTVL, &t, sizeof t);
         c->kaState = 2;
      } else {
         c->kaState = 3;
      }
      break;
   case 2:
      if (!probe) {
         c->kaState = 3;
      }
      break;
   case 3:
      if (probe) {
         setsockopt(c->entry.fd, IPPROTO_TCP, TCP_KEEPIDLE, &t, sizeof t);
         c->kaState = 1;
      }
      break;
   }
   c->kaLast = natNow.tv_sec;
}

void
GrowRing(TcpNatConn *c)
{
   unsigned ncap = c->cap == 0 ? 1024 : c->cap * 2;
   if (ncap > RingLimit(c)) {
      ncap = RingLimit(c);
   }
   uint8_t *n = static_cast<uint8_t *>(malloc(ncap));
   if (n == nullptr) {
      return;
   }
   for (unsigned i = 0; i < c->dataBytes; i++) {
      n[i] = c->ring[(c->start + i) % c->cap];
   }
   free(c->ring);
   c->ring = n;
   c->cap = ncap;
   c->start = 0;
}

void
ReadHost(TcpNatConn *c)
{
   bool any = false;
   for (int reads = 0; reads < 64; reads++) {
      uint32_t window = c->sndRight - c->sndUna;
      if (c->queued >= window || c->finQ || c->rstPending) {
         break;
      }
      if (c->dataBytes == c->cap) {
         if (c->cap >= RingLimit(c)) {
            break;
         }
         unsigned before = c->cap;
         GrowRing(c);
         if (c->cap == before) {
            break;
         }
      }
      unsigned tail = (c->start + c->dataBytes) % c->cap;
      unsigned room = (tail >= c->start || c->dataBytes == 0) ? c->cap - tail
                                                               : c->start - tail;
      unsigned allow = window - c->queued;
      if (room > allow) {
         room = allow;
      }
      ssize_t n = c->ops->read(c, c->entry.fd, c->ring + tail, room);
      if (n > 0) {
         c->dataBytes += (unsigned)n;
         c->queued += (unsigned)n;
         c->lastUse = natNow.tv_sec;
         NatTimer_AddIn(&c->lifeTimer, 30000);
         any = true;
         continue;
      }
      if (n == 0) {
         c->finQ = true;
         c->queued++;
         c->hostEof = true;
         NatTimer_AddIn(&c->lifeTimer, 30000);
         any = true;
      } else if (errno == ECONNRESET) {
         c->rstPending = true;
         c->hostRst = true;
         NatTimer_AddIn(&c->lifeTimer, 30000);
         any = true;
      }
      break;
   }
   if (c->queued >= c->sndRight - c->sndUna || c->hostEof || c->hostRst) {
      SetEvents(c, (short)(c->events & ~POLLIN));
   }
   if (any) {
      SendPath(c);
   }
}

void
HostConnected(TcpNatConn *c)
{
   c->state = ST_SYN_RECEIVED;
   SetEvents(c, POLLIN);
   QueueSyn(c);
   SendPath(c);
}

void
HostEvent(NatPollEntry *e, struct pollfd *pfd)
{
   TcpNatConn *c = reinterpret_cast<TcpNatConn *>(e);
   short rev = pfd->revents;
   int err = 0;
   socklen_t el = sizeof err;
   if (rev & POLLERR) {
      getsockopt(e->fd, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0) {
         ResetToGuest(c);
         return;
      }
   }
   if (rev & POLLOUT) {
      if (c->state == ST_CONNECTING) {
         err = 0;
         getsockopt(e->fd, SOL_SOCKET, SO_ERROR, &err, &el);
         if (err != 0) {
            ResetToGuest(c);
            return;
         }
         HostConnected(c);
         return;
      }
      c->ackAfterWrite = true;
      WriteHost(c);
   }
   if ((rev & POLLHUP) && (c->events & POLLIN)) {
      rev |= POLLIN;
   }
   if ((rev & POLLIN) && !e->deleted && (c->events & POLLIN)) {
      ReadHost(c);
   }
}

void
AckTimer(NatTimer *, void *data)
{
   TcpNatConn *c = static_cast<TcpNatConn *>(data);
   if (c->writeDue && !c->blocked) {
      WriteHost(c);
   }
   SendAck(c);
}

void
RexmitTimer(NatTimer *, void *data)
{
   TcpNatConn *c = static_cast<TcpNatConn *>(data);
   if (c->sndUna != c->sndNxt) {
      c->sndNxt = c->sndUna;
      rexmits++;
      SendPath(c);
   }
}

void
DeleteTimer(NatTimer *, void *data)
{
   Delete(static_cast<TcpNatConn *>(data));
}

/* The 30-second timer; a host connect still in progress then (a silent address) answers
 * the guest with a reset instead of holding the socket for the kernel's SYN retries. */
void
LifeTimer(NatTimer *, void *data)
{
   TcpNatConn *c = static_cast<TcpNatConn *>(data);
   if (c->state == ST_CONNECTING) {
      ResetToGuest(c);
   } else {
      Delete(c);
   }
}

bool
HalfOpen(const TcpNatConn *c)
{
   return c->state == ST_CONNECTING || c->state == ST_SYN_SENT ||
          c->state == ST_SYN_RECEIVED || c->state == ST_LISTEN;
}

/* The guest's connection to give up for a new one: its oldest half-open, else the one
 * idle longest. */
TcpNatConn *
Victim(uint32_t guest)
{
   TcpNatConn *idle = nullptr;
   for (TcpNatConn *x = head.next; x != &head; x = x->next) {
      if (x->entry.deleted || !x->counted || x->guest != guest) {
         continue;
      }
      if (HalfOpen(x)) {
         return x;
      }
      if (idle == nullptr || x->lastUse < idle->lastUse) {
         idle = x;
      }
   }
   return idle;
}

void
Evict(uint32_t guest)
{
   TcpNatConn *v = Victim(guest);
   if (v != nullptr) {
      ResetToGuest(v);
   }
}

/* Makes room for one more connection of guest within the caps. */
void
MakeRoom(uint32_t guest)
{
   if (guestUse.Of(guest) >= natCaps.tcpGuest) {
      NatLimits_NoteCap(capName, guest, natCaps.tcpGuest);
      Evict(guest);
   }
   if (guestUse.total >= natCaps.tcpTotal) {
      Evict(guestUse.Heaviest());
   }
}

uint32_t
RandomIss(void)
{
   return (uint32_t)rand() ^ ((uint32_t)rand() << 16);
}

/* Whether a new stream socket's buffer must be raised to hold the guest's window. A new
 * socket's sizes are the kernel's defaults, the same for every socket, so they are read
 * once. A send buffer that the kernel sizes itself grows on connect to several initial
 * congestion windows and on with the connection, up to the configured maximum: it needs
 * no raising (and a fixed size would stop that growth) unless that maximum is below the
 * window. */
struct BufferPlan {
   bool known;
   bool raise[2];   /* SO_RCVBUF, SO_SNDBUF */
};
BufferPlan bufferPlan;

long
SysctlThird(const char *path)
{
   FILE *f = fopen(path, "re");
   if (f == nullptr) {
      return -1;
   }
   long a, b, c;
   int n = fscanf(f, "%ld %ld %ld", &a, &b, &c);
   fclose(f);
   return n == 3 ? c : -1;
}

void
RaiseBuffers(int fd)
{
   static const int opts[2] = { SO_RCVBUF, SO_SNDBUF };
   if (!bufferPlan.known) {
      for (int i = 0; i < 2; i++) {
         int v = 0;
         socklen_t l = sizeof v;
         bufferPlan.raise[i] = getsockopt(fd, SOL_SOCKET, opts[i], &v, &l) == 0 &&
                               v <= TCP_WINDOW - 1;
      }
      if (bufferPlan.raise[1] && SysctlThird("/proc/sys/net/ipv4/tcp_wmem") >= 2L * TCP_WINDOW) {
         bufferPlan.raise[1] = false;
      }
      bufferPlan.known = true;
   }
   for (int i = 0; i < 2; i++) {
      if (bufferPlan.raise[i]) {
         int v = TCP_WINDOW;
         setsockopt(fd, SOL_SOCKET, opts[i], &v, sizeof v);
      }
   }
}

TcpNatConn *
NewConn(int fd, uint32_t guest, uint16_t guestPort, uint32_t remote, uint16_t remotePort)
{
   InitHead();
   TcpNatConn *c = static_cast<TcpNatConn *>(calloc(1, sizeof *c));
   if (c == nullptr) {
      return nullptr;
   }
   NatPoll_InitEntry(&c->entry, HostEvent, Destroy);
   c->entry.fd = fd;
   c->entry.owner = c;
   c->guest = guest;
   c->guestPort = guestPort;
   c->remote = remote;
   c->remotePort = remotePort;
   c->state = ST_LISTEN;
   c->ops = &tcpNatDefaultOps;
   c->mss = NAT_TCP_MSS;
   c->kaLast = natNow.tv_sec;
   NatTimer_Init(&c->ackTimer, AckTimer, c);
   NatTimer_Init(&c->rexmitTimer, RexmitTimer, c);
   NatTimer_Init(&c->timeWaitTimer, DeleteTimer, c);
   NatTimer_Init(&c->lifeTimer, LifeTimer, c);
   c->lastUse = natNow.tv_sec;
   c->next = &head;
   c->prev = head.prev;
   head.prev->next = c;
   head.prev = c;
   connCount++;
   if (NatPoll_Add(&c->entry) < 0) {
      c->prev->next = c->next;
      c->next->prev = c->prev;
      connCount--;
      free(c);
      return nullptr;
   }
   c->counted = true;
   guestUse.Add(guest);
   connTable[KeyOf(c)] = c;
   return c;
}

/* The guest's MSS option of a SYN: segments toward it are no larger. */
void
TakeMss(TcpNatConn *c, const uint8_t *th, unsigned hl)
{
   for (unsigned i = 20; i < hl;) {
      uint8_t kind = th[i];
      if (kind == 0) {
         break;
      }
      if (kind == 1) {
         i++;
         continue;
      }
      if (i + 1 >= hl || th[i + 1] < 2 || i + th[i + 1] > hl) {
         break;
      }
      if (kind == 2 && th[i + 1] == 4) {
         unsigned v = NatGet16(th + i + 2);
         if (v > 0 && v < c->mss) {
            c->mss = v;
         }
      }
      if (kind == 3 && th[i + 1] == 3) {
         c->guestWs = true;
         c->sndShift = th[i + 2] > 14 ? 14 : th[i + 2];
      }
      i += th[i + 1];
   }
}

/* After the guest's SYN: scaling holds when both SYNs carry the option, and the window
 * offered to the guest grows with it. */
void
SettleScaling(TcpNatConn *c)
{
   c->wsOk = c->offerWs && c->guestWs;
   if (c->wsOk) {
      c->rcvRight = c->irs + 1 + TCP_WINDOW_WS;
   }
}

void
ReplyReset(uint32_t src, uint32_t dst, const uint8_t *th, unsigned len)
{
   uint8_t flags = th[13];
   if (flags & TCP_RST) {
      return;
   }
   uint16_t sport, dport;
   memcpy(&sport, th, 2);
   memcpy(&dport, th + 2, 2);
   uint32_t seq = ntohl(NatGetAddr(th + 4));
   uint32_t ack = ntohl(NatGetAddr(th + 8));
   if (flags & TCP_ACK) {
      Emit(dst, dport, src, sport, ack, 0, TCP_RST, 0x7fff, nullptr, 0, nullptr, 0, false);
   } else {
      uint32_t a = seq + len + ((flags & TCP_SYN) ? 1 : 0) + ((flags & TCP_FIN) ? 1 : 0);
      Emit(dst, dport, src, sport, 0, a, TCP_RST | TCP_ACK, 0x7fff, nullptr, 0, nullptr, 0,
           false);
   }
   segmentsSent++;
}

void
Outgoing(SkBuff *skb, const uint8_t *th, unsigned hl, uint32_t src, uint16_t sport,
         uint32_t dst, uint16_t dport, int prec)
{
   MakeRoom(src);
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
         /* Something else took the descriptors: the heaviest guest gives one back (at
          * the end of this pass), and this guest's SYN comes again. */
         Evict(guestUse.Heaviest());
      }
      return;
   }
   /* connect(2) picks the port and the source address itself; a bind is needed only for a
    * privileged port or an external address. */
   if (NatPriv_Bind(0, fd, sport, dport, true) < 0) {
      close(fd);
      return;
   }
   RaiseBuffers(fd);
   TcpNatConn *c = NewConn(fd, src, sport, dst, dport);
   if (c == nullptr) {
      close(fd);
      return;
   }
   if (dport == htons(21)) {
      FtpAlg_AttachOutgoing(c);
   } else if (dport == htons(1723)) {
      PptpAlg_Attach(c);
   }
   c->prec = prec;
   c->irs = ntohl(NatGetAddr(th + 4));
   c->rcvNxt = c->irs + 1;
   c->rcvRight = c->irs + 1 + TCP_WINDOW;
   c->synKnown = true;
   TakeMss(c, th, hl);
   c->offerWs = c->guestWs;
   SettleScaling(c);
   c->iss = RandomIss();
   c->sndUna = c->sndNxt = c->iss;
   c->sndRight = c->iss + 1;
   memcpy(&c->synIpId, skb->nh + 4, 2);
   memcpy(&c->synSeq, th + 4, 4);
   c->state = ST_CONNECTING;
   SetEvents(c, POLLOUT | POLLHUP);
   struct sockaddr_in to;
   memset(&to, 0, sizeof to);
   to.sin_family = AF_INET;
   to.sin_addr.s_addr = dst == natG.gateway ? htonl(INADDR_LOOPBACK) : dst;
   to.sin_port = dport;
   /* The local address is read when something asks for it (EnsureLocal). */
   int rc = connect(fd, (struct sockaddr *)&to, sizeof to);
   if (rc == 0) {
      HostConnected(c);
   } else if (errno != EINPROGRESS) {
      Delete(c);
   } else {
      NatTimer_AddIn(&c->lifeTimer, 30000);
   }
}

} // namespace

void
TcpNat_Input(SkBuff *skb)
{
   if (skb->pktType != 0 || skb->route == 1) {
      return;
   }
   const uint8_t *iph = skb->nh;
   uint32_t src = NatGetAddr(iph + 12), dst = NatGetAddr(iph + 16);
   const uint8_t *sb = iph + 12, *db = iph + 16;
   if (sb[0] == 0 || sb[0] >= 224 || db[0] == 0 || db[0] >= 224) {
      return;
   }
   unsigned tlen = skb->len;
   uint8_t *th = skb->data;
   if (tlen < 20) {
      return;
   }
   unsigned hl = (th[12] >> 4) * 4u;
   if (hl < 20 || hl > tlen) {
      return;
   }
   /* A checksum completed from the device header was made from these bytes: checking it
    * again would only read the segment once more. */
   if (skb->csumDone != th + 16 && TcpChecksum(src, dst, th, tlen) != 0) {
      return;
   }
   const uint8_t *data = th + hl;
   unsigned len = tlen - hl;
   int prec = iph[1] >> 5;
   uint8_t flags = th[13];
   uint16_t sport, dport;
   memcpy(&sport, th, 2);
   memcpy(&dport, th + 2, 2);
   uint32_t seq = ntohl(NatGetAddr(th + 4));
   uint32_t ack = ntohl(NatGetAddr(th + 8));
   unsigned win = NatGet16(th + 14);

   InitHead();
   TcpNatConn *c = nullptr;
   auto found = connTable.find(ConnKey{ src, dst, sport, dport });
   if (found != connTable.end() && !found->second->entry.deleted) {
      c = found->second;
   }
   if (c == nullptr) {
      if (flags & TCP_RST) {
         return;
      }
      if (flags & TCP_ACK) {
         ReplyReset(src, dst, th, len);
         return;
      }
      if (!(flags & TCP_SYN)) {
         return;
      }
      if (dst == natG.gateway && NatControl_IsTcpPort(ntohs(dport))) {
         /*
          * The gateway stands for the host's loopback, where the control port also
          * answers: a guest would read every other guest's tables there.
          */
         ReplyReset(src, dst, th, len);
         return;
      }
      Outgoing(skb, th, hl, src, sport, dst, dport, prec);
      return;
   }
   if (c->state == ST_CLOSED) {
      ReplyReset(src, dst, th, len);
      return;
   }
   c->lastUse = natNow.tv_sec;
   if (c->wsOk && !(flags & TCP_SYN)) {
      win <<= c->sndShift;
   }
   if (c->state == ST_SYN_SENT) {
      if ((flags & TCP_ACK) && !InRange(ack, c->iss, c->sndNxt)) {
         ReplyReset(src, dst, th, len);
         return;
      }
      if (flags & TCP_RST) {
         if ((flags & TCP_ACK) && (ack == c->sndUna || InRange(ack, c->sndUna, c->sndNxt))) {
            Delete(c);
         }
         return;
      }
      if (!(flags & TCP_ACK)) {
         c->prec = prec;
      } else if (prec != c->prec) {
         ReplyReset(src, dst, th, len);
         return;
      }
      if (!(flags & TCP_SYN)) {
         return;
      }
      c->irs = seq;
      c->rcvNxt = seq + 1;
      c->rcvRight = seq + 1 + TCP_WINDOW;
      c->synKnown = true;
      TakeMss(c, th, hl);
      SettleScaling(c);
      if (flags & TCP_ACK) {
         AckProcess(c, ack, win);
         if (c->entry.deleted) {
            return;
         }
      }
      if (c->sndUna != c->iss && InRange(c->sndUna, c->iss, c->iss + (1u << 24))) {
         c->state = ST_ESTABLISHED;
         SendAck(c);
      } else {
         /* Simultaneous open: our SYN again, now with the ACK of theirs. */
         c->sndUna = c->sndNxt = c->iss;
         c->sndRight = c->iss + win;
         c->queued = 0;
         c->synQ = false;
         QueueSyn(c);
         c->state = ST_SYN_RECEIVED;
         SendPath(c);
      }
      return;
   }

   bool acceptable;
   if (c->rcvRight == c->rcvNxt) {
      acceptable = len == 0 && seq == c->rcvNxt;
   } else if (len == 0) {
      acceptable = !SeqLt(seq, c->rcvNxt) && SeqLt(seq, c->rcvRight);
   } else {
      uint32_t last = seq + len - 1;
      acceptable = (!SeqLt(seq, c->rcvNxt) && SeqLt(seq, c->rcvRight)) ||
                   (!SeqLt(last, c->rcvNxt) && SeqLt(last, c->rcvRight));
   }
   if (!acceptable) {
      if (flags & TCP_RST) {
         return;
      }
      /* A keep-alive probe: one byte (or none) just before what the guest already sent. */
      if ((flags & TCP_ACK) && len <= 1 && seq + 1 == c->rcvNxt) {
         KeepAlive(c, true);
      }
      SendAck(c);
      return;
   }
   KeepAlive(c, false);
   if (flags & TCP_RST) {
      if (c->state != ST_LISTEN) {
         Delete(c);
      }
      return;
   }
   if ((c->state == ST_ESTABLISHED || c->state == ST_SYN_RECEIVED) && prec != c->prec) {
      ReplyReset(src, dst, th, len);
      return;
   }
   if ((flags & TCP_SYN) || !(flags & TCP_ACK)) {
      return;
   }
   if (c->state == ST_SYN_RECEIVED || c->state == ST_CONNECTING) {
      if (ack == c->sndUna || InRange(ack, c->sndUna, c->sndNxt)) {
         c->state = ST_ESTABLISHED;
      } else {
         ReplyReset(src, dst, th, len);
         return;
      }
   }
   if (InRange(ack, c->sndUna, c->sndNxt) && ack != c->sndUna) {
      AckProcess(c, ack, win);
      if (c->entry.deleted) {
         return;
      }
   } else if (ack == c->sndUna) {
      /* A window update. */
      uint32_t right = ack + win;
      if (!SeqLt(right, c->sndRight)) {
         c->sndRight = right;
      }
      if (c->queued < win && !c->hostEof && !c->hostRst) {
         SetEvents(c, (short)(c->events | POLLIN));
      }
   }
   bool fin = (flags & TCP_FIN) != 0;
   if (len == 0 && !fin) {
      return;
   }
   DataPath(c, seq, data, len, fin);
   if (!c->entry.deleted && !NatTimer_IsArmed(&c->ackTimer)) {
      NatTimer_AddIn(&c->ackTimer, 0);
   }
}

TcpNatConn *
TcpNat_AcceptForward(int fd, uint32_t guest, uint16_t guestPort, uint32_t peer,
                     uint16_t peerPort)
{
   if (peer == htonl(INADDR_LOOPBACK)) {
      peer = natG.gateway;
   }
   MakeRoom(guest);
   TcpNatConn *c = NewConn(fd, guest, guestPort, peer, peerPort);
   if (c == nullptr) {
      return nullptr;
   }
   if (guestPort == htons(21)) {
      FtpAlg_AttachIncoming(c);
   }
   c->state = ST_SYN_SENT;
   c->offerWs = true;
   c->iss = RandomIss();
   c->sndUna = c->sndNxt = c->iss;
   c->sndRight = c->iss + 1;
   EnsureLocal(c);
   QueueSyn(c);
   SendPath(c);
   SetEvents(c, 0);
   return c;
}

void
TcpNat_TranslateIcmpError(SkBuff *skb, uint8_t *qip, uint8_t *qtcp)
{
   uint16_t qsport, qdport;
   memcpy(&qsport, qtcp, 2);
   memcpy(&qdport, qtcp + 2, 2);
   uint32_t qsrc = NatGetAddr(qip + 12), qdst = NatGetAddr(qip + 16);
   InitHead();
   TcpNatConn *c = nullptr;
   for (TcpNatConn *x = head.next; x != &head; x = x->next) {
      uint32_t rdst = x->remote == natG.gateway ? htonl(INADDR_LOOPBACK) : x->remote;
      if (rdst != qdst || x->remotePort != qdport) {
         continue;
      }
      EnsureLocal(x);
      if (x->local.sin_port == qsport &&
          (x->local.sin_addr.s_addr == qsrc || natG.extIP == qsrc) && rdst == qdst &&
          x->remotePort == qdport) {
         c = x;
         break;
      }
   }
   if (c == nullptr) {
      return;
   }
   memcpy(qtcp, &c->guestPort, 2);
   NatPutAddr(qip + 12, c->guest);
   if (qdst == htonl(INADDR_LOOPBACK)) {
      NatPutAddr(qip + 16, natG.gateway);
   }
   memcpy(qip + 4, &c->synIpId, 2);
   unsigned qihl = (qip[0] & 0x0F) * 4u;
   NatPut16(qip + 10, 0);
   NatPut16(qip + 10, NatCsum(qip, qihl));
   uint32_t from = NatGetAddr(skb->nh + 12);
   skb->users++;
   NatIcmp_Send(c->guest, from == htonl(INADDR_LOOPBACK) ? natG.gateway : from, skb);
}

bool
TcpNat_IsOwnSocket(const struct sockaddr_in *peer)
{
   InitHead();
   for (TcpNatConn *c = head.next; c != &head; c = c->next) {
      EnsureLocal(c);
      if (c->local.sin_port == peer->sin_port && c->local.sin_addr.s_addr == peer->sin_addr.s_addr) {
         return true;
      }
   }
   return false;
}

void
TcpNat_DumpTable(std::string *out)
{
   char line[1024];
   InitHead();
   out->append("250-TCP NAT table\r\n");
   unsigned n = 0;
   for (TcpNatConn *c = head.next; c != &head; c = c->next) {
      const uint8_t *g = reinterpret_cast<const uint8_t *>(&c->guest);
      const uint8_t *r = reinterpret_cast<const uint8_t *>(&c->remote);
      snprintf(line, sizeof line,
               "251-fd %u, from %u.%u.%u.%u/%u to %u.%u.%u.%u/%u state %d\r\n",
               (unsigned)c->entry.fd, g[0], g[1], g[2], g[3], ntohs(c->guestPort), r[0], r[1],
               r[2], r[3], ntohs(c->remotePort), c->state);
      out->append(line);
      n++;
   }
   snprintf(line, sizeof line, "252-TCP segments sent to lanx: %d\r\n", segmentsSent);
   out->append(line);
   snprintf(line, sizeof line, "253-TCP retransmissions: %d\r\n", rexmits);
   out->append(line);
   snprintf(line, sizeof line, "259-%u entries\r\n", n);
   out->append(line);
}

size_t
TcpNat_Count(void)
{
   return connCount;
}

const TcpNatOps *
TcpNat_SetOps(TcpNatConn *c, const TcpNatOps *ops)
{
   const TcpNatOps *old = c->ops;
   c->ops = ops;
   return old;
}

void *
TcpNat_AlgState(const TcpNatConn *c)
{
   return c->alg;
}

void
TcpNat_SetAlgState(TcpNatConn *c, void *state)
{
   c->alg = state;
}

uint32_t
TcpNat_Guest(const TcpNatConn *c)
{
   return c->guest;
}

uint16_t
TcpNat_GuestPort(const TcpNatConn *c)
{
   return c->guestPort;
}

uint32_t
TcpNat_Remote(const TcpNatConn *c)
{
   return c->remote;
}

uint16_t
TcpNat_RemotePort(const TcpNatConn *c)
{
   return c->remotePort;
}

uint32_t
TcpNat_LocalAddr(TcpNatConn *c)
{
   EnsureLocal(c);
   return c->local.sin_addr.s_addr;
}

void
TcpNat_SetReadPending(TcpNatConn *c, bool on)
{
   short p = (short)(on ? (c->entry.pending | POLLIN) : (c->entry.pending & ~POLLIN));
   if (p != c->entry.pending && !c->entry.deleted) {
      NatPoll_SetPending(&c->entry, p);
   }
}

void
TcpNat_Shutdown(void)
{
   InitHead();
   for (TcpNatConn *c = head.next; c != &head; c = c->next) {
      Delete(c);
   }
}
