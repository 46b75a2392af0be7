// Guest frames into the NAT daemon: link framings, IP and reassembly, ARP, ICMP, UDP,
// TCP. The first byte chooses how much time passes after the frame (low bits) and whether
// the read starts with the hub port's virtio-net header (bit 4): its segment type,
// checksum place and flags are as hostile as the frame behind them.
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
   size_t header = (tick & 0x10) ? sizeof(LanxDevFrameHeader) : 0;
   if (!fuzzNatOwnNamespace && frame.size() >= header + 34) {
      frame[header + 30] = 127;   // keep whatever is relayed on loopback
   }
   if (header != 0) {
      natG.frameHeader = (int)header;
      NatFrame_ProcessDevice(frame.data(), frame.size());
      natG.frameHeader = 0;
   } else {
      NatFrame_Process(frame.data(), frame.size());
   }
   FuzzNat_Tick((tick & 0x0F) * 500L);
   return 0;
}
