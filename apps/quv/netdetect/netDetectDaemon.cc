/*
 * The network-detection daemon: start-up, the one poll loop and shutdown.
 *
 * One thread does everything. The loop sleeps until the earliest thing that is due (a
 * policy refresh, a zone retry, the settling time after an address change, a client's
 * deadline) or until the netlink socket, the listening socket, a client or the SIGUSR1
 * self-pipe wakes it. Every way out removes the host filter and the socket file and ends
 * with status 1: the service control takes a daemon that ends as one that stopped.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "file.h"
#include "hostinfo.h"
#include "netDetectDaemon.h"
#include "posix.h"
#include "preference.h"
#include "ssl.h"
#include "unicodeTypes.h"
#include "vthreadSingle.h"

namespace {

const char kDefaultLibDir[] = "/usr/lib/zorvik";
const uint32 kIPv4AddrGroup = RTMGRP_IPV4_IFADDR;

int gStatusFd = -1;
int gSelfPipe[2] = {-1, -1};
volatile sig_atomic_t gExit;
int gListenFd = -1;
NetDetectDaemonCommand gCommands[NETDETECT_MAX_COMMANDS];

struct LoopState {
   PolicyState *policy;
   NetFilterHandle *filter = NULL;
   int netlink = -1;
   int32_t interval = 0;
   Bool zoneDetectionNeeded = TRUE;
   int64_t lastPolicyCheck = 0;
   int64_t zoneRetry = 0;
   int64_t addressChange = 0;
   Bool detectionPending = FALSE;
};

int64_t
Now()
{
   return (int64_t)HostinfoSystemTimerUS();
}

const char *
BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != NULL ? slash + 1 : path;
}

void
Usage(const char *prog)
{
   fprintf(stderr,
           "Usage: %s [-d] \n"
           "       -d <PID file>  : daemon mode\n"
           "       -l <log level> : set the log level\n"
           "       -g             : get the current zone and log level\n"
           "       -s <number>    : optional pipe descriptor for service to send\n"
           "                        a two byte startup status code; 0 on success\n"
           "\n"
           "Valid log levels: mute, terse, normal, verbose\n\n",
           BaseName(prog));
}

/* A whole, non-negative number in any base strtol knows, that fits a descriptor. */
bool
ParseDescriptor(const char *text, int *fd)
{
   char *end = NULL;
   errno = 0;
   long v = strtol(text, &end, 0);
   if (end == text || *end != '\0' || errno == ERANGE || v < 0 || v > INT_MAX) {
      return false;
   }
   *fd = (int)v;
   return true;
}

/* The parent writes the child's pid; the file is opened before the fork so a refused path
 * leaves no daemon behind. A link at the path is refused. */
