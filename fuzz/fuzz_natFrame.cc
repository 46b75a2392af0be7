// Guest frames into the NAT daemon: link framings, IP and reassembly, ARP, ICMP, UDP.
// The first byte chooses how much time passes after the frame.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzzNat.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzNat_Setup();
   if (size < 1) {
      return 0;
   }
   uint8_t tick = data[0];
   std::vector<uint8_t> frame(data + 1, data + size);
   if (!fuzzNatOwnNamespace && frame.size() >= 34) {
      frame[30] = 127;   // keep whatever is relayed on loopback
   }
   NatFrame_Process(frame.data(), frame.size());
   FuzzNat_Tick((tick & 0x0F) * 500L);
   return 0;
}
