// Sequences of TCP segments from a guest: each record is a length byte and that many bytes
// of TCP header and data, sent with a correct checksum to the gateway's port 7, which is a
// listener on the fuzz process's own loopback. Between segments the loop runs once and
// time moves on, so host connects, reads, writes, resends and the timers all take part.
#include <net/if.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzzNat.h"

namespace {

int listener = -1;
NatTimer wake;

void
Wake(NatTimer *, void *)
{
}

void
Setup(void)
{
   static bool done;
   if (done) {
      return;
   }
   done = true;
   FuzzNat_Setup();
   NatTimer_Init(&wake, Wake, nullptr);
   if (fuzzNatOwnNamespace) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      struct ifreq ifr;
      memset(&ifr, 0, sizeof ifr);
      strcpy(ifr.ifr_name, "lo");
      if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
         ifr.ifr_flags |= IFF_UP;
         ioctl(s, SIOCSIFFLAGS, &ifr);
      }
      close(s);
   }
   listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
   int one = 1;
   setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
   struct sockaddr_in sin;
   memset(&sin, 0, sizeof sin);
   sin.sin_family = AF_INET;
   sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   sin.sin_port = htons(7);
   if (bind(listener, (struct sockaddr *)&sin, sizeof sin) < 0 || listen(listener, 64) < 0) {
      close(listener);
      listener = -1;
   }
}

void
RunPass(void)
{
   NatTimer_AddIn(&wake, 0);   // poll(2) must not wait
   NatPoll_RunOnce();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Setup();
   int accepted[16];
   int nacc = 0;
   size_t off = 0;
   for (int k = 0; k < 32 && off < size; k++) {
      uint8_t lenByte = data[off++];
      size_t n = lenByte;
      if (n > size - off) {
         n = size - off;
      }
      uint8_t f[14 + 20 + 256] = { 0 };
      memcpy(f, natG.mac, 6);
      const uint8_t src[6] = { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1,
                               LANX_OUI_GENERATED_2, 0, 0, 1 };
      memcpy(f + 6, src, 6);
      NatPut16(f + 12, 0x0800);
      uint8_t *ip = f + 14;
      ip[0] = 0x45;
      NatPut16(ip + 2, (uint16_t)(20 + n));
      ip[8] = 64;
      ip[9] = 6;
      uint32_t g = inet_addr("10.77.8.101"), gw = inet_addr("10.77.8.2");
      NatPutAddr(ip + 12, g);
      NatPutAddr(ip + 16, gw);
      uint8_t *t = ip + 20;
      memcpy(t, data + off, n);
      off += n;
      if (n >= 20) {
         NatPut16(t + 2, 7);
         NatPut16(t + 16, 0);
         uint8_t pseudo[12];
         NatPutAddr(pseudo, g);
         NatPutAddr(pseudo + 4, gw);
         pseudo[8] = 0;
         pseudo[9] = 6;
         NatPut16(pseudo + 10, (uint16_t)n);
         NatPut16(t + 16, NatCsumFold(NatCsumPartial(t, n, NatCsumPartial(pseudo, 12, 0))));
      }
      NatFrame_Process(f, 14 + 20 + n);
      RunPass();
      if (listener >= 0 && nacc < 16) {
         int a = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
         if (a >= 0) {
            accepted[nacc++] = a;
            static const char reply[] = "host data";
            ssize_t w = write(a, reply, sizeof reply);
            (void)w;
         }
      }
      FuzzNat_Tick(lenByte * 3L);
      RunPass();
   }
   for (int i = 0; i < nacc; i++) {
      close(accepted[i]);
   }
   RunPass();
   TcpNat_Shutdown();
   NatPoll_ReapDeleted();
   FuzzNat_Tick(60000);
   return 0;
}