int
Daemonize(const char *pidFile)
{
   int fd = open(pidFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
   FILE *f = fd >= 0 ? fdopen(fd, "w") : NULL;
   if (f == NULL) {
      if (fd >= 0) {
         close(fd);
      }
      fprintf(stderr, "Unable to open the \"%s\" PID file\n\n", pidFile);
      return 1;
   }
   pid_t child = fork();
   if (child < 0) {
      Posix_Perror("fork()");
      fclose(f);
      return 1;
   }
   if (child > 0) {
      fprintf(f, "%u\n", (unsigned)child);
      if (fclose(f) != 0) {
         fprintf(stderr, "Unable to close the \"%s\" PID file\n\n", pidFile);
         return 1;
      }
      return 0;
   }
   fclose(f);
   (void)Posix_Chdir("/");
   setsid();
   return -1;
}

/* The standard descriptors go; /dev/null takes their numbers so that no socket opened
 * later can be written to by a stray message for the terminal. */
void
CloseStandardStreams()
{
   for (int fd = 0; fd <= 2; fd++) {
      close(fd);
   }
   int null = open("/dev/null", O_RDWR);
   if (null == 0) {
      dup2(0, 1);
      dup2(0, 2);
   } else if (null >= 0) {
      close(null);
   }
}

Bool
ReportStatus(uint16_t status)
{
   if (fcntl(gStatusFd, F_GETFD) < 0) {
      if (gStatusFd >= 0) {
         NetDetect_LogErrors("Cannot write to invalid status pipe descriptor: %d", gStatusFd);
      }
      return TRUE;
   }
   struct sigaction ignore, old;
   memset(&ignore, 0, sizeof ignore);
   ignore.sa_handler = SIG_IGN;
   sigemptyset(&ignore.sa_mask);
   sigaction(SIGPIPE, &ignore, &old);
   Bool ok = TRUE;
   for (;;) {
      ssize_t n = write(gStatusFd, &status, sizeof status);
      if (n > 0 || (n < 0 && errno == EPIPE)) {
         break;   /* a reader that went away was told all it waited for */
      }
      if (n < 0 && errno == EINTR) {
         continue;
      }
      NetDetect_LogErrors("Reporting status to parent on status fd: %d failed, error: %s",
                          gStatusFd, n == 0 ? "nothing written" : strerror(errno));
      ok = FALSE;
      break;
   }
   close(gStatusFd);
   gStatusFd = -1;
   sigaction(SIGPIPE, &old, NULL);
   return ok;
}

void
OnSignal(int)
{
   gExit = 1;
   ssize_t ignored = write(gSelfPipe[1], "X", 1);
   (void)ignored;
}

NORETURN void
StartFailure()
{
   NetDetect_LogErrors("Unable to initialize the daemon\n");
   if (gListenFd >= 0) {
      close(gListenFd);
      File_UnlinkIfExists(NetDetectDaemonSocketPath());
   }
   closelog();
   Preference_Exit();
   exit(1);
}

NORETURN void
Shutdown(PolicyState *state)
{
   if (File_UnlinkIfExists(NetDetectDaemonSocketPath()) != 0) {
      NetDetect_LogErrors("Error unlinking command socket path.\n");
   }
   Policy_DestroyState(state);
   close(gSelfPipe[0]);
   close(gSelfPipe[1]);
   closelog();
   Preference_Exit();
   exit(1);
}

Bool
CheckForPolicyUpdate(LoopState *s)
{
   PolicyZoneResult result;
   memset(&result, 0, sizeof result);
   PolicyError err = Policy_UpdateHostPolicies(s->policy, s->filter, &result, NULL);
   free(result.message);
   if (err != 0) {
      NetDetect_LogErrors("NetDetectDaemonCheckForPolicyUpdate: fatal error checking for new "
                          "policies: %d.\n", err);
      return FALSE;
   }
   if ((err = Policy_GetHostPolicyUpdateInterval(s->policy, &s->interval)) != 0) {
      NetDetect_LogErrors("NetDetectDaemonCheckForPolicyUpdate: error getting update "
                          "interval: %d.\n", err);
      return FALSE;
   }
   Bool enabled = FALSE, zoned = FALSE;
   if ((err = Policy_GetNQEnabled(s->policy, &enabled, &zoned)) != 0) {
      NetDetect_LogErrors("NetDetectDaemonCheckForPolicyUpdate: error getting whether HQ is "
                          "enabled: %d.\n", err);
      return FALSE;
   }
   s->zoneDetectionNeeded = enabled && zoned;
   s->zoneRetry = result.detectionError ? Now() : 0;
   return TRUE;
}

Bool
SendNetworkChangeEvent(LoopState *s)
{
   PolicyZoneResult result;
   memset(&result, 0, sizeof result);
   PolicyError err = Policy_CheckForAndHandleZoneChangeForHQ(s->policy, s->filter, &result,
                                                             NULL);
   free(result.message);
   if (err != 0) {
      NetDetect_LogErrors("NetDetectDaemonSendNetworkChangeEvent: fatal error detecting "
                          "current zone: %d.\n", err);
      return FALSE;
   }
   s->zoneRetry = result.detectionError ? Now() : 0;
   return TRUE;
}

void
AcceptCommand()
{
   int fd = accept(gListenFd, NULL, NULL);
   if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
         NetDetect_LogErrors("NetDetectDaemonAcceptCommand: error accepting command "
                             "connection, errno %d.\n", errno);
      }
      return;
   }
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0) {
      NetDetect_LogErrors("NetDetectDaemonAcceptCommand: error getting command socket flags, "
                          "errno %d.\n", errno);
      close(fd);
      return;
   }
   if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      NetDetect_LogErrors("NetDetectDaemonAcceptCommand: error setting accepted socket as "
                          "non-blocking, errno %d.\n", errno);
      close(fd);
      return;
   }
   for (NetDetectDaemonCommand &cmd : gCommands) {
      if (cmd.fd == -1) {
         NetDetect_LogDetails("NetDetectDaemonAcceptCommand: accepted new command "
                              "connection.\n");
         cmd.fd = fd;
         cmd.deadline = Now() + NETDETECT_COMMAND_TIMEOUT_US;
         return;
      }
   }
   NetDetect_LogErrors("NetDetectDaemonAcceptCommand: couldn't find a free active command "
                       "structure.\n");
   close(fd);
}

