/*
 * The command loop after a login and the steps of a request: the access check on the VM
 * configuration, finding or starting the process that serves it, becoming the logged-in
 * user and handing the client's descriptor over.
 *
 * The configuration is checked and used as one file: its real path is resolved once as
 * the user, opened as the user without following any symbolic link, and the descriptor
 * is held until the request is done; execute access and the owner come from that
 * descriptor, and the process is found by the hash of the resolved text, never of a path
 * resolved again. The descriptor leaves the daemon only towards a listener of root, of
 * the account the daemon started, or of the configuration's owner.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cnx.h"
#include "hostinfo.h"
#include "log.h"
#include "posix.h"
#include "preference.h"
#include "rivurCommand.h"

namespace {

// A held file descriptor, closed when the request is done.
struct Fd {
   int fd = -1;
   ~Fd()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
};

const char *
Shown(const std::string &text, char *out, size_t size)
{
   return ZorRivurPrintable(text.c_str(), out, size);
}

int
OpenNoLinks(const char *path)
{
   struct open_how how = {};
   how.flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
   how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
   int fd = (int)syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
   if (fd < 0 && errno == ENOSYS) {
      // Older kernels: the last component at least is never a link.
      fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
   }
   return fd;
}

// Execute permission of the file whose status is st for user, as access(2) decides it.
bool
MayExecute(const RivurUser *user, const struct stat &st)
{
   if (user->uid == 0) {
      return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
   }
   if (st.st_uid == user->uid) {
      return (st.st_mode & S_IXUSR) != 0;
   }
   std::vector<gid_t> groups;
   if (!ZorRivurGetGroups(user->name, user->gid, &groups)) {
      groups.assign(1, user->gid);
   }
   for (gid_t g : groups) {
      if (g == st.st_gid) {
         return (st.st_mode & S_IXGRP) != 0;
      }
   }
   return (st.st_mode & S_IXOTH) != 0;
}

/*
 * After a pass the connection is the receiver's: the daemon's copy is dropped without a
 * TLS close alert, which would reach the client in the middle of the receiver's stream.
 */
void
ForgetClient()
{
   int null = open("/dev/null", O_RDWR | O_CLOEXEC);
   if (null >= 0 && rivurCnx.readFd >= 0) {
      dup2(null, rivurCnx.readFd);
   }
   if (null >= 0) {
      close(null);
   }
}

// The pieces of BecomeUser's request.
struct Target {
   const RivurUser *user;
   std::string keyPath;
   std::vector<std::string> argv;
   std::string socket;
   std::string program;
   bool mayStart;
   bool isVM;
   int mode;                 // 2 hand the descriptor over, 0 answer "200 Start" only
   uid_t owner;              // the configuration's owner (VMs)
   const std::string *line;  // the command line, for a refused socket name
};

// Becomes the logged-in user for good before the hand-off; any failure ends the daemon.
void
BecomeFinalUser(const RivurUser *user, int mode)
{
   struct passwd *pw = Posix_Getpwuid(user->uid);
   if (pw == NULL || pw->pw_uid != user->uid) {
      Panic("User %s (uid %d) is no longer in the password database\n", user->name,
            (int)user->uid);
   }
   Log("Handing off connection to virtual machine (handoff=%d)\n", mode);
   std::vector<gid_t> groups;
   if (!ZorRivurGetGroups(user->name, user->gid, &groups)) {
      Panic("Failed to allocate group info for user %s\n", user->name);
   }
   Log("BecomeUser: %s/%d gid=%d\n", user->name, (int)user->uid, (int)user->gid);
   if (!ZorRivurSwitchUser(user, groups)) {
      Panic("Failed to become user %s\n", user->name);
   }
}

/*
 * Finds or starts the process and completes the request: 0 or -1. refusedName is set
 * when the socket name was refused with the connection left open.
 */
