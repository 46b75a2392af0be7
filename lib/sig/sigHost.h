/*
 * What the signal layer needs of the rest of the library: thread identity and exit,
 * privilege changes, the poll loop, backtraces, log throttling, and the panic module's
 * record of the last core file. One small private seam, so that the handler's code
 * reads the same whatever provides these.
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
int SigSetResUid(uid_t ruid, uid_t euid, uid_t suid);
void SigBacktrace(void);
void SigDisableLogThrottling(void);
const char *SigErrText(int err);
Bool SigPollAdd(int fd, void (*reader)(void *));
void SigPollRemove(void (*reader)(void *));
void SigRecordCoreFileName(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* SIG_HOST_H */
