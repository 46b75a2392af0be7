/*
 * The library's own Panic, used when the program defines none. It is weak so that a
 * program's Panic takes over, both when the program links the library statically and,
 * through ordinary symbol interposition, when it loads the shared library.
 *
 * The sequence is the one the virtual-network tool uses: "Panic:" and the message on
 * standard output, a backtrace into the log, exit status 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "vm_assert.h"

/* Provided by the utilities module; weak so the default works before it exists. */
extern void Util_Backtrace(int bugNr) __attribute__((weak));

__attribute__((weak)) void
Panic(const char *fmt, ...)
{
   static int depth;
   va_list ap;

   if (depth++ > 0) {
      /* A panic while panicking: say as little as possible and leave. */
      _exit(1);
   }
   fputs("Panic:", stdout);
   va_start(ap, fmt);
   vfprintf(stdout, fmt, ap);
   va_end(ap);
   fflush(stdout);
   if (Util_Backtrace != NULL) {
      Util_Backtrace(0);
   }
   exit(1);
}
