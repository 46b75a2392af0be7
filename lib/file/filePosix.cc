/*
 * Files and file systems on this host: absolute names, the temporary directory,
 * deleting and replacing, attributes and times, and file-system queries.
 */
#define ZV_SOURCE_FILE "lib/file/filePosix"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config.h"
#include "file.h"
#include "fileIO.h"
#include "fileInt.h"
#include "log.h"
#include "msg.h"
#include "posix.h"
#include "posixInt.h"
#include "safeAlloc.h"
#include "str.h"
#include "timeutil.h"
#include "util.h"
#include "utilInt.h"
#include "vm_assert.h"

// These three values are compared with the f_type that statfs reports, to tell one kind of file
// system from another.
#define FILE_NFS_SUPER_MAGIC 0x6969
#define FILE_SMB_SUPER_MAGIC 0x517B
#define FILE_CLUSTER_FS_MAGIC 0x2FABF15E

/* ---------------------------------------------------------------------------------- */
/* Names                                                                              */

char *
File_Cwd(const char *drive)
{
   // A drive letter has no meaning here: it is only warned about, and the result is the same as
   // for NULL.
   if (drive != NULL && drive[0] != '\0') {
      Warning("FILE: %s: Drive letter %s on Linux?\n", "File_Cwd", drive);
   }
   char buf[4096];
   if (getcwd(buf, sizeof buf) == NULL) {
      // errno is copied at once because the message and log calls below may change it. It is put
      // back before returning, so the caller sees the reason getcwd() gave.
      int e = errno;
      Msg_Append("@&!*@*@(msg.filePosix.getcwd)Unable to retrieve the current working "
                 "directory: %s. Please check if the directory has been deleted or "
                 "unmounted.\n", UtilErrText(e));
      Warning("FILE: %s: getcwd() failed: %s\n", "File_Cwd", UtilErrText(e));
      errno = e;
      return NULL;
   }
   // The caller owns the returned string and releases it with free(), as File_FullPath and
   // File_GetTmpDir do.
   return PosixDecodeName(buf);
}

// Builds an absolute name that the caller must free. A full name is not resolved through the file
// system, so its links and ".." parts stay; only a relative name goes through Posix_RealPath. NULL
// stands for the current directory, and NULL comes back only when that directory can't be found.
char *
File_FullPath(const char *pathName)
{
   std::string path;

   if (pathName == NULL || !File_IsFullPath(pathName)) {
      char *cwd = File_Cwd(NULL);
      if (cwd == NULL) {
         return NULL;
      }
      if (pathName == NULL || pathName[0] == '\0') {
         path = cwd;
      } else {
         path = std::string(cwd) + DIRSEPS + pathName;
         // Resolving fails for a name that does not exist yet. The joined name is then kept as it
         // is, so callers can also ask about files they are going to create.
         char *real = Posix_RealPath(path.c_str());
         if (real != NULL) {
            path = real;
            free(real);
         }
      }
      free(cwd);
   } else {
      path = pathName;
   }

   std::string out;
   // Runs of separators shrink to one: "/a//b///c" becomes "/a/b/c". This also repairs the join
   // above when the current directory is "/", where "/" + "/" + "x" gives "//x" and comes out as
   // "/x".
   for (char c : path) {
      if (c == DIRSEPC && !out.empty() && out.back() == DIRSEPC) {
         continue;
      }
      out += c;
   }
   return Util_SafeStrdup(out.c_str());
}

// Gives the directory part of a name as a string the caller frees. An empty directory part is
// turned into the root, so a loop that climbs with this method ends at "/" and not at an empty
// string.
char *
FileGetParent(const char *pathName)
{
   char *dir = NULL;
   File_GetPathName(pathName, &dir, NULL);
   if (dir[0] == '\0') {
      free(dir);
      return Util_SafeStrdup(DIRSEPS);
   }
   return dir;
}

