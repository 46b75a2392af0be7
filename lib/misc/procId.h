/*
 * Process identity: the user- and group-id calls through which the library raises and
 * drops root privileges around single operations. Each answers 0 or -1 with errno.
 * An id of -1 leaves that id unchanged.
 *
 * The usual bracket: remember geteuid(); ProcId_SetResUid(-1, 0, -1); the operation;
 * ProcId_SetResUid(-1, remembered ? getuid() : 0, -1).
 */
#ifndef PROC_ID_H
#define PROC_ID_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int ProcId_SetReGid(gid_t rgid, gid_t egid);
int ProcId_SetReUid(uid_t ruid, uid_t euid);
int ProcId_SetResGid(gid_t rgid, gid_t egid, gid_t sgid);
int ProcId_SetResUid(uid_t ruid, uid_t euid, uid_t suid);
int ProcId_SetGid(gid_t gid);
int ProcId_SetUid(uid_t uid);

#ifdef __cplusplus
}
#endif

#endif /* PROC_ID_H */
