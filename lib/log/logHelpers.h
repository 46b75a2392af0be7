/*
 * Diagnostic lines for the process log: a hex dump of a byte range, a lap timer in
 * microseconds, and a power-of-two histogram printed and reset every period samples.
 * The timer word, the buckets and the sample counter belong to the caller.
 */
#ifndef LOG_HELPERS_H
#define LOG_HELPERS_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One line a 16 bytes: "%s %03x: " the prefix and offset, 48 hex columns, 16 characters. */
void Util_LogHexDump(const char *prefix, const void *bytes, int length);
/* count 0 starts (logging only with a name), 1 logs the lap, more also the lap per item. */
void Util_LogTiming(uint64 *timer, int count, const char *name);
void Util_LogHistogram(uint32 value, uint32 *buckets, int numBuckets, const char *name,
                       int *samples, int period);

#ifdef __cplusplus
}
#endif

#endif /* LOG_HELPERS_H */
