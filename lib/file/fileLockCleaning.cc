/*
 * Two companions of the lock directories: cleaning a file's lock from outside the
 * locking protocol (by force, or only what is stale), and the older one-file-per-name
 * device locks ("LCK..<name>") in the system's lock directory.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "fileLock.h"
#include "posix.h"
#include "fileLockInt.h"
#include "log.h"
#include "vm_assert.h"

namespace {

// Guards gLegacyDir, which FileLockSetLegacyLockDir may replace while other threads are building
// lock paths.
std::mutex gLegacyDirLock;
std::string gLegacyDir = "/var/lock";


// Returns a copy made under the mutex, so callers can go on using the directory name after the
// guard is gone.
std::string
LegacyDir()
{
   std::lock_guard<std::mutex> guard(gLegacyDirLock);
   return gLegacyDir;
}


bool
EndsWith(const std::string &s, const char *suffix)
{
   size_t n = strlen(suffix);
   // The length test comes first because s.size() - n would wrap around for a string shorter than
   // the suffix.
   return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}


// The folder containing a path: "/x/y" gives "/x", "/y" gives "/", and a bare "y" gives ".", so
// the result can always be listed as a directory.
std::string
FolderOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}


// Returns 0 or an errno value. A name that is already gone counts as success, because other
// processes may be cleaning the same lock.
int
UnlinkOrRmdir(const std::string &path)
{
   struct stat st;
   int rc;
   // lstat does not follow symbolic links, so a link that points to a directory is itself unlinked
   // and its target left alone.
   if (Posix_Lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      rc = Posix_Rmdir(path.c_str());
   } else {
      rc = Posix_Unlink(path.c_str());
   }
   return rc != 0 && errno != ENOENT ? errno : 0;
}


/* Deletes, in every lock directory of folder, the members written by one of hosts. */
void
RemoveMembersOfHosts(const std::string &folder, const std::vector<std::string> &hosts)
{
   std::vector<std::string> entries;
   if (!FileLockListDirectory(folder, entries)) {
      return;   // an unreadable folder is skipped
   }
   for (const std::string &entry : entries) {
      std::string lockDir = folder + "/" + entry;
      struct stat st;
      // Only real directories with the lock suffix are entered; plain files with that suffix and
      // symbolic links are passed over.
      if (!EndsWith(entry, FILELOCK_SUFFIX) || Posix_Lstat(lockDir.c_str(), &st) != 0 ||
          !S_ISDIR(st.st_mode)) {
         continue;
      }
      std::vector<std::string> names;
      if (!FileLockListDirectory(lockDir, names)) {
         continue;
      }
      char buffer[FILELOCK_DATA_SIZE + 1];
      for (const std::string &name : names) {
         LockValues member;
         // Anything that is not a valid member name, or whose contents cannot be read, is left
         // where it is.
         if (name[0] != 'M' || !FileLockValidName(name.c_str()) ||
             FileLockMemberValues(lockDir, name.c_str(), buffer, &member) != 0) {
            continue;
         }
         for (const std::string &host : hosts) {
            if (host == member.machineID) {
               (void)Posix_Unlink((lockDir + "/" + name).c_str());
               break;
            }
         }
      }
      (void)Posix_Rmdir(lockDir.c_str());
   }
}


