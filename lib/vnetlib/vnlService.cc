/*
 * Network service control: each daemon's argument vector from the database, fork and
 * exec with a status pipe, pid files, status by signal 0 and stop by SIGKILL.
 *
 * A pid from a pid file is trusted only when /proc/<pid>/cmdline names that pid file
 * among its arguments, so a pid reused by an unrelated process is never killed. A pid
 * file whose daemon is gone is removed wherever it is seen, so a daemon that ended on its
 * own leaves nothing behind for the next start or stop.
 *
 * The network-detection daemon is asked to stop with SIGUSR1 first: it must remove the
 * host traffic filter and its command socket, which SIGKILL would leave in place. Only
 * when it has not ended within a bounded wait is it killed.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix.h"
#include "strutil.h"
#include "vnlInt.h"

namespace {

// Starts, stops, checks and restarts the network daemons. VNLServiceBuildArgv turns database
// answers into a command line, VNLServiceStart runs it and waits on a pipe for the daemon's first
// bytes, and from then on the pid file is the link back to the daemon. Status and stop both go
// through TrustedPid, which reads that file and checks the process against it; VNLRestartService
// strings status, stop and start together. The pid file path must come out the same at start and
// at stop, so changing RUNDIR or a program answer while a daemon runs makes it look stopped.
struct ServiceInfo {
   const char *name;
   const char *program;
   const char *answer;
};

// Rows are picked by the VNL_SVC_ value itself, so their order must follow those constants; the
// empty first row keeps the real services off index 0. The last column is the database answer that
// can replace the program name in the pid file name.
const ServiceInfo kServices[] = {
   {"", "", ""},
   {"Bridge", "lanx-bridge", "BRIDGE_PROGRAM"},
   {"Netifup", "lanx-netifup", "NETIFUP_PROGRAM"},
   {"DHCP", "lanx-dhcpd", "DHCP_PROGRAM"},
   {"NAT", "lanx-natd", "NAT_PROGRAM"},
   {"Netdetect", "lanx-detect", "NETDETECT_PROGRAM"},
};

// Seconds VNLServiceStart waits for a daemon's report before it kills the daemon.
uint32 gStatusTimeout = 60;

/* How long the detection daemon gets to tear its filter down after SIGUSR1. */
const int kDetectStopMs = 5000;

// Returns the stored directory just as it is, or the default placed under the library's root by
// VNLRootPath. A stored answer is not moved under that root.
std::string
Dir(const char *answer, const char *def, bool logMissing)
{
   const char *v;
   if (VNLNetCfgGetAnswerString(NULL, answer, &v)) {
      return v;
   }
   if (logMissing) {
      VNLLog(VNL_LOG_INFO2, "VNLServiceStart", "Cannot find %s value in Vnet Config", answer);
   }
   char *p = VNLRootPath(def);
   std::string s = p;
   free(p);
   return s;
}

bool
ValidService(uint32 s)
{
   return s >= VNL_SVC_BRIDGE && s <= VNL_SVC_NETDETECT;
}

// Monotonic seconds, so a change of the wall clock neither shortens nor stretches a deadline
// computed from it.
double
Now()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* True when the process's argument vector names the pid file. */
bool
PidOwnsFile(pid_t pid, const char *pidFile)
{
   char p[64];
   snprintf(p, sizeof p, "/proc/%d/cmdline", (int)pid);
   int fd = open(p, O_RDONLY | O_CLOEXEC);
   // A failure to open counts as not owning the file, which is how the pid of a process that has
   // gone comes out as stale.
   if (fd < 0) {
      return false;
   }
   /*
    * Each argument is compared once its terminator is in: a daemon's pid file is among
    * its first arguments, so the answer is usually known after one read, without a
    * second read to see the end of the file.
    */
   std::string all;
   size_t pos = 0;   // where the first argument not yet compared starts
   char buf[4096];
   ssize_t n;
   // The size test ends the loop once a mebibyte has been gathered, so a huge argument vector
   // cannot make the buffer grow without limit.
   while ((n = read(fd, buf, sizeof buf)) > 0 && all.size() < (1u << 20)) {
      all.append(buf, (size_t)n);
      size_t e;
      while ((e = all.find('\0', pos)) != std::string::npos) {
         if (all.compare(pos, e - pos, pidFile) == 0) {
            close(fd);
            return true;
         }
         // Moves past the terminator. With "-d", a null byte and then half a path in the first
         // read, pos goes from 0 to 3 and stays there until the next read completes the path, so a
         // split argument is still compared whole.
         pos = e + 1;
      }
   }
   close(fd);
   /* A last argument without its terminator (a process that rewrote its arguments). */
   return pos < all.size() && all.compare(pos, std::string::npos, pidFile) == 0;
}