int
BecomeUser(const Target &t, bool *refusedName)
{
   *refusedName = false;
   int timeout = rivurCnx.startupTimeout;
   int result = -1;
   int peer = -1;
   int listenerUid = -1;
   uid_t started = (uid_t)-1;
   char shown[600];
   std::string fdName = t.socket + "-fd";

   FileLockToken *lock = CnxUnix_AcquireLockRealPath(t.keyPath.c_str(), (int)(timeout * 1.5));
   if (lock == NULL) {
      ZorRivurReply(510, FALSE, "Could not create lock for %s", t.keyPath.c_str());
      goto done;
   }
   peer = CnxUnix_ConnectToRealPathEx(t.keyPath.c_str(), fdName.c_str(),
                                      (int)Preference_GetLong(20,
                                                              "zorauthd.connectionSetupTimeout"),
                                      &listenerUid);
   if (peer <= -2) {
      CnxUnix_ReleaseLockRealPath(t.keyPath.c_str(), lock);
      ZorRivurReply(511, FALSE, "Error connecting to %s process.", t.program.c_str());
      goto done;
   }
   if (peer == -1) {
      const RivurSocketInfo *row = ZorRivurSocketLookup(t.socket);
      if (row == NULL) {
         // With no process to ask, only the names of the table are known.
         CnxUnix_ReleaseLockRealPath(t.keyPath.c_str(), lock);
         ZorRivurSysLog(4, "Unknown socket name %s!\n",
                        Shown(t.socket, shown, sizeof shown));
         ZorRivurReply(501, FALSE, "Invalid arguments to '%s'", t.line->c_str());
         *refusedName = true;
         return -1;
      }
      int probe = -1;
      if (row->runningSet &&
          (probe = CnxUnix_ConnectToRealPathEx(
              t.keyPath.c_str(), "servercontrol-fd",
              (int)Preference_GetLong(20, "zorauthd.vmrunningTimeout"), NULL)) >= 0) {
         close(probe);
         ZorRivurReply(552, FALSE, "Virtual machine is not accepting remote connections.");
         CnxUnix_ReleaseLockRealPath(t.keyPath.c_str(), lock);
         goto done;
      }
      if (t.mayStart) {
         RivurStart start;
         start.program = t.program;
         start.keyPath = t.keyPath;
         start.argv = t.argv;
         start.socketFd = fdName;
         start.isVM = t.isVM;
         start.owner = t.owner;
         peer = ZorRivurStartProcess(start, t.user, timeout, &started, &listenerUid);
         if (peer < 0) {
            CnxUnix_ReleaseLockRealPath(t.keyPath.c_str(), lock);
            goto done;
         }
      } else {
         Log("No such %s process: %s\n", "Zorvik", t.keyPath.c_str());
         ZorRivurReply(551, FALSE, "There is no %s process running for config file %s",
                       "Zorvik", t.keyPath.c_str());
         CnxUnix_ReleaseLockRealPath(t.keyPath.c_str(), lock);
         result = 0;
         goto done;
      }
   }
   CnxUnix_ReleaseLockRealPath(t.keyPath.c_str(), lock);

   /*
    * The listener gets the client: it must be root, the account just started, or the
    * configuration's owner (after a trusted login the VM runs as the trusted account).
    */
   {
      bool trustedListener =
         listenerUid == 0 || (started != (uid_t)-1 && (uid_t)listenerUid == started) ||
         (t.isVM && listenerUid >= 0 &&
          ((uid_t)listenerUid == t.owner ||
           (rivurCnx.trusted && (uid_t)listenerUid == t.user->uid)));
      if (!trustedListener) {
         // The real path is the file system's text: shown escaped, one line.
         ZorRivurSysLog(4, "Refusing to hand %s to listener uid %d of %s\n",
                        Shown(t.keyPath, shown, sizeof shown), listenerUid, fdName.c_str());
         ZorRivurReply(511, FALSE, "Error connecting to %s process.", t.program.c_str());
         goto done;
      }
   }

   BecomeFinalUser(t.user, t.mode);
   if (t.mode == 2) {
      if (rivurCnx.readFd != rivurCnx.writeFd) {
         Panic("The hand-off needs one descriptor for both directions\n");
      }
      if (ZorRivurReply(200, FALSE, "Connect %s", t.isVM ? t.keyPath.c_str() : "Global")) {
         result = CnxUnix_PassFd(peer, rivurCnx.readFd, rivurCnx.peerAddress, rivurCnx.useSSL,
                                 FALSE, NULL);
         ForgetClient();
      }
   } else {
      result = ZorRivurReply(200, FALSE, "Start %s", t.isVM ? t.keyPath.c_str() : "Global")
                  ? 0 : -1;
   }

done:
   ZorRivurCloseSocket(TRUE, TRUE);
   if (peer >= 0) {
      close(peer);
   }
   return result;
}

// The host agent beside the VM program (a bare name would be found in the working
// directory).
std::string
HostdPath()
{
   const char *libdir = ZorRivurConfigGet("libdir");
   if (libdir == NULL) {
      Panic("No libdir in %s: cannot find the host agent\n", RIVUR_CONFIG_FILE);
   }
   return std::string(libdir) + "/bin/zorvik-hostd";
}

