// Time utilities: day arithmetic across month, year and leap-year edges (checked against
// python's datetime too), file times around the POSIX epoch, and the zone table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "timeutil.h"
#include "timeutilInt.h"

// These tests check calendar arithmetic, date comparison, file-time conversion and the mapping
// from UTC offsets to zone numbers. Fixed tables cover the edges, and a Python run supplies a
// second opinion on long spans. TimeUtil_AddDays changes its date in place, so the tests work on
// copies or throwaway values. Some tests set TZ for the whole process; each calls tzset after a
// change and clears the variable at the end.
TEST(TimeUtil, AddDaysAcrossMonthAndYearEnds)
{
   // 2000 is a leap year and 1900 is not, as centuries must divide by 400. From 31 January 2023,
   // 28 days lead to 28 February and the 29th to 1 March.
   struct {
      TimeUtil_Date from;
      uint32 days;
      TimeUtil_Date to;
   } cases[] = {
      {{2000, 2, 28}, 1, {2000, 2, 29}},
      {{1900, 2, 28}, 1, {1900, 3, 1}},
      {{2007, 12, 31}, 1, {2008, 1, 1}},
      {{2004, 2, 29}, 365, {2005, 2, 28}},
      {{2023, 1, 31}, 29, {2023, 3, 1}},
      {{2024, 3, 15}, 0, {2024, 3, 15}},
   };
   for (const auto &c : cases) {
      TimeUtil_Date d = c.from;
      TimeUtil_AddDays(&d, c.days);
      EXPECT_EQ(d.year, c.to.year) << c.from.year << "-" << c.from.month << "-" << c.from.day;
      EXPECT_EQ(d.month, c.to.month);
      EXPECT_EQ(d.day, c.to.day);
   }
}

// Long runs of days against python's calendar.
TEST(TimeUtil, AddDaysAgreesWithPython)
{
   // Needs python3 on the path. The three spans cross February 1900, 2000 and 2100, where the
   // century rule matters.
   FILE *p = popen("python3 -c \"import datetime\n"
                   "for y,m,d,n in [(1899,12,30,800),(1999,1,1,3000),(2096,2,27,1500)]:\n"
                   "  t=datetime.date(y,m,d)+datetime.timedelta(days=n)\n"
                   "  print(t.year,t.month,t.day)\"", "r");
   ASSERT_NE(p, nullptr);
   char buf[256] = {};
   size_t n = fread(buf, 1, sizeof buf - 1, p);
   pclose(p);
   std::istringstream in(std::string(buf, n));
   // These starts and day counts must match the script's list in value and order, because the
   // results are paired by position.
   struct {
      TimeUtil_Date d;
      uint32 n;
   } cases[] = {{{1899, 12, 30}, 800}, {{1999, 1, 1}, 3000}, {{2096, 2, 27}, 1500}};
   for (auto &c : cases) {
      uint32 y, m, d;
      // Also stops the test when the script printed too little, for example because it could not
      // start.
      ASSERT_TRUE(in >> y >> m >> d);
      TimeUtil_AddDays(&c.d, c.n);
      EXPECT_EQ(c.d.year, y);
      EXPECT_EQ(c.d.month, m);
      EXPECT_EQ(c.d.day, d);
   }
}

// Day arithmetic in one thread must not see another thread's leap year.
TEST(TimeUtil, ConcurrentDayArithmeticOnDifferentYears)
{
   auto run = [](uint32 year, uint32 expectDay, uint32 expectMonth, bool *ok) {
      *ok = true;
      // Many rounds make it likely that both threads are inside the call at once. Each writes only
      // its own flag, which is read after the join.
      for (int i = 0; i < 20000; i++) {
         TimeUtil_Date d = {year, 2, 28};
         TimeUtil_AddDays(&d, 1);
         if (d.day != expectDay || d.month != expectMonth) *ok = false;
      }
   };
   bool leapOk, plainOk;
   std::thread a(run, 2000, 29, 2, &leapOk);
   std::thread b(run, 2001, 1, 3, &plainOk);
   a.join();
   b.join();
   EXPECT_TRUE(leapOk);
   EXPECT_TRUE(plainOk);
}

TEST(TimeUtil, Comparisons)
{
   // An absent date sorts after every present one, and neither two absent dates nor two equal ones
   // are before each other.
   TimeUtil_OptionalDate absent = {FALSE, 0, 0, 0};
   TimeUtil_OptionalDate early = {TRUE, 2010, 5, 1};
   TimeUtil_OptionalDate late = {TRUE, 2010, 5, 2};
   EXPECT_FALSE(TimeUtil_OptionalDateBefore(&absent, &early));
   EXPECT_FALSE(TimeUtil_OptionalDateBefore(&absent, &absent));
   EXPECT_TRUE(TimeUtil_OptionalDateBefore(&early, &absent));
   EXPECT_TRUE(TimeUtil_OptionalDateBefore(&early, &late));
   EXPECT_FALSE(TimeUtil_OptionalDateBefore(&late, &early));
   EXPECT_FALSE(TimeUtil_OptionalDateBefore(&early, &early));

   // The earlier time has the larger seconds field, so comparing seconds ahead of minutes would
   // give the wrong answer.
   TimeUtil_TimeOfDay a = {2010, 5, 1, 10, 0, 59};
   TimeUtil_TimeOfDay b = {2010, 5, 1, 10, 1, 0};
   EXPECT_TRUE(TimeUtil_DateTimeBefore(&a, &b));
   EXPECT_FALSE(TimeUtil_DateTimeBefore(&b, &a));
   EXPECT_FALSE(TimeUtil_DateTimeBefore(&a, &a));
}

