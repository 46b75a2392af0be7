/*
 * Host information from the kernel (uname, sysinfo, gettimeofday, getloadavg and files
 * under /proc), kept in one place so that no other module parses /proc itself.
 */
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hostinfo.h"
#include "hostinfoInt.h"
#include "log.h"
#include "logInt.h"
#include "msg.h"
#include "posix.h"
#include "procId.h"
#include "safeAlloc.h"
#include "sig.h"
#include "str.h"
#include "vm_assert.h"


namespace {

struct OSVersion {
   bool done;
   int version[3];
   char release[65];
};
OSVersion osVersion;

std::atomic<char *> cachedHostName{nullptr};

/* Several modules ask for the machine id from their own threads: decided once. */
std::once_flag machineIdOnce;
uint32 machineIdHash;
uint64 machineIdHardware;

int numCPUs;

struct TimerState {
   std::mutex lock;
   VmTimeType lastRaw = 0;
   VmTimeType lastResult = 0;
   VmTimeType base = 0;
};

TimerState &
Timer()
{
   static TimerState *t = new TimerState;   // never destroyed: used during exit too
   return *t;
}

/* Hardware address of the first of eth0..eth7 the kernel knows, else 0. */
uint64
ObtainHardwareID(int *errOut)
{
   *errOut = 0;
   for (unsigned n = 0; n < 8; n++) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) {
         *errOut = errno;
         return 0;
      }
      struct ifreq ifr;
      memset(&ifr, 0, sizeof ifr);
      snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "eth%u", n);
      int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
      int err = errno;
      close(fd);
      if (rc == 0) {
         uint64 id = 0;
         const unsigned char *hw = (const unsigned char *)ifr.ifr_hwaddr.sa_data;
         for (int i = 5; i >= 0; i--) {
            id = id << 8 | hw[i];
         }
         return id;
      }
      if (err != ENODEV) {
         *errOut = err;
         return 0;
      }
   }
   return 0;
}

FILE *
OpenProc(const char *path)
{
   return fopen(path, "r");
}

std::string
Trim(const std::string &s)
{
   size_t b = s.find_first_not_of(" \t\r\n");
   if (b == std::string::npos) {
      return "";
   }
   size_t e = s.find_last_not_of(" \t\r\n");
   return s.substr(b, e - b + 1);
}

} // namespace

extern "C" {

Bool
HostinfoParseOSRelease(const char *release, int version[3])
{
   char extra[65];
   version[0] = version[1] = version[2] = 0;
   return sscanf(release, "%d.%d.%d%64s", &version[0], &version[1], &version[2],
                 extra) >= 1;
}

uint32
HostinfoRoundMemPages(uint64 bytes)
{
   uint64 unit = bytes > 0x7FFFFFF ? CONST64U(32) << 20 : CONST64U(8) << 20;
   uint64 rounded = (bytes + unit - 1) / unit * unit;
   return (uint32)(rounded / 4096);
}

VmTimeType
HostinfoTimerStep(VmTimeType now)
{
   TimerState &t = Timer();
   std::lock_guard<std::mutex> guard(t.lock);
   VmTimeType result = now - t.lastRaw + t.base;
   if (result < t.lastResult) {
      /* The wall clock went back: go on from the last answer. */
      result = t.lastResult + 1;
      t.lastRaw = now;
      t.base = result;
   }
   t.lastResult = result;
   return result;
}

uint32
HostinfoHashName(const char *name)
{
   uint32 h = 5381;
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      h = h * 33 + *p;
   }
   return h;
}

void
Hostinfo_WallClockUS(VmTimeType *us)
{
   struct timeval tv;
   gettimeofday(&tv, NULL);
   *us = (VmTimeType)tv.tv_sec * 1000000 + tv.tv_usec;
}

VmTimeType
HostinfoSystemTimerUS(void)
{
   struct timeval tv;
   if (gettimeofday(&tv, NULL) != 0) {
      Log("%s: failure!\n", "HostinfoSystemTimerUS");
      return 0;
   }
   VmTimeType now = (VmTimeType)tv.tv_sec * 1000000 + tv.tv_usec;
   if (now == 0) {
      return 0;
   }
   return HostinfoTimerStep(now);
}

VmTimeType
Hostinfo_SystemTimerUS(void)
{
   return HostinfoSystemTimerUS();
}

