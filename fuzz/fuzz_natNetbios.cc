// The NetBIOS rewriters: the name-service registration and answer rewrites on a copy of
// the input, and the datagram-service rewriter on the input as a guest datagram to an
// outside address (relays it makes are real raw sockets, expired by letting time pass).
#include <arpa/inet.h>

#include "fuzzNat.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init;
   if (!init) {
      init = true;
      FuzzNat_Setup();
      FuzzNat_LoopbackUp();
      Netbios_Init();
   }
   if (size > 4096) {
      return 0;
   }
   uint8_t copy[4096];
   memcpy(copy, data, size);
   Nbns_RewriteRequest(copy, size, inet_addr("10.250.0.1"));
   memcpy(copy, data, size);
   Nbns_RewriteAnswer(copy, size, inet_addr("10.77.8.101"));

   SkBuff *skb = SkBuff_Alloc(NAT_HEADROOM + 28 + (unsigned)size);
   if (skb == nullptr) {
      return 0;
   }
   SkBuff_Reserve(skb, NAT_HEADROOM);
   uint8_t *ip = SkBuff_Put(skb, 28 + (unsigned)size);
   memset(ip, 0, 28);
   ip[0] = 0x45;
   NatPut16(ip + 2, (uint16_t)(28 + size));
   ip[8] = 64;
   ip[9] = 17;
   NatPutAddr(ip + 12, inet_addr("10.77.8.101"));
   NatPutAddr(ip + 16, inet_addr("127.0.0.1"));   // a destination a raw socket can reach
   NatPut16(ip + 20, 138);
   NatPut16(ip + 22, 138);
   NatPut16(ip + 24, (uint16_t)(8 + size));
   memcpy(ip + 28, data, size);
   skb->nh = ip;
   skb->h = ip + 20;
   SkBuff_Pull(skb, 28);
   skb->route = 2;
   Nbds_Rewrite(skb);
   SkBuff_Free(skb);
   FuzzNat_Tick(4000);
   return 0;
}
