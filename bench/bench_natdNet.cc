// lanx-natd on a real virtual network, side by side with slirp4netns in the same run:
// UDP datagrams per second (64 and 1472 bytes, sent as fast as a guest can) from a guest
// to a server outside, TCP throughput (iperf3 -t 10, 1 and 4 streams, both directions)
// through the TCP NAT, and ping round trips (p50, p99) against a ping between two guests on the same
// hub (the kernel answering, no relay). Needs root for the namespaces of
// tests/e2e/nat_topo.sh; skips with the reason otherwise.
//
// bench-target: BM_TcpIperfAgainstSlirp/* speed_ratio >= 2 -- iperf3 through lanx-natd against slirp4netns
// bench-target: BM_UdpPpsAgainstSlirp/* speed_ratio >= 1 -- UDP datagrams per second against slirp4netns
// bench-target: BM_PingRoundTrip* gateway_p50_over_tapecho_us report -- ping to the gateway over a tap echo (us)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lanxdev.h"

#ifndef NATD_PATH
#define NATD_PATH "lanx-natd"
#endif
#ifndef NAT_TOPO
#define NAT_TOPO "tests/e2e/nat_topo.sh"
#endif

namespace {

const char *kState = "/tmp/lxtopobn";

std::string
Run(const std::string &cmd)
{
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   pclose(p);
   return out;
}

struct Net {
   std::string error;
   Net()
   {
      if (geteuid() != 0) {
         error = "needs root for network namespaces";
         return;
      }
      if (system("LXTOPO=bn " NAT_TOPO " up >/dev/null 2>&1") != 0) {
         error = "cannot make the test network";
         return;
      }
      std::string conf = std::string(kState) + "/nat.conf";
      FILE *f = fopen(conf.c_str(), "w");
      fprintf(f, "[host]\nip = 10.77.8.2/24\ndevice = %s/lanx8\n", kState);
      fclose(f);
      std::string s = kState;
      system(("ip netns exec lxgwbn " NATD_PATH " -c " + s + "/nat.conf -m " + s +
              "/nat.mac -d " + s + "/nat.pid >/dev/null 2>&1").c_str());
      // The slirp guest: its own namespace, slirp4netns in lxgw (where the daemon runs).
      system(("ip netns add lxslbn && ip -n lxslbn link set lo up && "
              "(ip netns exec lxgwbn slirp4netns --configure --mtu=1500 --netns-type=path "
              "/run/netns/lxslbn tap0 >/dev/null 2>&1 & echo $! > " + s +
              "/slirp.pid)").c_str());
      for (int i = 0; i < 50; i++) {
         if (Run("ip netns exec lxslbn ip route 2>/dev/null").find("default") != std::string::npos &&
             Run("ip netns exec lxg1bn ping -c 1 -W 1 10.77.8.2 >/dev/null 2>&1 && echo ok")
                .find("ok") != std::string::npos) {
            return;
         }
         usleep(100000);
      }
      error = "the daemon or slirp4netns did not come up";
   }
   ~Net()
   {
      std::string s = kState;
      for (const char *pid : { "/nat.pid", "/slirp.pid" }) {
         system(("test -f " + s + pid + " && kill $(cat " + s + pid + ") 2>/dev/null").c_str());
      }
      system("ip netns del lxslbn 2>/dev/null; LXTOPO=bn " NAT_TOPO " down >/dev/null 2>&1");
   }
};

Net &
TheNet()
{
   static Net net;
   return net;
}

bool
EnterNs(const char *name)
{
   int fd = open((std::string("/run/netns/") + name).c_str(), O_RDONLY | O_CLOEXEC);
   bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
   if (fd >= 0) {
      close(fd);
   }
   return ok;
}

/*
 * Datagrams per second that reach a server in lxwan from a guest sending len-byte UDP
 * payloads as fast as it can for 2 s (a forked sender and receiver, each in its own
 * namespace; the receiver counts from its first datagram to its last).
 */
double
UdpRate(const char *guestNs, int port, int len)
{
   int ready[2], result[2];
   if (pipe(ready) < 0 || pipe(result) < 0) {
      return 0;
   }
   pid_t rx = fork();
   if (rx == 0) {
      close(ready[0]);
      close(result[0]);
      double out[2] = { 0, 0 };
      int s = -1;
      if (EnterNs("lxwanbn") && (s = socket(AF_INET, SOCK_DGRAM, 0)) >= 0) {
         int big = 8 << 20;
         setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
         struct sockaddr_in sin = {};
         sin.sin_family = AF_INET;
         sin.sin_port = htons((uint16_t)port);
         inet_pton(AF_INET, "10.250.0.2", &sin.sin_addr);
         bind(s, (struct sockaddr *)&sin, sizeof sin);
      }
      ssize_t w = write(ready[1], "r", 1);
      (void)w;
      static char buf[2048];
      struct timespec first = {}, last = {};
      long count = 0;
      for (;;) {
         struct pollfd pfd = { s, POLLIN, 0 };
         if (s < 0 || poll(&pfd, 1, count == 0 ? 4000 : 500) <= 0) {
            break;
         }
         while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            clock_gettime(CLOCK_MONOTONIC, &last);
            if (count++ == 0) {
               first = last;
            }
         }
      }
      double secs = (last.tv_sec - first.tv_sec) + (last.tv_nsec - first.tv_nsec) / 1e9;
      out[0] = (double)count;
      out[1] = secs;
      w = write(result[1], out, sizeof out);
      _exit(0);
   }
   close(ready[1]);
   close(result[1]);
   char c;
   ssize_t r = read(ready[0], &c, 1);
   (void)r;
   close(ready[0]);
   pid_t tx = fork();
   if (tx == 0) {
      int s = -1;
      if (EnterNs(guestNs) && (s = socket(AF_INET, SOCK_DGRAM, 0)) >= 0) {
         struct sockaddr_in sin = {};
         sin.sin_family = AF_INET;
         sin.sin_port = htons((uint16_t)port);
         inet_pton(AF_INET, "10.250.0.2", &sin.sin_addr);
         connect(s, (struct sockaddr *)&sin, sizeof sin);
         std::vector<char> payload((size_t)len, 'u');
         struct timespec t0, t;
         clock_gettime(CLOCK_MONOTONIC, &t0);
         for (long i = 0; i < 100000000; i++) {
            ssize_t n = send(s, payload.data(), payload.size(), 0);
            (void)n;
            if ((i & 255) == 0) {
               clock_gettime(CLOCK_MONOTONIC, &t);
               if (t.tv_sec - t0.tv_sec >= 2) {
                  break;
               }
            }
         }
      }
      _exit(0);
   }
   waitpid(tx, nullptr, 0);
   double out[2] = { 0, 0 };
   r = read(result[0], out, sizeof out);
   close(result[0]);
   waitpid(rx, nullptr, 0);
   return out[1] > 0 ? out[0] / out[1] : 0;
}