/* The name expanded, when it is a directory this process may write and search. */
static char *
FileTryWritableDir(const char *dirName)
{
   // NULL is accepted so that File_GetTmpDir can pass on an unset variable or setting and simply
   // go to its next candidate.
   if (dirName == NULL) {
      return NULL;
   }
   char *expanded = Util_ExpandString(dirName);
   if (expanded != NULL && FileIsWritableDir(expanded)) {
      return expanded;
   }
   free(expanded);
   return NULL;
}

// Returns NULL when the expanded name is not a writable directory; otherwise the caller frees the
// result.
char *
File_ExpandWritableDir(const char *dirName)
{
   char *dir = FileTryWritableDir(dirName);
   if (dir != NULL) {
      size_t len = strlen(dir);
      // One trailing separator is cut, so "/tmp/" becomes "/tmp". The length test keeps "/" itself
      // from turning into an empty string.
      if (len > 1 && dir[len - 1] == DIRSEPC) {
         dir[len - 1] = '\0';
      }
   }
   return dir;
}

// Tries the candidates in a fixed order and keeps the first that is a writable directory: the
// configured one (only with useConf), TMPDIR, /tmp, "~", the current directory, and last the root.
// Each step runs only while dir is still NULL, so moving a step changes which one wins. The caller
// frees the result, which is NULL when every candidate fails.
char *
File_GetTmpDir(Bool useConf)
{
   char *dir = NULL;

   if (useConf) {
      char *pref = Config_GetString(NULL, "tmpDirectory");
      dir = FileTryWritableDir(pref);
      free(pref);
   }
   if (dir == NULL) {
      dir = FileTryWritableDir(Posix_Getenv("TMPDIR"));
   }
   if (dir == NULL) {
      dir = FileTryWritableDir("/tmp");
   }
   if (dir == NULL) {
      dir = FileTryWritableDir("~");
   }
   if (dir == NULL) {
      char *cwd = File_Cwd(NULL);
      dir = FileTryWritableDir(cwd);
      free(cwd);
   }
   if (dir == NULL) {
      dir = FileTryWritableDir(DIRSEPS);
   }
   if (dir == NULL) {
      Warning("%s: Couldn't get a temporary directory\n", "File_GetTmpDir");
   }
   return dir;
}

/* ---------------------------------------------------------------------------------- */
/* Deleting and replacing                                                             */

int
FileDeletion(const char *pathName, Bool handleLink)
{
   // The result is an errno value, with 0 for success, and not a Bool. A name that can't be
   // converted gives EINVAL without touching the disk.
   char *host = PosixEncodeName(pathName);
   if (host == NULL) {
      Log("FILE: %s: failed to convert \"%s\" to current encoding\n", "FileDeletion",
          pathName != NULL ? pathName : "(null)");
      return EINVAL;
   }
   /*
    * A symbolic link is deleted as itself. What it points to may be anywhere (outside a
    * tree being deleted, or a file of another user); it is never deleted through it.
    */
   int e = unlink(host) == 0 ? 0 : errno;
   // The error code was taken before this call, since free() may change errno.
   free(host);
   return e;
}

