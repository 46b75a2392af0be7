/*
 * The DHCP and BOOTP server: addresses of the daemon's subnet for the guests, with the
 * gateway as router and DNS server. There is no lease database: the ARP table says which
 * address belongs to which MAC address.
 */
#include <stdio.h>
#include <string.h>

#include "natd.h"

#define DHCP_BOOTP_LEN 236
#define DHCP_REPLY_SIZE 1024
#define DHCP_DISCOVER 1
#define DHCP_OFFER 2
#define DHCP_REQUEST 3
#define DHCP_ACK 5

namespace {

int counter = 128;
const uint8_t cookie[4] = { 0x63, 0x82, 0x53, 0x63 };

/* Walks the options of [p, end); the last occurrence of a code wins. Stops at a length
 * or value that runs past the end. */
void
ParseOptions(const uint8_t *p, const uint8_t *end, NatDhcpOptions *o)
{
   while (p < end) {
      uint8_t code = *p++;
      if (code == 0) {
         continue;
      }
      if (code == 255) {
         return;
      }
      if (p >= end) {
         return;
      }
      uint8_t len = *p++;
      if ((size_t)(end - p) < len) {
         return;
      }
      o->at[code] = p;
      o->len[code] = len;
      o->seen[code] = 1;
      p += len;
   }
}

bool
Usable(uint32_t addr)
{
   return NatIsInSubnet(addr) && (addr & ~natG.netmask) != 0 && addr != natG.gateway &&
          addr != natG.broadcast;
}

/* The address for the client, network order; 0 when the range is used up. */
uint32_t
ChooseAddress(const uint8_t mac[6])
{
   NatArpEntry *e = NatArp_FindByMacForLease(mac);
   if (e != nullptr && Usable(NatArp_EntryAddr(e))) {
      return NatArp_EntryAddr(e);
   }
   int wraps = 0;
   for (;;) {
      uint32_t a = natG.network | htonl((uint32_t)counter & 0xFF);
      if (NatArp_Find(a) == nullptr && Usable(a)) {
         return a;
      }
      if (++counter > 250) {
         counter = 128;
         if (++wraps == 2) {
            return 0;
         }
      }
   }
}

uint8_t *
PutOption(uint8_t *p, uint8_t code, const void *value, size_t len)
{
   if (len > 255) {
      len = 255;
   }
   p[0] = code;
   p[1] = (uint8_t)len;
   memcpy(p + 2, value, len);
   return p + 2 + len;
}

} // namespace

bool
NatDhcp_Parse(const uint8_t *msg, size_t len, NatDhcpOptions *o)
{
   memset(o, 0, sizeof *o);
   if (len < DHCP_BOOTP_LEN) {
      return false;
   }
   if (len > 239 && memcmp(msg + 236, cookie, 4) == 0) {
      ParseOptions(msg + 240, msg + len, o);
      /* Options carried in the file and sname fields are read within their field, and an
       * overload found there is not followed again. */
      if (o->seen[52] && o->len[52] == 1) {
         uint8_t ov = o->at[52][0];
         NatDhcpOptions inner;
         memset(&inner, 0, sizeof inner);
         if (ov & 1) {
            ParseOptions(msg + 108, msg + 236, &inner);
         }
         if (ov & 2) {
            ParseOptions(msg + 44, msg + 108, &inner);
         }
         for (int c = 1; c < 255; c++) {
            if (inner.seen[c] && c != 52) {
               o->at[c] = inner.at[c];
               o->len[c] = inner.len[c];
               o->seen[c] = 1;
            }
         }
      }
   }
   o->dhcp = o->seen[53] && o->len[53] == 1;
   o->type = o->dhcp ? o->at[53][0] : 0;
   return true;
}

void
NatDhcp_Input(SkBuff *skb)
{
   const uint8_t *m = skb->data;
   size_t len = skb->len;
   NatDhcpOptions o;
   if (!NatDhcp_Parse(m, len, &o)) {
      return;
   }
   if (m[0] != 1 || m[1] != 1 || m[2] != 6) {
      return;
   }
   if (o.dhcp && o.type != DHCP_DISCOVER && o.type != DHCP_REQUEST) {
      return;
   }
   /* A client that chose another server's offer is not ours to answer. */
   if (o.dhcp && o.type == DHCP_REQUEST && o.seen[54] &&
       (o.len[54] != 4 || NatGetAddr(o.at[54]) != natG.gateway)) {
      return;
   }
   const uint8_t *chaddr = m + 28;
   uint32_t addr = ChooseAddress(chaddr);
   if (addr == 0) {
      return;
   }
   SkBuff *r = SkBuff_Alloc(DHCP_REPLY_SIZE);
   if (r == nullptr) {
      return;
   }
   SkBuff_Reserve(r, NAT_HEADROOM);
   uint8_t *b = SkBuff_Put(r, DHCP_REPLY_SIZE - NAT_HEADROOM);
   memset(b, 0, DHCP_REPLY_SIZE - NAT_HEADROOM);
   b[0] = 2;
   b[1] = m[1];
   b[2] = m[2];
   memcpy(b + 4, m + 4, 4);     /* xid */
   memcpy(b + 10, m + 10, 2);   /* flags */
   NatPutAddr(b + 16, addr);
   memcpy(b + 24, m + 24, 4);   /* giaddr */
   memcpy(b + 28, m + 28, 16);
   NatArp_Learn(addr, chaddr);

   memcpy(b + 236, cookie, 4);
   uint8_t *p = b + 240;
   if (o.dhcp) {
      uint8_t t = o.type == DHCP_DISCOVER ? DHCP_OFFER : DHCP_ACK;
      p = PutOption(p, 53, &t, 1);
   }
   p = PutOption(p, 1, &natG.netmask, 4);
   p = PutOption(p, 3, &natG.gateway, 4);
   p = PutOption(p, 6, &natG.gateway, 4);
   char host[16];
   int hl = snprintf(host, sizeof host, "vh%08X", (unsigned)ntohl(addr));
   p = PutOption(p, 12, host, (size_t)hl);
   static const char domain[] = "virtual.localhost";
   p = PutOption(p, 15, domain, sizeof domain - 1);
   p = PutOption(p, 28, &natG.broadcast, 4);
   if (o.dhcp) {
      /* Clients refuse a lease that has no time: the lease lasts as long as the ARP entry
       * that records it stays valid. */
      uint32_t lease = htonl(natG.arpExpire > 0 ? (uint32_t)natG.arpExpire : 0xFFFFFFFFu);
      p = PutOption(p, 51, &lease, 4);
      p = PutOption(p, 54, &natG.gateway, 4);
   }
   *p++ = 255;
   SkBuff_Trim(r, (unsigned)(p - b));

   uint16_t sport, dport;
   memcpy(&sport, skb->h, 2);
   memcpy(&dport, skb->h + 2, 2);
   uint32_t to = (m[10] & 0x80) ? 0xFFFFFFFFu : addr;
   NatUdp_Send(to, sport, natG.gateway, dport, r);
}