std::vector<double>
PingTimes(const char *ns, const char *dst)
{
   std::string out = Run(std::string("ip netns exec ") + ns + " ping -i 0.01 -c 200 -W 1 " +
                         dst + " 2>/dev/null");
   std::vector<double> t;
   for (size_t p = out.find("time="); p != std::string::npos; p = out.find("time=", p + 5)) {
      t.push_back(atof(out.c_str() + p + 5) * 1000.0);   // microseconds
   }
   std::sort(t.begin(), t.end());
   return t;
}

/*
 * The tap-echo baseline: a process on a port of the same hub that answers ARP and ping
 * for 10.77.8.250 by turning each frame around, the least a user-level responder costs
 * (a wake-up, a read and a write). Runs until stop is closed, at most 60 s.
 */
pid_t
StartTapEcho(int *stop)
{
   int p[2];
   if (pipe(p) < 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid != 0) {
      close(p[0]);
      *stop = p[1];
      return pid;
   }
   close(p[1]);
   if (!EnterNs("lxgwbn")) {
      _exit(1);
   }
   LanxDev *dev = LanxDev_Open((std::string(kState) + "/lanx8").c_str(), O_RDWR | O_NONBLOCK);
   LanxDevVersion v = { 0, 3 };
   uint32_t flags = 0x203;
   if (dev == nullptr || LanxDev_Ioctl(dev, LANXDEV_IOCTL_VERSION, &v) < 0 ||
       LanxDev_Ioctl(dev, LANXDEV_IOCTL_SETFLAGS, &flags) < 0) {
      _exit(1);
   }
   const uint8_t me[6] = { 0x02, 0x5A, 0x56, 0x3F, 0xEE, 0x01 };
   uint8_t ip[4] = { 10, 77, 8, 250 };
   uint8_t f[2048];
   struct timespec t0, t;
   clock_gettime(CLOCK_MONOTONIC, &t0);
   for (;;) {
      struct pollfd pf[2] = { { LanxDev_Fd(dev), POLLIN, 0 }, { p[0], POLLIN, 0 } };
      poll(pf, 2, 1000);
      clock_gettime(CLOCK_MONOTONIC, &t);
      if (pf[1].revents != 0 || t.tv_sec - t0.tv_sec > 60) {
         break;
      }
      ssize_t n = read(LanxDev_Fd(dev), f, sizeof f);
      if (n < 42) {
         continue;
      }
      bool arp = f[12] == 0x08 && f[13] == 0x06 && f[21] == 1 && memcmp(f + 38, ip, 4) == 0;
      bool echo = f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && memcmp(f + 30, ip, 4) == 0 &&
                  f[14 + (f[14] & 15) * 4] == 8;
      if (arp) {
         memcpy(f, f + 6, 6);
         memcpy(f + 6, me, 6);
         f[21] = 2;
         memcpy(f + 32, f + 22, 10);   // requester becomes the target
         memcpy(f + 22, me, 6);
         memcpy(f + 28, ip, 4);
      } else if (echo) {
         uint8_t tmp[6];
         memcpy(tmp, f, 6);
         memcpy(f, f + 6, 6);
         memcpy(f + 6, tmp, 6);
         memcpy(tmp, f + 26, 4);
         memcpy(f + 26, f + 30, 4);
         memcpy(f + 30, tmp, 4);
         uint8_t *icmp = f + 14 + (f[14] & 15) * 4;
         icmp[0] = 0;
         // type 8 to 0: the checksum grows by 0x0800
         uint32_t sum = (uint32_t)((icmp[2] << 8) | icmp[3]) + 0x0800;
         sum = (sum & 0xFFFF) + (sum >> 16);
         icmp[2] = (uint8_t)(sum >> 8);
         icmp[3] = (uint8_t)sum;
      } else {
         continue;
      }
      ssize_t w = write(LanxDev_Fd(dev), f, (size_t)n);
      (void)w;
   }
   LanxDev_Close(dev);
   _exit(0);
}

