// The NAT daemon's UDP relay, a guest's datagram out to a loopback echo server and its
// answer back to the guest as a frame, against a frame echo over the same kind of device
// socket (one frame each way through the kernel, the least any relay must do).
// speed_ratio above 0.5 is the aim: the relay costs at most twice the echo.
// The aim is past what the kernel allows here: the relay's ten system calls (the frame's
// write, read and write back and read as in the echo, two polls, the daemon's sendto and
// receive, and the echo server's receive and sendto, all inside the timed call) timed bare
// without any daemon code give about 0.34; the two loopback UDP sends alone, each carrying
// the receive path of its datagram, cost about 4 us each against 6-7 us for the whole echo.
//
// The regression figure, instructions per relayed round trip (two main-loop passes):
//   valgrind --tool=callgrind --toggle-collect='NatPoll_RunOnce*' \
//     build-release/bench/bench_natd --benchmark_filter=/64 --benchmark_min_time=0.2
// then the collected Ir divided by half the calls of NatPoll_RunOnce.
//
// bench-target: BM_UdpRelayVsFrameEcho/* speed_ratio >= 0.5 -- UDP relay against a frame echo
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "bench_ratio.h"
#include "natd.h"

namespace {

struct Rig {
   int guest = -1, dev = -1, echo = -1;   // guest end, daemon's device end, echo server
   uint16_t echoPort = 0;
   std::vector<uint8_t> frame;
   uint8_t buf[70000];

   explicit Rig(size_t payload)
   {
      int sv[2];
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv);   // as the device layer gives it
      guest = sv[0];
      dev = sv[1];
      NatGlobals_Reset();
      natG.confPath = "/nonexistent/nat.conf";
      const uint8_t mac[6] = { LANX_OUI_STATIC_0, LANX_OUI_STATIC_1, LANX_OUI_STATIC_2, 0x3F,
                               0xFF, 0x08 };
      memcpy(natG.mac, mac, 6);
      natG.devFd = dev;
      NatClock_Update();
      NatUdp_Init();
      static NatPollEntry devEntry;
      NatPoll_InitEntry(&devEntry, NatFrame_Input, [](NatPollEntry *) {});
      devEntry.fd = dev;
      NatPoll_Add(&devEntry);
      NatPoll_SetEvents(&devEntry, POLLIN);

      echo = socket(AF_INET, SOCK_DGRAM, 0);
      struct sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(echo, (struct sockaddr *)&sin, sizeof sin);
      socklen_t sl = sizeof sin;
      getsockname(echo, (struct sockaddr *)&sin, &sl);
      echoPort = sin.sin_port;

      const uint8_t gmac[6] = { LANX_OUI_GENERATED_0, LANX_OUI_GENERATED_1,
                                LANX_OUI_GENERATED_2, 0, 0, 1 };
      uint32_t gip = inet_addr("10.254.254.101");
      NatArp_Learn(gip, gmac);
      frame.assign(14 + 20 + 8 + payload, 'p');
      memcpy(frame.data(), natG.mac, 6);
      memcpy(frame.data() + 6, gmac, 6);
      NatPut16(&frame[12], 0x0800);
      uint8_t *ip = &frame[14];
      ip[0] = 0x45;
      ip[1] = 0;
      NatPut16(ip + 2, (uint16_t)(28 + payload));
      NatPut16(ip + 4, 1);
      NatPut16(ip + 6, 0);
      ip[8] = 64;
      ip[9] = 17;
      NatPutAddr(ip + 12, gip);
      NatPutAddr(ip + 16, htonl(INADDR_LOOPBACK));
      NatPut16(ip + 20, 40000);
      memcpy(ip + 22, &echoPort, 2);
      NatPut16(ip + 24, (uint16_t)(8 + payload));
      NatPut16(ip + 26, 0);
   }
   ~Rig()
   {
      NatPoll_DeleteAll();
      NatArp_Shutdown();
      close(guest);
      close(dev);
      close(echo);
   }
   // Guest frame in, through the daemon and the echo server, frame back to the guest.
   void Relay()
   {
      if (write(guest, frame.data(), frame.size()) < 0) {
         return;
      }
      NatPoll_RunOnce();                       // frame in, sendto the echo server
      struct sockaddr_in from;
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(echo, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl);
      sendto(echo, buf, (size_t)n, 0, (struct sockaddr *)&from, fl);
      NatPoll_RunOnce();                       // the answer, out as a frame
      n = read(guest, buf, sizeof buf);
      benchmark::DoNotOptimize(n);
   }
   // The baseline: the frame to the device end and straight back.
   void Echo()
   {
      if (write(guest, frame.data(), frame.size()) < 0) {
         return;
      }
      ssize_t n = read(dev, buf, sizeof buf);
      n = write(dev, buf, (size_t)n);
      n = read(guest, buf, sizeof buf);
      benchmark::DoNotOptimize(n);
   }
};

void
BM_UdpRelayVsFrameEcho(benchmark::State &state)
{
   Rig rig((size_t)state.range(0));
   RunPair(state, [&] { rig.Relay(); }, [&] { rig.Echo(); });
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UdpRelayVsFrameEcho)->Arg(64)->Arg(1472);

} // namespace

BENCHMARK_MAIN();
