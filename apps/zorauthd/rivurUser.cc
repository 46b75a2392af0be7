/*
 * Acting for users: access tests with a user's identity, the complete switch to a user
 * before a hand-off or an exec, and starting the VM process (or a host agent) as the
 * account that must run it.
 *
 * Identity changes are all-or-nothing. A temporary change (an access test) sets the
 * groups, the effective gid and the effective uid, and puts root's back afterwards, so
 * no later step runs with another user's groups. The final switch sets gid, then the
 * supplementary groups, then uid, and is verified against the kernel; any failure ends
 * the daemon rather than leave it with a mixed identity.
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "cnx.h"
#include "cryptoMD5.h"
#include "hostinfo.h"
#include "log.h"
#include "posix.h"
#include "rivurCommand.h"
#include "timedIO.h"

extern char **environ;

namespace {

const int kOutputKeep = 4095;

bool
SameGroups(std::vector<gid_t> a, std::vector<gid_t> b)
{
   std::sort(a.begin(), a.end());
   a.erase(std::unique(a.begin(), a.end()), a.end());
   std::sort(b.begin(), b.end());
   b.erase(std::unique(b.begin(), b.end()), b.end());
   return a == b;
}

std::vector<gid_t>
CurrentGroups()
{
   int n = getgroups(0, NULL);
   std::vector<gid_t> g(n > 0 ? (size_t)n : 0);
   if (n > 0 && getgroups(n, g.data()) != n) {
      Panic("getgroups failed: %s\n", strerror(errno));
   }
   return g;
}

// The registration link a process serving key publishes.
std::string
LinkOf(const std::string &key)
{
   uint8 digest[CRYPTO_MD5_SIZE];
   CryptoMD5_Compute(key.data(), key.size(), digest);
   std::string out = "/var/run/zorvik/";
   static const char hex[] = "0123456789abcdef";
   for (uint8 b : digest) {
      out += hex[b >> 4];
      out += hex[b & 15];
   }
   return out;
}

/*
 * The pause between two passes of the start-up wait: 100 ms, cut short when the
 * process's link appears, its start-up pipe closes (it exec'd or ended) or it ended, so
 * that a started VM is found soon after its socket is there. A link that was there
 * already cuts nothing; readEnd is -1 once the pipe is done.
 */
void
PauseForStart(int readEnd, pid_t pid, const std::string &link)
{
   struct stat st;
   bool linkBefore = lstat(link.c_str(), &st) == 0;
   for (int step = 0; step < 20; step++) {
      struct pollfd p = { readEnd, 0, 0 };
      int ready = poll(&p, readEnd >= 0 ? 1 : 0, 5);
      if (readEnd >= 0 && ready > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
         return;
      }
      if (!linkBefore && lstat(link.c_str(), &st) == 0) {
         return;
      }
      siginfo_t info = {};
      if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
         return;
      }
   }
}

/*
 * The limits a process gets when nobody lowered or raised them: those of the host's
 * init process, which every login session starts from. The caller's own limits (a tiny
 * file size, a handful of descriptors) would make the VM fail part-way through.
 * Where init's cannot be read, the kernel's boot values stand in for those it fixes.
 */
struct DefaultLimit {
   int resource;
   struct rlimit value;
};

/*
 * Init's limits as /proc/1/limits lists them (readable by everyone): one row per
 * resource in the kernel's order of their numbers, soft and hard as numbers or
 * "unlimited". Rows that do not read as such are left out.
 */
std::map<int, struct rlimit>
InitLimitsListed()
{
   std::map<int, struct rlimit> out;
   FILE *f = fopen("/proc/1/limits", "re");
   if (f == NULL) {
      return out;
   }
   char line[256];
   int resource = -1;   // the heading comes first
   // Bounded: the file has one row per resource.
   while (resource < RLIM_NLIMITS && fgets(line, sizeof line, f) != NULL) {
      if (resource >= 0 && strlen(line) > 47) {
         auto value = [](const char *field, rlim_t *v) {
            if (strncmp(field, "unlimited", 9) == 0) {
               *v = RLIM_INFINITY;
               return true;
            }
            char *end = NULL;
            errno = 0;
            unsigned long long n = strtoull(field, &end, 10);
            if (errno != 0 || end == field || (*end != ' ' && *end != '\n' && *end != '\0')) {
               return false;
            }
            *v = (rlim_t)n;
            return true;
         };
         struct rlimit l;
         if (value(line + 26, &l.rlim_cur) && value(line + 47, &l.rlim_max)) {
            out[resource] = l;
         }
      }
      resource++;
   }
   fclose(f);
   return out;
}

