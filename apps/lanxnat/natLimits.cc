/*
 * The daemon's descriptor budget. Every host socket a guest makes (TCP connections, UDP
 * mappings) costs a descriptor; the caps keep all of them together below the process's
 * limit, with room left for the device, the listeners, the DNS proxy's pipes and the
 * sockets being closed at the end of a loop pass, and keep each guest below a share of
 * them, so one guest's flood never cuts the others off.
 */
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <syslog.h>

#include <set>
#include <string>
#include <utility>

#include "natd.h"

/* Descriptors kept for everything that is not a guest's: device, signal pipe, ICMP and
 * relay sockets, listeners, control connections, DNS children's pipes, and the sockets
 * of one loop pass that are deleted but not yet closed. */
#define NAT_FD_RESERVE 128
/* Beyond this many descriptors the guests' memory, not the limit, is what runs out: a
 * connection may hold half a megabyte, so the caps stay at a few thousand. */
#define NAT_FD_USEFUL 8192
/* The UDP table's size of old: never more mappings than that. */
#define NAT_UDP_MAX_DYNAMIC 1024

NatCaps natCaps;

namespace {

std::set<std::pair<std::string, uint32_t>> noted;

struct SizeAtLoad {
   SizeAtLoad() { NatLimits_Size(1024); }
} sizeAtLoad;

} // namespace

void
NatLimits_Size(unsigned long limit)
{
   if (limit > NAT_FD_USEFUL) {
      limit = NAT_FD_USEFUL;
   }
   unsigned long budget = limit > NAT_FD_RESERVE + 64 ? limit - NAT_FD_RESERVE : 64;
   natCaps.limit = (unsigned)limit;
   /* Half the budget for TCP, a quarter for UDP; one guest gets half of each, so a
    * second guest always finds room by pushing the first one's oldest out. */
   natCaps.tcpTotal = (unsigned)(budget / 2);
   natCaps.tcpGuest = natCaps.tcpTotal / 2;
   unsigned long udp = budget / 4;
   natCaps.udpTotal = (unsigned)(udp < NAT_UDP_MAX_DYNAMIC ? udp : NAT_UDP_MAX_DYNAMIC);
   natCaps.udpGuest = natCaps.udpTotal / 2;
}

void
NatLimits_Init(void)
{
   struct rlimit rl;
   if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
      return;
   }
   if (rl.rlim_cur < rl.rlim_max) {
      rlim_t old = rl.rlim_cur;
      rl.rlim_cur = rl.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
         rl.rlim_cur = old;
      }
   }
   NatLimits_Size(rl.rlim_cur == RLIM_INFINITY ? NAT_FD_USEFUL : (unsigned long)rl.rlim_cur);
}

void
NatLog(const char *fmt, ...)
{
   char buf[512];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   fprintf(stderr, "%s\n", buf);
   fflush(stderr);
   /* After daemon(3) standard error is gone: syslog is the daemon's log. */
   openlog("lanxNAT", LOG_ODELAY, LOG_DAEMON);
   syslog(LOG_WARNING, "%s", buf);
}

void
NatLimits_NoteCap(const char *what, uint32_t guest, unsigned cap)
{
   /* Bounded: a guest cycling through addresses cannot grow the set without end. */
   if (noted.size() >= 256 || !noted.emplace(what, guest).second) {
      return;
   }
   struct in_addr a;
   a.s_addr = guest;
   NatLog("Guest %s reached its limit of %u %s; its oldest idle or half-open ones are "
          "dropped", inet_ntoa(a), cap, what);
}

void
NatLimits_ForgetGuest(const char *what, uint32_t guest)
{
   noted.erase(std::make_pair(std::string(what), guest));
}