/*
 * Waits at most ms for pid to end (a zombie counts as ended, and is reaped when it is
 * this process's child); true when it has. A pidfd wakes on the exit itself; where the
 * kernel has none, the process is looked at every 20 ms within the same bound.
 */
bool
WaitGone(pid_t pid, const char *pidFile, int ms)
{
   bool gone = false;
#ifdef SYS_pidfd_open
   int fd = (int)syscall(SYS_pidfd_open, pid, 0);
   // No process has this pid any more, so there is nothing to wait for.
   if (fd < 0 && errno == ESRCH) {
      gone = true;
   } else if (fd >= 0) {
      double deadline = Now() + ms / 1000.0;
      for (;;) {
         struct pollfd pf = {fd, POLLIN, 0};
         // The added 1 rounds up: with 0.4 ms left the cast alone gives 0 and the loop would spin
         // on polls that return at once. A deadline already passed gives a zero wait.
         int left = (int)((deadline - Now()) * 1000) + 1;
         int r = poll(&pf, 1, left > 0 ? left : 0);
         if (r > 0) {
            gone = true;
            break;
         }
         // An interrupted poll goes round again with the time that is left; another poll error or
         // a passed deadline ends the wait with gone still false.
         if ((r < 0 && errno != EINTR) || Now() >= deadline) {
            break;
         }
      }
      close(fd);
   } else
#endif
   {
      // For 5000 ms this makes 251 looks, numbered 0 to 250, with 20 ms after each. A zombie has
      // an empty cmdline, so PidOwnsFile turns false for it and it counts as ended.
      for (int i = 0; i <= ms / 20; i++) {
         if (!PidOwnsFile(pid, pidFile)) {
            gone = true;
            break;
         }
         struct timespec ts = {0, 20 * 1000 * 1000};
         nanosleep(&ts, NULL);
      }
   }
   if (gone) {
      // Collects the exit status when pid is our child. For another process the call fails at once
      // and changes nothing.
      waitpid(pid, NULL, WNOHANG);
   }
   return gone;
}

} // namespace

