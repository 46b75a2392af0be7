/*
 * The library's own printf engine. Every formatted string of the core libraries comes
 * from here, usually through the Str_ functions of str.h.
 *
 * The dialect is C99 printf plus: 64-bit integer modifiers 'L', 'q', 'll' and 'I64';
 * 'I32' (int) and 'I', 'z', 'Z' (size, printed unsigned); '%S'/'%ls' wide strings always
 * converted to UTF-8; "%p" in upper-case hexadecimal without prefix; exponents with at
 * least three digits ("1.500000e+000"); positional arguments ("%2$s").
 *
 * bsd_vsnprintf in fixed mode (*outbuf points at a buffer of size bytes) stores at most
 * size - 1 bytes and a NUL and returns the length of the complete output. In allocation
 * mode (*outbuf is NULL) it allocates the result, which the caller frees, and returns
 * its length. It returns -1 on failure (exhausted memory, a wide character the locale
 * cannot represent, an output longer than INT_MAX); in allocation mode *outbuf then
 * stays NULL. The engine keeps no state between calls and is safe from any thread.
 */
#ifndef BSD_VSNPRINTF_H
#define BSD_VSNPRINTF_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int bsd_vsnprintf(char **outbuf, size_t bufSize, const char *fmt, va_list ap);

/* Padding and digit tables shared with the message formatter. */
extern const char blanks[16];
extern const char zeroes[16];
extern const char xdigs_lower[17];
extern const char xdigs_upper[17];

#ifdef __cplusplus
}
#endif

#endif /* BSD_VSNPRINTF_H */
