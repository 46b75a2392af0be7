// lanx-natd on a real virtual network, side by side in the same run with slirp4netns,
// pasta (where Debian's package runs) and the kernel's own NAT (nftables masquerade, the
// limit): UDP datagrams per second (64 and 1472 bytes) from a guest to a server outside,
// TCP throughput (iperf3 -t 5, 1 and 4 streams, both directions; three rounds in turn,
// medians, pasta's upload only from rounds where it does not stall), an upload right after
// 2,000 short connections against a clean one of the same round, short TCP connections
// per second (after 10 and after 1,000), UDP request/response round trips (5,000 in turn:
// per second, p50, p99), a
// web load (wrk) and a DNS load (dnsperf), and ping round trips (p50, p99) against a ping
// between two guests on the same hub. LANX_NATD names another daemon binary (a baseline
// build). Needs root for the namespaces of tests/e2e/nat_topo.sh; skips with the reason
// otherwise. The namespaces and the state directory carry this process's id, so runs side
// by side keep apart; a watcher outside the process group removes them however the run
// ends, and a run removes what a run no longer alive left (bench/benchNatTopo.h).
//
// One repetition takes about 7 minutes: each case is one
// iteration, but that iteration measures every NAT in turn (iperf3 5 s a stream and
// direction, wrk and dnsperf 5 s each, 2 s of UDP per size and peer).
// bench-timeout: 1500
//
// bench-target: BM_TcpIperf/* natd_over_slirp >= 2 -- iperf3 through lanx-natd against slirp4netns
// bench-target: BM_TcpIperf/* natd_over_pasta >= 1 -- iperf3 through lanx-natd against pasta (its upload from rounds without a stall)
// bench-target: BM_TcpIperf/streams:*/down:0* natd_over_kernel >= 0.5 -- upstream against kernel routing with nft masquerade
// bench-target: BM_TcpIperf/* pasta_stalled_rounds report -- pasta rounds left out for a stall
// bench-target: BM_TcpUploadAfterBurst* after_over_clean >= 0.97 -- upload right after 2,000 short connections against the clean upload of the same run
// bench-target: BM_TcpUploadAfterBurst* clean_again_over_clean report -- the floor: a second clean upload against the first
// bench-target: BM_UdpPpsAgainstSlirp/* speed_ratio >= 1 -- UDP datagrams per second against slirp4netns
// bench-target: BM_TcpConnectRate* natd_over_slirp >= 1 -- short connections per second against slirp4netns
// bench-target: BM_TcpConnectRate* natd_over_pasta >= 1 -- short connections per second against pasta
// bench-target: BM_UdpRoundTrip* natd_rt_over_pasta >= 1 -- UDP round trips per second against pasta
// bench-target: BM_UdpRoundTrip* natd_rt_over_slirp report -- UDP round trips per second against slirp4netns
// bench-target: BM_UdpRoundTrip* natd_rt_over_kernel report -- UDP round trips per second against the kernel
// bench-target: BM_UdpRoundTrip* natd_rt_over_floor report -- against a relay on the hub doing the daemon's system calls alone
// bench-target: BM_TcpConnectRate* natd_1000_over_first10 >= 0.6 -- connection rate after 1,000 against after 10
// bench-target: BM_WrkWeb* natd_over_slirp report -- web load through the NAT against slirp4netns
// bench-target: BM_DnsperfLoad* natd_over_slirp report -- DNS load through the NAT against slirp4netns
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lanxdev.h"

#ifndef NATD_PATH
#define NATD_PATH "lanx-natd"
#endif

#include "benchNatTopo.h"

