/*
 * The IP layer: header checks, reassembly, delivery by route class and protocol, and
 * output with fragmentation to the 1500-byte MTU.
 */
#include <stdlib.h>
#include <string.h>

#include "natd.h"

#define NAT_MTU 1500
#define NAT_FRAG_PIECE (((NAT_MTU - 20) / 8) * 8)
#define NAT_FRAG_RANGES 256
#define NAT_FRAG_QUEUES 64
#define NAT_FRAG_FRONT (14 + 20)   /* Ethernet and IP header kept before the payload */

namespace {

uint16_t ipId = 65244;

struct FragRange {
   unsigned start, end;
};

struct FragQueue {
   FragQueue *next, *prev;
   void *owner;
   uint32_t src, dst;
   uint16_t id;
   uint8_t proto;
   unsigned total;      /* 0 until the last fragment arrived */
   uint8_t *buf;        /* NAT_FRAG_FRONT bytes, then the payload */
   unsigned size;       /* payload bytes the buffer holds */
   NatTimer timer;
   int nranges;
   FragRange ranges[NAT_FRAG_RANGES];
};

FragQueue fragHead = { &fragHead, &fragHead };
size_t fragCount;

void
FragDelete(FragQueue *q)
{
   q->prev->next = q->next;
   q->next->prev = q->prev;
   NatTimer_Remove(&q->timer);
   free(q->buf);
   free(q);
   fragCount--;
}

void
FragExpired(NatTimer *, void *data)
{
   FragDelete(static_cast<FragQueue *>(data));
}

FragQueue *
FragFind(uint32_t src, uint32_t dst, uint16_t id, uint8_t proto)
{
   for (FragQueue *q = fragHead.next; q != &fragHead; q = q->next) {
      if (q->src == src && q->dst == dst && q->id == id && q->proto == proto) {
         return q;
      }
   }
   if (fragCount >= NAT_FRAG_QUEUES) {
      FragDelete(fragHead.prev);   /* the oldest */
   }
   FragQueue *q = static_cast<FragQueue *>(calloc(1, sizeof *q));
   if (q == nullptr) {
      return nullptr;
   }
   q->owner = q;
   q->src = src;
   q->dst = dst;
   q->id = id;
   q->proto = proto;
   NatTimer_Init(&q->timer, FragExpired, q);
   NatTimer_AddIn(&q->timer, 15000);
   q->next = fragHead.next;
   q->prev = &fragHead;
   fragHead.next->prev = q;
   fragHead.next = q;
   fragCount++;
   return q;
}

/* Adds [s, e) to the ranges; false when it overlaps one or needs a 257th range. */
bool
FragAddRange(FragQueue *q, unsigned s, unsigned e)
{
   int i;
   for (i = 0; i < q->nranges; i++) {
      if (q->ranges[i].start < e && s < q->ranges[i].end) {
         return false;
      }
   }
   for (i = 0; i < q->nranges && q->ranges[i].start < s; i++) {
   }
   /* i: the first range after the fragment. */
   bool joinPrev = i > 0 && q->ranges[i - 1].end == s;
   bool joinNext = i < q->nranges && q->ranges[i].start == e;
   if (joinPrev && joinNext) {
      q->ranges[i - 1].end = q->ranges[i].end;
      memmove(&q->ranges[i], &q->ranges[i + 1], (q->nranges - i - 1) * sizeof q->ranges[0]);
      q->nranges--;
   } else if (joinPrev) {
      q->ranges[i - 1].end = e;
   } else if (joinNext) {
      q->ranges[i].start = s;
   } else {
      if (q->nranges == NAT_FRAG_RANGES) {
         return false;
      }
      memmove(&q->ranges[i + 1], &q->ranges[i], (q->nranges - i) * sizeof q->ranges[0]);
      q->ranges[i].start = s;
      q->ranges[i].end = e;
      q->nranges++;
   }
   return true;
}

void
Reassemble(uint8_t *iph, SkBuff *skb)
{
   uint16_t frag = NatGet16(iph + 6);
   unsigned start = (frag & 0x1FFF) * 8u;
   unsigned end = start + skb->len;
   bool last = !(frag & 0x2000);

   FragQueue *q = FragFind(NatGetAddr(iph + 12), NatGetAddr(iph + 16), NatGet16(iph + 4),
                           iph[9]);
   if (q == nullptr) {
      return;
   }
   if (end > 65535 || (q->total != 0 && end > q->total)) {
      FragDelete(q);
      return;
   }
   if (last) {
      if (q->total != 0) {
         if (q->total != end) {
            FragDelete(q);
         }
         return;
      }
      for (int i = 0; i < q->nranges; i++) {
         if (q->ranges[i].end > end) {
            FragDelete(q);   /* data already held lies past the end */
            return;
         }
      }
      q->total = end;
   }
   if (end == start) {
      return;
   }
   if (end > q->size) {
      uint8_t *nb = static_cast<uint8_t *>(realloc(q->buf, NAT_FRAG_FRONT + end));
      if (nb == nullptr) {
         FragDelete(q);
         return;
      }
      if (q->buf == nullptr) {
         memset(nb, 0, NAT_FRAG_FRONT);
      }
      q->buf = nb;
      q->size = end;
   }
   if (start == 0) {
      /* Only the fixed part of the first header is kept, so it says IHL 5. */
      memcpy(q->buf + 14, iph, 20);
      q->buf[14] = 0x45;
      if (skb->mac != nullptr) {
         memcpy(q->buf, skb->mac, 14);
      }
   }
   struct timeval dl = natNow;
   dl.tv_sec += iph[8];
   if (dl.tv_sec > q->timer.deadline.tv_sec ||
       (dl.tv_sec == q->timer.deadline.tv_sec && dl.tv_usec > q->timer.deadline.tv_usec)) {
      NatTimer_Remove(&q->timer);
      q->timer.deadline = dl;
      NatTimer_Add(&q->timer);
   }
   memcpy(q->buf + NAT_FRAG_FRONT + start, skb->data, skb->len);
   if (!FragAddRange(q, start, end)) {
      FragDelete(q);
      return;
   }
   if (q->nranges != 1 || q->ranges[0].start != 0 || q->total == 0 ||
       q->ranges[0].end != q->total) {
      return;
   }
   unsigned total = q->total;
   uint8_t *buf = q->buf;
   q->buf = nullptr;
   FragDelete(q);
   SkBuff *whole = SkBuff_Adopt(buf, NAT_FRAG_FRONT + total);
   if (whole == nullptr) {
      free(buf);
      return;
   }
   whole->mac = buf;
   whole->nh = buf + 14;
   NatPut16(whole->nh + 2, (uint16_t)(20 + total));
   NatPut16(whole->nh + 6, 0);
   NatPut16(whole->nh + 10, 0);
   NatPut16(whole->nh + 10, NatCsum(whole->nh, 20));
   SkBuff_Reserve(whole, NAT_FRAG_FRONT);
   SkBuff_Put(whole, total);
   whole->h = whole->data;
   whole->pktType = skb->pktType;
   whole->framing = skb->framing;
   NatIp_Deliver(iph, whole);
   SkBuff_Free(whole);
}

void
FillHeader(uint8_t *h, unsigned totalLen, uint16_t id, uint16_t frag, int proto,
           uint32_t src, uint32_t dst)
{
   h[0] = 0x45;
   h[1] = 0;
   NatPut16(h + 2, (uint16_t)totalLen);
   NatPut16(h + 4, id);
   NatPut16(h + 6, frag);
   h[8] = 128;
   h[9] = (uint8_t)proto;
   NatPut16(h + 10, 0);
   NatPutAddr(h + 12, src);
   NatPutAddr(h + 16, dst);
}

} // namespace

