/*
 * The socket tree under /var/run/zorvik: one directory per user, one per process inside
 * it, the registration links that name the process serving a configuration, and the
 * per-configuration lock of the daemon.
 *
 * Where this runs with root privileges inside a directory the user owns, it works
 * through descriptors opened with O_DIRECTORY|O_NOFOLLOW and checked for their owner
 * (unlinkat, symlinkat): a user who swaps a directory for a link between two steps
 * cannot make root remove or create files elsewhere.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "cnxInt.h"
#include "cryptoMD5.h"
#include "err.h"
#include "fileLock.h"
#include "log.h"
#include "posix.h"
#include "procId.h"
#include "str.h"
#include "url.h"
#include "vm_assert.h"

namespace {

int64 startStamp = -1;
int keptProcessNumber;
int dirUsers;

int64
StartStamp()
{
   if (startStamp < 0) {
      struct timeval tv;
      if (gettimeofday(&tv, NULL) != 0) {
         Warning("Failed to get time of day: %s", Err_ErrString());
         startStamp = 0;
      } else {
         startStamp = (int64)tv.tv_sec * 1000000 + tv.tv_usec;
      }
   }
   return startStamp;
}

int
ProcessNumber()
{
   return keptProcessNumber != 0 ? keptProcessNumber : (int)getpid();
}

std::string
ProcessDir(const char *subName)
{
   char *p = NULL;
   CnxGetSocketDir(FALSE, getuid(), subName, &p);
   std::string s = p != NULL ? p : "";
   free(p);
   return s;
}

std::string
UserDir()
{
   char *p = NULL;
   CnxGetSocketDir(TRUE, getuid(), NULL, &p);
   std::string s = p != NULL ? p : "";
   free(p);
   return s;
}

std::string
BaseName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string
DirName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : path.substr(0, slash);
}

/*
 * The user directory of the real user, opened without following links and checked to
 * be a directory the user owns; -1 otherwise.
 */
int
OpenUserDir(std::string *pathOut)
{
   std::string path = UserDir();
   if (pathOut != NULL) {
      *pathOut = path;
   }
   int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   struct stat st;
   if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != getuid())) {
      close(fd);
      errno = EPERM;
      return -1;
   }
   return fd;
}

/* A process directory inside the user directory, checked the same way. */
int
OpenProcessDir(int userFd, const std::string &name)
{
   int fd = openat(userFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   struct stat st;
   if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != getuid())) {
      close(fd);
      errno = EPERM;
      return -1;
   }
   return fd;
}

/* The first directory of "/var/run/zorvik/<user dir>/<process dir>", or empty. */
std::string
UserDirOfTarget(const std::string &target)
{
   std::string base = std::string(CNX_BASE_DIR) + "/";
   if (target.compare(0, base.size(), base) != 0) {
      return "";
   }
   std::string rest = target.substr(base.size());
   size_t slash = rest.find('/');
   if (slash == std::string::npos || slash == 0 || rest.find('/', slash + 1) != std::string::npos ||
       slash + 1 >= rest.size() || rest.find("..") != std::string::npos) {
      return "";
   }
   return base + rest.substr(0, slash);
}

/*
 * Whether a registration link's target is a real process directory inside a real
 * user directory (neither a link), so that the probe as root connects to nothing else.
 */
Bool
TargetIsProcessDir(const std::string &target)
{
   std::string user = UserDirOfTarget(target);
   struct stat st;
   if (user.empty() || lstat(user.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return FALSE;
   }
   return lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Bool
IsRoot()
{
   return getuid() == 0;
}

} // namespace

extern "C" void
CnxResetSocketDirState(void)
{
   startStamp = -1;
   keptProcessNumber = 0;
   dirUsers = 0;
}

extern "C" void
CnxBecomeRoot(void)
{
   ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1);
}

extern "C" void
CnxBecomeUser(void)
{
   ProcId_SetResUid((uid_t)-1, IsRoot() ? 0 : getuid(), (uid_t)-1);
}

