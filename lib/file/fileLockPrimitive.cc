/*
 * The lock protocol: lock directories of 512-byte member files, numbers taken as in
 * Lamport's bakery, shared and exclusive locks, waiting with a time-out, and removal of
 * what dead processes of this host left behind.
 *
 * Mutual exclusion rests on the file system alone: mkdir of an entry directory fails
 * for a number already being chosen, a member appears under its "M" name only by an
 * atomic rename of a complete record, and it goes away only by delete.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fileLock.h"
#include "posix.h"
#include "fileLockInt.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

/* The token of a shared lock granted where nothing can be written; never a path. */
char gImplicitReadToken[] = "implicit read lock";

// ScanDirectory adds 200 ms to an entry's age per pass while the age is at most 8000, so a chooser
// is given up on the 42nd pass that sees it, after 41 pauses or about 8.2 seconds.
const uint32 kChooserPollMs = 200;
const uint32 kChooserMaxAgeMs = 8000;

/* The member-number generator: one per process, published once. */
std::atomic<std::atomic<uint64> *> gLockRandom{nullptr};


/*
 * A process's start time never changes, and reading it from /proc is among the
 * dearest steps of an uncontended lock: remember it per process id (a fork changes
 * the id, so a child reads its own).
 */
uint64
FileLockOwnStartTime(pid_t pid)
{
   // The mutex guards only the two cached values, not the read of /proc. Two threads may both miss
   // and read it, but they store the same time, so the order does not matter.
   static std::mutex lock;
   static pid_t cachedPid = 0;
   static uint64 cachedTime = 0;
   {
      std::lock_guard<std::mutex> guard(lock);
      if (cachedPid == pid && pid != 0) {
         return cachedTime;
      }
   }
   uint64 t = FileLockProcessStartTime(pid);
   // Zero means the time could not be read. It is not cached, so the next call tries again.
   if (t != 0) {
      std::lock_guard<std::mutex> guard(lock);
      cachedPid = pid;
      cachedTime = t;
   }
   return t;
}


void
SleepMs(uint32 ms)
{
   /* Slices of at most 900 ms, so that no single sleep is long. */
   while (ms > 0) {
      uint32 slice = MIN(ms, 900u);
      struct timespec ts = {(time_t)(slice / 1000), (long)(slice % 1000) * 1000000L};
      // nanosleep writes the time still left back into ts, so a signal resumes the slice instead
      // of restarting it. A 2000 ms sleep runs as 900, 900 and 200.
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      ms -= slice;
   }
}


/* A 32-bit pseudo-random value (splitmix64 over an atomic counter). */
uint32
FileLockRandom(const char *machineID, const char *executionID)
{
   std::atomic<uint64> *state = gLockRandom.load(std::memory_order_acquire);
   if (state == nullptr) {
      int32 seed = 0;
      for (const char *p = machineID; *p != '\0'; p++) {
         seed += (int8)*p;
      }
      for (const char *p = executionID; *p != '\0'; p++) {
         seed += (int8)*p;
      }
      // Threads that race here each build a generator, but only one pointer is published; the
      // loser deletes its own and uses the winner's. The seed need not be unique, because two
      // processes that draw the same number are told apart by mkdir in CreateEntryDirectory.
      auto *mine = new std::atomic<uint64>((uint64)(uint32)seed);
      std::atomic<uint64> *expected = nullptr;
      if (gLockRandom.compare_exchange_strong(expected, mine)) {
         state = mine;
      } else {
         delete mine;
         state = expected;
      }
   }
   // fetch_add returns the old state, so the constant is added again to get the new one. The
   // atomic step gives concurrent callers different states without a lock.
   uint64 z = state->fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
   z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
   z ^= z >> 31;
   return (uint32)(z >> 32);
}


/* Creates a directory with the mode given, untouched by the umask. */
int
MakeDirectory(const std::string &path)
{
   /*
    * The umask is process-wide: changing it would let other threads create files with
    * no mask at all. Create the directory, then give it its mode.
    */
   if (Posix_Mkdir(path.c_str(), 0777) != 0) {
      return errno;
   }
   // The directory exists by now, so a failed chmod is only logged and the call still reports
   // success.
   if (Posix_Chmod(path.c_str(), 0777) != 0) {
      Log("FILE: %s chmod of '%s' failed: %s\n", "MakeDirectory", path.c_str(),
          strerror(errno));
   }
   return 0;
}


