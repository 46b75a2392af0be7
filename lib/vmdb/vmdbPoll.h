/*
 * IVmdbPoll: how the VM database asks a program's poll loop to call it back. The
 * program supplies the object (a poll adapter over its own loop) and keeps it alive
 * through the reference count; the database holds one reference for every place that
 * stores it (work-queue pool queues, pipe transports, connections).
 *
 * Every slot takes the object first. Register is one-shot: the function is called once,
 * from the poll loop, with the data when the descriptor is ready for the class; after
 * Unregister with the same class, function and data no call follows.
 */
#ifndef VMDB_POLL_H
#define VMDB_POLL_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VMDB_POLL_CLASS_INPUT  1   /* descriptor readable */
#define VMDB_POLL_CLASS_OUTPUT 2   /* descriptor writable */

typedef void (*VmdbPollFn)(void *data);
typedef struct IVmdbPoll IVmdbPoll;

struct IVmdbPoll {
   /* Adds a reference. */
   void (*AddRef)(IVmdbPoll *poll);
   /* Drops a reference; the object may go at zero. */
   void (*Release)(IVmdbPoll *poll);
   /* One call of fn(data) when fd is ready for the class; negative on failure. */
   int (*Register)(IVmdbPoll *poll, int pollClass, VmdbPollFn fn, void *data, int fd);
   /* Removes the registration of that class, function and data, if any. */
   void (*Unregister)(IVmdbPoll *poll, int pollClass, VmdbPollFn fn, void *data);
   /* Optional (NULL: none): fn(data) every periodUS microseconds; negative on failure. */
   int (*RegisterPeriodic)(IVmdbPoll *poll, VmdbPollFn fn, void *data, uint32 periodUS);
   /* Optional (NULL exactly when RegisterPeriodic is): removes that periodic call. */
   void (*UnregisterPeriodic)(IVmdbPoll *poll, VmdbPollFn fn, void *data);
};

#ifdef __cplusplus
}
#endif

#endif /* VMDB_POLL_H */