// fixed false: no boot value of its own (it follows the memory), keep the one in force.
const struct {
   int resource;
   bool fixed;
   rlim_t soft, hard;
} kBootLimits[] = {
   { RLIMIT_CPU, true, RLIM_INFINITY, RLIM_INFINITY },
   { RLIMIT_FSIZE, true, RLIM_INFINITY, RLIM_INFINITY },
   { RLIMIT_DATA, true, RLIM_INFINITY, RLIM_INFINITY },
   { RLIMIT_STACK, true, 8 << 20, RLIM_INFINITY },
   { RLIMIT_CORE, true, 0, RLIM_INFINITY },
   { RLIMIT_RSS, true, RLIM_INFINITY, RLIM_INFINITY },
   { RLIMIT_NPROC, false, 0, 0 },
   { RLIMIT_NOFILE, true, 1024, 4096 },
   { RLIMIT_MEMLOCK, false, 0, 0 },
   { RLIMIT_AS, true, RLIM_INFINITY, RLIM_INFINITY },
   { RLIMIT_LOCKS, true, RLIM_INFINITY, RLIM_INFINITY },
   { RLIMIT_SIGPENDING, false, 0, 0 },
   { RLIMIT_MSGQUEUE, true, 819200, 819200 },
   { RLIMIT_NICE, true, 0, 0 },
   { RLIMIT_RTPRIO, true, 0, 0 },
   { RLIMIT_RTTIME, true, RLIM_INFINITY, RLIM_INFINITY },
};

std::vector<DefaultLimit>
DefaultLimits()
{
   std::vector<DefaultLimit> out;
   std::map<int, struct rlimit> listed;
   bool read = false;
   for (const auto &row : kBootLimits) {
      DefaultLimit l;
      l.resource = row.resource;
      /*
       * prlimit on init needs CAP_SYS_RESOURCE where the daemon's real user is not
       * init's (the set-uid daemon of a user); init's limits are public all the same.
       */
      if (prlimit(1, (__rlimit_resource)row.resource, NULL, &l.value) != 0) {
         if (!read) {
            listed = InitLimitsListed();
            read = true;
         }
         auto it = listed.find(row.resource);
         if (!row.fixed) {
            continue;
         } else if (it != listed.end()) {
            l.value = it->second;
         } else {
            l.value.rlim_cur = row.soft;
            l.value.rlim_max = row.hard;
         }
      }
      out.push_back(l);
   }
   return out;
}

/* Whether limit a is below b (RLIM_INFINITY above every number). */
bool
LimitBelow(rlim_t a, rlim_t b)
{
   return a != b && (b == RLIM_INFINITY || (a != RLIM_INFINITY && a < b));
}

/*
 * Standard output and error of a VM: its log in its directory, opened as the account
 * that runs it (so no link or file of another user's is followed or written), or none.
 * The start-up wait reads what the process writes there from *start on. A host agent
 * gets none.
 */
int
OpenStartLog(const RivurStart &start, const RivurUser &runAs, off_t *startOffset)
{
   if (!start.isVM) {
      return -1;
   }
   size_t slash = start.keyPath.rfind('/');
   if (slash == std::string::npos) {
      return -1;
   }
   std::string path = start.keyPath.substr(0, slash + 1) + "zorvik.log";
   int fd;
   {
      RivurAsUser as(&runAs);
      const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
      fd = open(path.c_str(), flags);
      if (fd < 0 && errno == ENOENT) {
         fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
         if (fd >= 0 && fchmod(fd, 0644) != 0) {
            close(fd);
            fd = -1;
         }
      }
   }
   struct stat st;
   if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != runAs.uid ||
                   fcntl(fd, F_SETFL, O_RDWR | O_APPEND) != 0)) {
      close(fd);
      fd = -1;
   }
   if (fd < 0) {
      char shown[600];
      Log("No start-up log for %s: standard output goes to /dev/null\n",
          ZorRivurPrintable(start.keyPath.c_str(), shown, sizeof shown));
      return -1;
   }
   *startOffset = st.st_size;
   return fd;
}