// This can race with a locker that has just found the directory in place. That locker's mkdir then
// fails with ENOENT, and CreateEntryDirectory goes round again and recreates it.
void
TryRemoveLockDirectory(const std::string &lockDir)
{
   /* Fails while members remain; the last holder to leave removes it. */
   (void)Posix_Rmdir(lockDir.c_str());
}


// The paths that belong to one drawn number. For 42 they are D00042.lck, the directory that claims
// the number, E00042.lck, the record being written, and M00042.lck, the published member.
// LockValues::memberName points into memberName here, so this struct must outlive the scans.
struct EntryNames {
   std::string entryDirectory;
   std::string entryFile;
   std::string memberFile;
   std::string memberName;
};


// Claims a free number in lockDir, creating lockDir if needed. On 0 the entry directory exists,
// names is filled in, and the caller must remove that directory again; while it stands, waiting
// lockers hold back. On failure an errno value is returned and no entry directory is left for the
// caller to remove.
int
CreateEntryDirectory(const char *machineID, const char *executionID,
                     const std::string &lockDir, EntryNames *names)
{
   /*
    * A lock directory this call has just made is known to be one: the entry directory is
    * made in it without a second look (should it be replaced meanwhile, that mkdir fails
    * and the look is taken again).
    */
   bool made = false;
   for (;;) {
      struct stat st;
      if (made) {
         made = false;
      } else if (Posix_Stat(lockDir.c_str(), &st) != 0) {
         int err = errno;
         if (err != ENOENT) {
            Warning("FILE: %s stat failure on '%s': %s\n", "CreateEntryDirectory",
                    lockDir.c_str(), strerror(err));
            return err;
         }
         err = MakeDirectory(lockDir);
         if (err != 0 && err != EEXIST) {
            Warning("FILE: %s creation failure on '%s': %s\n", "CreateEntryDirectory",
                    lockDir.c_str(), strerror(err));
            return err;
         }
         // With EEXIST someone else made the path, and it may not be a directory, so only a
         // directory made by this call skips the stat on the next round.
         made = err == 0;
         continue;
      } else if (S_ISREG(st.st_mode)) {
         Log("FILE: %s: '%s' exists; an old style lock file?\n", "CreateEntryDirectory",
             lockDir.c_str());
         // FileLockIntrinsic turns EAGAIN into a null token with *err set to 0, so the caller sees
         // a lock that is taken, not an error.
         return EAGAIN;
      } else if (!S_ISDIR(st.st_mode)) {
         if (Posix_Unlink(lockDir.c_str()) != 0) {
            Warning("FILE: %s: '%s' exists and is not a directory.\n",
                    "CreateEntryDirectory", lockDir.c_str());
            return ENOTDIR;
         }
         continue;
      }

      // The mask keeps the number within 0 to 65535, so "%05u" yields exactly the five digits that
      // FileLockValidName demands.
      unsigned n = (FileLockRandom(machineID, executionID) >> 8) & 0xFFFF;
      char name[16];
      snprintf(name, sizeof name, "D%05u.lck", n);
      names->entryDirectory = lockDir + "/" + name;
      name[0] = 'E';
      names->entryFile = lockDir + "/" + name;
      name[0] = 'M';
      names->memberFile = lockDir + "/" + name;
      names->memberName = name;

      int err = MakeDirectory(names->entryDirectory);
      if (err == 0) {
         // The later rename would silently replace a member of the same name, so the number must
         // be unused. The check has to follow the mkdir: done earlier, another chooser could
         // publish that member between the check and the claim.
         if (Posix_Stat(names->memberFile.c_str(), &st) != 0 && errno == ENOENT) {
            return 0;
         }
         /* A member with this number already exists: choose again. */
         (void)Posix_Rmdir(names->entryDirectory.c_str());
         continue;
      }
      // All three cases go back to the top, where the stat finds out what lockDir is now and a new
      // number is drawn.
      if (err == EEXIST || err == ENOENT || err == ENOTDIR) {
         /* The number is being chosen, or the lock directory just went away or changed. */
         continue;
      }
      Warning("FILE: %s creation failure on '%s': %s\n", "CreateEntryDirectory",
              names->entryDirectory.c_str(), strerror(err));
      return err;
   }
}


