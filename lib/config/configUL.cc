/*
 * The VM process's configuration writer. It works only on the process-configuration
 * source the VM process installed; in every other program these entry points exist so
 * that shared callers link, and stop the process if ever reached.
 */
#include "config.h"
#include "configInt.h"
#include "dictionary.h"
#include "str.h"
#include "vm_assert.h"

#define CONFIG_UNIMPLEMENTED(file) Panic("NOT_IMPLEMENTED %s:%d\n", file, __LINE__)
#define CONFIG_UNREACHED() Panic("NOT_REACHED %s:%d\n", "lib/config/configUL", __LINE__)

/* The source's dictionary, or a stop when this process has none. */
#define PROCESS_DICT(d, file)                   \
   Dictionary *d = ConfigProcessDict();         \
   if (d == NULL) {                             \
      CONFIG_UNIMPLEMENTED(file);               \
   }

void Config_SetString(const char *value, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configUL");
   FORMAT_NAME(name, fmt);
   Dict_SetString(d, value, "%s", name);
}

void Config_SetBool(Bool value, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configUL");
   FORMAT_NAME(name, fmt);
   Dict_SetBool(d, value, "%s", name);
}

void Config_SetLong(int32 value, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configUL");
   FORMAT_NAME(name, fmt);
   Dict_SetLong(d, value, "%s", name);
}

void Config_SetInt64(int64 value, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configUL");
   FORMAT_NAME(name, fmt);
   Dict_SetInt64(d, value, "%s", name);
}

void Config_SetDouble(double value, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configUL");
   FORMAT_NAME(name, fmt);
   Dict_SetDouble(d, value, "%s", name);
}

void Config_SetStringPlain(const char *value, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configTypeUL");
   FORMAT_NAME(name, fmt);
   Dict_SetStringPlain(d, value, "%s", name);
}

void Config_SetBoolPlain(Bool value, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configTypeUL");
   FORMAT_NAME(name, fmt);
   Dict_SetBoolPlain(d, value, "%s", name);
}

void Config_SetLongPlain(int32 value, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configTypeUL");
   FORMAT_NAME(name, fmt);
   Dict_SetLongPlain(d, value, "%s", name);
}

void Config_SetInt64Plain(int64 value, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configTypeUL");
   FORMAT_NAME(name, fmt);
   Dict_SetInt64Plain(d, value, "%s", name);
}

char *Config_GetStringPlain(const char *defaultValue, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configTypeUL");
   FORMAT_NAME(name, fmt);
   return Dict_GetStringPlain(d, defaultValue, "%s", name);
}

Bool Config_GetBoolPlain(Bool defaultValue, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configTypeUL");
   FORMAT_NAME(name, fmt);
   return Dict_GetBoolPlain(d, defaultValue, "%s", name);
}

int32 Config_GetLongPlain(int32 defaultValue, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configTypeUL");
   FORMAT_NAME(name, fmt);
   return Dict_GetLongPlain(d, defaultValue, "%s", name);
}

int64 Config_GetInt64Plain(int64 defaultValue, const char *fmt, ...)
{
   PROCESS_DICT(d, "lib/config/configTypeUL");
   FORMAT_NAME(name, fmt);
   return Dict_GetInt64Plain(d, defaultValue, "%s", name);
}

struct CryptoKey *Config_GetDataFileKey(void)
{
   CONFIG_UNREACHED();
}

Bool Config_Write(void)
{
   const ConfigProcessSource *s = Config_GetProcessSource();
   if (s == NULL) {
      CONFIG_UNREACHED();
   }
   return s->write(s->clientData);
}
