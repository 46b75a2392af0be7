// The PPTP reply watcher and both GRE paths: the input is read as a control-connection
// read, as a guest's GRE packet (behind an IP header from the guest to the server) and as
// a packet from the server's raw socket (IP header included), against one relay (server on loopback) made for
// guest call ID 0x1111 and server call ID 0x4242 where the namespace allows raw sockets.
#include <arpa/inet.h>

#include "fuzzNat.h"
#include "natPptp.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzNat_Setup();
   static PptpGreRelay *relay;
   static bool made;
   // The server on the namespace's own loopback, where a raw socket can connect.
   uint32_t guest = inet_addr("10.77.8.101"), server = inet_addr("127.0.0.1");
   uint32_t host = inet_addr("127.0.0.1");
   if (!made) {
      made = true;
      FuzzNat_LoopbackUp();
      relay = PptpGre_CreateRelay(guest, htons(0x1111), server, htons(0x4242), host);
   }
   uint16_t a, b;
   PptpAlg_ParseCallReply(data, size, &a, &b);

   if (size <= 2048) {
      SkBuff *skb = SkBuff_Alloc(NAT_HEADROOM + 20 + (unsigned)size);
      if (skb != nullptr) {
         SkBuff_Reserve(skb, NAT_HEADROOM);
         uint8_t *ip = SkBuff_Put(skb, 20 + (unsigned)size);
         memset(ip, 0, 20);
         ip[0] = 0x45;
         NatPut16(ip + 2, (uint16_t)(20 + size));
         ip[8] = 64;
         ip[9] = 47;
         NatPutAddr(ip + 12, guest);
         NatPutAddr(ip + 16, server);
         memcpy(ip + 20, data, size);
         skb->nh = ip;
         SkBuff_Pull(skb, 20);
         skb->h = skb->data;
         skb->ttl = 63;
         PptpGre_FromGuest(skb);
         SkBuff_Free(skb);
      }
   }
   if (relay != nullptr) {
      // The raw bytes as they came, and again with the relay's addresses filled in so the
      // checks past the header are reached.
      PptpGre_FromServer(relay, data, size);
      if (size >= 20 && size <= 2048) {
         uint8_t pkt[2048];
         memcpy(pkt, data, size);
         pkt[9] = 47;
         NatPutAddr(pkt + 12, server);
         NatPutAddr(pkt + 16, host);
         PptpGre_FromServer(relay, pkt, size);
      }
   }
   return 0;
}