// Writes the record to the open entry file and publishes it by renaming it to the member name. It
// closes fd on every path, so the caller must not. On failure the entry file may remain, and the
// caller deletes it.
int
CreateMemberFile(int fd, const LockValues *values, const std::string &entryFile,
                 const std::string &memberFile)
{
   char buffer[FILELOCK_DATA_SIZE];
   memset(buffer, 0, sizeof buffer);
   // A record reads like "<machineID> 4321 8 X pc=98765 lc=1234567", and the zeroed rest of the
   // buffer ends it for the parser. The "[" stands in for a missing payload, since the parser
   // takes the fifth field as payload and looks for "lc=" only after it.
   snprintf(buffer, sizeof buffer, "%s %s %u %s %s lc=%s", values->machineID,
            values->executionID, values->lamportNumber, values->lockType,
            values->payload != nullptr ? values->payload : "[",
            values->locationChecksum);

   int err = 0;
   ssize_t written;
   do {
      written = write(fd, buffer, sizeof buffer);
   } while (written < 0 && errno == EINTR);
   if (written < 0) {
      err = errno;
      Warning("FILE: %s write of '%s' failed: %s\n", "CreateMemberFile", entryFile.c_str(),
              strerror(err));
   }
   // Some file systems report a failed write only at close, so this result counts too. An earlier
   // write error takes precedence.
   if (close(fd) != 0) {
      int cerr = errno;
      Warning("FILE: %s close of '%s' failed: %s\n", "CreateMemberFile", entryFile.c_str(),
              strerror(cerr));
      if (err == 0) {
         err = cerr;
      }
   }
   if (err != 0) {
      return err;
   }
   // A short record must not reach the member name, because readers delete a member whose size is
   // not 512 bytes.
   if (written != (ssize_t)sizeof buffer) {
      Warning("FILE: %s write length issue on '%s': %u and %zd\n", "CreateMemberFile",
              entryFile.c_str(), (unsigned)written, (ssize_t)sizeof buffer);
      return EIO;
   }
   if (Posix_Rename(entryFile.c_str(), memberFile.c_str()) != 0) {
      err = errno;
      Warning("FILE: %s FileRename of '%s' to '%s' failed: %s\n", "CreateMemberFile",
              entryFile.c_str(), memberFile.c_str(), strerror(err));
      return err;
   }
   return 0;
}