void
NetListen(PolicyState *state)
{
   LoopState s;
   s.policy = state;
   s.netlink = NetDetectLinux_OpenNetlinkSocket(0, kIPv4AddrGroup);
   if (s.netlink < 0) {
      NetDetect_LogErrors("NetDetectDaemonNetListen: failed to initialize socket '%d'.\n", 0);
      Shutdown(state);
   }
   s.filter = NetFilter_OpenHostFilter();
   if (s.filter == NULL) {
      NetDetect_LogErrors("NetDetectDaemonNetListen: failed to open handle to filter.\n");
      close(s.netlink);
      Shutdown(state);
   }
   Policy_UpdateLogLevelForHQ(state, s.filter);
   PolicyError err = Policy_GetHostPolicyUpdateInterval(state, &s.interval);
   bool started = false;
   if (err != 0) {
      NetDetect_LogErrors("NetDetectDaemonNetListen: error getting initial update interval: "
                          "%d.\n", err);
   } else if (s.interval != 0) {
      if (!CheckForPolicyUpdate(&s)) {
         NetDetect_LogErrors("NetDetectDaemonNetListen: failed initial check for policy "
                             "update.\n");
      } else {
         s.lastPolicyCheck = Now();
         started = true;
      }
   } else if (!SendNetworkChangeEvent(&s)) {
      NetDetect_LogErrors("NetDetectDaemonNetListen: failed initial zone detection "
                          "attempt.\n");
   } else {
      started = true;
   }
   s.addressChange = 0;
   s.detectionPending = FALSE;
   while (started) {
      struct pollfd fds[3 + NETDETECT_MAX_COMMANDS];
      int polled[NETDETECT_MAX_COMMANDS];
      int nfds = 3, npolled = 0;
      fds[0] = {s.netlink, POLLIN, 0};
      fds[1] = {gSelfPipe[0], POLLIN, 0};
      fds[2] = {gListenFd, POLLIN, 0};
      for (int i = 0; i < NETDETECT_MAX_COMMANDS; i++) {
         if (gCommands[i].fd != -1) {
            fds[nfds++] = {gCommands[i].fd, POLLIN, 0};
            polled[npolled++] = i;
         }
      }
      int timeout = NetDetectDaemonPollTimeoutAt(Now(), s.interval, s.addressChange,
                                                 s.lastPolicyCheck, s.zoneRetry, gCommands,
                                                 NETDETECT_MAX_COMMANDS);
      int n = poll(fds, (nfds_t)nfds, timeout);
      int pollErrno = errno;
      if (gExit) {
         NetDetect_LogErrors("NetDetectDaemonNetListen: signaled to exit. Exiting...\n");
         break;
      }
      if (n > 0) {
         if (fds[0].revents & POLLIN) {
            if (NetDetectLinux_ReadNetlinkMessages(s.netlink, NULL, -1, 0,
                                                   NetDetectDaemonProcessIPData) &&
                s.zoneDetectionNeeded && !s.detectionPending) {
               s.addressChange = Now();
               s.detectionPending = TRUE;
            }
         }
         if (fds[2].revents & POLLIN) {
            AcceptCommand();
         }
         for (int k = 0; k < npolled; k++) {
            NetDetectDaemonProcessCommand(state, &gCommands[polled[k]]);
         }
      } else if (n < 0 && pollErrno != EINTR) {
         NetDetect_LogErrors("NetDetectDaemonNetListen: Error in poll %d,exiting.\n",
                             pollErrno);
         break;
      }
      int64_t now = Now();
      if (s.zoneRetry != 0 && now - s.zoneRetry >= NETDETECT_ZONE_RETRY_US) {
         s.detectionPending = TRUE;
      }
      if (s.interval >= 1 && now - s.lastPolicyCheck >= (int64_t)s.interval * 60000000LL) {
         if (!CheckForPolicyUpdate(&s)) {
            NetDetect_LogErrors("NetDetectDaemonNetListen: failed check for policy update.\n");
            break;
         }
         s.lastPolicyCheck = now;
      }
      if (s.detectionPending && now - s.addressChange >= NETDETECT_SETTLE_US) {
         if (!SendNetworkChangeEvent(&s)) {
            NetDetect_LogErrors("NetDetectDaemonNetListen: Could not send network change "
                                "event.\n");
            break;
         }
         s.addressChange = 0;
         s.detectionPending = FALSE;
      }
      for (NetDetectDaemonCommand &cmd : gCommands) {
         if (cmd.fd != -1 && cmd.deadline < now) {
            NetDetectDaemonProcessCommand(state, &cmd);
            if (cmd.fd != -1) {
               NetDetect_LogErrors("NetDetectDaemonNetListen: command timed out. Aborting "
                                   "command.\n");
               NetDetectDaemonFreeCommand(&cmd);
            }
         }
      }
   }
   NetFilter_CloseHostFilter(s.filter);
   close(s.netlink);
   for (NetDetectDaemonCommand &cmd : gCommands) {
      NetDetectDaemonFreeCommand(&cmd);
   }
   close(gListenFd);
   Shutdown(state);
}

