/*
 * Calendar and time conversions: simple dates with day arithmetic, the current time in
 * parts, ctime text, 100-nanosecond file times since 1601 against POSIX seconds, and the
 * host's time zone as a Windows zone number. Returned strings belong to the caller.
 */
#ifndef TIMEUTIL_H
#define TIMEUTIL_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimeUtil_Date {
   uint32 year;
   uint32 month;   /* 1-12 */
   uint32 day;     /* 1-31 */
} TimeUtil_Date;

typedef struct TimeUtil_OptionalDate {
   Bool present;
   uint32 year;
   uint32 month;
   uint32 day;
} TimeUtil_OptionalDate;

typedef struct TimeUtil_TimeOfDay {
   uint32 year;
   uint32 month;   /* 1-12 */
   uint32 day;
   uint32 hour;
   uint32 minute;
   uint32 second;
} TimeUtil_TimeOfDay;

/* 100-nanosecond intervals between 1601-01-01 and 1970-01-01, both UTC. */
#define TIMEUTIL_FILETIME_EPOCH_OFFSET CONST64(116444736000000000)

void TimeUtil_AddDays(TimeUtil_Date *d, uint32 nr);
Bool TimeUtil_OptionalDateBefore(const TimeUtil_OptionalDate *a,
                                 const TimeUtil_OptionalDate *b);
Bool TimeUtil_DateTimeBefore(const TimeUtil_TimeOfDay *a, const TimeUtil_TimeOfDay *b);
void TimeUtil_GetNowParts(Bool local, TimeUtil_TimeOfDay *out);
uint32 TimeUtil_DaysUntil(const TimeUtil_Date *d);
char *TimeUtil_FormatCTime(int64 seconds);
int TimeUtil_FileTimeToTimespec(int64 *seconds, int64 *nanoseconds, uint64 fileTime);
int64 TimeUtil_TimespecToFileTime(int64 seconds, int64 nanoseconds);
int TimeUtil_GetLocalZoneNumber(void);

#ifdef __cplusplus
}
#endif

#endif /* TIMEUTIL_H */