extern "C" void
CnxUnixHashCfg(const char *configPath, char out[33])
{
   out[0] = '\0';
   if (configPath == NULL) {
      return;
   }
   /*
    * A file that exists is named by its real path, one that does not as given. A path
    * that resolves exists, so the existence check is only needed when it does not.
    */
   char *real = Posix_RealPath(configPath);
   if (real != NULL) {
      CnxUnixHashText(real, out);
      free(real);
      return;
   }
   int err = errno;
   struct stat st;
   if (Posix_Stat(configPath, &st) == 0) {
      Warning("CnxUnixHashCfg realpath failed: %s\n", Err_Errno2String(err));
      return;
   }
   CnxUnixHashText(configPath, out);
}

extern "C" void
CnxUnixHashText(const char *text, char out[33])
{
   uint8 digest[CRYPTO_MD5_SIZE];
   CryptoMD5_Compute(text, strlen(text), digest);
   static const char hex[] = "0123456789abcdef";
   for (int i = 0; i < CRYPTO_MD5_SIZE; i++) {
      out[2 * i] = hex[digest[i] >> 4];
      out[2 * i + 1] = hex[digest[i] & 15];
   }
   out[32] = '\0';
}

extern "C" char *
CnxUnix_HashCfg(const char *configPath)
{
   char hash[33];
   CnxUnixHashCfg(configPath, hash);
   return hash[0] != '\0' ? Str_Asprintf(NULL, "%s/%s", CNX_BASE_DIR, hash) : NULL;
}

extern "C" char *
CnxUnix_LockPath(const char *configPath)
{
   char hash[33];
   CnxUnixHashCfg(configPath, hash);
   return hash[0] != '\0' ? Str_Asprintf(NULL, "%s/rivur_%s", CNX_BASE_DIR, hash) : NULL;
}

extern "C" void
CnxGetSocketDir(Bool userOnly, uid_t uid, const char *subName, char **path)
{
   struct passwd pw, *result = NULL;
   char buf[8192];
   char *user;
   if (getpwuid_r(uid, &pw, buf, sizeof buf, &result) == 0 && result != NULL) {
      user = Str_Asprintf(NULL, "%s/%s_%d", CNX_BASE_DIR, pw.pw_name, (int)uid);
   } else {
      Warning("There isn't a user for uid %d.\n", (int)uid);
      user = Str_Asprintf(NULL, "%s/%d", CNX_BASE_DIR, (int)uid);
   }
   if (user == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   if (userOnly) {
      *path = user;
      return;
   }
   *path = subName != NULL
              ? Str_Asprintf(NULL, "%s/%s_%lld_%d", user, subName, (long long)StartStamp(),
                             ProcessNumber())
              : Str_Asprintf(NULL, "%s/%lld_%d", user, (long long)StartStamp(), ProcessNumber());
   free(user);
   if (*path == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
}

namespace {

/* Creates or checks the user directory (as root); FALSE with the reason logged. */
Bool
MakeUserDir(const std::string &dir)
{
   struct passwd pw, *result = NULL;
   char buf[8192];
   gid_t gid = getgid();
   if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != NULL) {
      gid = pw.pw_gid;
   }
   const char *d = dir.c_str();
   if (mkdir(d, 0700) == 0) {
      if (lchown(d, getuid(), gid) != 0) {
         Log("CnxCreateUserProtectedDir: Unable to chown \"%s\": %s.\n", d, Err_ErrString());
         return FALSE;
      }
      return TRUE;
   }
   if (errno != EEXIST) {
      Log("CnxCreateUserProtectedDir: Unable to create directory \"%s\": %s.\n", d,
          Err_ErrString());
      return FALSE;
   }
   struct stat st;
   if (lstat(d, &st) != 0) {
      Log("CnxCreateUserProtectedDir: Unable to retrieve the attributes of file \"%s\": "
          "%s.\n", d, Err_ErrString());
      return FALSE;
   }
   if (!S_ISDIR(st.st_mode)) {
      Log("CnxCreateUserProtectedDir: \"%s\" is not a directory. Please delete or rename "
          "the file.\n", d);
      return FALSE;
   }
   if ((st.st_mode & 07777 & ~S_ISGID) != 0700) {
      Log("CnxCreateUserProtectedDir: Directory \"%s\" has incorrect permissions (%#o). "
          "Please delete or rename the file.\n", d, (unsigned)(st.st_mode & 07777));
      return FALSE;
   }
   if (st.st_uid == getuid()) {
      return TRUE;
   }
   if (st.st_uid == 0) {
      Log("CnxCreateUserProtectedDir: Directory \"%s\" exists but is owned by root. "
          "Attempting to fix it.\n", d);
      if (lchown(d, getuid(), gid) != 0) {
         Log("CnxCreateUserProtectedDir: Unable to chown \"%s\": %s.\n", d, Err_ErrString());
         return FALSE;
      }
      return TRUE;
   }
   Log("CnxCreateUserProtectedDir: Directory \"%s\" has the wrong owner. Please delete or "
       "rename the file.\n", d);
   return FALSE;
}

Bool
MakeBaseDir()
{
   const char *base = CNX_BASE_DIR;
   struct stat st;
   if (lstat(base, &st) != 0) {
      mode_t old = umask(0);
      int rc = mkdir(base, 0755);
      umask(old);
      if (rc != 0 && errno != EEXIST) {
         Warning("Cannot make directory %s: %s\n", base, Err_ErrString());
         return FALSE;
      }
      if (rc == 0) {
         return TRUE;
      }
      if (lstat(base, &st) != 0) {
         Warning("Cannot make directory %s: %s\n", base, Err_ErrString());
         return FALSE;
      }
   }
   /* Only a real directory of root is trusted, and only its mode is ever repaired. */
   if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
      Warning("Cannot use %s: it is not a directory owned by root\n", base);
      return FALSE;
   }
   if ((st.st_mode & 07777 & ~S_ISGID) != 0755 && chmod(base, 0755) != 0) {
      Warning("Cannot change mode of %s to 0%o: %s\n", base, 493, Err_ErrString());
      return FALSE;
   }
   return TRUE;
}

} // namespace

