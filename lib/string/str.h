/*
 * Bounded and allocating string formatting and copying (narrow forms).
 * Sizes are whole buffer sizes including the NUL. Allocated results belong to the caller.
 */
#ifndef STR_H
#define STR_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int Str_Vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int Str_Snprintf(char *buf, size_t size, const char *fmt, ...);
size_t Str_Sprintf(char *buf, size_t size, const char *fmt, ...);
char *Str_Vasprintf(size_t *length, const char *fmt, va_list ap);
char *Str_Asprintf(size_t *length, const char *fmt, ...);
char *Str_SafeVasprintf(size_t *length, const char *fmt, va_list ap);
char *Str_SafeAsprintf(size_t *length, const char *fmt, ...);
char *Str_Strcpy(char *dst, const char *src, size_t size);
char *Str_Strcat(char *dst, const char *src, size_t size);
char *Str_Strncat(char *dst, size_t size, const char *src, size_t n);
size_t Str_Strlen(const char *s, size_t maxLen);
char *Str_Strnstr(const char *buf, const char *sub, size_t maxLen);
char *Str_ToLower(char *s);
char *Str_ToUpper(char *s);

#ifdef __cplusplus
}
#endif

#endif /* STR_H */