extern "C" {

void
VNLServiceSetStatusTimeout(uint32 seconds)
{
   gStatusTimeout = seconds;
}

// Translates the VNL_SERVICE_ types into the VNL_SVC_ numbers that index kServices. The two sets
// are separate, so an outside type has to pass through here first; an unknown one becomes
// VNL_SVC_NONE.
uint32
VNLMapServiceType(uint32 type)
{
   switch (type) {
   case VNL_SERVICE_BRIDGE: return VNL_SVC_BRIDGE;
   case VNL_SERVICE_DHCP: return VNL_SVC_DHCP;
   case VNL_SERVICE_NAT: return VNL_SVC_NAT;
   case VNL_SERVICE_NETIFUP: return VNL_SVC_NETIFUP;
   case VNL_SERVICE_NETDETECT: return VNL_SVC_NETDETECT;
   default: return VNL_SVC_NONE;
   }
}

const char *
VNLServiceName(uint32 service)
{
   return ValidService(service) ? kServices[service].name : "";
}

// Network detection has no per-network option and gives 0, which is one reason VNLRestartService
// does not take it.
uint32
VNLServiceOption(uint32 service)
{
   switch (service) {
   case VNL_SVC_BRIDGE: return VNL_OPTION_BRIDGE;
   case VNL_SVC_NETIFUP: return VNL_OPTION_VIRTUAL_ADAPTER;
   case VNL_SVC_DHCP: return VNL_OPTION_DHCP;
   case VNL_SVC_NAT: return VNL_OPTION_NAT;
   default: return 0;
   }
}

// Builds the pid file path, which the caller frees; *name points into the static table and must
// not be freed. For network 8 with the default programs the file is lanx-natd-8.pid for NAT,
// lanx-dhcpd-lanx8.pid for DHCP and lanx-detect.pid for detection, which has one file for the
// whole host.
Bool
VNLGetPidFilename(int vnet, uint32 service, char **path, const char **name)
{
   if (!ValidService(service)) {
      VNLLog(VNL_LOG_ERR, __func__, "Invalid service name: %d", service);
      return FALSE;
   }
   const ServiceInfo &si = kServices[service];
   const char *prog;
   if (!VNLNetCfgGetAnswerString(NULL, si.answer, &prog)) {
      VNLLog(VNL_LOG_INFO2, __func__, "Cannot find %s value in Vnet Config", si.answer);
      prog = si.program;
   } else if (strchr(prog, '/') != NULL) {
      /* A program name, not a path: the pid file stays in the run directory. */
      VNLLog(VNL_LOG_ERR, __func__, "Ignoring %s value %s: not a program name", si.answer, prog);
      prog = si.program;
   }
   std::string run = Dir("RUNDIR", "/var/run", false);
   char dev[16] = "";
   VNLFormatVnetName(vnet, dev, sizeof dev);
   char *p = NULL;
   int n;
   switch (service) {
   case VNL_SVC_BRIDGE:
   case VNL_SVC_NAT: n = asprintf(&p, "%s/%s-%d.pid", run.c_str(), prog, vnet); break;
   case VNL_SVC_NETIFUP:
   case VNL_SVC_DHCP: n = asprintf(&p, "%s/%s-%s.pid", run.c_str(), prog, dev); break;
   default: n = asprintf(&p, "%s/%s.pid", run.c_str(), prog); break;
   }
   // On a failed asprintf the content of p is undefined, so *path is not set from it.
   if (n < 0) {
      return FALSE;
   }
   *path = p;
   if (name) *name = si.name;
   return TRUE;
}

// Gives the positive pid in the first line of the file, or 0. *couldNotOpen tells the two kinds of
// 0 apart: TRUE when the file could not be opened, FALSE when it was opened but holds no usable
// number. Callers read the first as stopped and the second as unknown.
pid_t
VNLExtractPidFromFile(const char *path, Bool *couldNotOpen)
{
   if (couldNotOpen) *couldNotOpen = FALSE;
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      VNLLog(VNL_LOG_INFO2, __func__, "Could not open the PID file: %s, error: %s", path,
             strerror(errno));
      if (couldNotOpen) *couldNotOpen = TRUE;
      return 0;
   }
   char buf[257];
   // One byte less than the buffer, which leaves room for the terminator written at buf[n].
   ssize_t n = read(fd, buf, 256);
   close(fd);
   if (n <= 0) {
      return 0;
   }
   buf[n] = '\0';
   char *nl = strpbrk(buf, "\r\n");
   if (nl) *nl = '\0';
   uint32 v;
   // The signed view rejects 0 and numbers above 2147483647. 3000000000 fits a uint32 but turns
   // negative here; as a pid it would make kill address a process group.
   if (!StrUtil_StrToUint(&v, buf) || (int32)v <= 0) {
      return 0;
   }
   return (pid_t)v;
}

