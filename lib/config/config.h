/*
 * Configuration look-ups through the preference layers. Returned strings belong to the
 * caller.
 */
#ifndef CONFIG_H
#define CONFIG_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

char *Config_GetString(const char *defaultValue, const char *fmt, ...);
Bool Config_GetBool(Bool defaultValue, const char *fmt, ...);
int32 Config_GetLong(int32 defaultValue, const char *fmt, ...);
int64 Config_GetInt64(int64 defaultValue, const char *fmt, ...);
double Config_GetDouble(double defaultValue, const char *fmt, ...);
int Config_GetTriState(int defaultValue, const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif /* CONFIG_H */