// Output of the starting process as reply text: control bytes would break the lines.
std::string
ReplyText(const std::string &line)
{
   std::string out = line;
   for (char &c : out) {
      unsigned char u = (unsigned char)c;
      if (u < 0x20 && u != '\t') {
         c = '?';
      }
   }
   return out;
}

void
PrematureExitReply(const RivurStart &start, pid_t pid, int status, const std::string &kept)
{
   char shown[600];
   ZorRivurSysLog(3, "The \"%s\" process exited prematurely (pid=%d, loader=%s, cfg=%s).  "
                     "Exit 0x%x:[%sexit(%d)%s]\n",
                  start.program.c_str(), (int)pid, "<null>",
                  ZorRivurPrintable(start.keyPath.c_str(), shown, sizeof shown), status,
                  (status & 0x7f) != 0 ? "(abnormal) " : "", (status >> 8) & 0xff,
                  WIFSIGNALED(status) ? "(fatal signal) " : "");
   ZorRivurReply(511, TRUE, "The process %s failed to launch properly.", start.program.c_str());
   ZorRivurReply(511, TRUE, "Please file an incident with Zorvik containing logs for %s.",
                 start.program.c_str());
   if (!kept.empty()) {
      ZorRivurReply(511, TRUE, "The following error output was received from %s: ",
                    start.program.c_str());
      size_t pos = 0;
      while (pos < kept.size()) {
         size_t nl = kept.find('\n', pos);
         size_t end = nl == std::string::npos ? kept.size() : nl;
         ZorRivurReply(511, TRUE, "%s", ReplyText(kept.substr(pos, end - pos)).c_str());
         pos = end + 1;
      }
   } else {
      Warning("ZorRivurPassErrorMessage: Unknown error.\n");
   }
   ZorRivurReply(511, FALSE, "End of error message.");
}

void
NotStartedReply(const RivurStart &start, pid_t pid, int err)
{
   char text[1024];
   snprintf(text, sizeof text,
            "The \"%s\" process did not start properly (pid %d, err %d, socket %s, cfg %s)",
            start.program.c_str(), (int)pid, err, start.socketFd.c_str(),
            start.keyPath.c_str());
   char shown[600];
   ZorRivurSysLog(3, "The \"%s\" process did not start properly (pid %d, err %d, socket %s, "
                     "cfg %s)\n", start.program.c_str(), (int)pid, err, start.socketFd.c_str(),
                  ZorRivurPrintable(start.keyPath.c_str(), shown, sizeof shown));
   ZorRivurReply(511, TRUE, "%s", text);
   if (start.isVM) {
      ZorRivurReply(511, FALSE,
                    " Try running %s%s\"%s\" \"%s\" from the command-line on the server.", "",
                    "", start.program.c_str(), start.keyPath.c_str());
   } else {
      ZorRivurReply(511, FALSE, " Try running \"%s\" from the command-line on the server.",
                    start.program.c_str());
   }
}

// Puts fd on target (or /dev/null there when fd is -1); a failure leaves target closed.
void
ChildStdio(int fd, int target, int nullMode)
{
   if (fd < 0) {
      fd = open("/dev/null", nullMode);
      if (fd < 0) {
         close(target);
         return;
      }
      if (fd == target) {
         return;
      }
      if (dup2(fd, target) < 0) {
         close(target);
      }
      close(fd);
      return;
   }
   if (dup2(fd, target) < 0) {
      close(target);
   }
}

/*
 * The child after fork: never returns. The process starts clean whatever the daemon's
 * caller left it: standard input on /dev/null, output and error on the VM's log (or
 * /dev/null), no other descriptor, umask 022, the default limits, the VM's directory as
 * working directory. The start-up pipe is descriptor 3 until the exec (close-on-exec):
 * only the daemon's own start-up lines go there, so a later write of the process can
 * never meet a pipe whose reader has gone.
 */