extern "C" char *
CnxCreateUserProtectedDir(const char *subName)
{
   CnxBecomeRoot();
   Bool ok = MakeBaseDir();
   if (ok) {
      ok = MakeUserDir(UserDir());
      if (!ok) {
         Warning("Cnx_CreateSocketDir: Failed to create user socket dir.\n");
      }
   }
   CnxBecomeUser();
   if (!ok) {
      return NULL;
   }
   std::string dir = ProcessDir(subName);
   struct stat st;
   if (lstat(dir.c_str(), &st) == 0 && !CnxRemoveSocketDirTree(subName)) {
      return NULL;
   }
   if (mkdir(dir.c_str(), 0755) != 0) {
      Warning("Cannot make directory %s: %s\n", dir.c_str(), Err_ErrString());
      return NULL;
   }
   char *copy = strdup(dir.c_str());
   if (copy == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   return copy;
}

extern "C" Bool
Cnx_CreateSocketDir(int processNumber)
{
   if (dirUsers > 0) {
      dirUsers++;
      return TRUE;
   }
   keptProcessNumber = processNumber != 0 ? processNumber : (int)getpid();
   CnxRemoveSocketDirTree(NULL);
   char *dir = CnxCreateUserProtectedDir(NULL);
   if (dir == NULL) {
      return FALSE;
   }
   free(dir);
   dirUsers = 1;
   return TRUE;
}

extern "C" Bool
Cnx_RemoveSocketDir(void)
{
   if (dirUsers-- == 1 && !CnxRemoveSocketDirTree(NULL)) {
      Warning("Couldnt remove socket directory\n");
      return FALSE;
   }
   if (dirUsers < 0) {
      dirUsers = 0;
   }
   return TRUE;
}

extern "C" Bool
CnxRemoveSocketDirTree(const char *subName)
{
   std::string dir = ProcessDir(subName);
   struct stat st;
   if (lstat(CNX_BASE_DIR, &st) != 0 || lstat(dir.c_str(), &st) != 0) {
      return TRUE;
   }
   std::string userPath;
   int userFd = OpenUserDir(&userPath);
   int procFd = userFd >= 0 ? OpenProcessDir(userFd, BaseName(dir)) : -1;
   DIR *d = procFd >= 0 ? fdopendir(procFd) : NULL;
   if (d == NULL) {
      Warning("Cannot open directory %s: %s\n", dir.c_str(), Err_ErrString());
      if (procFd >= 0) {
         close(procFd);
      }
      if (userFd >= 0) {
         close(userFd);
      }
      return FALSE;
   }
   Bool ok = TRUE;
   CnxBecomeRoot();
   for (struct dirent *e; (e = readdir(d)) != NULL;) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
         continue;
      }
      if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
         Warning("Cannot unlink %s/%s: %s\n", dir.c_str(), e->d_name, Err_ErrString());
         ok = FALSE;
      }
   }
   closedir(d);
   if (unlinkat(userFd, BaseName(dir).c_str(), AT_REMOVEDIR) != 0) {
      Warning("Cannot rmdir %s: %s\n", dir.c_str(), Err_ErrString());
      ok = FALSE;
   }
   CnxBecomeUser();
   close(userFd);
   return ok;
}