// Shared by both public cleaners. Returns 0 or an errno value, and a lock that does not exist
// counts as already clean. What is found under the lock name decides the method: a directory of
// members, an old-style plain file, or anything else, which is refused with EINVAL.
int
FileLockCleanDirectory(const char *path, bool forced)
{
   if (path == nullptr) {
      return EINVAL;
   }
   std::string file = path;
   std::string lockDir = file + FILELOCK_SUFFIX;
   struct stat st;
   if (Posix_Lstat(lockDir.c_str(), &st) != 0) {
      return errno == ENOENT ? 0 : errno;
   }

   if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> names;
      if (!FileLockListDirectory(lockDir, names)) {
         // The directory may have been removed between the lstat and the listing, which is again
         // the result the caller wanted.
         return errno == ENOENT ? 0 : errno;
      }
      if (forced) {
         // Forced removal carries on past failures to delete as much as it can, and reports the
         // first error it met.
         int result = 0;
         for (const std::string &name : names) {
            int err = UnlinkOrRmdir(lockDir + "/" + name);
            if (err != 0 && result == 0) {
               result = err;
            }
         }
         if (Posix_Rmdir(lockDir.c_str()) != 0 && errno != ENOENT && result == 0) {
            result = errno;
         }
         return result;
      }

      const char *hostID = FileLockGetMachineID();
      // Other hosts are only collected here and dealt with after the loop, so a live local holder
      // found at any point returns EBUSY before a member of another host has been touched.
      std::vector<std::string> otherHosts;
      char buffer[FILELOCK_DATA_SIZE + 1];
      for (const std::string &name : names) {
         if (name[0] != 'M' || !FileLockValidName(name.c_str())) {
            continue;
         }
         LockValues member;
         int err = FileLockMemberValues(lockDir, name.c_str(), buffer, &member);
         // The member was released after the listing was made, so there is nothing left to judge.
         if (err == ENOENT) {
            continue;
         }
         if (err != 0) {
            return err;
         }
         // Only a process of this host can be checked for being alive. A live owner stops the
         // cleaning, though members of dead processes removed earlier in the loop stay removed; a
         // dead owner's member is deleted.
         if (FileLockMachineIDMatch(hostID, member.machineID)) {
            if (FileLockValidOwner(member.executionID, member.payload)) {
               return EBUSY;
            }
            if (Posix_Unlink((lockDir + "/" + name).c_str()) != 0 && errno != ENOENT) {
               return errno;
            }
         } else {
            // Stored as a string of its own, independent of buffer, which the next member's data
            // overwrites.
            otherHosts.push_back(member.machineID);
         }
      }
      if (!otherHosts.empty()) {
         // Goes beyond this one lock: the members of the collected hosts are removed from every
         // lock directory in the file's folder.
         RemoveMembersOfHosts(FolderOf(file), otherHosts);
      }
      return 0;
   }

   if (S_ISREG(st.st_mode)) {
      if (forced) {
         return Posix_Unlink(lockDir.c_str()) != 0 && errno != ENOENT ? errno : 0;
      }
      /* An old-style lock file: its whole generation in this folder goes. */
      std::string folder = FolderOf(file);
      std::vector<std::string> entries;
      if (!FileLockListDirectory(folder, entries)) {
         // Without a listing there is nothing to go through, and this is not reported as an error.
         return 0;
      }
      for (const std::string &entry : entries) {
         std::string p = folder + "/" + entry;
         // The type test keeps lock directories, which carry the same suffix, out of this sweep.
         if (EndsWith(entry, FILELOCK_SUFFIX) && Posix_Lstat(p.c_str(), &st) == 0 &&
             S_ISREG(st.st_mode)) {
            (void)Posix_Unlink(p.c_str());
         }
      }
      return 0;
   }
   return EINVAL;
}


/* File systems known to be local and to support hard links. */
bool
LinkingFileSystem(long type)
{
   static const unsigned long types[] = {
      0xEF53, 0xEF51, 0x137D, 0x482B, 0x6969, 0xADFF, 0x11954, 0x1021994,
      0x12FF7B4, 0x12FF7B5, 0x12FF7B6, 0x12FF7B7, 0x3153464A, 0x52654973, 0x58465342,
   };
   for (unsigned long t : types) {
      // The cast to 32 bits drops any sign extension a signed f_type may bring, so the comparison
      // sees just the identifying value.
      if ((unsigned long)(uint32)type == t) {
         return true;
      }
   }
   return false;
}


// Types that take the direct method without the unknown-filesystem warning in
// FileLock_CreateLckFile.
bool
QuietDirectFileSystem(long type)
{
   uint32 t = (uint32)type;
   return t == 0x4D44 || t == 0x517B || t == 0x2FABF15E;
}


bool
PlainFileName(const char *name)
{
   // The name is appended to a directory path, so a slash in it would let the result point outside
   // that directory. Null and empty names are refused as well.
   return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr &&
          strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}


// EXISTS is kept apart from FAILED because it makes the caller examine the present holder, while
// FAILED ends the attempt.
enum CreateResult { CREATED, EXISTS, FAILED };


