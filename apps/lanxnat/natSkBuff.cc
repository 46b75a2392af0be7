/*
 * Packet buffers: one allocation with the header in front of the data area, reference
 * counted; and the one's-complement checksum.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "natd.h"

namespace {

[[noreturn]] void
Bug(int line, const char *what)
{
   fprintf(stderr, "BUG %s:%d: %s\n", "apps/lanxnat/skbuff", line, what);
   abort();
}

} // namespace

SkBuff *
SkBuff_Alloc(unsigned size)
{
   SkBuff *skb = static_cast<SkBuff *>(malloc(sizeof(SkBuff) + size));
   if (skb == nullptr) {
      return nullptr;
   }
   // Only the header is zeroed; the data area keeps whatever malloc returned.
   memset(skb, 0, sizeof *skb);
   skb->next = skb->prev = skb;
   skb->owner = skb;
   skb->users = 1;
   skb->truesize = size;
   skb->head = skb->data = skb->tail = reinterpret_cast<uint8_t *>(skb + 1);
   skb->end = skb->head + size;
   return skb;
}

// On success the buffer owns storage and SkBuff_Free passes it to free, so it must come from
// malloc; on nullptr the caller still owns it. The buffer starts with len 0, so SkBuff_Put must
// claim bytes already in storage.
SkBuff *
SkBuff_Adopt(uint8_t *storage, unsigned size)
{
   SkBuff *skb = SkBuff_Alloc(0);
   if (skb == nullptr) {
      return nullptr;
   }
   skb->ext = storage;
   skb->truesize = size;
   skb->head = skb->data = skb->tail = storage;
   skb->end = storage + size;
   return skb;
}

void
SkBuff_Free(SkBuff *skb)
{
   if (skb != nullptr && --skb->users == 0) {
      free(skb->ext);
      free(skb);
   }
}

// Moves data and tail together and leaves len alone, so call it while the buffer is still empty,
// to make headroom for later SkBuff_Push calls.
void
SkBuff_Reserve(SkBuff *skb, unsigned n)
{
   if (n > (size_t)(skb->end - skb->tail)) {
      Bug(188, "SkBuff_Reserve_over");
   }
   skb->data += n;
   skb->tail += n;
}

uint8_t *
SkBuff_Put(SkBuff *skb, unsigned n)
{
   uint8_t *old = skb->tail;
   if (n > (size_t)(skb->end - skb->tail)) {
      Bug(116, "SkBuff_Put_over");
   }
   skb->tail += n;
   skb->len += n;
   return old;
}

uint8_t *
SkBuff_Push(SkBuff *skb, unsigned n)
{
   if (n > (size_t)(skb->data - skb->head)) {
      Bug(132, "SkBuff_Push_under");
   }
   skb->data -= n;
   skb->len += n;
   return skb->data;
}

// A short buffer gives nullptr and stays unchanged, where SkBuff_Put and SkBuff_Push abort.
uint8_t *
SkBuff_Pull(SkBuff *skb, unsigned n)
{
   if (skb->len < n) {
      return nullptr;
   }
   skb->data += n;
   skb->len -= n;
   return skb->data;
}

void
SkBuff_Trim(SkBuff *skb, unsigned len)
{
   if (len < skb->len) {
      skb->len = len;
      skb->tail = skb->data + len;
   }
}

// Links through skb->next, so a buffer can be in one queue at a time.
void
SkQueue_Append(SkBuffQueue *q, SkBuff *skb)
{
   skb->next = nullptr;
   if (q->last != nullptr) {
      q->last->next = skb;
   } else {
      q->first = skb;
   }
   q->last = skb;
   q->count++;
}

SkBuff *
SkQueue_Pop(SkBuffQueue *q)
{
   SkBuff *skb = q->first;
   if (skb != nullptr) {
      q->first = skb->next;
      if (q->first == nullptr) {
         q->last = nullptr;
      }
      skb->next = skb;
      q->count--;
   }
   return skb;
}

void
SkQueue_Purge(SkBuffQueue *q)
{
   SkBuff *skb;
   while ((skb = SkQueue_Pop(q)) != nullptr) {
      SkBuff_Free(skb);
   }
}

// An odd last byte counts as the high half of a word, so when sums are chained only the final
// piece may have odd length.
uint32_t
NatCsumPartial(const uint8_t *p, size_t len, uint32_t sum)
{
   while (len > 1) {
      sum += (uint32_t)(p[0] << 8 | p[1]);
      p += 2;
      len -= 2;
   }
   if (len > 0) {
      sum += (uint32_t)(p[0] << 8);
   }
   return sum;
}

uint16_t
NatCsumFold(uint32_t sum)
{
   // One pass can carry again: 0x1FFFF gives 0x10000, then 1, and the result is 0xFFFE.
   while (sum >> 16) {
      sum = (sum & 0xFFFF) + (sum >> 16);
   }
   return (uint16_t)~sum;
}

uint16_t
NatCsum(const uint8_t *p, size_t len)
{
   return NatCsumFold(NatCsumPartial(p, len, 0));
}

bool
NatIsGroupMac(const uint8_t *mac)
{
   // The low bit of the first octet marks multicast, and broadcast has it set too.
   return (mac[0] & 1) != 0;
}