bool
NatIsInSubnet(uint32_t addr)
{
   return (addr & natG.netmask) == natG.network;
}

void
NatIp_Input(SkBuff *skb)
{
   uint8_t *iph = skb->data;
   if (skb->len < 20 || (iph[0] >> 4) != 4 || (iph[0] & 0x0F) <= 4) {
      return;
   }
   unsigned ihl = (iph[0] & 0x0F) * 4u;
   unsigned tot = NatGet16(iph + 2);
   if (tot > skb->len || tot < ihl) {
      return;
   }
   SkBuff_Trim(skb, tot);
   SkBuff_Pull(skb, ihl);
   skb->nh = iph;
   skb->h = skb->data;
   uint16_t frag = NatGet16(iph + 6);
   if (!(frag & 0x2000) && (frag & 0x1FFF) == 0) {
      NatIp_Deliver(iph, skb);
      return;
   }
   if (frag & 0x4000) {
      return;
   }
   Reassemble(iph, skb);
}

void
NatIp_Deliver(uint8_t *iph, SkBuff *skb)
{
   uint32_t dst = NatGetAddr(iph + 16);
   int ttl = iph[8];
   int proto = iph[9];

   if (dst == natG.gateway) {
      skb->route = 0;
   } else if (dst == natG.broadcast || dst == natG.network || dst == 0 ||
              dst == 0xFFFFFFFFu) {
      skb->route = 1;
   } else if (NatIsInSubnet(dst)) {
      /* Guest to guest through the gateway's MAC: send it on with a fresh header. */
      NatSkb_CompleteCsum(skb);
      skb->users++;
      NatIp_Send(dst, NatGetAddr(iph + 12), proto, skb);
      return;
   } else {
      if (--ttl <= 0) {
         NatIcmp_SendError(skb, 11, 0, 0);
         return;
      }
      skb->route = 2;
   }
   skb->ttl = ttl;
   switch (proto) {
   case 1:
      NatIcmp_Input(skb);
      break;
   case 17:
      NatUdp_Input(skb);
      break;
   case 6:
      TcpNat_Input(skb);
      break;
   case 47:
      PptpGre_FromGuest(skb);
      break;
   default:
      NatIcmp_SendError(skb, 3, 2, 0);
      break;
   }
}

