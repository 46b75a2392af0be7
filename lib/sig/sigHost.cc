/*
 * The signal layer's view of the rest of the library. Where the owning module is part
 * of the library these forward to it; the others are small private versions kept here
 * until their owners' functions are linked in.
 */
#include <errno.h>
#include <execinfo.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "log.h"
#include "sig.h"
#include "sigHost.h"
#include "sigInt.h"

#include "pollInterface.h"

extern "C" {
/* The panic module keeps the core file name for its report, when the library has it. */
void Panic_SetCoreDumpFileName(const char *name) __attribute__((weak));
}

namespace {

std::atomic<int> gNextThreadId{0};
thread_local int tThreadId = -1;
thread_local bool tInSignalHandler = false;

std::mutex gCoreNameLock;
std::string gCoreName;

/* The signal pipe: periodic and readable, in classes 0 to 2. */
const int kSigPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

} // namespace


extern "C" {

int
SigCurThreadId(void)
{
   if (tThreadId < 0) {
      tThreadId = gNextThreadId.fetch_add(1) % SIG_MAX_THREADS;
   }
   return tThreadId;
}


pid_t
SigKernelThreadId(void)
{
   return (pid_t)syscall(SYS_gettid);
}


void
SigSetInSignalHandler(Bool on)
{
   tInSignalHandler = on;
}


void
SigExitThread(void)
{
   /* Leaving a thread from inside a signal handler ends the whole process. */
   _exit(1);
}


int
SigSetResUid(uid_t ruid, uid_t euid, uid_t suid)
{
   return setresuid(ruid, euid, suid);
}


void
SigBacktrace(void)
{
   void *frames[64];
   int n = backtrace(frames, 64);
   Log("Backtrace:\n");
   for (int i = 0; i < n; i++) {
      Log("Backtrace[%d] %p\n", i, frames[i]);
   }
}


void
SigDisableLogThrottling(void)
{
}


const char *
SigErrText(int err)
{
   return strerror(err);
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


void
SigRecordCoreFileName(const char *name)
{
   {
      std::lock_guard<std::mutex> guard(gCoreNameLock);
      gCoreName = name != NULL ? name : "";
   }
   if (Panic_SetCoreDumpFileName != NULL) {
      Panic_SetCoreDumpFileName(name);
   }
}

} // extern "C"


std::string
SigLastCoreFileName(void)
{
   std::lock_guard<std::mutex> guard(gCoreNameLock);
   return gCoreName;
}