TEST(TimeUtil, DaysUntilCountsFromTodayAndStopsAt1025)
{
   TimeUtil_TimeOfDay now;
   TimeUtil_GetNowParts(TRUE, &now);
   TimeUtil_Date today = {now.year, now.month, now.day};
   TimeUtil_Date tomorrow = today;
   TimeUtil_AddDays(&tomorrow, 1);
   // The first of the month exists in every month, so changing the year cannot produce an invalid
   // date such as 29 February. Five years ahead is far beyond the 1025-day cap.
   TimeUtil_Date later = {now.year + 5, now.month, 1};
   TimeUtil_Date past = {now.year - 1, now.month, 1};
   // Midnight could pass between two readings of "today"; allow for it.
   uint32 t = TimeUtil_DaysUntil(&tomorrow);
   EXPECT_TRUE(t == 1 || t == 0) << t;
   EXPECT_EQ(TimeUtil_DaysUntil(&today), 0u);
   EXPECT_EQ(TimeUtil_DaysUntil(&past), 0u);
   EXPECT_EQ(TimeUtil_DaysUntil(&later), 1025u);

   TimeUtil_TimeOfDay utc;
   TimeUtil_GetNowParts(FALSE, &utc);
   EXPECT_GE(utc.year, 2020u);
   EXPECT_GE(utc.month, 1u);
   EXPECT_LE(utc.month, 12u);
}

TEST(TimeUtil, FileTimesAroundTheEpoch)
{
   const uint64 epoch = 116444736000000000ULL;
   // Starting from 9 shows that the zeros below were really written.
   int64 s = 9, ns = 9;
   EXPECT_EQ(TimeUtil_FileTimeToTimespec(&s, &ns, epoch), 0);
   EXPECT_EQ(s, 0);
   EXPECT_EQ(ns, 0);
   // One unit before the epoch is out of range: the result is -1 and both outputs are set to zero.
   EXPECT_EQ(TimeUtil_FileTimeToTimespec(&s, &ns, epoch - 1), -1);
   EXPECT_EQ(s, 0);
   EXPECT_EQ(ns, 0);
   // Units are 100 ns: 12345678901 of them are 1234 seconds and 5678901 units, or 567890100 ns.
   EXPECT_EQ(TimeUtil_FileTimeToTimespec(&s, &ns, epoch + 12345678901ULL), 0);
   EXPECT_EQ(s, 1234);
   EXPECT_EQ(ns, 567890100);
   // One second past the signed 32-bit range returns 1 and holds the seconds at the maximum.
   EXPECT_EQ(TimeUtil_FileTimeToTimespec(&s, &ns, epoch + 0x80000000ULL * 10000000), 1);
   EXPECT_EQ(s, 0x7FFFFFFF);
   EXPECT_EQ(ns, 0);

   EXPECT_EQ(TimeUtil_TimespecToFileTime(0, 0), (int64)epoch);
   // The last 99 ns are less than one unit and are dropped.
   EXPECT_EQ(TimeUtil_TimespecToFileTime(1234, 567890199), (int64)epoch + 12345678901);
   // This direction does go below the epoch: one second is 10000000 units.
   EXPECT_EQ(TimeUtil_TimespecToFileTime(-1, 0), (int64)epoch - 10000000);
}

TEST(TimeUtil, FormatCTimeMatchesTheCLibrary)
{
   setenv("TZ", "UTC", 1);
   tzset();
   char *s = TimeUtil_FormatCTime(0);
   EXPECT_STREQ(s, "Thu Jan  1 00:00:00 1970");
   free(s);
   unsetenv("TZ");
   tzset();
}

TEST(TimeUtil, ZoneNumbers)
{
   // With dst set, an hour is taken off before the lookup: 7200 becomes 3600 and finds the same
   // zone 95. Zone 0 is a real result, so only -1 means that no zone matches.
   struct {
      long gmtoff;
      int dst;
      int zone;
   } cases[] = {
      {7200, 1, 95},      // UTC+01:00 in summer
      {3600, 0, 95},
      {20700, 0, 193},    // UTC+05:45
      {50400, 0, -1},     // UTC+14:00
      {-43200, 0, 0},
      {-18000, 0, 35},
      {-14400, 1, 35},    // UTC-05:00 in summer
      {0, 0, 85},
      {34200, 0, 245},
      {46800, 0, 300},
      {43200, 0, 285},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(TimeUtilZoneNumberFor(c.gmtoff, c.dst), c.zone) << c.gmtoff << " dst " << c.dst;
   }
   // The sign in TZ is reversed: -5:45 lies east of UTC, which is the 20700 seconds of the table
   // above.
   setenv("TZ", "XXX-5:45", 1);  // a fixed zone needs no zone database
   tzset();
   EXPECT_EQ(TimeUtil_GetLocalZoneNumber(), 193);
   setenv("TZ", "XXX-14", 1);
   tzset();
   EXPECT_EQ(TimeUtil_GetLocalZoneNumber(), -1);
   unsetenv("TZ");
   tzset();
}
