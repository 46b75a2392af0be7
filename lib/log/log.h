/*
 * The process log: Log for diagnostics, Warning for diagnostics that may also reach
 * standard error.
 */
#ifndef LOG_H
#define LOG_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void Log(const char *fmt, ...) PRINTF_DECL(1, 2);
void Warning(const char *fmt, ...) PRINTF_DECL(1, 2);
void LogV(const char *fmt, va_list ap);
void WarningV(const char *fmt, va_list ap);

#ifdef __cplusplus
}
#endif

#endif /* LOG_H */
