/*
 * ARP: answers for the gateway address, learning the guests' addresses, discovery with
 * queued datagrams, expiry, and the table dump.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "natd.h"

#define NAT_ARP_MAX_ENTRIES 4096
#define NAT_ARP_MAX_QUEUED 64
#define NAT_ARP_MAX_QUEUED_TOTAL 1024   /* across all entries: bounds what silent addresses hold */
#define NAT_ARP_REPEATS 6

struct NatArpEntry {
   NatArpEntry *next, *prev;
   void *owner;
   SkBuffQueue queue;
   uint32_t addr;
   int valid;
   uint8_t mac[6];
   NatTimer discovery;
   int repeats;
   NatTimer expiry;
};

namespace {

NatArpEntry arpHead = { &arpHead, &arpHead };
size_t arpCount;
size_t queuedTotal;
const uint8_t bcastMac[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };

void
Destroy(NatArpEntry *e)
{
   e->prev->next = e->next;
   e->next->prev = e->prev;
   NatTimer_Remove(&e->discovery);
   NatTimer_Remove(&e->expiry);
   queuedTotal -= e->queue.count;
   SkQueue_Purge(&e->queue);
   free(e);
   arpCount--;
}

/* Room for one more entry: an invalid one without queued packets goes first, else the
 * oldest. */
void
MakeRoom(void)
{
   if (arpCount < NAT_ARP_MAX_ENTRIES) {
      return;
   }
   for (NatArpEntry *e = arpHead.prev; e != &arpHead; e = e->prev) {
      if (!e->valid && e->queue.count == 0) {
         Destroy(e);
         return;
      }
   }
   Destroy(arpHead.prev);
}

void
Expired(NatTimer *, void *data)
{
   static_cast<NatArpEntry *>(data)->valid = 0;
}

void DiscoveryTick(NatTimer *, void *data);

NatArpEntry *
Create(uint32_t addr)
{
   MakeRoom();
   NatArpEntry *e = static_cast<NatArpEntry *>(calloc(1, sizeof *e));
   if (e == nullptr) {
      return nullptr;
   }
   e->owner = e;
   e->addr = addr;
   NatTimer_Init(&e->discovery, DiscoveryTick, e);
   NatTimer_Init(&e->expiry, Expired, e);
   e->next = arpHead.next;
   e->prev = &arpHead;
   arpHead.next->prev = e;
   arpHead.next = e;
   arpCount++;
   return e;
}

void
ArmExpiry(NatArpEntry *e)
{
   if (natG.arpExpire > 0) {
      NatTimer_AddIn(&e->expiry, natG.arpExpire * 1000L);
   }
}

void
SendRequest(NatArpEntry *e)
{
   SkBuff *skb = SkBuff_Alloc(140);
   if (skb == nullptr) {
      return;
   }
   SkBuff_Reserve(skb, 32);
   uint8_t *a = SkBuff_Put(skb, 28);
   NatPut16(a, 1);
   NatPut16(a + 2, 0x0800);
   a[4] = 6;
   a[5] = 4;
   NatPut16(a + 6, 1);
   memcpy(a + 8, natG.mac, 6);
   NatPutAddr(a + 14, natG.gateway);
   memset(a + 18, 0, 6);
   NatPutAddr(a + 24, e->addr);
   NatEth_Output(skb, bcastMac, 0x0806);
   SkBuff_Free(skb);
}

void
DiscoveryTick(NatTimer *, void *data)
{
   NatArpEntry *e = static_cast<NatArpEntry *>(data);
   if (e->repeats < NAT_ARP_REPEATS) {
      e->repeats++;
      NatTimer_AddIn(&e->discovery, 1000);
      SendRequest(e);
      return;
   }
   queuedTotal -= e->queue.count;
   SkQueue_Purge(&e->queue);
   e->repeats = 0;
}

} // namespace

NatArpEntry *
NatArp_Find(uint32_t addr)
{
   for (NatArpEntry *e = arpHead.next; e != &arpHead; e = e->next) {
      if (e->addr == addr) {
         return e;
      }
   }
   return nullptr;
}

NatArpEntry *
NatArp_FindByMac(const uint8_t mac[6])
{
   for (NatArpEntry *e = arpHead.next; e != &arpHead; e = e->next) {
      if (e->valid && memcmp(e->mac, mac, 6) == 0) {
         return e;
      }
   }
   return nullptr;
}

NatArpEntry *
NatArp_FindByMacForLease(const uint8_t mac[6])
{
   NatArpEntry *e = NatArp_FindByMac(mac);
   if (e != nullptr) {
      return e;
   }
   static const uint8_t zero[6] = { 0 };
   if (memcmp(mac, zero, 6) == 0) {
      return nullptr;
   }
   for (e = arpHead.next; e != &arpHead; e = e->next) {
      if (memcmp(e->mac, mac, 6) == 0) {
         return e;
      }
   }
   return nullptr;
}

uint32_t
NatArp_EntryAddr(const NatArpEntry *e)
{
   return e->addr;
}

bool
NatArp_Update(uint32_t addr, const uint8_t mac[6])
{
   NatArpEntry *e = NatArp_Find(addr);
   if (e == nullptr) {
      return false;
   }
   memcpy(e->mac, mac, 6);
   if (!e->valid) {
      NatTimer_Remove(&e->discovery);
      e->valid = 1;
      ArmExpiry(e);
      SkBuff *skb;
      while ((skb = SkQueue_Pop(&e->queue)) != nullptr) {
         queuedTotal--;
         NatEth_Output(skb, e->mac, 0x0800);
         SkBuff_Free(skb);
      }
   }
   return true;
}