/* The hard-link method: safe where O_EXCL is not atomic. */
CreateResult
CreateByLink(const std::string &tmpPath, const std::string &lockPath,
             const std::string &line)
{
   /*
    * The lock directory is writable by everyone: never write through a name someone
    * else may have planted. A leftover of our own is removed first, and the new file
    * must be a fresh one.
    */
   (void)FileLockAsRoot([&] { return Posix_Unlink(tmpPath.c_str()); });
   // O_EXCL makes the open fail if the name exists again after the unlink, and O_NOFOLLOW refuses
   // a symbolic link. Mode 0444 does not hinder the write below, as permissions are checked at
   // open time only.
   int fd = FileLockAsRoot([&] {
      return Posix_Open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0444);
   });
   if (fd < 0) {
      Log("FILE: Failed to create new lock file %s (%s).\n", tmpPath.c_str(),
          strerror(errno));
      return FAILED;
   }
   ssize_t n = write(fd, line.data(), line.size());
   int werr = errno;
   close(fd);
   // A short write counts as a failure too, shown as EIO because write sets no errno then. The
   // temporary file is removed before it can be linked as a lock.
   if (n != (ssize_t)line.size()) {
      Warning("FILE: Failed to write to new lock file %s (%s).\n", tmpPath.c_str(),
              strerror(n < 0 ? werr : EIO));
      (void)FileLockAsRoot([&] { return Posix_Unlink(tmpPath.c_str()); });
      return FAILED;
   }

   // link() either creates the name or fails with EEXIST, so exactly one contender wins. The line
   // is already written, so nobody sees this lock file empty.
   int rc = FileLockAsRoot([&] { return Posix_Link(tmpPath.c_str(), lockPath.c_str()); });
   int lerr = errno;
   // The temporary name goes whether or not the link succeeded. On success the contents live on
   // under lockPath, and a failure here only earns a warning.
   if (FileLockAsRoot([&] { return Posix_Unlink(tmpPath.c_str()); }) != 0) {
      Warning("FILE: Failed to remove temporary lock file %s (%s).\n", tmpPath.c_str(),
              strerror(errno));
   }
   if (rc == 0) {
      return CREATED;
   }
   if (lerr == EEXIST) {
      return EXISTS;
   }
   Log("FILE: Failed to create new lock file %s (%s).\n", lockPath.c_str(),
       strerror(lerr));
   return FAILED;
}


// Creates the lock file under its final name, with O_EXCL deciding between contenders. The line is
// written after the name appears, so for a moment another process can find the file empty.
CreateResult
CreateDirect(const std::string &lockPath, const std::string &line)
{
   int fd = FileLockAsRoot([&] {
      return Posix_Open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
   });
   if (fd < 0) {
      if (errno == EEXIST) {
         return EXISTS;
      }
      Log("FILE: Failed to create new lock file %s (%s).\n", lockPath.c_str(),
          strerror(errno));
      return FAILED;
   }
   ssize_t n = write(fd, line.data(), line.size());
   int werr = errno;
   close(fd);
   if (n != (ssize_t)line.size()) {
      Warning("FILE: Failed to write to new lock file %s (%s).\n", lockPath.c_str(),
              strerror(n < 0 ? werr : EIO));
      return FAILED;
   }
   return CREATED;
}

} // namespace


// Changes the directory for later calls; a null pointer brings back the default.
void
FileLockSetLegacyLockDir(const char *dir)
{
   std::lock_guard<std::mutex> guard(gLegacyDirLock);
   gLegacyDir = dir != nullptr ? dir : "/var/lock";
}


