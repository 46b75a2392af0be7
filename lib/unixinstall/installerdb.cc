/*
 * Installer database: the shared front (the open mark, file operations that register
 * what they create, the init scripts) over the back end that reaches the installation
 * through the installer program (registering files) and the preference layers
 * (answers).
 */
#include "installerdb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "file.h"
#include "log.h"
#include "modconfInt.h"
#include "posix.h"
#include "preference.h"
#include "str.h"
#include "util.h"

extern char **environ;

namespace {

bool installerOpen = false;
std::string installerPath;

/*
 * Opens the installer program for running: the file that is checked is the file that
 * runs (no path is looked up again in between). As root it runs with full rights on
 * every installation, so it must be a regular file that only root can change, in a
 * directory that only root can change; it is never reached through a symbolic link.
 * The descriptor (close-on-exec), or -1 with the reason logged.
 */
int
InstallerDBOpenProgram(const std::string &path)
{
   size_t slash = path.rfind('/');
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
   std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
   int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dirFd < 0) {
      Log("InstallerDB: cannot open the installer directory %s: %s\n", dir.c_str(),
          strerror(errno));
      return -1;
   }
   bool root = geteuid() == 0;
   struct stat st;
   if (root && (fstat(dirFd, &st) != 0 || st.st_uid != 0 ||
                (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
      Log("InstallerDB: refusing the installer directory %s: it must be owned by root and "
          "writable by root only.\n", dir.c_str());
      close(dirFd);
      return -1;
   }
   int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   int openErr = errno;
   close(dirFd);
   if (fd < 0) {
      Log("InstallerDB: cannot open the installer program %s: %s\n", path.c_str(),
          strerror(openErr));
      return -1;
   }
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
       (root && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))) {
      Log("InstallerDB: refusing the installer program %s: it must be a regular file "
          "owned by root and writable by root only.\n", path.c_str());
      close(fd);
      return -1;
   }
   return fd;
}

bool
InstallerDBIsFileOwned(const char *path)
{
   return false;
}

bool
InstallerDBUnregisterFile(const char *path)
{
   return true;
}

bool
InstallerDBRegisterFile(const char *path)
{
   char *cmd = Str_SafeAsprintf(NULL, "%s --register-file %s %s %s", installerPath.c_str(),
                                INSTALLERDB_PRODUCT, "regular", path);
   Log("Registering file: %s\n", cmd);
   free(cmd);

   int prog = InstallerDBOpenProgram(installerPath);
   if (prog < 0) {
      return false;
   }
   /* The path goes to the installer as one argument, whatever characters it holds. */
   pid_t pid = fork();
   if (pid < 0) {
      Log("InstallerDB: fork failed: %s\n", strerror(errno));
      close(prog);
      return false;
   }
   if (pid == 0) {
      // An interpreted installer reads its script through this descriptor.
      fcntl(prog, F_SETFD, 0);
      char *argv[] = { const_cast<char *>(installerPath.c_str()),
                       const_cast<char *>("--register-file"),
                       const_cast<char *>(INSTALLERDB_PRODUCT), const_cast<char *>("regular"),
                       const_cast<char *>(path), NULL };
      fexecve(prog, argv, environ);
      _exit(127);
   }
   close(prog);
   int status = 0;
   while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
         return false;
      }
   }
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

extern "C" {

Bool
InstallerDB_Init(void)
{
   installerOpen = true;
   const char *dir = Posix_Getenv("ZORVIK_INSTALLER");
   if (dir == NULL) {
      Log("ZORVIK_INSTALLER environment variable is not set\n");
      return FALSE;
   }
   char *prog = Str_SafeAsprintf(NULL, "%s/zorvik-installer", dir);
   installerPath = prog;
   free(prog);

   bool ok = true;
   for (const char *name : {"bindir", "libdir", "initscriptdir"}) {
      char *value = InstallerDB_GetAnswer(name);
      if (value == NULL) {
         ok = false;
      }
      free(value);
   }
   if (!ok) {
      installerOpen = false;
      return FALSE;
   }
   return TRUE;
}

void
InstallerDB_Exit(void)
{
   installerOpen = false;
   installerPath.clear();
}

char *
InstallerDB_GetAnswer(const char *name)
{
   return Preference_GetString(NULL, name);
}

char *
InstallerDB_GetBinDir(void)
{
   return InstallerDB_GetAnswer("bindir");
}

char *
InstallerDB_GetInitScriptDir(void)
{
   return InstallerDB_GetAnswer("initscriptdir");
}

char *
InstallerDB_GetLibDir(void)
{
   return InstallerDB_GetAnswer("libdir");
}

Bool
InstallerDB_RemoveFile(const char *path)
{
   if (!InstallerDBIsFileOwned(path) || !File_Exists(path) || Posix_Unlink(path) != 0) {
      return FALSE;
   }
   return InstallerDBUnregisterFile(path);
}

Bool
InstallerDB_AddFile(const char *source, const char *destination)
{
   /* A read-only old file must not stop the copy. */
   InstallerDB_RemoveFile(destination);
   Posix_Unlink(destination);
   if (!File_CopyFromNameToName(source, destination, 1)) {
      return FALSE;
   }
   Posix_Chmod(destination, 0644);
   return InstallerDBRegisterFile(destination);
}

Bool
InstallerDB_AddLink(Bool symbolic, const char *target, const char *linkPath)
{
   InstallerDB_RemoveFile(linkPath);
   Posix_Unlink(linkPath);
   int rc = symbolic ? Posix_Symlink(target, linkPath) : Posix_Link(target, linkPath);
   if (rc != 0) {
      return FALSE;
   }
   return InstallerDBRegisterFile(linkPath);
}

Bool
InstallerDB_RunInitScript(const char *script, InstallerDBInitAction action)
{
   if (Posix_Getenv("ZORVIK_SKIP_SERVICES") != NULL) {
      Log("Skipping starting/stopping services");
      return TRUE;
   }
   char *dir = InstallerDB_GetInitScriptDir();
   if (dir == NULL) {
      Log("Unable to lookup initdir\n");
      return FALSE;
   }
   char *path = Str_SafeAsprintf(NULL, "%s/%s", dir, script);
   char *quoted = ModConfShellQuote(path);
   char *cmd = Str_SafeAsprintf(NULL, "%s %s", quoted,
                                action == INSTALLERDB_INIT_START ? "start" : "stop");
   int status = Posix_System(cmd);
   free(cmd);
   free(quoted);
   free(path);
   free(dir);
   return status == 0 ? TRUE : FALSE;
}

} // extern "C"
