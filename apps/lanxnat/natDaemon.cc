/*
 * The daemon process: command line, start-up in its fixed order, the device set-up, the
 * MAC and pid files, the start-up status, signals, Panic, clean-up and the main loop.
 *
 * Signal handlers only record the signal and wake poll(2) through a self-pipe; the loop
 * runs the clean-up. Fault signals cannot trust the heap, so their handler removes the
 * pid file with async-signal-safe calls and ends the process at once.
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "natd.h"
#include "str.h"
#include "unicodeTypes.h"
#include "vm_assert.h"

NatGlobals natG;

namespace {

volatile sig_atomic_t pendingSignal;
int wakePipe[2] = { -1, -1 };
char pidPathSafe[PATH_MAX];   /* what the fault handler may unlink */

struct WakeEntry {
   NatPollEntry entry;
};

void
Usage(const char *argv0)
{
   const char *base = strrchr(argv0, '/');
   printf("Usage: %s [-D] [-c configfile] [-d pidfile] [-m macfile]\n"
          "       [-s pipe descriptor for service to send a two byte\n"
          "           startup status code]\n"
          "       [-h] device\n", base != nullptr ? base + 1 : argv0);
   fflush(stdout);
}

void
SafeWrite(const char *s)
{
   ssize_t n = write(2, s, strlen(s));
   (void)n;
}

void
FaultHandler(int sig)
{
   char msg[64] = "Caught unexpected signal ";
   char num[12];
   int i = 0, v = sig;
   do {
      num[i++] = (char)('0' + v % 10);
      v /= 10;
   } while (v > 0 && i < 11);
   size_t len = strlen(msg);
   while (i > 0) {
      msg[len++] = num[--i];
   }
   msg[len++] = '\n';
   msg[len] = '\0';
   SafeWrite(msg);
   if (pidPathSafe[0] != '\0') {
      unlink(pidPathSafe);
   }
   SafeWrite("Exiting.\n");
   _exit(123);
}

void
FlagHandler(int sig)
{
   int saved = errno;
   pendingSignal = sig;
   char b = 0;
   ssize_t n = write(wakePipe[1], &b, 1);
   (void)n;
   errno = saved;
}

void
ChildHandler(int)
{
   int saved = errno;
   while (wait4(0, nullptr, WNOHANG, nullptr) > 0) {
   }
   errno = saved;
}

void
WakeInput(NatPollEntry *e, struct pollfd *)
{
   char buf[64];
   while (read(e->fd, buf, sizeof buf) > 0) {
   }
}

void
WakeDestroy(NatPollEntry *e)
{
   free(e);
}

void
DeviceDestroy(NatPollEntry *e)
{
   LanxDev_Close(natG.dev);
   natG.dev = nullptr;
   natG.devFd = -1;
   free(e);
}

void
SetSignals(void)
{
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sigemptyset(&sa.sa_mask);
   sa.sa_handler = FlagHandler;
   for (int s : { SIGINT, SIGTERM, SIGHUP, SIGQUIT }) {
      sigaction(s, &sa, nullptr);
   }
   sa.sa_handler = FaultHandler;
   for (int s : { SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP }) {
      sigaction(s, &sa, nullptr);
   }
   sa.sa_handler = SIG_IGN;
   for (int s : { SIGPIPE, SIGUSR1, SIGUSR2 }) {
      sigaction(s, &sa, nullptr);
   }
   sa.sa_handler = ChildHandler;
   sigaction(SIGCHLD, &sa, nullptr);
}

std::string
Absolute(const std::string &path)
{
   if (path.empty() || path[0] == '/') {
      return path;
   }
   char cwd[PATH_MAX];
   if (getcwd(cwd, sizeof cwd) == nullptr) {
      return path;
   }
   return std::string(cwd) + "/" + path;
}

bool
ParseStatusFd(const char *text, int *out)
{
   char *end;
   errno = 0;
   long v = strtol(text, &end, 0);
   if (*text == '\0' || *end != '\0' || errno == ERANGE || v < 0 || v > INT_MAX) {
      return false;
   }
   *out = (int)v;
   return true;
}

