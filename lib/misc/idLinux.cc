/*
 * User and group ids through the C library's set*id family. The library applies a
 * change to every thread of the process, so a privilege bracket is process-wide: keep
 * the bracketed operation short.
 */
#include <unistd.h>

#include "procId.h"

extern "C" {

int
ProcId_SetReGid(gid_t rgid, gid_t egid)
{
   return setregid(rgid, egid);
}

int
ProcId_SetReUid(uid_t ruid, uid_t euid)
{
   return setreuid(ruid, euid);
}

int
ProcId_SetResGid(gid_t rgid, gid_t egid, gid_t sgid)
{
   return setresgid(rgid, egid, sgid);
}

int
ProcId_SetResUid(uid_t ruid, uid_t euid, uid_t suid)
{
   return setresuid(ruid, euid, suid);
}

int
ProcId_SetGid(gid_t gid)
{
   return setgid(gid);
}

int
ProcId_SetUid(uid_t uid)
{
   return setuid(uid);
}

} // extern "C"
