/*
 * File locks that work across processes and across hosts sharing a file system, with
 * no help from the kernel or a lock server.
 *
 * A lock on a file is a directory beside it (the file's full path with ".lck"
 * appended) holding one 512-byte member file per holder or waiter; lockers order
 * themselves by numbers taken as in a bakery. Shared locks coexist, an exclusive lock
 * excludes everything. Members left by dead processes of this host are removed on
 * sight; members of other hosts are only waited for.
 *
 * FileLock_Lock returns a token that belongs to the lock until FileLock_Unlock is
 * given it back. Results are errno values (0 success).
 */
#ifndef FILE_LOCK_H
#define FILE_LOCK_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A held lock: the holder's member file, or the implicit shared lock of a read-only place. */
typedef struct FileLockToken FileLockToken;

/* Maximum waits in milliseconds. */
#define FILELOCK_TRY_ONCE      0u
#define FILELOCK_WAIT_FOREVER  0xFFFFFFFFu

/*
 * Locks path: shared when readOnly, else exclusive, waiting at most maxWaitMs.
 * NULL with *err == 0: the lock could not be had in time (or a plain file sits where the
 * lock directory belongs); NULL with *err != 0: a system failure (EINVAL when the path
 * cannot be made absolute).
 */
FileLockToken *FileLock_Lock(const char *path, Bool readOnly, uint32 maxWaitMs, int *err);

/* Releases a lock taken on path and frees the token. */
int FileLock_Unlock(const char *path, FileLockToken *token);

/* Deletes path itself when exactly one valid member holds a lock on it. */
int FileLock_DeleteIfSoleHolder(const char *path);

/* Fixes the process id that members record (a value <= 0 returns to getpid()). */
void FileLock_SetProcessId(int processId, Bool flag);

/*
 * Cleaning a file's lock from outside the locking protocol. DeleteLockDirectory
 * removes everything in the lock, whatever holds it; CleanStaleLocks removes only what
 * dead processes of this host left (EBUSY when a live local holder is found), and the
 * members that the other hosts found there left in every lock directory of the folder.
 */
int FileLock_DeleteLockDirectory(const char *path);
int FileLock_CleanStaleLocks(const char *path);

/*
 * Legacy device locks "/var/lock/LCK..<name>" (name: a plain file name).
 * CreateLckFile: 1 taken, 0 held by a live owner, -1 error.
 */
int FileLock_CreateLckFile(const char *name);
Bool FileLock_RemoveLckFile(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* FILE_LOCK_H */