double
Pct(const std::vector<double> &t, double q)
{
   return t.empty() ? 0 : t[std::min(t.size() - 1, (size_t)(q * t.size()))];
}

void
BM_UdpPpsAgainstSlirp(benchmark::State &state)
{
   Net &net = TheNet();
   if (!net.error.empty()) {
      state.SkipWithError(net.error.c_str());
      return;
   }
   int len = (int)state.range(0);
   double ours = 0, slirp = 0;
   for (auto _ : state) {
      ours += UdpRate("lxg1bn", 5201, len);
      slirp += UdpRate("lxslbn", 5202, len);
   }
   state.counters["natd_pps"] = ours / state.iterations();
   state.counters["slirp_pps"] = slirp / state.iterations();
   state.counters["speed_ratio"] = slirp > 0 ? ours / slirp : 0;
}
BENCHMARK(BM_UdpPpsAgainstSlirp)->Arg(64)->Arg(1472)->Iterations(2)->Unit(benchmark::kSecond);

void
BM_PingRoundTrip(benchmark::State &state)
{
   Net &net = TheNet();
   if (!net.error.empty()) {
      state.SkipWithError(net.error.c_str());
      return;
   }
   std::vector<double> gw, out, hub, sl, echo;
   int stop = -1;
   pid_t echoPid = StartTapEcho(&stop);
   for (auto _ : state) {
      echo = PingTimes("lxg1bn", "10.77.8.250");
      gw = PingTimes("lxg1bn", "10.77.8.2");
      out = PingTimes("lxg1bn", "10.250.0.2");
      hub = PingTimes("lxg1bn", "10.77.8.102");
      sl = PingTimes("lxslbn", "10.250.0.2");
   }
   if (echoPid > 0) {
      close(stop);
      waitpid(echoPid, nullptr, 0);
   }
   state.counters["tapecho_p50_us"] = Pct(echo, 0.5);
   state.counters["tapecho_p99_us"] = Pct(echo, 0.99);
   state.counters["gateway_p50_over_tapecho_us"] = Pct(gw, 0.5) - Pct(echo, 0.5);
   state.counters["gateway_p99_over_tapecho_us"] = Pct(gw, 0.99) - Pct(echo, 0.99);
   state.counters["gateway_p50_us"] = Pct(gw, 0.5);
   state.counters["gateway_p99_us"] = Pct(gw, 0.99);
   state.counters["outside_p50_us"] = Pct(out, 0.5);
   state.counters["outside_p99_us"] = Pct(out, 0.99);
   state.counters["hub_p50_us"] = Pct(hub, 0.5);
   state.counters["hub_p99_us"] = Pct(hub, 0.99);
   state.counters["slirp_p50_us"] = Pct(sl, 0.5);
   state.counters["slirp_p99_us"] = Pct(sl, 0.99);
}
BENCHMARK(BM_PingRoundTrip)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

