/*
 * String utilities: tokens, whole-string number conversion with strict checking,
 * prefix and suffix tests, byte counts for people, formatted appends to a GrowBuf.
 *
 * Number conversions answer TRUE or FALSE and write their out-argument only on success
 * (they read and clear the calling thread's errno). Strings returned are new heap
 * allocations owned by the caller (free()). Token copies and the Safe printing function
 * end the process when memory runs out.
 */
#ifndef STRUTIL_H
#define STRUTIL_H

#include "growBuf.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

char *StrUtil_GetNextToken(size_t *index, const char *str, const char *delimiters);
Bool StrUtil_GetNextIntToken(int32 *out, size_t *index, const char *str,
                             const char *delimiters);
Bool StrUtil_GetNextUintToken(uint32 *out, size_t *index, const char *str,
                              const char *delimiters);
Bool StrUtil_GetNextInt64Token(int64 *out, size_t *index, const char *str,
                               const char *delimiters);

/* Base 0 (decimal, "0x" hexadecimal, leading-0 octal); the whole string must convert. */
Bool StrUtil_StrToInt(int32 *out, const char *str);
Bool StrUtil_StrToUint(uint32 *out, const char *str);
Bool StrUtil_StrToSize(size_t *out, const char *str);
Bool StrUtil_StrToInt64(int64 *out, const char *str);
/* Decimal digits at *cursor; moves the cursor past them (the rest is not examined). */
Bool StrUtil_DecimalStrToUint(uint32 *out, const char **cursor);

Bool StrUtil_StartsWith(const char *s, const char *prefix);
Bool StrUtil_CaselessStartsWith(const char *s, const char *prefix);
Bool StrUtil_EndsWith(const char *s, const char *suffix);
size_t StrUtil_LongestLineLength(const char *buf, size_t length);
/* "1.5 KB", "3 GB", "1 byte"...; NULL when memory runs out. */
char *StrUtil_FormatSizeInBytes(uint64 size);

/* Append formatted text (no NUL) to the buffer; FALSE when it cannot grow. */
Bool StrUtil_GrowBufVPrintf(GrowBuf *buf, const char *fmt, va_list ap);
Bool StrUtil_GrowBufPrintf(GrowBuf *buf, const char *fmt, ...) PRINTF_DECL(2, 3);
void StrUtil_SafeGrowBufPrintf(GrowBuf *buf, const char *fmt, ...) PRINTF_DECL(2, 3);

#ifdef __cplusplus
}
#endif

#endif /* STRUTIL_H */