// Calls func for each live member and stops at its first nonzero result, which it returns. Along
// the way it removes files with invalid names and members whose local owner is gone. With waiting
// set, it first lets choosers finish. myValues->memberName must be set beforehand, because it is
// compared with each name.
int
ScanDirectory(const std::string &lockDir, FileLockScanFunc func, LockValues *myValues,
              bool waiting)
{
   myValues->lockList.clear();

   for (;;) {
      std::vector<std::string> names;
      if (!FileLockListDirectory(lockDir, names)) {
         Log("FILE: %s: Could not read the directory '%s': %d\n", "ScanDirectory",
             lockDir.c_str(), errno);
         // The real errno goes only to the log; callers get EDOM for any listing failure.
         return EDOM;
      }

      std::vector<std::string> rest;
      for (const std::string &name : names) {
         if (!FileLockValidName(name.c_str())) {
            Log("FILE: %s discarding %s from %s'; invalid file name.\n", "ScanDirectory",
                name.c_str(), lockDir.c_str());
            int err = RemoveLockingFile(lockDir, name.c_str());
            if (err != 0) {
               return err;
            }
            continue;
         }
         if (name[0] == 'D') {
            // The list survives from pass to pass so that each chooser's age adds up. Without
            // waiting it stays empty, so a caller that holds its own entry directory does not wait
            // for itself.
            if (waiting) {
               bool known = false;
               for (FileLockActiveLock &node : myValues->lockList) {
                  if (node.dirName == name) {
                     node.marked = true;
                     known = true;
                     break;
                  }
               }
               if (!known) {
                  myValues->lockList.push_back({name, 0, true});
               }
            }
            continue;
         }
         rest.push_back(name);
      }

      // Once no chooser is listed, the numbers that matter are settled: whoever was choosing has
      // published or gone, and whoever starts later will find our member in its own scan and take
      // a higher number.
      if (myValues->lockList.empty()) {
         // Each member's strings point into this one buffer and are overwritten by the next read,
         // so func must not keep them. The extra byte is for the terminator the parser writes at
         // index 512.
         char buffer[FILELOCK_DATA_SIZE + 1];
         for (const std::string &name : rest) {
            if (name[0] == 'E') {
               continue;
            }
            // Our own record is not read back; func gets myValues in both roles. WaitForPossession
            // then finds equal numbers and equal names, which does not count as ahead.
            if (name == myValues->memberName) {
               int r = func(lockDir, name.c_str(), myValues, myValues);
               if (r != 0) {
                  return r;
               }
               continue;
            }

            LockValues member;
            int err = FileLockMemberValues(lockDir, name.c_str(), buffer, &member);
            // The member left after the listing, or it was damaged and FileLockMemberValues
            // removed it. Either way it no longer counts.
            if (err == ENOENT) {
               continue;
            }
            if (err != 0) {
               return err;
            }

            const char *reason = nullptr;
            // A process id means something only on its own host, so members of other machines are
            // never judged dead here. A member with our own execution ID but another location
            // checksum was written for a different path, so it came here with a moved directory
            // and holds nothing.
            if (FileLockMachineIDMatch(myValues->machineID, member.machineID)) {
               if (!FileLockValidOwner(member.executionID, member.payload)) {
                  reason = "invalid executionID.";
               } else if (strcmp(member.executionID, myValues->executionID) == 0 &&
                          member.locationChecksum != nullptr &&
                          strcmp(member.locationChecksum,
                                 myValues->locationChecksum) != 0) {
                  reason = "lock file has been moved.";
               }
            }
            if (reason != nullptr) {
               Log("FILE: %s discarding %s from %s': %s\n", "ScanDirectory", name.c_str(),
                   lockDir.c_str(), reason);
               err = RemoveLockingFile(lockDir, name.c_str());
               if (err != 0) {
                  return err;
               }
               continue;
            }

            int r = func(lockDir, name.c_str(), &member, myValues);
            if (r != 0) {
               return r;
            }
         }
         return 0;
      }

      /* Someone is choosing a number: wait until every chooser is done or presumed dead. */
      auto &list = myValues->lockList;
      // Entries not marked in this pass have finished and are dropped. The others grow older and
      // lose their mark, so the next listing has to confirm them. The index stays put after an
      // erase because the next element moves into its place.
      for (size_t i = 0; i < list.size();) {
         FileLockActiveLock &node = list[i];
         if (!node.marked) {
            list.erase(list.begin() + (long)i);
            continue;
         }
         if (node.age <= kChooserMaxAgeMs) {
            node.age += kChooserPollMs;
            node.marked = false;
            i++;
            continue;
         }
         Log("FILE: %s discarding %s data from '%s'.\n", "Scanner", node.dirName.c_str(),
             lockDir.c_str());
         // A process that died between the rename and the removal of its entry directory leaves a
         // member file too, so both files go. The directory goes last: it reserves the number, and
         // freeing it earlier could let a new chooser's files be deleted here.
         std::string other = node.dirName;
         other[0] = 'M';
         (void)Posix_Unlink((lockDir + "/" + other).c_str());
         other[0] = 'E';
         (void)Posix_Unlink((lockDir + "/" + other).c_str());
         (void)Posix_Rmdir((lockDir + "/" + node.dirName).c_str());
         list.erase(list.begin() + (long)i);
      }
      // The folder is listed again even if the list has just become empty, since a chooser that
      // finished may have published a member that is not in this pass's names.
      SleepMs(kChooserPollMs);
   }
}


// Raises myValues->lamportNumber to the highest number seen. Members 3, 7 and 5 leave 7, and
// FileLockIntrinsic then takes 8. Two choosers may arrive at the same number; WaitForPossession
// breaks the tie by file name.
int
FileLockLamportMax(const std::string &lockDir, const char *fileName, LockValues *member,
                   LockValues *myValues)
{
   if (member->lamportNumber > myValues->lamportNumber) {
      myValues->lamportNumber = member->lamportNumber;
   }
   return 0;
}


