/*
 * TEMPORARY stand-in for the log module: writes to standard error when ZV_BOOTSTRAP_LOG
 * is set, else drops the line. The log module's owner deletes this file.
 */
#include <stdio.h>
#include <stdlib.h>

#include "log.h"

void LogV(const char *fmt, va_list ap)
{
   if (getenv("ZV_BOOTSTRAP_LOG") != NULL) {
      vfprintf(stderr, fmt, ap);
   }
}

void WarningV(const char *fmt, va_list ap)
{
   LogV(fmt, ap);
}

void Log(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt); LogV(fmt, ap); va_end(ap);
}

void Warning(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt); WarningV(fmt, ap); va_end(ap);
}
