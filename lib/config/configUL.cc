/*
 * The VM process's configuration writer has no place in these programs: its entry
 * points exist so that shared callers link, and stop the process if ever reached.
 */
#include "config.h"
#include "vm_assert.h"

#define CONFIG_UNIMPLEMENTED(file) Panic("NOT_IMPLEMENTED %s:%d\n", file, __LINE__)
#define CONFIG_UNREACHED() Panic("NOT_REACHED %s:%d\n", "lib/config/configUL", __LINE__)

void Config_SetString(const char *value, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configUL");
}

void Config_SetBool(Bool value, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configUL");
}

void Config_SetLong(int32 value, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configUL");
}

void Config_SetInt64(int64 value, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configUL");
}

void Config_SetDouble(double value, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configUL");
}

void Config_SetStringPlain(const char *value, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configTypeUL");
}

void Config_SetBoolPlain(Bool value, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configTypeUL");
}

void Config_SetLongPlain(int32 value, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configTypeUL");
}

void Config_SetInt64Plain(int64 value, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configTypeUL");
}

char *Config_GetStringPlain(const char *defaultValue, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configTypeUL");
}

Bool Config_GetBoolPlain(Bool defaultValue, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configTypeUL");
}

int32 Config_GetLongPlain(int32 defaultValue, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configTypeUL");
}

int64 Config_GetInt64Plain(int64 defaultValue, const char *fmt, ...)
{
   CONFIG_UNIMPLEMENTED("lib/config/configTypeUL");
}

struct CryptoKey *Config_GetDataFileKey(void)
{
   CONFIG_UNREACHED();
}

Bool Config_Write(void)
{
   CONFIG_UNREACHED();
}
