/*
 * OnPoll: the VM database's poll interface (vmdbPoll.h) over the process's poll loop
 * (pollInterface.h). Registrations are periodic descriptor callbacks in the object's
 * class set; the database removes them once the operation they wait for is complete.
 *
 * A new object holds one reference, the creator's; the last OnPoll_Release frees it.
 */
#ifndef ON_POLL_H
#define ON_POLL_H

#include "vmdbPoll.h"

#ifdef __cplusplus
extern "C" {
#endif

IVmdbPoll *OnPoll_New(uint32 classSet);
void OnPoll_AddRef(IVmdbPoll *poll);
void OnPoll_Release(IVmdbPoll *poll);
/* mask bit 0 readable, bit 1 writable; a VmdbError (0, -1, -6 or -7). */
int OnPoll_Register(IVmdbPoll *poll, int mask, VmdbPollFn fn, void *data, int fd);
void OnPoll_Unregister(IVmdbPoll *poll, int mask, VmdbPollFn fn, void *data);
/* The result of the last OnPoll_Unregister: TRUE when a registration was removed. */
Bool OnPoll_LastUnregisterResult(IVmdbPoll *poll);

#ifdef __cplusplus
}
#endif

#endif /* ON_POLL_H */
