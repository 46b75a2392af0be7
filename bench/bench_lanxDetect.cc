// lanx-detect: a GET_ZONE_INFO round trip to the running daemon (connect, request, reply,
// close) against the same exchange with a socat echo over a UNIX socket, one connection a
// request on both sides; SET_LOG_LEVEL (which rewrites the host policy file) the same
// way; the daemon's poll calls while idle with interval 0 and no clients (strace -c over
// 10 s); and a zone detection of the policy engine for a 10-zone host policy on top of
// the network-detection library's own detection over the same zones.
//
// Runs in a private mount and network namespace of its own (/etc overlaid, /etc/zorvik,
// /run and /dev private), so the host's policy, firewall and files are never touched;
// skips with the reason where the machine refuses.
//
// bench-target: BM_GetZoneInfoRoundTrip* ours_p99_us <= 1000 -- GET_ZONE_INFO round trip p99 (us)
// bench-target: BM_GetZoneInfoRoundTrip* median_ratio <= 2 -- GET_ZONE_INFO against a socat echo
// bench-target: BM_SetLogLevelRoundTrip* median_ratio report -- SET_LOG_LEVEL against a socat echo
// bench-target: BM_TenZoneDetection* time_ratio report -- policy zone detection over the library's own
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cryptoKey.h"
#include "dictionary.h"
#include "keySafe.h"
#include "netdetect.h"
#include "obfuskey.h"
#include "policyHost.h"
#include "vnetlib.h"

namespace {

const char kSocket[] = "/var/run/zorvik/lanx-detect-socket";
const char kHostFile[] = "/etc/zorvik/zorvik-quv/host.vmpl";
std::string gRoot;
std::string gSkip;
pid_t gDaemon = -1;
pid_t gSocat = -1;
std::string gEcho;

bool
Sh(const std::string &cmd)
{
   return system(cmd.c_str()) == 0;
}

// The 10-zone host policy: zones 0-8 on networks the host is not on, zone 9 on its own.
std::string
TenZonePolicy()
{
   const std::string hq = "policySet.hostQuarantine.";
   std::string t = "header.support.version = \"3\"\n" + hq + "enabled = \"1\"\n" + hq +
                   "defaultZone.filterRuleSet.defaultAllow = \"1\"\n";
   for (int i = 0; i < 10; i++) {
      std::string n = std::to_string(i), d = hq + "zoneDescription." + n + ".";
      std::string z = hq + "zone." + n + ".";
      t += d + "key = \"" + n + "\"\n" + d + "name = \"Z" + n + "\"\n" + d +
           "subnets = \"" + (i == 9 ? "10.3.0.0/16" : "172.16." + n + ".0/24") + "\"\n" + z +
           "key = \"" + n + "\"\n" + z + "descriptionName = \"Z" + n + "\"\n" + z +
           "filterRuleSet.defaultAllow = \"1\"\n";
   }
   return t;
}

bool
WritePolicy()
{
   mkdir("/etc/zorvik/zorvik-quv", 0755);
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   bool ok = Obfuskey_GeneratePackageKey(&key) && Obfuskey_SavePackageKey(kHostFile, key) &&
             Obfuskey_CreateObfusRing(kHostFile, &ring);
   CryptoKey_Free(key);
   if (ok) {
      Dictionary *d = Dictionary_Create();
      ok = Dictionary_LoadFromBuffer(d, TenZonePolicy().c_str(), DICT_LEVEL_FILE, FALSE) &&
           Dictionary_Rekey(d, ring) && Dictionary_Write(d, kHostFile);
      Dictionary_Free(d);
   }
   KeySafeUserRing_Destroy(ring);
   return ok;
}

bool
MakeNode(const char *path, int major, int minor, mode_t mode)
{
   return mknod(path, S_IFCHR | mode, makedev(major, minor)) == 0;
}

bool
EnterPrivate()
{
   char t[] = "/tmp/bench-lanxdetect-XXXXXX";
   if (mkdtemp(t) == nullptr) {
      gSkip = "no temporary directory";
      return false;
   }
   gRoot = t;
   std::string up = gRoot + "/up", work = gRoot + "/work";
   mkdir(up.c_str(), 0755);
   mkdir(work.c_str(), 0755);
   std::string opts = "lowerdir=/etc,upperdir=" + up + ",workdir=" + work;
   if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      gSkip = "no private mount and network namespace here";
      return false;
   }
   if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0 ||
       (mkdir("/etc/zorvik", 0755), mount("tmpfs", "/etc/zorvik", "tmpfs", 0, "mode=755")) != 0 ||
       mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0 ||
       mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) {
      gSkip = "cannot make the private /etc, /run and /dev";
      return false;
   }
   struct stat st;
   if (lstat("/var/run", &st) == 0 && !S_ISLNK(st.st_mode)) {
      mount("tmpfs", "/var/run", "tmpfs", 0, "mode=755");
   }
   if (!MakeNode("/dev/null", 1, 3, 0666) || !MakeNode("/dev/zero", 1, 5, 0666) ||
       !MakeNode("/dev/urandom", 1, 9, 0444) || !MakeNode("/dev/lanx0", 119, 0, 0600)) {
      gSkip = "cannot make device nodes";
      return false;
   }
   if (!Sh("ip link set lo up && ip link add b0 type veth peer name b1 && "
           "ip addr add 10.3.0.2/24 dev b0 && ip link set b0 up && ip link set b1 up") ||
       !Sh("nft list tables >/dev/null 2>&1")) {
      gSkip = "no links or no nf_tables in the namespace";
      return false;
   }
   if (!WritePolicy()) {
      gSkip = "cannot write the host policy";
      return false;
   }
   setenv("HOME", gRoot.c_str(), 1);
   return true;
}