// Builds the null-terminated argument vector, to be released with VNLServiceFreeArgv. fd is the
// write end of the status pipe and goes to the daemon as text after -s, so it must keep that
// number through exec.
char **
VNLServiceBuildArgv(int vnet, uint32 service, int fd, uint32 *argcOut)
{
   static const char *F = "VNLServiceStart";
   if (!ValidService(service)) {
      VNLLog(VNL_LOG_ERR, F, "Invalid service name %d", service);
      return NULL;
   }
   std::string bin = Dir("BINDIR", "/usr/bin", true);
   std::string run = Dir("RUNDIR", "/var/run", true);
   std::string cfg = Dir("CONFIGDIR", "/etc/zorvik", true);
   char dev[16] = "";
   VNLFormatVnetName(vnet, dev, sizeof dev);
   char *pid = NULL;
   if (!VNLGetPidFilename(vnet, service, &pid, NULL)) {
      VNLLog(VNL_LOG_ERR, F, "Memory allocation error");
      return NULL;
   }
   std::string fds = std::to_string(fd);
   std::vector<std::string> v = {bin + "/" + kServices[service].program, "-s", fds};
   switch (service) {
   case VNL_SVC_BRIDGE: {
      int32 def;
      if (!VNLGetDefaultBridgeVnet(&def)) {
         VNLLog(VNL_LOG_ERR, F, "Cannot obtain value of DefaultBridge");
         free(pid);
         return NULL;
      }
      uint32 n = 0;
      VNL_HostAdapter *l = NULL;
      // The default bridge takes adapters without a mapping, so its daemon is told which ones to
      // leave out (-e); other bridges are told which ones to take (-i). The name is joined to the
      // flag, as in -ieth1.
      bool isDef = def == vnet;
      Bool ok = isDef ? VNLNetCfgLookupHostAdaptersForVnet(NULL, vnet, &n, &l, TRUE)
                      : VNLGetVnetBridge(vnet, &n, &l);
      if (!ok) {
         VNLLog(VNL_LOG_ERR, F, isDef ? "Cannot obtain list of adapters excluded from vnet: %d"
                                      : "Cannot obtain list of adapters bridged to vnet: %d", vnet);
         free(pid);
         return NULL;
      }
      v.insert(v.end(), {"-d", pid, "-n", std::to_string(vnet)});
      for (VNL_HostAdapter *a = l; a; a = a->next) {
         v.push_back(std::string(isDef ? "-e" : "-i") + a->adapterName);
      }
      VNLFreeHostAdapList(l);
      break;
   }
   case VNL_SVC_NETIFUP: {
      char name[128];
      if (!VNLGetVnetVirtAdapterName(vnet, name, sizeof name)) {
         VNLLog(VNL_LOG_ERR, F, "Cannot obtain virtual adapter name");
         free(pid);
         return NULL;
      }
      char *d = VNLRootPath("/dev");
      // With the defaults, network 8 gets the device path /dev/lanx8 followed by the adapter name
      // lanx8. The two differ when VIRTUAL_ADAPTER_NAME is set.
      v.insert(v.end(), {"-d", pid, std::string(d) + "/" + dev, name});
      free(d);
      break;
   }
   case VNL_SVC_DHCP:
      v.insert(v.end(), {"-cf", cfg + "/" + dev + "/dhcpd/dhcpd.conf", "-lf",
                         cfg + "/" + dev + "/dhcpd/dhcpd.leases", "-pf", pid, dev});
      break;
   case VNL_SVC_NAT:
      v.insert(v.end(), {"-d", pid, "-m", run + "/lanx-natd-" + std::to_string(vnet) + ".mac",
                         "-c", cfg + "/" + dev + "/nat/nat.conf"});
      break;
   default:
      v.insert(v.end(), {"-d", pid});
      break;
   }
   free(pid);
   /* Grown by doubling from 16 places, one always left for the terminating null. */
   size_t cap = 16;
   while (cap < v.size() + 1) cap *= 2;
   // The zeroed array is terminated at every moment of the filling below, so VNLServiceFreeArgv
   // can release a half-filled one when strdup fails.
   char **argv = (char **)calloc(cap, sizeof(char *));
   if (argv == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Failed to resize array of arguments");
      return NULL;
   }
   for (size_t i = 0; i < v.size(); i++) {
      argv[i] = strdup(v[i].c_str());
      if (argv[i] == NULL) {
         VNLLog(VNL_LOG_ERR, F, "Memory allocation error");
         VNLServiceFreeArgv(argv);
         return NULL;
      }
   }
   if (argcOut) *argcOut = (uint32)v.size();
   return argv;
}

void
VNLServiceFreeArgv(char **argv)
{
   if (argv == NULL) return;
   for (char **p = argv; *p; p++) free(*p);
   free(argv);
}

