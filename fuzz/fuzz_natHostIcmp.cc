// ICMP datagrams from the host side (as the raw socket gives them, IP header first):
// echo replies and errors about relayed echo requests and UDP datagrams.
#include <stdint.h>
#include <string.h>

#include "fuzzNat.h"

namespace {

void
GuestFrame(uint8_t proto, const uint8_t *l4, size_t l4len)
{
   uint8_t f[14 + 20 + 64] = { 0 };
   memcpy(f, natG.mac, 6);
   const uint8_t src[6] = { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1, LANX_OUI_GENERATED_2,
                            0, 0, 1 };
   memcpy(f + 6, src, 6);
   NatPut16(f + 12, 0x0800);
   uint8_t *ip = f + 14;
   ip[0] = 0x45;
   NatPut16(ip + 2, (uint16_t)(20 + l4len));
   ip[8] = 64;
   ip[9] = proto;
   NatPutAddr(ip + 12, inet_addr("10.77.8.101"));
   NatPutAddr(ip + 16, inet_addr(fuzzNatOwnNamespace ? "10.250.0.2" : "127.0.0.1"));
   memcpy(ip + 20, l4, l4len);
   NatFrame_Process(f, 14 + 20 + l4len);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool seeded;
   FuzzNat_Setup();
   if (!seeded) {
      // One echo mapping (id 0x1234, seq 1) and one UDP mapping (guest port 4000).
      seeded = true;
      uint8_t echo[8] = { 8, 0, 0, 0, 0x12, 0x34, 0x00, 0x01 };
      NatPut16(echo + 2, NatCsum(echo, sizeof echo));
      GuestFrame(1, echo, sizeof echo);
      uint8_t udp[12] = { 0x0F, 0xA0, 0x00, 0x07, 0x00, 0x0C, 0, 0, 'f', 'u', 'z', 'z' };
      GuestFrame(17, udp, sizeof udp);
   }
   if (size > 65536) {
      return 0;
   }
   SkBuff *skb = SkBuff_Alloc(NAT_RECV_BUFSIZE);
   if (skb == nullptr) {
      return 0;
   }
   SkBuff_Reserve(skb, NAT_HEADROOM);
   memcpy(SkBuff_Put(skb, (unsigned)size), data, size);
   NatIcmp_HostInput(skb);
   SkBuff_Free(skb);
   return 0;
}
