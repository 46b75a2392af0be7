/*
 * Internals of the log module shared with the message and panic modules.
 */
#ifndef LOG_INT_H
#define LOG_INT_H

#include "hostinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the host's current encoding (looked up once); never NULL. */
const char *LogCurrentEncodingName(void);
/* The host's current code set (nl_langinfo-style name); never NULL. */
const char *LogCurrentCodeSet(void);

/*
 * The cached text of a host error number (the system-error module's, so that the
 * message layer can recognise it later). Never NULL, never freed.
 */
const char *LogErrString(int err);

/* Tests replace the wall clock of the throttle (NULL: the real one). */
void LogSetClockForTest(VmTimeType (*clock)(void));

#ifdef __cplusplus
}
#endif

#endif /* LOG_INT_H */