// Forks the daemon and waits for it to write to the status pipe. It returns TRUE once at least one
// byte has arrived; the value is logged and does not decide the result. End of file without a
// byte, or no report in time, gives FALSE.
Bool
VNLServiceStart(int vnet, uint32 service)
{
   static const char *F = "VNLServiceStart";
   VNL_FUNC_ENTER();
   int p[2];
   // Both ends close on exec, so a program started by another thread meanwhile does not inherit
   // them. A stray copy of the write end would hold back the end of file awaited below.
   if (pipe2(p, O_CLOEXEC) != 0) {
      VNLLog(VNL_LOG_ERR, F, "pipe(): error: %s", strerror(errno));
      return FALSE;
   }
   uint32 argc = 0;
   char **argv = VNLServiceBuildArgv(vnet, service, p[1], &argc);
   if (argv == NULL) {
      close(p[0]);
      close(p[1]);
      return FALSE;
   }
   VNLLog(VNL_LOG_INFO, F, "Fork and exec command and arguments: %s", argv[0]);
   for (uint32 i = 0; i < argc; i++) {
      VNLLog(VNL_LOG_INFO2, F, "Argument: %u, %s", i, argv[i]);
   }
   VNLLog(VNL_LOG_INFO2, F, "Attempting to fork a child for the service daemon");
   // Fetched before the fork because the child may no longer call into the log.
   int logFd = VNLLogFd();
   fflush(NULL);
   pid_t child = fork();
   if (child < 0) {
      VNLLog(VNL_LOG_ERR, F, "fork(): Error while forking child to start daemon: %s, error: %s",
             argv[0], strerror(errno));
      VNLServiceFreeArgv(argv);
      close(p[0]);
      close(p[1]);
      return FALSE;
   }
   if (child == 0) {
      /* Only async-signal-safe calls from here to exec. */
      if (logFd >= 0) {
         dup2(logFd, 1);
         dup2(logFd, 2);
      } else {
         close(1);
         close(2);
      }
      close(p[0]);
      int fl = fcntl(p[1], F_GETFD);
      // Lets the write end alone survive the exec, under the number already given in the -s
      // argument.
      fcntl(p[1], F_SETFD, fl & ~FD_CLOEXEC);
      execv(argv[0], argv);
      static const char msg[] = "exec(): Error while starting daemon\n";
      ssize_t ignored = write(2, msg, sizeof msg - 1);
      (void)ignored;
      _exit(1);
   }
   // The parent's own copy has to go, or read would never report end of file after the daemon has
   // closed its end.
   close(p[1]);
   VNLLog(VNL_LOG_INFO, F,
          "Successfully forked off child process to start daemon: %s, pid: %d, waiting for "
          "child to complete", argv[0], (int)child);
   double deadline = Now() + gStatusTimeout;
   bool reaped = false, got = false, eof = false;
   unsigned char st[2] = {0, 0};
   ssize_t nread = 0;
   // Ends with a report, or once the pipe is at end of file and the started process is gone too.
   // The process exiting alone is not enough: a daemon that puts itself in the background leaves a
   // descendant that still holds the pipe and may yet report.
   while (!got && !(eof && reaped)) {
      if (!reaped) {
         int ws;
         pid_t r = waitpid(child, &ws, WNOHANG);
         // ECHILD means the exit was already collected elsewhere or SIGCHLD is ignored. Without
         // this case the child would never count as gone.
         if (r == child || (r < 0 && errno == ECHILD)) {
            reaped = true;
            VNLLog(VNL_LOG_INFO2, F, "waitpid() reported pid: %d, reported error: %s", (int)r,
                   r < 0 ? strerror(errno) : "none");
         }
      }
      double left = deadline - Now();
      if (left <= 0) {
         break;
      }
      if (!eof) {
         struct pollfd pf = {p[0], POLLIN, 0};
         int ms = (int)(left * 1000) + 1;
         // While the child lives, poll is cut to 50 ms so that waitpid gets its turn; after that
         // it may sleep for the whole time left.
         int pr = poll(&pf, 1, reaped ? ms : std::min(ms, 50));
         if (pr < 0 && errno != EINTR) {
            break;
         }
         if (pr > 0) {
            nread = read(p[0], st, sizeof st);
            if (nread > 0) {
               got = true;
            } else if (nread == 0) {
               eof = true;
            } else if (errno != EINTR && errno != EAGAIN) {
               VNLLog(VNL_LOG_ERR, F, "read() failed, error: %s", strerror(errno));
               eof = true;
            }
         }
      } else {
         struct timespec ts = {0, 20 * 1000 * 1000};
         nanosleep(&ts, NULL);
      }
   }
   Bool ok = got;
   if (got) {
      // Two bytes are joined low byte first: 1 and 2 are logged as 513. A single byte is logged as
      // it is.
      VNLLog(VNL_LOG_INFO, F, "Child process wrote status value: %u",
             nread == 2 ? (unsigned)(st[0] | st[1] << 8) : (unsigned)st[0]);
      if (!reaped) {
         /* A daemon that stays in the foreground is the started process itself. */
         waitpid(child, NULL, WNOHANG);
      }
   } else if (eof) {
      VNLLog(VNL_LOG_ERR, F, "Daemon process did not report status, returning failure");
   } else {
      VNLLog(VNL_LOG_ERR, F, "Daemon did not report status within %u seconds, stopping it",
             gStatusTimeout);
      if (!reaped) {
         kill(child, SIGKILL);
         waitpid(child, NULL, 0);
      }
      char *pidFile = NULL;
      // The daemon may have detached from the child killed above. Its pid file leads to it, and it
      // is killed only when PidOwnsFile confirms the process.
      if (VNLGetPidFilename(vnet, service, &pidFile, NULL)) {
         pid_t d = VNLExtractPidFromFile(pidFile, NULL);
         if (d > 0 && PidOwnsFile(d, pidFile)) {
            kill(d, SIGKILL);
            waitpid(d, NULL, WNOHANG);
         }
         unlink(pidFile);
         free(pidFile);
      }
   }
   close(p[0]);
   VNLServiceFreeArgv(argv);
   VNL_FUNC_EXIT();
   return ok;
}

