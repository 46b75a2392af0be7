/*
 * The process's single signal layer. Sig_Init installs one handler for the signals the
 * library cares about; per signal a program then chooses the library's default
 * reaction (log the state, then die or panic), a callback run later on the poll loop
 * (serial: one at a time per signal until Sig_Continue), a callback run inside the
 * handler (immediate), or nothing. Crash signals can jump back to a context a thread
 * saved in SigCrashCatcher. Sig_CoreDump writes a core file of the running process
 * without ending it.
 *
 * Nothing here allocates for the caller; the information record handed to a callback
 * belongs to the signal layer and is valid for the call only.
 */
#ifndef SIG_H
#define SIG_H

#include <setjmp.h>
#include <signal.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handling kinds; the low four bits of Sig_Callback's flags. */
#define SIG_NOHANDLER  0
#define SIG_DEFAULT    1
#define SIG_SERIAL     2
#define SIG_RESERVED   3
#define SIG_IMMEDIATE  4
#define SIG_IGNORE     5
#define SIG_KIND_MASK  0xF
/* Call the handler installed before Sig_Init first. */
#define SIG_ALLOW_CHAIN 16

#define SIG_NUM_SIGNALS 64
#define SIG_MAX_THREADS 96

typedef void (*SigCallbackFunc)(int s, siginfo_t *info, void *clientData);

/* A thread that wants to survive a crash on itself saves a context here and arms it. */
typedef struct SigCrashCatcherEntry {
   jmp_buf context;
   Bool armed;
} SigCrashCatcherEntry;

extern SigCrashCatcherEntry SigCrashCatcher[SIG_MAX_THREADS];

Bool Sig_Init(void);
void Sig_Exit(void);
void Sig_Callback(int s, int flags, SigCallbackFunc callback, void *clientData);
void Sig_Continue(int s);
void Sig_IgnoreCallback(int s, siginfo_t *info, void *clientData);
void Sig_SetImmediateDelivery(Bool on);
void Sig_BlockAsyncSignals(void);
Bool Sig_TrackMappedRegion(Bool add, Bool drop, void *addr, size_t length);
void Sig_SetCoreDumpCallback(void (*func)(void *), void *arg);
void Sig_CoreDump(void);

#ifdef __cplusplus
}
#endif

#endif /* SIG_H */
