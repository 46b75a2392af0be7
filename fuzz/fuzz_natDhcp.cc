// DHCP and BOOTP requests from a guest: the option parser (with overload into sname and
// file) must keep every option it records inside the message, and the server must answer
// or drop whatever arrives.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzzNat.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzNat_Setup();
   natG.enableNatDhcp = 1;
   if (size > 1400) {
      return 0;
   }
   NatDhcpOptions o;
   if (NatDhcp_Parse(data, size, &o)) {
      for (int c = 0; c < 256; c++) {
         if (o.seen[c] && (o.at[c] < data || o.at[c] + o.len[c] > data + size)) {
            abort();
         }
      }
   }
   uint8_t f[14 + 20 + 8 + 1400] = { 0 };
   memset(f, 0xFF, 6);
   const uint8_t src[6] = { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1, LANX_OUI_GENERATED_2,
                            0, 0, 1 };
   memcpy(f + 6, src, 6);
   NatPut16(f + 12, 0x0800);
   uint8_t *ip = f + 14;
   ip[0] = 0x45;
   NatPut16(ip + 2, (uint16_t)(28 + size));
   ip[8] = 64;
   ip[9] = 17;
   NatPutAddr(ip + 12, 0);
   NatPutAddr(ip + 16, 0xFFFFFFFFu);
   NatPut16(ip + 20, 68);
   NatPut16(ip + 22, 67);
   NatPut16(ip + 24, (uint16_t)(8 + size));
   memcpy(ip + 28, data, size);
   NatFrame_Process(f, 14 + 28 + size);
   FuzzNat_Tick(400000);   // lets the ARP entries made for the clients expire
   return 0;
}
