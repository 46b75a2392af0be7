/*
 * The signal layer's view of the rest of the library: thread registry, utilities,
 * error texts, the poll interface and the panic module.
 */
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "log.h"
#include "sig.h"
#include "sigHost.h"
#include "sigInt.h"

#include "err.h"
#include "panic.h"
#include "pollInterface.h"
#include "util.h"
#include "vthread.h"

namespace {

/* The signal pipe: periodic and readable, in classes 0 to 2. */
const int kSigPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

} // namespace


extern "C" {

int
SigCurThreadId(void)
{
   return VThread_CurID();
}


pid_t
SigKernelThreadId(void)
{
   return Util_GetThreadId();
}


void
SigSetInSignalHandler(Bool on)
{
   VThread_SetInSignalHandler(VThread_CurID(), on);
}


void
SigExitThread(void)
{
   /* Marked as in a signal handler, the thread's exit ends the whole process. */
   VThread_ExitThread(FALSE);
}


void
SigBacktrace(void)
{
   Util_Backtrace(0);
}


const char *
SigErrText(int err)
{
   return Err_Errno2String(err);
}


Bool
SigPollAdd(int fd, void (*reader)(void *))
{
   return Poll_Callback(POLL_CS_SIGNAL, kSigPollFlags, reader, NULL, POLL_DEVICE, fd,
                        NULL) == POLL_OK;
}


void
SigPollRemove(void (*reader)(void *))
{
   Poll_CallbackRemove(POLL_CS_SIGNAL, kSigPollFlags, reader, NULL, POLL_DEVICE);
}


} // extern "C"


std::string
SigLastCoreFileName(void)
{
   const char *name = Panic_GetCoreDumpFileName();
   return name != NULL ? name : "";
}