// ScanDirectory drops members of dead local processes before calling this, so they are not
// counted.
int
FileLockCountMembers(const std::string &lockDir, const char *fileName,
                     LockValues *member, LockValues *myValues)
{
   myValues->memberCount++;
   return 0;
}


// Payload and checksum are left out; either may be NULL. The compared strings are set in every
// record that parsed successfully.
bool
SameMember(const LockValues &a, const LockValues &b)
{
   return a.lamportNumber == b.lamportNumber && strcmp(a.lockType, b.lockType) == 0 &&
          strcmp(a.machineID, b.machineID) == 0 && strcmp(a.executionID, b.executionID) == 0;
}


// Blocks until this one member no longer stands in our way, then returns 0 so that ScanDirectory
// moves on to the next. The lock is ours when all members have been passed.
int
WaitForPossession(const std::string &lockDir, const char *fileName, LockValues *member,
                  LockValues *myValues)
{
   // If we hold number 8 as M00500.lck, a member with 7 is ahead, and so is one with 8 named
   // M00200.lck, but not 8 named M00900.lck. Both sides apply the same order, so two members never
   // wait for each other. Two shared locks do not conflict, whatever their order.
   bool ahead = member->lamportNumber < myValues->lamportNumber ||
                (member->lamportNumber == myValues->lamportNumber &&
                 strcmp(fileName, myValues->memberName) < 0);
   if (!ahead || (strcmp(member->lockType, "X") != 0 &&
                  strcmp(myValues->lockType, "X") != 0)) {
      return 0;
   }

   bool thisMachine = FileLockMachineIDMatch(myValues->machineID, member->machineID);
   std::string path = lockDir + "/" + fileName;

   for (uint32 i = 0;;) {
      if (myValues->msecMaxWaitTime == FILELOCK_TRY_ONCE) {
         return EAGAIN;
      }
      // waitTime is kept in myValues and adds up over all members, so the limit covers the whole
      // scan, not each member. Pauses for choosers are not counted. The test comes before each
      // sleep: with a limit of 1000 and 100 ms steps, it gives up at 1100.
      if (myValues->msecMaxWaitTime != FILELOCK_WAIT_FOREVER &&
          myValues->waitTime > myValues->msecMaxWaitTime) {
         if (thisMachine) {
            Log("FILE: %s timeout on '%s' due to a local process (%s)\n",
                "WaitForPossession", path.c_str(), member->executionID);
         } else {
            Log("FILE: %s timeout on '%s' due to another machine (%s)\n",
                "WaitForPossession", path.c_str(), member->machineID);
         }
         return EAGAIN;
      }

      // The first 21 sleeps last 100 ms. From i = 21 they grow by 100 each time (200, 300 and so
      // on), reaching 2000 at i = 39 and staying there. The counter stops at 40, so it cannot
      // overflow in an endless wait.
      uint32 sleepMs = i <= 20 ? 100 : i < 40 ? i * 100 - 1900 : 2000;
      myValues->waitTime += sleepMs;
      SleepMs(sleepMs);
      if (i < 40) {
         i++;
      }

      /*
       * The name alone does not tell that the member is still there: once it leaves, a
       * newer chooser may draw the same number and take the name. That newcomer comes
       * after us and waits for us, so waiting on the name would hold both until one
       * timed out. Read the record again and stop once it is no longer the one we met.
       */
      char buffer[FILELOCK_DATA_SIZE + 1];
      // The second read uses its own buffer, because the strings of member still point into
      // ScanDirectory's buffer and are compared below.
      LockValues now;
      int err = FileLockMemberValues(lockDir, fileName, buffer, &now);
      if (err != 0) {
         return err == ENOENT ? 0 : err;
      }
      if (!SameMember(now, *member)) {
         return 0;
      }
      // Checked after every sleep, so a local holder that dies while we wait is cleared away
      // without running into the time-out.
      if (thisMachine && !FileLockValidOwner(member->executionID, member->payload)) {
         Warning("FILE: %s discarding file '%s'; invalid executionID.\n",
                 "WaitForPossession", path.c_str());
         return RemoveLockingFile(lockDir, fileName);
      }
   }
}