// Puts newFile in the place of oldFile, after giving it the permissions of oldFile. On failure
// errno holds the reason, and it is set to 0 on success. Both names must lie on one file system,
// because rename() does not move data between file systems.
Bool
File_Replace(const char *oldFile, const char *newFile)
{
   char *newHost = PosixEncodeName(newFile);
   if (newHost == NULL) {
      Msg_Append("@&!*@*@(msg.filePosix.replaceConversionFailed)Failed to convert file path "
                 "\"%s\" to current encoding\n", newFile != NULL ? newFile : "");
      errno = EINVAL;
      return FALSE;
   }
   char *oldHost = PosixEncodeName(oldFile);
   if (oldHost == NULL) {
      free(newHost);
      Msg_Append("@&!*@*@(msg.filePosix.replaceConversionFailed)Failed to convert file path "
                 "\"%s\" to current encoding\n", oldFile != NULL ? oldFile : "");
      errno = EINVAL;
      return FALSE;
   }

   // These are declared ahead of the first goto, because C++ does not allow a jump past an
   // initialized variable into its scope.
   Bool ok = FALSE;
   int e = 0;
   struct stat st;
   // The permissions are copied before the rename, so the file never appears under the old name
   // with the wrong mode. The mask drops the file type bits: a st_mode of 0100640 gives 0640. If
   // stat() fails, for example because oldFile does not exist yet, newFile keeps its own mode and
   // the rename still goes ahead.
   if (stat(oldHost, &st) == 0 && chmod(newHost, st.st_mode & 07777) != 0) {
      e = errno;
      Msg_Append("@&!*@*@(msg.filePosix.replaceChmodFailed)Failed to duplicate file "
                 "permissions from \"%s\" to \"%s\": %s\n", oldFile, newFile, UtilErrText(e));
      goto done;
   }
   // rename() swaps the name in one step: another process opening oldFile gets either the earlier
   // file or the new one, with no moment in between when the name is missing.
   if (rename(newHost, oldHost) != 0) {
      e = errno;
      Msg_Append("@&!*@*@(msg.filePosix.replaceRenameFailed)Failed to rename \"%s\" to "
                 "\"%s\": %s\n", newFile, oldFile, UtilErrText(e));
      goto done;
   }
   ok = TRUE;
done:
   free(newHost);
   free(oldHost);
   // Set after both calls to free(), so that they can't disturb the value the caller reads.
   errno = e;
   return ok;
}

/* ---------------------------------------------------------------------------------- */
/* Attributes and times                                                               */

static FileType
FileTypeOf(mode_t mode)
{
   if (S_ISREG(mode)) {
      return FILE_TYPE_REGULAR;
   }
   if (S_ISDIR(mode)) {
      return FILE_TYPE_DIRECTORY;
   }
   if (S_ISBLK(mode)) {
      return FILE_TYPE_BLOCKDEVICE;
   }
   if (S_ISCHR(mode)) {
      return FILE_TYPE_CHARDEVICE;
   }
   if (S_ISLNK(mode)) {
      return FILE_TYPE_SYMLINK;
   }
   // Sockets and pipes end up here, as they match none of the tests above.
   return FILE_TYPE_UNCERTAIN;
}

// Returns 0 or an errno value. On failure fileData is left untouched, so a caller must check the
// result before reading it. With a NULL fileData the call only tells whether the name can be
// examined.
int
FileAttributes(const char *pathName, FileData *fileData)
{
   struct stat st;
   if (Posix_Stat(pathName, &st) != 0) {
      return errno;
   }
   if (fileData != NULL) {
      fileData->fileAccessTime = st.st_atime;
      fileData->fileStatusChangeTime = st.st_ctime;
      fileData->fileModificationTime = st.st_mtime;
      fileData->fileSize = (uint64)st.st_size;
      fileData->fileType = FileTypeOf(st.st_mode);
      fileData->fileMode = st.st_mode;
      fileData->fileOwner = st.st_uid;
      fileData->fileGroup = st.st_gid;
   }
   return 0;
}

// Gives the modification time in seconds since 1970, or -1 on failure. File_GetModTimeString
// relies on that -1 to return NULL.
int64
File_GetModTime(const char *pathName)
{
   FileData fd;
   return FileAttributes(pathName, &fd) == 0 ? fd.fileModificationTime : -1;
}

char *
File_GetModTimeString(const char *pathName)
{
   int64 t = File_GetModTime(pathName);
   return t == -1 ? NULL : TimeUtil_FormatCTime(t);
}

// Returns 0 or an errno value, and writes *mode only on success. The value holds the file type
// bits as well, so a caller that wants permissions alone must mask with 07777.
int
File_GetFilePermissions(const char *pathName, int *mode)
{
   FileData fd;
   int e = FileAttributes(pathName, &fd);
   if (e == 0) {
      *mode = (int)fd.fileMode;
   }
   return e;
}

Bool
File_SetFilePermissions(const char *pathName, int mode)
{
   if (Posix_Chmod(pathName, (mode_t)mode) != 0) {
      Log("FILE: %s: failed to change permissions on file \"%s\": %s\n",
          "File_SetFilePermissions", pathName, UtilErrString());
      return FALSE;
   }
   return TRUE;
}

