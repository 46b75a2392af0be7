/*
 * Internals of host information, exposed for the module's own tests.
 */
#ifndef HOSTINFO_INT_H
#define HOSTINFO_INT_H

#include "hostinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parses a kernel release ("%d.%d.%d%s"); FALSE when not even the major number reads. */
Bool HostinfoParseOSRelease(const char *release, int version[3]);
/* Total memory in bytes to the page count that HostinfoGetMemInfo reports. */
uint32 HostinfoRoundMemPages(uint64 bytes);
/* One step of the monotonic timer for the wall-clock reading now (microseconds). */
VmTimeType HostinfoTimerStep(VmTimeType now);
/* The host-name hash of the machine id. */
uint32 HostinfoHashName(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* HOSTINFO_INT_H */