/* The first MAC address among the MAC file's lines. */
bool
ReadMacFile(uint8_t mac[6])
{
   FILE *f = fopen(natG.macPath.c_str(), "r");
   if (f == nullptr) {
      return false;
   }
   static char line[16383];
   bool found = false;
   while (!found && fgets(line, sizeof line, f) != nullptr) {
      char *p = line;
      while (isspace((unsigned char)*p)) {
         p++;
      }
      size_t n = strlen(p);
      while (n > 0 && isspace((unsigned char)p[n - 1])) {
         p[--n] = '\0';
      }
      found = NatParseMac(p, mac);
   }
   fclose(f);
   return found;
}

void
WriteMacFile(void)
{
   int fd = open(natG.macPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY |
                 O_CLOEXEC, 0644);
   if (fd < 0) {
      return;
   }
   FILE *f = fdopen(fd, "w");
   if (f == nullptr) {
      close(fd);
      return;
   }
   const uint8_t *m = natG.mac;
   fprintf(f, "%02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
   fclose(f);
}

void
WritePidFile(void)
{
   int fd = open(natG.pidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY |
                 O_CLOEXEC, 0644);
   int err;
   if (fd >= 0) {
      char buf[32];
      int n = snprintf(buf, sizeof buf, "%u\n", (unsigned)getpid());
      ssize_t w = write(fd, buf, (size_t)n);
      err = w < 0 ? errno : ENOSPC;
      close(fd);
      if (w == n) {
         snprintf(pidPathSafe, sizeof pidPathSafe, "%s", natG.pidPath.c_str());
         return;
      }
      unlink(natG.pidPath.c_str());
   } else {
      err = errno;
   }
   fprintf(stderr, "Unable to create pid file %s. %s\n", natG.pidPath.c_str(), strerror(err));
   exit(121);
}

void
ReportStatus(void)
{
   int fd = natG.statusFd;
   if (fd < 0) {
      return;
   }
   if (fcntl(fd, F_GETFD) == -1) {
      syslog(LOG_ERR, "Cannot write to invalid status pipe descriptor: %d", fd);
      closelog();
      return;
   }
   struct sigaction ign, old;
   memset(&ign, 0, sizeof ign);
   ign.sa_handler = SIG_IGN;
   sigaction(SIGPIPE, &ign, &old);
   static const char zero[2] = { 0, 0 };
   ssize_t n;
   do {
      n = write(fd, zero, sizeof zero);
   } while (n < 0 && errno == EINTR);
   if (!(n > 0 || (n < 0 && errno == EPIPE))) {
      syslog(LOG_ERR, "Reporting status to parent on status fd: %d failed, error: %s", fd,
             strerror(errno));
      close(fd);
      exit(132);
   }
   close(fd);
   natG.statusFd = -1;
   sigaction(SIGPIPE, &old, nullptr);
   closelog();
}

void
HandlePendingSignal(void)
{
   int sig = pendingSignal;
   if (sig == SIGHUP || sig == SIGINT || sig == SIGTERM) {
      if (natG.debug >= 1) {
         printf("Exiting due to signal %d\n", sig);
         fflush(stdout);
      }
      NatDaemon_Exit(0);
   }
   fprintf(stderr, "Caught unexpected signal %d\n", sig);
   NatDaemon_Cleanup();
   fprintf(stderr, "Exiting.\n");
   exit(123);
}

const uint8_t staticOui[3] = LANX_OUI_STATIC_INIT;

} // namespace

extern "C" void
Panic(const char *fmt, ...)
{
   char buf[1024];
   va_list ap;
   va_start(ap, fmt);
   Str_Vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   fprintf(stderr, "Zorvik NAT Panic: %s\n", buf);
   exit(255);
}

void
NatGlobals_SetSubnet(uint32_t gateway, int prefix)
{
   natG.gateway = gateway;
   natG.prefix = prefix;
   natG.netmask = htonl(prefix <= 0 ? 0 : 0xFFFFFFFFu << (32 - prefix));
   natG.network = gateway & natG.netmask;
   natG.broadcast = gateway | ~natG.netmask;
}