Bool
File_SetExecutableMode(const char *pathName)
{
   return Posix_Chmod(pathName, 0755) == 0;
}

// Reports times as counts of 100 nanoseconds since 1601, where the start of 1970 is
// 116444736000000000. All four outputs are set to -1 first, so they are defined on failure too.
// The creation time stays -1 even on success, as struct stat has no such field.
Bool
File_GetTimes(const char *pathName, int64 *createTime, int64 *accessTime, int64 *writeTime,
              int64 *attrChangeTime)
{
   *createTime = -1;
   *accessTime = -1;
   *writeTime = -1;
   *attrChangeTime = -1;

   struct stat st;
   // Lstat reads the times of a symbolic link itself, unlike FileAttributes, which reports on the
   // file it points to.
   if (Posix_Lstat(pathName, &st) != 0) {
      Log("FILE: %s: error stating file \"%s\": %s\n", "File_GetTimes", pathName,
          UtilErrString());
      return FALSE;
   }
   *accessTime = TimeUtil_TimespecToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
   *writeTime = TimeUtil_TimespecToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
   *attrChangeTime = TimeUtil_TimespecToFileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
   return TRUE;
}

// Takes the same 1601-based counts that File_GetTimes returns. An access or write time of zero or
// less means that the caller gives none, and the value read from the file is passed back in its
// place.
Bool
File_SetTimes(const char *pathName, int64 createTime, int64 accessTime, int64 writeTime)
{
   if (pathName == NULL) {
      return FALSE;
   }
   char *host = PosixEncodeName(pathName);
   if (host == NULL) {
      Log("FILE: %s: failed to convert \"%s\" to current encoding\n", "File_SetTimes",
          pathName);
      return FALSE;
   }

   Bool ok = FALSE;
   struct stat st;
   struct timeval times[2];
   // utimes() sets both times in one call, so the present ones must be read first to fill in
   // whichever the caller leaves out.
   if (lstat(host, &st) != 0) {
      if (errno != 0) {
         Log("FILE: %s: error stating file \"%s\": %s\n", "File_SetTimes", pathName,
             UtilErrString());
      }
      goto done;
   }
   times[0].tv_sec = st.st_atime;
   times[0].tv_usec = 0;
   times[1].tv_sec = st.st_mtime;
   times[1].tv_usec = 0;
   if (accessTime > 0) {
      int64 s, ns;
      TimeUtil_FileTimeToTimespec(&s, &ns, (uint64)accessTime);
      times[0].tv_sec = (time_t)s;
      // utimes() takes microseconds, so the last three digits are dropped: 123456700 ns becomes
      // 123456 us.
      times[0].tv_usec = (suseconds_t)(ns / 1000);
   }
   if (writeTime > 0) {
      int64 s, ns;
      TimeUtil_FileTimeToTimespec(&s, &ns, (uint64)writeTime);
      times[1].tv_sec = (time_t)s;
      times[1].tv_usec = (suseconds_t)(ns / 1000);
   }
   if (utimes(host, times) != 0 && errno != 0) {
      Log("FILE: %s: utimes error on file \"%s\": %s\n", "File_SetTimes", pathName,
          UtilErrString());
      goto done;
   }
   ok = TRUE;
done:
   free(host);
   return ok;
}

