/* Internal to the time utilities and their tests. */
#ifndef TIMEUTIL_INT_H
#define TIMEUTIL_INT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Zone number for a UTC offset in seconds (as tm_gmtoff) and a daylight flag, or -1. */
int TimeUtilZoneNumberFor(long gmtOffsetSeconds, int isDst);

#ifdef __cplusplus
}
#endif

#endif