/* The trusted pid of a service, 0 when none; *opened false when there is no pid file. */
static pid_t
TrustedPid(int vnet, uint32 service, char **pidFile, Bool *couldNotOpen, bool *stale)
{
   *stale = false;
   // -1 is kept for the case that no path could be built. *pidFile then has nothing to read or
   // unlink, and the callers test for it first.
   if (!VNLGetPidFilename(vnet, service, pidFile, NULL)) {
      return -1;
   }
   pid_t pid = VNLExtractPidFromFile(*pidFile, couldNotOpen);
   if (pid > 0 && !PidOwnsFile(pid, *pidFile)) {
      *stale = true;
   }
   // A stale pid is returned as well, so callers must look at *stale before they send a signal.
   return pid;
}

// Reports running, stopped or unknown, and removes the pid file of a daemon that is gone. A plain
// status query can therefore change the run directory.
uint32
VNLServiceStatus(int vnet, uint32 service)
{
   static const char *F = "VNLServiceStatus";
   VNL_FUNC_ENTER();
   char *pidFile = NULL;
   Bool noFile = FALSE;
   bool stale;
   pid_t pid = TrustedPid(vnet, service, &pidFile, &noFile, &stale);
   uint32 r;
   if (pid < 0) {
      r = VNL_SERVICE_STATUS_UNKNOWN;
   } else if (pid == 0) {
      VNLLog(VNL_LOG_INFO2, F, "Could not extract PID of %s", VNLServiceName(service));
      // A file that cannot be opened means stopped. One that opens but has no usable pid stays
      // unknown, since a daemon may be about to write it.
      r = noFile ? VNL_SERVICE_STOPPED : VNL_SERVICE_STATUS_UNKNOWN;
   } else if (stale) {
      VNLLog(VNL_LOG_INFO, F, "pid: %ld for %s service daemon on vnet: %d is stale", (long)pid,
             VNLServiceName(service), vnet);
      unlink(pidFile);
      r = VNL_SERVICE_STOPPED;
   } else if (kill(pid, 0) == 0) {
      // Signal 0 delivers nothing; it only asks whether the process exists and may be signalled.
      VNLLog(VNL_LOG_INFO2, F, "Successfully tracked %s daemon on vnet: %d, pid: %ld",
             VNLServiceName(service), vnet, (long)pid);
      r = VNL_SERVICE_RUNNING;
   } else if (errno == ESRCH) {
      // The process ended between the look at its arguments and the signal. Other errors, such as
      // missing permission, say nothing about its end and give unknown.
      VNLLog(VNL_LOG_INFO, F, "pid: %ld for %s service daemon on vnet: %d is stale", (long)pid,
             VNLServiceName(service), vnet);
      unlink(pidFile);
      r = VNL_SERVICE_STOPPED;
   } else {
      VNLLog(VNL_LOG_ERR, F, "kill(): failed for pid: %ld, error: %s", (long)pid, strerror(errno));
      r = VNL_SERVICE_STATUS_UNKNOWN;
   }
   free(pidFile);
   VNL_FUNC_EXIT();
   return r;
}