extern "C" Bool
CnxRemoveSocket(const char *name)
{
   std::string path = ProcessDir(NULL) + "/" + name;
   unlink(path.c_str());
   return TRUE;
}

extern "C" int
CnxPidFromLink(const char *linkPath)
{
   char *real = Posix_RealPath(linkPath);
   if (real == NULL) {
      return -1;
   }
   const char *u = strrchr(real, '_');
   int pid = -1;
   if (u != NULL && u[1] != '\0') {
      long v = strtol(u + 1, NULL, 10);
      pid = v > INT_MAX || v < INT_MIN ? -1 : (int)v;
   }
   free(real);
   return pid;
}

namespace {

/* Whether a process still accepts connections on <target>/<socketName>-fd. */
Bool
ProbeLive(const std::string &target, const char *socketName)
{
   std::string path = target + "/" + socketName + "-fd";
   struct sockaddr_un sa = {};
   sa.sun_family = AF_UNIX;
   if (path.size() >= sizeof sa.sun_path) {
      /* Too long to reach: nobody can be listening there. */
      return FALSE;
   }
   memcpy(sa.sun_path, path.c_str(), path.size() + 1);
   int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (s < 0) {
      return FALSE;
   }
   CnxBecomeRoot();
   int rc = connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
   int err = errno;
   CnxBecomeUser();
   close(s);
   return rc == 0 || err == EINPROGRESS || err == EAGAIN;
}

} // namespace

extern "C" Bool
Cnx_UseConfigFile(const char *configPath, Bool doRegister, const char *socketName)
{
   char *link = CnxUnix_HashCfg(configPath);
   if (link == NULL) {
      Warning("%s CnxUnix_HashCfg on %s failed.\n", __FUNCTION__, configPath);
      return FALSE;
   }
   int err = 0;
   CnxBecomeRoot();
   FileLockToken *token = FileLock_Lock(link, FALSE, 2500, &err);
   CnxBecomeUser();
   if (token == NULL) {
      Warning("%s lock of %s failed: %s.\n", __FUNCTION__, link,
              err == 0 ? "Lock timed out" : Err_Errno2String(err));
      free(link);
      return FALSE;
   }
   Bool ok = TRUE;
   struct stat st;
   if (doRegister) {
      if (lstat(link, &st) == 0) {
         char *target = Posix_ReadLink(link);
         Bool stale = TRUE;
         if (target == NULL) {
            Warning("Readlink %s failed: %s\n", link, Err_ErrString());
         } else if (TargetIsProcessDir(target) && ProbeLive(target, socketName)) {
            Warning("Another process is already running for this config file : pid=%d\n",
                    CnxPidFromLink(link));
            stale = FALSE;
            ok = FALSE;
         }
         free(target);
         if (stale) {
            Log("Removing stale symlink %s\n", link);
            CnxBecomeRoot();
            int rc = unlink(link);
            CnxBecomeUser();
            if (rc != 0) {
               Warning("Cannot remove stale symlink %s: %s\n", link, Err_ErrString());
               ok = FALSE;
            }
         }
      }
      if (ok) {
         std::string dir = ProcessDir(NULL);
         CnxBecomeRoot();
         int rc = symlink(dir.c_str(), link);
         CnxBecomeUser();
         if (rc != 0) {
            Warning("Cannot make symlink %s: %s\n", link, Err_ErrString());
            ok = FALSE;
         } else {
            Log("Setup symlink %s -> %s\n", link, dir.c_str());
         }
      }
   } else if (CnxPidFromLink(link) == ProcessNumber()) {
      CnxBecomeRoot();
      int rc = unlink(link);
      CnxBecomeUser();
      if (rc != 0) {
         Warning("Cannot remove symlink %s: %s\n", link, Err_ErrString());
         ok = FALSE;
      }
   }
   CnxBecomeRoot();
   int rc = FileLock_Unlock(link, token);
   CnxBecomeUser();
   if (rc != 0) {
      Warning("%s unlock of %s failed: %s.\n", __FUNCTION__, link, Err_Errno2String(rc));
      ok = FALSE;
   }
   free(link);
   return ok;
}