// Stores the pointers without copying, so the strings must live as long as values is used.
// memberName is left for the caller to set once a number is drawn.
void
FileLockInitValues(LockValues *values, const char *machineID, const char *executionID,
                   const char *payload, bool exclusive, const char *checksum,
                   uint32 maxWait)
{
   values->machineID = machineID;
   values->executionID = executionID;
   values->payload = payload;
   values->lockType = exclusive ? "X" : "S";
   values->locationChecksum = checksum;
   values->lamportNumber = 0;
   values->waitTime = 0;
   values->msecMaxWaitTime = maxWait;
}


// Takes the lock in bakery order: claim a number's name, find the highest Lamport number, publish
// a member one higher, then wait for those ahead. A null result with *err 0 means the lock was not
// available; a null result with another value is a failure.
FileLockToken *
FileLockIntrinsic(const std::string &path, bool exclusive, uint32 maxWait,
                  const char *payload, int *err)
{
   std::string lockDir = path + FILELOCK_SUFFIX;
   std::string executionID = FileLockGetExecutionID();
   std::string checksum = FileLockLocationChecksum(lockDir);
   LockValues my;
   FileLockInitValues(&my, FileLockGetMachineID(), executionID.c_str(), payload,
                      exclusive, checksum.c_str(), maxWait);

   EntryNames names;
   *err = CreateEntryDirectory(my.machineID, my.executionID, lockDir, &names);
   if (*err != 0) {
      // Without write access no member can be published, so a shared lock is granted without a
      // trace on disk, and other lockers cannot see it. An exclusive request fails with the error
      // instead.
      if ((*err == EACCES || *err == EROFS) && !exclusive) {
         Warning("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsic",
                 "S", path.c_str());
         *err = 0;
         return reinterpret_cast<FileLockToken *>(gImplicitReadToken);
      }
      if (*err == EAGAIN) {
         *err = 0;   // a plain file holds the place: the lock is simply not available
      }
      return nullptr;
   }
   my.memberName = names.memberName.c_str();

   int fd = Posix_Open(names.entryFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
   // The entry directory is removed at once on failure; left behind, it would hold up other
   // lockers until they presumed its owner dead.
   if (fd < 0) {
      *err = errno;
      (void)Posix_Rmdir(names.entryDirectory.c_str());
      TryRemoveLockDirectory(lockDir);
      return nullptr;
   }

   *err = ScanDirectory(lockDir, FileLockLamportMax, &my, false);
   if (*err != 0) {
      close(fd);
      (void)Posix_Unlink(names.entryFile.c_str());
      (void)Posix_Rmdir(names.entryDirectory.c_str());
      TryRemoveLockDirectory(lockDir);
      return nullptr;
   }

   // The entry directory stays until the member is published, so that others wait for our number
   // instead of missing it. It must be gone before the waiting scan, which would otherwise wait
   // for our own entry.
   my.lamportNumber++;
   *err = CreateMemberFile(fd, &my, names.entryFile, names.memberFile);
   (void)Posix_Rmdir(names.entryDirectory.c_str());
   if (*err != 0) {
      (void)Posix_Unlink(names.entryFile.c_str());
      (void)Posix_Unlink(names.memberFile.c_str());
      TryRemoveLockDirectory(lockDir);
      return nullptr;
   }

   *err = ScanDirectory(lockDir, WaitForPossession, &my, true);
   if (*err == 0) {
      // The token is a heap copy of the member path, which FileLockRelease unlinks and frees.
      return reinterpret_cast<FileLockToken *>(Util_SafeStrdup(names.memberFile.c_str()));
   }
   (void)Posix_Unlink(names.memberFile.c_str());
   TryRemoveLockDirectory(lockDir);
   if (*err == EAGAIN) {
      *err = 0;
   }
   return nullptr;
}


// The token is freed even if the unlink fails, so it must not be used again whatever is returned.
// The implicit token is recognised by its address and is not heap memory, so it must never reach
// free.
int
FileLockRelease(const std::string &path, FileLockToken *token)
{
   if (token == reinterpret_cast<FileLockToken *>(gImplicitReadToken)) {
      return 0;
   }
   char *member = reinterpret_cast<char *>(token);
   int err = Posix_Unlink(member) != 0 ? errno : 0;
   free(member);
   TryRemoveLockDirectory(path + FILELOCK_SUFFIX);
   return err;
}

} // namespace