// Ends the daemon and removes its pid file. A service that was not running counts as success, so
// stopping twice is fine; an existing file without a usable pid is a failure, because nothing
// tells which process to end.
Bool
VNLServiceStop(int vnet, uint32 service)
{
   static const char *F = "VNLServiceStop";
   VNL_FUNC_ENTER();
   char *pidFile = NULL;
   Bool noFile = FALSE;
   bool stale;
   pid_t pid = TrustedPid(vnet, service, &pidFile, &noFile, &stale);
   Bool ok;
   if (pid < 0) {
      ok = FALSE;
   } else if (pid == 0) {
      VNLLog(VNL_LOG_WRN, F, "Could not extract PID of %s", VNLServiceName(service));
      ok = noFile;
   } else if (stale) {
      VNLLog(VNL_LOG_INFO, F, "pid: %ld for %s service daemon on vnet: %d is stale", (long)pid,
             VNLServiceName(service), vnet);
      unlink(pidFile);
      ok = TRUE;
   } else if (service == VNL_SVC_NETDETECT && kill(pid, SIGUSR1) == 0 &&
              WaitGone(pid, pidFile, kDetectStopMs)) {
      // Reached only when SIGUSR1 was delivered and the process ended within the wait. If either
      // fails, control goes to the SIGKILL branch.
      VNLLog(VNL_LOG_INFO, F, "Stopped %s service daemon with SIGUSR1, pid: %ld",
             VNLServiceName(service), (long)pid);
      unlink(pidFile);
      ok = TRUE;
   } else {
      if (service == VNL_SVC_NETDETECT) {
         VNLLog(VNL_LOG_WRN, F, "%s service daemon, pid: %ld, did not end within %d ms of "
                "SIGUSR1, killing it", VNLServiceName(service), (long)pid, kDetectStopMs);
      }
      // ESRCH is as good as a kill: the process ended on its own just before.
      if (kill(pid, SIGKILL) != 0 && errno != ESRCH) {
         VNLLog(VNL_LOG_ERR, F, "Could not kill %s service daemon, pid: %ld, error: %s",
                VNLServiceName(service), (long)pid, strerror(errno));
         ok = FALSE;
      } else {
         VNLLog(VNL_LOG_INFO, F, "Successfully killed %s service daemon, pid: %ld, errno: %d",
                VNLServiceName(service), (long)pid, errno);
         /* Reaped here when the daemon stayed this process's child. */
         waitpid(pid, NULL, 0);
         // For a daemon that is not our child the waitpid above fails at once, so the file may go
         // while the killed process is still disappearing.
         unlink(pidFile);
         ok = TRUE;
      }
   }
   free(pidFile);
   VNL_FUNC_EXIT();
   return ok;
}

// Stops a running service and starts it again, or starts a stopped one when startIfStopped is set.
// TRUE does not mean that the service runs now; *started tells that. Both output pointers may be
// NULL, and *wasRunning is left alone when the status is unknown.
Bool
VNLRestartService(int vnet, uint32 service, Bool *wasRunning, Bool *started, Bool startIfStopped)
{
   static const char *F = "VNLRestartService";
   if (service < VNL_SVC_BRIDGE || service > VNL_SVC_NAT) {
      VNLLog(VNL_LOG_ERR, F, "Unknown service: %d", service);
      return FALSE;
   }
   if (started) *started = FALSE;
   uint32 st = VNLServiceStatus(vnet, service);
   if (st == VNL_SERVICE_STATUS_UNKNOWN) {
      VNLLog(VNL_LOG_ERR, F, "Cannot determine status of service: %u on vnet: %d", service, vnet);
      return FALSE;
   }
   if (st == VNL_SERVICE_RUNNING) {
      if (wasRunning) *wasRunning = TRUE;
      if (!VNLServiceStop(vnet, service)) {
         VNLLog(VNL_LOG_ERR, F, "Failed to stop service: %u for vnet: %d", service, vnet);
         return FALSE;
      }
   } else {
      if (wasRunning) *wasRunning = FALSE;
      VNLLog(VNL_LOG_INFO, F, "Service: %u is not running on vnet: %d", service, vnet);
      if (!startIfStopped) return TRUE;
   }
   // Tested after the stop, so a service whose option was switched off while it ran is stopped
   // here and stays stopped, and the call still succeeds.
   if (!VNLVnetIsOptionConfigured(vnet, VNLServiceOption(service))) {
      VNLLog(VNL_LOG_INFO, F,
             "Service: %u could not be restarted since it is not configured for vnet: %d",
             service, vnet);
      return TRUE;
   }
   if (!VNLServiceStart(vnet, service)) {
      VNLLog(VNL_LOG_ERR, F, "Failed to start service: %u for vnet: %d", service, vnet);
      return FALSE;
   }
   if (started) *started = TRUE;
   return TRUE;
}

} // extern "C"
