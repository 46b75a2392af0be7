/*
 * Host calls on Unicode names.
 *
 * Every Posix_ function takes the arguments of the host call of the same name and gives
 * its result, except that each name, command line or environment string is a Unicode
 * (UTF-8) string that is converted to the host's current encoding here and nowhere
 * else. A name the current encoding cannot represent fails with EINVAL without the host
 * being called. String results (Posix_ReadLink, Posix_RealPath) are new Unicode strings
 * that the caller frees with Unicode_Free; Posix_Getenv values and the records of the
 * non-reentrant look-ups belong to the library.
 */
#ifndef POSIX_H
#define POSIX_H

#include <dirent.h>
#include <grp.h>
#include <mntent.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <utime.h>

#include "vm_basic_types.h"
#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

int Posix_Open(const char *pathName, int flags, ...);
int Posix_Creat(const char *pathName, mode_t mode);
FILE *Posix_Fopen(const char *pathName, const char *mode);
FILE *Posix_Freopen(const char *pathName, const char *mode, FILE *stream);
DIR *Posix_OpenDir(const char *pathName);
int Posix_Unlink(const char *pathName);
int Posix_Rmdir(const char *pathName);
int Posix_Mkdir(const char *pathName, mode_t mode);
int Posix_Mkfifo(const char *pathName, mode_t mode);
int Posix_Mknod(const char *pathName, mode_t mode, uint64 dev);
int Posix_Rename(const char *fromPathName, const char *toPathName);
int Posix_Link(const char *fromPathName, const char *toPathName);
int Posix_Symlink(const char *target, const char *linkPathName);
Unicode Posix_ReadLink(const char *pathName);
Unicode Posix_RealPath(const char *pathName);
int Posix_Stat(const char *pathName, struct stat *statBuf);
int Posix_Lstat(const char *pathName, struct stat *statBuf);
int Posix_Statfs(const char *pathName, struct statfs *statfsBuf);
int Posix_Access(const char *pathName, int mode);
int Posix_Chmod(const char *pathName, mode_t mode);
int Posix_Chown(const char *pathName, uid_t owner, gid_t group);
int Posix_Lchown(const char *pathName, uid_t owner, gid_t group);
int Posix_Truncate(const char *pathName, uint64 length);
int Posix_Utime(const char *pathName, const struct utimbuf *times);
int Posix_Utimes(const char *pathName, const struct timeval *times);
long Posix_Pathconf(const char *pathName, int name);
int Posix_Chdir(const char *pathName);
FILE *Posix_Setmntent(const char *pathName, const char *mode);
int Posix_Mount(const char *source, const char *target, const char *filesystemType,
                unsigned long mountFlags, const void *data);
int Posix_Umount(const char *target);

int Posix_System(const char *command);
FILE *Posix_Popen(const char *command, const char *mode);
int Posix_Execv(const char *pathName, char *const argVal[]);
int Posix_Execvp(const char *fileName, char *const argVal[]);
int Posix_Execve(const char *pathName, char *const argVal[], char *const envPtr[]);
int Posix_Execl(const char *pathName, const char *arg0, ...);
int Posix_Execlp(const char *fileName, const char *arg0, ...);

/* The value stays valid until the variable has changed twice; never free it. */
const char *Posix_Getenv(const char *name);
int Posix_Setenv(const char *name, const char *value, int overwrite);
void Posix_Unsetenv(const char *name);
int Posix_Putenv(char *string);

/* Non-reentrant look-ups: one library-owned record per kind, valid until the next call. */
struct passwd *Posix_Getpwnam(const char *name);
struct passwd *Posix_Getpwuid(uid_t uid);
struct passwd *Posix_Getpwent(void);
struct group *Posix_Getgrnam(const char *name);
struct mntent *Posix_Getmntent(FILE *fp);

/* Reentrant look-ups: the converted strings are packed into the caller's buffer. */
int Posix_Getpwnam_r(const char *name, struct passwd *pw, char *buf, size_t size,
                     struct passwd **ppw);
int Posix_Getpwuid_r(uid_t uid, struct passwd *pw, char *buf, size_t size,
                     struct passwd **ppw);
int Posix_Getgrnam_r(const char *name, struct group *gr, char *buf, size_t size,
                     struct group **pgr);
struct mntent *Posix_Getmntent_r(FILE *fp, struct mntent *m, char *buf, int size);
int Posix_Getgrouplist(const char *user, gid_t group, gid_t *groups, int *ngroups);

int Posix_Printf(const char *format, ...);
int Posix_Fprintf(FILE *stream, const char *format, ...);
void Posix_Perror(const char *message);

#ifdef __cplusplus
}
#endif

#endif /* POSIX_H */
