// The NAT daemon's control-port dump of a large daemon (2000 UDP mappings, 500 TCP
// connections) against formatting the same lines with snprintf into one buffer, the
// least any dump must do. time_ratio at most 2.0 is the aim.
//
// bench-target: BM_ControlDump time_ratio <= 2 -- control-port dump against snprintf
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_ratio.h"
#include "natd.h"

namespace {

const int kUdp = 2000, kTcp = 500;

// Fills the process-wide NAT tables through the daemon's own calls. ok becomes true only if all
// 2500 entries were made, so a partly filled table is never timed.
struct Daemon {
   bool ok = false;
   Daemon()
   {
      struct rlimit rl;
      getrlimit(RLIMIT_NOFILE, &rl);
      // The soft descriptor limit becomes 8192, or the hard limit if that is lower, because the
      // 500 TCP sockets alone could crowd a small default.
      rl.rlim_cur = rl.rlim_max < 8192 ? rl.rlim_max : 8192;
      setrlimit(RLIMIT_NOFILE, &rl);
      NatGlobals_Reset();
      natG.confPath = "/nonexistent/nat.conf";
      NatGlobals_SetSubnet(inet_addr("10.77.8.2"), 24);
      const uint8_t mac[6] = { LANX_OUI_STATIC_0, LANX_OUI_STATIC_1, LANX_OUI_STATIC_2, 0x3F,
                               0xFF, 0x08 };
      memcpy(natG.mac, mac, 6);
      natG.devFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      NatClock_Update();
      NatIcmp_Init();
      NatUdp_Init();
      int made = 0;
      for (int i = 0; i < kUdp; i++) {
         // The sum is done in host order so that it changes the last octet: i = 250 gives
         // 10.77.8.150. Guests repeat every 100 entries, but the port 1024 + i keeps each mapping
         // distinct.
         uint32_t g = htonl(ntohl(inet_addr("10.77.8.100")) + i % 100);
         made += NatUdp_AddForward(g, htons((uint16_t)(1024 + i)), htonl(INADDR_LOOPBACK), 0) == 0;
      }
      for (int i = 0; i < kTcp; i++) {
         int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         uint32_t g = htonl(ntohl(inet_addr("10.77.8.100")) + i % 100);
         if (fd >= 0 && TcpNat_AcceptForward(fd, g, htons(80), inet_addr("10.250.0.2"),
                                             htons((uint16_t)(40000 + i))) != nullptr) {
            made++;
         } else if (fd >= 0) {
            // The socket is closed here only when no entry took it; an accepted one must stay
            // open.
            close(fd);
         }
      }
      ok = made == kUdp + kTcp;
   }
};

void
Baseline(std::vector<char> *buf)
{
   char *p = buf->data();
   size_t left = buf->size(), n = 0;
   // snprintf's count leaves out the terminating NUL, so the next write starts on top of it. The
   // buffer must hold the whole text, or left - n would wrap.
   auto put = [&](int w) {
      n += (size_t)w;
   };
   put(snprintf(p + n, left - n, "210-Control connections\r\n219-0 entries\r\n"));
   put(snprintf(p + n, left - n, "230-UDP NAT table\r\n"));
   for (int i = 0; i < kUdp; i++) {
      put(snprintf(p + n, left - n, "231-fd %u, from %u.%u.%u.%u/%u via local port %u\r\n",
                   (unsigned)(i + 5), 10u, 77u, 8u, 100u + i % 100, 1024u + i, 40000u + i));
   }
   put(snprintf(p + n, left - n, "239-%u entries\r\n250-TCP NAT table\r\n", kUdp));
   for (int i = 0; i < kTcp; i++) {
      // Descriptor numbers carry on from the UDP rows, which end at 2004.
      put(snprintf(p + n, left - n,
                   "251-fd %u, from %u.%u.%u.%u/%u to %u.%u.%u.%u/%u state %d\r\n",
                   (unsigned)(i + 2005), 10u, 77u, 8u, 100u + i % 100, 80u, 10u, 250u, 0u, 2u,
                   40000u + i, 2));
   }
   put(snprintf(p + n, left - n, "259-%u entries\r\n200 OK\r\n", kTcp));
   benchmark::DoNotOptimize(n);
}

void
BM_ControlDump(benchmark::State &state)
{
   // Static, so repeated calls of this function reuse one set of tables.
   static Daemon d;
   if (!d.ok) {
      state.SkipWithError("cannot make the daemon's tables (descriptors?)");
      return;
   }
   // 2500 lines of under 100 bytes each stay below 250000 bytes, well within this 1 MiB.
   std::vector<char> buf(1 << 20);
   size_t bytes = 0;
   RunPair(
      state,
      [&] {
         // A new string each time puts its allocation and growth into the measured cost, while the
         // baseline reuses its buffer.
         std::string out;
         NatControl_Dump(&out);
         bytes = out.size();
         benchmark::DoNotOptimize(out.data());
      },
      [&] { Baseline(&buf); });
   state.counters["dump_bytes"] = (double)bytes;
}
BENCHMARK(BM_ControlDump)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
