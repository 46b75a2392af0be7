/*
 * Configuration look-ups: a printf-formatted name (formatted into 1024 bytes) with a
 * typed default, answered by the preference layers. Returned strings belong to the
 * caller.
 *
 * The setters, the clear-text getters and the writer of a running VM's configuration
 * belong to the VM process: it installs its configuration as the process-configuration
 * source, a hook like Panic. While one is installed every getter and setter works on the
 * source's dictionary and Config_Write writes it; without one the getters answer from
 * the preference layers and the setters, clear-text getters and Config_Write stop the
 * process ("NOT_IMPLEMENTED %s:%d\n", "NOT_REACHED %s:%d\n"), as in every other program.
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

struct Dictionary;
struct CryptoKey;

/* The VM process's configuration: a dictionary the source owns and a way to write it. */
typedef struct ConfigProcessSource {
   const char *name;                        /* for log lines */
   /* The dictionary holding the configuration; never NULL while installed. */
   struct Dictionary *(*dictionary)(void *clientData);
   /* Writes the configuration back to its file: TRUE on success. */
   Bool (*write)(void *clientData);
   void *clientData;
} ConfigProcessSource;

/*
 * Installs the source (NULL removes it) and returns the previous one. The record must
 * stay valid while installed. Only a VM process (or its stand-in in tests) installs one.
 */
const ConfigProcessSource *Config_SetProcessSource(const ConfigProcessSource *source);
const ConfigProcessSource *Config_GetProcessSource(void);

/* The VM process's configuration writer: without a source these stop the process. */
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