void
NatIp_Send(uint32_t dst, uint32_t src, int proto, SkBuff *skb)
{
   uint16_t id = ++ipId;
   unsigned plen = skb->len;
   if (plen <= NAT_FRAG_PIECE || (skb->gsoSize > 0 && plen <= 65535 - 20)) {
      uint8_t *h = SkBuff_Push(skb, 20);
      FillHeader(h, plen + 20, id, 0, proto, src, dst);
      NatIp_Transmit(h, skb);
      return;
   }
   unsigned n = (plen + NAT_FRAG_PIECE - 1) / NAT_FRAG_PIECE;
   for (unsigned k = n - 1; k >= 1; k--) {
      unsigned off = k * NAT_FRAG_PIECE;
      unsigned size = plen - off < NAT_FRAG_PIECE ? plen - off : NAT_FRAG_PIECE;
      SkBuff *piece = SkBuff_Alloc(NAT_FRAG_PIECE + NAT_HEADROOM);
      if (piece == nullptr) {
         SkBuff_Free(skb);
         return;
      }
      SkBuff_Reserve(piece, NAT_HEADROOM);
      memcpy(SkBuff_Put(piece, size), skb->data + off, size);
      uint8_t *h = SkBuff_Push(piece, 20);
      FillHeader(h, size + 20, id, (uint16_t)((k < n - 1 ? 0x2000 : 0) | (off / 8)), proto,
                 src, dst);
      NatIp_Transmit(h, piece);
   }
   SkBuff_Trim(skb, NAT_FRAG_PIECE);
   uint8_t *h = SkBuff_Push(skb, 20);
   FillHeader(h, NAT_FRAG_PIECE + 20, id, 0x2000, proto, src, dst);
   NatIp_Transmit(h, skb);
}

void
NatIp_Transmit(uint8_t *iph, SkBuff *skb)
{
   static const uint8_t bcast[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
   unsigned ihl = (iph[0] & 0x0F) * 4u;
   NatPut16(iph + 10, 0);
   NatPut16(iph + 10, NatCsum(iph, ihl));
   skb->nh = iph;

   uint32_t dst = NatGetAddr(iph + 16);
   const uint8_t *b = iph + 16;
   if (b[0] == 0 || b[0] >= 240 || dst == natG.network || dst == natG.broadcast) {
      NatEth_Output(skb, bcast, 0x0800);
      SkBuff_Free(skb);
   } else if (b[0] >= 224) {
      uint8_t mc[6] = { 0x01, 0x00, 0x5E, (uint8_t)(b[1] & 0x7F), b[2], b[3] };
      NatEth_Output(skb, mc, 0x0800);
      SkBuff_Free(skb);
   } else {
      NatArpEntry *e = NatArp_Get(dst);
      if (e == nullptr) {
         SkBuff_Free(skb);
         return;
      }
      NatArp_Output(e, skb);
   }
}

size_t
NatIp_QueueCount(void)
{
   return fragCount;
}

void
NatIp_Shutdown(void)
{
   while (fragHead.next != &fragHead) {
      FragDelete(fragHead.next);
   }
}