Bool
File_IsSameFile(const char *path1, const char *path2)
{
   // Equal strings are answered without looking at the disk, so the result is TRUE even when no
   // such file exists.
   if (strcmp(path1, path2) == 0) {
      return TRUE;
   }
   struct stat st1, st2;
   // Stat follows links, so a link and its target count as the same file. If either name can't be
   // examined the answer is FALSE.
   if (Posix_Stat(path1, &st1) != 0 || Posix_Stat(path2, &st2) != 0) {
      return FALSE;
   }
   if (st1.st_ino != st2.st_ino) {
      return FALSE;
   }
   struct statfs fs1, fs2;
   if (Posix_Statfs(path1, &fs1) != 0 || Posix_Statfs(path2, &fs2) != 0) {
      return FALSE;
   }
   if (fs1.f_type != FILE_NFS_SUPER_MAGIC && fs2.f_type != FILE_NFS_SUPER_MAGIC) {
      // Inode numbers are unique only within one file system, so equal numbers prove nothing until
      // the devices match too.
      return st1.st_dev == st2.st_dev;
   }
   /* NFS may show one file under two device numbers: compare everything else. */
   return st1.st_dev == st2.st_dev && st1.st_mode == st2.st_mode &&
          st1.st_nlink == st2.st_nlink && st1.st_uid == st2.st_uid &&
          st1.st_gid == st2.st_gid && st1.st_rdev == st2.st_rdev &&
          st1.st_size == st2.st_size && st1.st_blksize == st2.st_blksize &&
          st1.st_blocks == st2.st_blocks;
}

/* ---------------------------------------------------------------------------------- */
/* File systems                                                                       */

Bool
File_IsRemote(const char *pathName)
{
   struct statfs fs;
   if (Posix_Statfs(pathName, &fs) != 0) {
      Log("FILE: %s: statfs(%s) failed: %s\n", "File_IsRemote", pathName, UtilErrString());
      // A name that can't be examined counts as remote. Callers can't tell this case from a real
      // network file system except through the log.
      return TRUE;
   }
   return fs.f_type == FILE_NFS_SUPER_MAGIC || fs.f_type == FILE_SMB_SUPER_MAGIC;
}

// Answers small sizes at once, then asks an existing file, and as a last resort creates a
// temporary file beside it and asks that. An error on the way gives FALSE, so FALSE can also mean
// that the directory is not writable.
Bool
File_SupportsFileSize(const char *pathName, uint64 fileSize)
{
   // Sizes up to 0x7FFFFFFF, one byte below 2 GiB, pass here. The upper half has to be tested as
   // well: 0x100000000 has a lower half of 0 and would otherwise look small.
   if ((fileSize >> 32) == 0 && (uint32)fileSize < 0x80000000U) {
      return TRUE;
   }
   char *full = File_FullPath(pathName);
   if (full == NULL) {
      Log("FILE: %s: Error acquiring full path\n", "File_SupportsFileSize");
      return FALSE;
   }
   char *dir = FileGetParent(full);
   Bool answer = FALSE;
   struct statfs fs;

   if (Posix_Statfs(dir, &fs) == 0 && fs.f_type == FILE_CLUSTER_FS_MAGIC) {
      Log("FILE: %s: did not execute properly\n", "File_GreltSupportsFileSize");
      goto done;
   }
   // If the file exists but can't be opened for reading, control falls through to the temporary
   // file below.
   if (File_IsFile(full)) {
      FileIODescriptor fd;
      FileIO_ResetDescriptor(&fd);
      if (FileIO_Open(&fd, full, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) == FILEIO_SUCCESS) {
         answer = FileIO_SupportsFileSize(&fd, fileSize);
         FileIO_Close(&fd);
         goto done;
      }
   }
   {
      // The probe goes in the same directory as the file, because the limit belongs to the file
      // system that holds it.
      char *tag = Str_SafeAsprintf(NULL, "%s" DIRSEPS ".vmBigFileTest", dir);
      char *tmpName = NULL;
      int posix = File_MakeTemp(tag, &tmpName);
      free(tag);
      if (posix == -1) {
         goto done;
      }
      FileIODescriptor fd = FileIO_FromDescriptor(posix, O_RDWR);
      answer = FileIO_SupportsFileSize(&fd, fileSize);
      FileIO_Close(&fd);
      // The probe must be removed here, or each call would leave a file in the caller's directory.
      File_Unlink(tmpName);
      free(tmpName);
   }
done:
   free(dir);
   free(full);
   return answer;
}