bool
FileLockValidName(const char *name)
{
   if (name[0] != 'M' && name[0] != 'D' && name[0] != 'E') {
      return false;
   }
   // A short name fails at its terminator, which is not a digit, so name + 6 is reached only when
   // six characters are there.
   for (int i = 1; i <= 5; i++) {
      if (name[i] < '0' || name[i] > '9') {
         return false;
      }
   }
   return strcmp(name + 6, FILELOCK_SUFFIX) == 0;
}


// Splits the record in place, so the strings in values live only as long as buffer, which needs
// room for 513 bytes. Any format fault gives EINVAL, and values may then be partly filled.
int
FileLockParseMemberRecord(char *buffer, LockValues *values)
{
   char *fields[FILELOCK_MAX_FIELDS];
   int count = 0;

   buffer[FILELOCK_DATA_SIZE] = '\0';
   char *p = buffer;
   for (;;) {
      while (*p == ' ') {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      if (count == FILELOCK_MAX_FIELDS) {
         return EINVAL;
      }
      fields[count++] = p;
      while (*p != ' ' && *p != '\0') {
         p++;
      }
      if (*p == ' ') {
         *p++ = '\0';
      }
   }
   if (count < 4) {
      return EINVAL;
   }

   values->machineID = fields[0];
   values->executionID = fields[1];

   const char *num = fields[2];
   char *end;
   errno = 0;
   unsigned long long lamport = strtoull(num, &end, 10);
   // strtoull accepts blanks and signs and would turn "-1" into a huge number, hence the test of
   // the first character. "12x" fails on *end, and 4294967296 fails because it exceeds 32 bits.
   if (num[0] < '0' || num[0] > '9' || *end != '\0' || errno != 0 ||
       lamport > 0xFFFFFFFFull) {
      Warning("FILE: %s Lamport number conversion error\n", "FileLockMemberValues");
      return EINVAL;
   }
   values->lamportNumber = (uint32)lamport;

   if (strcmp(fields[3], "S") != 0 && strcmp(fields[3], "X") != 0) {
      Warning("FILE: %s unknown lock type '%s'\n", "FileLockMemberValues", fields[3]);
      return EINVAL;
   }
   values->lockType = fields[3];

   values->payload = nullptr;
   if (count > 4 && strcmp(fields[4], "[") != 0) {
      values->payload = fields[4];
   }
   values->locationChecksum = nullptr;
   // Further fields must have the form key=value with neither side empty, so "lc=" is refused.
   // Keys other than "lc" are accepted and ignored.
   for (int i = 5; i < count; i++) {
      char *eq = strchr(fields[i], '=');
      if (eq == nullptr || eq == fields[i] || eq[1] == '\0') {
         return EINVAL;
      }
      if (eq - fields[i] == 2 && strncmp(fields[i], "lc", 2) == 0) {
         values->locationChecksum = eq + 1;
      }
   }
   return 0;
}


// Reads one member into values, whose strings then point into buffer and fileName. ENOENT covers
// both a member that has left and a damaged one deleted here, so callers treat the two alike.
int
FileLockMemberValues(const std::string &lockDir, const char *fileName, char *buffer,
                     LockValues *values)
{
   std::string path = lockDir + "/" + fileName;
   int fd = Posix_Open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      int err = errno;
      if (err != ENOENT) {
         Warning("FILE: %s open failure on '%s': %s\n", "FileLockMemberValues",
                 path.c_str(), strerror(err));
      }
      return err;
   }

   bool damaged = false;
   struct stat st;
   if (fstat(fd, &st) != 0) {
      int err = errno;
      Warning("FILE: %s file size failure on '%s': %s\n", "FileLockMemberValues",
              path.c_str(), strerror(err));
      close(fd);
      return err;
   }
   // Members are renamed into place only when complete, so a different size is not a write still
   // in progress.
   if (st.st_size != FILELOCK_DATA_SIZE) {
      Warning("FILE: %s file '%s': size %Lu, required size %u\n", "FileLockMemberValues",
              path.c_str(), (unsigned long long)st.st_size, (unsigned)FILELOCK_DATA_SIZE);
      damaged = true;
   } else {
      ssize_t n;
      do {
         n = read(fd, buffer, FILELOCK_DATA_SIZE);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
         int err = errno;
         Warning("FILE: %s read failure on '%s': %s\n", "FileLockMemberValues",
                 path.c_str(), strerror(err));
         close(fd);
         return err;
      }
      // Unlike a wrong size or a bad record, a short read does not condemn the file; it is kept
      // and EIO is returned.
      if (n != FILELOCK_DATA_SIZE) {
         Warning("FILE: %s read length issue on '%s': %u and %u\n", "FileLockMemberValues",
                 path.c_str(), (unsigned)n, (unsigned)FILELOCK_DATA_SIZE);
         close(fd);
         return EIO;
      }
      damaged = FileLockParseMemberRecord(buffer, values) != 0;
   }
   close(fd);

   if (damaged) {
      Warning("FILE: %s removing problematic lock file '%s'\n", "FileLockMemberValues",
              path.c_str());
      if (Posix_Unlink(path.c_str()) != 0 && errno != ENOENT) {
         return errno;
      }
      return ENOENT;
   }
   values->memberName = fileName;
   return 0;
}