void
HostinfoOSVersionInit(void)
{
   if (osVersion.done) {
      return;
   }
   struct utsname u;
   if (uname(&u) < 0) {
      Warning("%s unable to get host OS version (uname): %s\n", "HostinfoOSVersionInit",
              LogErrString(errno));
      NOT_IMPLEMENTED();
   }
   snprintf(osVersion.release, sizeof osVersion.release, "%s", u.release);
   if (!HostinfoParseOSRelease(osVersion.release, osVersion.version)) {
      Warning("%s unable to parse host OS version string: %s\n", "HostinfoOSVersionInit",
              osVersion.release);
      NOT_IMPLEMENTED();
   }
   osVersion.done = true;
}

int
Hostinfo_OSVersion(int index)
{
   HostinfoOSVersionInit();
   return index >= 0 && index < 3 ? osVersion.version[index] : 0;
}

const char *
Hostinfo_OSVersionString(void)
{
   HostinfoOSVersionInit();
   return osVersion.release;
}

Unicode
Hostinfo_HostName(void)
{
   struct utsname u;
   if (uname(&u) < 0 || u.nodename[0] == '\0') {
      return NULL;
   }
   std::string name = u.nodename;
   struct hostent he, *result = NULL;
   char buf[1024];
   int herr;
   if (gethostbyname_r(u.nodename, &he, buf, sizeof buf, &result, &herr) == 0 &&
       result != NULL && result->h_name != NULL && result->h_name[0] != '\0') {
      name = result->h_name;
   }
   /* The name is US-ASCII; anything else cannot be taken as such. */
   for (unsigned char c : name) {
      if (c >= 0x80) {
         return NULL;
      }
   }
   return Util_SafeStrdup(name.c_str());
}

const char *
Hostinfo_NameGet(void)
{
   char *name = cachedHostName.load();
   if (name == nullptr) {
      char *mine = Hostinfo_HostName();
      char *expected = nullptr;
      if (mine != nullptr && !cachedHostName.compare_exchange_strong(expected, mine)) {
         free(mine);
      }
      name = cachedHostName.load();
   }
   return name;
}

void
Hostinfo_MachineID(uint32 *hostNameHash, uint64 *hostHardwareID)
{
   std::call_once(machineIdOnce, [] {
      char *name = Hostinfo_HostName();
      if (name == NULL) {
         Warning("%s Hostinfo_HostName failure; providing default.\n",
                 "Hostinfo_MachineID");
         machineIdHash = 0;
      } else {
         machineIdHash = HostinfoHashName(name);
         free(name);
      }
      int err;
      machineIdHardware = ObtainHardwareID(&err);
      if (err != 0) {
         Warning("%s unexpected failure: %d.\n", "ObtainHardwareID", err);
         Warning("%s ObtainHardwareID failure (%s); providing default.\n",
                 "Hostinfo_MachineID", LogErrString(err));
         machineIdHardware = 0;
      }
   });
   if (hostNameHash != NULL) {
      *hostNameHash = machineIdHash;
   }
   if (hostHardwareID != NULL) {
      *hostHardwareID = machineIdHardware;
   }
}

int
Hostinfo_NumCPUs(void)
{
   if (numCPUs > 0) {
      return numCPUs;
   }
   FILE *f = OpenProc("/proc/cpuinfo");
   if (f == NULL) {
      Msg_PostFormat(MSG_ERROR, MSG_MAGIC "(msg.hostlinux.opencpuinfo)"
                     "Could not open /proc/cpuinfo.\n");
      return -1;
   }
   int count = 0;
   char line[1024];
   bool atLineStart = true;
   while (fgets(line, sizeof line, f) != NULL) {
      if (atLineStart && strncmp(line, "processor", 9) == 0) {
         count++;
      }
      atLineStart = strchr(line, '\n') != NULL;
   }
   fclose(f);
   if (count == 0) {
      Msg_PostFormat(MSG_ERROR, MSG_MAGIC "(msg.hostlinux.readcpuinfo)"
                     "Could not determine the number of processors from "
                     "/proc/cpuinfo.\n");
      return -1;
   }
   numCPUs = count;
   return count;
}

Bool
Hostinfo_HasMultipleCPUs(void)
{
   return Hostinfo_NumCPUs() >= 2;
}

char *
HostinfoGetCpuInfo(int index, const char *key)
{
   if (index < 0) {
      return NULL;
   }
   FILE *f = OpenProc("/proc/cpuinfo");
   if (f == NULL) {
      Warning("HOSTINFO: HostinfoGetCpuInfo: Unable to open /proc/cpuinfo\n");
      return NULL;
   }
   std::string answer;
   bool found = false;
   int matches = 0;
   char *line = NULL;
   size_t cap = 0;
   while (getline(&line, &cap, f) >= 0) {
      if (strstr(line, key) == NULL) {
         continue;
      }
      const char *colon = strchr(line, ':');
      answer = Trim(colon != NULL ? colon + 1 : "");
      found = true;
      if (++matches > index) {
         break;
      }
   }
   free(line);
   fclose(f);
   return found ? Util_SafeStrdup(answer.c_str()) : NULL;
}