NORETURN void
RunDaemon(const char *prog)
{
   CloseStandardStreams();
   Preference_IDontWantPoll();
   Preference_Init();
   openlog(BaseName(prog), LOG_PID, LOG_DAEMON);
   NetDetect_SetLogFunction(NetDetectDaemonSyslog);
   NetDetect_SetLogErrors(TRUE);
   signal(SIGPIPE, SIG_IGN);
   SSL_Init(Preference_GetPathName, kDefaultLibDir, "libdir");

   char *libDir = Preference_GetString(kDefaultLibDir, "libdir");
   PolicyState *state = NULL;
   PolicyError err = Policy_CreateStateAndLoadHostPolicies(libDir, &state);
   free(libDir);
   if (err != 0) {
      NetDetect_LogErrors("NetDetectDaemonInit: error loading host policy file: %d.\n", err);
      StartFailure();
   }
   if (state == NULL) {
      NetDetect_LogErrors("NetDetectDaemonInit: No host policy file found. Not initializing "
                          "filter.\n");
      ReportStatus(0);
      StartFailure();
   }
   if (pipe2(gSelfPipe, O_CLOEXEC) != 0) {
      NetDetect_LogErrors("NetDetectDaemonInit: error creating pipe, errno %d, exiting...\n",
                          errno);
      Policy_DestroyState(state);
      StartFailure();
   }
   /* Signals come faster than nobody reads: the handler must never block on a full pipe. */
   fcntl(gSelfPipe[1], F_SETFL, fcntl(gSelfPipe[1], F_GETFL) | O_NONBLOCK);
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = OnSignal;
   sigfillset(&sa.sa_mask);
   sa.sa_flags = 0;
   sigaction(SIGUSR1, &sa, NULL);
   gListenFd = NetDetectDaemonOpenCommandSocket(FALSE);
   if (gListenFd < 0) {
      NetDetect_LogErrors("NetDetectDaemonInit: error creating command socket, "
                          "exiting...\n");
      Policy_DestroyState(state);
      StartFailure();
   }
   for (NetDetectDaemonCommand &cmd : gCommands) {
      cmd.fd = -1;
      NetDetectDaemonFreeCommand(&cmd);
   }
   if (!ReportStatus(0)) {
      Policy_DestroyState(state);
      StartFailure();
   }
   NetListen(state);
   exit(1);
}

} // namespace