// Succeeds if the name is already gone, since several processes may clear the same leftover at
// once. A directory under a lock file's name is removed only if it is empty.
int
RemoveLockingFile(const std::string &lockDir, const char *fileName)
{
   std::string path = lockDir + "/" + fileName;
   int rc = Posix_Unlink(path.c_str());
   if (rc != 0 && errno == EISDIR) {
      rc = Posix_Rmdir(path.c_str());
   }
   if (rc != 0 && errno != ENOENT) {
      int err = errno;
      Warning("FILE: %s of '%s' failed: %s\n", "RemoveLockingFile", path.c_str(),
              strerror(err));
      return err;
   }
   return 0;
}


extern "C" {

FileLockToken *
FileLock_Lock(const char *path, Bool readOnly, uint32 maxWaitMs, int *err)
{
   int dummy;
   if (err == NULL) {
      err = &dummy;
   }
   std::string full = FileLockFullPath(path);
   if (full.empty()) {
      *err = EINVAL;
      return NULL;
   }
   /*
    * The start time goes out in the "pc=" form, which a reader compares with the
    * current owner of the process id; a bare number would make a reused id look alive.
    */
   char payload[32];
   // If the start time cannot be read this gives "pc=0", and FileLockValidOwner then judges the
   // owner by its process id alone.
   snprintf(payload, sizeof payload, "pc=%llu",
            (unsigned long long)FileLockOwnStartTime(FileLockGetProcessId()));
   return FileLockIntrinsic(full, !readOnly, maxWaitMs, payload, err);
}


// The member to delete comes from the token; path only locates the lock directory to remove
// afterwards. On EINVAL the token is neither released nor freed.
int
FileLock_Unlock(const char *path, FileLockToken *token)
{
   std::string full = FileLockFullPath(path);
   if (full.empty() || token == NULL) {
      return EINVAL;
   }
   return FileLockRelease(full, token);
}


// Deletes the file at path if exactly one member exists. It does not check whose member that is,
// so the caller must hold the lock itself. With two or more members the file stays and the result
// is still 0, so 0 does not prove a deletion.
int
FileLock_DeleteIfSoleHolder(const char *path)
{
   std::string full = FileLockFullPath(path);
   if (full.empty()) {
      return EINVAL;
   }
   std::string lockDir = full + FILELOCK_SUFFIX;
   std::string executionID = FileLockGetExecutionID();
   std::string checksum = FileLockLocationChecksum(lockDir);
   LockValues my;
   FileLockInitValues(&my, FileLockGetMachineID(), executionID.c_str(), nullptr, true,
                      checksum.c_str(), 0);

   /* The entry directory holds waiting lockers back while the members are counted. */
   EntryNames names;
   int err = CreateEntryDirectory(my.machineID, my.executionID, lockDir, &names);
   if (err != 0) {
      return err;
   }
   my.memberName = names.memberName.c_str();
   // This call publishes no member of its own, so the count covers only real holders and waiters.
   // It must scan without waiting, because its own entry directory is still in place.
   err = ScanDirectory(lockDir, FileLockCountMembers, &my, false);
   if (err == 0 && my.memberCount == 1) {
      if (Posix_Unlink(full.c_str()) != 0) {
         err = errno;
      }
   }
   (void)Posix_Rmdir(names.entryDirectory.c_str());
   TryRemoveLockDirectory(lockDir);
   return err;
}

} // extern "C"
