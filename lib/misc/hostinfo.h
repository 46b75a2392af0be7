/*
 * Host information: what the library needs to know about the host and the running
 * process (kernel version, host name, machine id, processors, memory, uptime, a
 * monotonic microsecond timer, load, user, executable path), the preparation of a child
 * process before exec, and a core dump that does not end the process.
 *
 * Strings returned as Unicode (and HostinfoGetCpuInfo / Hostinfo_GetCpuModelName) are
 * new allocations the caller frees; Hostinfo_OSVersionString and Hostinfo_NameGet
 * return cached strings owned by this module.
 */
#ifndef HOSTINFO_H
#define HOSTINFO_H

#include "vm_basic_types.h"
#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int64 VmTimeType;

/* Privilege for Hostinfo_GetModulePath. */
#define HGMP_PRIVILEGE    0   /* read with the effective user id raised to root */
#define HGMP_NO_PRIVILEGE 1   /* read as the process is */

void Hostinfo_WallClockUS(VmTimeType *us);
/* Microseconds that never decrease, following forward steps of the wall clock. */
VmTimeType HostinfoSystemTimerUS(void);
VmTimeType Hostinfo_SystemTimerUS(void);

void HostinfoOSVersionInit(void);
int Hostinfo_OSVersion(int index);          /* 0 major, 1 minor, 2 micro */
const char *Hostinfo_OSVersionString(void);

Unicode Hostinfo_HostName(void);
const char *Hostinfo_NameGet(void);
void Hostinfo_MachineID(uint32 *hostNameHash, uint64 *hostHardwareID);

int Hostinfo_NumCPUs(void);                 /* -1 when it cannot be told */
Bool Hostinfo_HasMultipleCPUs(void);
char *HostinfoGetCpuInfo(int index, const char *key);
char *Hostinfo_GetCpuModelName(int index);
Bool Hostinfo_GetCpuMHz(int index, uint32 *mhz);

/* Memory in 4096-byte pages: a minimum, the (rounded) total and the free estimate. */
Bool HostinfoGetMemInfo(uint32 *minSize, uint32 *maxSize, uint32 *currentSize);
Bool Hostinfo_GetMemoryInfoInPages(uint32 *minSize, uint32 *maxSize,
                                   uint32 *currentSize);

uint64 Hostinfo_GetUptime(void);            /* microseconds; 0 when unknown */
Bool Hostinfo_GetLoadAverage(float *avg0, float *avg1, float *avg2);
void Hostinfo_LogLoadAverage(void);
Bool Hostinfo_GetLoadPercent(uint32 *loadPercent);
void Hostinfo_LogMemUsage(void);

Unicode Hostinfo_GetUser(void);
Unicode Hostinfo_GetModulePath(uint32 priv);
/* Whether this runs inside one of the product's virtual machines; always FALSE here. */
Bool Hostinfo_InVirtualMachine(void);
/* Writes a core file of the running process and returns. */
void Hostinfo_CoreDump(void);

/* In a child before exec: timers off, default signals, descriptors >= 3 closed. */
void Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds);
int Hostinfo_RunProgram(const char *path, char **argv, Bool wait);

#ifdef __cplusplus
}
#endif

#endif /* HOSTINFO_H */