extern "C" {

int
FileLock_DeleteLockDirectory(const char *path)
{
   return FileLockCleanDirectory(path, true);
}


int
FileLock_CleanStaleLocks(const char *path)
{
   return FileLockCleanDirectory(path, false);
}


// Tries to create the lock file, and when it already exists reads who owns it. A held lock ends
// the call with 0; a stale one is removed and the creation tried again, so removing it does not by
// itself grant the lock.
int
FileLock_CreateLckFile(const char *name)
{
   /* The name becomes part of a path in a shared directory: only a plain file name. */
   if (!PlainFileName(name)) {
      Log("FILE: Failed to create new lock file %s (%s).\n", name != nullptr ? name : "",
          strerror(EINVAL));
      return -1;
   }
   std::string dir = LegacyDir();
   std::string lockPath = dir + "/LCK.." + name;
   char tmpName[32];
   // Putting the process id into the temporary name keeps contending processes apart: for process
   // 42 and the name "tty1" it becomes "LTMP..tty1.t00042".
   snprintf(tmpName, sizeof tmpName, ".t%05d", (int)FileLockGetProcessId());
   std::string tmpPath = dir + "/LTMP.." + name + tmpName;
   // The format the check further down reads back: process id, a space, the machine id and a
   // newline.
   std::string line = std::to_string((int)FileLockGetProcessId()) + " " +
                      FileLockGetMachineID() + "\n";

   for (;;) {
      struct statfs fs;
      // Queried again on each round, since the lock file may have come or gone since the last one.
      int rc = Posix_Statfs(lockPath.c_str(), &fs);
      if (rc != 0 && errno == ENOENT) {
         /* No lock file yet: its directory decides the method. */
         rc = Posix_Statfs(dir.c_str(), &fs);
      }
      CreateResult r;
      if (rc != 0) {
         Log("FILE: Bad statfs using %s (%s).\n", lockPath.c_str(), strerror(errno));
         // With the file system type unknown, the direct method is used because it does not depend
         // on hard links.
         r = CreateDirect(lockPath, line);
      } else if (LinkingFileSystem((long)fs.f_type)) {
         r = CreateByLink(tmpPath, lockPath, line);
      } else {
         if (!QuietDirectFileSystem((long)fs.f_type)) {
            Warning("FILE: Unknown filesystem 0x%x. Using non-linking locking.\n",
                    (unsigned)fs.f_type);
         }
         r = CreateDirect(lockPath, line);
      }
      if (r == CREATED) {
         return 1;
      }
      if (r == FAILED) {
         return -1;
      }

      /* The lock file exists: held, or stale? */
      FILE *f = FileLockAsRoot([&] { return Posix_Fopen(lockPath.c_str(), "re"); });
      if (f == nullptr) {
         if (errno == ENOENT) {
            // The holder released the lock between the failed creation and this open, so the next
            // round may succeed.
            continue;   // it went away meanwhile
         }
         Warning("FILE: Failed to open existing lock file %s (%s).\n", lockPath.c_str(),
                 strerror(errno));
         return -1;
      }
      char text[1000];
      // fgets does not set errno at the end of a file. Clearing it first keeps an empty file from
      // being logged with the error of some earlier call.
      errno = 0;
      bool haveLine = fgets(text, sizeof text, f) != nullptr;
      int rerr = errno;
      fclose(f);

      bool stale;
      if (!haveLine) {
         Log("FILE: Failed to read line from lock file %s (%s).\n", lockPath.c_str(),
             strerror(rerr));
         stale = true;
      } else {
         int pid;
         char host[1000];
         // Both fields must be present, otherwise the file is taken as stale. The width of 999
         // leaves room for the terminating null in host.
         if (sscanf(text, "%d %999s", &pid, host) != 2) {
            Log("FILE: Badly formatted lock file %s.\n", lockPath.c_str());
            stale = true;
         } else if (strcmp(host, FileLockGetMachineID()) != 0 || IsValidProcess(pid)) {
            // Held: either the owner is a live process here, or the file names another machine,
            // whose processes cannot be checked from this one.
            return 0;
         } else {
            stale = true;
         }
      }
      if (stale) {
         Log("FILE: Found a previous instance of lock file '%s'. "
             "It will be removed automatically.\n", lockPath.c_str());
         // ENOENT is accepted because another process may have removed the same stale file first;
         // either way the loop goes back to creating it.
         if (FileLockAsRoot([&] { return Posix_Unlink(lockPath.c_str()); }) != 0 &&
             errno != ENOENT) {
            Warning("FILE: Failed to remove stale lock file %s (%s).\n", lockPath.c_str(),
                    strerror(errno));
            return -1;
         }
      }
   }
}


// Removes the lock file by name without reading which process it records, so it is for the caller
// to know that the lock is its own. A file that is already missing gives FALSE.
Bool
FileLock_RemoveLckFile(const char *name)
{
   if (!PlainFileName(name)) {
      Log("FILE: Cannot remove lock file %s (%s).\n", name != nullptr ? name : "",
          strerror(EINVAL));
      return FALSE;
   }
   std::string lockPath = LegacyDir() + "/LCK.." + name;
   if (FileLockAsRoot([&] { return Posix_Unlink(lockPath.c_str()); }) != 0) {
      Log("FILE: Cannot remove lock file %s (%s).\n", lockPath.c_str(), strerror(errno));
      return FALSE;
   }
   return TRUE;
}

} // extern "C"
