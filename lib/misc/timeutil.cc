/*
 * Time utilities.
 *
 * Month lengths are computed per call rather than kept in a shared table that each
 * caller rewrites for its year, so concurrent day arithmetic on different years cannot
 * see another thread's February.
 */
#define ZV_SOURCE_FILE "lib/misc/timeutil"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "safeAlloc.h"
#include "timeutil.h"
#include "timeutilInt.h"
#include "vm_assert.h"

static bool
TimeUtilIsLeapYear(uint32 year)
{
   return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static uint32
TimeUtilMonthLength(uint32 year, uint32 month)
{
   static const uint32 lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
   if (month == 2) {
      return TimeUtilIsLeapYear(year) ? 29 : 28;
   }
   return lengths[(month - 1) % 12];
}

void
TimeUtil_AddDays(TimeUtil_Date *d, uint32 nr)
{
   for (uint32 i = 0; i < nr; i++) {
      d->day++;
      if (d->day > TimeUtilMonthLength(d->year, d->month)) {
         d->day = 1;
         d->month++;
         if (d->month > 12) {
            d->month = 1;
            d->year++;
         }
      }
   }
}

static bool
TimeUtilDateLess(uint32 y1, uint32 m1, uint32 d1, uint32 y2, uint32 m2, uint32 d2)
{
   if (y1 != y2) {
      return y1 < y2;
   }
   if (m1 != m2) {
      return m1 < m2;
   }
   return d1 < d2;
}

Bool
TimeUtil_OptionalDateBefore(const TimeUtil_OptionalDate *a, const TimeUtil_OptionalDate *b)
{
   if (!a->present) {
      return FALSE;
   }
   if (!b->present) {
      return TRUE;
   }
   return TimeUtilDateLess(a->year, a->month, a->day, b->year, b->month, b->day);
}

Bool
TimeUtil_DateTimeBefore(const TimeUtil_TimeOfDay *a, const TimeUtil_TimeOfDay *b)
{
   const uint32 x[6] = {a->year, a->month, a->day, a->hour, a->minute, a->second};
   const uint32 y[6] = {b->year, b->month, b->day, b->hour, b->minute, b->second};
   for (int i = 0; i < 6; i++) {
      if (x[i] != y[i]) {
         return x[i] < y[i];
      }
   }
   return FALSE;
}

void
TimeUtil_GetNowParts(Bool local, TimeUtil_TimeOfDay *out)
{
   time_t now = time(NULL);
   struct tm tm;
   if ((local ? localtime_r(&now, &tm) : gmtime_r(&now, &tm)) == NULL) {
      NOT_IMPLEMENTED();
   }
   out->year = (uint32)(tm.tm_year + 1900);
   out->month = (uint32)(tm.tm_mon + 1);
   out->day = (uint32)tm.tm_mday;
   out->hour = (uint32)tm.tm_hour;
   out->minute = (uint32)tm.tm_min;
   out->second = (uint32)tm.tm_sec;
}

uint32
TimeUtil_DaysUntil(const TimeUtil_Date *d)
{
   TimeUtil_TimeOfDay now;
   TimeUtil_GetNowParts(TRUE, &now);
   TimeUtil_Date t = {now.year, now.month, now.day};
   uint32 days = 0;

   while (days < 1025 && TimeUtilDateLess(t.year, t.month, t.day, d->year, d->month, d->day)) {
      TimeUtil_AddDays(&t, 1);
      days++;
   }
   return days;
}

char *
TimeUtil_FormatCTime(int64 seconds)
{
   time_t t = (time_t)seconds;
   char buf[64];
   if (ctime_r(&t, buf) == NULL) {
      return NULL;
   }
   size_t len = strlen(buf);
   if (len > 0 && buf[len - 1] == '\n') {
      buf[len - 1] = '\0';
   }
   return Util_SafeStrdup(buf);
}

int
TimeUtil_FileTimeToTimespec(int64 *seconds, int64 *nanoseconds, uint64 fileTime)
{
   if (fileTime < (uint64)TIMEUTIL_FILETIME_EPOCH_OFFSET) {
      *seconds = 0;
      *nanoseconds = 0;
      return -1;
   }
   uint64 since = fileTime - (uint64)TIMEUTIL_FILETIME_EPOCH_OFFSET;
   uint64 secs = since / 10000000;
   if (secs > 0x7FFFFFFF) {
      *seconds = 0x7FFFFFFF;
      *nanoseconds = 0;
      return 1;
   }
   *seconds = (int64)secs;
   *nanoseconds = (int64)(since % 10000000) * 100;
   return 0;
}

int64
TimeUtil_TimespecToFileTime(int64 seconds, int64 nanoseconds)
{
   return seconds * 10000000 + nanoseconds / 100 + TIMEUTIL_FILETIME_EPOCH_OFFSET;
}

/* Windows zone numbers with their standard offsets in minutes, in offset order. */
static const struct {
   int zone;
   int offset;
} timeZones[] = {
   {0, -720},  {1, -660},  {2, -600},  {3, -540},  {4, -480},  {10, -420}, {13, -420},
   {15, -420}, {20, -360}, {25, -360}, {30, -360}, {33, -360}, {35, -300}, {40, -300},
   {45, -300}, {50, -240}, {55, -240}, {56, -240}, {60, -210}, {65, -180}, {70, -180},
   {73, -180}, {75, -120}, {80, -60},  {83, -60},  {85, 0},    {90, 0},    {95, 60},
   {100, 60},  {105, 60},  {110, 60},  {113, 60},  {115, 120}, {120, 120}, {125, 120},
   {130, 120}, {135, 120}, {140, 120}, {145, 180}, {150, 180}, {155, 180}, {158, 180},
   {160, 210}, {165, 240}, {170, 240}, {175, 270}, {180, 300}, {185, 300}, {190, 330},
   {193, 345}, {195, 360}, {200, 360}, {201, 360}, {203, 390}, {205, 420}, {207, 420},
   {210, 480}, {215, 480}, {220, 480}, {225, 480}, {227, 480}, {230, 540}, {235, 540},
   {240, 540}, {245, 570}, {250, 570}, {255, 600}, {260, 600}, {265, 600}, {270, 600},
   {275, 600}, {280, 660}, {285, 720}, {290, 720}, {300, 780},
};
static_assert(sizeof timeZones / sizeof timeZones[0] == 75, "75 time zones");

int
TimeUtilZoneNumberFor(long gmtOffsetSeconds, int isDst)
{
   long minutes = gmtOffsetSeconds / 60;
   if (isDst > 0) {
      minutes -= 60;
   }
   for (const auto &z : timeZones) {
      if (z.offset == minutes) {
         return z.zone;
      }
   }
   return -1;
}

int
TimeUtil_GetLocalZoneNumber(void)
{
   time_t now = time(NULL);
   struct tm tm;
   if (localtime_r(&now, &tm) == NULL) {
      return -1;
   }
   return TimeUtilZoneNumberFor(tm.tm_gmtoff, tm.tm_isdst);
}
