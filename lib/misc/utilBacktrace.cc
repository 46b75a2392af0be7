/*
 * Diagnostic stack backtraces for panics, crash signals and assertion reports.
 *
 * The walk follows the chain of saved frame pointers of the x86-64 frame layout (each
 * frame begins with the caller's saved frame pointer, then the return address). It runs
 * on a possibly corrupt stack, so it never follows a pointer that goes down the stack,
 * more than 32 KiB up from the starting frame, or past the end of the thread's stack.
 */
#define ZV_SOURCE_FILE "lib/misc/utilBacktrace"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "log.h"
#include "str.h"
#include "util.h"

#define UTIL_BACKTRACE_MAX_FRAMES 256
#define UTIL_BACKTRACE_MAX_SPAN 0x8000

/* Highest address of the calling thread's stack, or 0 when it cannot be told. */
static uintptr_t
UtilStackEnd(void)
{
   pthread_attr_t attr;
   void *addr = NULL;
   size_t size = 0;
   uintptr_t end = 0;

   if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
         end = (uintptr_t)addr + size;
      }
      pthread_attr_destroy(&attr);
   }
   return end;
}

/* Whether frame 'next' may be followed from the walk that started at 'start'. */
static bool
UtilFrameAcceptable(const uintptr_t *start, const uintptr_t *next, uintptr_t stackEnd)
{
   uintptr_t s = (uintptr_t)start;
   uintptr_t n = (uintptr_t)next;

   if (n < s || n - s > UTIL_BACKTRACE_MAX_SPAN) {
      return false;
   }
   if (n % sizeof(uintptr_t) != 0) {
      return false;
   }
   /* Both words of the frame must lie on the stack. */
   if (stackEnd != 0 && n + 2 * sizeof(uintptr_t) > stackEnd) {
      return false;
   }
   return true;
}

/* Calls visit(index, frame) for each frame of the chain; returns the frame count. */
template <typename F>
static int
UtilWalk(uintptr_t *basePtr, F visit)
{
   uintptr_t stackEnd = UtilStackEnd();
   uintptr_t *frame = basePtr;
   int i = 0;

   if (basePtr == NULL) {
      return 0;
   }
   while (i < UTIL_BACKTRACE_MAX_FRAMES) {
      visit(i, frame);
      i++;
      uintptr_t *next = (uintptr_t *)frame[0];
      if (!UtilFrameAcceptable(basePtr, next, stackEnd)) {
         break;
      }
      frame = next;
   }
   return i;
}

void
Util_BacktraceFromFrameWithFunc(uintptr_t *basePtr, Util_OutputFunc outFunc, void *outFuncData)
{
   UtilWalk(basePtr, [&](int i, uintptr_t *f) {
      outFunc(outFuncData, "Backtrace[%d] %#08lx eip %#08lx \n", i, (unsigned long)f[0],
              (unsigned long)f[1]);
   });
   UtilWalk(basePtr, [&](int i, uintptr_t *f) {
      Dl_info info;
      if (dladdr((void *)f[1], &info) != 0) {
         outFunc(outFuncData,
                 "SymBacktrace[%d] %#08lx eip %#08lx in function %s in object %s "
                 "loaded at %#08lx\n",
                 i, (unsigned long)f[0], (unsigned long)f[1],
                 info.dli_sname != NULL ? info.dli_sname : "??",
                 info.dli_fname != NULL ? info.dli_fname : "??",
                 (unsigned long)info.dli_fbase);
      } else {
         outFunc(outFuncData, "SymBacktrace[%d] %#08lx eip %#08lx \n", i, (unsigned long)f[0],
                 (unsigned long)f[1]);
      }
   });
}

void
Util_BacktraceFromFrame(uintptr_t *basePtr)
{
   Util_BacktraceFromFrameWithFunc(basePtr, Util_LogWrapper, NULL);
}

__attribute__((noinline)) void
Util_BacktraceWithFunc(int bugNr, Util_OutputFunc outFunc, void *outFuncData)
{
   uintptr_t *frame = (uintptr_t *)__builtin_frame_address(0);

   if (bugNr != 0) {
      outFunc(outFuncData, "Backtrace for bugNr=%d\n", bugNr);
   } else {
      outFunc(outFuncData, "Backtrace:\n");
   }
   Util_BacktraceFromFrameWithFunc(frame, outFunc, outFuncData);
}

__attribute__((noinline)) void
Util_Backtrace(int bugNr)
{
   Util_BacktraceWithFunc(bugNr, Util_LogWrapper, NULL);
}

int
Util_BacktraceToBuffer(uintptr_t *basePtr, uintptr_t *buffer, int len)
{
   int n = 0;
   if (len <= 0) {
      return 0;
   }
   UtilWalk(basePtr, [&](int, uintptr_t *f) {
      if (n < len) {
         buffer[n++] = f[1];
      }
   });
   return n;
}

void
Util_LogWrapper(void *ignored, const char *fmt, ...)
{
   char buf[254];
   va_list ap;

   va_start(ap, fmt);
   if (Str_Vsnprintf(buf, sizeof buf, fmt, ap) < 0) {
      /* Too long: what fitted is logged. */
      buf[sizeof buf - 1] = '\0';
   }
   va_end(ap);
   Log("%s", buf);
}

static int
UtilLogObject(struct dl_phdr_info *info, size_t size, void *data)
{
   if (info->dlpi_name != NULL && info->dlpi_name[0] != '\0') {
      Log("Object %s loaded at %p\n", info->dlpi_name, (void *)info->dlpi_addr);
   }
   return 0;
}

void
Util_LogLoadedObjects(void *address)
{
   Dl_info info;

   Log("Printing loaded objects\n");
   if (dladdr(address, &info) != 0) {
      Log("Object %s loaded at %p\n", info.dli_fname, info.dli_fbase);
   }
   dl_iterate_phdr(UtilLogObject, NULL);
   Log("End printing loaded objects\n");
}
