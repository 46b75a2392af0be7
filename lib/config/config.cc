/*
 * Configuration getters: the formatted name goes to the process-configuration source when
 * a VM process installed one, else to the matching preference getter.
 */
#include <string.h>

#include "config.h"
#include "configInt.h"
#include "dictionary.h"
#include "preference.h"
#include "str.h"

void ConfigFormatName(char *buf, size_t size, const char *fmt, va_list ap)
{
   if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
      va_list copy;
      va_copy(copy, ap);
      const char *name = va_arg(copy, const char *);
      va_end(copy);
      size_t n = name != NULL ? strlen(name) : 0;
      if (name != NULL && n < size) {
         memcpy(buf, name, n + 1);
         return;
      }
   }
   Str_Vsnprintf(buf, size, fmt, ap);
}

static const ConfigProcessSource *processSource;

const ConfigProcessSource *Config_SetProcessSource(const ConfigProcessSource *source)
{
   const ConfigProcessSource *old = processSource;
   processSource = source;
   return old;
}

const ConfigProcessSource *Config_GetProcessSource(void)
{
   return processSource;
}

Dictionary *ConfigProcessDict(void)
{
   return processSource != NULL ? processSource->dictionary(processSource->clientData) : NULL;
}

char *Config_GetString(const char *defaultValue, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   if (Dictionary *d = ConfigProcessDict()) {
      return Dict_GetString(d, defaultValue, "%s", name);
   }
   return Preference_GetString(defaultValue, name);
}

Bool Config_GetBool(Bool defaultValue, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   if (Dictionary *d = ConfigProcessDict()) {
      return Dict_GetBool(d, defaultValue, "%s", name);
   }
   return Preference_GetBool(defaultValue, name);
}

int32 Config_GetLong(int32 defaultValue, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   if (Dictionary *d = ConfigProcessDict()) {
      return Dict_GetLong(d, defaultValue, "%s", name);
   }
   return Preference_GetLong(defaultValue, name);
}

int64 Config_GetInt64(int64 defaultValue, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   if (Dictionary *d = ConfigProcessDict()) {
      return Dict_GetInt64(d, defaultValue, "%s", name);
   }
   return Preference_GetInt64(defaultValue, name);
}

double Config_GetDouble(double defaultValue, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   if (Dictionary *d = ConfigProcessDict()) {
      return Dict_GetDouble(d, defaultValue, "%s", name);
   }
   return Preference_GetDouble(defaultValue, name);
}

int32 Config_GetTriState(int32 defaultValue, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   return Preference_GetTriState(defaultValue, name);
}

char *Config_GetPathName(const char *defaultValue, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   return Preference_GetPathName(defaultValue, name);
}

Bool Config_NotSet(const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   if (Dictionary *d = ConfigProcessDict()) {
      return Dictionary_NotSet(d, name);
   }
   return Preference_NotSet(name);
}
