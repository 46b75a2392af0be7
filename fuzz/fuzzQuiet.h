/*
 * The library logs what it refuses, and a fuzz target feeds it little else: FuzzQuietLog
 * sends the log and warning lines nowhere, so that the fuzzer's own report stays
 * readable. Calling it again changes nothing.
 */
#ifndef FUZZ_QUIET_H
#define FUZZ_QUIET_H

#include <stdarg.h>

#include "log.h"

static inline void
FuzzQuietNothing(const char *, va_list)
{
}

static inline void
FuzzQuietLog(void)
{
   static bool done = (Log_RegisterCallbacks(FuzzQuietNothing, FuzzQuietNothing), true);
   (void)done;
}

#endif
