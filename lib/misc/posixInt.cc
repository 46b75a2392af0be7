/*
 * The Posix_ layer: host calls on Unicode names.
 *
 * Each wrapper converts its string arguments to the current encoding, refuses with
 * EINVAL (without calling the host) when one cannot be represented, and otherwise
 * returns exactly what the host call returned with the errno it left.
 */
#define ZV_SOURCE_FILE "lib/misc/posixInt"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hashTable.h"
#include "posix.h"
#include "posixInt.h"
#include "safeAlloc.h"
#include "str.h"
#include "unicodeBase.h"
#include "vm_assert.h"

/* ---------------------------------------------------------------------------------- */
/* Name conversion                                                                    */

char *
PosixEncodeName(const char *name)
{
   if (name == NULL) {
      return NULL;
   }
   return Unicode_Encode(name, STRING_ENCODING_DEFAULT);
}

Unicode
PosixDecodeName(const char *bytes)
{
   if (bytes == NULL) {
      return NULL;
   }
   /*
    * Names the host returns are nearly always plain ASCII, which these encodings hold as
    * the same bytes as UTF-8: a copy is their conversion, without the converter's setup
    * for every path a call returns.
    */
   UnicodeEncoding host = Unicode_GetCurrentEncoding();
   if (host == STRING_ENCODING_UTF8 || host == STRING_ENCODING_US_ASCII ||
       host == STRING_ENCODING_ISO_8859_1) {
      const char *p = bytes;
      while (*p != '\0' && (unsigned char)*p < 0x80) {
         p++;
      }
      if (*p == '\0') {
         return Util_SafeStrdup(bytes);
      }
   }
   return Unicode_AllocWithLength(bytes, -1, STRING_ENCODING_DEFAULT);
}

namespace {

/* One converted argument, freed when the call is done without disturbing errno. */
class HostName {
public:
   HostName() = default;
   HostName(const HostName &) = delete;
   HostName &operator=(const HostName &) = delete;
   ~HostName()
   {
      int e = errno;
      free(bytes_);
      errno = e;
   }

   /* False (errno EINVAL) when a non-NULL name cannot be represented. */
   bool Set(const char *name)
   {
      if (name == NULL) {
         return true;
      }
      /* A UTF-8 host takes the name's own bytes: the conversion would copy them as they are. */
      if (Unicode_GetCurrentEncoding() == STRING_ENCODING_UTF8) {
         name_ = name;
         return true;
      }
      bytes_ = PosixEncodeName(name);
      if (bytes_ == NULL) {
         errno = EINVAL;
         return false;
      }
      name_ = bytes_;
      return true;
   }
   const char *get() const { return name_; }

private:
   const char *name_ = nullptr;
   char *bytes_ = nullptr;
};

/* A converted NULL-terminated string list (argument or environment vector). */
class HostList {
public:
   HostList() = default;
   HostList(const HostList &) = delete;
   HostList &operator=(const HostList &) = delete;
   ~HostList()
   {
      int e = errno;
      for (char *s : items_) {
         free(s);
      }
      errno = e;
   }