extern "C" Bool
CnxUnix_LinkConfigFile(const char *configPath, Bool make)
{
   char *link = CnxUnix_HashCfg(configPath);
   char *target = link != NULL ? Posix_ReadLink(link) : NULL;
   if (target == NULL) {
      Log("readlink %s: %s\n", link != NULL ? link : "(none)", Err_ErrString());
      free(link);
      return FALSE;
   }
   std::string t = target;
   std::string name = t + "/configFile";
   free(target);
   free(link);

   /*
    * The link goes into a directory the user owns: only through a descriptor of the
    * user's own process directory, inside the user's directory, never along a path.
    */
   std::string userPath;
   int userFd = OpenUserDir(&userPath);
   int procFd = -1;
   if (userFd >= 0 && DirName(t) == userPath) {
      procFd = OpenProcessDir(userFd, BaseName(t));
   }
   if (procFd < 0) {
      Warning("Cannot %s symlink %s: %s\n", make ? "make" : "remove", name.c_str(),
              "not a process directory of this user");
      if (userFd >= 0) {
         close(userFd);
      }
      return FALSE;
   }
   CnxBecomeRoot();
   int rc = make ? symlinkat(configPath, procFd, "configFile")
                 : unlinkat(procFd, "configFile", 0);
   int e = errno;
   CnxBecomeUser();
   close(procFd);
   close(userFd);
   if (rc != 0) {
      Warning(make ? "Cannot make symlink %s: %s\n" : "Cannot remove symlink %s: %s\n",
              name.c_str(), Err_Errno2String(e));
      return FALSE;
   }
   return TRUE;
}

namespace {

std::string
ExactLockPath(const char *realPath)
{
   char hash[33];
   CnxUnixHashText(realPath, hash);
   return std::string(CNX_BASE_DIR) + "/rivur_" + hash;
}

FileLockToken *
AcquireLock(const char *configPath, const char *lockPath, int seconds)
{
   if (lockPath == NULL) {
      Log("Failed to get lock %s for %s (reason %s)\n", "(none)", configPath,
          "no configuration hash");
      return NULL;
   }
   int err = 0;
   FileLockToken *token = FileLock_Lock(lockPath, FALSE,
                                        seconds < 0 ? 0 : (uint32)seconds * 1000, &err);
   if (token != NULL) {
      Log("Acquired lock for %s\n", lockPath);
   } else {
      Log("Failed to get lock %s for %s (reason %s)\n", lockPath, configPath,
          err == 0 ? "Lock timed out" : Err_Errno2String(err));
   }
   return token;
}

Bool
ReleaseLock(const char *configPath, const char *lockPath, FileLockToken *token)
{
   int rc = FileLock_Unlock(lockPath != NULL ? lockPath : "", token);
   Bool ok = rc == 0;
   if (!ok) {
      Log("Unable to release lock for %s (reason %s)\n", configPath, Err_Errno2String(rc));
   } else {
      Log("released lock for %s\n", configPath);
   }
   return ok;
}

} // namespace

extern "C" FileLockToken *
CnxUnix_AcquireLock(const char *configPath, int seconds)
{
   char *lockPath = CnxUnix_LockPath(configPath);
   FileLockToken *token = AcquireLock(configPath, lockPath, seconds);
   free(lockPath);
   return token;
}

extern "C" Bool
CnxUnix_ReleaseLock(const char *configPath, FileLockToken *token)
{
   char *lockPath = CnxUnix_LockPath(configPath);
   Bool ok = ReleaseLock(configPath, lockPath, token);
   free(lockPath);
   return ok;
}

extern "C" FileLockToken *
CnxUnix_AcquireLockRealPath(const char *realPath, int seconds)
{
   return AcquireLock(realPath, ExactLockPath(realPath).c_str(), seconds);
}

extern "C" Bool
CnxUnix_ReleaseLockRealPath(const char *realPath, FileLockToken *token)
{
   return ReleaseLock(realPath, ExactLockPath(realPath).c_str(), token);
}
