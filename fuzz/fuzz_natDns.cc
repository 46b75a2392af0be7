// What a resolver child hands the DNS proxy: the pipe message (status, then an answer
// whose TTLs are rewritten, or the guest's datagram to quote in an ICMP error). Answers
// come from outside servers and are hostile.
#include <stdint.h>
#include <string.h>

#include "fuzzNat.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzNat_Setup();
   if (size > 65600) {
      return 0;
   }
   SkBuff *a = SkBuff_Alloc((unsigned)size + NAT_HEADROOM);
   if (a == nullptr) {
      return 0;
   }
   SkBuff_Reserve(a, NAT_HEADROOM);
   memcpy(SkBuff_Put(a, (unsigned)size), data, size);
   NatDns_Deliver(a, inet_addr("10.77.8.101"), htons(40000), inet_addr("10.77.8.2"), htons(53));
   // The rewriter alone, on a copy of exactly the input's size.
   uint8_t *copy = new uint8_t[size + 1];
   memcpy(copy, data, size);
   NatDns_RewriteTtl(copy, size);
   delete[] copy;
   FuzzNat_Tick(1000);
   return 0;
}
