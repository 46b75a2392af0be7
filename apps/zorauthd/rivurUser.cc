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
 * process's link appears or its output pipe closes (it ended), so that a started VM is
 * found soon after its socket is there. A link that was there already cuts nothing.
 */
void
PauseForStart(int readEnd, const std::string &link)
{
   struct stat st;
   bool linkBefore = lstat(link.c_str(), &st) == 0;
   for (int step = 0; step < 20; step++) {
      struct pollfd p = { readEnd, 0, 0 };
      if (poll(&p, 1, 5) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
         return;
      }
      if (!linkBefore && lstat(link.c_str(), &st) == 0) {
         return;
      }
   }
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

// The child after fork: never returns.
void NORETURN
ExecChild(const RivurStart &start, const RivurUser &runAs, const std::vector<gid_t> &groups,
          int writeEnd)
{
   int devNull = open("/dev/null", O_RDONLY);
   if (devNull >= 0 && devNull != 0) {
      dup2(devNull, 0);
      close(devNull);
   } else if (devNull < 0) {
      close(0);
   }
   if (dup2(writeEnd, 1) < 0) {
      close(1);
   }
   if (dup2(writeEnd, 2) < 0) {
      close(2);
   }
   // Nothing of the daemon's (the client connection, the configuration) reaches the child.
   struct rlimit rl;
   long limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                   ? (long)rl.rlim_cur : 65536;
   if (close_range(3, ~0U, 0) != 0) {
      for (long fd = 3; fd < limit; fd++) {
         close((int)fd);
      }
   }
   setsid();
   signal(SIGPIPE, SIG_DFL);
   signal(SIGALRM, SIG_DFL);
   sigset_t none;
   sigemptyset(&none);
   sigprocmask(SIG_SETMASK, &none, NULL);
   fprintf(stderr, "rivur changing user to %s/%d\n", runAs.name, (int)runAs.uid);
   fflush(stderr);
   if (!ZorRivurSwitchUser(&runAs, groups)) {
      fprintf(stderr, "Rivur failed to become user %s\n", runAs.name);
      fflush(stderr);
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
   fprintf(stderr, "Could not exec: %s%s%s: %s\n", "", "", start.program.c_str(),
           strerror(errno));
   fflush(stderr);
   _exit(1);
}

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
      ZorRivurSysLog(3, "Could not fork: %s\n", strerror(e));
      ZorRivurReply(510, FALSE, "Could not fork: %s", strerror(e));
      return -1;
   }
   if (pid == 0) {
      ExecChild(start, runAs, groups, fds[1]);
   }
   close(fds[1]);
   int readEnd = fds[0];

   std::string kept;
   const std::string link = LinkOf(start.keyPath);
   int lastResult = -1;
   VmTimeType deadline = HostinfoSystemTimerUS() + (VmTimeType)timeout * 1000000;
   // Bounded by the deadline; the pass count bounds it too should the clock stall.
   for (long pass = 0; pass < (long)timeout * 20 + 20 && HostinfoSystemTimerUS() < deadline;
        pass++) {
      for (int reads = 0; reads < 64; reads++) {
         char buf[1024];
         int got = 0;
         if (!TimedIO_ReadSome(readEnd, buf, sizeof buf - 1, &got, 0) || got <= 0) {
            break;
         }
         buf[got] = '\0';
         char shown[600];
         Log("child output: %s\n", ZorRivurPrintable(buf, shown, sizeof shown));
         if (kept.size() < (size_t)kOutputKeep) {
            kept.append(buf, std::min((size_t)got, (size_t)kOutputKeep - kept.size()));
         }
      }
      int s = CnxUnix_ConnectToRealPathEx(start.keyPath.c_str(), start.socketFd.c_str(), 5,
                                          listenerUid);
      lastResult = s;
      if (s >= 0) {
         close(readEnd);
         return s;
      }
      int status = 0;
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == 0) {
         PauseForStart(readEnd, link);
         continue;
      }
      if (w == pid) {
         // What the child wrote before it ended is still in the pipe.
         for (int reads = 0; reads < 64 && kept.size() < (size_t)kOutputKeep; reads++) {
            char buf[1024];
            int got = 0;
            if (!TimedIO_ReadSome(readEnd, buf, sizeof buf, &got, 0) || got <= 0) {
               break;
            }
            kept.append(buf, std::min((size_t)got, (size_t)kOutputKeep - kept.size()));
         }
         PrematureExitReply(start, pid, status, kept);
         close(readEnd);
         return -1;
      }
      ZorRivurSysLog(3, "Error calling waitpid(%d): %s\n", (int)pid, strerror(errno));
      close(readEnd);
      NotStartedReply(start, pid, lastResult);
      return -1;
   }
   close(readEnd);
   NotStartedReply(start, pid, lastResult);
   return -1;
}