char *
Hostinfo_GetCpuModelName(int index)
{
   return HostinfoGetCpuInfo(index, "model name");
}

Bool
Hostinfo_GetCpuMHz(int index, uint32 *mhz)
{
   char *s = HostinfoGetCpuInfo(index, "cpu MHz");
   if (s == NULL) {
      return FALSE;
   }
   float f = 0;
   if (sscanf(s, "%f", &f) == 1 && mhz != NULL) {
      *mhz = (uint32)(f + 0.5f);
   }
   free(s);
   return TRUE;
}

Bool
HostinfoGetMemInfo(uint32 *minSize, uint32 *maxSize, uint32 *currentSize)
{
   struct sysinfo si;
   if (sysinfo(&si) < 0) {
      return FALSE;
   }
   uint64 unit = si.mem_unit == 0 ? 1 : si.mem_unit;
   if (minSize != NULL) {
      *minSize = 128;
   }
   if (maxSize != NULL) {
      *maxSize = HostinfoRoundMemPages((uint64)si.totalram * unit);
   }
   if (currentSize != NULL) {
      uint64 cachedKB = 0;
      int fd = open("/proc/meminfo", O_RDONLY);
      if (fd < 0) {
         Log("HOSTINFO: HostinfoGetMemInfo: Unable to open /proc/meminfo\n");
      } else {
         char buf[4096];
         ssize_t n = read(fd, buf, sizeof buf - 1);
         close(fd);
         buf[n > 0 ? n : 0] = '\0';
         const char *p = strstr(buf, "\nCached:");
         if (p == NULL && strncmp(buf, "Cached:", 7) == 0) {
            p = buf - 1;
         }
         if (p != NULL) {
            p += 8;
            while (*p == ' ' || *p == '\t') {
               p++;
            }
            if (*p >= '0' && *p <= '9') {
               errno = 0;
               unsigned long long v = strtoull(p, NULL, 10);
               cachedKB = (errno == ERANGE || errno == EINVAL) ? 0 : v;
            }
         }
      }
      *currentSize = (uint32)(cachedKB / 4 + (uint64)si.freeram * unit / 4096);
   }
   return TRUE;
}

Bool
Hostinfo_GetMemoryInfoInPages(uint32 *minSize, uint32 *maxSize, uint32 *currentSize)
{
   return HostinfoGetMemInfo(minSize, maxSize, currentSize);
}

uint64
Hostinfo_GetUptime(void)
{
   FILE *f = fopen("/proc/uptime", "r");
   if (f == NULL) {
      Warning("HOSTINFO: Failed to open /proc/uptime: %s\n", LogErrString(errno));
      return 0;
   }
   double secs;
   int n = fscanf(f, "%lf", &secs);
   fclose(f);
   if (n != 1) {
      Warning("HOSTINFO: Failed to parse /proc/uptime\n");
      return 0;
   }
   return (uint64)(secs * 1000 * 1000);
}

Bool
Hostinfo_GetLoadAverage(float *avg0, float *avg1, float *avg2)
{
   double avg[3];
   if (getloadavg(avg, 3) < 3) {
      return FALSE;
   }
   if (avg0 != NULL) {
      *avg0 = (float)avg[0];
   }
   if (avg1 != NULL) {
      *avg1 = (float)avg[1];
   }
   if (avg2 != NULL) {
      *avg2 = (float)avg[2];
   }
   return TRUE;
}

void
Hostinfo_LogLoadAverage(void)
{
   float a = 0, b = 0, c = 0;
   if (Hostinfo_GetLoadAverage(&a, &b, &c)) {
      Log("LOADAVG: %.2f %.2f %.2f\n", a, b, c);
   }
}

Bool
Hostinfo_GetLoadPercent(uint32 *loadPercent)
{
   float a;
   if (!Hostinfo_GetLoadAverage(&a, NULL, NULL)) {
      return FALSE;
   }
   if (loadPercent != NULL) {
      *loadPercent = (uint32)(a * 100);
   }
   return TRUE;
}

void
Hostinfo_LogMemUsage(void)
{
   int fd = open("/proc/self/statm", O_RDONLY);
   if (fd < 0) {
      return;
   }
   char buf[64];
   ssize_t n = read(fd, buf, sizeof buf - 1);
   close(fd);
   if (n <= 0) {
      return;
   }
   buf[n] = '\0';
   int v[7] = {0, 0, 0, 0, 0, 0, 0};
   (void)sscanf(buf, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                &v[6]);
   Log("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", v[0], v[1],
       v[2], v[3], v[4], v[5], v[6]);
}

