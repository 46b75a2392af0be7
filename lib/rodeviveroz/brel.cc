// The automation handles: a small table of jobs and hosts. A local connect (no host
// name) completes at once, so that its job already carries the host handle.
#include "brel.h"

#include <stdarg.h>

#include <map>

#include "log.h"

namespace {

enum Kind { KIND_JOB, KIND_HOST };

struct Handle {
   Kind kind;
   BrelHandle result;   // a job's host; 0 for a host
};

std::map<BrelHandle, Handle> gHandles;
BrelHandle gNext = 1;
BrelHandle gCarvoHost = 0;

constexpr int kErrInvalidHandle = 3;
constexpr int kErrInvalidProperty = 6000;

} // namespace

extern "C" BrelHandle
BrelHost_ConnectEx(int, int serviceProvider, const char *hostName, int, const char *,
                   const char *, int, BrelHandle, IVmdbPoll *poll, VmdbDb *db, int,
                   VMClientHS *hs, BrelEventProc, void *)
{
   // Only the local host over the process's own database is served here.
   if (hostName != nullptr || poll == nullptr || db == nullptr || hs == nullptr ||
       serviceProvider != 3) {
      return 0;
   }
   BrelHandle host = gNext++;
   gHandles[host] = Handle{KIND_HOST, 0};
   BrelHandle job = gNext++;
   gHandles[job] = Handle{KIND_JOB, host};
   return job;
}

extern "C" int
Brel_GetProperties(BrelHandle handle, int firstProperty, ...)
{
   auto it = gHandles.find(handle);
   if (it == gHandles.end()) {
      return kErrInvalidHandle;
   }
   int rc = 0;
   va_list ap;
   va_start(ap, firstProperty);
   for (int prop = firstProperty; prop != BREL_PROPERTY_NONE; prop = va_arg(ap, int)) {
      int *out = va_arg(ap, int *);
      if (prop == BREL_PROPERTY_JOB_RESULT_HANDLE && it->second.kind == KIND_JOB) {
         *out = it->second.result;
      } else {
         rc = kErrInvalidProperty;
         break;
      }
   }
   va_end(ap);
   return rc;
}

extern "C" void
Brel_ReleaseHandleImpl(BrelHandle handle, const char *, int)
{
   auto it = gHandles.find(handle);
   if (it != gHandles.end() && it->second.kind == KIND_JOB) {
      gHandles.erase(it);
   }
}

extern "C" void
BrelHost_Disconnect(BrelHandle host)
{
   auto it = gHandles.find(host);
   if (it != gHandles.end() && it->second.kind == KIND_HOST) {
      gHandles.erase(it);
      if (gCarvoHost == host) {
         gCarvoHost = 0;
      }
   }
}

namespace carvo {

void
SetCarvoSDK(BrelHandle host)
{
   gCarvoHost = host;
}

BrelHandle
GetCarvoSDK()
{
   return gCarvoHost;
}

} // namespace carvo