   bool Set(char *const list[])
   {
      if (list == NULL) {
         isNull_ = true;
         return true;
      }
      for (size_t i = 0; list[i] != NULL; i++) {
         char *s = PosixEncodeName(list[i]);
         if (s == NULL) {
            errno = EINVAL;
            return false;
         }
         items_.push_back(s);
      }
      items_.push_back(NULL);
      return true;
   }
   bool Add(const char *item)
   {
      char *s = PosixEncodeName(item);
      if (s == NULL) {
         errno = EINVAL;
         return false;
      }
      items_.push_back(s);
      return true;
   }
   void Terminate() { items_.push_back(NULL); }
   char *const *get() const { return isNull_ ? NULL : items_.data(); }

private:
   std::vector<char *> items_;
   bool isNull_ = false;
};

/*
 * The common shape of a one-name call: convert, refuse, or run the host call with errno
 * as the caller left it.
 */
template <typename R, typename F>
R
WithName(const char *name, R failure, F call)
{
   int saved = errno;
   HostName n;
   if (!n.Set(name)) {
      return failure;
   }
   errno = saved;
   return call(n.get());
}

template <typename R, typename F>
R
WithNames(const char *a, const char *b, R failure, F call)
{
   int saved = errno;
   HostName na, nb;
   if (!na.Set(a) || !nb.Set(b)) {
      return failure;
   }
   errno = saved;
   return call(na.get(), nb.get());
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* Files and directories                                                              */

int
Posix_Open(const char *pathName, int flags, ...)
{
   mode_t mode = 0;
   if (flags & O_CREAT) {
      va_list ap;
      va_start(ap, flags);
      mode = (mode_t)va_arg(ap, int);
      va_end(ap);
   }
   return WithName(pathName, -1, [&](const char *p) { return open64(p, flags, mode); });
}

int
Posix_Creat(const char *pathName, mode_t mode)
{
   return Posix_Open(pathName, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

FILE *
Posix_Fopen(const char *pathName, const char *mode)
{
   return WithName(pathName, (FILE *)NULL, [&](const char *p) { return fopen64(p, mode); });
}

FILE *
Posix_Freopen(const char *pathName, const char *mode, FILE *stream)
{
   return WithName(pathName, (FILE *)NULL,
                   [&](const char *p) { return freopen64(p, mode, stream); });
}

DIR *
Posix_OpenDir(const char *pathName)
{
   return WithName(pathName, (DIR *)NULL, [](const char *p) { return opendir(p); });
}

int
Posix_Unlink(const char *pathName)
{
   return WithName(pathName, -1, [](const char *p) { return unlink(p); });
}

int
Posix_Rmdir(const char *pathName)
{
   return WithName(pathName, -1, [](const char *p) { return rmdir(p); });
}

int
Posix_Mkdir(const char *pathName, mode_t mode)
{
   return WithName(pathName, -1, [&](const char *p) { return mkdir(p, mode); });
}

int
Posix_Mkfifo(const char *pathName, mode_t mode)
{
   return WithName(pathName, -1, [&](const char *p) { return mkfifo(p, mode); });
}

int
Posix_Mknod(const char *pathName, mode_t mode, uint64 dev)
{
   return WithName(pathName, -1, [&](const char *p) { return mknod(p, mode, (dev_t)dev); });
}

int
Posix_Rename(const char *fromPathName, const char *toPathName)
{
   return WithNames(fromPathName, toPathName, -1,
                    [](const char *a, const char *b) { return rename(a, b); });
}

int
Posix_Link(const char *fromPathName, const char *toPathName)
{
   return WithNames(fromPathName, toPathName, -1,
                    [](const char *a, const char *b) { return link(a, b); });
}

int
Posix_Symlink(const char *target, const char *linkPathName)
{
   return WithNames(target, linkPathName, -1,
                    [](const char *a, const char *b) { return symlink(a, b); });
}

Unicode
Posix_ReadLink(const char *pathName)
{
   return WithName(pathName, (Unicode)NULL, [](const char *p) -> Unicode {
      char buf[4096];
      ssize_t n = readlink(p, buf, sizeof buf);
      if (n < 0) {
         return NULL;
      }
      if ((size_t)n >= sizeof buf) {
         /* A target the host's path limit cannot hold: refuse it rather than cut it. */
         errno = ENAMETOOLONG;
         return NULL;
      }
      buf[n] = '\0';
      return PosixDecodeName(buf);
   });
}

Unicode
Posix_RealPath(const char *pathName)
{
   return WithName(pathName, (Unicode)NULL, [](const char *p) -> Unicode {
      char buf[PATH_MAX];
      if (realpath(p, buf) == NULL) {
         return NULL;
      }
      return PosixDecodeName(buf);
   });
}

int
Posix_Stat(const char *pathName, struct stat *statBuf)
{
   return WithName(pathName, -1, [&](const char *p) { return stat(p, statBuf); });
}

int
Posix_Lstat(const char *pathName, struct stat *statBuf)
{
   return WithName(pathName, -1, [&](const char *p) { return lstat(p, statBuf); });
}

int
Posix_Statfs(const char *pathName, struct statfs *statfsBuf)
{
   return WithName(pathName, -1, [&](const char *p) { return statfs(p, statfsBuf); });
}

int
Posix_Access(const char *pathName, int mode)
{
   return WithName(pathName, -1, [&](const char *p) { return access(p, mode); });
}

int
Posix_Chmod(const char *pathName, mode_t mode)
{
   return WithName(pathName, -1, [&](const char *p) { return chmod(p, mode); });
}

int
Posix_Chown(const char *pathName, uid_t owner, gid_t group)
{
   return WithName(pathName, -1, [&](const char *p) { return chown(p, owner, group); });
}

int
Posix_Lchown(const char *pathName, uid_t owner, gid_t group)
{
   return WithName(pathName, -1, [&](const char *p) { return lchown(p, owner, group); });
}

int
Posix_Truncate(const char *pathName, uint64 length)
{
   return WithName(pathName, -1,
                   [&](const char *p) { return truncate64(p, (off64_t)length); });
}

int
Posix_Utime(const char *pathName, const struct utimbuf *times)
{
   return WithName(pathName, -1, [&](const char *p) { return utime(p, times); });
}

int
Posix_Utimes(const char *pathName, const struct timeval *times)
{
   return WithName(pathName, -1, [&](const char *p) { return utimes(p, times); });
}

long
Posix_Pathconf(const char *pathName, int name)
{
   return WithName(pathName, -1L, [&](const char *p) { return pathconf(p, name); });
}

int
Posix_Chdir(const char *pathName)
{
   return WithName(pathName, -1, [](const char *p) { return chdir(p); });
}

FILE *
Posix_Setmntent(const char *pathName, const char *mode)
{
   return WithName(pathName, (FILE *)NULL, [&](const char *p) { return setmntent(p, mode); });
}

int
Posix_Mount(const char *source, const char *target, const char *filesystemType,
            unsigned long mountFlags, const void *data)
{
   return WithNames(source, target, -1, [&](const char *s, const char *t) {
      return mount(s, t, filesystemType, mountFlags, data);
   });
}

int
Posix_Umount(const char *target)
{
   return WithName(target, -1, [](const char *t) { return umount(t); });
}

/* ---------------------------------------------------------------------------------- */
/* Processes                                                                          */

int
Posix_System(const char *command)
{
   return WithName(command, -1, [](const char *c) { return system(c); });
}

FILE *
Posix_Popen(const char *command, const char *mode)
{
   return WithName(command, (FILE *)NULL, [&](const char *c) { return popen(c, mode); });
}

int
Posix_Execv(const char *pathName, char *const argVal[])
{
   int saved = errno;
   HostName p;
   HostList argv;
   if (!p.Set(pathName) || !argv.Set(argVal)) {
      return -1;
   }
   errno = saved;
   return execv(p.get(), argv.get());
}

int
Posix_Execvp(const char *fileName, char *const argVal[])
{
   int saved = errno;
   HostName p;
   HostList argv;
   if (!p.Set(fileName) || !argv.Set(argVal)) {
      return -1;
   }
   errno = saved;
   return execvp(p.get(), argv.get());
}

int
Posix_Execve(const char *pathName, char *const argVal[], char *const envPtr[])
{
   int saved = errno;
   HostName p;
   HostList argv, envp;
   if (!p.Set(pathName) || !argv.Set(argVal) || !envp.Set(envPtr)) {
      return -1;
   }
   errno = saved;
   return execve(p.get(), argv.get(), envp.get());
}

static int
PosixExeclCommon(bool search, const char *name, const char *arg0, va_list ap)
{
   int saved = errno;
   HostName p;
   HostList argv;
   if (!p.Set(name)) {
      return -1;
   }
   if (arg0 != NULL) {
      if (!argv.Add(arg0)) {
         return -1;
      }
      const char *a;
      while ((a = va_arg(ap, const char *)) != NULL) {
         if (!argv.Add(a)) {
            return -1;
         }
      }
   }
   argv.Terminate();
   errno = saved;
   return search ? execvp(p.get(), argv.get()) : execv(p.get(), argv.get());
}

int
Posix_Execl(const char *pathName, const char *arg0, ...)
{
   va_list ap;
   va_start(ap, arg0);
   int r = PosixExeclCommon(false, pathName, arg0, ap);
   va_end(ap);
   return r;
}

int
Posix_Execlp(const char *fileName, const char *arg0, ...)
{
   va_list ap;
   va_start(ap, arg0);
   int r = PosixExeclCommon(true, fileName, arg0, ap);
   va_end(ap);
   return r;
}

/* ---------------------------------------------------------------------------------- */
/* Environment                                                                        */

/*
 * One record per variable name, never freed: the current value and the one it
 * replaced, so that a returned pointer outlives one change of the variable.
 */
struct PosixEnvEntry {
   char *current;
   char *previous;
};

static HashTable *volatile posixEnvTable;

static void
PosixEnvEntryFree(void *entry)
{
   /* Entries live as long as the process: a pointer handed out may still be in use. */
   NOT_REACHED();
}

const char *
Posix_Getenv(const char *name)
{
   const char *raw = WithName(name, (const char *)NULL,
                              [](const char *n) -> const char * { return getenv(n); });
   if (raw == NULL) {
      return NULL;
   }
   char *value = PosixDecodeName(raw);
   if (value == NULL) {
      return NULL;
   }

   HashTable *table = HashTable_AllocOnce(&posixEnvTable, 128,
                                          HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                                          PosixEnvEntryFree);
   for (;;) {
      void *found = NULL;
      if (HashTable_Lookup(table, name, &found)) {
         PosixEnvEntry *e = (PosixEnvEntry *)found;
         char *cur = __atomic_load_n(&e->current, __ATOMIC_ACQUIRE);
         if (strcmp(cur, value) == 0) {
            free(value);
            return cur;
         }
         if (!__atomic_compare_exchange_n(&e->current, &cur, value, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE)) {
            continue;  /* another thread changed it first: look again */
         }
         free(__atomic_exchange_n(&e->previous, cur, __ATOMIC_ACQ_REL));
         return value;
      }
      PosixEnvEntry *fresh = (PosixEnvEntry *)Util_SafeMalloc(sizeof *fresh);
      fresh->current = value;
      fresh->previous = NULL;
      if (HashTable_Insert(table, name, fresh)) {
         return value;
      }
      free(fresh);  /* another thread inserted first */
   }
}

int
Posix_Setenv(const char *name, const char *value, int overwrite)
{
   return WithNames(name, value, -1,
                    [&](const char *n, const char *v) { return setenv(n, v, overwrite); });
}

void
Posix_Unsetenv(const char *name)
{
   WithName(name, 0, [](const char *n) { return unsetenv(n); });
}

int
Posix_Putenv(char *string)
{
   /* The string itself becomes part of the environment, so it cannot be a copy. */
   return putenv(string);
}

/* ---------------------------------------------------------------------------------- */
/* User, group and mount look-ups                                                     */

namespace {

/* Converts one host string into a new Unicode string; false when that fails. */
bool
Decode(const char *in, char **out)
{
   if (in == NULL) {
      *out = NULL;
      return true;
   }
   *out = PosixDecodeName(in);
   return *out != NULL;
}

struct passwd gPw;
struct group gGr;
struct mntent gMnt;

void
FreePw(struct passwd *pw)
{
   free(pw->pw_name);
   free(pw->pw_passwd);
   free(pw->pw_gecos);
   free(pw->pw_dir);
   free(pw->pw_shell);
   memset(pw, 0, sizeof *pw);
}

struct passwd *
ConvertPw(const struct passwd *pw)
{
   FreePw(&gPw);
   if (pw == NULL) {
      return NULL;
   }
   gPw.pw_uid = pw->pw_uid;
   gPw.pw_gid = pw->pw_gid;
   if (!Decode(pw->pw_name, &gPw.pw_name) || !Decode(pw->pw_passwd, &gPw.pw_passwd) ||
       !Decode(pw->pw_gecos, &gPw.pw_gecos) || !Decode(pw->pw_dir, &gPw.pw_dir) ||
       !Decode(pw->pw_shell, &gPw.pw_shell)) {
      FreePw(&gPw);
      errno = ENOMEM;
      return NULL;
   }
   return &gPw;
}

/*
 * Packs converted strings one after another into a caller's buffer. The strings are
 * converted before anything is written, because the host entry's own strings live in
 * the same buffer.
 */
class Packer {
public:
   Packer(char *buf, size_t size) : buf_(buf), size_(size) {}
   ~Packer()
   {
      for (char *s : pending_) {
         free(s);
      }
   }

   /* Returns false when the string cannot be converted. */
   bool Add(const char *s)
   {
      char *u = NULL;
      if (!Decode(s, &u)) {
         return false;
      }
      pending_.push_back(u);
      return true;
   }

   /* Bytes the strings need, from offset 'at' in the buffer. */
   size_t Needed() const
   {
      size_t n = 0;
      for (char *s : pending_) {
         n += s != NULL ? strlen(s) + 1 : 0;
      }
      return n;
   }

   /* Writes every string from 'at'; returns their new addresses in order. */
   std::vector<char *> Write(size_t at)
   {
      std::vector<char *> out;
      size_t pos = at;
      for (char *s : pending_) {
         if (s == NULL) {
            out.push_back(NULL);
            continue;
         }
         size_t len = strlen(s) + 1;
         memcpy(buf_ + pos, s, len);
         out.push_back(buf_ + pos);
         pos += len;
      }
      return out;
   }

private:
   char *buf_;
   size_t size_;
   std::vector<char *> pending_;
};

int
PackPw(struct passwd *pw, char *buf, size_t size)
{
   Packer pk(buf, size);
   if (!pk.Add(pw->pw_name) || !pk.Add(pw->pw_passwd) || !pk.Add(pw->pw_gecos) ||
       !pk.Add(pw->pw_dir) || !pk.Add(pw->pw_shell)) {
      return ENOMEM;
   }
   if (pk.Needed() > size) {
      return ERANGE;
   }
   std::vector<char *> s = pk.Write(0);
   pw->pw_name = s[0];
   pw->pw_passwd = s[1];
   pw->pw_gecos = s[2];
   pw->pw_dir = s[3];
   pw->pw_shell = s[4];
   return 0;
}

} // namespace

struct passwd *
Posix_Getpwnam(const char *name)
{
   struct passwd *pw = WithName(name, (struct passwd *)NULL,
                                [](const char *n) { return getpwnam(n); });
   return ConvertPw(pw);
}

struct passwd *
Posix_Getpwuid(uid_t uid)
{
   return ConvertPw(getpwuid(uid));
}

struct passwd *
Posix_Getpwent(void)
{
   return ConvertPw(getpwent());
}

int
Posix_Getpwnam_r(const char *name, struct passwd *pw, char *buf, size_t size,
                 struct passwd **ppw)
{
   int saved = errno;
   HostName n;
   if (!n.Set(name)) {
      *ppw = NULL;
      return EINVAL;
   }
   errno = saved;
   int r = getpwnam_r(n.get(), pw, buf, size, ppw);
   if (r != 0 || *ppw == NULL) {
      return r;
   }
   r = PackPw(pw, buf, size);
   if (r != 0) {
      *ppw = NULL;
   }
   return r;
}

int
Posix_Getpwuid_r(uid_t uid, struct passwd *pw, char *buf, size_t size, struct passwd **ppw)
{
   int r = getpwuid_r(uid, pw, buf, size, ppw);
   if (r != 0 || *ppw == NULL) {
      return r;
   }
   r = PackPw(pw, buf, size);
   if (r != 0) {
      *ppw = NULL;
   }
   return r;
}

static void
FreeGr(struct group *gr)
{
   free(gr->gr_name);
   free(gr->gr_passwd);
   if (gr->gr_mem != NULL) {
      for (char **m = gr->gr_mem; *m != NULL; m++) {
         free(*m);
      }
      free(gr->gr_mem);
   }
   memset(gr, 0, sizeof *gr);
}

struct group *
Posix_Getgrnam(const char *name)
{
   struct group *gr = WithName(name, (struct group *)NULL,
                               [](const char *n) { return getgrnam(n); });
   FreeGr(&gGr);
   if (gr == NULL) {
      return NULL;
   }
   gGr.gr_gid = gr->gr_gid;
   size_t count = 0;
   while (gr->gr_mem != NULL && gr->gr_mem[count] != NULL) {
      count++;
   }
   gGr.gr_mem = (char **)Util_SafeCalloc(count + 1, sizeof(char *));
   bool ok = Decode(gr->gr_name, &gGr.gr_name) && Decode(gr->gr_passwd, &gGr.gr_passwd);
   for (size_t i = 0; ok && i < count; i++) {
      ok = Decode(gr->gr_mem[i], &gGr.gr_mem[i]);
   }
   if (!ok) {
      FreeGr(&gGr);
      errno = ENOMEM;
      return NULL;
   }
   return &gGr;
}

int
Posix_Getgrnam_r(const char *name, struct group *gr, char *buf, size_t size,
                 struct group **pgr)
{
   int saved = errno;
   HostName n;
   if (!n.Set(name)) {
      *pgr = NULL;
      return EINVAL;
   }
   errno = saved;
   int r = getgrnam_r(n.get(), gr, buf, size, pgr);
   if (r != 0 || *pgr == NULL) {
      return r;
   }

   size_t count = 0;
   while (gr->gr_mem != NULL && gr->gr_mem[count] != NULL) {
      count++;
   }
   Packer pk(buf, size);
   bool ok = pk.Add(gr->gr_name) && pk.Add(gr->gr_passwd);
   for (size_t i = 0; ok && i < count; i++) {
      ok = pk.Add(gr->gr_mem[i]);
   }
   if (!ok) {
      *pgr = NULL;
      return ENOMEM;
   }
   /*
    * Strings first, then the member pointer array (aligned), so that neither overlaps
    * the other however long the converted names became.
    */
   size_t strBytes = pk.Needed();
   size_t listAt = (strBytes + sizeof(char *) - 1) & ~(sizeof(char *) - 1);
   if (listAt + (count + 1) * sizeof(char *) > size) {
      *pgr = NULL;
      return ERANGE;
   }
   std::vector<char *> s = pk.Write(0);
   char **mem = (char **)(void *)(buf + listAt);
   gr->gr_name = s[0];
   gr->gr_passwd = s[1];
   for (size_t i = 0; i < count; i++) {
      mem[i] = s[2 + i];
   }
   mem[count] = NULL;
   gr->gr_mem = mem;
   return 0;
}

int
Posix_Getgrouplist(const char *user, gid_t group, gid_t *groups, int *ngroups)
{
   int saved = errno;
   HostName n;
   if (!n.Set(user)) {
      /* Unknown to the host: the user is at least in the group given. */
      errno = saved;
      if (*ngroups >= 1) {
         groups[0] = group;
         *ngroups = 1;
         return 1;
      }
      *ngroups = 1;
      return -1;
   }
   errno = saved;
   return getgrouplist(n.get(), group, groups, ngroups);
}

static void
FreeMnt(struct mntent *m)
{
   free(m->mnt_fsname);
   free(m->mnt_dir);
   free(m->mnt_type);
   free(m->mnt_opts);
   memset(m, 0, sizeof *m);
}

struct mntent *
Posix_Getmntent(FILE *fp)
{
   struct mntent *m = getmntent(fp);
   FreeMnt(&gMnt);
   if (m == NULL) {
      return NULL;
   }
   gMnt.mnt_freq = m->mnt_freq;
   gMnt.mnt_passno = m->mnt_passno;
   if (!Decode(m->mnt_fsname, &gMnt.mnt_fsname) || !Decode(m->mnt_dir, &gMnt.mnt_dir) ||
       !Decode(m->mnt_type, &gMnt.mnt_type) || !Decode(m->mnt_opts, &gMnt.mnt_opts)) {
      FreeMnt(&gMnt);
      errno = ENOMEM;
      return NULL;
   }
   return &gMnt;
}

struct mntent *
Posix_Getmntent_r(FILE *fp, struct mntent *m, char *buf, int size)
{
   struct mntent *r = getmntent_r(fp, m, buf, size);
   if (r == NULL) {
      return NULL;
   }
   Packer pk(buf, (size_t)size);
   if (!pk.Add(m->mnt_fsname) || !pk.Add(m->mnt_dir) || !pk.Add(m->mnt_type) ||
       !pk.Add(m->mnt_opts)) {
      errno = ENOMEM;
      return NULL;
   }
   if (pk.Needed() > (size_t)size) {
      errno = ERANGE;
      return NULL;
   }
   std::vector<char *> s = pk.Write(0);
   m->mnt_fsname = s[0];
   m->mnt_dir = s[1];
   m->mnt_type = s[2];
   m->mnt_opts = s[3];
   return m;
}

/* ---------------------------------------------------------------------------------- */
/* Output                                                                             */

static int
PosixVfprintf(FILE *stream, const char *format, va_list ap)
{
   char *text = Str_Vasprintf(NULL, format, ap);
   if (text == NULL) {
      errno = ENOMEM;
      return -1;
   }
   char *host = PosixEncodeName(text);
   free(text);
   if (host == NULL) {
      errno = EINVAL;
      return -1;
   }
   /* Written verbatim: the text is already formatted, any '%' in it is data. */
   size_t len = strlen(host);
   size_t written = fwrite(host, 1, len, stream);
   free(host);
   return written == len ? (int)written : -1;
}

int
Posix_Printf(const char *format, ...)
{
   va_list ap;
   va_start(ap, format);
   int r = PosixVfprintf(stdout, format, ap);
   va_end(ap);
   return r;
}

int
Posix_Fprintf(FILE *stream, const char *format, ...)
{
   va_list ap;
   va_start(ap, format);
   int r = PosixVfprintf(stream, format, ap);
   va_end(ap);
   return r;
}

void
Posix_Perror(const char *message)
{
   int saved = errno;
   char *m = PosixEncodeName(message);
   errno = saved;
   perror(m);
   saved = errno;
   free(m);
   errno = saved;
}
