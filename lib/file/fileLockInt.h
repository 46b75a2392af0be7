/*
 * Internals shared by the lock protocol, its host facts and the lock cleaners: the
 * in-memory form of a lock or member, the member-record parser, the owner checks, and
 * the small host services they rest on. C++ only; nothing here is public API.
 */
#ifndef FILE_LOCK_INT_H
#define FILE_LOCK_INT_H

#include <errno.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "vm_basic_types.h"

#define FILELOCK_SUFFIX ".lck"
#define FILELOCK_DATA_SIZE 512
#define FILELOCK_MAX_FIELDS 16

/* An entry directory seen while waiting for choosers to finish. */
struct FileLockActiveLock {
   std::string dirName;
   uint32 age;          // ms
   bool marked;         // seen in this pass
};

/*
 * A lock being taken, or a member read from disk (then the strings point into the
 * read buffer). payload and locationChecksum are NULL when absent.
 */
struct LockValues {
   const char *machineID = nullptr;
   const char *executionID = nullptr;
   const char *payload = nullptr;
   const char *lockType = nullptr;
   const char *locationChecksum = nullptr;
   const char *memberName = nullptr;
   uint32 lamportNumber = 0;
   uint32 waitTime = 0;
   uint32 msecMaxWaitTime = 0;
   std::vector<FileLockActiveLock> lockList;
   uint32 memberCount = 0;   // for the counting scan
};

typedef int (*FileLockScanFunc)(const std::string &lockDir, const char *fileName,
                                LockValues *member, LockValues *myValues);

/* Host facts (fileLockPosix). */
const char *FileLockGetMachineID(void);
pid_t FileLockGetProcessId(void);
std::string FileLockGetExecutionID(void);
uint64 FileLockProcessStartTime(pid_t pid);
bool IsValidProcess(pid_t pid);
bool FileLockValidOwner(const char *executionID, const char *payload);
bool FileLockMachineIDMatch(const char *hostID, const char *otherID);
std::string FileLockLocationChecksum(const std::string &lockDir);
/* Encodes the 12-byte old-style machine ID; decodes one, FALSE unless 12 bytes. */
std::string FileLockEncodeMachineID(const uint8 id[12]);
bool FileLockDecodeMachineID(const char *text, uint8 id[12]);
/* Runs one system call with the effective user id raised to root. */
template <typename F> auto FileLockAsRoot(F call) -> decltype(call());
void FileLockRaisePrivilege(uid_t *saved);
void FileLockRestorePrivilege(uid_t saved);

template <typename F>
auto
FileLockAsRoot(F call) -> decltype(call())
{
   uid_t saved;
   FileLockRaisePrivilege(&saved);
   auto r = call();
   int err = errno;
   FileLockRestorePrivilege(saved);
   errno = err;
   return r;
}

/* Directory names of a folder, without "." and ".."; FALSE with errno on failure. */
bool FileLockListDirectory(const std::string &dir, std::vector<std::string> &names);
/* The absolute form of path; empty on failure. */
std::string FileLockFullPath(const char *path);

/* Member files (fileLockPrimitive). */
bool FileLockValidName(const char *name);
int FileLockParseMemberRecord(char *buffer, LockValues *values);
int FileLockMemberValues(const std::string &lockDir, const char *fileName, char *buffer,
                         LockValues *values);
int RemoveLockingFile(const std::string &lockDir, const char *fileName);

/* Legacy lock files (fileLockCleaning): where they live, for tests. */
void FileLockSetLegacyLockDir(const char *dir);

#endif /* FILE_LOCK_INT_H */
