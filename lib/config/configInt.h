/*
 * What the configuration getters and the VM process's writer share: the setting's name
 * formatted from the caller's format and arguments.
 */
#ifndef CONFIG_INT_H
#define CONFIG_INT_H

#include <stdarg.h>
#include <stddef.h>

#include "dictionary.h"

/* The process-configuration source's dictionary, or NULL when the process has none. */
Dictionary *ConfigProcessDict(void);

/*
 * Most callers pass the whole name as "%s": it is copied as it is, which cost a tenth of
 * what the general formatter does (a message post reads two settings).
 */
void ConfigFormatName(char *buf, size_t size, const char *fmt, va_list ap);

#define FORMAT_NAME(buf, fmt)                       \
   char buf[1024];                                  \
   do {                                             \
      va_list ap_;                                  \
      va_start(ap_, fmt);                           \
      ConfigFormatName(buf, sizeof buf, fmt, ap_);  \
      va_end(ap_);                                  \
   } while (0)

#endif