std::string
KelpaPath()
{
   const char *value = ZorRivurConfigGet("kelpa.fullpath");
   if (value == NULL || strlen(value) >= 4096) {
      return "/usr/sbin/kelpa";
   }
   return value;
}

} // namespace

std::string
ZorRivurGetKyrnPath(bool debug)
{
   if (rivurCnx.developerRoot) {
      char *self = Hostinfo_GetModulePath(0);
      if (self != NULL) {
         std::string dir = self;
         free(self);
         dir = dir.substr(0, dir.rfind('/'));
         char path[4096];
         snprintf(path, sizeof path, "%s%c..%c%s", dir.c_str(), '/', '/', "zorvik-kyrn");
         if (access(path, X_OK) == 0) {
            return path;
         }
      }
   }
   const char *libdir = ZorRivurConfigGet("libdir");
   if (libdir == NULL) {
      Panic("No libdir in %s: cannot find the VM program\n", RIVUR_CONFIG_FILE);
   }
   return std::string(libdir) + "/" + (debug ? "bin/zorvik-kyrn-debug" : "bin/zorvik-kyrn");
}

int
ZorRivurPermissionsCheck(const RivurUser *user, const char *path, const char *socket,
                         Bool allowRCForRead, RivurCheckedConfig *checked)
{
   char shown[600];
   if (path[0] != '/') {
      Log("ZorRivurPermissionsCheck: Invalid pathname: %s\n",
          ZorRivurPrintable(path, shown, sizeof shown));
      ZorRivurReply(501, FALSE, "Invalid pathname: %s", path);
      return -1;
   }
   const char *kind = ZorRivurClientKind(socket);
   int fd = -1;
   int openErr = 0;
   std::string real;
   {
      // Resolved and opened as the user: a path the user cannot see is not found.
      RivurAsUser scope(user);
      char *r = Posix_RealPath(path);
      if (r != NULL && r[0] != '\0' && strlen(r) < 4096) {
         real = r;
         fd = OpenNoLinks(r);
         openErr = errno;
      }
      free(r);
   }
   if (real.empty()) {
      ZorRivurReply(553, FALSE, "Config file not found: %s", path);
      return -1;
   }
   if (fd < 0 && (openErr == EACCES || openErr == EPERM)) {
      ZorRivurReply(550, FALSE,
                    "You need read access in order to connect with the %s.  Access denied "
                    "for config file: %s", kind, path);
      return -1;
   }
   struct stat st;
   if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // Swapped for a link after the resolution, gone, or not a file at all.
      if (fd >= 0) {
         close(fd);
      }
      ZorRivurReply(553, FALSE, "Config file not found: %s", path);
      return -1;
   }
   if (!allowRCForRead && strcmp(kind, "scripting interface") != 0 && !MayExecute(user, st)) {
      close(fd);
      ZorRivurReply(550, FALSE,
                    "You need execute access in order to connect with the %s.  Access "
                    "denied for config file: %s", kind, path);
      return -1;
   }
   checked->realPath = real;
   checked->fd = fd;
   checked->st = st;
   return 1;
}

int
ZorRivurConnect(const RivurUser *user, const RivurRequest &req)
{
   RivurCheckedConfig checked;
   if (ZorRivurPermissionsCheck(user, req.path.c_str(), req.socket.c_str(),
                                rivurCnx.allowRCForRead, &checked) < 0) {
      return -1;
   }
   Fd held;
   held.fd = checked.fd;
   // The process runs as the configuration's owner: only that owner (or root) chooses
   // its arguments.
   if (!req.extraArgs.empty() && user->uid != 0 && user->uid != checked.st.st_uid) {
      ZorRivurReply(501, FALSE, "Command '%s' not authorized for specified VM",
                    req.line.c_str());
      return -1;
   }
   bool socketMayStart = ZorRivurConfigGetBool("rivur.vmstart.allowall", FALSE);
   if (!socketMayStart) {
      const RivurSocketInfo *row = ZorRivurSocketLookup(req.socket);
      socketMayStart = row != NULL && row->mayStart;
   }
   std::string program = ZorRivurGetKyrnPath(req.debug);
   Target t;
   t.user = user;
   t.keyPath = checked.realPath;
   if (req.hasArgv) {
      t.argv.push_back(program);
      t.argv.insert(t.argv.end(), req.extraArgs.begin(), req.extraArgs.end());
      t.argv.push_back(checked.realPath);
   }
   t.socket = req.socket;
   t.program = program;
   t.mayStart = req.mayStart && socketMayStart;
   t.isVM = true;
   t.mode = req.handOff ? 2 : 0;
   t.owner = checked.st.st_uid;
   t.line = &req.line;
   char shown[600];
   Log("Connecting socket=%s, (loader=%s) kyrn=%s (%s)\n",
       Shown(req.socket, shown, sizeof shown), "(no loader)", program.c_str(),
       t.mayStart ? "will fork" : "connect only");
   bool refused;
   int result = BecomeUser(t, &refused);
   if (!refused) {
      ZorRivurSysLog(6, "Local connection for %s %s.\n", req.socket.c_str(),
                     result == 0 ? "established" : "failed");
   }
   return result;
}

