// Zone detection against three bare rtnetlink dumps, and installing a 100-rule filter set
// against applying the same table with nft directly. Runs in a private network and mount
// namespace of its own, so the host's firewall and files are never touched.
//
// bench-target: BM_DetectTenZones time/BM_ThreeBareDumps <= 1.5 -- zone detection against three rtnetlink dumps
// bench-target: BM_Install100Rules/0/iterations:20 time/BM_Install100Rules/1/iterations:20 <= 1.2 -- installing 100 rules against applying the table with nft
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "benchRatio.h"

#include "netdetect.h"
#include "vnetlib.h"

namespace {

// Empty until Private() succeeds, then the temporary directory that VNL_SetRoot() is given and
// that holds the install benchmark's dev and direct.nft.
std::string gRoot;

// Does the set-up on the first call only; later calls return the stored outcome. The commands
// started through system() inherit the new namespaces.
bool Private()
{
   // 0 is not tried yet, 1 is ready, -1 is failed.
   static int state = 0;
   if (state == 0) {
      char t[] = "/tmp/bench-netdetect-XXXXXX";
      // Recorded as failed before the attempt, so a break anywhere in the chain below is final and
      // is not retried.
      state = -1;
      if (mkdtemp(t) != nullptr && unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          system("ip link set lo up && ip link add b0 type veth peer name b1 && "
                 "ip addr add 10.3.0.2/24 dev b0 && ip link set b0 up && ip link set b1 up && "
                 "ip route add default via 10.3.0.1") == 0) {
         gRoot = t;
         VNL_SetRoot(t);
         // Registered after gRoot was constructed, so it runs before gRoot is destroyed.
         atexit([] {
            // Covers an install run that returned before its own umount; a directory that is still
            // a mount point could not be removed.
            umount2((gRoot + "/dev").c_str(), MNT_DETACH);
            system(("rm -rf " + gRoot).c_str());
         });
         state = 1;
      }
   }
   return state > 0;
}

// Sends one IPv4 dump request on a fresh socket and discards the replies. bodyLen is the size of
// the request's family header and must fit in req after the 16-byte netlink header.
void Dump(uint16_t type, size_t bodyLen)
{
   int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
   uint8_t req[64] = {};
   struct nlmsghdr *h = (struct nlmsghdr *)req;
   // For RTM_GETADDR this is 16 + 8 = 24 bytes.
   h->nlmsg_len = (uint32_t)(16 + bodyLen);
   h->nlmsg_type = type;
   h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
   // The address, route and link headers each begin with a one-byte family, so one store serves
   // all three.
   req[16] = AF_INET;
   send(s, req, h->nlmsg_len, 0);
   uint8_t buf[8192];
   for (int d = 0; d < 1000; d++) {
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      bool done = false;
      // NLMSG_NEXT also subtracts each message's length from n, which therefore counts the bytes
      // left.
      for (struct nlmsghdr *m = (struct nlmsghdr *)buf; NLMSG_OK(m, (size_t)n);
           m = NLMSG_NEXT(m, n)) {
         // An error ends the dump too; waiting for a NLMSG_DONE after it could block in recv.
         if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR) done = true;
      }
      if (done) break;
   }
   close(s);
}

void BM_DetectTenZones(benchmark::State &state)
{
   if (!Private()) {
      state.SkipWithError("no private namespace here");
      return;
   }
   NetDetectZoneMap *map = SetDefaultFilter(nullptr);
   NetDetectZoneDescription zones[10];
   memset(zones, 0, sizeof zones);
   for (int i = 0; i < 10; i++) {
      zones[i].id = i;
      zones[i].name = (char *)"z";
      zones[i].subnets = NetDetectNewAddrList(i == 9 ? "10.3.0.0/16" : "172.16.0.0/12");
      AddZonedFilter(map, nullptr, &zones[i]);
   }
   for (auto _ : state) {
      NetDetectZoneMapping *m;
      NetDetect_GetMappingForCurrentZone(FALSE, map, &m);
      benchmark::DoNotOptimize(m);
   }
   for (int i = 0; i < 10; i++) NetDetectFreeAddrList(zones[i].subnets);
   NetDetect_FreeZoneMappings(map);
}
BENCHMARK(BM_DetectTenZones);

