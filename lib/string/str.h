/*
 * Formatting into memory and copying into fixed buffers, over the library's printf
 * engine (bsd_vsnprintf.h describes the dialect).
 *
 * Three families: sized formatting that never overflows and never leaves half a UTF-8
 * character (Str_Vsnprintf, Str_Snprintf: -1 when the output was cut); sized formatting
 * and copying that treat an output that does not fit as a broken invariant and end the
 * process through Panic (Str_Sprintf, Str_Strcpy, Str_Strcat, Str_Strncat); allocating
 * formatting whose result belongs to the caller (free()), NULL on failure (Str_Asprintf,
 * Str_Vasprintf) or never (Str_SafeAsprintf, Str_SafeVasprintf).
 *
 * Sizes are whole buffer sizes including the terminator; the wide forms (32-bit wchar_t,
 * over the C library's vswprintf) count in characters.
 */
#ifndef STR_H
#define STR_H

#include <wchar.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int Str_Vsnprintf(char *str, size_t size, const char *format, va_list ap);
int Str_Snprintf(char *str, size_t size, const char *format, ...) PRINTF_DECL(3, 4);
size_t Str_Sprintf(char *str, size_t size, const char *format, ...) PRINTF_DECL(3, 4);
char *Str_Vasprintf(size_t *length, const char *format, va_list ap);
char *Str_Asprintf(size_t *length, const char *format, ...) PRINTF_DECL(2, 3);
char *Str_SafeVasprintf(size_t *length, const char *format, va_list ap);
char *Str_SafeAsprintf(size_t *length, const char *format, ...) PRINTF_DECL(2, 3);

char *Str_Strcpy(char *dst, const char *src, size_t size);
char *Str_Strcat(char *dst, const char *src, size_t size);
char *Str_Strncat(char *dst, size_t size, const char *src, size_t n);
size_t Str_Strlen(const char *src, size_t maxLen);
char *Str_Strnstr(const char *src, const char *sub, size_t maxLen);
char *Str_ToLower(char *string);
char *Str_ToUpper(char *string);

wchar_t *Str_WideCopy(wchar_t *dst, const wchar_t *src, size_t size);
wchar_t *Str_WideCat(wchar_t *dst, const wchar_t *src, size_t size);
wchar_t *Str_WideNCat(wchar_t *dst, size_t size, const wchar_t *src, size_t n);
int Str_WideVsnprintf(wchar_t *str, size_t size, const wchar_t *format, va_list ap);
int Str_WideSnprintf(wchar_t *str, size_t size, const wchar_t *format, ...);
int Str_WideSprintf(wchar_t *str, size_t size, const wchar_t *format, ...);
wchar_t *Str_WideVasprintf(size_t *length, const wchar_t *format, va_list ap);
wchar_t *Str_WideAsprintf(size_t *length, const wchar_t *format, ...);
wchar_t *Str_WideSafeVasprintf(size_t *length, const wchar_t *format, va_list ap);
wchar_t *Str_WideSafeAsprintf(size_t *length, const wchar_t *format, ...);

#ifdef __cplusplus
}
#endif

#endif /* STR_H */