Bool
File_SupportsLargeFiles(const char *pathName)
{
   // 0x100000000 is 4 GiB, the first size that does not fit in 32 bits.
   return File_SupportsFileSize(pathName, CONST64U(0x100000000));
}

/* statfs of the file system that holds (or would hold) a name. */
static bool
FileStatfsOfNearest(const char *pathName, struct statfs *fs)
{
   // An absolute name is needed for the climb below, as it is what guarantees that the loop
   // reaches "/" and stops.
   char *cur = File_FullPath(pathName);
   if (cur == NULL) {
      return false;
   }
   for (;;) {
      if (Posix_Statfs(cur, fs) == 0) {
         free(cur);
         return true;
      }
      // Only a missing name is worth retrying one level up. Other errors, such as a refused search
      // permission, end the climb, and so does a failure at the root. errno is tested before
      // free() can change it.
      if (errno != ENOENT || strcmp(cur, DIRSEPS) == 0) {
         free(cur);
         return false;
      }
      char *parent = FileGetParent(cur);
      free(cur);
      cur = parent;
   }
}

int64
File_GetCapacity(const char *pathName)
{
   struct statfs fs;
   if (!FileStatfsOfNearest(pathName, &fs)) {
      Warning("FILE: %s: Couldn't statfs\n", "File_GetCapacity");
      return -1;
   }
   // Both factors are widened before multiplying, so the product is formed in 64 bits: 2000000
   // blocks of 4096 bytes give 8192000000, which 32 bits could not hold.
   return (int64)((uint64)fs.f_blocks * (uint64)fs.f_bsize);
}

int64
File_GetFreeSpace(const char *pathName)
{
   struct statfs fs;
   if (!FileStatfsOfNearest(pathName, &fs)) {
      Warning("%s: Couldn't statfs\n", "File_GetFreeSpace");
      return -1;
   }
   // f_bavail counts the blocks open to ordinary users. It can be lower than f_bfree, which
   // includes blocks reserved for root.
   return (int64)((uint64)fs.f_bavail * (uint64)fs.f_bsize);
}

#define FILE_MAX_BIND_MOUNTS 10

/* The mount entry whose directory is exactly 'dir'; false when none. */
static bool
FileFindMount(const std::string &dir, std::string *source, std::string *opts)
{
   // The table is read afresh on each call, so mounts made between two calls are seen.
   FILE *f = Posix_Setmntent("/etc/mtab", "r");
   if (f == NULL) {
      return false;
   }
   bool found = false;
   struct mntent ent;
   char buf[3 * 4096];
   /* The last entry for a directory is the one on top. */
   while (getmntent_r(f, &ent, buf, sizeof buf) != NULL) {
      // The strings in ent point into buf, which the next read overwrites; that is why they are
      // copied out. An entry with no source name is passed over.
      if (dir == ent.mnt_dir && ent.mnt_fsname != NULL && ent.mnt_fsname[0] != '\0') {
         *source = ent.mnt_fsname;
         *opts = ent.mnt_opts != NULL ? ent.mnt_opts : "";
         found = true;
      }
   }
   endmntent(f);
   return found;
}

// Works on the text alone: "/a/b" gives "/a", while "/a" and "/" both give "/".
static std::string
FileParentOf(const std::string &p)
{
   size_t slash = p.rfind(DIRSEPC);
   if (slash == std::string::npos || slash == 0) {
      return DIRSEPS;
   }
   return p.substr(0, slash);
}

