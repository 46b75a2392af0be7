// lanx-natd on a real virtual network, side by side with slirp4netns in the same run:
// UDP datagrams per second (64 and 1472 bytes, sent as fast as a guest can) from a guest
// to a server outside, and ping round trips (p50, p99) against a ping between two guests on the same
// hub (the kernel answering, no relay). Needs root for the namespaces of
// tests/e2e/nat_topo.sh; skips with the reason otherwise.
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
   std::vector<double> gw, out, hub, sl;
   for (auto _ : state) {
      gw = PingTimes("lxg1bn", "10.77.8.2");
      out = PingTimes("lxg1bn", "10.250.0.2");
      hub = PingTimes("lxg1bn", "10.77.8.102");
      sl = PingTimes("lxslbn", "10.250.0.2");
   }
   state.counters["gateway_p50_us"] = Pct(gw, 0.5);
   state.counters["gateway_p99_us"] = Pct(gw, 0.99);
   state.counters["outside_p50_us"] = Pct(out, 0.5);
   state.counters["outside_p99_us"] = Pct(out, 0.99);
   state.counters["hub_p50_us"] = Pct(hub, 0.5);
   state.counters["hub_p99_us"] = Pct(hub, 0.99);
   state.counters["slirp_p50_us"] = Pct(sl, 0.5);
   state.counters["slirp_p99_us"] = Pct(sl, 0.99);
   state.counters["gateway_p50_minus_hub_us"] = Pct(gw, 0.5) - Pct(hub, 0.5);
}
BENCHMARK(BM_PingRoundTrip)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