void BM_ThreeBareDumps(benchmark::State &state)
{
   if (!Private()) {
      state.SkipWithError("no private namespace here");
      return;
   }
   for (auto _ : state) {
      Dump(RTM_GETADDR, sizeof(struct ifaddrmsg));
      Dump(RTM_GETROUTE, sizeof(struct rtmsg));
      Dump(RTM_GETLINK, sizeof(struct ifinfomsg));
   }
}
BENCHMARK(BM_ThreeBareDumps);

void BM_Install100Rules(benchmark::State &state)
{
   if (!Private() || system("nft list tables >/dev/null 2>&1") != 0) {
      state.SkipWithError("no private namespace or no nf_tables here");
      return;
   }
   std::string dev = gRoot + "/dev";
   // The directory outlives the umount at the end, so on the second argument this finds it already
   // there.
   mkdir(dev.c_str(), 0755);
   if (mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=755") != 0 ||
       mknod((dev + "/lanx0").c_str(), S_IFCHR | 0600, makedev(119, 0)) != 0) {
      state.SkipWithError("cannot make the filter device node");
      return;
   }
   NetFilterRule rules[100];
   memset(rules, 0, sizeof rules);
   // Declaring the table first lets the delete succeed even when none exists, so each nft run
   // replaces the rules instead of appending to them.
   std::string table = "table ip bench_direct\ndelete table ip bench_direct\n"
                       "table ip bench_direct {\n chain in {\n  type filter hook input "
                       "priority 0; policy accept;\n";
   // Rule i accepts TCP port 1000 + i, from 1000 to 1099, in both forms.
   for (int i = 0; i < 100; i++) {
      rules[i].allow = 1;
      rules[i].direction = NETFILTER_DIR_IN;
      rules[i].proto = 6;
      std::string port = std::to_string(1000 + i);
      rules[i].localPorts = NetFilterParsePortRanges(port.c_str());
      table += "  ip protocol 6 tcp dport " + port + " accept\n";
   }
   table += "  drop\n }\n chain out {\n  type filter hook output priority 0; policy accept;\n"
            "  drop\n }\n}\n";
   std::string path = gRoot + "/direct.nft";
   FILE *f = fopen(path.c_str(), "w");
   fputs(table.c_str(), f);
   fclose(f);
   std::string cmd = "nft -f " + path;
   NetFilterRuleSet set = {FALSE, 100, rules};
   NetFilterHandle *h = NetFilter_OpenHostFilter();
   if (h == nullptr) {
      state.SkipWithError("filter device did not open");
      return;
   }
   // The handle is open in both cases; the nft side also pays for a shell and a process in each
   // iteration.
   if (state.range(0) == 0) {
      for (auto _ : state) NetFilter_SetHostTrafficFilter(h, &set);
   } else {
      for (auto _ : state) benchmark::DoNotOptimize(system(cmd.c_str()));
   }
   NetFilter_CloseHostFilter(h);
   for (int i = 0; i < 100; i++) NetFilterFreePortRanges(rules[i].localPorts);
   umount(dev.c_str());
}
/* Arg 0: through the filter handle; 1: the same table straight through nft -f. */
BENCHMARK(BM_Install100Rules)->Arg(0)->Arg(1)->Iterations(20);

}  // namespace

int main(int argc, char **argv)
{
   // Names must include the argument and iteration suffixes that the library appends.
   return benchratio::Main(argc, argv,
                           {{"BM_DetectTenZones", "BM_ThreeBareDumps"},
                            {"BM_Install100Rules/0/iterations:20",
                             "BM_Install100Rules/1/iterations:20"}});
}