void NORETURN
ExecChild(const RivurStart &start, const RivurUser &runAs, const std::vector<gid_t> &groups,
          int writeEnd, int logFd, const std::vector<DefaultLimit> &limits)
{
   const int kPipe = 3;
   // Above the descriptors about to be replaced, so that none is lost in the moves.
   int pipeFd = fcntl(writeEnd, F_DUPFD_CLOEXEC, kPipe + 1);
   int outFd = logFd >= 0 ? fcntl(logFd, F_DUPFD_CLOEXEC, kPipe + 1) : -1;
   if (pipeFd < 0) {
      _exit(1);
   }
   ChildStdio(-1, 0, O_RDONLY);
   ChildStdio(outFd, 1, O_WRONLY);
   ChildStdio(outFd, 2, O_WRONLY);
   if (dup3(pipeFd, kPipe, O_CLOEXEC) < 0) {
      _exit(1);
   }
   // Nothing of the daemon's (the client connection, the configuration) reaches the child.
   if (close_range(kPipe + 1, ~0U, 0) != 0) {
      struct rlimit rl;
      long limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                      ? (long)rl.rlim_cur : 65536;
      for (long fd = kPipe + 1; fd < limit; fd++) {
         close((int)fd);
      }
   }
   setsid();
   umask(022);
   /*
    * Still root: a hard limit the caller lowered can be raised again. Where the host
    * grants no such raise, the soft limit goes as near the default as the hard allows.
    */
   for (const DefaultLimit &l : limits) {
      __rlimit_resource r = (__rlimit_resource)l.resource;
      struct rlimit now;
      if (setrlimit(r, &l.value) != 0 && getrlimit(r, &now) == 0) {
         now.rlim_cur = std::min(l.value.rlim_cur, now.rlim_max);
         setrlimit(r, &now);
      }
   }
   /*
    * Where the host grants root no raise of a hard limit (no CAP_SYS_RESOURCE, as in
    * many containers), the caller's lowered limits stay. Its own processes may run with
    * them; another account's never run below the kernel's own start values: the caller
    * could make them fail part-way, their files cut at a size of its choosing.
    */
   if (runAs.uid != getuid()) {
      for (const auto &row : kBootLimits) {
         struct rlimit now;
         if (row.fixed && getrlimit((__rlimit_resource)row.resource, &now) == 0 &&
             LimitBelow(now.rlim_cur, row.soft)) {
            dprintf(kPipe, "Rivur cannot give the process of %s its resource limits: the "
                           "caller lowered limit %d below the system's default.\n",
                    runAs.name, row.resource);
            _exit(1);
         }
      }
   }
   signal(SIGPIPE, SIG_DFL);
   signal(SIGALRM, SIG_DFL);
   sigset_t none;
   sigemptyset(&none);
   sigprocmask(SIG_SETMASK, &none, NULL);
   dprintf(kPipe, "rivur changing user to %s/%d\n", runAs.name, (int)runAs.uid);
   if (!ZorRivurSwitchUser(&runAs, groups)) {
      dprintf(kPipe, "Rivur failed to become user %s\n", runAs.name);
      _exit(1);
   }
   std::string dir = "/";
   size_t slash = start.keyPath.rfind('/');
   if (start.isVM && slash != std::string::npos && slash > 0) {
      dir = start.keyPath.substr(0, slash);
   }
   if (chdir(dir.c_str()) != 0) {
      dprintf(kPipe, "Could not change to directory %s: %s\n", dir.c_str(), strerror(errno));
      _exit(1);
   }
   std::vector<std::string> args = start.argv;
   if (args.empty()) {
      args.push_back(start.program);
      if (start.isVM) {
         args.push_back(start.keyPath);
         args.push_back("-@");
         args.push_back("\"\"");
      }
   }
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(&a[0]);
   }
   argv.push_back(NULL);
   execv(start.program.c_str(), argv.data());
   dprintf(kPipe, "Could not exec: %s%s%s: %s\n", "", "", start.program.c_str(),
           strerror(errno));
   _exit(1);
}

/*
 * What the starting process wrote: the start-up pipe until it closes (the daemon's own
 * lines before the exec), then the VM's log from where it stood. Both are read without
 * waiting; only the first kOutputKeep bytes are kept, all of it is logged.
 */
class StartOutput {
public:
   StartOutput(int pipeEnd, int logFd, off_t logStart)
      : pipeEnd_(pipeEnd), logFd_(logFd), logAt_(logStart) {}
   ~StartOutput()
   {
      if (pipeEnd_ >= 0) {
         close(pipeEnd_);
      }
      if (logFd_ >= 0) {
         close(logFd_);
      }
   }
   StartOutput(const StartOutput &) = delete;
   StartOutput &operator=(const StartOutput &) = delete;

   int pipeEnd() const { return pipeEnd_; }
   const std::string &kept() const { return kept_; }