Unicode
Hostinfo_GetUser(void)
{
   struct passwd pw, *result = NULL;
   std::vector<char> buf(8192);
   if (Posix_Getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 &&
       result != NULL && result->pw_name != NULL) {
      return Util_SafeStrdup(result->pw_name);
   }
   const char *env = Posix_Getenv("USER");
   return env != NULL ? Util_SafeStrdup(env) : NULL;
}

Unicode
Hostinfo_GetModulePath(uint32 priv)
{
   if (priv != HGMP_PRIVILEGE && priv != HGMP_NO_PRIVILEGE) {
      Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
      return NULL;
   }
   uid_t saved = geteuid();
   if (priv == HGMP_PRIVILEGE) {
      (void)ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1);
   }
   char path[4096];
   ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
   int err = errno;
   if (priv == HGMP_PRIVILEGE) {
      (void)ProcId_SetResUid((uid_t)-1, saved != 0 ? getuid() : 0, (uid_t)-1);
   }
   if (n < 0) {
      Warning("HOSTINFO: %s: readlink failed: %s\n", "Hostinfo_GetModulePath",
              LogErrString(err));
      return NULL;
   }
   path[n] = '\0';
   return Util_SafeStrdup(path);
}

/*
 * The probe is an I/O-port access that faults outside the product's virtual machines
 * and needs the hypervisor's interface; this host has neither, so the answer is no.
 */
Bool
Hostinfo_InVirtualMachine(void)
{
   return FALSE;
}

void
Hostinfo_CoreDump(void)
{
   Sig_CoreDump();
}

void
Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds)
{
   struct itimerval it;
   memset(&it, 0, sizeof it);
   setitimer(ITIMER_REAL, &it, NULL);
   setitimer(ITIMER_VIRTUAL, &it, NULL);
   setitimer(ITIMER_PROF, &it, NULL);

   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = SIG_DFL;
   sigfillset(&sa.sa_mask);
   sa.sa_flags = SA_RESTART;
   for (int s = 1; s <= 64; s++) {
      sigaction(s, &sa, NULL);   /* SIGKILL, SIGSTOP and the C library's own refuse */
   }

   /* Close 3 and up except the kept ones, in ranges between them. */
   std::vector<int> keep;
   for (size_t i = 0; i < numKeepFds; i++) {
      if (keepFds[i] >= 3) {
         keep.push_back(keepFds[i]);
      }
   }
   std::sort(keep.begin(), keep.end());
   long maxFd = sysconf(_SC_OPEN_MAX);
   unsigned int last = maxFd > 0 ? (unsigned int)maxFd - 1 : ~0U;
   unsigned int from = 3;
   for (size_t i = 0; i <= keep.size(); i++) {
      unsigned int to = i < keep.size() ? (unsigned int)keep[i] - 1 : last;
      if (from <= to) {
         if (syscall(SYS_close_range, from, to, 0) != 0) {
            for (unsigned int fd = to; fd >= from && fd != ~0U; fd--) {
               close((int)fd);
               if (fd == from) {
                  break;
               }
            }
         }
      }
      if (i < keep.size()) {
         from = (unsigned int)keep[i] + 1;
      }
   }

   struct rlimit rl;
   if (getrlimit(RLIMIT_AS, &rl) == 0) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_AS, &rl);
   }

   uid_t saved = geteuid();
   (void)ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1);
   /* Level 0 only drops a privilege: a kernel without the call has none to drop. */
   if (iopl(0) != 0 && errno != ENOSYS && errno != EPERM) {
      NOT_IMPLEMENTED();
   }
   (void)ProcId_SetResUid((uid_t)-1, saved, (uid_t)-1);
}

int
Hostinfo_RunProgram(const char *path, char **argv, Bool wait)
{
   if (path == NULL) {
      return 1;
   }
   pid_t pid = fork();
   if (pid < 0) {
      return -1;
   }
   if (pid == 0) {
      Hostinfo_ResetProcessState(NULL, 0);
      Posix_Execvp(path, argv);
      _exit(127);
   }
   if (!wait) {
      return 0;
   }
   int status;
   for (;;) {
      if (waitpid(pid, &status, 0) >= 0) {
         return status;
      }
      if (errno == EINTR) {
         continue;
      }
      return errno == ECHILD ? 0 : -1;
   }
}

} // extern "C"