bool
WaitForSocket(const std::string &path)
{
   for (int i = 0; i < 500; i++) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
      close(fd);
      if (ok) {
         return true;
      }
      usleep(10000);
   }
   return false;
}

bool
StartDaemon()
{
   int p[2];
   if (pipe(p) != 0) {
      return false;
   }
   gDaemon = fork();
   if (gDaemon == 0) {
      dup2(p[1], 3);
      execl(LANX_DETECT, LANX_DETECT, "-s", "3", (char *)nullptr);
      _exit(127);
   }
   close(p[1]);
   struct pollfd pf = {p[0], POLLIN, 0};
   unsigned char st[2];
   bool ok = poll(&pf, 1, 20000) == 1 && read(p[0], st, 2) == 2 && st[0] == 0 && st[1] == 0;
   close(p[0]);
   return ok;
}

bool
StartSocat()
{
   gEcho = gRoot + "/echo.sock";
   gSocat = fork();
   if (gSocat == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::string listen = "UNIX-LISTEN:" + gEcho + ",fork";
      execlp("socat", "socat", listen.c_str(), "PIPE", (char *)nullptr);
      _exit(127);
   }
   return WaitForSocket(gEcho);
}

bool
Ready()
{
   static int state = 0;
   if (state == 0) {
      state = -1;
      if (geteuid() != 0) {
         gSkip = "needs root for its private namespace";
      } else if (EnterPrivate() && !StartDaemon()) {
         gSkip = "lanx-detect did not start";
      } else if (gSkip.empty() && !StartSocat()) {
         gSkip = "socat did not start";
      } else if (gSkip.empty()) {
         state = 1;
         atexit([] {
            if (gDaemon > 0) {
               kill(gDaemon, SIGUSR1);
               waitpid(gDaemon, nullptr, 0);
            }
            if (gSocat > 0) {
               kill(gSocat, SIGTERM);
               waitpid(gSocat, nullptr, 0);
            }
            umount2("/dev", MNT_DETACH);
            Sh("rm -rf " + gRoot);
         });
      }
   }
   return state > 0;
}

// One exchange on a new connection: connect, send, receive want bytes, close.
bool
Exchange(const char *path, const void *req, size_t reqLen, size_t want)
{
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   struct sockaddr_un a = {};
   a.sun_family = AF_UNIX;
   snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
   bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0 &&
             send(fd, req, reqLen, 0) == (ssize_t)reqLen;
   char buf[256];
   size_t got = 0;
   while (ok && got < want) {
      ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) {
         ok = false;
      } else {
         got += (size_t)n;
      }
   }
   close(fd);
   return ok;
}