   void Read()
   {
      // Bounded: 64 reads of each source per pass.
      for (int reads = 0; reads < 64 && pipeEnd_ >= 0; reads++) {
         struct pollfd p = { pipeEnd_, POLLIN, 0 };
         if (poll(&p, 1, 0) <= 0) {
            break;
         }
         char buf[1024];
         ssize_t got = read(pipeEnd_, buf, sizeof buf - 1);
         if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            break;
         }
         if (got <= 0) {
            // Closed at the exec, or the child ended.
            close(pipeEnd_);
            pipeEnd_ = -1;
            break;
         }
         Keep(buf, (int)got);
      }
      // The log only once the pipe is done: the daemon's lines come first.
      for (int reads = 0; reads < 64 && pipeEnd_ < 0 && logFd_ >= 0; reads++) {
         char buf[1024];
         ssize_t got = pread(logFd_, buf, sizeof buf - 1, logAt_);
         if (got <= 0) {
            break;
         }
         logAt_ += got;
         Keep(buf, (int)got);
      }
   }

private:
   void Keep(char *buf, int got)
   {
      buf[got] = '\0';
      char shown[600];
      Log("child output: %s\n", ZorRivurPrintable(buf, shown, sizeof shown));
      if (kept_.size() < (size_t)kOutputKeep) {
         kept_.append(buf, std::min((size_t)got, (size_t)kOutputKeep - kept_.size()));
      }
   }

   int pipeEnd_;
   int logFd_;
   off_t logAt_;
   std::string kept_;
};

} // namespace

RivurAsUser::RivurAsUser(const RivurUser *user)
   : savedGroups(CurrentGroups()), savedGid(getegid())
{
   std::vector<gid_t> groups;
   if (!ZorRivurGetGroups(user->name, user->gid, &groups)) {
      groups.assign(1, user->gid);
   }
   if (setgroups(groups.size(), groups.data()) != 0 ||
       setresgid((gid_t)-1, user->gid, (gid_t)-1) != 0 ||
       setresuid((uid_t)-1, user->uid, (uid_t)-1) != 0 || geteuid() != user->uid ||
       getegid() != user->gid) {
      Panic("Failed to take the identity of user %s\n", user->name);
   }
}

RivurAsUser::~RivurAsUser()
{
   if (setresuid((uid_t)-1, 0, (uid_t)-1) != 0 ||
       setresgid((gid_t)-1, savedGid, (gid_t)-1) != 0 ||
       setgroups(savedGroups.size(), savedGroups.data()) != 0 || geteuid() != 0 ||
       getegid() != savedGid || !SameGroups(CurrentGroups(), savedGroups)) {
      Panic("Failed to restore root's identity\n");
   }
   // A change of the effective uid resets the dumpable flag to the system's default.
   prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool
ZorRivurGetGroups(const char *name, gid_t gid, std::vector<gid_t> *groups)
{
   // Bounded: a group database that keeps growing between the two calls ends the loop.
   int count = 256;
   for (int tries = 0; tries < 8; tries++) {
      groups->assign((size_t)count, 0);
      int n = count;
      if (getgrouplist(name, gid, groups->data(), &n) >= 0) {
         groups->resize((size_t)n);
         Log("Found %d groups for user %s\n", n, name);
         return true;
      }
      if (n <= count || n > 65536) {
         break;
      }
      count = n;
   }
   groups->clear();
   return false;
}

Bool
ZorRivurAccessAsUser(const RivurUser *user, const char *path, int mode)
{
   RivurAsUser as(user);
   return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0;
}

bool
ZorRivurSwitchUser(const RivurUser *user, const std::vector<gid_t> &groups)
{
   if (setresgid(user->gid, user->gid, user->gid) != 0 ||
       setgroups(groups.size(), groups.data()) != 0 ||
       setresuid(user->uid, user->uid, user->uid) != 0) {
      return false;
   }
   uid_t ru, eu, su;
   gid_t rg, eg, sg;
   if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != user->uid ||
       eu != user->uid || su != user->uid || rg != user->gid || eg != user->gid ||
       sg != user->gid || !SameGroups(CurrentGroups(), groups)) {
      return false;
   }
   // No way back: a user who is not root must not be able to regain root.
   if (user->uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
      return false;
   }
   clearenv();
   if (setenv("USER", user->name, 1) != 0 || setenv("HOME", user->home, 1) != 0 ||
       setenv("SHELL", user->shell, 1) != 0 || setenv("PATH", "/usr/bin:/bin", 1) != 0) {
      return false;
   }
   return true;
}