// Finds the source of the mount that holds a name. It goes up to the nearest existing directory,
// resolves links, then climbs until a directory is listed as a mount point. A bind mount sends the
// search on to its source. The caller frees the result; NULL means that nothing was found.
char *
File_GetBlockDevice(const char *pathName)
{
   std::string copy(pathName);
   while (!copy.empty() && !File_Exists(copy.c_str())) {
      size_t slash = copy.rfind(DIRSEPC);
      copy = slash == std::string::npos ? std::string() : copy.substr(0, slash);
   }
   // Nothing of the name exists, so the search starts from the root for "/x/y" and from the
   // current directory for "x/y".
   if (copy.empty()) {
      copy = pathName[0] == DIRSEPC ? DIRSEPS : ".";
   }
   char *real = Posix_RealPath(copy.c_str());
   if (real == NULL) {
      return NULL;
   }
   std::string path(real);
   free(real);

   int binds = 0;
   // cur is cut back level by level while path keeps the full name, so cur stays a leading part of
   // path. The substr() further down depends on this.
   std::string cur = path;
   for (;;) {
      std::string source, opts;
      if (!FileFindMount(cur, &source, &opts)) {
         if (cur == DIRSEPS) {
            return NULL;
         }
         cur = FileParentOf(cur);
         continue;
      }
      if (opts.find("bind") == std::string::npos) {
         return Util_SafeStrdup(source.c_str());
      }
      // Bind mounts may refer to one another, so the count makes sure the loop ends. Ten are
      // followed and the eleventh gives up.
      if (++binds > FILE_MAX_BIND_MOUNTS) {
         Warning("FILE: %s: The --[r]bind mount count exceeds %u. Giving up.\n",
                 "FilePosixGetBlockDevice", FILE_MAX_BIND_MOUNTS);
         return NULL;
      }
      /* Continue with the same place seen through the bind mount's source. */
      std::string below = cur == DIRSEPS ? path : path.substr(cur.size());
      // With path "/mnt/data/sub", cur "/mnt/data" and source "/data", below is "/sub" and the new
      // path "/data/sub". A source of "/" is replaced by an empty string, since it would otherwise
      // give "//sub".
      std::string src = source.size() <= 1 ? std::string() : source;
      path = src + below;
      // This happens when the source is "/" and nothing lies below the mount point; the path is
      // then the root.
      if (path.empty()) {
         path = source;
      }
      if (path.size() >= 4096) {
         return NULL;
      }
      cur = path;
   }
}

static bool
FileIsGroupsMember(gid_t gid)
{
   std::vector<gid_t> groups;
   int n = 0;

   for (;;) {
      int count = getgroups(0, NULL);
      if (count < 0) {
         Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
         return false;
      }
      try {
         // One extra slot keeps the size above zero. With a size of 0 getgroups() would only
         // return the count and store nothing, and the loop below would read past the data. It
         // also leaves room for one group added in the meantime.
         groups.resize((size_t)count + 1);
      } catch (const std::bad_alloc &) {
         Warning("FILE: %s: Couldn't realloc\n", "FileIsGroupsMember");
         return false;
      }
      n = getgroups((int)groups.size(), groups.data());
      if (n >= 0) {
         break;
      }
      if (errno != EINVAL) {
         Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
         return false;
      }
      /* The list grew between the two calls: ask again. */
   }
   for (int i = 0; i < n; i++) {
      if (groups[i] == gid) {
         return true;
      }
   }
   return false;
}

// Judges by the mode bits and the effective user, without creating anything. errno is set to
// EFAULT for NULL.
Bool
FileIsWritableDir(const char *dirName)
{
   if (dirName == NULL) {
      errno = EFAULT;
      return FALSE;
   }
   FileData fd;
   if (FileAttributes(dirName, &fd) != 0 || fd.fileType != FILE_TYPE_DIRECTORY) {
      return FALSE;
   }
   uid_t euid = geteuid();
   // Root is not held back by the mode bits, so they are not consulted.
   if (euid == 0) {
      return TRUE;
   }
   mode_t need;
   // Just one class applies, as in the kernel's own mode check: an owner without write permission
   // is refused even if the group or others have it.
   if (fd.fileOwner == euid) {
      need = S_IWUSR | S_IXUSR;
   } else if (FileIsGroupsMember(fd.fileGroup)) {
      need = S_IWGRP | S_IXGRP;
   } else {
      need = S_IWOTH | S_IXOTH;
   }
   // Both bits are required, because creating a file needs search as well as write permission. For
   // mode 0755 and a user who is neither owner nor in the group, need is 0003 and the masked value
   // 0001, so the answer is FALSE.
   return (fd.fileMode & need) == need;
}