namespace {

using oracle::Shell;

// This run's network (namespaces lx<role>bn<pid>, state in /tmp/lxtopobn<pid>): besides
// the script's, the guests of slirp4netns, pasta and the kernel's NAT; the daemons that
// leave the process group are ended by their pid files.
const benchnat::Topo kTopo("bn", { "sl", "pa", "kn" },
                           { "nat.pid", "slirp.pid", "pasta.pid", "dnsmasq.pid" });
const std::string &kStateDir = kTopo.State();
const char *kState = kStateDir.c_str();

// A namespace of this run: "wan", "gw", "g1" (the daemon's guest), "sl", "pa", "kn".
std::string
Ns(const char *role)
{
   return kTopo.Ns(role);
}

const char *
NatdPath(void)
{
   const char *p = getenv("LANX_NATD");
   return p != nullptr && *p != '\0' ? p : NATD_PATH;
}

/* A guest of each NAT, in namespaces of its own. */
struct Peer {
   const char *name;
   std::string ns;
};
const Peer kPeers[] = {
   { "natd", Ns("g1") }, { "slirp", Ns("sl") }, { "pasta", Ns("pa") }, { "kernel", Ns("kn") },
};

struct Net {
   std::string error;
   bool pasta = false;
   Net()
   {
      if (geteuid() != 0) {
         error = "needs root for network namespaces";
         return;
      }
      if (!kTopo.Up(&error)) {
         return;
      }
      const std::string s = kStateDir, gw = Ns("gw"), wan = Ns("wan"), sl = Ns("sl"),
                        pa = Ns("pa"), kn = Ns("kn");
      FILE *f = fopen((s + "/nat.conf").c_str(), "w");
      fprintf(f, "[host]\nip = 10.77.8.2/24\ndevice = %s/lanx8\n", kState);
      fclose(f);
      // The daemon's, slirp's and pasta's host side resolve through dnsmasq in lxwan.
      f = fopen((s + "/resolv.conf").c_str(), "w");
      fprintf(f, "nameserver 10.250.0.2\noptions timeout:2 attempts:1\n");
      fclose(f);
      // Each program's own output goes to a log in the state directory: the reason shown
      // when one does not come up.
      std::string withResolver = "ip netns exec " + gw + " unshare -m sh -c 'mount --bind " +
                                 s + "/resolv.conf /etc/resolv.conf && exec ";
      system(("ip -n " + gw + " route add default via 10.250.0.2; ip netns exec " + wan +
              " dnsmasq -k -C /dev/null --no-resolv --address=/test/192.0.2.1 "
              "--listen-address=10.250.0.2 --bind-interfaces --pid-file= -q "
              "--cache-size=0 >" + s + "/dnsmasq.log 2>&1 & echo $! > " + s + "/dnsmasq.pid")
                .c_str());
      system((withResolver + NatdPath() + " -c " + s + "/nat.conf -m " + s + "/nat.mac -d " +
              s + "/nat.pid' >" + s + "/natd.log 2>&1").c_str());
      // The slirp guest: its own namespace, slirp4netns in lxgw (where the daemon runs).
      system(("ip netns add " + sl + " && ip -n " + sl + " link set lo up && (" +
              withResolver + "slirp4netns --configure --mtu=1500 --netns-type=path /run/netns/" +
              sl + " tap0' >" + s + "/slirp.log 2>&1 & echo $! > " + s + "/slirp.pid)")
                .c_str());
      // pasta in lxgw for its own guest; it takes lxgw's address and route.
      if (system("command -v pasta >/dev/null") == 0) {
         system(("ip netns add " + pa + " && ip -n " + pa + " link set lo up && (" +
                 withResolver + "pasta --config-net -f -q --runas 0:0 --no-map-gw --mtu 1500 "
                 "--netns /run/netns/" + pa + "' >" + s + "/pasta.log 2>&1 & echo $! > " + s +
                 "/pasta.pid)").c_str());
         pasta = true;
      }
      // The kernel's NAT: routed from lxgw and masqueraded on its way out.
      system(("ip netns add " + kn + " && ip -n " + kn + " link set lo up && "
              "ip -n " + gw + " link add knp type veth peer name eth0 netns " + kn + " && "
              "ip -n " + gw + " addr add 10.78.0.1/24 dev knp && ip -n " + gw +
              " link set knp up && "
              "ip -n " + kn + " addr add 10.78.0.2/24 dev eth0 && ip -n " + kn +
              " link set eth0 up && "
              "ip -n " + kn + " route add default via 10.78.0.1 && "
              "ip netns exec " + gw + " sysctl -qw net.ipv4.ip_forward=1 && "
              "ip netns exec " + gw + " nft 'add table ip lxbn; add chain ip lxbn post "
              "{ type nat hook postrouting priority 100; }; add rule ip lxbn post oifname wan "
              "masquerade' >/dev/null 2>&1").c_str());
      bool slirpUp = false, pastaUp = !pasta, natdUp = false;
      for (int i = 0; i < 50 && !(slirpUp && pastaUp && natdUp); i++) {
         slirpUp = slirpUp || Shell("ip -n " + sl + " route 2>/dev/null").find("default") !=
                                   std::string::npos;
         pastaUp = pastaUp || Shell("ip -n " + pa + " route 2>/dev/null").find("default") !=
                                   std::string::npos;
         natdUp = natdUp || Shell("ip netns exec " + Ns("g1") + " ping -c 1 -W 1 10.77.8.2 "
                                  ">/dev/null 2>&1 && echo ok").find("ok") != std::string::npos;
         if (!(slirpUp && pastaUp && natdUp)) {
            usleep(100000);
         }
      }
      for (auto [up, what, log] : { std::tuple(natdUp, "the daemon", "natd.log"),
                                    std::tuple(slirpUp, "slirp4netns", "slirp.log"),
                                    std::tuple(pastaUp, "pasta", "pasta.log") }) {
         if (!up && error.empty()) {
            error = kTopo.NotUp(what, log);
         }
      }
   }
   ~Net() { kTopo.Down(); }
   bool Has(const Peer &p) const { return pasta || strcmp(p.name, "pasta") != 0; }
};

Net &
TheNet()
{
   static Net net;
   return net;
}

bool
EnterNs(const std::string &name)
{
   int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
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
UdpRate(const std::string &guestNs, int port, int len)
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
      if (EnterNs(Ns("wan")) && (s = socket(AF_INET, SOCK_DGRAM, 0)) >= 0) {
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
PingTimes(const std::string &ns, const char *dst)
{
   std::string out = Shell(std::string("ip netns exec ") + ns + " ping -i 0.01 -c 200 -W 1 " +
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
/*
 * A responder process on a port of the hub, in lxgw: the parent gets its pid and, in
 * *stop, the pipe whose close ends it; the child (pid 0) gets the port and, in *stopped,
 * the pipe's end to poll.
 */
pid_t
ForkHubResponder(int *stop, int *stopped, LanxDev **dev)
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
   *stopped = p[0];
   alarm(60);
   if (!EnterNs(Ns("gw"))) {
      _exit(1);
   }
   *dev = LanxDev_Open((std::string(kState) + "/lanx8").c_str(), O_RDWR | O_NONBLOCK);
   LanxDevVersion v = { 0, 3 };
   uint32_t flags = 0x203;
   if (*dev == nullptr || LanxDev_Ioctl(*dev, LANXDEV_IOCTL_VERSION, &v) < 0 ||
       LanxDev_Ioctl(*dev, LANXDEV_IOCTL_SETFLAGS, &flags) < 0) {
      _exit(1);
   }
   return 0;
}

// An ARP request for ip in f, turned into the answer from me in place.
bool
AnswerArp(uint8_t *f, ssize_t n, const uint8_t me[6], const uint8_t ip[4])
{
   if (n < 42 || f[12] != 0x08 || f[13] != 0x06 || f[21] != 1 || memcmp(f + 38, ip, 4) != 0) {
      return false;
   }
   memcpy(f, f + 6, 6);
   memcpy(f + 6, me, 6);
   f[21] = 2;
   memcpy(f + 32, f + 22, 10);   // requester becomes the target
   memcpy(f + 22, me, 6);
   memcpy(f + 28, ip, 4);
   return true;
}

pid_t
StartTapEcho(int *stop)
{
   int stopped = -1;
   LanxDev *dev = nullptr;
   pid_t pid = ForkHubResponder(stop, &stopped, &dev);
   if (pid != 0) {
      return pid;
   }
   const uint8_t me[6] = { 0x02, 0x5A, 0x56, 0x3F, 0xEE, 0x01 };
   uint8_t ip[4] = { 10, 77, 8, 250 };
   uint8_t f[2048];
   struct timespec t0, t;
   clock_gettime(CLOCK_MONOTONIC, &t0);
   for (;;) {
      struct pollfd pf[2] = { { LanxDev_Fd(dev), POLLIN, 0 }, { stopped, POLLIN, 0 } };
      poll(pf, 2, 1000);
      clock_gettime(CLOCK_MONOTONIC, &t);
      if (pf[1].revents != 0 || t.tv_sec - t0.tv_sec > 60) {
         break;
      }
      ssize_t n = read(LanxDev_Fd(dev), f, sizeof f);
      if (n < 42) {
         continue;
      }
      bool echo = f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && memcmp(f + 30, ip, 4) == 0 &&
                  f[14 + (f[14] & 15) * 4] == 8;
      if (AnswerArp(f, n, me, ip)) {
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
      ours += UdpRate(Ns("g1"), 5201, len);
      slirp += UdpRate(Ns("sl"), 5202, len);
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
      echo = PingTimes(Ns("g1"), "10.77.8.250");
      gw = PingTimes(Ns("g1"), "10.77.8.2");
      out = PingTimes(Ns("g1"), "10.250.0.2");
      hub = PingTimes(Ns("g1"), "10.77.8.102");
      sl = PingTimes(Ns("sl"), "10.250.0.2");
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

namespace {

/* Received bits per second of one iperf3 run from a guest namespace to lxwan's server.
 * *stalled: a one-second interval moved less than a tenth of the run's mean (a NAT that
 * stops for a while and then goes on). */
double
IperfRate(const std::string &guestNs, int streams, bool reverse, bool *stalled = nullptr)
{
   std::string out = Shell(std::string("ip netns exec ") + guestNs + " timeout 30 iperf3 -J -t 5 "
                           "-c 10.250.0.2 -p 5301 -P " + std::to_string(streams) +
                           (reverse ? " -R" : "") + " 2>/dev/null");
   size_t at = out.find("\"sum_received\"");
   if (at == std::string::npos || (at = out.find("\"bits_per_second\"", at)) == std::string::npos) {
      if (stalled != nullptr) {
         *stalled = true;
      }
      return 0;
   }
   double rate = strtod(out.c_str() + out.find(':', at) + 1, nullptr);
   if (stalled != nullptr) {
      /* Each interval's "sum" object holds the interval's total rate. */
      *stalled = false;
      size_t end = out.find("\"end\"");
      for (size_t p = out.find("\"sum\":"); p != std::string::npos && p < end;
           p = out.find("\"sum\":", p + 6)) {
         size_t b = out.find("\"bits_per_second\"", p);
         if (b != std::string::npos && strtod(out.c_str() + out.find(':', b) + 1, nullptr) <
                                          rate / 10) {
            *stalled = true;
         }
      }
   }
   return rate;
}

double
Median(std::vector<double> v)
{
   if (v.empty()) {
      return 0;
   }
   std::sort(v.begin(), v.end());
   size_t n = v.size();
   return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Each peer's figure under its name, and ours as a ratio of each other's. */
void
Report(benchmark::State &state, const char *unit, const double *v)
{
   for (size_t i = 0; i < sizeof kPeers / sizeof kPeers[0]; i++) {
      state.counters[std::string(kPeers[i].name) + "_" + unit] = v[i];
      if (i > 0 && v[i] > 0) {
         state.counters[std::string("natd_over_") + kPeers[i].name] = v[0] / v[i];
      }
   }
}

const size_t kNPeers = sizeof kPeers / sizeof kPeers[0];

void
BM_TcpIperf(benchmark::State &state)
{
   Net &net = TheNet();
   if (!net.error.empty()) {
      state.SkipWithError(net.error.c_str());
      return;
   }
   int streams = (int)state.range(0);
   bool reverse = state.range(1) != 0;
   system(("ip netns exec " + Ns("wan") + " iperf3 -s -D -B 10.250.0.2 -p 5301 >/dev/null 2>&1").c_str());
   usleep(300000);
   /* Rounds in turn, each NAT once a round; the medians. pasta's upload counts only from
    * rounds where it did not stall. */
   const int rounds = 3;
   std::vector<double> runs[kNPeers];
   int pastaStalled = 0;
   for (auto _ : state) {
      for (int r = 0; r < rounds; r++) {
         for (size_t k = 0; k < kNPeers; k++) {
            size_t i = (k + (size_t)r) % kNPeers;
            if (!net.Has(kPeers[i])) {
               continue;
            }
            bool stalled = false;
            bool pasta = strcmp(kPeers[i].name, "pasta") == 0;
            double rate = IperfRate(kPeers[i].ns, streams, reverse, &stalled) / 1e6;
            if (pasta && !reverse && stalled) {
               pastaStalled++;
               continue;
            }
            runs[i].push_back(rate);
         }
      }
   }
   system(("ip netns exec " + Ns("wan") + " sh -c 'kill $(ss -tlnpH sport = :5301 | "
          "sed -n \"s/.*pid=\\([0-9]*\\).*/\\1/p\")' >/dev/null 2>&1").c_str());
   double v[kNPeers] = {};
   for (size_t i = 0; i < kNPeers; i++) {
      v[i] = Median(runs[i]);
      if (!runs[i].empty()) {
         state.counters[std::string(kPeers[i].name) + "_min_Mbps"] =
            *std::min_element(runs[i].begin(), runs[i].end());
         state.counters[std::string(kPeers[i].name) + "_max_Mbps"] =
            *std::max_element(runs[i].begin(), runs[i].end());
      }
   }
   Report(state, "Mbps", v);
   state.counters["pasta_stalled_rounds"] = pastaStalled;
   state.counters["rounds"] = rounds;
}
BENCHMARK(BM_TcpIperf)->ArgNames({ "streams", "down" })->ArgsProduct({ { 1, 4 }, { 0, 1 } })
   ->Iterations(1)->Unit(benchmark::kSecond);

/* A forked server in lxwan on 10.250.0.2:port; body runs with the listening or bound
 * socket and ends at 60 s at most. Returns its pid (the caller kills it). */
template <typename F>
pid_t
Server(int type, int port, F body)
{
   int ready[2];
   if (pipe(ready) < 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid != 0) {
      close(ready[1]);
      char c;
      ssize_t r = read(ready[0], &c, 1);
      (void)r;
      close(ready[0]);
      return pid;
   }
   close(ready[0]);
   alarm(60);
   int s = -1, one = 1;
   if (EnterNs(Ns("wan")) && (s = socket(AF_INET, type, 0)) >= 0) {
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      struct sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_port = htons((uint16_t)port);
      inet_pton(AF_INET, "10.250.0.2", &sin.sin_addr);
      if (bind(s, (struct sockaddr *)&sin, sizeof sin) < 0 ||
          (type == SOCK_STREAM && listen(s, 512) < 0)) {
         s = -1;
      }
   }
   ssize_t w = write(ready[1], "r", 1);
   (void)w;
   if (s >= 0) {
      body(s);
   }
   _exit(0);
}

void
StopServer(pid_t pid)
{
   if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
   }
}

/* Runs body in a forked child in namespace ns and returns the doubles it writes. */
template <typename F>
std::vector<double>
InGuest(const std::string &ns, size_t count, F body)
{
   int p[2];
   std::vector<double> out(count, 0.0);
   if (pipe(p) < 0) {
      return out;
   }
   pid_t pid = fork();
   if (pid == 0) {
      close(p[0]);
      alarm(60);
      std::vector<double> v(count, 0.0);
      if (EnterNs(ns)) {
         body(v);
      }
      ssize_t w = write(p[1], v.data(), count * sizeof(double));
      (void)w;
      _exit(0);
   }
   close(p[1]);
   ssize_t r = read(p[0], out.data(), count * sizeof(double));
   (void)r;
   close(p[0]);
   waitpid(pid, nullptr, 0);
   return out;
}

double
Seconds(const struct timespec &a, const struct timespec &b)
{
   return (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
}

struct sockaddr_in
ServerAddr(int port)
{
   struct sockaddr_in sin = {};
   sin.sin_family = AF_INET;
   sin.sin_port = htons((uint16_t)port);
   inet_pton(AF_INET, "10.250.0.2", &sin.sin_addr);
   return sin;
}

/* Short connections (connect, the server closes, close) to lxwan: the rate of the first
 * 10, then of the next 1,000. */
void
BM_TcpConnectRate(benchmark::State &state)
{
   Net &net = TheNet();
   if (!net.error.empty()) {
      state.SkipWithError(net.error.c_str());
      return;
   }
   pid_t srv = Server(SOCK_STREAM, 5401, [](int s) {
      for (;;) {
         int c = accept(s, nullptr, nullptr);
         if (c >= 0) {
            close(c);
         }
      }
   });
   double r10[kNPeers] = {}, r1000[kNPeers] = {};
   for (auto _ : state) {
      for (size_t i = 0; i < kNPeers; i++) {
         if (!net.Has(kPeers[i])) {
            continue;
         }
         std::vector<double> v = InGuest(kPeers[i].ns, 2, [](std::vector<double> &out) {
            struct sockaddr_in to = ServerAddr(5401);
            for (int round = 0; round < 2; round++) {
               int n = round == 0 ? 10 : 1000, done = 0;
               struct timespec t0, t1;
               clock_gettime(CLOCK_MONOTONIC, &t0);
               for (int k = 0; k < n; k++) {
                  int c = socket(AF_INET, SOCK_STREAM, 0);
                  struct timeval tv = { 5, 0 };
                  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                  char b;
                  if (connect(c, (struct sockaddr *)&to, sizeof to) == 0 && recv(c, &b, 1, 0) == 0) {
                     done++;
                  }
                  close(c);
               }
               clock_gettime(CLOCK_MONOTONIC, &t1);
               out[round] = done / Seconds(t0, t1);
            }
         });
         r10[i] = v[0];
         r1000[i] = v[1];
      }
   }
   StopServer(srv);
   Report(state, "conns_per_s", r1000);
   for (size_t i = 0; i < kNPeers; i++) {
      state.counters[std::string(kPeers[i].name) + "_first10_conns_per_s"] = r10[i];
   }
   state.counters["natd_1000_over_first10"] = r10[0] > 0 ? r1000[0] / r10[0] : 0;
}
BENCHMARK(BM_TcpConnectRate)->Iterations(1)->Unit(benchmark::kSecond);

/* An upload (iperf3, 1 stream, 5 s) through the daemon right after 2,000 short connections
 * that leave it holding their TIME-WAIT timers, against a clean upload of the same round
 * just before; rounds 45 s apart so that each clean figure starts without them. Two clean
 * uploads in a row, the second against the first, give the floor: how far two runs
 * differ with nothing between them on this machine. */
void
BM_TcpUploadAfterBurst(benchmark::State &state)
{
   Net &net = TheNet();
   if (!net.error.empty()) {
      state.SkipWithError(net.error.c_str());
      return;
   }
   system(("ip netns exec " + Ns("wan") + " iperf3 -s -D -B 10.250.0.2 -p 5302 >/dev/null 2>&1").c_str());
   pid_t srv = Server(SOCK_STREAM, 5404, [](int s) {
      for (;;) {
         int c = accept(s, nullptr, nullptr);
         if (c >= 0) {
            close(c);
         }
      }
   });
   usleep(300000);
   std::vector<double> ratios, clean, after, floor;
   const int rounds = 3;
   for (auto _ : state) {
      for (int r = 0; r < rounds; r++) {
         if (r > 0) {
            sleep(47);   // the previous burst's TIME-WAIT timers run out
         }
         std::string up = std::string("ip netns exec ") + Ns("g1") + " timeout 30 iperf3 -J -t 5 "
                          "-c 10.250.0.2 -p 5302 2>/dev/null";
         auto rate = [&up]() {
            std::string out = Shell(up);
            size_t at = out.find("\"sum_received\"");
            if (at == std::string::npos ||
                (at = out.find("\"bits_per_second\"", at)) == std::string::npos) {
               return 0.0;
            }
            return strtod(out.c_str() + out.find(':', at) + 1, nullptr) / 1e6;
         };
         double first = rate();
         double c = rate();
         if (first > 0) {
            floor.push_back(c / first);
         }
         InGuest(Ns("g1"), 1, [](std::vector<double> &out) {
            struct sockaddr_in to = ServerAddr(5404);
            int done = 0;
            for (int k = 0; k < 2000; k++) {
               int fd = socket(AF_INET, SOCK_STREAM, 0);
               struct timeval tv = { 5, 0 };
               setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
               char b;
               if (connect(fd, (struct sockaddr *)&to, sizeof to) == 0 && recv(fd, &b, 1, 0) == 0) {
                  done++;
               }
               close(fd);
            }
            out[0] = done;
         });
         double a = rate();
         clean.push_back(c);
         after.push_back(a);
         if (c > 0) {
            ratios.push_back(a / c);
         }
      }
   }
   StopServer(srv);
   system(("ip netns exec " + Ns("wan") + " sh -c 'kill $(ss -tlnpH sport = :5302 | "
          "sed -n \"s/.*pid=\\([0-9]*\\).*/\\1/p\")' >/dev/null 2>&1").c_str());
   state.counters["clean_Mbps"] = Median(clean);
   state.counters["after_Mbps"] = Median(after);
   state.counters["after_over_clean"] = Median(ratios);
   state.counters["clean_again_over_clean"] = Median(floor);
   if (!floor.empty()) {
      state.counters["clean_again_over_clean_min"] = *std::min_element(floor.begin(), floor.end());
      state.counters["clean_again_over_clean_max"] = *std::max_element(floor.begin(), floor.end());
   }
   if (!ratios.empty()) {
      state.counters["after_over_clean_min"] = *std::min_element(ratios.begin(), ratios.end());
      state.counters["after_over_clean_max"] = *std::max_element(ratios.begin(), ratios.end());
   }
}
BENCHMARK(BM_TcpUploadAfterBurst)->Iterations(1)->Unit(benchmark::kSecond);

/*
 * The floor of a user-level UDP relay on the hub: the least the daemon's work on one round
 * trip can cost, done alone. A process on a port of the same hub answers ARP for
 * 10.77.8.250 and relays one guest's datagrams through one UDP socket in lxgw: poll, read
 * the frame, sendto; poll, recvfrom, write the answer's frame (IP and UDP headers and
 * checksum made in place). Nothing else (no tables, no timers, no other protocol). Runs
 * until stop is closed, at most 60 s.
 */
pid_t
StartUdpFloorRelay(int *stop)
{
   int stopped = -1;
   LanxDev *dev = nullptr;
   pid_t pid = ForkHubResponder(stop, &stopped, &dev);
   if (pid != 0) {
      return pid;
   }
   int tap = LanxDev_Fd(dev);
   int u = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
   const uint8_t me[6] = { 0x02, 0x5A, 0x56, 0x3F, 0xEE, 0x02 };
   const uint8_t ip[4] = { 10, 77, 8, 250 };
   uint8_t guestMac[6] = {}, guestIp[4] = {}, guestPort[2] = {};
   uint8_t f[2048];
   for (;;) {
      struct pollfd pf[3] = { { tap, POLLIN, 0 }, { u, POLLIN, 0 }, { stopped, POLLIN, 0 } };
      poll(pf, 3, 1000);
      if (pf[2].revents != 0) {
         break;
      }
      if (pf[0].revents & POLLIN) {
         ssize_t n = read(tap, f, sizeof f);
         if (AnswerArp(f, n, me, ip)) {
            ssize_t w = write(tap, f, (size_t)n);
            (void)w;
         } else if (n >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 17 &&
                    memcmp(f, me, 6) == 0) {
            unsigned ihl = (f[14] & 15) * 4u;
            uint8_t *udp = f + 14 + ihl;
            memcpy(guestMac, f + 6, 6);
            memcpy(guestIp, f + 26, 4);
            memcpy(guestPort, udp, 2);
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            memcpy(&to.sin_addr, f + 30, 4);
            memcpy(&to.sin_port, udp + 2, 2);
            size_t len = (size_t)((udp[4] << 8) | udp[5]) - 8;
            sendto(u, udp + 8, len, 0, (struct sockaddr *)&to, sizeof to);
         }
      }
      if (pf[1].revents & POLLIN) {
         struct sockaddr_in from;
         socklen_t fl = sizeof from;
         ssize_t n = recvfrom(u, f + 42, sizeof f - 42, 0, (struct sockaddr *)&from, &fl);
         if (n < 0) {
            continue;
         }
         memcpy(f, guestMac, 6);
         memcpy(f + 6, me, 6);
         f[12] = 0x08;
         f[13] = 0x00;
         uint8_t *iph = f + 14, *udp = f + 34;
         unsigned tot = 28 + (unsigned)n;
         const uint8_t hdr[12] = { 0x45, 0, (uint8_t)(tot >> 8), (uint8_t)tot, 0, 0, 0x40, 0,
                                   64, 17, 0, 0 };
         memcpy(iph, hdr, 12);
         memcpy(iph + 12, &from.sin_addr, 4);
         memcpy(iph + 16, guestIp, 4);
         uint32_t sum = 0;
         for (int k = 0; k < 20; k += 2) {
            sum += (uint32_t)(iph[k] << 8 | iph[k + 1]);
         }
         sum = (sum & 0xFFFF) + (sum >> 16);
         sum += sum >> 16;
         iph[10] = (uint8_t)(~sum >> 8);
         iph[11] = (uint8_t)~sum;
         memcpy(udp, &from.sin_port, 2);
         memcpy(udp + 2, guestPort, 2);
         udp[4] = (uint8_t)((n + 8) >> 8);
         udp[5] = (uint8_t)(n + 8);
         udp[6] = udp[7] = 0;   // no UDP checksum: IPv4 allows it, and it is not the daemon's cost
         ssize_t w = write(tap, f, 42 + (size_t)n);
         (void)w;
      }
   }
   LanxDev_Close(dev);
   _exit(0);
}

/* 5,000 UDP request/response round trips of 64 bytes in turn to an echo server in lxwan:
 * round trips per second, p50 and p99. */
void
BM_UdpRoundTrip(benchmark::State &state)
{
   Net &net = TheNet();
   if (!net.error.empty()) {
      state.SkipWithError(net.error.c_str());
      return;
   }
   pid_t srv = Server(SOCK_DGRAM, 5402, [](int s) {
      char b[2048];
      for (;;) {
         struct sockaddr_in from;
         socklen_t fl = sizeof from;
         ssize_t n = recvfrom(s, b, sizeof b, 0, (struct sockaddr *)&from, &fl);
         if (n > 0) {
            sendto(s, b, (size_t)n, 0, (struct sockaddr *)&from, fl);
         }
      }
   });
   auto client = [](std::vector<double> &out) {
      int c = socket(AF_INET, SOCK_DGRAM, 0);
      struct sockaddr_in to = ServerAddr(5402);
      connect(c, (struct sockaddr *)&to, sizeof to);
      struct timeval tv = { 1, 0 };
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char b[64] = "round trip";
      std::vector<double> t;
      struct timespec s0, s1;
      clock_gettime(CLOCK_MONOTONIC, &s0);
      for (int k = 0; k < 5000; k++) {
         struct timespec t0, t1;
         clock_gettime(CLOCK_MONOTONIC, &t0);
         if (send(c, b, sizeof b, 0) == (ssize_t)sizeof b && recv(c, b, sizeof b, 0) > 0) {
            clock_gettime(CLOCK_MONOTONIC, &t1);
            t.push_back(Seconds(t0, t1) * 1e6);
         }
      }
      clock_gettime(CLOCK_MONOTONIC, &s1);
      std::sort(t.begin(), t.end());
      out[0] = Pct(t, 0.5);
      out[1] = Pct(t, 0.99);
      out[2] = (double)t.size() / Seconds(s0, s1);
   };
   double p50[kNPeers] = {}, p99[kNPeers] = {}, rate[kNPeers] = {};
   for (auto _ : state) {
      for (size_t i = 0; i < kNPeers; i++) {
         if (!net.Has(kPeers[i])) {
            continue;
         }
         std::vector<double> v = InGuest(kPeers[i].ns, 3, client);
         p50[i] = v[0];
         p99[i] = v[1];
         rate[i] = v[2];
      }
      /* The floor, from the second guest through the floor relay. */
      int stop = -1;
      pid_t relay = StartUdpFloorRelay(&stop);
      if (relay > 0) {
         Shell("ip -n " + Ns("g2") + " route add 10.250.0.2/32 via 10.77.8.250 2>&1");
         std::vector<double> v = InGuest(Ns("g2"), 3, client);
         Shell("ip -n " + Ns("g2") + " route del 10.250.0.2/32 2>&1");
         close(stop);
         waitpid(relay, nullptr, 0);
         state.counters["floor_p50_us"] = v[0];
         state.counters["floor_p99_us"] = v[1];
         state.counters["floor_rt_per_s"] = v[2];
         if (v[2] > 0) {
            state.counters["natd_rt_over_floor"] = rate[0] / v[2];
         }
      }
   }
   StopServer(srv);
   for (size_t i = 0; i < kNPeers; i++) {
      state.counters[std::string(kPeers[i].name) + "_p50_us"] = p50[i];
      state.counters[std::string(kPeers[i].name) + "_p99_us"] = p99[i];
      state.counters[std::string(kPeers[i].name) + "_rt_per_s"] = rate[i];
      if (i > 0 && rate[i] > 0) {
         state.counters[std::string("natd_rt_over_") + kPeers[i].name] = rate[0] / rate[i];
      }
      if (i > 0 && p50[0] > 0) {
         // Above 1: ours is faster.
         state.counters[std::string(kPeers[i].name) + "_p50_over_natd"] = p50[i] / p50[0];
         state.counters[std::string(kPeers[i].name) + "_p99_over_natd"] = p99[i] / p99[0];
      }
   }
}
BENCHMARK(BM_UdpRoundTrip)->Iterations(1)->Unit(benchmark::kSecond);

/* wrk (2 threads, 10 keep-alive connections, 5 s) against a small web server in lxwan. */
void
BM_WrkWeb(benchmark::State &state)
{
   Net &net = TheNet();
   if (!net.error.empty()) {
      state.SkipWithError(net.error.c_str());
      return;
   }
   if (system("command -v wrk >/dev/null") != 0) {
      state.SkipWithError("wrk is not installed");
      return;
   }
   pid_t srv = Server(SOCK_STREAM, 5403, [](int s) {
      static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n";
      std::string page = reply + std::string(1024, 'w');
      signal(SIGCHLD, SIG_IGN);
      for (;;) {
         int c = accept(s, nullptr, nullptr);
         if (c < 0) {
            continue;
         }
         if (fork() == 0) {
            char b[4096];
            ssize_t n;
            while ((n = recv(c, b, sizeof b, 0)) > 0) {
               // One request per read: wrk waits for each answer.
               if (send(c, page.data(), page.size(), MSG_NOSIGNAL) < 0) {
                  break;
               }
            }
            _exit(0);
         }
         close(c);
      }
   });
   double v[kNPeers] = {};
   for (auto _ : state) {
      for (size_t i = 0; i < kNPeers; i++) {
         if (!net.Has(kPeers[i])) {
            continue;
         }
         std::string out = Shell(std::string("ip netns exec ") + kPeers[i].ns +
                                 " timeout 20 wrk -t 2 -c 10 -d 5s http://10.250.0.2:5403/ 2>&1");
         size_t at = out.find("Requests/sec:");
         v[i] = at == std::string::npos ? 0 : strtod(out.c_str() + at + 13, nullptr);
      }
   }
   StopServer(srv);
   Report(state, "requests_per_s", v);
}
BENCHMARK(BM_WrkWeb)->Iterations(1)->Unit(benchmark::kSecond);

/* dnsperf (5 s) through each NAT to dnsmasq in lxwan; natd and slirp also through their
 * own DNS proxies (the gateway, 10.0.2.3). */
void
BM_DnsperfLoad(benchmark::State &state)
{
   Net &net = TheNet();
   if (!net.error.empty()) {
      state.SkipWithError(net.error.c_str());
      return;
   }
   if (system("command -v dnsperf >/dev/null") != 0) {
      state.SkipWithError("dnsperf is not installed");
      return;
   }
   std::string data = std::string(kState) + "/dnsperf.txt";
   FILE *f = fopen(data.c_str(), "w");
   for (int i = 0; i < 100; i++) {
      fprintf(f, "host%d.test A\n", i);
   }
   fclose(f);
   // 50 queries outstanding through the NATs; 20 to the proxies (ours answers 32 at once).
   auto qps = [&](const std::string &ns, const char *server, int outstanding) {
      std::string out = Shell(std::string("ip netns exec ") + ns + " timeout 20 dnsperf -s " +
                              server + " -d " + data + " -l 5 -q " + std::to_string(outstanding) +
                              " -t 2 2>&1");
      size_t at = out.find("Queries per second:");
      return at == std::string::npos ? 0.0 : strtod(out.c_str() + at + 19, nullptr);
   };
   double v[kNPeers] = {}, natdProxy = 0, slirpProxy = 0;
   for (auto _ : state) {
      for (size_t i = 0; i < kNPeers; i++) {
         if (net.Has(kPeers[i])) {
            v[i] = qps(kPeers[i].ns, "10.250.0.2", 50);
         }
      }
      natdProxy = qps(Ns("g1"), "10.77.8.2", 20);
      slirpProxy = qps(Ns("sl"), "10.0.2.3", 20);
   }
   Report(state, "qps", v);
   state.counters["natd_proxy_qps"] = natdProxy;
   state.counters["slirp_proxy_qps"] = slirpProxy;
   state.counters["natd_proxy_over_slirp_proxy"] = slirpProxy > 0 ? natdProxy / slirpProxy : 0;
}
BENCHMARK(BM_DnsperfLoad)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