NatArpEntry *
NatArp_Learn(uint32_t addr, const uint8_t mac[6])
{
   if (NatArp_Update(addr, mac)) {
      return NatArp_Find(addr);
   }
   NatArpEntry *e = Create(addr);
   if (e != nullptr) {
      memcpy(e->mac, mac, 6);
      e->valid = 1;
      ArmExpiry(e);
   }
   return e;
}

NatArpEntry *
NatArp_Get(uint32_t addr)
{
   NatArpEntry *e = NatArp_Find(addr);
   return e != nullptr ? e : Create(addr);
}

void
NatArp_Resolve(NatArpEntry *e)
{
   if (NatTimer_IsArmed(&e->discovery)) {
      return;
   }
   NatTimer_AddIn(&e->discovery, 1000);
   SendRequest(e);
}

void
NatArp_Output(NatArpEntry *e, SkBuff *skb)
{
   if (e->valid) {
      NatEth_Output(skb, e->mac, 0x0800);
      SkBuff_Free(skb);
      return;
   }
   if (e->queue.count >= NAT_ARP_MAX_QUEUED || queuedTotal >= NAT_ARP_MAX_QUEUED_TOTAL) {
      SkBuff_Free(skb);
   } else {
      SkQueue_Append(&e->queue, skb);
      queuedTotal++;
   }
   NatArp_Resolve(e);
}

bool
NatArp_EntryMac(const NatArpEntry *e, uint8_t mac[6])
{
   if (!e->valid) {
      return false;
   }
   memcpy(mac, e->mac, 6);
   return true;
}

void
NatArp_Input(SkBuff *skb)
{
   const uint8_t *a = skb->data;
   if (skb->len < 28 || NatGet16(a) != 1 || NatGet16(a + 2) != 0x0800 || a[4] != 6 ||
       a[5] != 4) {
      return;
   }
   uint16_t op = NatGet16(a + 6);
   if (op != 1 && op != 2) {
      return;
   }
   const uint8_t *smac = a + 8;
   static const uint8_t zero[6] = { 0 };
   if (NatIsGroupMac(smac) || memcmp(smac, zero, 6) == 0) {
      return;
   }
   uint32_t sip = NatGetAddr(a + 14);
   const uint8_t *sb = a + 14;
   if (sb[0] == 0 || sb[0] >= 224 || sip == natG.network || sip == natG.broadcast) {
      return;
   }
   /* Only senders inside the subnet are learnt: nothing outside is reached directly. */
   if (!NatIsInSubnet(sip) || sip == natG.gateway) {
      return;
   }
   bool known = NatArp_Update(sip, smac);
   if (NatGetAddr(a + 24) != natG.gateway) {
      return;
   }
   if (!known) {
      NatArp_Learn(sip, smac);
   }
   if (op != 1) {
      return;
   }
   SkBuff *r = SkBuff_Alloc(124);
   if (r == nullptr) {
      return;
   }
   SkBuff_Reserve(r, 48);
   uint8_t *p = SkBuff_Put(r, 28);
   memcpy(p, a, 8);
   NatPut16(p + 6, 2);
   memcpy(p + 8, natG.mac, 6);
   NatPutAddr(p + 14, natG.gateway);
   memcpy(p + 18, smac, 6);
   NatPutAddr(p + 24, sip);
   uint8_t dst[6];
   memcpy(dst, smac, 6);
   NatEth_Output(r, dst, 0x0806);
   SkBuff_Free(r);
}

void
NatArp_DumpTable(std::string *out)
{
   char line[1024];
   out->append("220-ARP table\r\n");
   for (NatArpEntry *e = arpHead.next; e != &arpHead; e = e->next) {
      const uint8_t *b = reinterpret_cast<const uint8_t *>(&e->addr);
      int n = snprintf(line, sizeof line, "221-%u.%u.%u.%u => ", b[0], b[1], b[2], b[3]);
      if (e->valid) {
         n += snprintf(line + n, sizeof line - n, "%02X:%02X:%02X:%02X:%02X:%02X", e->mac[0],
                       e->mac[1], e->mac[2], e->mac[3], e->mac[4], e->mac[5]);
      } else {
         n += snprintf(line + n, sizeof line - n, "??:??:??:??:??:??");
      }
      if (NatTimer_IsArmed(&e->discovery)) {
         n += snprintf(line + n, sizeof line - n, ", doing discovery, %u attempt",
                       (unsigned)e->repeats + 1);
      }
      if (e->queue.count > 0) {
         n += snprintf(line + n, sizeof line - n, ", queued packets");
      }
      if (NatTimer_IsArmed(&e->expiry)) {
         long long us = (long long)(e->expiry.deadline.tv_sec - natNow.tv_sec) * 1000000 +
                        (e->expiry.deadline.tv_usec - natNow.tv_usec);
         if (us < 0) {
            us = 0;
         }
         n += snprintf(line + n, sizeof line - n, ", %d.%02d sec valid", (int)(us / 1000000),
                       (int)(us % 1000000 / 10000));
      }
      snprintf(line + n, sizeof line - n, "\r\n");
      out->append(line);
   }
   snprintf(line, sizeof line, "229-%u entries\r\n", (unsigned)arpCount);
   out->append(line);
}

size_t
NatArp_Count(void)
{
   return arpCount;
}

void
NatArp_Shutdown(void)
{
   while (arpHead.next != &arpHead) {
      Destroy(arpHead.next);
   }
}
