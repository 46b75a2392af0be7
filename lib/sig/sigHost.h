/*
 * What the signal layer needs of the rest of the library: thread identity and exit,
 * the poll loop, backtraces and error texts. One small private seam, so that the
 * handler's code reads the same whatever provides these.
 */
#ifndef SIG_HOST_H
#define SIG_HOST_H

#include <sys/types.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int SigCurThreadId(void);                 /* registry id, 0 .. 95 */
pid_t SigKernelThreadId(void);
void SigSetInSignalHandler(Bool on);
void SigExitThread(void) NORETURN;        /* leaving from a handler ends the process */
void SigBacktrace(void);
const char *SigErrText(int err);
Bool SigPollAdd(int fd, void (*reader)(void *));
void SigPollRemove(void (*reader)(void *));

#ifdef __cplusplus
}
#endif

#endif /* SIG_HOST_H */
