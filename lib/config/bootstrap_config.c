/*
 * TEMPORARY stand-in for the configuration module: every look-up gives its default. The
 * configuration module's owner deletes this file.
 */
#include "config.h"
#include "safeAlloc.h"

char *Config_GetString(const char *d, const char *fmt, ...) { return Util_SafeStrdup(d); }
Bool Config_GetBool(Bool d, const char *fmt, ...) { return d; }
int32 Config_GetLong(int32 d, const char *fmt, ...) { return d; }
int64 Config_GetInt64(int64 d, const char *fmt, ...) { return d; }
double Config_GetDouble(double d, const char *fmt, ...) { return d; }
int Config_GetTriState(int d, const char *fmt, ...) { return d; }