int
ZorRivurStartProcess(const RivurStart &start, const RivurUser *user, int timeout,
                     uid_t *runAsUid, int *listenerUid)
{
   RivurUser runAs;
   if (start.isVM && rivurCnx.trusted) {
      runAs = *user;
   } else {
      uid_t uid = start.isVM ? start.owner : 0;
      errno = 0;
      struct passwd *pw = Posix_Getpwuid(uid);
      if (pw == NULL && errno == ENOMEM) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
      }
      if (!ZorRivurCopyUser(pw, &runAs)) {
         Log("getpwuid failed: Owner(%d) of %s not listed in /etc/passwd\n", (int)uid,
             start.keyPath.c_str());
         ZorRivurReply(510, TRUE, "Couldn't determine owner of config file %s",
                       start.keyPath.c_str());
         ZorRivurReply(510, FALSE, "Check that a line for uid %d appears in /etc/passwd",
                       (int)uid);
         return -1;
      }
   }
   *runAsUid = runAs.uid;
   Log("Checking access to %s\n", start.program.c_str());
   if (!ZorRivurAccessAsUser(&runAs, start.program.c_str(), X_OK)) {
      ZorRivurSysLog(3, "Could not execute %s\n", start.program.c_str());
      ZorRivurReply(510, FALSE, "Could not execute %s", start.program.c_str());
      return -1;
   }
   std::vector<gid_t> groups;
   if (!ZorRivurGetGroups(runAs.name, runAs.gid, &groups)) {
      ZorRivurSysLog(3, "Could not lookup group membership for %s\n", runAs.name);
      ZorRivurReply(510, FALSE, "Could not lookup group membership for %s", runAs.name);
      return -1;
   }
   if (start.isVM) {
      Log("starting process as user %s: %s %s\n", runAs.name, start.program.c_str(),
          start.keyPath.c_str());
   } else {
      Log("starting process as user %s: %s\n", runAs.name, start.program.c_str());
   }
   off_t logStart = 0;
   int logFd = OpenStartLog(start, runAs, &logStart);
   std::vector<DefaultLimit> limits = DefaultLimits();
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0 || fds[1] == 0) {
      Panic("Could not make the start-up pipe: %s\n", strerror(errno));
   }
   ZorRivurSysLog(6, "forking for exec'ing %s%s%s.\n", "", "", start.program.c_str());
   pid_t pid = fork();
   if (pid < 0) {
      int e = errno;
      close(fds[0]);
      close(fds[1]);
      if (logFd >= 0) {
         close(logFd);
      }
      ZorRivurSysLog(3, "Could not fork: %s\n", strerror(e));
      ZorRivurReply(510, FALSE, "Could not fork: %s", strerror(e));
      return -1;
   }
   if (pid == 0) {
      ExecChild(start, runAs, groups, fds[1], logFd, limits);
   }
   close(fds[1]);
   StartOutput output(fds[0], logFd, logStart);

   const std::string link = LinkOf(start.keyPath);
   int lastResult = -1;
   VmTimeType deadline = HostinfoSystemTimerUS() + (VmTimeType)timeout * 1000000;
   // Bounded by the deadline; the pass count bounds it too should the clock stall.
   for (long pass = 0; pass < (long)timeout * 20 + 20 && HostinfoSystemTimerUS() < deadline;
        pass++) {
      output.Read();
      int s = CnxUnix_ConnectToRealPathEx(start.keyPath.c_str(), start.socketFd.c_str(), 5,
                                          listenerUid);
      lastResult = s;
      if (s >= 0) {
         return s;
      }
      int status = 0;
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == 0) {
         PauseForStart(output.pipeEnd(), pid, link);
         continue;
      }
      if (w == pid) {
         // What the child wrote before it ended is still in the pipe and the log.
         for (int reads = 0; reads < 64 && output.kept().size() < (size_t)kOutputKeep;
              reads++) {
            size_t before = output.kept().size();
            bool pipeOpen = output.pipeEnd() >= 0;
            output.Read();
            if (output.kept().size() == before && pipeOpen == (output.pipeEnd() >= 0)) {
               break;
            }
         }
         PrematureExitReply(start, pid, status, output.kept());
         return -1;
      }
      ZorRivurSysLog(3, "Error calling waitpid(%d): %s\n", (int)pid, strerror(errno));
      NotStartedReply(start, pid, lastResult);
      return -1;
   }
   NotStartedReply(start, pid, lastResult);
   return -1;
}