int
ZorRivurProxyConnect(const char *path, const char *socket, int seconds)
{
   std::string fdName = std::string(socket) + "-fd";
   int peer = ZorRivurSocketNameValid(socket)
                 ? CnxUnix_ConnectToPath(path, fdName.c_str(), seconds) : -2;
   if (peer < 0) {
      ZorRivurReply(514, FALSE, "Error connecting to %s service instance.", socket);
      return -1;
   }
   if (rivurCnx.readFd != rivurCnx.writeFd) {
      Panic("PROXY hand-off needs one descriptor for both directions\n");
   }
   /*
    * The receiver takes the real user's name as the connection's owner: before a login
    * there is no user, so a daemon of root passes the connection as "nobody".
    */
   if (getuid() == 0) {
      struct passwd *nobody = Posix_Getpwnam("nobody");
      RivurUser u;
      std::vector<gid_t> none;
      if (!ZorRivurCopyUser(nobody, &u)) {
         Panic("Failed to become nobody for the PROXY hand-off\n");
      }
      none.assign(1, u.gid);
      if (!ZorRivurSwitchUser(&u, none)) {
         Panic("Failed to become nobody for the PROXY hand-off\n");
      }
   }
   int result = -1;
   if (ZorRivurReply(200, FALSE, "Connect %s", socket)) {
      result = CnxUnix_PassFd(peer, rivurCnx.readFd, rivurCnx.peerAddress, rivurCnx.useSSL,
                              TRUE, rivurCnx.session);
      ForgetClient();
   }
   ZorRivurCloseSocket(TRUE, TRUE);
   close(peer);
   return result;
}

extern "C" void
ZorRivurCommandLoop(const RivurUser *user, const char *ticketVM)
{
   char line[RIVUR_COMMAND_LINE];
   char shown[600];
   // Each pass reads a line; the read's alarm and the closed connection end the loop.
   for (;;) {
      Log("Waiting for next command.\n");
      if (ZorRivurSocketRead(RIVUR_COMMAND_READ_SECONDS, line, sizeof line) != 0) {
         Log("Read failed.\n");
         ZorRivurGoodbye(1);
      }
      Log("received command: %s\n", ZorRivurPrintable(line, shown, sizeof shown));
      RivurRequest req;
      RivurRefusal refusal;
      if (!ZorRivurParseCommand(line, ticketVM, &req, &refusal)) {
         if (!refusal.badName.empty()) {
            ZorRivurSysLog(4, "Unknown socket name %s!\n",
                           Shown(refusal.badName, shown, sizeof shown));
         }
         ZorRivurReply(refusal.code, FALSE, "%s", refusal.reply.c_str());
         continue;
      }
      int result = -1;
      switch (req.kind) {
      case RivurRequest::QUIT:
         ZorRivurGoodbye(0);
      case RivurRequest::GLOBAL: {
         Target t;
         t.user = user;
         t.keyPath = CNX_SERVERD_REGISTRATION;
         t.socket = req.socket;
         t.program = HostdPath();
         t.mayStart = true;
         t.isVM = false;
         t.mode = 2;
         t.owner = 0;
         t.line = &req.line;
         bool refused;
         result = BecomeUser(t, &refused);
         if (!refused) {
            ZorRivurSysLog(6, "hostd connection to %s%s\n", req.socket.c_str(),
                           result == 0 ? "." : " failed.");
         }
         break;
      }
      case RivurRequest::KELPA: {
         Target t;
         t.user = user;
         t.keyPath = "zorvik-kelpa";
         t.socket = req.socket;
         t.program = KelpaPath();
         t.mayStart = false;
         t.isVM = false;
         t.mode = 2;
         t.owner = 0;
         t.line = &req.line;
         bool refused;
         result = BecomeUser(t, &refused);
         break;
      }
      case RivurRequest::CONNECT:
      case RivurRequest::START:
         result = ZorRivurConnect(user, req);
         break;
      default:
         break;
      }
      if (result == 0) {
         ZorRivurExit(0);
      }
   }
}