void
NatGlobals_Reset(void)
{
   natG = NatGlobals();
   NatGlobals_SetSubnet(inet_addr("10.254.254.1"), 24);
   natG.extIP = INADDR_ANY;
   static const uint8_t host[6] = { LANX_OUI_STATIC_0, LANX_OUI_STATIC_1, LANX_OUI_STATIC_2,
                                    0xC0, 0x00, 0x08 };
   memcpy(natG.hostMac, host, 6);
   natG.arpExpire = 300;
   natG.devFd = -1;
   natG.statusFd = -1;
   natG.confPath = "/etc/zorvik/nat.conf";
   natG.macPath = "/var/run/lanx-nat.mac";
   natG.timeWaitTimeout = 45;
}

void
NatDaemon_Cleanup(void)
{
   if (!natG.pidPath.empty()) {
      pidPathSafe[0] = '\0';
      unlink(natG.pidPath.c_str());
      natG.pidPath.clear();
   }
   NatDns_Shutdown();
   NatPoll_DeleteAll();
}

void
NatDaemon_Exit(int code)
{
   NatDaemon_Cleanup();
   fflush(stdout);
   exit(code);
}

int
NatDaemon_Main(int argc, char **argv)
{
   /* A guest's segment and its chunk for the host are 64 KiB blocks made and freed many
    * times a millisecond: given back to the kernel each time, every one would fault its
    * pages in again. */
   mallopt(M_MMAP_THRESHOLD, 1 << 20);
   mallopt(M_TRIM_THRESHOLD, 16 << 20);
   Unicode_Init(argc, &argv, nullptr);
   NatGlobals_Reset();
   uint32_t genGateway = inet_addr("10.254.254.1");
   bool haveHostMac = false, windows = false;
   std::string pidPath;
   int c;

   while ((c = getopt(argc, argv, "c:GI:M:Dhm:d:s:")) != -1) {
      switch (c) {
      case 'c': natG.confPath = optarg; break;
      case 'G': windows = true; break;
      case 'I':
         genGateway = inet_addr(optarg);
         if (genGateway == INADDR_NONE) {
            fprintf(stderr, "%s is not valid IP address\n", optarg);
            NatDaemon_Exit(114);
         }
         break;
      case 'M':
         if (!NatParseMac(optarg, natG.hostMac)) {
            fprintf(stderr, "%s is not a valid MAC address\n", optarg);
            NatDaemon_Exit(115);
         }
         haveHostMac = true;
         break;
      case 'D': natG.debug++; break;
      case 'h': Usage(argv[0]); exit(124);
      case 'm': natG.macPath = optarg; break;
      case 'd': pidPath = optarg; break;
      case 's':
         if (!ParseStatusFd(optarg, &natG.statusFd)) {
            fprintf(stderr, "Invalid status pipe descriptor: %s\n", optarg);
            NatDaemon_Exit(132);
         }
         break;
      default: exit(126);
      }
   }
   /* daemon(3) moves to /: every path is made absolute while the working directory is
    * still the caller's. */
   natG.confPath = Absolute(natG.confPath);
   natG.macPath = Absolute(natG.macPath);
   pidPath = Absolute(pidPath);

   int nargs = argc - optind;
   if (windows ? nargs != 1 : nargs > 1) {
      Usage(argv[0]);
      exit(120);
   }
   if (nargs == 1) {
      natG.device = argv[optind];
   } else {
      char *dev = NatConf_GetString("host", "device");
      if (dev == nullptr || *dev == '\0') {
         free(dev);
         Usage(argv[0]);
         exit(120);
      }
      natG.device = dev;
      free(dev);
   }

   if (!haveHostMac) {
      char *hm = NatConf_GetString("host", "hostMAC");
      if (hm != nullptr && !NatParseMac(hm, natG.hostMac)) {
         printf("Error with host MAC configuration parameter in configuration file.\n");
         fflush(stdout);
         free(hm);
         exit(128);
      }
      free(hm);
   }

   if (windows) {
      struct in_addr a;
      a.s_addr = genGateway;
      exit(NatConf_WriteWindows(natG.confPath.c_str(), inet_ntoa(a), natG.hostMac,
                                natG.device.c_str()) == 0 ? 0 : 255);
   }

   /* The guests' sockets are sized against the limit: the hard one, not a login's soft. */
   NatLimits_Init();

   natG.allowAnyOUI = NatConf_GetInt("host", "allowAnyOUI", 0);
   natG.enableNatDhcp = NatConf_GetInt("host", "enableNatDhcp", 0);
   natG.arpExpire = NatConf_GetInt("arp", "expireTimeout", 300);

   struct timeval tv;
   gettimeofday(&tv, nullptr);
   srand((unsigned)tv.tv_usec);

   if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) < 0) {
      Panic("cannot make the signal pipe: %s", strerror(errno));
   }
   SetSignals();

   uint32_t gw = natG.gateway, ext = INADDR_ANY;
   int prefix = 24, extPrefix = 24;
   NatConf_ReadAddress("ip", &gw, &prefix);
   NatGlobals_SetSubnet(gw, prefix);
   NatConf_ReadAddress("extIP", &ext, &extPrefix);
   natG.extIP = ext;

   struct utsname un;
   if (uname(&un) < 0) {
      printf("uname failed.  Cannot detect if this kernel has a bad shutdown().\n");
   } else if (strcmp(un.release, "2.2.14-5.0") == 0 || strcmp(un.release, "2.2.14-5.0smp") == 0 ||
              strcmp(un.release, "2.2.14-zknix1") == 0) {
      fprintf(stderr, "Detected a kernel with bad shutdown().  Disabling timewait mode\n");
      natG.timeWaitTimeout = 0;
   }
   natG.timeWaitTimeout = NatConf_GetInt("tcp", "timeWaitTimeout", natG.timeWaitTimeout);
   if (natG.timeWaitTimeout < 1) {
      natG.timeWaitTimeout = 0;
   }
   natG.disablePush = NatConf_GetInt("tcp", "disablePush", 0);

   NatPollEntry *devEntry = static_cast<NatPollEntry *>(malloc(sizeof *devEntry));
   if (devEntry == nullptr) {
      fprintf(stderr, "Not enough memory for lanx watch\n");
      NatDaemon_Exit(118);
   }
   NatPoll_InitEntry(devEntry, NatFrame_Input, DeviceDestroy);

   const char *dev = natG.device.c_str();
   natG.dev = LanxDev_Open(dev, O_RDWR | O_NONBLOCK | O_NOCTTY);
   if (natG.dev == nullptr) {
      fprintf(stderr, "Cannot open network device `%s': %s\n", dev, strerror(errno));
      free(devEntry);
      NatDaemon_Exit(119);
   }
   /*
    * Downstream, one device write a frame was the whole cost: where the device can cut
    * large TCP segments itself (the hub's ports), it gets them.
    */
   LanxDev_OfferSegments(natG.dev);
   LanxDevVersion ver = { 0, LANXDEV_VERSION };
   if (LanxDev_Ioctl(natG.dev, LANXDEV_IOCTL_VERSION, &ver) < 0) {
      fprintf(stderr, "Cannot get module lanx version: %s\n", strerror(errno));
      LanxDev_Close(natG.dev);
      free(devEntry);
      NatDaemon_Exit(129);
   }
   if (ver.version != LANXDEV_VERSION) {
      fprintf(stderr, "Module version mismatch %d != %d. Please update host.\n", ver.version,
              LANXDEV_VERSION);
      LanxDev_Close(natG.dev);
      free(devEntry);
      NatDaemon_Exit(130);
   }
   uint8_t chosen[6];
   bool haveChosen = ReadMacFile(chosen);
   if (!haveChosen) {
      char *m = NatConf_GetString("host", "MAC");
      haveChosen = m != nullptr && NatParseMac(m, chosen) && memcmp(chosen, staticOui, 3) == 0 &&
                   chosen[3] < 0x40;
      free(m);
   }
   const char *fail = nullptr;
   int failCode = 0;
   if (haveChosen) {
      LanxDevSetMac rec;
      memset(&rec, 0, sizeof rec);
      rec.one = 1;
      rec.alsoOne = 1;
      memcpy(rec.mac, chosen, 6);
      if (LanxDev_Ioctl(natG.dev, LANXDEV_IOCTL_SETMAC, &rec) < 0) {
         fail = "`%s' is not a Zorvik network device (cannot set MAC address)\n";
         failCode = 114;
      }
   }
   uint32_t flags = 0x203;
   if (fail == nullptr && LanxDev_Ioctl(natG.dev, LANXDEV_IOCTL_SETFLAGS, &flags) < 0) {
      fail = "`%s' is not a Zorvik network device (cannot set interface flags)\n";
      failCode = 116;
   }
   if (fail == nullptr && LanxDev_Ioctl(natG.dev, LANXDEV_IOCTL_GETMAC, natG.mac) < 0) {
      fail = "`%s' is not Zorvik network device (cannot get MAC address)\n";
      failCode = 115;
   }
   if (fail != nullptr) {
      fprintf(stderr, fail, dev);
      LanxDev_Close(natG.dev);
      free(devEntry);
      NatDaemon_Exit(failCode);
   }
   devEntry->fd = natG.devFd = LanxDev_Fd(natG.dev);
   natG.frameHeader = LanxDev_FrameHeader(natG.dev);
   if (NatPoll_Add(devEntry) < 0) {
      fprintf(stderr, "Not enough memory for lanx polling\n");
      LanxDev_Close(natG.dev);
      free(devEntry);
      NatDaemon_Exit(117);
   }
   NatPoll_SetEvents(devEntry, POLLIN);

   WakeEntry *wake = static_cast<WakeEntry *>(malloc(sizeof *wake));
   if (wake == nullptr) {
      Panic("no memory for the signal pipe");
   }
   NatPoll_InitEntry(&wake->entry, WakeInput, WakeDestroy);
   wake->entry.fd = wakePipe[0];
   if (NatPoll_Add(&wake->entry) < 0) {
      Panic("no memory for the signal pipe");
   }
   NatPoll_SetEvents(&wake->entry, POLLIN);

   if (!pidPath.empty()) {
      if (daemon(0, 0) < 0) {
         fprintf(stderr, "daemon failed: %s.\n", strerror(errno));
         exit(127);
      }
      natG.pidPath = pidPath;
      WritePidFile();
   }

   NatClock_Update();
   WriteMacFile();

   NatIcmp_Init();
   NatConf_LoadForwards();
   NatConf_LoadPrivileged();
   NatUdp_Init();
   NatDns_Enable();
   Netbios_Init();
   NatControl_InitUnix();
   NatControl_InitTcp();

   openlog("lanxNAT", LOG_ODELAY, LOG_DAEMON);
   ReportStatus();

   const uint8_t *g = reinterpret_cast<const uint8_t *>(&natG.gateway);
   const uint8_t *nm = reinterpret_cast<const uint8_t *>(&natG.netmask);
   const uint8_t *ex = reinterpret_cast<const uint8_t *>(&natG.extIP);
   const uint8_t *m = natG.mac, *h = natG.hostMac;
   printf("Using configuration file: %s.\nIP address: %d.%d.%d.%d\n Subnet: %d.%d.%d.%d\n"
          "External IP address: %d.%d.%d.%d\nDevice: %s.\n"
          "MAC address: %02X:%02X:%02X:%02X:%02X:%02X.\n"
          "Ignoring host MAC address: %02X:%02X:%02X:%02X:%02X:%02X.\n",
          natG.confPath.c_str(), g[0], g[1], g[2], g[3], nm[0], nm[1], nm[2], nm[3], ex[0],
          ex[1], ex[2], ex[3], dev, m[0], m[1], m[2], m[3], m[4], m[5], h[0], h[1], h[2], h[3],
          h[4], h[5]);
   fflush(stdout);

   for (;;) {
      NatPoll_RunOnce();
      if (pendingSignal != 0) {
         HandlePendingSignal();
      }
   }
}
