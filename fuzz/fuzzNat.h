/*
 * Shared set-up of the NAT daemon's fuzz targets: the daemon's globals for network
 * 10.77.8.0/24, the ICMP, UDP and NetBIOS relays, frames written to /dev/null, and a network namespace of its own so that
 * whatever the relays send stays inside it (without one, destinations are moved to
 * loopback).
 */
#ifndef FUZZ_NAT_H
#define FUZZ_NAT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "natd.h"

static inline bool fuzzNatOwnNamespace;

static inline void
FuzzNat_Setup(void)
{
   static bool done;
   if (done) {
      return;
   }
   done = true;
   fuzzNatOwnNamespace = unshare(CLONE_NEWNET) == 0;
   NatGlobals_Reset();
   natG.confPath = "/nonexistent/nat.conf";
   NatGlobals_SetSubnet(inet_addr("10.77.8.2"), 24);
   const uint8_t mac[6] = { LANX_OUI_STATIC_0, LANX_OUI_STATIC_1, LANX_OUI_STATIC_2, 0x3F, 0xFF,
                            0x08 };
   memcpy(natG.mac, mac, 6);
   natG.devFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
   NatClock_Update();
   NatIcmp_Init();
   NatUdp_Init();
   /* Datagrams to ports 137 and 138 reach the NetBIOS relays: set up as at start-up, with
    * no smb.conf of the machine's. */
   Netbios_SetSmbConfPath("/nonexistent/smb.conf");
   Netbios_Init();
}

/* Brings the namespace's loopback up, so relays may connect to 127.0.0.1 (own namespace
 * only). */
static inline void
FuzzNat_LoopbackUp(void)
{
   if (!fuzzNatOwnNamespace) {
      return;
   }
   int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   struct ifreq ifr;
   memset(&ifr, 0, sizeof ifr);
   strcpy(ifr.ifr_name, "lo");
   if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP;
      ioctl(s, SIOCSIFFLAGS, &ifr);
   }
   if (s >= 0) {
      close(s);
   }
}

/* Lets time pass so timers (reassembly, ARP, echo and UDP expiry) run. */
static inline void
FuzzNat_Tick(long ms)
{
   struct timeval t = natNow;
   t.tv_sec += ms / 1000;
   t.tv_usec += (ms % 1000) * 1000;
   if (t.tv_usec >= 1000000) {
      t.tv_sec++;
      t.tv_usec -= 1000000;
   }
   NatClock_Set(&t);
   NatTimer_RunExpired();
   NatPoll_ReapDeleted();
}

#endif