double
Percentile(std::vector<double> v, double p)
{
   std::sort(v.begin(), v.end());
   return v.empty() ? 0 : v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// Ours and the socat echo alternately, one connection each, with per-exchange latencies.
void
RoundTrips(benchmark::State &state, const void *req, size_t reqLen, size_t want)
{
   if (!Ready()) {
      state.SkipWithError(gSkip.c_str());
      return;
   }
   using Clock = std::chrono::steady_clock;
   std::vector<double> ours, base;
   for (auto _ : state) {
      auto t0 = Clock::now();
      if (!Exchange(kSocket, req, reqLen, want)) {
         state.SkipWithError("the daemon did not answer");
         return;
      }
      auto t1 = Clock::now();
      if (!Exchange(gEcho.c_str(), req, reqLen, reqLen)) {
         state.SkipWithError("socat did not echo");
         return;
      }
      auto t2 = Clock::now();
      ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      base.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
   }
   double om = Percentile(ours, 0.5), bm = Percentile(base, 0.5);
   state.counters["median_ratio"] = om / bm;
   state.counters["ours_median_us"] = om;
   state.counters["ours_p99_us"] = Percentile(ours, 0.99);
   state.counters["socat_median_us"] = bm;
}

void
BM_GetZoneInfoRoundTrip(benchmark::State &state)
{
   const uint32_t code = 0;
   RoundTrips(state, &code, sizeof code, 12 + 2);   // "Z9"
}
BENCHMARK(BM_GetZoneInfoRoundTrip)->Iterations(2000);

void
BM_SetLogLevelRoundTrip(benchmark::State &state)
{
   const uint32_t req[2] = {1, 2};
   RoundTrips(state, req, sizeof req, 1);
}
BENCHMARK(BM_SetLogLevelRoundTrip)->Iterations(200);

// strace -c over 10 s of an idle daemon: the number of poll calls that returned.
void
BM_IdlePollWakeups(benchmark::State &state)
{
   if (!Ready()) {
      state.SkipWithError(gSkip.c_str());
      return;
   }
   std::string out = gRoot + "/strace.out";
   double calls = 0;
   for (auto _ : state) {
      Sh("timeout -s INT 10 strace -c -e trace=poll,ppoll -p " + std::to_string(gDaemon) +
         " -o " + out + " 2>/dev/null");
      std::ifstream in(out);
      std::string line;
      while (std::getline(in, line)) {
         std::istringstream f(line);
         std::vector<std::string> w;
         for (std::string s; f >> s;) {
            w.push_back(s);
         }
         if (w.size() >= 5 && (w.back() == "poll" || w.back() == "ppoll")) {
            calls += std::atof(w[3].c_str());
         }
      }
   }
   state.counters["poll_calls_in_10s"] = calls;
}
BENCHMARK(BM_IdlePollWakeups)->Iterations(1)->Unit(benchmark::kSecond);

// The policy engine's detection (the daemon's zone detection) against the library's own
// detection over an equal 10-zone map, side by side in each iteration.
void
BM_TenZoneDetection(benchmark::State &state)
{
   if (!Ready()) {
      state.SkipWithError(gSkip.c_str());
      return;
   }
   std::string net = gRoot + "/net";
   mkdir(net.c_str(), 0755);
   mkdir((net + "/dev").c_str(), 0755);
   MakeNode((net + "/dev/lanx0").c_str(), 119, 0, 0600);
   VNL_SetRoot(net.c_str());
   PolicyState *policy = nullptr;
   NetFilterHandle *filter = NetFilter_OpenHostFilter();
   if (Policy_CreateStateAndLoadHostPolicies(nullptr, &policy) != 0 || policy == nullptr ||
       filter == nullptr) {
      state.SkipWithError("cannot load the host policy");
      return;
   }
   NetDetectZoneMap *map = SetDefaultFilter(nullptr);
   NetDetectZoneDescription zones[10];
   memset(zones, 0, sizeof zones);
   for (int i = 0; i < 10; i++) {
      zones[i].id = i;
      zones[i].name = (char *)"z";
      zones[i].subnets = NetDetectNewAddrList(
         i == 9 ? "10.3.0.0/16" : ("172.16." + std::to_string(i) + ".0/24").c_str());
      AddZonedFilter(map, nullptr, &zones[i]);
   }
   using Clock = std::chrono::steady_clock;
   double ours = 0, base = 0;
   for (auto _ : state) {
      PolicyZoneResult zr = {};
      auto t0 = Clock::now();
      Policy_CheckForAndHandleZoneChangeForHQ(policy, filter, &zr, nullptr);
      auto t1 = Clock::now();
      NetDetectZoneMapping *m = nullptr;
      NetDetect_GetMappingForCurrentZone(FALSE, map, &m);
      auto t2 = Clock::now();
      benchmark::DoNotOptimize(m);
      free(zr.message);
      ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
      base += std::chrono::duration<double, std::milli>(t2 - t1).count();
   }
   double n = (double)state.iterations();
   state.counters["time_ratio"] = ours / base;
   state.counters["extra_ms"] = (ours - base) / n;
   state.counters["library_ms"] = base / n;
   for (auto &z : zones) {
      NetDetectFreeAddrList(z.subnets);
   }
   NetDetect_FreeZoneMappings(map);
   NetFilter_CloseHostFilter(filter);
   Policy_DestroyState(policy);
   VNL_SetRoot(nullptr);
}
BENCHMARK(BM_TenZoneDetection)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
