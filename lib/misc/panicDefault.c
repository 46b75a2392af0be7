/*
 * The library's own Panic, used when the program defines none: the standard panic
 * sequence (the message to standard error and the log, a backtrace, an optional core,
 * the optional loop for a debugger, the message to the user, exit status 255). It is
 * weak so that a program's Panic takes over, both when the program links the library
 * statically and, through ordinary symbol interposition, when it loads the shared
 * library.
 */
#include <stdarg.h>

#include "panic.h"
#include "vm_assert.h"

__attribute__((weak)) void
Panic(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   Panic_Panic(fmt, ap);
}