int
NetDetectDaemonPollTimeoutAt(int64_t now, int32_t interval, int64_t addressChange,
                             int64_t lastPolicyCheck, int64_t zoneRetry,
                             const NetDetectDaemonCommand *commands, int count)
{
   int64_t t = -1;
   auto earliest = [&t](int64_t c) {
      t = t == -1 ? c : (c < t ? c : t);
      return t <= 0;
   };
   if (interval > 0) {
      t = (int64_t)interval * 60000 - (now - lastPolicyCheck) / 1000;
      if (t <= 0) {
         return 0;
      }
   }
   if (zoneRetry != 0 && earliest(NETDETECT_ZONE_RETRY_US / 1000 - (now - zoneRetry) / 1000)) {
      return 0;
   }
   if (addressChange != 0 && earliest((addressChange + NETDETECT_SETTLE_US - now) / 1000)) {
      return 0;
   }
   for (int i = 0; i < count; i++) {
      if (commands[i].fd != -1 && earliest((commands[i].deadline - now) / 1000)) {
         return 0;
      }
   }
   return t > INT_MAX ? INT_MAX : (int)t;
}

Bool
NetDetectDaemonProcessIPData(NetDetectLinuxAdapterSet *, const void *msg, uint32 len)
{
   const uint32 kHeaders = NLMSG_HDRLEN + sizeof(struct ifaddrmsg);
   static_assert(NLMSG_HDRLEN + sizeof(struct ifaddrmsg) == 24, "two 24-byte headers");
   uint32 addr = 0;
   char label[16] = "";
   const uint8 *p = (const uint8 *)msg;
   struct nlmsghdr h;
   if (len >= kHeaders) {
      memcpy(&h, p, sizeof h);
      /* The walk stays inside both what the message says and what was handed over. */
      uint32 msgLen = h.nlmsg_len < len ? h.nlmsg_len : len;
      int64_t remaining = msgLen >= kHeaders ? (int64_t)msgLen - kHeaders : 0;
      const uint8 *a = p + kHeaders;
      while (remaining >= (int64_t)sizeof(struct rtattr)) {
         struct rtattr rta;
         memcpy(&rta, a, sizeof rta);
         if (rta.rta_len < sizeof rta || rta.rta_len > remaining) {
            break;
         }
         uint32 payload = rta.rta_len - (uint32)sizeof rta;
         if (rta.rta_type == IFA_LOCAL && payload >= 4) {
            memcpy(&addr, a + sizeof rta, 4);
         } else if (rta.rta_type == IFA_LABEL) {
            uint32 n = payload < sizeof label - 1 ? payload : (uint32)sizeof label - 1;
            memcpy(label, a + sizeof rta, n);
            label[n] = '\0';
         }
         int64_t step = RTA_ALIGN(rta.rta_len);
         a += step;
         remaining -= step;
      }
   }
   char dotted[INET_ADDRSTRLEN];
   inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
   NetDetect_LogDetails("NetDetectDaemonProcessIPData: Detected a IP change - %s on %s\n",
                        dotted, label);
   return TRUE;
}

void
NetDetectDaemonSyslog(const char *line)
{
   syslog(LOG_NOTICE, "%s", line);
}

int
NetDetectDaemon_Main(int argc, char **argv)
{
   VThreadSingle_Install();
   Unicode_Init(argc, &argv, NULL);
   const char *prog = argv[0] != NULL ? argv[0] : "lanx-detect";
   const char *pidFile = NULL;
   int c;
   opterr = 0;
   while ((c = getopt(argc, argv, "d:l:gs:")) != -1) {
      switch (c) {
      case 'd':
         pidFile = optarg;
         break;
      case 's':
         if (!ParseDescriptor(optarg, &gStatusFd)) {
            fprintf(stderr, "Invalid status file descriptor: %s\n", optarg);
            Usage(prog);
            return 1;
         }
         break;
      case 'l':
         return NetDetectClientSetLogLevel(optarg);
      case 'g':
         return NetDetectClientGetZoneInfo();
      default:
         Usage(prog);
         return 0;
      }
   }
   if (optind < argc) {
      Usage(prog);
      return 1;
   }
   if (pidFile != NULL) {
      int rc = Daemonize(pidFile);
      if (rc >= 0) {
         return rc;
      }
   }
   RunDaemon(prog);
}
