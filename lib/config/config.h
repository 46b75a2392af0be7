/*
 * Configuration look-ups: a printf-formatted name (formatted into 1024 bytes) with a
 * typed default, answered by the preference layers. Returned strings belong to the
 * caller.
 *
 * The setters, the clear-text getters and the writer of a running VM's configuration
 * belong to the VM process; here they stop the process when reached.
 */
#ifndef CONFIG_H
#define CONFIG_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

char *Config_GetString(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
int64 Config_GetInt64(int64 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
double Config_GetDouble(double defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
int32 Config_GetTriState(int32 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
char *Config_GetPathName(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
Bool Config_NotSet(const char *fmt, ...) PRINTF_DECL(1, 2);

/* The VM process's configuration writer: not in these programs (never returns). */
struct CryptoKey;
void Config_SetString(const char *value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetBool(Bool value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetLong(int32 value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetInt64(int64 value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetDouble(double value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetStringPlain(const char *value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetBoolPlain(Bool value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetLongPlain(int32 value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetInt64Plain(int64 value, const char *fmt, ...) PRINTF_DECL(2, 3);
char *Config_GetStringPlain(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
Bool Config_GetBoolPlain(Bool defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
int32 Config_GetLongPlain(int32 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
int64 Config_GetInt64Plain(int64 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
struct CryptoKey *Config_GetDataFileKey(void);
Bool Config_Write(void);

#ifdef __cplusplus
}
#endif

#endif /* CONFIG_H */