/* Received bits per second of one iperf3 run from a guest namespace to lxwan's server. */
double
IperfRate(const char *guestNs, int streams, bool reverse)
{
   std::string out = Run(std::string("ip netns exec ") + guestNs + " timeout 30 iperf3 -J -t 10 -c "
                         "10.250.0.2 -p 5301 -P " + std::to_string(streams) +
                         (reverse ? " -R" : "") + " 2>/dev/null");
   size_t at = out.find("\"sum_received\"");
   if (at == std::string::npos || (at = out.find("\"bits_per_second\"", at)) == std::string::npos) {
      return 0;
   }
   return strtod(out.c_str() + out.find(':', at) + 1, nullptr);
}

void
BM_TcpIperfAgainstSlirp(benchmark::State &state)
{
   Net &net = TheNet();
   if (!net.error.empty()) {
      state.SkipWithError(net.error.c_str());
      return;
   }
   int streams = (int)state.range(0);
   bool reverse = state.range(1) != 0;
   system("ip netns exec lxwanbn iperf3 -s -D -B 10.250.0.2 -p 5301 >/dev/null 2>&1");
   usleep(300000);
   double ours = 0, slirp = 0;
   for (auto _ : state) {
      ours += IperfRate("lxg1bn", streams, reverse);
      slirp += IperfRate("lxslbn", streams, reverse);
   }
   system("ip netns exec lxwanbn sh -c 'kill $(ss -tlnpH sport = :5301 | "
          "sed -n \"s/.*pid=\\([0-9]*\\).*/\\1/p\")' >/dev/null 2>&1");
   state.counters["natd_Mbps"] = ours / state.iterations() / 1e6;
   state.counters["slirp_Mbps"] = slirp / state.iterations() / 1e6;
   state.counters["speed_ratio"] = slirp > 0 ? ours / slirp : 0;
}
BENCHMARK(BM_TcpIperfAgainstSlirp)->ArgsProduct({ { 1, 4 }, { 0, 1 } })->Iterations(1)
   ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
